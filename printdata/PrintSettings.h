// PrintSettings.h — what the print-data translator reads from, and writes back to, the
// POSPrinter service object.
//
// The service owns one object implementing IPrintSettings. It fills the configuration from its
// registry and INF loads and its property setters, and keeps the state between print calls;
// the translator reads the configuration and reads and writes the state. CPrintDataSettings
// is a complete implementation holding everything as plain data: tests, tools and the
// benchmark use it directly, and the service may derive from it.
//
// Threading: none of its own. The translator runs on the thread of the print call while the
// service's print lock is held; the service changes the configuration and state only under
// the same lock.
#pragma once

#include <cstdint>

#include "common/KRVQueue.h"
#include "common/XString.h"
#include "printdata/ThaiComposition.h"

namespace krvpd {

// Result codes the translator reports.
constexpr int kResultSuccess = 0;
constexpr int kResultIllegal = 106;
constexpr int kResultFailure = 111;

// The remembered alignment, kept as the OPOS alignment code in one byte.
constexpr uint8_t kRememberLeft = 255;
constexpr uint8_t kRememberCentre = 254;
constexpr uint8_t kRememberRight = 253;

// RotatePrint value that prints upside down.
constexpr int kRotate180 = 259;
constexpr int kBitmapSlots = 20;  // stored bitmaps are numbered 1..20

// One logo printed around a cut from the printer's NV memory.
struct CLogoConfig {
  bool m_bConfigured = false;  // a [TOP_LOGO] / [BOTTOM_LOGO] GENERATE_TEXT is set
  XStringW m_imageAddress;     // IMAGE_ADDRESS: NV key text ("00" by default)
  int m_nAlignment = -2;       // ALIGNMENT as an OPOS code: -1 left, -2 centre, -3 right
};

// Values the translator only reads.
struct CPrintDataConfig {
  // Fonts ([DETAIL]): characters per line, cell width and height in dots.
  int m_nFontAChars = 42;      // LinecharsNormal
  int m_nFontBChars = 56;      // LinecharsCompressed
  int m_nFontAWidth = 12;      // DotsPerNormalChar
  int m_nFontBWidth = 9;       // DotsPerCompressedChar
  int m_nFontAHeight = 24;     // DotsPerNormalCharHeight
  int m_nFontBHeight = 17;     // DotsPerCompressedCharHeight
  int m_nDefaultSpacing = 30;  // [POSPRINTER] RecLineSpacing in dots, as read from the INF
  int m_nRecLineWidth = 512;   // RecLineWidth in dots
  int m_nRecLinesToPaperCut = 0;

  int m_nMapMode = 1;          // 1 dots, 2 twips, 3 0.001 inch, 4 0.01 mm
  int m_nRotatePrint = 1;      // RotatePrint mode; 259 prints upside down

  int m_nCharacterSet = 437;   // CharacterSet property (as the application set it)
  int m_nConversionSet = 437;  // the set text is converted by (999 resolved through the ANSI page)
  int m_nPrinterCodePage = 0;  // the printer code-page number sent with ESC t
  int m_nInternationalCharSet = 0;

  bool m_bCapRecColor = false;
  int m_nTwoColorKind = 0;     // 1, 2 or 3; 0 for one-colour printers (registry "Type")
  bool m_bCapRecPapercut = false;
  int m_nCapRecMarkFeed = 0;
  bool m_bCapRecRotate180 = false;
  bool m_bRecMobile = false;

  int m_nFeedCut = 0;          // FEEDCUT
  bool m_bCutPause = false;    // CUTPAUSE
  int m_nPauseTime = 5000;     // PAUSETIME, ms
  bool m_bAutoLf = false;      // AUTOLF
  int m_nLeftMargin = 0;       // LEFTMARGINE, dots
  int m_nCharSpace = 0;        // CHARSPACE, dots
  bool m_bThai3Pass = false;   // THAI3PASS
  bool m_bThaiFw = false;      // THAIFW
  bool m_bUniShape = false;    // UNISHAPE
  bool m_bMultiLang = false;   // MULTILANG
  bool m_bIgnoreEscT = false;  // IGNORE_ESC_t
  bool m_bMixed1256 = false;   // MIXED1256
  bool m_bVariableArabic = true;   // VARIABLE_ARABIC
  bool m_bReverseArabic = true;    // REVERSE_ARABIC
  int m_nUseNewArabicProcess = 1;  // USE_NEW_ARABIC_PROCESS
  bool m_bUseReverseWordOrder = false;  // USE_REVERSE_WORD_ORDER
  int m_nType = 0;             // registry "Type" (interface variant)
  bool m_bPrintHead = false;   // PRINTHEAD
  int m_nHeadDistance = 0;     // [DETAIL] HEADDISTANCE, dots
  int m_nHeadOffset = 0;       // [DETAIL] HEADOFFSET, dots: compared with HEADDISTANCE
  bool m_bFullEject = false;   // FULL_EJECT

  CLogoConfig m_topLogo;
  CLogoConfig m_bottomLogo;
  bool m_bPrintLogoImmediately = false;  // [TOP_LOGO] PRINT_IMMEDIATELY

  int m_nQrModuleSize = 0;     // [QRCode] BarWidth: QR module size, 0 derived from the width
  int m_nQrEccLevel = 3;       // [QRCode] EccLevel

  bool m_bUseNVImage = false;  // [NVImage] UseNVImage
  int m_nNVImageAlignment = -2;

  // Catalogue and claim-time facts.
  bool m_bBlackMarkModel = false;   // the model feeds to black marks ([SPECIALFUNC] BLACKMARKMODEL)
  bool m_bThaiModeExcluded = false; // the model takes no Thai print-mode command ([SPECIALFUNC] NOTHAIMODE)
  bool m_bBlackMarkMode = false;    // the printer reported black-mark paper at claim
  bool m_bPresenter = false;        // the printer has a presenter
  bool m_bFontBReported = false;    // the printer reported that it prints font B (smart reduction)
  bool m_bBitmap1Downloaded = false;// bitmap 1 is a downloaded bit image

  // The print data given to SetLogo, in the printer's code page, with its escape sequences:
  // ESC|tL and ESC|bL translate it like any print data (its own tL/bL are not expanded).
  XStringA m_topLogoText;
  XStringA m_bottomLogoText;
};

// State kept between print calls; the translator reads and writes it.
struct CPrintDataState {
  uint8_t m_alignment = kRememberLeft;
  bool m_bReverse = false;
  int m_nUpsideDown = 0;  // last ESC { value sent

  bool m_bCodePageChanged = false;
  bool m_bMultiBytePending = false;  // a double-byte font selection waits to be sent
  bool m_bInternationalChanged = false;
  bool m_bRotationChanged = false;
  bool m_bLineSpacingChanged = false;
  bool m_bColorSelected = false;
  bool m_bNoTableLogged = false;  // the CharacterSet without a table has been logged
  // The text handed to the next translation carries the Arabic shaping's own ESC t (the
  // application's were dropped before shaping): IGNORE_ESC_t leaves them. Cleared by the
  // translation.
  bool m_bOwnCodePageCommands = false;
  CThaiComposeState m_thai;  // Thai three-line composition: width and remembered attributes

  int m_nDeferredLineFeeds = 0;
  uint64_t m_qwLastPauseTick = 0;
  int m_nResultCode = 0;

  bool m_bTopLogoPending = false;
  bool m_bBottomLogoPending = false;

  // Page mode is active: the print data go onto a page, where the printer ignores alignment
  // but keeps it for the return to standard mode, so barcodes are built aligned left.
  bool m_bPageMode = false;

  // Written on a font change (ESC|#fT); the service initialises them from its properties.
  int m_nRecLineChars = 42;
  int m_nLineHeight = 24;   // dots
  int m_nLineSpacing = 30;  // dots
  bool m_bFontC = false;    // font C printed in place of font B (SWAPFONTC, or ESC|2fT)
};

// A bitmap stored by SetBitmap: its command queue and image queue.
struct CStoredBitmap {
  const CKRVQueue* m_pCommands = nullptr;
  const CKRVQueue* m_pImage = nullptr;
};

// An ESC|#R barcode block, handed to the barcode generator.
struct CBarcodeRequest {
  bool m_bMobile = false;
  int m_nSymbology = 0;
  int m_nAlignment = -2;      // OPOS code
  int m_nTextPosition = -13;  // OPOS code
  int m_nRecLineChars = 0;
  int m_nFontAChars = 0;
  int m_nLineWidth = 0;       // dots
  int m_nHeight = 0;          // dots
  int m_nWidth = 0;           // dots
  bool m_bPageMode = false;   // page mode: the symbol is aligned left
  const uint8_t* m_pData = nullptr;
  uint32_t m_nDataLength = 0;
};

class IPrintSettings {
 public:
  virtual ~IPrintSettings() = default;

  virtual const CPrintDataConfig& Config() const = 0;
  virtual CPrintDataState& State() = 0;

  // The stored bitmap n (1..20); false when it is not stored.
  virtual bool GetStoredBitmap(int n, CStoredBitmap& out) const = 0;
  // Builds a barcode into out. Returns false when no barcode generator is available; the
  // translator then appends only the alignment. A generator that cannot build the symbol
  // appends at most its alignment command and returns true.
  virtual bool MakeBarcode(const CBarcodeRequest& request, CKRVQueue& out) = 0;
  // Called after a font change wrote RecLineChars, the line height and the line spacing into
  // the state: the service recomputes its MapMode metrics.
  virtual void OnLineMetricsChanged() = 0;
  // Milliseconds of the system tick.
  virtual uint64_t TickMs() const = 0;
  // The service's monitor log.
  virtual bool LogEnabled() const = 0;
  virtual void Log(const XStringW& line) = 0;
};

// Everything as plain data; hooks do nothing beyond what they document.
class CPrintDataSettings : public IPrintSettings {
 public:
  CPrintDataConfig m_config;
  CPrintDataState m_state;
  CKRVQueue m_bitmapCommands[kBitmapSlots];
  CKRVQueue m_bitmapImages[kBitmapSlots];
  bool m_bBitmapStored[kBitmapSlots] = {};
  uint64_t m_qwTick = 0;  // TickMs() answers this value (tests move it)
  int m_nMetricsChanges = 0;

  const CPrintDataConfig& Config() const override { return m_config; }
  CPrintDataState& State() override { return m_state; }
  bool GetStoredBitmap(int n, CStoredBitmap& out) const override;
  // Builds with the barcode generator and the QR options of the configuration.
  bool MakeBarcode(const CBarcodeRequest& request, CKRVQueue& out) override;
  void OnLineMetricsChanged() override { ++m_nMetricsChanges; }
  uint64_t TickMs() const override { return m_qwTick; }
  bool LogEnabled() const override { return false; }
  void Log(const XStringW&) override {}

  // Stores bitmap n (1..20) from its command and image bytes.
  void StoreBitmap(int n, const CKRVQueue& commands, const CKRVQueue& image);
  // Forgets bitmap n (1..20); its queues are emptied (and wiped).
  void ClearBitmap(int n);
};

}  // namespace krvpd
