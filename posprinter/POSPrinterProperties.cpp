// POSPrinterProperties.cpp — the POSPrinter properties and capabilities: the four property
// entry points, every setter with its checks and side effects, the line metrics in MapMode
// units, the BinaryConversion decoding, and the translator's settings kept up to date.
//
// Line metrics are held in dots in the translator's state (m_printSettings.State():
// RecLineChars, line height, line spacing) and converted to MapMode units when read, so a
// font change made by the translator shows at once (OnPrintMetricsChanged keeps the service's
// own flags in step). Everything the translator reads is changed under the settings mutex.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "posprinter/OposConst.h"
#include "posprinter/POSPrinter.h"
#include "printdata/KRVCharacterset.h"

#include "platform/CodePage.h"

using namespace opos;

namespace {

// BinaryConversion, MapMode and station values of the POSPrinter device class.
constexpr int32_t OPOS_BC_NONE = 0;
constexpr int32_t OPOS_BC_NIBBLE = 1;
constexpr int32_t OPOS_BC_DECIMAL = 2;
constexpr int32_t PTR_MM_DOTS = 1;
constexpr int32_t PTR_MM_TWIPS = 2;
constexpr int32_t PTR_MM_ENGLISH = 3;
constexpr int32_t PTR_MM_METRIC = 4;
constexpr int32_t PTR_S_RECEIPT = 2;
constexpr int32_t PTR_S_SLIP = 4;

// SetDotLineSpacing clamps every line spacing to this range in dots, whatever value a MapMode
// conversion produces.
constexpr int kMinLineSpacingDots = 12;
constexpr int kMaxLineSpacingDots = 50;
// DoRecLineChars raises any value at or below this to it, so 0, negative values and 10 all store
// 10.
constexpr int kMinRecLineChars = 10;

// Turns an incoming BSTR into the service's wide string through krv::BstrToU16, so
// SetPropertyString can log and parse it.
XStringW XStr(BSTR b) { return XStringW(krv::BstrToU16(b)); }

}  // namespace

// Decodes print-call data using the current BinaryConversion value; DecodeBinaryConversion does
// the work, and this method only logs the mode and any failure. The caller gets false when the
// input cannot be decoded.
bool CPOSPrinter::FromBinaryConversion(std::u16string_view in, std::string& out) const {
  if (m_binaryConversion == OPOS_BC_NIBBLE)
    m_log.Info("FromBinaryConversion : OPOS_BC_NIBBLE");
  else if (m_binaryConversion == OPOS_BC_DECIMAL)
    m_log.Info("FromBinaryConversion : OPOS_BC_DECIMAL");
  const bool ok = DecodeBinaryConversion(m_binaryConversion, in, out);
  if (!ok) m_log.Error("FromBinaryConversion : not decodable (BinaryConversion=%d)", m_binaryConversion);
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Translator settings

void CPOSPrinter::ApplyLoadedProperties() {
  // The log and the metrics callback are attached before the configuration is loaded, so the
  // settings object has both from its first use; the callback captures this, so the settings must
  // not outlive the service.
  m_printSettings.SetLog(&m_log);
  m_printSettings.SetMetricsHandler([this] { OnPrintMetricsChanged(); });
  m_printSettings.LoadConfig(m_config);
  // Properties start from fixed defaults: dots as MapMode, single-byte text, the normal font, and
  // RecLineChars at the normal-font width. RefreshPrintSettings then pushes these into the
  // translator.
  m_mapMode = PTR_MM_DOTS;
  m_bMultiByte = false;
  m_bCompressedFont = false;
  m_recLineChars = m_config.linecharsNormal;
  RefreshPrintSettings();
  // Internal calls skip the claim and enable checks. ResultCode is cleared after each call, so a
  // configured value that is rejected leaves no error behind for the application to read.
  DoCharacterSet(m_config.characterSet, true);  // an unlisted set keeps the default
  m_resultCode = 0;
  // The configured RecLineChars sets the line height and spacing in dots. A value above the
  // compressed width would leave OPOS_E_ILLEGAL, which the next line clears.
  DoRecLineChars(m_config.recLineChars, true);
  m_resultCode = 0;
}

// Copies the claim facts, character set and MapMode into the translator under its mutex. It then
// derives the compressed-font flag from the translator's own RecLineChars: with linecharsNormal 42
// and a state value of 56 the flag is true, and SmartPaper makes it true regardless.
void CPOSPrinter::RefreshPrintSettings() {
  CMutexExLock lock(m_printSettings.Mutex());
  m_printSettings.SetClaimFacts(m_bBlackMarkMode, m_bPresenter, m_bSmartPaper, m_config.leftMargine);
  m_printSettings.SetCharacterSet(m_characterSet, m_codeTable, m_conversionSet);
  m_printSettings.SetMapMode(m_mapMode);
  m_bCompressedFont = m_printSettings.State().m_nRecLineChars > m_config.linecharsNormal || m_bSmartPaper;
  RecomputeMetrics();
}

// Called before print data is built. exchange reads and clears the pending flag in one step, so
// only one caller acts on a given CharacterSet change.
CPrinterPrintSettings& CPOSPrinter::PreparedPrintSettings() {
  // A CharacterSet change, or a printer back on-line (which has forgotten its settings): the
  // code table, the international set and the line settings go with the next print data.
  if (m_bCodeTablePending.exchange(false)) {
    krvpd::CPrintDataState& st = m_printSettings.State();
    st.m_bCodePageChanged = true;
    // Multi-byte and international-set commands are re-sent only when they apply; the code page
    // and line spacing are always re-sent after a change.
    if (m_bMultiByte) st.m_bMultiBytePending = true;
    if (m_printSettings.Config().m_nInternationalCharSet != 0) st.m_bInternationalChanged = true;
    st.m_bLineSpacingChanged = true;
  }
  return m_printSettings;
}

// Runs through the handler installed in ApplyLoadedProperties when the translator changes font
// inside print data. It copies the new RecLineChars back so that m_recLineChars and the compressed
// flag match the state.
void CPOSPrinter::OnPrintMetricsChanged() {
  // A font change in the print data: RecLineChars and the dot metrics are in the state.
  m_recLineChars = m_printSettings.State().m_nRecLineChars;
  m_bCompressedFont = m_recLineChars > m_config.linecharsNormal || m_bSmartPaper;
  RecomputeMetrics();
}

// Nothing is cached here, because the Get entry point converts dots to MapMode units on every
// read; the only work is flagging the spacing to be re-sent.
void CPOSPrinter::RecomputeMetrics() {
  // The MapMode values are converted from the dots when read; the printer gets the line
  // spacing again with the next print data.
  m_printSettings.State().m_bLineSpacingChanged = true;
}

// Every caller in this document holds the settings mutex before calling. Example: 8 becomes 12 and
// 60 becomes 50.
void CPOSPrinter::SetDotLineSpacing(int32_t dots) {
  if (dots < kMinLineSpacingDots) dots = kMinLineSpacingDots;
  if (dots > kMaxLineSpacingDots) dots = kMaxLineSpacingDots;
  krvpd::CPrintDataState& st = m_printSettings.State();
  st.m_nLineSpacing = dots;
  st.m_bLineSpacingChanged = true;
}

// ---------------------------------------------------------------------------------------------
// Entry points

int32_t CPOSPrinter::GetPropertyNumber(int32_t index) {
  // Capabilities come from the configuration and live states from members; any index not listed
  // returns 0.
  m_log.Info("Get Property : PropIndex = %d", index);
  const CPrinterConfig& c = m_config;
  switch (index) {
    case PIDX_Claimed: return m_bClaimed ? 1 : 0;
    case PIDX_DeviceEnabled: return m_bDeviceEnabled ? 1 : 0;
    case PIDX_FreezeEvents: return m_bFreezeEvents ? 1 : 0;
    case PIDX_OutputID: return m_outputID;
    case PIDX_ResultCode: return m_resultCode;
    case PIDX_ResultCodeExtended: return m_resultCodeExtended;
    case PIDX_ServiceObjectVersion: return c.serviceObjectVersion;
    case PIDX_State: return GetState();
    case PIDX_BinaryConversion: return m_binaryConversion;
    // These fields are atomics and are read with load, so status threads can update them while the
    // application reads.
    case PIDX_PowerNotify: return m_powerNotify.load();
    case PIDX_PowerState: return m_powerState;
    case PIDX_CapPowerReporting: return c.capPowerReporting;
    case PIDX_CapStatisticsReporting: return c.capStatisticsReporting;
    case PIDX_CapUpdateStatistics: return c.capUpdateStatistics;
    case PIDX_CapCompareFirmwareVersion: return c.capCompareFirmwareVersion;
    case PIDX_CapUpdateFirmware: return c.capUpdateFirmware;
    case PIDXPtr_AsyncMode: return m_bAsyncMode ? 1 : 0;
    case PIDXPtr_CharacterSet: return m_characterSet;
    case PIDXPtr_CoverOpen: return m_bCoverOpen ? 1 : 0;
    case PIDXPtr_ErrorStation: return m_errorStation.load();
    case PIDXPtr_FlagWhenIdle: return m_bFlagWhenIdle ? 1 : 0;
    case PIDXPtr_MapMode: return m_mapMode;
    case PIDXPtr_RecEmpty: return m_bRecEmpty ? 1 : 0;
    case PIDXPtr_RecLetterQuality: return m_recLetterQuality;
    // Read from the translator's state, so that a translation whose state was put back
    // (ValidateData) leaves no trace in the properties either.
    case PIDXPtr_RecLineChars: {
      CMutexExLock lock(m_printSettings.Mutex());
      return m_printSettings.State().m_nRecLineChars;
    }
    case PIDXPtr_RecLineHeight: {
      CMutexExLock lock(m_printSettings.Mutex());
      // The height and spacing are converted from dots with the vertical resolution dpiHigh, while
      // RecLineWidth uses dpiWidth.
      return MapDotsToUnits(m_mapMode, m_printSettings.State().m_nLineHeight, c.dpiHigh);
    }
    case PIDXPtr_RecLineSpacing: {
      CMutexExLock lock(m_printSettings.Mutex());
      return MapDotsToUnits(m_mapMode, m_printSettings.State().m_nLineSpacing, c.dpiHigh);
    }
    case PIDXPtr_RecLinesToPaperCut: return c.recLinesToPaperCut;
    case PIDXPtr_RecLineWidth: {
      CMutexExLock lock(m_printSettings.Mutex());
      return MapDotsToUnits(m_mapMode, c.recLineWidth, c.dpiWidth);
    }
    case PIDXPtr_RecNearEnd: return m_bRecNearEnd ? 1 : 0;
    case PIDXPtr_RecSidewaysMaxChars: return c.recSidewaysMaxChars;
    case PIDXPtr_RecSidewaysMaxLines: return c.recSidewaysMaxLines;
    case PIDXPtr_ErrorLevel: return m_errorLevel.load();
    case PIDXPtr_RotateSpecial: return m_rotateSpecial;
    case PIDXPtr_CartridgeNotify: return m_cartridgeNotify;
    case PIDXPtr_RecCartridgeState: return m_recCartridgeState;
    case PIDXPtr_RecCurrentCartridge: return m_recCurrentCartridge;
    case PIDXPtr_MapCharacterSet: return c.mapCharacterSet;
    case PIDXPtr_PageModeDescriptor: return c.pageModeDescriptor;
    case PIDXPtr_PageModeHorizontalPosition: return c.pageModeHorizontalPosition;
    case PIDXPtr_PageModePrintDirection: return c.pageModePrintDirection;
    case PIDXPtr_PageModeStation: return c.pageModeStation;
    case PIDXPtr_PageModeVerticalPosition: return c.pageModeVerticalPosition;
    // Only the receipt station is reported as present: these and the default case give 0, and
    // CapRecPresent gives 1.
    case PIDXPtr_CapConcurrentJrnRec:
    case PIDXPtr_CapConcurrentJrnSlp:
    case PIDXPtr_CapConcurrentRecSlp: return 0;
    case PIDXPtr_CapCoverSensor: return c.capCoverSensor;
    case PIDXPtr_CapRec2Color: return c.capRec2Color;
    case PIDXPtr_CapRecBarCode: return c.capRecBarCode;
    case PIDXPtr_CapRecBitmap: return c.capRecBitmap;
    case PIDXPtr_CapRecBold: return c.capRecBold;
    case PIDXPtr_CapRecDhigh: return c.capRecDhigh;
    case PIDXPtr_CapRecDwide: return c.capRecDwide;
    case PIDXPtr_CapRecDwideDhigh: return c.capRecDwideDhigh;
    case PIDXPtr_CapRecEmptySensor: return c.capRecEmptySensor;
    case PIDXPtr_CapRecItalic: return c.capRecItalic;
    case PIDXPtr_CapRecLeft90: return c.capRecLeft90;
    case PIDXPtr_CapRecNearEndSensor: return c.capRecNearEndSensor;
    case PIDXPtr_CapRecPapercut: return c.capRecPapercut;
    case PIDXPtr_CapRecPresent: return 1;
    case PIDXPtr_CapRecRight90: return c.capRecRight90;
    case PIDXPtr_CapRecRotate180: return c.capRecRotate180;
    case PIDXPtr_CapRecStamp: return c.capRecStamp;
    case PIDXPtr_CapRecUnderline: return c.capRecUnderline;
    case PIDXPtr_CapCharacterSet: return c.capCharacterSet;
    case PIDXPtr_CapTransaction: return 1;
    case PIDXPtr_CapRecCartridgeSensor: return c.capRecCartridgeSensor;
    case PIDXPtr_CapRecColor: return c.capRecColor;
    case PIDXPtr_CapRecMarkFeed: return c.capRecMarkFeed;
    case PIDXPtr_CapMapCharacterSet: return c.capMapCharacterSet;
    case PIDXPtr_CapConcurrentPageMode: return c.capConcurrentPageMode;
    case PIDXPtr_CapRecPageMode: return c.capRecPageMode;
    default: return 0;  // journal and slip stations, ruled lines: not present
  }
}

// ResultCodeExtended is cleared first, and each setter writes ResultCode. A read-only or unknown
// index leaves ResultCode as it was.
void CPOSPrinter::SetPropertyNumber(int32_t index, int32_t value) {
  m_resultCodeExtended = 0;
  m_log.Info("Set Property : PropIndex = %d, value : %d", index, value);
  switch (index) {
    // Any non-zero value counts as true for the boolean properties.
    case PIDX_DeviceEnabled: DoDeviceEnabled(value != 0); break;
    case PIDX_FreezeEvents: DoFreezeEvents(value != 0, false); break;
    case PIDX_PowerNotify: DoPowerNotify(value); break;
    case PIDX_BinaryConversion: DoBinaryConversion(value); break;
    case PIDXPtr_AsyncMode: DoAsyncMode(value != 0); break;
    case PIDXPtr_FlagWhenIdle: DoFlagWhenIdle(value != 0); break;
    case PIDXPtr_CharacterSet: DoCharacterSet(value, false); break;
    case PIDXPtr_MapMode: DoMapMode(value); break;
    case PIDXPtr_RecLetterQuality: DoRecLetterQuality(value); break;
    case PIDXPtr_RecLineChars: DoRecLineChars(value, false); break;
    case PIDXPtr_RecLineHeight: DoRecLineHeight(value); break;
    case PIDXPtr_RecLineSpacing: DoRecLineSpacing(value, false); break;
    case PIDXPtr_RotateSpecial: DoRotateSpecial(value); break;
    case PIDXPtr_CartridgeNotify: DoCartridgeNotify(value); break;
    case PIDXPtr_RecCurrentCartridge: DoRecCurrentCartridge(value); break;
    case PIDXPtr_PageModeHorizontalPosition:
    case PIDXPtr_PageModePrintDirection:
    case PIDXPtr_PageModeStation:
    // The four page-mode positions share one setter, which tells them apart by the index.
    case PIDXPtr_PageModeVerticalPosition: DoPageModeNumber(index, value, false); break;
    default: break;  // read-only or unknown: nothing changes
  }
}

// Copies configuration or state text into a new BSTR through krv::BstrFrom; indexes not listed
// give an empty string.
BSTR CPOSPrinter::GetPropertyString(int32_t index) {
  m_log.Info("Get Property String: PropIndex = %d", index);
  const CPrinterConfig& c = m_config;
  XStringW v;
  switch (index) {
    case PIDX_CheckHealthText: v = m_checkHealthText; break;
    case PIDX_DeviceDescription: v = c.deviceDesc; break;
    case PIDX_DeviceName: v = c.deviceName; break;
    case PIDX_ServiceObjectDescription: v = c.description; break;
    case PIDXPtr_CharacterSetList: v = c.characterSetList; break;
    case PIDXPtr_RecLineCharsList: v = c.recLineCharsList; break;
    case PIDXPtr_ErrorString: v = PendingErrorText(); break;
    case PIDXPtr_FontTypefaceList: v = c.fontTypefaceList; break;
    case PIDXPtr_RecBarCodeRotationList: v = c.recBarCodeRotationList; break;
    case PIDXPtr_RecBitmapRotationList: v = c.recBitmapRotationList; break;
    case PIDXPtr_PageModeArea: v = c.pageModeArea; break;
    case PIDXPtr_PageModePrintArea: v = c.pageModePrintArea; break;
    default: break;  // journal and slip lists: empty
  }
  return krv::BstrFrom(v.ToStd());
}

// ErrorString is empty unless an error is pending; the mutex guards the text the print pipeline
// writes.
XStringW CPOSPrinter::PendingErrorText() {
  // The print pipeline keeps the text of the error whose Error event waits for an answer.
  if (!m_bErrorPending) return XStringW();
  CMutexExLock lock(m_errorStringMutex);
  return m_errorString;
}

// Only PageModePrintArea is writable. ResultCode starts as SUCCESS so that its setter decides the
// result; any other index gives OPOS_E_ILLEGAL with extended code 0.
void CPOSPrinter::SetPropertyString(int32_t index, BSTR value) {
  m_resultCode = OPOS_SUCCESS;
  XStringW text = XStr(value);
  m_log.Info("Set Property : PropIndex = %d, Value : %s", index, text);
  if (index == PIDXPtr_PageModePrintArea) {
    DoPageModePrintArea(text, false);
    return;
  }
  m_resultCode = OPOS_E_ILLEGAL;
  m_resultCodeExtended = 0;
}

// ---------------------------------------------------------------------------------------------
// Setters

int32_t CPOSPrinter::DoBinaryConversion(int32_t value) {
  // Accepts 0 to 2 (none, nibble, decimal); anything else is rejected and the current mode is
  // kept.
  if (value < OPOS_BC_NONE || value > OPOS_BC_DECIMAL) return m_resultCode = OPOS_E_ILLEGAL;
  m_binaryConversion = value;
  return m_resultCode = OPOS_SUCCESS;
}

// With internal set, which is how ApplyLoadedProperties calls it, the claim and enable checks are
// skipped; the list check below still applies.
int32_t CPOSPrinter::DoCharacterSet(int32_t value, bool internal) {
  if (!internal) {
    m_log.Info("m_ctlPosPrinter1.SetCharacterSet(%d);", value);
    if (!APS_CheckPreconditions(kNeedClaim | kNeedEnable)) {
      m_log.Error("APS_CheckPreconditions error in SetCharacterSet.");
      return m_resultCode;
    }
  }
  m_resultCode = OPOS_SUCCESS;
  // The value must be one element of CharacterSetList.
  bool listed = false;
  // Each list element is cut at '(' and trimmed, then compared with the value as decimal text.
  // With a list of "10,20(abc)", a value of 20 matches "20", while 2 matches nothing.
  XStringWList parts = m_config.characterSetList.Split(u",", true);
  XStringW wanted = XStringW::Formatted("%d", value);
  for (int i = 0; i < parts.GetCount() && !listed; ++i) {
    XStringW p = parts.GetAt(i);
    const int paren = p.Find(u'(');
    if (paren >= 0) p = p.Left(paren);
    p.Trim();
    listed = p == wanted;
  }
  if (!listed) {
    m_log.Error("-DoCharacterSet: < Number : %d > is not included in CharacterSetList ", value);
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  CMutexExLock lock(m_printSettings.Mutex());
  // This value is taken only when CapCharacterSet is the same. The set and the conversion set both
  // take it, the code table stays, and no re-send is flagged.
  if (value == 997 && m_config.capCharacterSet == 997) {
    m_characterSet = 997;
    m_conversionSet = 997;
    m_printSettings.SetCharacterSet(m_characterSet, m_codeTable, m_conversionSet);
    return m_resultCode;
  }
  // SelectPrinterCodePage picks the printer code page and the conversion set from the requested
  // value, the system ANSI code page, the current table, a device-name prefix test and the
  // multiLang flag. A non-zero result rejects the call with every property unchanged.
  const krvpd::CCodePageSelection sel =
      krvpd::SelectPrinterCodePage(value, krv::AnsiCodePage(), m_codeTable, m_config.deviceName.Left(7) == u"RCP-K01",
                                   m_config.multiLang != 0);
  if (sel.ansiReplaced)
    m_log.Info("DoCharacterSet : set value is 999. but characterset is convert %d", sel.resolvedSet);
  if (sel.result != 0) return m_resultCode = OPOS_E_ILLEGAL;
  // The property keeps what the application set; text follows the resolved set.
  m_characterSet = value;
  m_conversionSet = sel.resolvedSet;
  m_codeTable = sel.printerCodePage;
  m_bMultiByte = sel.multiByte;
  m_printSettings.SetCharacterSet(m_characterSet, m_codeTable, m_conversionSet);
  // PreparedPrintSettings picks this flag up on the next print and marks the code page, line
  // spacing and, where they apply, the multi-byte and international commands to be sent.
  m_bCodeTablePending = true;
  return m_resultCode;
}

int32_t CPOSPrinter::DoRecLineChars(int32_t value, bool internal) {
  if (!internal) {
    m_log.Info("m_ctlPosPrinter1.SetRecLineChars(%d);", value);
    if (!APS_CheckPreconditions(kNeedClaim | kNeedEnable)) return m_resultCode;
  }
  m_log.Info("Set Property : Characeter line number = %d", value);
  m_resultCode = OPOS_SUCCESS;
  if (value <= kMinRecLineChars) value = kMinRecLineChars;
  const CPrinterConfig& c = m_config;
  // The font is compressed whenever the value exceeds the normal width. With linecharsNormal 42, a
  // value of 48 takes dotsPerCompressedCharHeight, and the spacing becomes that height plus 4,
  // unless swapFontC keeps the normal height and the configured spacing.
  const bool compressed = value > c.linecharsNormal;
  CMutexExLock lock(m_printSettings.Mutex());
  krvpd::CPrintDataState& st = m_printSettings.State();
  int32_t height = c.dotsPerNormalCharHeight;
  int32_t spacing = c.recLineSpacing;
  if (compressed && !c.swapFontC) {
    height = c.dotsPerCompressedCharHeight;
    spacing = height + 4;
  }
  m_recLineChars = value;
  st.m_nRecLineChars = value;
  st.m_nLineHeight = height;
  // The spacing passes through the 12 to 50 dot clamp, so a compressed height of 50 gives 50, not
  // 54.
  SetDotLineSpacing(spacing);
  m_bCompressedFont = compressed || m_bSmartPaper;
  RecomputeMetrics();
  // More characters than the compressed font holds: reported with 106, but the value still
  // takes effect (applications rely on reading back what they set).
  if (compressed && value > c.linecharsCompressed) {
    m_log.Error("-DoRecLineChars: %d is above the compressed font's %d characters", value, c.linecharsCompressed);
    m_resultCode = OPOS_E_ILLEGAL;
  }
  if (!internal) m_log.Info("-DoRecLineChars");
  return m_resultCode;
}

// The value asked for is ignored. The height is reset to the current font's height, chosen from
// the state's RecLineChars, and the spacing is reset to the configured RecLineSpacing, so this
// call also undoes any earlier RecLineSpacing setting.
int32_t CPOSPrinter::DoRecLineHeight(int32_t value) {
  m_log.Info("m_ctlPosPrinter1.SetRecLineHeight(%d);", value);
  if (!APS_CheckPreconditions(kNeedClaim | kNeedEnable)) return m_resultCode;
  // The height follows the font in use; the value asked for is not kept.
  CMutexExLock lock(m_printSettings.Mutex());
  krvpd::CPrintDataState& st = m_printSettings.State();
  st.m_nLineHeight = st.m_nRecLineChars > m_config.linecharsNormal ? m_config.dotsPerCompressedCharHeight
                                                                    : m_config.dotsPerNormalCharHeight;
  SetDotLineSpacing(m_config.recLineSpacing);
  RecomputeMetrics();
  m_resultCode = OPOS_SUCCESS;
  m_log.Info("-DoRecLineHeight");
  return m_resultCode;
}

int32_t CPOSPrinter::DoRecLineSpacing(int32_t value, bool internal) {
  if (!internal) {
    m_log.Info("m_ctlPosPrinter1.SetRecLineSpacing(%d);", value);
    if (!APS_CheckPreconditions(kNeedClaim | kNeedEnable)) return m_resultCode;
  }
  CMutexExLock lock(m_printSettings.Mutex());
  // Converts MapMode units to dots with dpiHigh, then clamps. A read may therefore differ from
  // what was set: in dots mode, setting 8 reads back as 12.
  SetDotLineSpacing(MapUnitsToDots(m_mapMode, value, m_config.dpiHigh));
  RecomputeMetrics();
  m_resultCode = OPOS_SUCCESS;
  if (!internal) m_log.Info("-DoRecLineSpacing");
  return m_resultCode;
}

// Accepts 1 to 4 (dots, twips, English, metric) with no claim check. The value is stored in both
// the service and the translator under the mutex.
int32_t CPOSPrinter::DoMapMode(int32_t value) {
  m_log.Info("m_ctlPosPrinter1.SetMapMode(%d);", value);
  if (value < PTR_MM_DOTS || value > PTR_MM_METRIC) return m_resultCode = OPOS_E_ILLEGAL;
  CMutexExLock lock(m_printSettings.Mutex());
  m_mapMode = value;
  m_printSettings.SetMapMode(value);
  RecomputeMetrics();
  return m_resultCode = OPOS_SUCCESS;
}

int32_t CPOSPrinter::DoRecLetterQuality(int32_t value) {
  m_log.Info("m_ctlPosPrinter1.SetRecLetterQuality(%d);", value);
  if (!APS_CheckPreconditions(kNeedClaim | kNeedEnable)) return m_resultCode;
  // Any non-zero value is stored as 1.
  m_recLetterQuality = value != 0 ? 1 : 0;
  m_resultCode = OPOS_SUCCESS;
  m_log.Info("-DoRecLetterQuality");
  return m_resultCode;
}

// The value is stored as given, with no range or precondition check.
int32_t CPOSPrinter::DoRotateSpecial(int32_t value) {
  m_log.Info("m_ctlPosPrinter1.SetRotateSpecial(%d);", value);
  m_rotateSpecial = value;
  m_resultCode = OPOS_SUCCESS;
  m_log.Info("-DoRotateSpecial");
  return m_resultCode;
}

// Allowed only while the device is disabled. 0 is always accepted; 1 is accepted only when the
// configuration reports a cartridge sensor; any other value is illegal.
int32_t CPOSPrinter::DoCartridgeNotify(int32_t value) {
  m_log.Info("m_ctlPosPrinter1.SetCartridgeNotify(%d);", value);
  if (m_bDeviceEnabled) return m_resultCode = OPOS_E_ILLEGAL;
  if (value == 0 || (value == 1 && m_config.capRecCartridgeSensor != 0)) {
    m_cartridgeNotify = value;
    return m_resultCode = OPOS_SUCCESS;
  }
  return m_resultCode = OPOS_E_ILLEGAL;
}

int32_t CPOSPrinter::DoRecCurrentCartridge(int32_t value) {
  m_log.Info("m_ctlPosPrinter1.SetRecCurrentCartridge(%d);", value);
  if (!APS_CheckPreconditions(kNeedClaim | kNeedEnable)) return m_resultCode;
  // The value must share at least one bit with CapRecColor: with CapRecColor 3, a value of 2 is
  // accepted and 4 is rejected. The cartridge state becomes unknown after a change.
  if ((value & m_config.capRecColor) == 0) return m_resultCode = OPOS_E_ILLEGAL;
  m_recCurrentCartridge = value;
  m_recCartridgeState = PTR_CART_UNKNOWN;
  return m_resultCode = OPOS_SUCCESS;
}

