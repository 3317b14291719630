// SystemSetupPorts.h — the port lists of this system for the configuration dialogs: the scan
// of sysfs, /dev and dosdevices with the ranges of setup.inf (PortScan.h), the USB printers
// (UsbDeviceList.h) and the port of a USB customer display (VirtualComSearch.h).
//
// Every serial or parallel list is a fresh scan (a range below its bound is rewritten then);
// PreparePort links the offered tty of the last scan that listed the chosen name.
//
// Threading: used by one dialog's thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PortScan.h"
#include "SetupPorts.h"
#include "VirtualComSearch.h"

namespace krv::setup {

class CSystemSetupPorts : public ISetupPorts {
 public:
  // runner: how the display helper is started (null: posix_spawn, waited for).
  CSystemSetupPorts(std::string installDir, PortRoots roots, IProcessRunner* runner = nullptr);

  std::vector<std::string> SerialPorts() override;
  std::vector<std::string> ParallelPorts() override;
  std::vector<SetupUsbDevice> UsbDevices() override;
  std::optional<std::string> DisplayPort(const std::string& model, ISetupPrompt& prompt) override;
  bool PreparePort(const std::string& port, std::string* error) override;
  std::string PortNode(const std::string& port) override;

  // Scans again now (also reads and, where needed, rewrites the ranges).
  const PortSettings& Rescan();
  const PortSettings& Settings() const { return m_settings; }
  // Where rewrites of setup.inf (done or skipped) are reported; default: standard error.
  void SetLog(std::function<void(const std::string&)> log) { m_log = std::move(log); }

 private:
  std::string m_installDir;
  PortRoots m_roots;
  IProcessRunner* m_runner;
  CSpawnProcessRunner m_spawn;
  PortSettings m_settings;
  bool m_scanned = false;
  std::function<void(const std::string&)> m_log;
};

}  // namespace krv::setup
