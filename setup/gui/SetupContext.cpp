// SetupContext.cpp — the window's store, catalogue, ports, prompt and rights.
#include "setup/gui/SetupContext.h"

#include "platform/Bstr.h"
#include "platform/Profile.h"
#include "setup/gui/QtPrompt.h"
#include "setup/model/SetupPortsFactory.h"

namespace krv::setup {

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
  // The system scan; the display helper is started through QProcess, the window stays responsive.
  m_ports = MakeSetupPorts(m_catalogue, m_runner.get());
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
