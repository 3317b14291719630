// POSPrinter.cpp — the POSPrinter service object's frame and lifecycle.
#include "posprinter/POSPrinter.h"

#include <cstring>

#include "msr/KRVMSRParser.h"
#include "platform/CodePage.h"
#include "platform/Profile.h"
#include "platform/Registry.h"
#include "posprinter/OposConst.h"

using namespace opos;

namespace {

constexpr uint32_t kThreadStopWaitMs = 500;

XStringW XStr(BSTR b) { return XStringW(krv::BstrToU16(b)); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Entry-point table

const CDispatchTable<CPOSPrinter>& CPOSPrinter::DispatchTable() {
  static const CDispatchTable<CPOSPrinter> table = [] {
    CDispatchTable<CPOSPrinter> t(1);
    using P = CPOSPrinter;
    t.Method(u"GetPropertyNumber", &P::GetPropertyNumber)
        .Method(u"SetPropertyNumber", &P::SetPropertyNumber)
        .Method(u"GetPropertyString", &P::GetPropertyString)
        .Method(u"SetPropertyString", &P::SetPropertyString)
        .Method(u"OpenService", &P::OpenService)
        .Method(u"Close", &P::Close)
        .Method(u"ClaimDevice", &P::ClaimDevice)
        .Method(u"Claim", &P::ClaimDevice)
        .Method(u"ReleaseDevice", &P::ReleaseDevice)
        .Method(u"Release", &P::ReleaseDevice)
        .Method(u"CheckHealth", &P::CheckHealth)
        .Method(u"DirectIO", &P::DirectIO)
        .Method(u"COFreezeEvents", &P::COFreezeEvents)
        .Method(u"ClearOutput", &P::ClearOutput)
        .Method(u"BeginInsertion", &P::BeginInsertion)
        .Method(u"BeginRemoval", &P::BeginRemoval)
        .Method(u"EndInsertion", &P::EndInsertion)
        .Method(u"EndRemoval", &P::EndRemoval)
        .Method(u"CutPaper", &P::CutPaper)
        .Method(u"PrintBarCode", &P::PrintBarCode)
        .Method(u"PrintBitmap", &P::PrintBitmap)
        .Method(u"PrintImmediate", &P::PrintImmediate)
        .Method(u"PrintNormal", &P::PrintNormal)
        .Method(u"PrintTwoNormal", &P::PrintTwoNormal)
        .Method(u"RotatePrint", &P::RotatePrint)
        .Method(u"SetBitmap", &P::SetBitmap)
        .Method(u"SetLogo", &P::SetLogo)
        .Method(u"TransactionPrint", &P::TransactionPrint)
        .Method(u"ValidateData", &P::ValidateData)
        .Method(u"ChangePrintSide", &P::ChangePrintSide)
        .Method(u"MarkFeed", &P::MarkFeed)
        .Method(u"ResetStatistics", &P::ResetStatistics)
        .Method(u"RetrieveStatistics", &P::RetrieveStatistics)
        .Method(u"UpdateStatistics", &P::UpdateStatistics)
        .Method(u"CompareFirmwareVersion", &P::CompareFirmwareVersion)
        .Method(u"UpdateFirmware", &P::UpdateFirmware)
        .Method(u"ClearPrintArea", &P::ClearPrintArea)
        .Method(u"pageModePrint", &P::PageModePrint)
        .Method(u"PrintMemoryBitmap", &P::PrintMemoryBitmap)
        .Method(u"DrawRuledLine", &P::DrawRuledLine);
    return t;
  }();
  return table;
}

CPOSPrinter::CPOSPrinter() = default;

CPOSPrinter::~CPOSPrinter() {
  // A control object that releases without Close still leaves nothing running.
  if (GetState() != OPOS_S_CLOSED || m_dwID != 0) Close();
  StopThreads();
  m_asyncThread.reset();  // joins a thread that outlived its stop wait
  DeleteQueuedEvents();
  m_log.Close();
}

// ---------------------------------------------------------------------------------------------
// Precondition check and state to result

bool CPOSPrinter::APS_CheckPreconditions(int bits) {
  m_resultCode = 0;
  m_resultCodeExtended = 0;
  int32_t rc = 0;
  if ((bits & kNeedClaim) && !m_bClaimed)
    rc = OPOS_E_NOTCLAIMED;
  else if ((bits & kNeedEnable) && !m_bDeviceEnabled)
    rc = OPOS_E_DISABLED;
  else if ((bits & kNeedIdle) && !m_bAsyncMode && GetState() != OPOS_S_IDLE)
    rc = OPOS_E_BUSY;
  if (rc == 0) return true;
  m_resultCode = rc;
  m_log.Error("APS_CheckPreconditions Error!");
  return false;
}

bool CPOSPrinter::P_PrintStateToRC(int32_t* prc, int32_t* prcEx) {
  int32_t rc = 0, ex = 0;
  if (m_failureCode != 0) {
    rc = OPOS_E_FAILURE;
    ex = m_failureCode;
  } else if (m_bCoverOpen) {
    rc = OPOS_E_EXTENDED;
    ex = OPOS_EPTR_COVER_OPEN;
  } else if (m_bRecEmpty) {
    rc = OPOS_E_EXTENDED;
    ex = OPOS_EPTR_REC_EMPTY;
  } else if (m_powerState == OPOS_PS_OFF) {
    rc = OPOS_E_NOHARDWARE;
  } else if (m_powerState == OPOS_PS_OFFLINE || m_powerState == OPOS_PS_OFF_OFFLINE) {
    rc = OPOS_E_OFFLINE;
  }
  if (!m_bStatusReceived) {
    rc = OPOS_E_BUSY;
    ex = 0;
  }
  if (prc || prcEx) {
    if (prc) *prc = rc;
    if (prcEx) *prcEx = ex;
  } else {
    m_resultCode = rc;
    m_resultCodeExtended = ex;
  }
  return rc == 0;
}

int32_t CPOSPrinter::SetState(int32_t state) {
  CMutexExLock lock(m_eventQueue.Mutex());
  int32_t old = m_state;
  m_state = state;
  return old;
}

int32_t CPOSPrinter::GetState() {
  CMutexExLock lock(m_eventQueue.Mutex());
  return m_state;
}

// Properties, their setters and the translator's settings: POSPrinterProperties.cpp.

// ---------------------------------------------------------------------------------------------
// OpenService

int32_t CPOSPrinter::OpenService(BSTR deviceClassB, BSTR deviceNameB, IDispatch* dispatch) {
  const XStringW deviceClass = XStr(deviceClassB);
  const XStringW deviceName = XStr(deviceNameB);
  if (GetState() != OPOS_S_CLOSED) {
    // Opening an open object again would join its own connection a second time.
    m_log.Error("-OpenService : already opened");
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  m_resultCode = 0;
  m_resultCodeExtended = 0;
  krv::Registry reg = krv::Registry::Default();
  const std::u16string key = krvcfg::DeviceKey(u"POSPrinter", deviceName.ToStd());

  // Logging first, so that every later step can be followed.
  if (!key.empty()) {
    auto inf = reg.GetString(key, u"inf");
    auto logValue = reg.GetDword(key, u"Log");
    if (logValue && *logValue == 1) {
      XStringW installDir = XStringW::FromUtf8(krv::ParentPath(inf ? krv::U16ToUtf8(*inf) : std::string()));
      const std::string setupInf = krv::JoinPath(krv::NormalizeSeparators(installDir.ToUtf8()), "setup.inf");
      m_bEncLog = krv::GetPrivateProfileInt(setupInf, u"SPECIAL", u"EncLog", 0) != 0;
      m_log.Open(deviceName, installDir);
      std::u16string version = krv::GetPrivateProfileString(setupInf, u"DESCRIPTION", u"VersionDescription", u"");
      if (version.size() > 512) version.resize(512);
      m_log.Info("m_ctlPosPrinter1.OpenService(\"%s\");", deviceName);
      m_log.Info("OPOS Version=%s", XStringW(version));
      m_log.Info("OpenService <DeviceClass=%s, DeviceName=%s>", deviceClass, deviceName);
    }
  }
  // Every failure leaves the object as it was before the call: closed, no connection, no log.
  auto fail = [this](int32_t rc) {
    m_resultCode = rc;
    m_log.Close();
    return rc;
  };

  m_deviceName = deviceName;
  int32_t rc = m_config.RegistryLoad(reg, deviceName, m_log);
  if (rc != 0) {
    m_log.Error("-OpenService : Registry load error!");
    return fail(rc);
  }
  m_log.Info("APS_RegistryLoad ok!!");
  m_vendorName = XStringW(krv::GetPrivateProfileString(m_config.SetupInfFile(), u"SPECIAL", u"VendorName", u"_KORVANE"));

  rc = m_config.InfLoad(m_log);
  if (rc != 0) {
    m_log.Error("-OpenService : inf load error!");
    return fail(rc);
  }
  m_checkHealthText = u"Not Executed";
  m_log.Info("APS_INFLoad ok!!");

  rc = m_config.PropertiesLoad(reg, deviceName, m_log);
  if (rc == 0) {
    ApplyLoadedProperties();
    ApplyLoadedPageMode();
  }
  if (rc != 0) {
    m_log.Error("-OpenService : Properties load error!");
    return fail(rc);
  }
  m_log.Info("APS_PropertiesLoad ok!!");

  const int model = m_config.model;
  bool capable = true;
  if ((model == 1001 || model == 1002 || model == 1011 || model == 1027) && m_config.port.portValue.StartsWith(u"LPT"))
    capable = false;
  if (model == 1009) capable = false;
  m_bStatusCapable = capable;

  m_dwID = krvstate::CreateOrJoin(deviceName, m_config.port, OWNER_POSPRINTER, m_log);
  m_log.Info("OpenService : %d Port Create!!", static_cast<int>(m_dwID));
  if (m_dwID == 0) {
    m_log.Error("-OpenService : Port Create Error!");
    return fail(OPOS_E_FAILURE);
  }
  // From here on a failure also leaves the connection again.
  auto leave = [this, &fail](int32_t code) {
    krvstate::RemoveOwner(m_dwID, OWNER_POSPRINTER);
    m_dwID = 0;
    return fail(code);
  };

  m_controlObject.AttachDispatch(dispatch);
  const char16_t* names[] = {u"SODirectIO", u"SOError", u"SOOutputComplete", u"SOStatusUpdate"};
  DISPID* ids[] = {&m_dispidDirectIO, &m_dispidError, &m_dispidOutputComplete, &m_dispidStatusUpdate};
  bool found = dispatch != nullptr;
  for (int i = 0; i < 4 && found; ++i) {
    *ids[i] = m_controlObject.GetIdOfName(names[i]);
    found = *ids[i] != DISPID_UNKNOWN;
  }
  if (!found) {
    m_controlObject.ReleaseDispatch();
    m_log.Error("-OpenService : Dispatch Error!");
    return leave(OPOS_E_NOSERVICE);
  }

  // Synchronisation objects and per-open counters.
  m_bStop = false;
  m_asyncWake.Reset();
  m_asyncAbort.Reset();
  m_errorResponseEvent.Reset();
  m_bFreezeEvents = false;
  m_bCOFreezeEvents = false;
  m_outputID = 0;

  // The event window fires events on the apartment of the thread that opened the service;
  // while disabled, events are held back.
  const bool started = m_eventQueue.Start(
      static_cast<IDispatch*>(this), [this](COPOSEvent& e, bool current) { FireEvent(e, current); },
      [this](const COPOSEvent& e) { return IsEventCurrent(e); }, true);
  if (!started) {
    m_log.Error("EventInterface.Create failed.");
    m_controlObject.ReleaseDispatch();
    return leave(OPOS_E_FAILURE);
  }

  StartPipeline();

  SetState(OPOS_S_IDLE);
  m_log.Info("-OpenService = %d ", static_cast<int>(m_resultCode));
  return m_resultCode;
}

// ---------------------------------------------------------------------------------------------
// Claim

void CPOSPrinter::ResetLastReported() {
  m_lastPaper = -1;
  m_lastCover = -1;
  m_lastCartridge = -1;
  m_lastTaken = -1;
  m_last501 = -1;
  m_lastPower = -1;
}

void CPOSPrinter::AbandonClaim(CState& st) {
  st.Close(OWNER_POSPRINTER);
  st.SetSink(OWNER_POSPRINTER, nullptr);
  m_claimState.reset();
  m_bClaimed = false;
}

int CPOSPrinter::Query(CState& st, const char* name, uint32_t lockTimeout, const uint8_t* request, uint32_t length,
                       uint32_t replyTimeout, int expected, uint8_t* out, uint32_t capacity, const uint8_t* start,
                       uint32_t startLength, const uint8_t* end, uint32_t endLength) {
  if (!st.Lock(lockTimeout == 0 ? 99999 : lockTimeout)) {
    m_log.Error("%s Locked - exiting", XStringW::FromUtf8(name));
    return -2;
  }
  st.Clear(OWNER_POSPRINTER);
  int n = st.WriteRead(request, length, replyTimeout, expected, start, startLength, end, endLength, out, capacity,
                       OWNER_POSPRINTER);
  st.Unlock();
  return n;
}

int CPOSPrinter::CheckVendorName(CState& st, uint32_t lockTimeout) {
  static const uint8_t kQuery[] = {0x1D, 0x49, 0x42};
  static const uint8_t kDuplexQuery[] = {0x10, 0x1D, 0x49, 0x42};
  const bool duplex = m_config.takenModel && m_config.rtDuplexCmd;
  const uint8_t start[] = {0x5F};
  const uint8_t end[] = {0x00};
  uint8_t reply[128] = {};
  int n = Query(st, "CheckVendorName", lockTimeout, duplex ? kDuplexQuery : kQuery, duplex ? 4 : 3, 1000, -1, reply,
                sizeof(reply) - 1, start, 1, end, 1);
  if (n == -2) return -1;
  int length = 0;
  while (length < n && reply[length] != 0) ++length;
  if (length == 0) {
    m_log.Error("-CheckVendorName: fail to read bytes=%d", n < 0 ? 0 : n);
    return -1;
  }
  XStringW text;
  for (int i = 0; i < length; ++i) text.AppendChar(static_cast<char16_t>(reply[i]));
  text.MakeUpper();
  m_log.Info("-CheckVendorName: Readed data : %s", text);
  return text == m_vendorName ? 1 : 0;
}

int CPOSPrinter::CHK_PRN_Encoding(CState& st, uint32_t lockTimeout) {
  static const uint8_t kQuery[] = {0x1D, 0x49, 0xFA, 0x1D, 0x49, 0x42};
  uint8_t reply[64] = {};
  int n = Query(st, "CHK_PRN_Encoding", lockTimeout, kQuery, sizeof(kQuery), 2000, 1, reply, sizeof(reply));
  if (n < 1) {
    m_log.Error("CHK_PRN_Encoding:fail to read byte=%d", n < 0 ? 0 : n);
    return -1;
  }
  int b = reply[0];
  if (b == 0 || b == 1 || b == 2 || b == 4) return b;
  m_log.Error("CHK_PRN_Encoding:fail to read byte=%d", b);
  return -1;
}

bool CPOSPrinter::CHK_SmartPaperReduction(CState& st, uint32_t lockTimeout) {
  static const uint8_t kQuery[] = {0x1D, 0x49, 0x03};
  uint8_t reply[16] = {};
  int n = Query(st, "CHK_SmartPaperReduction", lockTimeout, kQuery, sizeof(kQuery), 2000, 1, reply, sizeof(reply));
  return n >= 1 && reply[0] == 'b';
}

bool CPOSPrinter::CHK_MSW3_4(CState& st, uint32_t lockTimeout) {
  static const uint8_t kQuery[] = {0x1D, 0x28, 0x45, 0x02, 0x00, 0x04, 0x03, 0x1D, 0x49, 0x42};
  uint8_t reply[64] = {};
  int n = Query(st, "CHK_MSW3_4", lockTimeout, kQuery, sizeof(kQuery), 2000, 20, reply, sizeof(reply));
  if (n < 20) {
    m_log.Error("CHK_MSW3_4:fail to read bytes=%d", n < 0 ? 0 : n);
    return false;
  }
  return reply[6] == '1';
}

bool CPOSPrinter::CheckBlackMarkMode(CState& st, uint32_t lockTimeout) {
  static const uint8_t kQuery[] = {0x08, 0x5E, 0x41, 0x44, 0x49, 0x50, 0x01};
  uint8_t reply[16] = {};
  int n = Query(st, "CheckBlackMarkMode", lockTimeout, kQuery, sizeof(kQuery), 2000, 4, reply, sizeof(reply));
  return n >= 4 && (reply[2] & 0x08) != 0;
}

bool CPOSPrinter::CheckPresenter(CState& st, uint32_t lockTimeout) {
  static const uint8_t kQuery[] = {0x1D, 0x49, 0x02};
  uint8_t reply[16] = {};
  int n = Query(st, "CheckPresenter", lockTimeout, kQuery, sizeof(kQuery), 2000, 1, reply, sizeof(reply));
  return n >= 1 && (reply[0] & 0x08) != 0;
}

void CPOSPrinter::AutoStatusEnableCommand(CKRVQueue& q) const {
  if (m_config.takenModel && m_config.rtDuplexCmd) {
    static const uint8_t kDuplex[] = {0x08, 0x1C, 0x1D, 0x61, 0xFF};
    q.Append(kDuplex, sizeof(kDuplex));
  } else {
    static const uint8_t kEnable[] = {0x1D, 0x61, 0x0F};
    q.Append(kEnable, sizeof(kEnable));
  }
}

bool CPOSPrinter::CHK_InitializePrinter(CState& st, int mode, uint32_t timeout) {
  CKRVQueue q;
  if (m_config.cutPause) {
    static const uint8_t kRelease[] = {0x10, 0x05, 0x08, 0x01};
    q.Append(kRelease, sizeof(kRelease));
  }
  if (mode == 2) {
    static const uint8_t kInit[] = {0x1B, 0x40, 0x1B, 0x3D, 0x01};
    q.Append(kInit, sizeof(kInit));
  }
  if (m_bStatusCapable) AutoStatusEnableCommand(q);
  if (!st.Lock(timeout == 0 ? 99999 : timeout)) return false;
  if (q.GetLength() > 0) {
    int written = st.Write(q.GetData(), q.GetLength());
    if (written < static_cast<int>(q.GetLength()))
      m_log.Error("CHK_InitializePrinter first written bytes : %d", written);
  }
  st.Unlock();
  return true;
}

int32_t CPOSPrinter::ClaimDevice(int32_t timeoutArg) {
  m_log.Info("m_ctlPosPrinter1.ClaimDevice(%d);", timeoutArg);
  uint32_t timeout = timeoutArg <= 0 ? 15000u : static_cast<uint32_t>(timeoutArg);
  m_resultCode = 0;
  m_resultCodeExtended = 0;
  if (m_bClaimed) {
    m_log.Info("-ClaimDevice: Already claimdevice is true");
    return OPOS_SUCCESS;
  }
  std::shared_ptr<CState> st = krvstate::Find(m_dwID);
  if (!st) {
    m_log.Error("-ClaimDevice: pPort is NULL, m_dwID is %d", static_cast<int>(m_dwID));
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  st->SetBluetoothPause(OWNER_POSPRINTER, m_config.port.type == SPortConfig::kBluetooth);
  m_claimState = st;
  st->SetSink(OWNER_POSPRINTER, this);
  m_bStatusReceived = false;
  if (!st->Open(OWNER_POSPRINTER)) {
    st->SetSink(OWNER_POSPRINTER, nullptr);
    m_claimState.reset();
    m_log.Error("-ClaimDevice: Failed OpenPort");
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  ResetLastReported();

  // Vendor check.
  const int model = m_config.model;
  if (!(model >= 1057 && model <= 1119) && m_config.checkVendor == 1) {
    int vendor = CheckVendorName(*st, timeout);
    if (vendor != 1) {
      if (vendor == 0) {
        m_log.Error("-ClaimDevice: Not KORVANE Printer");
        m_resultCode = OPOS_E_ILLEGAL;
      } else {
        m_log.Error("-ClaimDevice: fail to check vendor name. timeout.");
        m_resultCode = OPOS_E_TIMEOUT;
      }
      AbandonClaim(*st);
      return m_resultCode;
    }
  }

  if (!CHK_InitializePrinter(*st, 0, timeout)) {
    m_log.Error("-ClaimDevice: Failed Check_InitializePrinter");
    AbandonClaim(*st);
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  krv::SleepMs(10);

  if (model == 1033 || model == 1034) {
    m_bSmartPaper = CHK_SmartPaperReduction(*st, timeout);
    if (m_bSmartPaper && m_config.leftMargine > 0) m_config.leftMargine /= 2;
  }

  if (m_config.capCharacterSet == 997 && m_characterSet == 997) {
    int encoding = CHK_PRN_Encoding(*st, timeout);
    if (encoding == 1) {
      m_log.Info("ClaimDevice: current encoding type is UTF-8.");
      m_bCodeTablePending = false;
    } else if (encoding == 2 || encoding == 4) {
      if (encoding == 2)
        m_log.Error(
            "ClaimDevice: not supported UTF-16 Encoding.\r\nPlease change printer configuration of encoding "
            "type.\r\nOPOS Driver is support UTF-8 encoding.");
      else
        m_log.Error(
            "ClaimDevice: not supported UTF-32 Encoding.\r\nPlease change printer configuration of encoding "
            "type.\r\nOPOS Driver is support UTF-8 encoding.");
      AbandonClaim(*st);
      return m_resultCode = OPOS_E_ILLEGAL;
    } else {
      m_characterSet = 437;
      m_conversionSet = 437;
      m_codeTable = 0;
      m_log.Info("ClaimDevice: unknown encoding type=%d", encoding);
      m_log.Info("ClaimDevice: current encoding type is codepage.");
      m_bCodeTablePending = false;
    }
  }

  const XStringW& portValue = m_config.port.portValue;
  if (m_config.powerStateQuery == 1 && portValue.StartsWith(u"COM") && m_config.port.usingBT != 1) {
    m_bMSW3_4 = CHK_MSW3_4(*st, timeout);
    m_log.Info("ClaimDevice: MSW3-4 : %d", m_bMSW3_4 ? 1 : 0);
  }
  SetClaimImageFacts();
  if (m_config.useNvImage == 1) GetNVImageAddress(*st);

  // Wait for the first automatic status report.
  if (!m_bStatusCapable) {
    m_bStatusReceived = true;
  } else {
    const uint64_t begin = krv::TickMs();
    const bool serialOrParallel = portValue.StartsWith(u"COM") || portValue.StartsWith(u"LPT");
    const bool network = m_config.port.IsNetwork();
    int passes = 0;
    while (!m_bStatusReceived) {
      if (krv::TickMs() - begin > timeout && passes > 20) {
        m_log.Error("-ClaimDevice: Timeout");
        AbandonClaim(*st);
        return m_resultCode = OPOS_E_TIMEOUT;
      }
      ++passes;
      krv::SleepMs(50);
      if (serialOrParallel) krv::SleepMs(50);
      if (network) krv::SleepMs(50);
    }
  }

  int32_t rc = 0, rcEx = 0;
  bool ready = P_PrintStateToRC(&rc, &rcEx);
  if (!ready && m_config.port.type == SPortConfig::kUsb) {
    m_log.Info("ClaimDevice: P_PrintStateToRC Error, but USB port. retry read state.");
    for (int i = 0; i < 11 && !ready; ++i) {
      krv::SleepMs(100);
      ready = P_PrintStateToRC(&rc, &rcEx);
    }
  }
  if (!ready) {
    m_log.Error("-ClaimDevice: P_PrintStateToRC Error");
    AbandonClaim(*st);
    m_resultCodeExtended = rcEx;
    return m_resultCode = OPOS_E_ILLEGAL;
  }

  if (model == 1052 || model == 1054) {
    m_bBlackMarkMode = CheckBlackMarkMode(*st, 1000);
    m_log.Info("-ClaimDevice: m_bBlackMarkMode : %d", m_bBlackMarkMode ? 1 : 0);
  }
  if (model == 1052) {
    m_bPresenter = CheckPresenter(*st, 1000);
    m_log.Info("-ClaimDevice: m_bPresenter : %d", m_bPresenter ? 1 : 0);
  }
  // NV image addresses arrive with the image code.
  m_asyncAbort.Reset();
  StartTakenThread();
  RefreshPrintSettings();

  m_bClaimed = true;
  m_resultCode = OPOS_SUCCESS;
  m_log.Info("-ClaimDevice");
  return OPOS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Enable, freeze, power notify

void CPOSPrinter::SetInternalFreeze(bool freeze) { m_eventQueue.SetInternalFreeze(freeze); }

int32_t CPOSPrinter::DoDeviceEnabled(bool enable) {
  m_log.Info("m_ctlPosPrinter1.SetDeviceEnabled(%d);", enable ? 1 : 0);
  m_resultCode = 0;
  if (!APS_CheckPreconditions(kNeedClaim)) {
    m_log.Error("APS_CheckPreconditions error in DoDeviceEnabled.");
    return m_resultCode;
  }
  if (enable != m_bDeviceEnabled) {
    std::shared_ptr<CState> st = krvstate::Find(m_dwID);
    if (enable) {
      if (st) st->Clear(OWNER_POSPRINTER);
      m_asyncAbort.Reset();
      m_bDeviceEnabled = true;
      if (m_bStatusCapable) {
        CKRVQueue q;
        AutoStatusEnableCommand(q);
        int written = st ? st->Write(q.GetData(), q.GetLength()) : 0;
        if (written < static_cast<int>(q.GetLength())) {
          m_log.Error("DeviceEnabled: CSB Enable Send failed.");
          m_bDeviceEnabled = false;
          m_resultCode = OPOS_E_FAILURE;
        }
      }
      if (m_bDeviceEnabled) {
        SetInternalFreeze(false);
        RefreshPrintSettings();
      }
    } else {
      WaitOutputDrained();
      m_bDeviceEnabled = false;
      SetInternalFreeze(true);
      m_recCartridgeState = PTR_CART_UNKNOWN;
      m_powerState = OPOS_PS_UNKNOWN;
      ResetLastReported();
    }
  }
  m_log.Info("-DeviceEnabled: %s", m_bDeviceEnabled == enable ? "Success" : "Failed");
  return m_resultCode;
}

int32_t CPOSPrinter::DoFreezeEvents(bool freeze, bool quiet) {
  m_bFreezeEvents = freeze;
  m_eventQueue.SetAppFreeze(freeze);
  m_resultCode = OPOS_SUCCESS;
  if (!quiet) m_log.Info("-DoFreezeEvents");
  return m_resultCode;
}

int32_t CPOSPrinter::COFreezeEvents(bool freeze) {
  m_bCOFreezeEvents = freeze;
  m_eventQueue.SetCOFreeze(freeze);
  return OPOS_SUCCESS;
}

int32_t CPOSPrinter::DoPowerNotify(int32_t value) {
  if (m_bDeviceEnabled || (value != 0 && value != 1) || m_config.capPowerReporting == 0) {
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  if (value == 1) SetInternalFreeze(true);
  m_powerNotify = value;
  m_resultCode = OPOS_SUCCESS;
  m_log.Info("-DoPowerNotify");
  return m_resultCode;
}

// ---------------------------------------------------------------------------------------------
// Release and close

void CPOSPrinter::DeleteQueuedEvents() {
  bool errorDropped = false;
  m_eventQueue.DeleteQueued(
      [&errorDropped](const COPOSEvent& e) { errorDropped = errorDropped || e.GetType() == COPOSEvent::kError; });
  // An Error that will never be answered counts as CLEAR: the print thread must not wait
  // for it for ever.
  if (errorDropped) {
    m_errorResponse = OPOS_ER_CLEAR;
    m_errorResponseEvent.Set();
  }
}

int32_t CPOSPrinter::ReleaseDevice() {
  m_log.Info("m_ctlPosPrinter1.ReleaseDevice();");
  m_resultCodeExtended = 0;
  if (!m_bClaimed) {
    m_log.Error("-ReleaseDevice: Already Claim is FALSE");
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  if (m_bDeviceEnabled) DoDeviceEnabled(false);
  StopTakenThread();
  m_bInternalClear = true;
  ClearOutput();
  m_bInternalClear = false;
  m_bClaimed = false;
  DeleteQueuedEvents();
  P_DeleteMsr();
  m_log.Info("ReleaseDevice: Call ClosePort");
  if (std::shared_ptr<CState> st = krvstate::Find(m_dwID)) {
    st->Close(OWNER_POSPRINTER);
    st->SetSink(OWNER_POSPRINTER, nullptr);
  }
  m_claimState.reset();
  m_log.Info("-ReleaseDevice");
  m_resultCode = OPOS_SUCCESS;
  return OPOS_SUCCESS;
}

void CPOSPrinter::StopThreads() {
  // Threads are never killed: one that does not end in time is left to finish and joined
  // when the object goes.
  m_log.Info("Waiting Destory Thread : %s", XStringW(u"EventThread"));
  if (!m_eventQueue.JoinThread(kThreadStopWaitMs)) {
    m_log.Info("call TerminateThread : %s", XStringW(u"EventThread"));
    m_log.Info("call TerminateThread Completed: %s", XStringW(u"EventThread"));
  }
  if (!m_asyncThread) return;
  m_log.Info("Waiting Destory Thread : %s", XStringW(u"AsyncPrintThread"));
  m_asyncThread->Quit();
  if (!m_asyncThread->Join(kThreadStopWaitMs)) {
    m_log.Info("call TerminateThread : %s", XStringW(u"AsyncPrintThread"));
    m_log.Info("call TerminateThread Completed: %s", XStringW(u"AsyncPrintThread"));
    return;
  }
  m_asyncThread.reset();
}

int32_t CPOSPrinter::Close() {
  m_log.Info("PosPrinter1.Close();");
  if (m_bClaimed) ReleaseDevice();
  if (GetState() != OPOS_S_CLOSED) {
    m_bStop = true;
    StopPipeline();
    m_asyncWake.Set();
    m_eventQueue.RequestStop();
    SetState(OPOS_S_CLOSED);
    m_bClaimed = false;
    StopThreads();
    DeleteQueuedEvents();
  }
  P_DeleteMsr();
  if (m_dwID != 0) {
    m_log.Info("Close: Call DeleteState");
    krvstate::RemoveOwner(m_dwID, OWNER_POSPRINTER);
    m_log.Info("Close: End DeleteState");
    m_dwID = 0;
  }
  if (m_eventQueue.IsStarted()) {
    m_log.Info("Close: Call EventInterface.DestroyWindow");
    m_eventQueue.DestroyWindow();
    m_log.Info("Close: end EventInterface.DestroyWindow");
  }
  if (m_controlObject) {
    m_log.Info("Close: ControlObject.DetachDispatch");
    m_log.Info("Close: ControlObject.ReleaseDispatch");
    m_controlObject.ReleaseDispatch();
  }
  m_log.Info("-Close");
  m_resultCode = OPOS_SUCCESS;
  return OPOS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Events

void CPOSPrinter::QueueEvent(COPOSEvent* event) { m_eventQueue.Push(event); }

size_t CPOSPrinter::QueuedEventCount() { return m_eventQueue.Count(); }

// ---------------------------------------------------------------------------------------------
// Methods of the other parts of the service

int32_t CPOSPrinter::NotYetAvailable(int bits, const char* method) {
  if (bits && !APS_CheckPreconditions(bits)) {
    m_log.Error("APS_CheckPreconditions error in %s.", XStringW::FromUtf8(method));
    return m_resultCode;
  }
  // The print pipeline, bitmap/page-mode and statistics methods are provided with printing.
  m_resultCode = OPOS_E_ILLEGAL;
  return m_resultCode;
}

int32_t CPOSPrinter::BeginInsertion(int32_t) {
  m_log.Info("not supported in BeginInsertion");
  return m_resultCode = OPOS_E_ILLEGAL;
}
int32_t CPOSPrinter::BeginRemoval(int32_t) {
  m_log.Info("not supported in BeginRemoval");
  return m_resultCode = OPOS_E_ILLEGAL;
}
int32_t CPOSPrinter::EndInsertion() {
  m_log.Info("not supported in EndInsertion");
  return m_resultCode = OPOS_E_ILLEGAL;
}
int32_t CPOSPrinter::EndRemoval() {
  m_log.Info("not supported in EndRemoval");
  return m_resultCode = OPOS_E_ILLEGAL;
}
int32_t CPOSPrinter::PrintTwoNormal(int32_t, BSTR, BSTR) {
  m_log.Info("not supported in PrintTwoNormal");
  return m_resultCode = OPOS_E_ILLEGAL;
}
int32_t CPOSPrinter::ChangePrintSide(int32_t) {
  m_log.Info("not supported in ChangePrintSide.");
  return m_resultCode = OPOS_E_ILLEGAL;
}
int32_t CPOSPrinter::ResetStatistics(BSTR) { return m_resultCode = OPOS_E_ILLEGAL; }
int32_t CPOSPrinter::UpdateStatistics(BSTR) { return m_resultCode = OPOS_E_ILLEGAL; }
int32_t CPOSPrinter::CompareFirmwareVersion(BSTR, int32_t*) { return m_resultCode = OPOS_E_ILLEGAL; }
int32_t CPOSPrinter::UpdateFirmware(BSTR) { return m_resultCode = OPOS_E_ILLEGAL; }
int32_t CPOSPrinter::DrawRuledLine(int32_t, BSTR, int32_t, int32_t, int32_t, int32_t) {
  return m_resultCode = OPOS_E_ILLEGAL;
}
