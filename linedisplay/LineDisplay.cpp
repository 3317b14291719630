// LineDisplay.cpp — the LineDisplay service object's frame: entry-point table, lifecycle
// (OpenService, ClaimDevice, ReleaseDevice, Close), events and power reporting.
#include "linedisplay/LineDisplay.h"

#include "platform/Bstr.h"
#include "platform/Profile.h"
#include "platform/Registry.h"
#include "posprinter/OposConst.h"

using namespace opos;
using namespace krvdisp;

namespace {

// How long Close waits for the event thread to end before going on.
constexpr uint32_t kEventThreadStopWaitMs = 2000;

// Converts a BSTR argument to the wide string type the object uses throughout.
XStringW XStr(BSTR b) { return XStringW(krv::BstrToU16(b)); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Entry-point table: the control object binds by name; ids follow the table order.

const CDispatchTable<CLineDisplay>& CLineDisplay::DispatchTable() {
  // Built once, on the first call; a function-local static is initialized exactly once, even when
  // several threads call at the same time. Claim and Release are bound to the same methods as
  // ClaimDevice and ReleaseDevice, so either name reaches one implementation.
  static const CDispatchTable<CLineDisplay> table = [] {
    CDispatchTable<CLineDisplay> t(1);
    using C = CLineDisplay;
    t.Method(u"COFreezeEvents", &C::COFreezeEvents)
        .Method(u"CheckHealth", &C::CheckHealth)
        .Method(u"Claim", &C::ClaimDevice)
        .Method(u"ClaimDevice", &C::ClaimDevice)
        .Method(u"Close", &C::Close)
        .Method(u"DirectIO", &C::DirectIO)
        .Method(u"GetPropertyNumber", &C::GetPropertyNumber)
        .Method(u"GetPropertyString", &C::GetPropertyString)
        .Method(u"OpenService", &C::OpenService)
        .Method(u"Release", &C::ReleaseDevice)
        .Method(u"ReleaseDevice", &C::ReleaseDevice)
        .Method(u"SetPropertyNumber", &C::SetPropertyNumber)
        .Method(u"SetPropertyString", &C::SetPropertyString)
        .Method(u"ClearText", &C::ClearText)
        .Method(u"ClearDescriptors", &C::ClearDescriptors)
        .Method(u"createWindow", &C::createWindow)
        .Method(u"destroyWindow", &C::destroyWindow)
        .Method(u"DisplayText", &C::DisplayText)
        .Method(u"DisplayTextAt", &C::DisplayTextAt)
        .Method(u"RefreshWindow", &C::RefreshWindow)
        .Method(u"ScrollText", &C::ScrollText)
        .Method(u"SetDescriptor", &C::SetDescriptor)
        .Method(u"DefineGlyph", &C::DefineGlyph)
        .Method(u"ReadCharacterAtCursor", &C::ReadCharacterAtCursor)
        .Method(u"DisplayBitmap", &C::DisplayBitmap)
        .Method(u"setBitmap", &C::setBitmap)
        .Method(u"ResetStatistics", &C::ResetStatistics)
        .Method(u"RetrieveStatistics", &C::RetrieveStatistics)
        .Method(u"UpdateStatistics", &C::UpdateStatistics)
        .Method(u"CompareFirmwareVersion", &C::CompareFirmwareVersion)
        .Method(u"UpdateFirmware", &C::UpdateFirmware);
    return t;
  }();
  return table;
}

CLineDisplay::CLineDisplay() = default;

CLineDisplay::~CLineDisplay() {
  // A control object that releases without Close still leaves nothing running or registered.
  if (m_state != OPOS_S_CLOSED || m_dwID != 0) Close();
  // The log is closed last, after Close has written its own lines to it.
  if (m_log.IsOn()) m_log.Info("Close the log.");
  m_log.Close();
}

// Records both result codes and returns the first, so callers can end with return Fail(...).
int32_t CLineDisplay::Fail(int32_t rc, int32_t rcEx) {
  m_resultCode = rc;
  m_resultCodeExtended = rcEx;
  return rc;
}

bool CLineDisplay::APS_CheckPreconditions(int bits) {
  // Both result codes are cleared first. The requested conditions are then tested in a fixed order
  // (open, claimed, enabled, idle), and the first that fails decides the code; only the busy case
  // sets an extended code. Open is judged by m_bStop, which OpenService clears and Close sets.
  m_resultCode = 0;
  m_resultCodeExtended = 0;
  int32_t rc = 0, rcEx = 0;
  if ((bits & kNeedOpen) && m_bStop)
    rc = OPOS_E_CLOSED;
  else if ((bits & kNeedClaim) && !m_bClaimed)
    rc = OPOS_E_NOTCLAIMED;
  else if ((bits & kNeedEnable) && !m_bDeviceEnabled)
    rc = OPOS_E_DISABLED;
  else if ((bits & kNeedIdle) && m_state != OPOS_S_IDLE) {
    rc = OPOS_E_BUSY;
    rcEx = EDISP_BUSY;
  }
  if (rc == 0) return true;
  Fail(rc, rcEx);
  m_log.Error("APS_CheckPreconditions Error!");
  return false;
}

// ---------------------------------------------------------------------------------------------
// OpenService

int32_t CLineDisplay::OpenService(BSTR deviceClassB, BSTR deviceNameB, IDispatch* dispatch) {
  const XStringW deviceClass = XStr(deviceClassB);
  const XStringW deviceName = XStr(deviceNameB);
  // Tested before anything else, so a second open changes nothing but the result codes.
  if (m_state != OPOS_S_CLOSED) {
    // Opening an open object again would join the connection a second time.
    m_log.Error("-OpenService : already opened");
    return Fail(OPOS_E_ILLEGAL);
  }
  // Clears the result codes left by any earlier call.
  Fail(OPOS_SUCCESS);
  // Every failure leaves the object as it was before the call: closed, no connection, no log.
  auto fail = [this](int32_t rc) {
    m_resultCode = rc;
    m_log.Close();
    return rc;
  };

  krv::Registry reg = krv::Registry::Default();
  const std::u16string key = krvcfg::DeviceKey(u"LineDisplay", deviceName.ToStd());
  // An unknown device gives an empty key: there is then no INF path, the install directory is
  // empty and the log stays off.
  m_infPath = key.empty() ? XStringW() : krvcfg::RegText(reg, key, u"inf");
  m_installDir = XStringW::FromUtf8(krv::ParentPath(krv::NormalizeSeparators(m_infPath.ToUtf8())));
  const uint32_t logValue = key.empty() ? 0 : krvcfg::RegDword(reg, key, u"Log", 0);
  // The log goes beside the INF file; without one there is no place for it.
  if (logValue == 1 && !m_installDir.IsEmpty()) {
    m_log.Open(deviceName, m_installDir);
    const std::string setupInf = krv::JoinPath(krv::NormalizeSeparators(m_installDir.ToUtf8()), "setup.inf");
    std::u16string version = krv::GetPrivateProfileString(setupInf, u"DESCRIPTION", u"VersionDescription", u"");
    // Only the first 512 characters of the version description are logged.
    if (version.size() > 512) version.resize(512);
    m_log.Info("m_ctlDisplay1.OpenService(\"%s\");", deviceName);
    m_log.Info("OPOS Version=%s", XStringW(version));
    m_log.Info("OpenService <DeviceClass=%s, DeviceName=%s>", deviceClass, deviceName);
  }

  m_deviceName = deviceName;
  // A load failure returns the result code that the load itself set.
  if (APS_RegistryLoad() != 0) {
    m_log.Error("-OpenService : Registry load error!");
    return fail(m_resultCode);
  }
  m_log.Info("APS_RegistryLoad ok!!");
  if (APS_INFLoad() != 0) {
    m_log.Error("-OpenService : inf load error!");
    m_state = OPOS_S_CLOSED;
    return fail(m_resultCode);
  }
  m_log.Info("APS_INFLoad ok!!");

  m_dwID = krvstate::CreateOrJoin(deviceName, m_port, OWNER_LINEDISPLAY, m_log);
  // A zero id means no connection could be created or joined.
  if (m_dwID == 0) {
    m_log.Error("-OpenService : Port Create Error!");
    m_state = OPOS_S_CLOSED;
    return fail(OPOS_E_FAILURE);
  }
  // From here on a failure leaves the connection again, so that a later open of this device
  // (or of another display on this port) is not refused.
  auto leave = [this, &fail](int32_t code) {
    krvstate::RemoveOwner(m_dwID, OWNER_LINEDISPLAY);
    m_dwID = 0;
    m_state = OPOS_S_CLOSED;
    return fail(code);
  };

  // The control object's dispatch is used until Close: keep a reference of our own.
  m_controlObject.AttachDispatch(dispatch, true);
  // Both callbacks must resolve on the control object; a null dispatch fails here as well.
  m_dispidStatusUpdate = dispatch ? m_controlObject.GetIdOfName(u"SOStatusUpdate") : DISPID_UNKNOWN;
  m_dispidDirectIO = dispatch ? m_controlObject.GetIdOfName(u"SODirectIO") : DISPID_UNKNOWN;
  if (m_dispidStatusUpdate == DISPID_UNKNOWN || m_dispidDirectIO == DISPID_UNKNOWN) {
    m_controlObject.ReleaseDispatch();
    m_log.Error("-OpenService : Dispatch Error!");
    return leave(OPOS_E_NOSERVICE);
  }

  m_bFreezeEvents = false;
  m_bCOFreezeEvents = false;
  m_powerNotify = 0;
  m_powerState = OPOS_PS_UNKNOWN;
  // -1 matches no power state, so the first state PowerProcess sees after opening is always
  // reported.
  m_lastPowerState = -1;
  // Messages of the event window are routed to OnEventWindowMessage, which handles only timers.
  m_eventQueue.SetMessageHandler(
      [this](uint32_t msg, uintptr_t wParam, intptr_t lParam) { OnEventWindowMessage(msg, wParam, lParam); });
  // Events stay frozen while the device is disabled.
  const bool started = m_eventQueue.Start(
      static_cast<IDispatch*>(this), [this](COPOSEvent& e, bool current) { FireEvent(e, current); },
      [](const COPOSEvent&) { return true; }, true);
  if (!started) {
    m_controlObject.ReleaseDispatch();
    m_log.Error("EventInterface.Create failed.");
    return leave(OPOS_E_ILLEGAL);
  }

  // Clearing m_bStop is what lets APS_CheckPreconditions pass the open test; it happens only after
  // every step that can fail.
  m_bStop = false;
  m_bClearRequested = false;
  TextOnOpen();
  m_state = OPOS_S_IDLE;
  m_checkHealthText = "Not Executed";
  // The first output sends the code table.
  m_bCodeTablePending = true;
  m_bInternationalPending = false;
  return Fail(OPOS_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// Claim and release

int32_t CLineDisplay::ClaimDevice(int16_t timeout) {
  m_log.Info("m_ctlDisplay1.Claim(%d);", static_cast<int>(timeout));
  m_resultCodeExtended = 0;
  // A second claim succeeds without touching the port or writing the start-up sequence again.
  if (m_bClaimed) return Fail(OPOS_SUCCESS);
  std::shared_ptr<CState> st = krvstate::Find(m_dwID);
  if (!st) {
    m_log.Error("-ClaimDevice: no connection");
    return Fail(OPOS_E_ILLEGAL);
  }
  // The sink is set before the port is opened and removed again on each failure path below.
  st->SetSink(OWNER_LINEDISPLAY, this);
  if (!st->Open(OWNER_LINEDISPLAY)) {
    // A failed claim leaves nothing registered in the connection.
    st->SetSink(OWNER_LINEDISPLAY, nullptr);
    m_log.Error("-ClaimDevice: Failed OpenPort <%s>", m_port.portName);
    return Fail(OPOS_E_ILLEGAL, EDISP_NOPORT);
  }
  // The claim counts as made before the start-up write; a short write below undoes it in turn:
  // sink, port, flag.
  m_bClaimed = true;
  Fail(OPOS_SUCCESS);

  CDisplayCommand startup;
  startup.StartupSequence(m_model, m_deviceColumns);
  // Success means the whole sequence was written. The power state is then forgotten, so the next
  // report after the claim is queued even if its value is unchanged.
  if (WriteBuf(startup) == startup.GetLength()) {
    m_lastPowerState = -1;
    m_log.Info("-ClaimDevice = %d", static_cast<int>(m_resultCode));
    return m_resultCode;
  }
  m_log.Error("-ClaimDevice: start-up sequence not written");
  st->SetSink(OWNER_LINEDISPLAY, nullptr);
  st->Close(OWNER_LINEDISPLAY);
  m_bClaimed = false;
  return Fail(OPOS_E_ILLEGAL, EDISP_SHORTWRITE);
}

int32_t CLineDisplay::ReleaseDevice() {
  m_log.Info("m_ctlDisplay1.Release();");
  m_resultCodeExtended = 0;
  if (!m_bClaimed) {
    m_log.Error("-ReleaseDevice: not claimed");
    return Fail(OPOS_E_ILLEGAL);
  }
  // Disabling runs first, while the device is still claimed.
  if (m_bDeviceEnabled) DoDeviceEnabled(false);
  TextOnRelease();
  m_bClaimed = false;
  // Events still waiting in the queue are dropped on release.
  m_eventQueue.DeleteQueued();
  LeaveConnection(true);
  return Fail(OPOS_SUCCESS);
}

void CLineDisplay::LeaveConnection(bool closePort) {
  std::shared_ptr<CState> st = krvstate::Find(m_dwID);
  // Without a connection there is nothing to leave.
  if (!st) return;
  // Unregistering waits for a power call in progress: none reaches the display after this.
  st->SetSink(OWNER_LINEDISPLAY, nullptr);
  // With closePort false the port stays open for this owner; only the sink is removed.
  if (closePort) st->Close(OWNER_LINEDISPLAY);
}

// ---------------------------------------------------------------------------------------------
// Close

int32_t CLineDisplay::Close() {
  m_log.Info("m_ctlDisplay1.Close();");
  // A claimed device is released first, which also disables it.
  if (m_bClaimed) ReleaseDevice();
  // The id test covers an object that is closed in state but still joined. A second Close finds
  // neither, so it only logs and returns success.
  if (m_state != OPOS_S_CLOSED || m_dwID != 0) {
    // m_bStop is set first, so precondition checks fail from here on.
    m_bStop = true;
    m_eventQueue.RequestStop();
    // Empties the text queue, wakes and joins the output thread, frees the windows.
    TextOnClose();
    m_state = OPOS_S_CLOSED;
    m_bClaimed = false;
    // The thread is never killed: one that does not end in time is joined when the object goes.
    if (!m_eventQueue.JoinThread(kEventThreadStopWaitMs)) m_log.Info("Close: EventThread still running");
    // The owner leaves the connection only after the event thread has had its time to end.
    if (m_dwID != 0) {
      krvstate::RemoveOwner(m_dwID, OWNER_LINEDISPLAY);
      m_dwID = 0;
    }
    m_eventQueue.DestroyWindow();
    m_eventQueue.DeleteQueued();
    // Releases the reference taken in OpenService.
    if (m_controlObject) m_controlObject.ReleaseDispatch();
  }
  m_log.Info("-Close");
  // Close reports success in every case.
  return Fail(OPOS_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// Events and power

void CLineDisplay::FreezeInternally(bool freeze) { m_eventQueue.SetInternalFreeze(freeze); }

int32_t CLineDisplay::COFreezeEvents(int32_t freeze) {
  // Any nonzero value freezes; the result codes are left as they were.
  m_bCOFreezeEvents = freeze != 0;
  m_eventQueue.SetCOFreeze(freeze != 0);
  return 0;
}

void CLineDisplay::OnEventWindowMessage(uint32_t msg, uintptr_t wParam, intptr_t) {
  // wParam carries the timer's id to the text output.
  if (msg == krv::kWmTimer) TextOnTimer(wParam);
}

void CLineDisplay::FireEvent(COPOSEvent& event, bool current) {
  if (event.GetType() != COPOSEvent::kStatusUpdate) return;  // the display raises no other event
  const int32_t status = static_cast<CStatusUpdateEvent&>(event).m_status;
  const XStringA text = XStringA::Formatted("StatusUpdate %d", status);
  // Delivery needs a current event, an attached control object and a resolved callback id. An
  // out-of-date event is only logged.
  if (current && m_controlObject && m_dispidStatusUpdate != DISPID_UNKNOWN)
    m_controlObject.InvokeMethod(m_dispidStatusUpdate, {CVariant(static_cast<int32_t>(status))});
  m_log.Info("*Event %s: %s", text, current ? "Delivery complete" : "Not delivered because out-of-date");
}

// Any offline report becomes OPOS_PS_OFF.
void CLineDisplay::OnPowerStatus(bool online) { PowerProcess(online ? OPOS_PS_ONLINE : OPOS_PS_OFF); }

void CLineDisplay::PowerProcess(int32_t value) {
  // Reports are made only while the device is enabled, power reporting is supported and
  // PowerNotify is on. A repeated value is dropped, so OFF, OFF, ONLINE queues two events.
  // m_powerState changes only when an event is queued.
  if (!m_bDeviceEnabled || m_capPowerReporting == 0 || m_powerNotify == 0) return;
  if (value == m_lastPowerState) return;
  m_powerState = value;
  m_lastPowerState = value;
  m_log.Info("PowerProcess:%d", static_cast<int>(value));
  m_eventQueue.Push(new CStatusUpdateEvent(value));
}

// ---------------------------------------------------------------------------------------------
// Unsupported methods: 106 without a log line.

int32_t CLineDisplay::ReadCharacterAtCursor(int32_t*) { return Fail(OPOS_E_ILLEGAL); }
int32_t CLineDisplay::ResetStatistics(BSTR) { return Fail(OPOS_E_ILLEGAL); }
int32_t CLineDisplay::RetrieveStatistics(BSTR*) { return Fail(OPOS_E_ILLEGAL); }
int32_t CLineDisplay::UpdateStatistics(BSTR) { return Fail(OPOS_E_ILLEGAL); }
int32_t CLineDisplay::CompareFirmwareVersion(BSTR, int32_t*) { return Fail(OPOS_E_ILLEGAL); }
int32_t CLineDisplay::UpdateFirmware(BSTR) { return Fail(OPOS_E_ILLEGAL); }
