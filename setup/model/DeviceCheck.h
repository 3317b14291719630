// DeviceCheck.h — reads a logical device the way the service's OpenService does and names
// each value that is missing or would make the open fail: the first aid after an Open that
// failed (krv-setup check, posctl).
#pragma once

#include <string>
#include <vector>

#include "SetupTypes.h"
#include "platform/Registry.h"

namespace krv::setup {

struct DeviceCheckReport {
  bool found = false;            // the name (or its alias) leads to a key
  std::string key;               // the key name opened
  std::vector<std::string> problems;  // one line per missing or invalid value
  bool Ok() const { return found && problems.empty(); }
};

// Checks a device of a class ("POSPrinter", "CashDrawer", "LineDisplay", ...) by name.
DeviceCheckReport CheckDevice(const krv::Registry& registry, DeviceCode code, const std::string& name);
// The hint printed after a failed Open: the report as lines for a terminal.
std::string DeviceCheckText(const DeviceCheckReport& report, DeviceCode code, const std::string& name);

}  // namespace krv::setup
