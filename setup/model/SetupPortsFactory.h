// SetupPortsFactory.h — the port lists of this system for the window and the command line.
#pragma once

#include <memory>

#include "SetupCatalogue.h"
#include "SetupPorts.h"

namespace krv::setup {

class IProcessRunner;

// The system scan (SystemSetupPorts.h) under KRV_SYSFS_ROOT, KRV_DEV_ROOT and $OPOS_ROOT.
// runner starts the display helper (null: posix_spawn, waited for; the window passes one that
// keeps it responsive).
std::unique_ptr<ISetupPorts> MakeSetupPorts(const CSetupCatalogue& catalogue, IProcessRunner* runner = nullptr);

}  // namespace krv::setup
