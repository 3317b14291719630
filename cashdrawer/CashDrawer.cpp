// CashDrawer.cpp — the CashDrawer service object.
#include "cashdrawer/CashDrawer.h"

#include <algorithm>

#include "platform/Apartment.h"
#include "platform/ApartmentDialog.h"
#include "platform/Profile.h"
#include "platform/Registry.h"
#include "posprinter/OposConst.h"
#include "posprinter/POSPrinter.h"

using namespace opos;

namespace {

// Close waits this long for the event thread to end before it goes on with the teardown.
constexpr uint32_t kEventThreadStopWaitMs = 2000;
// Enabling pauses this long after the status command is written, and only then returns. Status
// reports that arrive meanwhile have already updated m_bDrawerOpened.
constexpr uint32_t kEnableSettleMs = 500;
// With openCheck set, OpenDrawer polls m_bDrawerOpened every 50 ms for at most kOpenCheckSteps
// steps. That is up to 7 × 50 = 350 ms, and the poll stops early once a report marks the drawer
// open.
constexpr uint32_t kOpenCheckStepMs = 50;
constexpr int kOpenCheckSteps = 7;
// The quiet part of WaitForDrawerClose pumps in slices of at most this length, so it rechecks the
// drawer between slices.
constexpr uint32_t kWaitStepMs = 100;
// Shortest beep cycle: a WaitForDrawerClose with no beep duration and no delay still waits
// this long between two checks instead of spinning.
constexpr uint32_t kMinBeepCycleMs = 100;
// Longest wait for the close event to be delivered before WaitForDrawerClose returns.
constexpr uint32_t kCloseEventWaitMs = 2000;

// Property indexes answered by GetPropertyNumber next to the shared PIDX_ ones.
constexpr int32_t kPidxDrawerOpened = 1001;
constexpr int32_t kPidxCapStatus = 1501;
constexpr int32_t kPidxCapStatusMultiDrawerDetect = 1502;
constexpr int32_t kPidxCapPowerReporting = 501;
constexpr int32_t kPidxPowerState = 14;
// Status values pushed by DrawerStatus and matched against m_lastDrawer in IsEventCurrent; both
// are distinct from -1, the "nothing reported" mark.
constexpr int32_t CASH_SUE_DRAWERCLOSED = 0;
constexpr int32_t CASH_SUE_DRAWEROPEN = 1;

// Check-health dialog.
constexpr int kDlgCheckHealth = 1008;
// Item ids of the check-health dialog, used in the item list and in the command and refresh
// callbacks.
constexpr int kIdOpenDrawer = 1008;
constexpr int kIdDrawerOpen = 1009;
constexpr int kIdPowerState = 1006;
constexpr int kIdDescription = 1007;
constexpr int kIdVersion = 1010;
constexpr int kIdResult = 1011;

// Command written by WriteAutoStatusOn when enabling and after a power-on report; the write counts
// as a success only if all of its bytes were written.
const uint8_t kAutoStatusOn[] = {0x1D, 0x61, 0x0F};

// Turns a BSTR argument into an XStringW by way of UTF-16.
XStringW XStr(BSTR b) { return XStringW(krv::BstrToU16(b)); }

// Used both for the dialog's first power text and for each refresh; any code not listed shows as
// "Unknown".
const char16_t* PowerStateName(int32_t state) {
  switch (state) {
    case OPOS_PS_ONLINE: return u"Online";
    case OPOS_PS_OFF: return u"Off";
    case OPOS_PS_OFFLINE: return u"Offline";
    case OPOS_PS_OFF_OFFLINE: return u"Off Offline";
    default: return u"Unknown";
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Entry-point table

const CDispatchTable<CCashDrawer>& CCashDrawer::DispatchTable() {
  // A function-local static, built once on first use; C++ makes that first initialisation
  // thread-safe.
  static const CDispatchTable<CCashDrawer> table = [] {
    CDispatchTable<CCashDrawer> t(1);
    using C = CCashDrawer;
    // "Claim" and "Release" are registered as second names for ClaimDevice and ReleaseDevice, so
    // both spellings reach the same members.
    t.Method(u"COFreezeEvents", &C::COFreezeEvents)
        .Method(u"CheckHealth", &C::CheckHealth)
        .Method(u"ClaimDevice", &C::ClaimDevice)
        .Method(u"Claim", &C::ClaimDevice)
        .Method(u"Close", &C::Close)
        .Method(u"DirectIO", &C::DirectIO)
        .Method(u"GetPropertyNumber", &C::GetPropertyNumber)
        .Method(u"GetPropertyString", &C::GetPropertyString)
        .Method(u"OpenDrawer", &C::OpenDrawer)
        .Method(u"OpenService", &C::OpenService)
        .Method(u"ReleaseDevice", &C::ReleaseDevice)
        .Method(u"Release", &C::ReleaseDevice)
        .Method(u"SetPropertyNumber", &C::SetPropertyNumber)
        .Method(u"SetPropertyString", &C::SetPropertyString)
        .Method(u"WaitForDrawerClose", &C::WaitForDrawerClose)
        .Method(u"ResetStatistics", &C::ResetStatistics)
        .Method(u"RetrieveStatistics", &C::RetrieveStatistics)
        .Method(u"UpdateStatistics", &C::UpdateStatistics)
        .Method(u"CompareFirmwareVersion", &C::CompareFirmwareVersion)
        .Method(u"UpdateFirmware", &C::UpdateFirmware);
    return t;
  }();
  return table;
}

CCashDrawer::CCashDrawer() = default;

// Close runs if the object is still open or still holds a connection id. StopReEnable runs again
// so no worker thread outlives the object, and the log closes last so Close can still write to it.
CCashDrawer::~CCashDrawer() {
  // A control object that releases without Close still leaves nothing running or registered.
  if (m_state != OPOS_S_CLOSED || m_dwID != 0) Close();
  StopReEnable();
  m_log.Close();
}

// Clears both result codes first. Only the kNeedEnable bit is tested: without an enabled device it
// leaves OPOS_E_DISABLED in m_resultCode, which callers return as is.
bool CCashDrawer::APS_CheckPreconditions(int bits) {
  m_resultCode = 0;
  m_resultCodeExtended = 0;
  if ((bits & kNeedEnable) && !m_bDeviceEnabled) {
    m_resultCode = OPOS_E_DISABLED;
    return false;
  }
  return true;
}

// -1 matches no drawer or power status. The next report of each kind therefore always counts as a
// change and is pushed. Events still queued with an old status compare unequal in IsEventCurrent
// and are not delivered.
void CCashDrawer::ResetLastReported() {
  m_lastPower = -1;
  m_lastDrawer = -1;
}

// ---------------------------------------------------------------------------------------------
// OpenService

int32_t CCashDrawer::OpenService(BSTR deviceClassB, BSTR deviceNameB, IDispatch* dispatch) {
  const XStringW deviceClass = XStr(deviceClassB);
  const XStringW deviceName = XStr(deviceNameB);
  // An open object is refused with OPOS_E_ILLEGAL and keeps its current state.
  if (m_state != OPOS_S_CLOSED) {
    // Opening an open object again would join the connection a second time.
    m_log.Error("-OpenService : already opened");
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  m_resultCode = 0;
  m_resultCodeExtended = 0;
  krv::Registry reg = krv::Registry::Default();

  // Logging follows the printer's key: "Log" = 1 there turns the drawer's log on.
  const std::u16string drawerKey = krvcfg::DeviceKey(u"CashDrawer", deviceName.ToStd());
  // Without a key for the drawer there is no printer to follow, and the log stays closed. A
  // missing "POSPrinter" value gives an empty printer name.
  if (!drawerKey.empty()) {
    const std::u16string printerName = reg.GetString(drawerKey, u"POSPrinter").value_or(u"");
    const std::u16string printerKey = krvcfg::DeviceKey(u"POSPrinter", printerName);
    if (!printerKey.empty()) {
      auto inf = reg.GetString(printerKey, u"inf");
      auto logValue = reg.GetDword(printerKey, u"Log");
      if (logValue && *logValue == 1) {
        // The install directory is the parent of the printer's "inf" path. The log opens there,
        // and the version text comes from setup.inf in the same directory.
        XStringW installDir = XStringW::FromUtf8(krv::ParentPath(inf ? krv::U16ToUtf8(*inf) : std::string()));
        const std::string setupInf = krv::JoinPath(krv::NormalizeSeparators(installDir.ToUtf8()), "setup.inf");
        m_log.Open(deviceName, installDir);
        std::u16string version = krv::GetPrivateProfileString(setupInf, u"DESCRIPTION", u"VersionDescription", u"");
        // The version text written to the log is capped at 512 UTF-16 units.
        if (version.size() > 512) version.resize(512);
        m_log.Info("m_ctlCashDrawer1.OpenService(\"%s\");", deviceName);
        m_log.Info("OPOS Version=%s", XStringW(version));
        m_log.Info("OpenService in CashDrawer <DeviceClass=%s, DeviceName=%s, PrinterName=%s>", deviceClass,
                   deviceName, XStringW(printerName));
      }
    }
  }
  // Every failure leaves the object as it was before the call: closed, no connection, no log.
  auto fail = [this](int32_t rc) {
    m_resultCode = rc;
    m_log.Close();
    return rc;
  };

  // A fresh config keeps values from an earlier session out. A registry load that succeeds but
  // yields no device name still fails, with OPOS_E_ILLEGAL.
  m_config = CCashDrawerConfig();
  int32_t rc = m_config.RegistryLoad(reg, deviceName, m_log);
  if (rc == 0 && m_config.deviceName.IsEmpty()) rc = OPOS_E_ILLEGAL;
  if (rc != 0) {
    m_log.Error("-OpenService : Registry load error!");
    return fail(rc);
  }
  m_log.Info("APS_RegistryLoad ok!!");
  // The power-reporting capability is taken from the registry values; InfLoad only runs after the
  // registry load succeeded.
  m_capPowerReporting = m_config.capPowerReporting;
  m_config.InfLoad();

  if (deviceName.IsEmpty()) return fail(OPOS_E_ILLEGAL);
  m_deviceName = deviceName;

  // Joins or creates the shared connection for the configured port as its cash-drawer owner. 0
  // means failure. Any other id is the key that Find and RemoveOwner use later.
  m_dwID = krvstate::CreateOrJoin(deviceName, m_config.port, OWNER_CASHDRAWER, m_log);
  if (m_dwID == 0) {
    m_log.Error("-OpenService : Port Create Error!");
    return fail(OPOS_E_FAILURE);
  }
  // From here on a failure leaves the connection again, so that the drawer can be opened on
  // this port later.
  auto leave = [this, &fail](int32_t code) {
    krvstate::RemoveOwner(m_dwID, OWNER_CASHDRAWER);
    m_dwID = 0;
    return fail(code);
  };

  // Both SODirectIO and SOStatusUpdate must resolve on the control object. A null dispatch counts
  // as failure. FireEvent later calls SOStatusUpdate through m_dispidStatusUpdate.
  m_controlObject.AttachDispatch(dispatch);
  m_dispidDirectIO = dispatch ? m_controlObject.GetIdOfName(u"SODirectIO") : DISPID_UNKNOWN;
  m_dispidStatusUpdate = dispatch ? m_controlObject.GetIdOfName(u"SOStatusUpdate") : DISPID_UNKNOWN;
  if (m_dispidDirectIO == DISPID_UNKNOWN || m_dispidStatusUpdate == DISPID_UNKNOWN) {
    m_controlObject.ReleaseDispatch();
    m_log.Error("-OpenService : Dispatch Error!");
    return leave(OPOS_E_NOSERVICE);
  }

  // A reopened object would otherwise start with the flags, power state and last reports of its
  // previous session.
  m_bStop = false;
  m_bFreezeEvents = false;
  m_bCOFreezeEvents = false;
  m_powerNotify = 0;
  m_powerState = OPOS_PS_UNKNOWN;
  ResetLastReported();
  // The queue gets this object as sink, FireEvent for delivery, and IsEventCurrent to decide
  // whether an event is still worth delivering.
  const bool started = m_eventQueue.Start(
      static_cast<IDispatch*>(this), [this](COPOSEvent& e, bool current) { FireEvent(e, current); },
      [this](const COPOSEvent& e) { return IsEventCurrent(e); }, false);
  if (!started) {
    m_log.Error("EventInterface.Create failed.");
    m_controlObject.ReleaseDispatch();
    return leave(OPOS_E_FAILURE);
  }
  m_checkHealthText = u"Not Executed";
  m_bDrawerOpened = false;
  // IDLE marks the object as open; OpenService, DoDeviceEnabled, the destructor and the waits all
  // test m_state against CLOSED.
  m_state = OPOS_S_IDLE;
  m_log.Info("-OpenService = %d ", static_cast<int>(m_resultCode));
  return m_resultCode = OPOS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Claim and release (the port is opened by enabling)

int32_t CCashDrawer::ClaimDevice(int32_t timeout) {
  // Claiming only sets a flag and the timeout is only logged. Claiming twice still succeeds.
  m_log.Info("m_ctlCashDrawer1.ClaimDevice(%d);", timeout);
  m_resultCodeExtended = 0;
  if (m_bClaimed) {
    m_log.Info("+already ClaimDevice");
    return m_resultCode = OPOS_SUCCESS;
  }
  m_bClaimed = true;
  m_log.Info("-ClaimDevice in CashDrawer");
  return m_resultCode = OPOS_SUCCESS;
}

// Releasing when not claimed is OPOS_E_ILLEGAL; Close releases only when claimed.
int32_t CCashDrawer::ReleaseDevice() {
  m_log.Info("m_ctlCashDrawer1.ReleaseDevice();");
  m_resultCodeExtended = 0;
  if (!m_bClaimed) {
    m_log.Error("-ReleaseDevice: Already Claim is FALSE");
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  m_bClaimed = false;
  m_log.Info("-ReleaseDevice in CashDrawer");
  return m_resultCode = OPOS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Enable, freeze, power notify

bool CCashDrawer::WriteAutoStatusOn(CState& st) {
  // The write holds the connection lock and waits for it without limit. A short or negative write
  // count returns false.
  if (!st.Lock(krv::kInfinite)) return false;
  const int written = st.Write(kAutoStatusOn, sizeof(kAutoStatusOn));
  st.Unlock();
  return written >= static_cast<int>(sizeof(kAutoStatusOn));
}

// The receiver is removed before this owner closes, so the port no longer calls into the drawer.
void CCashDrawer::LeaveConnection(CState& st) {
  // Unregistering waits for a receiver call in progress: after it, no report reaches the drawer.
  st.SetSink(OWNER_CASHDRAWER, nullptr);
  st.Close(OWNER_CASHDRAWER);
}

// A request equal to the current state returns the cleared m_resultCode (0) and does nothing. A
// closed object answers OPOS_E_CLOSED.
int32_t CCashDrawer::DoDeviceEnabled(bool enable) {
  m_log.Info("m_ctlCashDrawer1.SetDeviceEnabled(%d);", enable ? 1 : 0);
  m_resultCode = 0;
  m_resultCodeExtended = 0;
  if (m_state == OPOS_S_CLOSED) return m_resultCode = OPOS_E_CLOSED;
  if (enable == m_bDeviceEnabled) return m_resultCode;
  std::shared_ptr<CState> st = krvstate::Find(m_dwID);
  if (enable) {
    // Reset before enabling, so the first drawer and power reports after enabling are pushed.
    ResetLastReported();
    if (!st) {
      m_log.Error("-DeviceEnabled: no connection");
      return m_resultCode = OPOS_E_FAILURE;
    }
    // The Bluetooth pause applies only when the port's usingBT setting equals 1.
    st->SetBluetoothPause(OWNER_CASHDRAWER, m_config.port.usingBT == 1);
    // The receiver is registered before the port opens, and removed again if the open fails, so a
    // failed enable leaves no receiver behind.
    st->SetSink(OWNER_CASHDRAWER, this);
    if (!st->Open(OWNER_CASHDRAWER)) {
      st->SetSink(OWNER_CASHDRAWER, nullptr);
      m_log.Error("-DeviceEnabled: Failed OpenPort");
      return m_resultCode = OPOS_E_FAILURE;
    }
    st->Clear(OWNER_CASHDRAWER);
    // Set before the status command is written, because DrawerStatus ignores every report while
    // m_bDeviceEnabled is false.
    m_bDeviceEnabled = true;
    // A failed write undoes the whole enable: the flag is cleared, the connection is left and the
    // last reports are reset.
    if (!WriteAutoStatusOn(*st)) {
      m_log.Error("DeviceEnabled: CSB Enable Send failed.");
      m_bDeviceEnabled = false;
      LeaveConnection(*st);
      ResetLastReported();
      return m_resultCode = OPOS_E_FAILURE;
    }
    krv::SleepMs(kEnableSettleMs);
  } else {
    m_bDeviceEnabled = false;
    // Unregistered first: no report or power change reaches the drawer (or starts a re-enable)
    // after this, so nothing is queued behind the clearing of the list.
    if (st) LeaveConnection(*st);
    // Runs after unregistering. At that point OnPowerStatus can no longer start a new worker,
    // since the flag is already false and the sink is gone.
    StopReEnable();
    m_powerState = OPOS_PS_UNKNOWN;
    // Events still queued from the enabled session are dropped rather than delivered after the
    // disable.
    m_eventQueue.DeleteQueued();
    ResetLastReported();
  }
  m_log.Info("-DeviceEnabled: %s", m_bDeviceEnabled == enable ? "Success" : "Failed");
  return m_resultCode = OPOS_SUCCESS;
}

// Application freezing and control-object freezing (COFreezeEvents) are separate flags, and each
// is passed to the queue on its own.
int32_t CCashDrawer::DoFreezeEvents(bool freeze) {
  m_bFreezeEvents = freeze;
  m_eventQueue.SetAppFreeze(freeze);
  m_resultCode = OPOS_SUCCESS;
  return m_resultCode;
}

int32_t CCashDrawer::COFreezeEvents(bool freeze) {
  m_bCOFreezeEvents = freeze;
  m_eventQueue.SetCOFreeze(freeze);
  return m_resultCode = OPOS_SUCCESS;
}

// PowerNotify may only change while the device is disabled, and only to 0 or 1. DrawerStatus
// queues power events only when it is 1.
int32_t CCashDrawer::DoPowerNotify(int32_t value) {
  if (m_bDeviceEnabled || (value != 0 && value != 1)) return m_resultCode = OPOS_E_ILLEGAL;
  m_powerNotify = value;
  return m_resultCode = OPOS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Properties

int32_t CCashDrawer::GetPropertyNumber(int32_t index) {
  // Returns the value directly and leaves m_resultCode alone. Unknown indexes read as 0, and both
  // status capabilities always read as 1.
  switch (index) {
    case PIDX_Claimed: return m_bClaimed ? 1 : 0;
    case PIDX_DeviceEnabled: return m_bDeviceEnabled ? 1 : 0;
    case PIDX_FreezeEvents: return m_bFreezeEvents ? 1 : 0;
    case PIDX_ResultCode: return m_resultCode;
    case PIDX_ResultCodeExtended: return m_resultCodeExtended;
    case PIDX_ServiceObjectVersion: return m_config.serviceObjectVersion;
    case PIDX_State: return m_state;
    case PIDX_PowerNotify: return m_powerNotify;
    case kPidxPowerState: return m_powerState;
    case kPidxCapPowerReporting: return m_capPowerReporting;
    case kPidxDrawerOpened: {
      const int opened = m_bDrawerOpened ? 1 : 0;
      m_log.Info("m_ctlCashDrawer1.GetDrawerOpened();\r\nGetDrawerOpened=%d", opened);
      return opened;
    }
    case kPidxCapStatus: return 1;
    case kPidxCapStatusMultiDrawerDetect: return 1;
    default: return 0;
  }
}

// Indexes other than these three are ignored. The result of a handled set goes to m_resultCode
// through the Do* call.
void CCashDrawer::SetPropertyNumber(int32_t index, int32_t value) {
  switch (index) {
    case PIDX_DeviceEnabled: DoDeviceEnabled(value != 0); break;
    case PIDX_FreezeEvents: DoFreezeEvents(value != 0); break;
    case PIDX_PowerNotify: DoPowerNotify(value); break;
    default: break;
  }
}

// While closed, ServiceObjectDescription reads as "0". An unknown index gives an empty string.
BSTR CCashDrawer::GetPropertyString(int32_t index) {
  XStringW v;
  switch (index) {
    case PIDX_CheckHealthText: v = m_checkHealthText; break;
    case PIDX_DeviceDescription: v = m_config.deviceDesc; break;
    case PIDX_DeviceName: v = m_config.deviceName; break;
    case PIDX_ServiceObjectDescription: v = m_state == OPOS_S_CLOSED ? XStringW(u"0") : m_config.description; break;
    default: break;
  }
  return krv::BstrFrom(v.ToStd());
}

// No string property is settable, and the call leaves m_resultCode unchanged.
void CCashDrawer::SetPropertyString(int32_t, BSTR) {}

// ---------------------------------------------------------------------------------------------
// OpenDrawer

void CCashDrawer::BuildDrawerKick(const CCashDrawerConfig& c, uint8_t out[8]) {
  // OpenDrawer has already limited connectorPinNo to 0 or 1 before this runs.
  const uint8_t pin = static_cast<uint8_t>(c.connectorPinNo);
  // Example with the buffered pulse: pulseOnTime 200 and pulseOffTime 600 give 100 and 300, and
  // 300 is clamped to 255. With the real-time pulse, 250 gives 2, 50 gives 0 clamped to 1, and
  // 1000 gives 10 clamped to 8.
  if (c.sequence) {
    // Pulse through the print buffer: on and off times in units of 2 ms.
    out[0] = 0x1B;
    out[1] = 0x70;
    out[2] = pin;
    out[3] = static_cast<uint8_t>(std::clamp(c.pulseOnTime / 2, 0, 255));
    out[4] = static_cast<uint8_t>(std::clamp(c.pulseOffTime / 2, 0, 255));
  } else {
    // Real-time pulse: the on time in units of 100 ms, 1..8.
    out[0] = 0x10;
    out[1] = 0x14;
    out[2] = 0x01;
    out[3] = pin;
    out[4] = static_cast<uint8_t>(std::clamp(c.pulseOnTime / 100, 1, 8));
  }
  out[5] = 0x1D;  // all automatic status on
  out[6] = 0x61;
  out[7] = 0xFF;
}

int32_t CCashDrawer::OpenDrawer() {
  m_log.Info("m_ctlCashDrawer1.OpenDrawer()");
  if (!APS_CheckPreconditions(kNeedEnable)) {
    m_log.Error("APS_CheckPreconditions error in OpenDrawer.");
    return m_resultCode;
  }
  if (m_config.connectorPinNo != 0 && m_config.connectorPinNo != 1) {
    m_log.Error("-OpenDrawer: ConnectorPinNo=%d is not 0 or 1", m_config.connectorPinNo);
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  uint8_t kick[8];
  BuildDrawerKick(m_config, kick);
  // A missing connection or a failed lock leaves written at 0, so the call fails like a short
  // write.
  std::shared_ptr<CState> st = krvstate::Find(m_dwID);
  int written = 0;
  if (st && st->Lock(krv::kInfinite)) {
    written = st->Write(kick, sizeof(kick));
    st->Unlock();
  }
  if (written < static_cast<int>(sizeof(kick))) {
    // A negative write count is logged as 0 bytes.
    m_log.Error("-OpenDrawer: write failed (%d of %d bytes)", written < 0 ? 0 : written, static_cast<int>(sizeof(kick)));
    return m_resultCode = OPOS_E_FAILURE;
  }
  // Success does not depend on the check: the call returns OPOS_SUCCESS whether or not a report
  // marked the drawer open in time.
  if (m_config.openCheck) {
    for (int i = 0; i < kOpenCheckSteps && !m_bDrawerOpened; ++i) {
      m_log.Info("OpenDrawer:wait a drawer opened.");
      krv::SleepMs(kOpenCheckStepMs);
    }
  }
  m_log.Info("-OpenDrawer");
  return m_resultCode = OPOS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// WaitForDrawerClose

int32_t CCashDrawer::PumpWhileWaiting(uint32_t ms) {
  // Pumps the apartment for up to ms, ending early when the object closes, is disabled or the
  // drawer reports closed. Closing takes precedence over disabling; a closed drawer or an elapsed
  // timeout returns success.
  auto closing = [this] { return m_bStop || m_state == OPOS_S_CLOSED; };
  krv::Apartment::WaitPumping([&] { return closing() || !m_bDeviceEnabled || !m_bDrawerOpened; }, ms);
  if (closing()) return OPOS_E_CLOSED;
  if (!m_bDeviceEnabled) return OPOS_E_DISABLED;
  return OPOS_SUCCESS;
}

int32_t CCashDrawer::WaitForDrawerClose(int32_t beepTimeout, int32_t beepFrequency, int32_t beepDuration,
                                        int32_t beepDelay) {
  m_log.Info("m_ctlCashDrawer1.WaitForDrawerClose(%d, %d, %d, %d)", beepTimeout, beepFrequency, beepDuration,
             beepDelay);
  if (!APS_CheckPreconditions(kNeedEnable)) {
    m_log.Error("APS_CheckPreconditions error in WaitForDrawerClose.");
    return m_resultCode;
  }
  // An event handler that runs during the wait may close and release this object.
  CComPtr<IDispatch> self(static_cast<IDispatch*>(this));
  // A drawer that is not open returns success at once, without any waiting.
  if (m_bDrawerOpened) {
    // First the quiet wait, in steps that keep the apartment's events flowing.
    const uint64_t begin = krv::TickMs();
    // A negative beepTimeout becomes 0, which skips the quiet wait and goes straight to beeping.
    const uint64_t timeout = static_cast<uint64_t>(std::max(beepTimeout, 0));
    while (m_bDrawerOpened && krv::TickMs() - begin < timeout) {
      // Example: beepTimeout 250 pumps slices of 100, 100 and then the remaining 50 ms (less if
      // ticks pass between the checks).
      const uint64_t left = timeout - (krv::TickMs() - begin);
      if (const int32_t rc = PumpWhileWaiting(static_cast<uint32_t>(std::min<uint64_t>(left, kWaitStepMs)))) {
        m_resultCode = rc;
        m_log.Error("-WaitForDrawerClose: %s", ResultCodeText(rc, m_resultCodeExtended));
        return rc;
      }
    }
    // Then beep until it closes. There is no tone generator here: a beep is a log line and
    // its duration.
    const uint32_t duration = static_cast<uint32_t>(std::max(beepDuration, 0));
    // Example: duration 0 and delay 0 give a delay of 100. Duration 30 and delay 20 sum to 50, so
    // the delay becomes 70. Duration 200 leaves the delay as given.
    uint32_t delay = static_cast<uint32_t>(std::max(beepDelay, 0));
    if (duration + delay < kMinBeepCycleMs) delay = kMinBeepCycleMs - duration;
    while (m_bDrawerOpened) {
      m_log.Info("WaitForDrawerClose: Beep(%d, %d)", beepFrequency, static_cast<int>(duration));
      // The delay pump runs only if the duration pump ended without closing or disabling.
      int32_t rc = PumpWhileWaiting(duration);
      if (rc == OPOS_SUCCESS) rc = PumpWhileWaiting(delay);
      if (rc != OPOS_SUCCESS) {
        m_resultCode = rc;
        m_log.Error("-WaitForDrawerClose: %s", ResultCodeText(rc, m_resultCodeExtended));
        return rc;
      }
    }
    // The application hears of the close before the call returns (unless it froze events).
    krv::Apartment::WaitPumping(
        [this] { return m_eventQueue.IsFrozen() || m_eventQueue.IsIdle() || m_state == OPOS_S_CLOSED; },
        kCloseEventWaitMs);
  }
  m_log.Info("-WaitForDrawerClose");
  return m_resultCode = OPOS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// CheckHealth

int32_t CCashDrawer::CheckHealth(int32_t level) {
  m_log.Info("m_ctlCashDrawer1.CheckHealth(%d);", level);
  if (!APS_CheckPreconditions(kNeedEnable)) {
    m_log.Error("APS_CheckPreconditions error in CheckHealth.");
    return m_resultCode;
  }
  // -1 is the mark. Each path through OpenDrawer assigns m_resultCode, so a value of 0 or above is
  // taken as the result of an Open Drawer press in the dialog. The mark survives when no dialog
  // ran or the drawer was never opened from it.
  if (level == 3) {
    // Keeps the object alive while the modal dialog runs callbacks that may close and release it.
    CComPtr<IDispatch> self(static_cast<IDispatch*>(this));
    m_resultCode = -1;
    RunCheckHealthDialog();
    if (m_resultCode >= 0) {
      m_log.Info("-CheckHealth = %d", static_cast<int>(m_resultCode));
      return m_resultCode;
    }
    level = 1;  // no dialog, or closed without opening the drawer: the non-interactive check
  }
  // Levels 1 and 2 do no device I/O; they only set the text. Any other level is OPOS_E_ILLEGAL.
  if (level != 1 && level != 2) return m_resultCode = OPOS_E_ILLEGAL;
  m_checkHealthText = u"CheckHealth: Successful";
  m_log.Info("-CheckHealth: %s", m_checkHealthText);
  return m_resultCode = OPOS_SUCCESS;
}

void CCashDrawer::RunCheckHealthDialog() {
  krv::DialogTemplate dlg;
  dlg.id = kDlgCheckHealth;
  dlg.caption = u"Cash Drawer Check Health: " + m_config.deviceName.ToStd();
  dlg.centred = true;
  // Every 50 ms onRefresh brings the checkbox and the power text in line with the current state.
  dlg.refreshMs = 50;
  const int sov = m_config.serviceObjectVersion;
  // The version number is split into three parts: 1014003 becomes 1014003/1000000 = 1,
  // 1014003/1000%1000 = 14 and 1014003%1000 = 3, giving "1.14.3".
  const XStringW version = XStringW::Formatted("%u.%u.%u\n%s\n%s", static_cast<unsigned>(sov / 1000000),
                                               static_cast<unsigned>(sov / 1000 % 1000),
                                               static_cast<unsigned>(sov % 1000), m_config.deviceDesc,
                                               m_config.deviceName);
  using K = krv::DialogItemKind;
  dlg.items = {
      {kIdOpenDrawer, K::kButton, u"&Open Drawer"},
      {krv::kIdOk, K::kButton, u"&Exit"},
      {kIdDrawerOpen, K::kCheckBox, u"Drawer Open", m_bDrawerOpened.load()},
      {kIdPowerState, K::kText, PowerStateName(m_powerState)},
      {kIdDescription, K::kText, m_config.description.ToStd()},
      {kIdVersion, K::kText, version.ToStd()},
      {kIdResult, K::kText, u""},
  };
  krv::DialogCallbacks cb;
  // Runs OpenDrawer on the dialog's thread and shows its result text. It returns false for any
  // other id, leaving that command to the dialog.
  cb.onCommand = [this](krv::CDialogSession& s, int id) {
    if (id != kIdOpenDrawer) return false;
    s.SetText(kIdResult, u"Drawer open in progress...");
    const int32_t rc = OpenDrawer();
    s.SetText(kIdResult, ResultCodeText(rc, m_resultCodeExtended).ToStd());
    return true;
  };
  // Each control is set only when its shown value differs from the current one.
  cb.onRefresh = [this](krv::CDialogSession& s) {
    if (s.Checked(kIdDrawerOpen) != m_bDrawerOpened) s.SetChecked(kIdDrawerOpen, m_bDrawerOpened);
    const std::u16string power = PowerStateName(m_powerState);
    if (s.Text(kIdPowerState) != power) s.SetText(kIdPowerState, power);
  };
  // Without a dialog provider OpenDrawer never runs and m_resultCode keeps -1, so CheckHealth
  // falls back to level 1.
  if (!krv::RunModalDialog(dlg, std::move(cb))) m_log.Info("CheckHealth: no dialog provider");
}

// ---------------------------------------------------------------------------------------------
// Unsupported methods

int32_t CCashDrawer::DirectIO(int32_t command, int32_t*, BSTR*) {
  // No command is supported; the data and string arguments are left untouched.
  m_log.Info("m_ctlCashDrawer1.DirectIO(%d);", command);
  m_resultCodeExtended = 0;
  return m_resultCode = OPOS_E_ILLEGAL;
}
// These five return OPOS_E_ILLEGAL without clearing m_resultCodeExtended.
int32_t CCashDrawer::ResetStatistics(BSTR) { return m_resultCode = OPOS_E_ILLEGAL; }
int32_t CCashDrawer::RetrieveStatistics(BSTR*) { return m_resultCode = OPOS_E_ILLEGAL; }
int32_t CCashDrawer::UpdateStatistics(BSTR) { return m_resultCode = OPOS_E_ILLEGAL; }
int32_t CCashDrawer::CompareFirmwareVersion(BSTR, int32_t*) { return m_resultCode = OPOS_E_ILLEGAL; }
int32_t CCashDrawer::UpdateFirmware(BSTR) { return m_resultCode = OPOS_E_ILLEGAL; }

// ---------------------------------------------------------------------------------------------
// Close

int32_t CCashDrawer::Close() {
  m_log.Info("m_ctlCashDrawer1.Close();");
  m_bStop = true;  // a WaitForDrawerClose further up the stack ends with "closed"
  // Released and disabled first. Disabling unregisters the receiver and stops the re-enable
  // worker, and only then is the event thread asked to stop.
  if (m_bClaimed) ReleaseDevice();
  if (m_bDeviceEnabled) DoDeviceEnabled(false);
  StopReEnable();
  m_eventQueue.RequestStop();
  // The thread is never killed: one that does not end in time is joined when the object goes;
  // the queue it uses lives as long as the object.
  if (!m_eventQueue.JoinThread(kEventThreadStopWaitMs)) m_log.Info("Close: EventThread still running");
  // Set before the connection and window go, so pumping waits that test m_state end as "closed".
  m_state = OPOS_S_CLOSED;
  if (m_dwID != 0) {
    krvstate::RemoveOwner(m_dwID, OWNER_CASHDRAWER);
    m_dwID = 0;
  }
  // Queued events are deleted only after the window is destroyed, so none is delivered during
  // teardown.
  m_eventQueue.DestroyWindow();
  m_eventQueue.DeleteQueued();
  if (m_controlObject) m_controlObject.ReleaseDispatch();
  m_log.Info("-Close in CashDrawer");
  // Close always reports success, even when the event thread did not end in time.
  m_resultCode = OPOS_SUCCESS;
  m_resultCodeExtended = 0;
  return OPOS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Drawer status (port read thread, power window)

void CCashDrawer::OnAutoStatus(const uint8_t status[4]) { DrawerStatus(status[0]); }

// Bit 0x08 marks the printer offline and bit 0x04 is the drawer sensor; openLevel chooses which
// sensor level counts as open. Example: with 0x04 set, openLevel true means open and false means
// closed. When offline, the drawer is always taken as closed.
void CCashDrawer::DrawerStatus(uint8_t status) {
  if (!m_bDeviceEnabled) return;
  const bool offline = (status & 0x08) != 0;
  const bool sensor = (status & 0x04) != 0;
  const bool opened = offline ? false : m_config.openLevel ? sensor : !sensor;
  m_bDrawerOpened = opened;
  const int32_t drawer = opened ? CASH_SUE_DRAWEROPEN : CASH_SUE_DRAWERCLOSED;
  // The exchange records the new status and tests for a change in one step. An event is queued
  // only when the status changed.
  if (m_lastDrawer.exchange(drawer) != drawer) {
    m_log.Info(" ********* Cashdrawer status changed : %d", drawer);
    m_eventQueue.Push(new CStatusUpdateEvent(drawer));
  }
  // An offline report changes the power state only from ONLINE. An online report changes it from
  // any other state, UNKNOWN included, so offline while UNKNOWN stays UNKNOWN.
  const int32_t power = m_powerState;
  if (offline ? power != OPOS_PS_ONLINE : power == OPOS_PS_ONLINE) return;
  const int32_t next = offline ? OPOS_PS_OFFLINE : OPOS_PS_ONLINE;
  // The power state changes either way; an event is queued only with PowerNotify 1 and a value
  // that differs from the last one pushed.
  if (m_powerNotify == 1 && m_lastPower.exchange(next) != next) m_eventQueue.Push(new CStatusUpdateEvent(next));
  m_powerState = next;
}

// An offline report is passed on as a status with only the offline bit set, which marks the drawer
// closed and the power offline.
void CCashDrawer::OnPowerStatus(bool online) {
  if (!m_bDeviceEnabled) return;
  if (!online) {
    DrawerStatus(0x08);
    return;
  }
  // A new connection may start with automatic status off. The write waits for the connection
  // lock, so it runs on a worker instead of the power window.
  std::lock_guard<std::mutex> lock(m_reEnableMutex);
  // At most one worker exists. A request while one is running is dropped.
  if (m_reEnableThread && m_reEnableThread->IsRunning()) return;
  m_reEnableThread = std::make_unique<XThread>();
  // The worker checks m_bDeviceEnabled again, since a disable may come between the request and the
  // write.
  m_reEnableThread->StartProc("DrawerStatusOn", [this] {
    std::shared_ptr<CState> st = krvstate::Find(m_dwID);
    if (st && m_bDeviceEnabled && !WriteAutoStatusOn(*st)) m_log.Error("DrawerStatusOn: CSB Enable Send failed.");
  });
}

// The thread is moved out under the mutex and joined after the mutex is released, so OnPowerStatus
// never waits on the mutex for a whole join.
void CCashDrawer::StopReEnable() {
  std::unique_ptr<XThread> t;
  {
    std::lock_guard<std::mutex> lock(m_reEnableMutex);
    t = std::move(m_reEnableThread);
  }
  t.reset();  // joins
}

// ---------------------------------------------------------------------------------------------
// Event window (apartment thread)

bool CCashDrawer::IsEventCurrent(const COPOSEvent& event) {
  // Any other event is always current. Drawer events count only while they match the last drawer
  // report, and ONLINE or OFF_OFFLINE only while they match m_lastPower. Any other status counts
  // as current.
  if (event.GetType() != COPOSEvent::kStatusUpdate) return true;
  const int32_t status = static_cast<const CStatusUpdateEvent&>(event).m_status;
  if (status == CASH_SUE_DRAWERCLOSED || status == CASH_SUE_DRAWEROPEN) return status == m_lastDrawer;
  if (status == OPOS_PS_ONLINE || status == OPOS_PS_OFF_OFFLINE) return status == m_lastPower;
  return true;
}

// Only status updates are handled. A current one is passed to the control object's SOStatusUpdate
// with its status, and an outdated one is only logged.
void CCashDrawer::FireEvent(COPOSEvent& event, bool current) {
  if (event.GetType() != COPOSEvent::kStatusUpdate) return;
  const int32_t status = static_cast<CStatusUpdateEvent&>(event).m_status;
  m_log.Info("CashDrawerStatusUpdate %d", status);
  if (current) {
    if (status == CASH_SUE_DRAWERCLOSED || status == CASH_SUE_DRAWEROPEN)
      m_log.Info(" ********* [Status] : CASH_SUE_DRAWER : %d\r\n", status);
    else if (status == OPOS_PS_ONLINE || status == OPOS_PS_OFF_OFFLINE)
      m_log.Info(" ********* [Status] : CASH_SUE_DRAWER_POWER : %d\r\n", status);
    m_controlObject.InvokeMethod(m_dispidStatusUpdate, {CVariant(status)});
    m_log.Info(" ********* [Status] : Fire CASH_SUE\r\n");
  }
  m_log.Info("********* CashDrawer Event %s: %s", XStringW::Formatted("StatusUpdate(%d)", status),
             current ? u"Delivery complete" : u"Not delivered because out-of-date");
}
