// SetupContext.cpp — the window's store, catalogue, ports, prompt and rights.
#include "setup/gui/SetupContext.h"

#include "platform/Bstr.h"
#include "platform/Profile.h"
#include "setup/gui/QtPrompt.h"
#include "setup/model/PortScan.h"
#include "setup/model/UsbDeviceList.h"

namespace krv::setup {

namespace {

// The system's port lists (present ports, ranges, USB printers) for the window, with the
// display-port search: its questions through the window's prompt and the helper program
// started through the window's process runner. Each list is read afresh, so a device plugged
// in while the window is open shows up when a dialog opens.
class CWindowSetupPorts : public ISetupPorts {
 public:
  CWindowSetupPorts(const CSetupCatalogue& catalogue, IProcessRunner& runner)
      : m_catalogue(catalogue), m_runner(runner), m_roots(PortRoots::FromEnvironment()) {}

  std::vector<std::string> SerialPorts() override { return Scan().SerialPorts(); }
  std::vector<std::string> ParallelPorts() override { return Scan().ParallelPorts(); }
  std::vector<SetupUsbDevice> UsbDevices() override {
    CUsbDeviceList list;
    list.Enumerate(m_catalogue.InstallDir());
    std::vector<SetupUsbDevice> out;
    for (const UsbDeviceEntry& e : list.Entries()) out.push_back({e.portName, e.deviceName, e.vid, e.pid, e.busPort});
    return out;
  }
  bool PreparePort(const std::string& port, std::string* error) override {
    // A present tty offered under a free COM number gets its dosdevices link now.
    return LinkOfferedPort(Scan().scan, m_roots, port, error);
  }
  std::string PortNode(const std::string& port) override { return krv::setup::PortNode(m_roots, port); }

  std::optional<std::string> DisplayPort(const std::string& model, ISetupPrompt& prompt) override {
    int modelCode = 0;
    for (int code = 5002; code <= 5005 && modelCode == 0; ++code)
      if (VirtualComModelName(code) == model) modelCode = code;
    if (modelCode == 0) return std::nullopt;
    VirtualComFlow flow;
    flow.ask = [&prompt](const std::u16string& question) { return prompt.AskYesNo(krv::U16ToUtf8(question)); };
    flow.runner = &m_runner;
    flow.rescan = [roots = m_roots] { return ScanPorts(roots); };
    const VirtualComPort found = SearchVirtualComPort(modelCode, m_catalogue.InstallDir(), m_roots, flow);
    if (!found.found) return std::nullopt;
    return found.portName;
  }

 private:
  const PortSettings& Scan() {
    m_settings = LoadPortSettings(m_catalogue.InstallDir(), m_roots);
    return m_settings;
  }

  const CSetupCatalogue& m_catalogue;
  IProcessRunner& m_runner;
  PortRoots m_roots;
  PortSettings m_settings;
};

}  // namespace

CSetupContext::CSetupContext(std::unique_ptr<ISetupPrompt> prompt, std::unique_ptr<IProcessRunner> runner)
    : m_prompt(prompt ? std::move(prompt) : std::make_unique<CQtPrompt>()),
      m_runner(runner ? std::move(runner) : std::make_unique<CQtProcessRunner>()),
      m_catalogue(krv::Registry::Default()) {
  Reload();
}

CSetupContext::~CSetupContext() = default;

void CSetupContext::Reload() {
  m_catalogue.Load(m_prompt.get());  // "Failed to road registry!" when Installdir is missing
  m_store = std::make_unique<CDeviceStore>(m_catalogue);
  m_ports = std::make_unique<CWindowSetupPorts>(m_catalogue, *m_runner);
  m_versionDescription.clear();
  m_findAvailablePort = false;
  if (m_catalogue.HasInstallDir()) {
    const std::string inf = m_catalogue.SetupInf();
    m_versionDescription = krv::U16ToUtf8(GetPrivateProfileString(inf, u"Description", u"VersionDescription", u""));
    m_findAvailablePort = GetPrivateProfileInt(inf, u"SPECIAL", u"FindAvailablePort", 0) == 1;
  }
  if (!m_forcedReadOnly) m_access = CheckStoreAccess();
}

void CSetupContext::ForceReadOnly(const std::string& reason, const std::string& group) {
  m_forcedReadOnly = true;
  m_access.writable = false;
  m_access.reason = reason;
  m_access.group = group;
}

}  // namespace krv::setup
