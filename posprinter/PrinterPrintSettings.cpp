// PrinterPrintSettings.cpp — the translator's settings filled from a logical device's
// configuration and the service object's properties.
#include "posprinter/PrinterPrintSettings.h"

#include <algorithm>

#include "platform/Profile.h"
#include "platform/Sync.h"
#include "posprinter/PrinterConfig.h"
#include "posprinter/SOLog.h"

namespace {

// MapMode units of the POSPrinter device class.
constexpr int kMmTwips = 2;
constexpr int kMmEnglish = 3;
constexpr int kMmMetric = 4;

// Units per inch of a MapMode; 0 for dots.
int UnitsPerInch(int mapMode) {
  // These are the standard twips, thousandths of an inch and hundredths of a millimetre per inch;
  // dots mode and any unknown mode return 0, which the callers treat as no conversion.
  switch (mapMode) {
    case kMmTwips: return 1440;
    case kMmEnglish: return 1000;
    case kMmMetric: return 2540;
    default: return 0;
  }
}

// Rounded to nearest; resolutions and factors are positive.
int32_t RoundDiv(int64_t num, int64_t den) {
  // A non-positive divisor gives 0 instead of dividing.
  if (den <= 0) return 0;
  // Rounds half away from zero: 7/2 gives 4 and -7/2 gives -4.
  if (num >= 0) return static_cast<int32_t>((num + den / 2) / den);
  return -static_cast<int32_t>((-num + den / 2) / den);
}

krvpd::CLogoConfig LogoOf(const CPrinterConfig::Logo& logo) {
  krvpd::CLogoConfig out;
  out.m_bConfigured = !logo.generateText.IsEmpty();
  out.m_imageAddress = logo.imageAddress;
  out.m_nAlignment = logo.alignment;
  return out;
}

}  // namespace

// Returns the dot count unchanged in dots mode or with a non-positive dpi; otherwise, at 180 dpi,
// 90 dots become 1270 metric units or 720 twips.
int32_t MapDotsToUnits(int mapMode, int32_t dots, int dpi) {
  const int factor = UnitsPerInch(mapMode);
  if (factor == 0 || dpi <= 0) return dots;
  // The product is formed in 64 bits so large dot counts times 2540 do not overflow before the
  // division.
  return RoundDiv(static_cast<int64_t>(dots) * factor, dpi);
}

// The inverse of MapDotsToUnits: at 180 dpi, 1270 metric units give (228600 + 1270) / 2540, that
// is 90 dots.
int32_t MapUnitsToDots(int mapMode, int32_t units, int dpi) {
  const int factor = UnitsPerInch(mapMode);
  if (factor == 0 || dpi <= 0) return units;
  return RoundDiv(static_cast<int64_t>(units) * dpi, factor);
}

// Copies a fully loaded CPrinterConfig into the translator's settings under the mutex, so it has
// to run after all three loaders; it also resets the per-open translation state.
void CPrinterPrintSettings::LoadConfig(const CPrinterConfig& c) {
  CMutexExLock lock(m_mutex);
  krvpd::CPrintDataConfig& k = m_config;
  k.m_nFontAChars = c.linecharsNormal;
  k.m_nFontBChars = c.linecharsCompressed;
  k.m_nFontAWidth = c.dotsPerNormalChar;
  k.m_nFontBWidth = c.dotsPerCompressedChar;
  k.m_nFontAHeight = c.dotsPerNormalCharHeight;
  k.m_nFontBHeight = c.dotsPerCompressedCharHeight;
  k.m_nDefaultSpacing = c.recLineSpacing;
  k.m_nRecLineWidth = c.recLineWidth;
  k.m_nRecLinesToPaperCut = c.recLinesToPaperCut;

  k.m_nInternationalCharSet = c.internationalCharSet;

  k.m_bCapRecColor = c.capRecColor != 0;
  // The colour command forms depend on the interface variant ("Type") of two-colour printers.
  k.m_nTwoColorKind = c.capRec2Color != 0 ? c.type : 0;
  k.m_bCapRecPapercut = c.capRecPapercut != 0;
  k.m_nCapRecMarkFeed = c.capRecMarkFeed;
  k.m_bCapRecRotate180 = c.capRecRotate180 != 0;
  k.m_bRecMobile = c.recMobile != 0;
  k.m_nQrModuleSize = c.qrBarWidth;
  k.m_nQrEccLevel = c.qrEccLevel;

  k.m_nFeedCut = c.feedCut;
  k.m_bCutPause = c.cutPause != 0;
  k.m_nPauseTime = c.pauseTime;
  k.m_bAutoLf = c.autoLf != 0;
  k.m_nLeftMargin = c.leftMargine;
  k.m_nCharSpace = c.charSpace;
  k.m_bThai3Pass = c.thai3Pass != 0;
  k.m_bThaiFw = c.thaiFw != 0;
  k.m_bUniShape = c.uniShape != 0;
  k.m_bMultiLang = c.multiLang != 0;
  k.m_bIgnoreEscT = c.ignoreEscT != 0;
  k.m_bMixed1256 = c.mixed1256 != 0;
  k.m_bVariableArabic = c.variableArabic != 0;
  k.m_bReverseArabic = c.reverseArabic != 0;
  k.m_nUseNewArabicProcess = c.useNewArabicProcess;
  k.m_bUseReverseWordOrder = c.useReverseWordOrder != 0;
  k.m_nType = c.type;
  k.m_bPrintHead = c.printHead != 0;
  k.m_nHeadDistance = c.headDistance;
  k.m_bFullEject = c.fullEject != 0;

  k.m_topLogo = LogoOf(c.topLogo);
  k.m_bottomLogo = LogoOf(c.bottomLogo);
  k.m_bPrintLogoImmediately = c.topLogoPrintImmediately != 0;
  k.m_bUseNVImage = c.useNvImage != 0;
  k.m_nNVImageAlignment = c.nvImageAlignment;

  // Switches of the INF that only the translation reads.
  const std::string inf = c.InfFile();
  k.m_nHeadOffset = krv::GetPrivateProfileInt(inf, u"DETAIL", u"HEADOFFSET", 0);
  k.m_bBlackMarkModel = krv::GetPrivateProfileInt(inf, u"SPECIALFUNC", u"BLACKMARKMODEL", 0) != 0;
  k.m_bThaiModeExcluded = krv::GetPrivateProfileInt(inf, u"SPECIALFUNC", u"NOTHAIMODE", 0) != 0;

  // A fresh open starts from the printer's defaults: font A metrics, left alignment.
  m_state = krvpd::CPrintDataState();
  // The state starts from font A metrics: normal line chars, normal char height and the INF line
  // spacing.
  m_state.m_nRecLineChars = c.linecharsNormal;
  m_state.m_nLineHeight = c.dotsPerNormalCharHeight;
  m_state.m_nLineSpacing = c.recLineSpacing;
  m_state.m_bFontC = c.swapFontC != 0;
  m_state.m_bInternationalChanged = c.internationalPending;
  m_state.m_bTopLogoPending = k.m_topLogo.m_bConfigured;
  m_state.m_bBottomLogoPending = k.m_bottomLogo.m_bConfigured;
}

// Claim-time values overwrite what LoadConfig set; in particular leftMargin replaces the left
// margin copied from the configuration.
void CPrinterPrintSettings::SetClaimFacts(bool blackMarkMode, bool presenter, bool fontBReported, int leftMargin) {
  CMutexExLock lock(m_mutex);
  m_config.m_bBlackMarkMode = blackMarkMode;
  m_config.m_bPresenter = presenter;
  m_config.m_bFontBReported = fontBReported;
  m_config.m_nLeftMargin = leftMargin;
}

void CPrinterPrintSettings::SetCharacterSet(int characterSet, int printerCodePage, int conversionSet) {
  CMutexExLock lock(m_mutex);
  // A negative conversion set means "same as the character set", so SetCharacterSet(437, 437, -1)
  // stores 437 for both.
  if (conversionSet < 0) conversionSet = characterSet;
  // A set without a table is logged once after each change.
  if (m_config.m_nCharacterSet != characterSet || m_config.m_nConversionSet != conversionSet)
    m_state.m_bNoTableLogged = false;
  // The comparison above must run before these assignments, otherwise a change could not be
  // detected.
  m_config.m_nCharacterSet = characterSet;
  m_config.m_nConversionSet = conversionSet;
  m_config.m_nPrinterCodePage = printerCodePage;
}

// Stores the rotation and flags the change so the translation can act on it.
void CPrinterPrintSettings::SetRotatePrint(int rotation) {
  CMutexExLock lock(m_mutex);
  m_config.m_nRotatePrint = rotation;
  m_state.m_bRotationChanged = true;
}

// Any call marks the set as changed, even when the value is the same as before.
void CPrinterPrintSettings::SetInternationalCharSet(int set) {
  CMutexExLock lock(m_mutex);
  m_config.m_nInternationalCharSet = set;
  m_state.m_bInternationalChanged = true;
}

// Unlike the setters it takes no lock; it counts the change and then calls the registered
// callback, if there is one.
void CPrinterPrintSettings::OnLineMetricsChanged() {
  ++m_nMetricsChanges;
  if (m_onMetrics) m_onMetrics();
}

uint64_t CPrinterPrintSettings::TickMs() const { return krv::TickMs(); }

// Logging is considered on only when a log is attached and reports itself on.
bool CPrinterPrintSettings::LogEnabled() const { return m_log != nullptr && m_log->IsOn(); }

// Writes the line as a single argument of a "%s" format, so characters in it are not read as
// format directives; without a log it does nothing.
void CPrinterPrintSettings::Log(const XStringW& line) {
  if (m_log) m_log->Info("%s", line);
}
