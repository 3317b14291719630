// CheckHealth.cpp — CheckHealth: the internal check (printer state and initialisation), the
// test page, and the interactive dialog shown through the process's dialog provider.
#include <algorithm>
#include <optional>
#include <string>

#include "platform/ApartmentDialog.h"
#include "platform/Bstr.h"
#include "posprinter/CheckHealthPage.h"
#include "posprinter/OposConst.h"
#include "posprinter/POSPrinter.h"
#include "printdata/PrintDataConverter.h"
#include "printdata/PrintTextConversion.h"

using namespace opos;

namespace {

constexpr int32_t kInternal = 1, kExternal = 2, kInteractive = 3;
constexpr uint32_t kInitializeTimeoutMs = 3000;

// The check-health dialog.
constexpr int kDialogId = 1007;
constexpr int kPrintButton = 1000;
constexpr int kExitButton = krv::kIdOk;
constexpr int kResultText = 1001;
constexpr int kCoverOpenBox = 1002;
constexpr int kPaperEmptyBox = 1003;
constexpr int kPaperNearEndBox = 1004;
constexpr int kStatusGroup = 1005;
constexpr int kPowerText = 1006;
constexpr int kVersionText = 1008;
constexpr int kDescriptionText = 6003;
// Posted by the Print button so that "Test in progress..." is shown before the test runs.
constexpr int kRunTestCommand = 0x7F00;
constexpr uint32_t kRefreshMs = 100;

const char16_t* PowerStateName(int32_t state) {
  switch (state) {
    case OPOS_PS_ONLINE: return u"OPOS_PS_ONLINE";
    case OPOS_PS_OFF: return u"OPOS_PS_OFF";
    case OPOS_PS_OFFLINE: return u"OPOS_PS_OFFLINE";
    case OPOS_PS_OFF_OFFLINE: return u"OPOS_PS_OFF_OFFLINE";
    default: return u"Unknown";
  }
}

}  // namespace

int32_t CPOSPrinter::CheckHealth(int32_t level) {
  m_log.Info("m_ctlPosPrinter1.CheckHealth(%d);", level);
  if (!APS_CheckPreconditions(kNeedClaim | kNeedEnable)) {
    m_log.Error("APS_CheckPreconditions error in CheckHealth.");
    return m_resultCode;
  }
  // Levels 1 to 3 map to the internal, external and interactive checks. Any other level returns
  // OPOS_E_ILLEGAL and leaves m_checkHealthText as it was.
  switch (level) {
    case kInternal: return CH_Internal();
    case kExternal: return CH_External();
    case kInteractive: return CH_Interactive();
    default: m_log.Error("-CheckHealth : invalid level %d", level); return m_resultCode = OPOS_E_ILLEGAL;
  }
}

// Combines two checks. The first is the state-to-result mapping. The second is an initialisation
// round trip through the connection found by m_dwID. If no connection is found, initOk is false.
int32_t CPOSPrinter::CH_Internal() {
  int32_t rc = 0, rcEx = 0;
  const bool stateOk = P_PrintStateToRC(&rc, &rcEx);
  std::shared_ptr<CState> st = krvstate::Find(m_dwID);
  const bool initOk = st && CHK_InitializePrinter(*st, 0, kInitializeTimeoutMs);
  // When the state check already failed, its own rc and rcEx are kept. Only a good state with a
  // failed initialisation is turned into OPOS_E_FAILURE.
  if (stateOk && !initOk) {
    // The printer could not be reached for the initialisation: not a success.
    rc = OPOS_E_FAILURE;
    rcEx = 0;
  }
  m_checkHealthText = stateOk && initOk ? u"CheckHealth: Successful" : u"CheckHealth: Failed";
  m_log.Info("-CheckHealth : %s", m_checkHealthText);
  m_resultCodeExtended = rcEx;
  return m_resultCode = rc;
}

int32_t CPOSPrinter::CH_External() {
  krvchk::TestPageFacts facts;
  {
    CMutexExLock settingsLock(m_printSettings.Mutex());
    facts.recLineChars = m_printSettings.State().m_nRecLineChars;
  }
  facts.serviceObjectDescription = m_config.description.ToStd();
  facts.deviceDescription = m_config.deviceDesc.ToStd();
  facts.deviceName = m_config.deviceName.ToStd();
  facts.serviceObjectVersion = m_config.serviceObjectVersion;
  // The test page is built from a snapshot of the settings and configuration, so later changes do
  // not affect a page in progress.
  std::u16string page = krvchk::BuildTestPage(facts);

  CPrintData job;
  {
    // The test page goes through the CharacterSet's converter, as ValidateData does, and is
    // composed in three lines on a Thai page with THAI3PASS, as PrintNormal does.
    CMutexExLock settingsLock(m_printSettings.Mutex());
    std::string bytes;
    krvpd::ConvertTestPageText(page, m_printSettings, bytes);
    krvpd::CPrintDataConverter converter(PreparedPrintSettings());
    converter.ConvertPrintData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), job.data);
    // The converted bytes are zeroed once the converter has produced the job data.
    std::fill(bytes.begin(), bytes.end(), '\0');
  }
  // If the printer state check fails, the page is not printed, and rc and rcEx are whatever
  // P_PrintStateToRC set.
  int32_t rc = OPOS_E_ILLEGAL, rcEx = 0;
  if (P_PrintStateToRC(&rc, &rcEx)) {
    P_DoPrintData(job);
    rc = job.resultCode;
    rcEx = job.resultCodeExtended;
  }
  // On failure, the text carries the result-code description, for example "CheckHealth: " followed
  // by the text for OPOS_E_FAILURE.
  m_checkHealthText = rc == OPOS_SUCCESS ? XStringW(u"CheckHealth: Successful")
                                         : XStringW::Formatted("CheckHealth: %s", ResultCodeText(rc, rcEx));
  m_log.Info("-CheckHealth : %s", m_checkHealthText);
  m_resultCodeExtended = rcEx;
  return m_resultCode = rc;
}

int32_t CPOSPrinter::CH_Interactive() {
  // Every path out of this method overwrites this value, either here at the end or through
  // CH_Internal.
  m_resultCode = -1;
  krv::DialogTemplate dialog;
  dialog.id = kDialogId;
  dialog.caption = u"Printer Check Health : - Interactive -";
  dialog.centred = true;
  dialog.refreshMs = kRefreshMs;
  // The version is encoded as major*1000000 + minor*1000 + build. For example, 1002003 is shown as
  // 1.2.3.
  const unsigned version = static_cast<unsigned>(m_config.serviceObjectVersion);
  using K = krv::DialogItemKind;
  dialog.items = {
      {kPrintButton, K::kButton, u"&Print"},
      {kExitButton, K::kButton, u"&Exit"},
      {kResultText, K::kText, u"-- Print Result --"},
      {kStatusGroup, K::kGroup, u"Printer Status Property"},
      {kCoverOpenBox, K::kCheckBox, u"Cover Open"},
      {kPaperEmptyBox, K::kCheckBox, u"Paper Empty"},
      {kPaperNearEndBox, K::kCheckBox, u"Paper Near End"},
      {kPowerText, K::kText, u""},
      {kDescriptionText, K::kText, m_config.description.ToStd()},
      {kVersionText, K::kText,
       XStringW::Formatted("%u.%u.%u\n%s\n%s", version / 1000000, (version / 1000) % 1000, version % 1000,
                           m_config.deviceDesc, m_config.deviceName)
           .ToStd()},
  };

  bool tested = false;
  int32_t testRc = 0, testRcEx = 0;
  XStringW testText;
  // Captures only this, and reads the status fields through atomic loads each time it runs. This
  // lets the dialog show changes made by other threads while it is open.
  auto refresh = [this](krv::CDialogSession& s) {
    s.SetText(kPowerText, XStringW::Formatted("Power State : %s", PowerStateName(m_powerState.load())).ToStd());
    s.SetChecked(kCoverOpenBox, m_bCoverOpen.load());
    s.SetChecked(kPaperEmptyBox, m_bRecEmpty.load());
    s.SetChecked(kPaperNearEndBox, m_bRecNearEnd.load());
  };
  krv::DialogCallbacks callbacks;
  callbacks.onInit = refresh;
  callbacks.onRefresh = refresh;
  // Captures the test results by reference. They outlive the dialog because RunModalDialog returns
  // only after the dialog closes. Returns false for any other id, including the Exit button.
  callbacks.onCommand = [&](krv::CDialogSession& s, int id) {
    if (id == kPrintButton) {
      s.SetText(kResultText, u"Test in progress...");
      s.Press(kRunTestCommand);
      return true;
    }
    if (id == kRunTestCommand) {
      // CH_External overwrites m_resultCode, m_resultCodeExtended and m_checkHealthText. They are
      // copied at once so the last test's values survive until the dialog closes.
      testRc = CH_External();
      testRcEx = m_resultCodeExtended;
      testText = m_checkHealthText;
      tested = true;
      s.SetText(kResultText, m_checkHealthText.ToStd());
      return true;
    }
    return false;
  };
  const std::optional<int> result = krv::RunModalDialog(dialog, callbacks);
  if (!result) m_log.Info("CheckHealth : no dialog provider");
  // If Print was never pressed, or no dialog could be shown, the call's result is the internal
  // check.
  if (!tested) return CH_Internal();
  // Entry points called from event handlers while the dialog was up may have set their own
  // results: the test page's result is the call's.
  m_checkHealthText = testText;
  m_resultCodeExtended = testRcEx;
  return m_resultCode = testRc;
}
