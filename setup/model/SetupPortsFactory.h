// SetupPortsFactory.h — the port lists of this system for the window and the command line.
#pragma once

#include <memory>

#include "SetupCatalogue.h"
#include "SetupPorts.h"

namespace krv::setup {

std::unique_ptr<ISetupPorts> MakeSetupPorts(const CSetupCatalogue& catalogue);

}  // namespace krv::setup
