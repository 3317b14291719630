// PrinterConfig.cpp — registry, INF and properties loads of a POSPrinter logical device, and
// the CashDrawer's reading of its printer's key.
#include "posprinter/PrinterConfig.h"

#include <cctype>

#include "platform/Profile.h"
#include "platform/Registry.h"
#include "posprinter/DirectIO.h"
#include "posprinter/OposConst.h"
#include "port/RegistUsb.h"

using krvcfg::DropParenthesised;
using krvcfg::RegDword;
using krvcfg::RegText;
using krvcfg::RegTextInt;

namespace {

// Converts a wide path to UTF-8 and passes it through krv::NormalizeSeparators, so every INF name
// handed to the profile reader is built the same way from infPath or installDir.
std::string ToFile(const XStringW& path) { return krv::NormalizeSeparators(path.ToUtf8()); }

// Profile reads on one file.
class CInf {
 public:
  // Holds one file name and reads every value from that file through the platform profile
  // functions, so a missing file or key yields the caller's default.
  explicit CInf(std::string file) : m_file(std::move(file)) {}
  int Int(const char16_t* section, const char16_t* key, int def) const {
    return krv::GetPrivateProfileInt(m_file, section, key, def);
  }
  // Reads a string value, falling back to def when the key is absent, and clips the result so
  // callers never see more than 511 characters; a 600-character value comes back as its first 511.
  XStringW Str(const char16_t* section, const char16_t* key, const char16_t* def = u"") const {
    std::u16string v = krv::GetPrivateProfileString(m_file, section, key, def);
    if (v.size() > 511) v.resize(511);  // the 512-character read buffer
    return XStringW(v);
  }

 private:
  std::string m_file;
};

// Compares case-insensitively: "left" gives -1 and "center" gives -2; any other text, including
// "right", an empty value or a typo, gives -3.
int AlignmentOf(const XStringW& text) {
  if (text.CompareNoCase(u"left") == 0) return -1;
  if (text.CompareNoCase(u"center") == 0) return -2;
  return -3;
}

}  // namespace


std::string CPrinterConfig::InfFile() const { return ToFile(infPath); }
// Builds the path of setup.inf in installDir, which RegistryLoad derives as the parent directory
// of the "inf" value; it is only meaningful after that load.
std::string CPrinterConfig::SetupInfFile() const { return krv::JoinPath(ToFile(installDir), "setup.inf"); }

// Fills the registry-side fields and the registry overrides that PropertiesLoad consults later, so
// it has to run before that loader; model and port are read again there.
int CPrinterConfig::RegistryLoad(const krv::Registry& reg, const XStringW& name, const CSOLog& log) {
  std::u16string key = krvcfg::DeviceKey(u"POSPrinter", name.ToStd());
  // The port and device name are cleared before the key check, so on an unusable name these two
  // are empty while every other field keeps its previous value.
  port = SPortConfig();
  deviceName.Empty();
  if (key.empty()) return opos::OPOS_E_ILLEGAL;  // a name that cannot be a registry key

  infPath = RegText(reg, key, u"inf");
  // installDir is derived from the INF path rather than stored, so an empty "inf" value gives an
  // empty install directory and the later INF reads find no file.
  installDir = XStringW::FromUtf8(krv::ParentPath(infPath.ToUtf8()));
  logSwitch = RegDword(reg, key, u"Log", 0);
  binary = RegDword(reg, key, u"Binary", 0);

  krvcfg::ReadConnectionValues(reg, key, true, port, log);
  capPowerReporting = opos::OPOS_PR_STANDARD;

  type = static_cast<int>(RegDword(reg, key, u"Type", 0));
  if (auto v = reg.GetString(key, u"DeviceDesc")) deviceDesc = XStringW(*v);
  deviceName = RegText(reg, key, u"DeviceName");
  if (auto v = reg.GetString(key, u"Description")) description = XStringW(*v);
  model = static_cast<int>(RegDword(reg, key, u"Model", 0));

  // Each override is kept as an optional: it is set only when the value exists in the key and is
  // reset when it does not, so a stale value from an earlier load does not survive.
  regCharacterSet = reg.GetDword(key, u"CharacterSet");
  regInternationalCharSet = reg.GetDword(key, u"InternationalCharSet");
  regLeftMargine = reg.GetDword(key, u"LeftMargine");
  regCharSpace = reg.GetDword(key, u"CharSpace");
  regFeedCut = reg.GetDword(key, u"FeedCut");
  regThai3Pass = reg.GetDword(key, u"Thai3Pass");
  regUsingFontC = reg.GetDword(key, u"UsingFontC");
  regImageGrayscale = reg.GetDword(key, u"ImageGrayscale");
  regImageRLE = reg.GetDword(key, u"ImageRLE");
  regImageSplitCount = reg.GetDword(key, u"ImageSplitCount");
  regImageBrightness = reg.GetDword(key, u"ImageBrightness");
  regImageDithering = reg.GetDword(key, u"ImageDithering");
  regImageThresholdValue = reg.GetDword(key, u"ImageThresholdValue");
  if (auto v = reg.GetString(key, u"DefaultFont"))
    regDefaultFont = XStringW(*v);
  else
    regDefaultFont.reset();

  int rc = 0;
  // A missing port name or device name marks the load as illegal, but reading continues, so the
  // Version below is still applied before the error is returned.
  if (port.portName.IsEmpty() || deviceName.IsEmpty()) rc = opos::OPOS_E_ILLEGAL;
  if (auto v = reg.GetString(key, u"Version"))
    serviceObjectVersion = krvcfg::VersionToServiceObjectVersion(*v);
  return rc;
}

// Reads capabilities and metrics from the device's INF; the lists read here (notably
// recLineCharsList) and capRec2Color are used by PropertiesLoad, so this must run first.
int CPrinterConfig::InfLoad(const CSOLog& log) {
  CInf inf(InfFile());
  recBarCodeRotationList = inf.Str(u"POSPRINTER", u"RecBarCodeRotationList");
  recBitmapRotationList = inf.Str(u"POSPRINTER", u"RecBitmapRotationList");
  characterSetList = DropParenthesised(inf.Str(u"POSPRINTER", u"CharacterSetList"));
  fontTypefaceList = inf.Str(u"POSPRINTER", u"FontTypefaceList");
  recLineCharsList = inf.Str(u"POSPRINTER", u"RecLineCharsList");

  capCompareFirmwareVersion = inf.Int(u"COMMON", u"CapCompareFirmwareVersion", 0);
  capStatisticsReporting = inf.Int(u"COMMON", u"CapStatisticsReporting", 0);
  capUpdateFirmware = inf.Int(u"COMMON", u"CapUpdateFirmware", 0);
  capUpdateStatistics = inf.Int(u"COMMON", u"CapUpdateStatistics", 0);

  const char16_t* P = u"POSPRINTER";
  capCoverSensor = inf.Int(P, u"CapCoverSensor", 0);
  capRec2Color = inf.Int(P, u"CapRec2Color", 0);
  capRecBarCode = inf.Int(P, u"CapRecBarCode", 0);
  capRecBitmap = inf.Int(P, u"CapRecBitmap", 0);
  capRecBold = inf.Int(P, u"CapRecBold", 0);
  capRecItalic = inf.Int(P, u"CapRecItalic", 0);
  capRecUnderline = inf.Int(P, u"CapRecUnderline", 0);
  capRecCartridgeSensor = inf.Int(P, u"CapRecCartridgeSensor", 0);
  // An INF value of -1 for the cartridge sensor is treated as no sensor; every other value is kept
  // as read.
  if (capRecCartridgeSensor == -1) capRecCartridgeSensor = 0;
  capRecColor = inf.Int(P, u"CapRecColor", 0);
  capRecDhigh = inf.Int(P, u"CapRecDhigh", 0);
  capRecDwide = inf.Int(P, u"CapRecDwide", 0);
  capRecDwideDhigh = inf.Int(P, u"CapRecDwideDhigh", 0);
  capRecEmptySensor = inf.Int(P, u"CapRecEmptySensor", 0);
  capRecNearEndSensor = inf.Int(P, u"CapRecNearEndSensor", 0);
  capRecMarkFeed = inf.Int(P, u"CapRecMarkFeed", 0);
  capRecPapercut = inf.Int(P, u"CapRecPapercut", 0);
  capRecLeft90 = inf.Int(P, u"CapRecLeft90", 0);
  capRecRight90 = inf.Int(P, u"CapRecRight90", 0);
  capRecRotate180 = inf.Int(P, u"CapRecRotate180", 0);
  capRecStamp = inf.Int(P, u"CapRecStamp", 0);
  recLineHeight = inf.Int(P, u"RecLineHeight", 0);
  recLineSpacing = inf.Int(P, u"RecLineSpacing", 0);
  recLineWidth = inf.Int(P, u"RecLineWidth", 0);
  recSidewaysMaxLines = inf.Int(P, u"RecSidewaysMaxLines", 0);
  recSidewaysMaxChars = inf.Int(P, u"RecSidewaysMaxChars", 0);
  recLinesToPaperCut = inf.Int(P, u"RecLinesToPaperCut", 0);
  capConcurrentPageMode = inf.Int(P, u"CapConcurrentPageMode", 0);
  capMapCharacterSet = inf.Int(P, u"CapMapCharacterSet", 0);
  capRecPageMode = inf.Int(P, u"CapRecPageMode", 0);
  mapCharacterSet = inf.Int(P, u"MapCharacterSet", 0);
  capCharacterSet = inf.Int(P, u"CapCharacterSet", 998);

  pageModeArea = inf.Str(P, u"PageModeArea");
  pageModePrintArea = inf.Str(P, u"PageModePrintArea");
  pageModeDescriptor = inf.Int(P, u"PageModeDescriptor", 0);
  pageModeHorizontalPosition = inf.Int(P, u"PageModeHorizontalPosition", 0);
  pageModePrintDirection = inf.Int(P, u"PageModePrintDirection", 0);
  pageModeStation = inf.Int(P, u"PageModeStation", 0);
  pageModeVerticalPosition = inf.Int(P, u"PageModeVerticalPosition", 0);

  const char16_t* D = u"DETAIL";
  linecharsNormal = inf.Int(D, u"LinecharsNormal", 0);
  linecharsCompressed = inf.Int(D, u"LinecharsCompressed", 0);
  dotsPerNormalChar = inf.Int(D, u"DotsPerNormalChar", 0);
  dotsPerCompressedChar = inf.Int(D, u"DotsPerCompressedChar", 0);
  dotsPerNormalCharHeight = inf.Int(D, u"DotsPerNormalCharHeight", 0);
  dotsPerCompressedCharHeight = inf.Int(D, u"DotsPerCompressedCharHeight", 0);
  dpiHigh = inf.Int(D, u"DPIHIGH", 0);
  // The vertical and horizontal resolutions are mandatory; returning here leaves dpiWidth, the
  // DIRECTIO values and the later checks untouched from any earlier load.
  if (dpiHigh == 0) return opos::OPOS_E_ILLEGAL;
  dpiWidth = inf.Int(D, u"DPIWIDTH", 0);
  if (dpiWidth == 0) return opos::OPOS_E_ILLEGAL;

  const char16_t* IO = u"DIRECTIO";
  directIo.predefine = inf.Int(IO, u"PREDEFINE", 1);
  directIo.directOutput = inf.Int(IO, u"DIRECTOUTPUT", 0);
  directIo.internationalChar = inf.Int(IO, u"INTERNATIONALCHAR", 0);
  directIo.k1NvPrint = inf.Int(IO, u"K1NVPRINT", 0);
  directIo.k2NvPrint = inf.Int(IO, u"K2NVPRINT", 0);
  directIo.k3NvPrint = inf.Int(IO, u"K3NVPRINT", 0);
  directIo.mobileMsrRead = inf.Int(IO, u"MOBILEMSRREAD", 0);
  directIo.mobileMsrReadTrack1 = inf.Int(IO, u"MOBILEMSRREADTRACK1", 0);
  directIo.mobileMsrReadTrack2 = inf.Int(IO, u"MOBILEMSRREADTRACK2", 0);
  directIo.mobileMsrReadTrack3 = inf.Int(IO, u"MOBILEMSRREADTRACK3", 0);
  directIo.mobileMsrReadClear = inf.Int(IO, u"MOBILEMSRREADCLEAR", 0);
  directIo.mobileMsrInit = inf.Int(IO, u"MOBILEMSRINIT", 0);
  directIo.mobileBeep = inf.Int(IO, u"MOBILEBEEP", 0);
  directIo.getPresenterStatus = inf.Int(IO, u"GETPRESENTERSTATUS", 0);
  // With PREDEFINE 0, any DIRECTIO key set to 102 would collide with the drawer kick command, so
  // the names of such keys are logged as an error without failing the load.
  if (directIo.predefine == 0) {
    const std::string shadowed = krvdio::KeysShadowedByDrawerKick(directIo);
    if (!shadowed.empty())
      log.Error("[DIRECTIO] %s=102 cannot be called: DirectIO 102 is the drawer kick", shadowed);
  }

  // recLineWidth was read earlier, but it is checked only after the DIRECTIO section so that those
  // values are filled even when the width is missing.
  if (recLineWidth == 0) return opos::OPOS_E_ILLEGAL;
  return 0;
}

// Decides the initial property values, preferring the registry overrides captured by RegistryLoad
// over the INF; only a zero RecLineChars makes it fail, and that return skips every later setting.
int CPrinterConfig::PropertiesLoad(const krv::Registry& reg, const XStringW& name, const CSOLog& log) {
  CInf inf(InfFile());
  const char16_t* P = u"POSPRINTER";

  // 1. CharacterSet.
  if (regCharacterSet) {
    // A registry CharacterSet of 0 still wins over the INF, because only the presence of the value
    // is tested.
    characterSet = static_cast<int>(*regCharacterSet);
    log.Info("CharacterSet property in registry=%d", characterSet);
  } else {
    characterSet = inf.Int(P, u"CharacterSet", 0);
    log.Info("CharacterSet property in inf=%d", characterSet);
  }

  // 2.-3. RecLineChars.
  recLineChars = 0;
  // When the registry names a default font, RecLineChars comes only from recLineCharsList and the
  // INF RecLineChars key is ignored, even if the font letter is unknown.
  if (regDefaultFont) {
    XStringW font = *regDefaultFont;
    font.MakeUpper();
    log.Info("DefaultFont property in registry=%s", font);
    // Font letters are matched after upper-casing, so "b" selects index 1; with list "42,56,64"
    // that yields 56. Any other letter leaves recLineChars at 0.
    int index = font == u"A" ? 0 : font == u"B" ? 1 : font == u"C" ? 2 : -1;
    if (index >= 0) {
      log.Info("RecLineCharsList=%s", recLineCharsList);
      XStringWList parts = recLineCharsList.Split(u",", false);
      if (index < parts.GetCount()) {
        // An entry that is missing, non-numeric or not positive leaves recLineChars at 0, which
        // makes the load fail below.
        int n = krvcfg::TextToInt(parts.GetAt(index).ToStd());
        if (n > 0) recLineChars = n;
      }
    }
  } else {
    recLineChars = inf.Int(P, u"RecLineChars", 0);
    log.Info("RecLineChars property in inf=%d", recLineChars);
  }
  if (recLineChars == 0) return opos::OPOS_E_ILLEGAL;

  // 4. InternationalCharSet (low byte).
  if (regInternationalCharSet) {
    // Only the low byte is kept: a stored 0x134 becomes 0x34, that is 52.
    internationalCharSet = static_cast<int>(*regInternationalCharSet & 0xFF);
    if (internationalCharSet) log.Info("set to InternationalCharSet=%d in reg", internationalCharSet);
  } else {
    internationalCharSet = inf.Int(P, u"InternationalCharSet", 0) & 0xFF;
    if (internationalCharSet) log.Info("set to InternationalCharSet=%d in inf", internationalCharSet);
  }
  // A nonzero set is marked pending; LoadConfig copies this into the translator state so the set
  // is sent to the printer.
  internationalPending = internationalCharSet != 0;

  // 5. The rest, in table order.
  recMobile = inf.Int(P, u"RecMobile", 0);
  headDistance = inf.Int(u"DETAIL", u"HEADDISTANCE", 0);
  if (headDistance > 0) log.Info("set to HEADDISTANCE %d", headDistance);
  // These INF timeouts overwrite the corresponding port fields after RegistryLoad's connection
  // read, with 2500, 1000, 3 and 200 as defaults when the keys are absent.
  port.connectTimeout = inf.Int(u"DETAIL", u"TcpTimeout", 2500);
  port.pingTimeout = inf.Int(u"DETAIL", u"ConnTimeout", 1000);
  port.pingCount = inf.Int(u"DETAIL", u"ConnRetryCount", 3);
  port.readTimeout = inf.Int(u"DETAIL", u"ReadTimeout", 200);
  powerStateQuery = inf.Int(u"MSW", u"POWERSTATE", 0);
  powerDelay = inf.Int(u"MSW", u"POWERDELAY", 0);

  const char16_t* S = u"SPECIALFUNC";
  // A registry override wins whenever it exists; each source logs its own line.
  auto overridden = [&](const std::optional<uint32_t>& r, const char16_t* infKey, int def, const char* regText,
                        const char* infText) {
    // The registry value is used as-is when present, even 0; otherwise the key is read from
    // [SPECIALFUNC]. Logging happens only for a nonzero result with a format given.
    int v;
    if (r) {
      v = static_cast<int>(*r);
      if (v && regText) log.Info(regText, v);
    } else {
      v = inf.Int(S, infKey, def);
      if (v && infText) log.Info(infText, v);
    }
    return v;
  };
  // Unlike overridden, this takes any section and never looks at the registry.
  auto plain = [&](const char16_t* section, const char16_t* key, int def, const char* text) {
    int v = inf.Int(section, key, def);
    if (v && text) log.Info(text, v);
    return v;
  };
  leftMargine = overridden(regLeftMargine, u"LEFTMARGINE", 0, "set to LEFTMARGINE=%d in reg", "set to LEFTMARGINE=%d in inf");
  charSpace = overridden(regCharSpace, u"CHARSPACE", 0, "set to CHARSPACE=%d in reg", "set to CHARSPACE=%d in inf");
  bmAsis = plain(S, u"BMASIS", 0, "set to BMASIS %d");
  feedCut = overridden(regFeedCut, u"FEEDCUT", 0, "set to FEEDCUT=%d in reg", "set to FEEDCUT %d");
  thai3Pass = overridden(regThai3Pass, u"THAI3PASS", 0, "set to THAI3PASS=%d in reg", "set to THAI3PASS=%d in inf");
  swapFontC = overridden(regUsingFontC, u"SWAPFONTC", 0, "set to swap font B/C in reg", "set to swap font B/C in inf");
  thaiFw = plain(S, u"THAIFW", 0, "set to the special Thai fw");
  barHigh = plain(S, u"BARHIGH", 0, "set to m_nBarcodeHeight %d");
  barWidth = plain(S, u"BARWIDTH", 0, "set to m_nBarcodeWidth %d");
  uniShape = plain(S, u"UNISHAPE", 0, "set to UNISHAPE");
  addLastLf = plain(S, u"ADDLASTLF", 0, "set to ADDLASTLF");
  cutPause = plain(S, u"CUTPAUSE", 0, "set to CUTPAUSE");
  pauseTime = inf.Int(S, u"PAUSETIME", 5000);
  multiLang = plain(S, u"MULTILANG", 0, "set to MULTILANG for POS");
  autoLf = plain(S, u"AUTOLF", 0, "set to AUTOLF %d");
  imageAlign = plain(S, u"IMAGEALIGN", 0, "set to IMAGEALIGN %d");
  printHead = plain(S, u"PRINTHEAD", 0, "set to PRINTHEAD %d");
  // HEADCORRECTION is read only when PRINTHEAD is nonzero; otherwise it is forced to 0.
  headCorrection = printHead ? plain(S, u"HEADCORRECTION", 0, "set to HEADCORRECTION %d") : 0;
  mixed1256 = plain(S, u"MIXED1256", 0, "set to MIXED1256 %d");
  variableArabic = plain(S, u"VARIABLE_ARABIC", 1, "set to VARIABLE_ARABIC %d");
  reverseArabic = plain(S, u"REVERSE_ARABIC", 1, "set to REVERSE_ARABIC %d");
  int asyncSeconds = plain(S, u"ASYNC_TIMEOUT", 15, "set to ASYNC_TIMEOUT %d(Sec)");
  // The INF gives seconds; the default 15 becomes 15000 milliseconds.
  asyncTimeoutMs = asyncSeconds * 1000;
  fullEject = plain(S, u"FULL_EJECT", 0, "set to FULL_EJECT %d");
  checkVendor = plain(S, u"CHECK_VENDOR", 1, "set to CHECK_PRINTER %d");
  progressCheckCount = inf.Int(S, u"ProgressCheckCount", 3);
  log.Info("set to ProgressCheckCount=%d in inf", progressCheckCount);
  ignoreEscT = inf.Int(S, u"IGNORE_ESC_t", 0);
  log.Info("set to IGNORE_ESC_t=%d in inf", ignoreEscT);
  useNewArabicProcess = inf.Int(S, u"USE_NEW_ARABIC_PROCESS", 1);
  log.Info("set to USE_NEW_ARABIC_PROCESS=%d in inf", useNewArabicProcess);
  useReverseWordOrder = inf.Int(S, u"USE_REVERSE_WORD_ORDER", 0);
  log.Info("set to USE_REVERSE_WORD_ORDER=%d in inf", useReverseWordOrder);

  topLogoPrintImmediately = plain(u"TOP_LOGO", u"PRINT_IMMEDIATELY", 0, "set to PRINT_IMMEDIATELY %d");
  // Each logo reads its own section with the defaults "00" for the address and CENTER for the
  // alignment; the lines are logged only when GENERATE_TEXT is set.
  auto readLogo = [&](const char16_t* section, Logo& logo, const char* label) {
    logo.generateText = inf.Str(section, u"GENERATE_TEXT");
    logo.imageAddress = inf.Str(section, u"IMAGE_ADDRESS", u"00");
    XStringW alignment = inf.Str(section, u"ALIGNMENT", u"CENTER");
    logo.alignment = AlignmentOf(alignment);
    // A non-empty GENERATE_TEXT is what LogoOf later treats as a configured logo, which in turn
    // sets the pending logo flag in the translator state.
    if (!logo.generateText.IsEmpty()) {
      log.Info((std::string("set to [") + label + "] GENERATE_TEXT %s").c_str(), logo.generateText);
      log.Info((std::string("set to [") + label + "] IMAGE_ADDRESS %s").c_str(), logo.imageAddress);
      log.Info((std::string("set to [") + label + "] ALIGNMENT %s").c_str(), alignment);
    }
  };
  readLogo(u"TOP_LOGO", topLogo, "Top Logo");
  readLogo(u"BOTTOM_LOGO", bottomLogo, "Bottom Logo");

  // 6. Taken handling.
  takenModel = inf.Int(u"TAKENFUNC", u"TAKENMODEL", 0);
  log.Info("set to TAKENMODEL %d", takenModel);
  if (takenModel) {
    takenPosNum = inf.Int(u"TAKENFUNC", u"TAKENPOSNUM", 1);
    log.Info("set to pos number=%d for Taken", takenPosNum);
    rtDuplexCmd = inf.Int(u"TAKENFUNC", u"RTDUPLEXCMD", 0);
    log.Info("set to UseRealTimeDuplexCommand=%d", rtDuplexCmd);
    // takenPositionSwitch is set only on this branch; when TAKENMODEL is 0 it keeps whatever value
    // it already had.
    takenPositionSwitch = 1;
  } else {
    takenPosNum = 1;
    rtDuplexCmd = 0;
  }

  // 7. Images.
  const char16_t* I = u"IMAGEFUNC";
  capGrayscale = inf.Int(I, u"CapGrayscale", 0);
  grayscale = 0;
  // Grayscale is honoured when the INF declares the capability or the model value is one of those
  // listed here; for every other model it stays 0 whatever the registry or INF says.
  bool grayscaleModel = model == 1024 || model == 1025 || (model >= 1028 && model <= 1030) || model == 1033 ||
                        model == 1034 || (model >= 1036 && model <= 1038);
  if (capGrayscale || grayscaleModel) {
    if (regImageGrayscale) {
      grayscale = static_cast<int>(*regImageGrayscale);
      if (grayscale) log.Info("set to Grayscale in reg");
    } else {
      grayscale = inf.Int(I, u"Grayscale", 0);
      if (grayscale) log.Info("set to Grayscale in inf");
    }
  }
  if (regImageRLE) {
    rle = static_cast<int>(*regImageRLE);
    if (rle) log.Info("set to RLE in reg");
  } else {
    rle = inf.Int(I, u"RLE", 0);
    if (rle) log.Info("set to RLE in inf");
  }
  // Grayscale forces RLE on, overriding a registry or INF value of 0.
  if (grayscale) {
    rle = 1;
    log.Info("set to RLE value is true. Grayscale is enable.");
  }
  lzma = plain(I, u"LZMA", 0, "set to LZMA in inf");
  if (regImageSplitCount) {
    splitCount = static_cast<int>(*regImageSplitCount);
    if (splitCount) log.Info("set to ImageSplitCount=%d in reg", splitCount);
  } else {
    splitCount = inf.Int(I, u"SplitCount", 246);
    if (splitCount) log.Info("set to ImageSplitCount=%d in inf", splitCount);
  }
  // With RLE on and a split count of 0, the count reverts to 246; for example, SplitCount=0 with
  // RLE becomes 246, then 123 on a COM port below.
  if (rle && splitCount == 0) {
    splitCount = 246;
    log.Info("m_bImageTransferRLE is TRUE. set to ImageSplitCount=%d in AUTO", splitCount);
  }
  // On a port whose value starts with "COM", a count of 246 or more is halved with integer
  // division: 246 becomes 123 and 301 becomes 150.
  if (splitCount >= 246 && port.portValue.StartsWith(u"COM")) {
    splitCount /= 2;
    log.Info("m_nImageSplitCount is set(%d) in serial interface.", splitCount);
  }
  if (regImageBrightness) {
    brightness = static_cast<int>(*regImageBrightness);
    if (brightness) log.Info("set to ImageBrightness=%d in reg", brightness);
  } else {
    brightness = inf.Int(I, u"Brightness", 0);
    if (brightness) log.Info("set to ImageBrightness=%d in inf", brightness);
  }
  if (regImageDithering) {
    dithering = static_cast<int>(*regImageDithering);
    if (dithering) log.Info("set to Dithering in reg");
  } else {
    dithering = inf.Int(I, u"Dithering", 0);
    if (dithering) log.Info("set to Dithering in inf");
  }
  if (regImageThresholdValue) {
    threshold = static_cast<int>(*regImageThresholdValue);
    if (threshold) log.Info("set to ImageThresholdValue=%d in reg", threshold);
  } else {
    threshold = inf.Int(I, u"Threshold", 127);
    if (threshold) log.Info("set to ImageThresholdValue=%d in inf", threshold);
  }
  // TwoColor is read only for two-colour printers; otherwise it is 0 regardless of the INF.
  twoColor = capRec2Color ? inf.Int(I, u"TwoColor", 0) : 0;
  magnification = inf.Int(I, u"Magnification", 100);
  if (magnification != 100) log.Info("set to m_nImageMagnification=%d in inf", magnification);
  fitToRecLineWidth = inf.Int(I, u"FitToRecLineWidth", 0);
  log.Info("set to FitToRecLineWidth=%d in inf", fitToRecLineWidth);

  useNvImage = inf.Int(u"NVImage", u"UseNVImage", 0);
  log.Info("set to UserNVImage=%d in inf", useNvImage);
  nvImageAlignment = inf.Int(u"NVImage", u"NVImageAlignment", -2);
  log.Info("set to m_NVImageAlignment=%d in inf", nvImageAlignment);
  downloadAfterDelete = inf.Int(u"NVImage", u"DownloadAfterDelete", 0);
  log.Info("set to DownloadAfterDelete=%d in inf", downloadAfterDelete);
  qrBarWidth = plain(u"QRCode", u"BarWidth", 0, "set to QRCodeBarWidth=%d in inf");
  qrEccLevel = inf.Int(u"QRCode", u"EccLevel", 3);
  if (qrEccLevel != 3) log.Info("set to QRCodeEccLevel=%d in inf", qrEccLevel);
  (void)reg;
  (void)name;
  return 0;
}

// Reads the drawer's own key, then follows its "POSPrinter" value to the printer's key for the INF
// path, log switch, connection and version.
int CCashDrawerConfig::RegistryLoad(const krv::Registry& reg, const XStringW& name, const CSOLog& log) {
  std::u16string key = krvcfg::DeviceKey(u"CashDrawer", name.ToStd());
  // Returning here leaves port and every other field as they were, because the reset happens only
  // after the drawer's own values are read.
  if (key.empty()) return opos::OPOS_E_ILLEGAL;
  deviceDesc = RegText(reg, key, u"DeviceDesc");
  deviceName = RegText(reg, key, u"DeviceName");
  ldn = RegText(reg, key, u"LDN");
  if (auto v = reg.GetString(key, u"Description")) description = XStringW(*v);
  pulseOnTime = RegTextInt(reg, key, u"PulseOnTime");
  pulseOffTime = RegTextInt(reg, key, u"PulseOffTime");
  log.Info("PulseOnTime=%d, PulseOffTime=%d", pulseOnTime, pulseOffTime);
  connectorPinNo = RegTextInt(reg, key, u"ConnectorPinNo");
  openLevel = RegTextInt(reg, key, u"OpenLevel");
  log.Info("ConnectorPinNo=%d, OpenLevel=%d", connectorPinNo, openLevel);
  printerName = RegText(reg, key, u"POSPrinter");

  // The printer's name from the drawer's key selects the second key; an empty or unusable name
  // returns illegal with port already reset but the drawer fields filled.
  std::u16string printerKey = krvcfg::DeviceKey(u"POSPrinter", printerName.ToStd());
  port = SPortConfig();
  if (printerKey.empty()) return opos::OPOS_E_ILLEGAL;
  infPath = RegText(reg, printerKey, u"inf");
  installDir = XStringW::FromUtf8(krv::ParentPath(infPath.ToUtf8()));
  logSwitch = RegDword(reg, printerKey, u"Log", 0);
  krvcfg::ReadConnectionValues(reg, printerKey, false, port, log);
  capPowerReporting = opos::OPOS_PR_STANDARD;
  if (auto v = reg.GetString(printerKey, u"Version"))
    serviceObjectVersion = krvcfg::VersionToServiceObjectVersion(*v);
  // Only the printer's port name decides success; an empty deviceName or LDN does not fail the
  // load.
  return port.portName.IsEmpty() ? opos::OPOS_E_ILLEGAL : 0;
}

// Needs installDir from RegistryLoad; poscash.inf is looked up in the printer's install directory,
// and missing keys fall back to the same timeout defaults as the printer.
void CCashDrawerConfig::InfLoad() {
  CInf inf(krv::JoinPath(ToFile(installDir), "poscash.inf"));
  openCheck = inf.Int(u"SPECIALFUNC", u"OpenCheck", 0);
  sequence = inf.Int(u"SPECIALFUNC", u"Sequence", 0);
  port.connectTimeout = inf.Int(u"DETAIL", u"TcpTimeout", 2500);
  port.pingTimeout = inf.Int(u"DETAIL", u"ConnTimeout", 1000);
  port.pingCount = inf.Int(u"DETAIL", u"ConnRetryCount", 3);
  port.readTimeout = inf.Int(u"DETAIL", u"ReadTimeout", 200);
}
