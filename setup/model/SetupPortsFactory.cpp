// The port lists the tools use: the system scan.
#include "SetupPortsFactory.h"

#include "SystemSetupPorts.h"

namespace krv::setup {

std::unique_ptr<ISetupPorts> MakeSetupPorts(const CSetupCatalogue& catalogue, IProcessRunner* runner) {
  return std::make_unique<CSystemSetupPorts>(catalogue.InstallDir(), PortRoots::FromEnvironment(), runner);
}

}  // namespace krv::setup
