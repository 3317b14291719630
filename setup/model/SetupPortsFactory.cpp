// The port lists the tools use: the range fallback until the system scan provides its own.
#include "SetupPortsFactory.h"

namespace krv::setup {

std::unique_ptr<ISetupPorts> MakeSetupPorts(const CSetupCatalogue& catalogue) {
  return std::make_unique<CRangeSetupPorts>(catalogue.SetupInf());
}

}  // namespace krv::setup
