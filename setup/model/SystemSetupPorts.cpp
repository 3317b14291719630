// SystemSetupPorts.cpp — see SystemSetupPorts.h.
#include "SystemSetupPorts.h"

#include <cstdio>

#include "SetupPrompt.h"
#include "UsbDeviceList.h"
#include "platform/Bstr.h"

namespace krv::setup {

CSystemSetupPorts::CSystemSetupPorts(std::string installDir, PortRoots roots, IProcessRunner* runner)
    : m_installDir(std::move(installDir)), m_roots(std::move(roots)), m_runner(runner) {}

const PortSettings& CSystemSetupPorts::Rescan() {
  // Each call reloads the port settings, so the lists reflect the system at call time.
  m_settings = LoadPortSettings(m_installDir, m_roots);
  m_scanned = true;
  for (const std::string& note : m_settings.notes) {
    // Notes from the scan go to the log callback when one is set, else to stderr with a "setup: "
    // prefix.
    if (m_log)
      m_log(note);
    else
      std::fprintf(stderr, "setup: %s\n", note.c_str());
  }
  return m_settings;
}

std::vector<std::string> CSystemSetupPorts::SerialPorts() { return Rescan().SerialPorts(); }

std::vector<std::string> CSystemSetupPorts::ParallelPorts() { return Rescan().ParallelPorts(); }

std::vector<SetupUsbDevice> CSystemSetupPorts::UsbDevices() {
  CUsbDeviceList list;
  list.Enumerate(m_installDir, m_roots.sysfs, m_roots.dev);
  std::vector<SetupUsbDevice> out;
  // The bus port of each entry fills the instance field.
  for (const UsbDeviceEntry& e : list.Entries()) out.push_back(SetupUsbDevice{e.portName, e.deviceName, e.vid, e.pid, e.busPort});
  return out;
}

std::optional<std::string> CSystemSetupPorts::DisplayPort(const std::string& model, ISetupPrompt& prompt) {
  VirtualComFlow flow;
  // The search's questions reach the user as Yes/No prompts.
  flow.ask = [&prompt](const std::u16string& q) { return prompt.AskYesNo(U16ToUtf8(q)); };
  // Without a runner from the caller, the member spawner starts the display helper.
  flow.runner = m_runner ? m_runner : &m_spawn;
  // A rescan during the search also refreshes the stored settings that PreparePort uses.
  flow.rescan = [this] { return Rescan().scan; };
  const VirtualComPort p = SearchVirtualComPortByName(model, m_installDir, m_roots, flow);
  if (!p.found) return std::nullopt;
  return p.portName;
}

bool CSystemSetupPorts::PreparePort(const std::string& port, std::string* error) {
  // The last scan is reused when there is one, and a scan is run first when there is none.
  if (!m_scanned) Rescan();
  if (!LinkOfferedPort(m_settings.scan, m_roots, port, error)) return false;
  m_scanned = false;  // the link changes the next scan
  return true;
}

std::string CSystemSetupPorts::PortNode(const std::string& port) { return krv::setup::PortNode(m_roots, port); }

}  // namespace krv::setup
