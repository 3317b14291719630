// LineDisplayProperties.cpp — the property table and the setters of the frame (DeviceEnabled,
// FreezeEvents, PowerNotify, CharacterSet, DeviceBrightness, MapCharacterSet, ScreenMode,
// BinaryConversion).
#include <algorithm>

#include "linedisplay/LineDisplay.h"
#include "platform/Bstr.h"
#include "posprinter/BinaryConversion.h"
#include "posprinter/OposConst.h"

using namespace opos;
using namespace krvdisp;

namespace {

// LineDisplay property indexes.
enum : int32_t {
  // Each run counts up by one from its first value, so the order of the names fixes the numbers:
  // CharacterSet is 5001, Columns 5002, ScreenMode 5025, CapBlink 5501, CapScreenMode 5515, and
  // the three lists are 1005001 to 1005003. Inserting or moving a name shifts every index after it
  // in the same run.
  kPidxCharacterSet = 5001, kPidxColumns, kPidxCurrentWindow, kPidxCursorColumn, kPidxCursorRow, kPidxCursorUpdate,
  kPidxDeviceBrightness, kPidxDeviceColumns, kPidxDeviceDescriptors, kPidxDeviceRows, kPidxDeviceWindows,
  kPidxInterCharacterWait, kPidxMarqueeRepeatWait, kPidxMarqueeType, kPidxMarqueeUnitWait, kPidxRows,
  kPidxMarqueeFormat, kPidxBlinkRate, kPidxCursorType, kPidxGlyphHeight, kPidxGlyphWidth, kPidxMapCharacterSet,
  kPidxMaximumX, kPidxMaximumY, kPidxScreenMode,
  kPidxCapBlink = 5501, kPidxCapBrightness, kPidxCapCharacterSet, kPidxCapDescriptors, kPidxCapHMarquee,
  kPidxCapICharWait, kPidxCapVMarquee, kPidxCapBlinkRate, kPidxCapCursorType, kPidxCapCustomGlyph, kPidxCapReadBack,
  kPidxCapReverse, kPidxCapBitmap, kPidxCapMapCharacterSet, kPidxCapScreenMode,
  kPidxCharacterSetList = 1005001, kPidxCustomGlyphList, kPidxScreenModeList,
};
// These indexes sit outside the enum runs; GetPropertyNumber matches them directly and no setter
// accepts them.
constexpr int32_t kPidxPowerState = 14;
constexpr int32_t kPidxCapPowerReporting = 501;
constexpr int32_t kPidxCapStatisticsReporting = 502;
constexpr int32_t kPidxCapUpdateStatistics = 503;
constexpr int32_t kPidxCapCompareFirmwareVersion = 504;
constexpr int32_t kPidxCapUpdateFirmware = 505;

// Gives the property name that SetPropertyNumber logs as a replayable "Set..." line. A null result
// means no such line is logged: CurrentWindow is left out because DoCurrentWindow logs its own
// line, and BinaryConversion is left out as well.
const char* SetterName(int32_t index) {
  switch (index) {
    case PIDX_DeviceEnabled: return "DeviceEnabled";
    case PIDX_FreezeEvents: return "FreezeEvents";
    case PIDX_PowerNotify: return "PowerNotify";
    case kPidxCharacterSet: return "CharacterSet";
    case kPidxCursorColumn: return "CursorColumn";
    case kPidxCursorRow: return "CursorRow";
    case kPidxCursorUpdate: return "CursorUpdate";
    case kPidxDeviceBrightness: return "DeviceBrightness";
    case kPidxInterCharacterWait: return "InterCharacterWait";
    case kPidxMarqueeRepeatWait: return "MarqueeRepeatWait";
    case kPidxMarqueeType: return "MarqueeType";
    case kPidxMarqueeUnitWait: return "MarqueeUnitWait";
    case kPidxMarqueeFormat: return "MarqueeFormat";
    case kPidxBlinkRate: return "BlinkRate";
    case kPidxCursorType: return "CursorType";
    case kPidxMapCharacterSet: return "MapCharacterSet";
    case kPidxScreenMode: return "ScreenMode";
    default: return nullptr;  // CurrentWindow logs its own line; BinaryConversion none
  }
}

}  // namespace

// Booleans come back as 1 or 0, and every other case returns its field as stored. Window
// properties such as Rows, CursorRow or MarqueeType are read from the fields that SyncWindowProps
// copies from the current window. Only State is read under a lock, the event queue's mutex.
int32_t CLineDisplay::GetPropertyNumber(int32_t index) {
  switch (index) {
    case PIDX_Claimed: return m_bClaimed ? 1 : 0;
    case PIDX_DeviceEnabled: return m_bDeviceEnabled ? 1 : 0;
    case PIDX_FreezeEvents: return m_bFreezeEvents ? 1 : 0;
    case PIDX_ResultCode: return m_resultCode;
    case PIDX_ResultCodeExtended: return m_resultCodeExtended;
    case PIDX_ServiceObjectVersion: return m_serviceObjectVersion;
    case PIDX_State: {
      CMutexExLock lock(m_eventQueue.Mutex());
      return m_state;
    }
    case PIDX_BinaryConversion: return m_binaryConversion;
    case PIDX_PowerNotify: return m_powerNotify;
    case kPidxPowerState: return m_powerState;
    case kPidxCapPowerReporting: return m_capPowerReporting;
    case kPidxCapStatisticsReporting: return m_capStatisticsReporting;
    case kPidxCapUpdateStatistics: return m_capUpdateStatistics;
    case kPidxCapCompareFirmwareVersion: return m_capCompareFirmwareVersion;
    case kPidxCapUpdateFirmware: return m_capUpdateFirmware;
    case kPidxCharacterSet: return m_characterSet;
    case kPidxColumns: return m_columns;
    case kPidxCurrentWindow: return m_currentWindow;
    case kPidxCursorColumn: return m_cursorColumn;
    case kPidxCursorRow: return m_cursorRow;
    case kPidxCursorUpdate: return m_cursorUpdate;
    case kPidxDeviceBrightness: return m_deviceBrightness;
    case kPidxDeviceColumns: return m_deviceColumns;
    case kPidxDeviceDescriptors: return m_deviceDescriptors;
    case kPidxDeviceRows: return m_deviceRows;
    case kPidxDeviceWindows: return m_deviceWindows;
    case kPidxInterCharacterWait: return m_interCharacterWait;
    case kPidxMarqueeRepeatWait: return m_marqueeRepeatWait;
    case kPidxMarqueeType: return m_marqueeType;
    case kPidxMarqueeUnitWait: return m_marqueeUnitWait;
    case kPidxRows: return m_rows;
    case kPidxMarqueeFormat: return m_marqueeFormat;
    case kPidxBlinkRate: return m_blinkRate;
    case kPidxCursorType: return m_cursorType;
    case kPidxGlyphHeight: return m_glyphHeight;
    case kPidxGlyphWidth: return m_glyphWidth;
    case kPidxMapCharacterSet: return m_mapCharacterSet;
    case kPidxMaximumX: return m_maximumX;
    case kPidxMaximumY: return m_maximumY;
    case kPidxScreenMode: return m_screenMode;
    case kPidxCapBlink: return m_capBlink;
    case kPidxCapBrightness: return m_capBrightness;
    case kPidxCapCharacterSet: return m_capCharacterSet;
    case kPidxCapDescriptors: return m_capDescriptors;
    case kPidxCapHMarquee: return m_capHMarquee;
    case kPidxCapICharWait: return m_capICharWait;
    case kPidxCapVMarquee: return m_capVMarquee;
    case kPidxCapBlinkRate: return m_capBlinkRate;
    case kPidxCapCursorType: return m_capCursorType;
    case kPidxCapCustomGlyph: return m_capCustomGlyph;
    case kPidxCapReadBack: return m_capReadBack;
    case kPidxCapReverse: return m_capReverse;
    case kPidxCapBitmap: return m_capBitmap;
    case kPidxCapMapCharacterSet: return m_capMapCharacterSet;
    case kPidxCapScreenMode: return m_capScreenMode;
    default: return 0;  // OutputID, DataEventEnabled, AutoDisable, DataCount and unknown indexes
  }
}

// The extended result code is cleared before dispatch. The Do* return values are dropped, so
// callers read the outcome from m_resultCode. Boolean properties treat any nonzero value as true,
// so 2 enables. A read-only or unknown index changes nothing and sets no error, which leaves
// m_resultCode as the previous call left it.
void CLineDisplay::SetPropertyNumber(int32_t index, int32_t value) {
  m_resultCodeExtended = 0;
  m_log.Info("SetPropertyNumber < PropIndex : %d, Number : %d >", index, value);
  if (const char* name = SetterName(index)) m_log.Info("m_ctlDisplay1.Set%s(%d);", name, value);
  switch (index) {
    case PIDX_DeviceEnabled: DoDeviceEnabled(value != 0); break;
    case PIDX_FreezeEvents: DoFreezeEvents(value != 0); break;
    case PIDX_BinaryConversion: DoBinaryConversion(value); break;
    case PIDX_PowerNotify: DoPowerNotify(value); break;
    case kPidxCharacterSet: DoCharacterSet(value); break;
    case kPidxCurrentWindow: DoCurrentWindow(value, false); break;
    case kPidxCursorColumn: DoCursorColumn(value); break;
    case kPidxCursorRow: DoCursorRow(value); break;
    case kPidxCursorUpdate: DoCursorUpdate(value); break;
    case kPidxDeviceBrightness: DoDeviceBrightness(value); break;
    case kPidxInterCharacterWait: DoInterCharacterWait(value); break;
    case kPidxMarqueeRepeatWait: DoMarqueeRepeatWait(value); break;
    case kPidxMarqueeType: DoMarqueeType(value); break;
    case kPidxMarqueeUnitWait: DoMarqueeUnitWait(value); break;
    case kPidxMarqueeFormat: DoMarqueeFormat(value); break;
    case kPidxBlinkRate: DoBlinkRate(value); break;
    case kPidxCursorType: DoCursorType(value); break;
    case kPidxMapCharacterSet: DoMapCharacterSet(value); break;
    case kPidxScreenMode: DoScreenMode(value); break;
    default: break;  // read-only or unknown: nothing changes
  }
}

// Unknown indexes fall through with v empty, so the caller gets an empty string rather than an
// error.
BSTR CLineDisplay::GetPropertyString(int32_t index) {
  XStringA v;
  switch (index) {
    case PIDX_CheckHealthText: v = m_checkHealthText; break;
    case PIDX_DeviceDescription: v = m_deviceDescription; break;
    case PIDX_DeviceName: v = m_deviceNameProp; break;
    case PIDX_ServiceObjectDescription: v = m_serviceObjectDescription; break;
    case kPidxCharacterSetList: v = m_characterSetList; break;
    case kPidxCustomGlyphList: v = m_customGlyphList; break;
    case kPidxScreenModeList: v = m_screenModeList; break;
    default: break;
  }
  return krv::BstrFrom(FromAnsi(v).ToStd());
}

// All string properties are read-only here, so every index is refused with OPOS_E_ILLEGAL.
void CLineDisplay::SetPropertyString(int32_t, BSTR) { Fail(OPOS_E_ILLEGAL); }

// ---------------------------------------------------------------------------------------------
// Setters

int32_t CLineDisplay::DoDeviceEnabled(bool enable) {
  // The result is reset to success first, so the early return for an unchanged value reports
  // success.
  Fail(OPOS_SUCCESS);
  if (!APS_CheckPreconditions(kNeedClaim)) {
    m_log.Error("APS_CheckPreconditions error in DoDeviceEnabled.");
    return m_resultCode;
  }
  // The shared state is looked up before the no-change test but is used only when enabling, where
  // this device's owner entry is cleared.
  std::shared_ptr<CState> st = krvstate::Find(m_dwID);
  if (enable == m_bDeviceEnabled) return m_resultCode;
  if (enable) {
    if (st) st->Clear(OWNER_LINEDISPLAY);
    m_bDeviceEnabled = true;
    // On enable the text side is switched on before events are unfrozen. Disabling reverses that
    // order, then marks the power state unknown.
    TextOnEnable(true);
    FreezeInternally(false);
  } else {
    m_bDeviceEnabled = false;
    TextOnEnable(false);
    FreezeInternally(true);
    m_powerState = OPOS_PS_UNKNOWN;
    m_lastPowerState = -1;
  }
  m_log.Info("-DeviceEnabled: %s", "Success");
  return m_resultCode;
}

// The application's flag and the queue's freeze are set together. The internal argument only
// suppresses the log line. A refused call keeps the code set by the precondition check.
int32_t CLineDisplay::DoFreezeEvents(bool freeze, bool internal) {
  if (!APS_CheckPreconditions(kNeedOpen)) {
    m_log.Error("APS_CheckPreconditions error in DoFreezeEvents.");
    return m_resultCode;
  }
  m_bFreezeEvents = freeze;
  m_eventQueue.SetAppFreeze(freeze);
  Fail(OPOS_SUCCESS);
  if (!internal) m_log.Info("-DoFreezeEvents");
  return m_resultCode;
}

int32_t CLineDisplay::DoPowerNotify(int32_t value) {
  // This setter runs no open or claim check. The enabled and range tests come first, so an enabled
  // device without power reporting gets OPOS_E_ILLEGAL with no EDISP_NOCAP.
  if (m_bDeviceEnabled || (value != 0 && value != 1)) return Fail(OPOS_E_ILLEGAL);
  if (m_capPowerReporting == 0) return Fail(OPOS_E_ILLEGAL, EDISP_NOCAP);
  // Power events wait for the enable; FreezeEvents keeps what the application set.
  if (value == 1) FreezeInternally(true);
  m_powerNotify = value;
  Fail(OPOS_SUCCESS);
  m_log.Info("-DoPowerNotify");
  return m_resultCode;
}

// The value must appear in CharacterSetList. Each comma-separated entry is cut at '(' and trimmed
// before comparing, so with the list "932(Japanese), 437" the entries become "932" and "437", and
// 437 matches. The length test keeps the comparison exact. A value that is not listed fails
// without an extended code. A listed value that CodeTableOf cannot map (result below 0) fails with
// EDISP_BADARG.
int32_t CLineDisplay::DoCharacterSet(int32_t value, bool internal) {
  (void)internal;  // the setter has no log line of its own beyond the table's
  const std::string number = std::to_string(value);
  bool listed = false;
  const XStringAList entries = m_characterSetList.Split(",", true);
  for (int i = 0; i < entries.GetCount(); ++i) {
    XStringA e = entries.GetAt(i);
    const int paren = e.Find('(');
    if (paren >= 0) e = e.Left(paren);
    e.Trim();
    if (e.CompareNoCase(number.c_str()) == 0 && e.GetLength() == static_cast<int>(number.size())) {
      listed = true;
      break;
    }
  }
  if (!listed) {
    m_log.Error("-DoCharacterSet: < Number : %d > is not included in CharacterSetList ", value);
    return Fail(OPOS_E_ILLEGAL);
  }
  const int table = CodeTableOf(value);
  if (table < 0) return Fail(OPOS_E_ILLEGAL, EDISP_BADARG);
  // Nothing is sent to the device here. The table is only marked pending and is applied through
  // the text host's applyPendingCharset callback on a later output.
  m_characterSet = value;
  m_pendingCodeTable = static_cast<uint8_t>(table);
  m_bCodeTablePending = true;
  return Fail(OPOS_SUCCESS);
}

// The value is clamped to 0..100, so 150 is sent as 100 and -5 as 0. The property takes the
// clamped value only after WriteAll succeeds. A failed write returns the code WriteAll left.
int32_t CLineDisplay::DoDeviceBrightness(int32_t value) {
  if (!APS_CheckPreconditions(kNeedClaim | kNeedEnable)) {
    m_log.Error("APS_CheckPreconditions error in DoDeviceBrightness.");
    return m_resultCode;
  }
  if (m_capBrightness == 0) return Fail(OPOS_E_ILLEGAL, EDISP_NOCAP);
  const int32_t clamped = std::clamp<int32_t>(value, 0, 100);
  CDisplayCommand cmd;
  cmd.SetBrightness(BrightnessLevel(clamped));
  if (!WriteAll(cmd)) return m_resultCode;
  m_deviceBrightness = clamped;
  return Fail(OPOS_SUCCESS);
}

// Only an open device is needed, and any value is stored without a range check or a device write.
int32_t CLineDisplay::DoMapCharacterSet(int32_t value) {
  if (!APS_CheckPreconditions(kNeedOpen)) {
    m_log.Error("APS_CheckPreconditions error in DoMapCharacterSet.");
    return m_resultCode;
  }
  if (m_capMapCharacterSet == 0) return Fail(OPOS_E_ILLEGAL, EDISP_NOCAP);
  m_mapCharacterSet = value;
  return Fail(OPOS_SUCCESS);
}

// The value is stored without being checked against ScreenModeList and without any device output.
int32_t CLineDisplay::DoScreenMode(int32_t value) {
  if (!APS_CheckPreconditions(kNeedClaim)) {
    m_log.Error("APS_CheckPreconditions error in DoScreenMode.");
    return m_resultCode;
  }
  if (m_capScreenMode == 0) return Fail(OPOS_E_ILLEGAL, EDISP_NOCAP);
  m_screenMode = value;
  return Fail(OPOS_SUCCESS);
}

// The unsigned cast folds the negative check into one compare: -1 becomes 0xFFFFFFFF and is
// refused, so only 0, 1 and 2 pass. No precondition check is made.
int32_t CLineDisplay::DoBinaryConversion(int32_t value) {
  if (static_cast<uint32_t>(value) > 2) return Fail(OPOS_E_ILLEGAL);
  m_binaryConversion = value;
  return Fail(OPOS_SUCCESS);
}

// With BinaryConversion 0 the UTF-16 text is converted to ANSI bytes. Any other mode is decoded by
// DecodeBinaryConversion. On failure the result is set to OPOS_E_ILLEGAL/EDISP_BADARG and false is
// returned, so callers just return m_resultCode.
bool CLineDisplay::FromBinaryConversion(BSTR data, std::string& out) {
  const std::u16string text = krv::BstrToU16(data);
  if (m_binaryConversion == 0) {
    out = ToAnsi(XStringW(text)).ToStd();
    return true;
  }
  if (DecodeBinaryConversion(m_binaryConversion, text, out)) return true;
  Fail(OPOS_E_ILLEGAL, EDISP_BADARG);
  return false;
}
