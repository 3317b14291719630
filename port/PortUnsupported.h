// PortUnsupported.h — stands in for the port kinds this system cannot drive yet (serial,
// Bluetooth serial, USB, parallel). The port exists in the manager's list like any other, so
// sharing and removal behave the same, but opening it fails with the log line "not supported".
#pragma once

#include "port/PortInterface.h"

class CPortUnsupported : public CPortInterface {
 public:
  explicit CPortUnsupported(uint32_t portType);
  bool CreateDeviceOption(uint32_t portType, const XStringW& portName) override;
  bool OpenPort() override;
};
