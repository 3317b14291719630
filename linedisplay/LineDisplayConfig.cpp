// LineDisplayConfig.cpp — the registry load and INF load of a LineDisplay logical device.
#include <algorithm>

#include "linedisplay/LineDisplay.h"
#include "platform/CodePage.h"
#include "platform/Profile.h"
#include "platform/Registry.h"
#include "posprinter/OposConst.h"

using namespace opos;
using namespace krvdisp;

namespace {

// Profile reads on one file.
class CInf {
 public:
  // CInf keeps no values of its own; each Int or Str call is a separate profile read of the file
  // whose path it was given.
  explicit CInf(std::string file) : m_file(std::move(file)) {}
  // The default is handed to the profile read, so a missing key yields def: 0 unless the caller
  // passes another, as PREDEFINE does with 1.
  int Int(const char16_t* section, const char16_t* key, int def = 0) const {
    return krv::GetPrivateProfileInt(m_file, section, key, def);
  }
  XStringW Str(const char16_t* section, const char16_t* key) const {
    std::u16string v = krv::GetPrivateProfileString(m_file, section, key, u"");
    // Longer values are cut to 511 characters, so a 600-character CharacterSetList keeps only its
    // first 511.
    if (v.size() > 511) v.resize(511);  // the 512-character read buffer
    return XStringW(v);
  }

 private:
  std::string m_file;
};

}  // namespace

// When the ANSI conversion fails, the UTF-8 bytes are returned instead, so the text is never
// dropped.
XStringA CLineDisplay::ToAnsi(const XStringW& text) {
  std::string out;
  if (!krv::WideToMultiByte(krv::AnsiCodePage(), text.ToStd(), out)) return XStringA(text.ToUtf8());
  return XStringA(out);
}

// This is the reverse of ToAnsi: bytes that do not decode in the ANSI code page are read as UTF-8
// instead.
XStringW CLineDisplay::FromAnsi(const XStringA& text) {
  std::u16string out;
  if (!krv::MultiByteToWide(krv::AnsiCodePage(), text.ToStd(), out)) return XStringW::FromUtf8(text.ToStd());
  return XStringW(out);
}

// ResultCode is reset first, so the load returns OPOS_SUCCESS, or OPOS_E_ILLEGAL with an extended
// code of 0 on any failure.
int32_t CLineDisplay::APS_RegistryLoad() {
  Fail(OPOS_SUCCESS);
  krv::Registry reg = krv::Registry::Default();
  const std::u16string key = krvcfg::DeviceKey(u"LineDisplay", m_deviceName.ToStd());
  // An empty key stops the load before any value is read.
  if (key.empty()) return Fail(OPOS_E_ILLEGAL);
  m_deviceDescription = ToAnsi(krvcfg::RegText(reg, key, u"DeviceDesc"));
  m_deviceNameProp = ToAnsi(krvcfg::RegText(reg, key, u"DeviceName"));
  m_ldn = ToAnsi(krvcfg::RegText(reg, key, u"LDN"));
  m_serviceObjectDescription = ToAnsi(krvcfg::RegText(reg, key, u"Description"));
  m_model = static_cast<int32_t>(krvcfg::RegDword(reg, key, u"Model", 0));
  // TowerPrinter stays wide because it is used below as a device name for the POSPrinter key
  // lookup.
  m_towerPrinter = krvcfg::RegText(reg, key, u"TowerPrinter");

  // A display on a printer's display port uses the printer's connection values.
  std::u16string portKey = key;
  // Any non-empty TowerPrinter makes WriteBuf wrap every write in the relay prefix and suffix.
  m_bRelay = !m_towerPrinter.IsEmpty();
  if (m_bRelay) {
    m_log.Info("Display connect on Tower Printer<%s>", m_towerPrinter);
    // The connection values then come from the POSPrinter key of that printer, not from the
    // display's own key.
    portKey = krvcfg::DeviceKey(u"POSPrinter", m_towerPrinter.ToStd());
  }
  // The port is reset before reading, so values from an earlier load cannot survive when the new
  // key lacks them or portKey is empty.
  m_port = SPortConfig();
  if (!portKey.empty()) krvcfg::ReadConnectionValues(reg, portKey, true, m_port, m_log);

  // All four values are required. An empty m_infPath fails the load here as well, and so does a
  // portValue that ReadConnectionValues left empty.
  if (m_port.portValue.IsEmpty() || m_deviceNameProp.IsEmpty() || m_infPath.IsEmpty() || m_model == 0) {
    m_log.Error("APS_RegistryLoad: Port, DeviceName, inf or Model missing");
    return Fail(OPOS_E_ILLEGAL);
  }
  return m_resultCode;
}

// A key missing from the INF reads as 0, so a capability absent from the file is off.
int32_t CLineDisplay::APS_INFLoad() {
  Fail(OPOS_SUCCESS);
  const CInf inf(krv::NormalizeSeparators(m_infPath.ToUtf8()));
  m_capCompareFirmwareVersion = inf.Int(u"COMMON", u"CapCompareFirmwareVersion");
  m_capStatisticsReporting = inf.Int(u"COMMON", u"CapStatisticsRporting");
  m_capUpdateFirmware = inf.Int(u"COMMON", u"CapUpdateFirmware");
  m_capUpdateStatistics = inf.Int(u"COMMON", u"CapUpdateStatistics");
  m_capPowerReporting = inf.Int(u"COMMON", u"CapPowerReporting");

  m_customGlyphList = ToAnsi(inf.Str(u"DISPLAY", u"CustomGlyphList"));
  m_screenModeList = ToAnsi(inf.Str(u"DISPLAY", u"ScreenModeList"));
  m_characterSetList = ToAnsi(krvcfg::DropParenthesised(inf.Str(u"DISPLAY", u"CharacterSetList")));

  m_columns = inf.Int(u"DISPLAY", u"Columns");
  m_deviceBrightness = inf.Int(u"DISPLAY", u"DeviceBrightness");
  m_deviceColumns = inf.Int(u"DISPLAY", u"DeviceColumns");
  m_deviceDescriptors = inf.Int(u"DISPLAY", u"DeviceDescriptors");
  m_deviceRows = inf.Int(u"DISPLAY", u"DeviceRows");
  m_deviceWindows = inf.Int(u"DISPLAY", u"DeviceWindows");
  m_rows = inf.Int(u"DISPLAY", u"Rows");
  m_cursorType = inf.Int(u"DISPLAY", u"CursorType");
  m_glyphHeight = inf.Int(u"DISPLAY", u"GlyphHeight");
  m_glyphWidth = inf.Int(u"DISPLAY", u"GlyphWidth");
  m_mapCharacterSet = inf.Int(u"DISPLAY", u"MapCharacterSet");
  m_maximumX = inf.Int(u"DISPLAY", u"MaximumX");
  m_maximumY = inf.Int(u"DISPLAY", u"MaximumY");
  m_screenMode = inf.Int(u"DISPLAY", u"ScreenMode");

  m_capBlink = inf.Int(u"DISPLAY", u"CapBlink");
  // BlinkRate is read only when CapBlink is set; otherwise it is forced to 0.
  m_blinkRate = m_capBlink ? inf.Int(u"DISPLAY", u"BlinkRate") : 0;
  // The blink level sent with blinking output is BlinkRate / 50, truncated: 250 gives 5, 120 gives
  // 2, and anything below 50 gives 0.
  m_blinkLevel = static_cast<uint8_t>(m_blinkRate / 50);
  m_capBrightness = inf.Int(u"DISPLAY", u"CapBrightness");
  m_capCharacterSet = inf.Int(u"DISPLAY", u"CapCharacterSet");
  m_capDescriptors = inf.Int(u"DISPLAY", u"CapDescriptors");
  m_capHMarquee = inf.Int(u"DISPLAY", u"CapHMarquee");
  m_capICharWait = inf.Int(u"DISPLAY", u"CapICharWait");
  m_capVMarquee = inf.Int(u"DISPLAY", u"CapVMarquee");
  m_capBlinkRate = inf.Int(u"DISPLAY", u"CapBlinkRate");
  m_capCursorType = inf.Int(u"DISPLAY", u"CapCursorType");
  m_capCustomGlyph = inf.Int(u"DISPLAY", u"CapCustomGlyph");
  m_capReadBack = inf.Int(u"DISPLAY", u"CapReadBack");
  m_capReverse = inf.Int(u"DISPLAY", u"CapReverse");
  m_capBitmap = inf.Int(u"DISPLAY", u"CapBitmap");
  m_capMapCharacterSet = inf.Int(u"DISPLAY", u"CapMapCharacterSet");
  m_capScreenMode = inf.Int(u"DISPLAY", u"CapScreenMode");

  // PREDEFINE defaults to 1, which fixes the DirectIO command numbers; the other three keys
  // default to 0.
  m_predefine = inf.Int(u"DIRECTIO", u"PREDEFINE", 1);
  m_directOutput = inf.Int(u"DIRECTIO", u"DIRECTOUTPUT");
  m_internationalChar = inf.Int(u"DIRECTIO", u"INTERNATIONALCHAR");
  m_displayBitmapNum = inf.Int(u"SPECIALFUNC", u"DISPLAYBITMAPNUM");

  // The geometry sizes every window buffer and divides cursor arithmetic: a size the buffers
  // cannot hold, or of 0, is a broken INF.
  auto inCells = [](int v) { return v >= 1 && v <= kMaxCells; };
  // For example, Rows 2, Columns 20, DeviceRows 2, DeviceColumns 20 and DeviceWindows 1 pass.
  // Columns 0 or 600 fails, and GlyphWidth 9 fails only when CapCustomGlyph is set.
  if (!inCells(m_rows) || !inCells(m_columns) || !inCells(m_deviceRows) || !inCells(m_deviceColumns) ||
      m_deviceWindows < 1 || (m_capCustomGlyph && (m_glyphWidth < 1 || m_glyphWidth > 8))) {
    m_log.Error("APS_INFLoad: Rows=%d, Columns=%d, DeviceRows=%d, DeviceColumns=%d, DeviceWindows=%d, GlyphWidth=%d",
                static_cast<int>(m_rows), static_cast<int>(m_columns), m_deviceRows, m_deviceColumns, m_deviceWindows,
                m_glyphWidth);
    return Fail(OPOS_E_ILLEGAL);
  }

  // The CharacterSet is applied as an internal set. If it is refused, its ResultCode is returned
  // and the window, cursor and State fields below stay unset.
  if (DoCharacterSet(inf.Int(u"DISPLAY", u"CharacterSet"), true) != 0) return m_resultCode;

  // Window 0 is selected, and the cursor, marquee and wait values are zeroed; CursorUpdate becomes
  // 1.
  m_currentWindow = 0;
  m_cursorColumn = 0;
  m_cursorRow = 0;
  m_cursorUpdate = 1;
  m_interCharacterWait = 0;
  m_marqueeRepeatWait = 0;
  m_marqueeType = 0;
  m_marqueeUnitWait = 0;
  m_marqueeFormat = 0;
  // Both flags start set so that ChangeDisplayProperties sends the cursor type and position with
  // the first output.
  m_bCursorTypeChanged = true;
  m_bCursorPositionChanged = true;
  m_state = OPOS_S_IDLE;
  // This is the CheckHealthText property value until a CheckHealth call replaces it.
  m_checkHealthText = "Not Executed";
  return Fail(OPOS_SUCCESS);
}
