// SetupContext.cpp — the window's store, catalogue, ports, prompt and rights.
#include "setup/gui/SetupContext.h"

#include "platform/Bstr.h"
#include "platform/Profile.h"
#include "setup/gui/QtPrompt.h"
#include "setup/model/SetupPortsFactory.h"

namespace krv::setup {

namespace {

// The system's port lists, with the display-port search of the window: its questions through
// the window's prompt and the helper program started through the window's process runner.
class CWindowSetupPorts : public ISetupPorts {
 public:
  CWindowSetupPorts(std::unique_ptr<ISetupPorts> inner, const CSetupCatalogue& catalogue, IProcessRunner& runner)
      : m_inner(std::move(inner)), m_catalogue(catalogue), m_runner(runner) {}

  std::vector<std::string> SerialPorts() override { return m_inner->SerialPorts(); }
  std::vector<std::string> ParallelPorts() override { return m_inner->ParallelPorts(); }
  std::vector<SetupUsbDevice> UsbDevices() override { return m_inner->UsbDevices(); }
  bool PreparePort(const std::string& port, std::string* error) override { return m_inner->PreparePort(port, error); }
  std::string PortNode(const std::string& port) override { return m_inner->PortNode(port); }

  std::optional<std::string> DisplayPort(const std::string& model, ISetupPrompt& prompt) override {
    int modelCode = 0;
    for (int code = 5002; code <= 5005 && modelCode == 0; ++code)
      if (VirtualComModelName(code) == model) modelCode = code;
    if (modelCode == 0) return std::nullopt;
    const PortRoots roots = PortRoots::FromEnvironment();
    VirtualComFlow flow;
    flow.ask = [&prompt](const std::u16string& question) { return prompt.AskYesNo(krv::U16ToUtf8(question)); };
    flow.runner = &m_runner;
    flow.rescan = [roots] { return ScanPorts(roots); };
    const VirtualComPort found = SearchVirtualComPort(modelCode, m_catalogue.InstallDir(), roots, flow);
    if (!found.found) return std::nullopt;
    return found.portName;
  }

 private:
  std::unique_ptr<ISetupPorts> m_inner;
  const CSetupCatalogue& m_catalogue;
  IProcessRunner& m_runner;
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
  m_ports = std::make_unique<CWindowSetupPorts>(MakeSetupPorts(m_catalogue), m_catalogue, *m_runner);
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
