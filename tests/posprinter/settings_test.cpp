// The translator's settings as the POSPrinter service fills them: values taken from a device's
// registry key and INF file (including the switches only the translation reads), the bytes a
// translation through them produces, MapMode conversion and BinaryConversion decoding.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "posprinter/PrinterConfig.h"
#include "posprinter/PrinterPrintSettings.h"
#include "printdata/PrintDataConverter.h"

using namespace krvtest;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t ESC = 0x1B;
constexpr uint8_t GS = 0x1D;
constexpr uint8_t LF = 0x0A;

Bytes Of(const CKRVQueue& q) { return Bytes(q.GetData(), q.GetData() + q.GetLength()); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}
std::string Hex(const Bytes& v) {
  std::string s;
  char buf[4];
  for (uint8_t b : v) {
    snprintf(buf, sizeof(buf), "%02X ", b);
    s += buf;
  }
  return s;
}

// Printer commands.
Bytes PrintMode(uint8_t n) { return {ESC, 0x21, n}; }
Bytes LineSpacing(uint8_t halfDots) { return {ESC, 0x33, halfDots}; }
Bytes CodePage(uint8_t n) { return {ESC, 0x74, n}; }
Bytes FeedDots(uint8_t n) { return {ESC, 0x4A, n}; }
const Bytes kPartialCut = {GS, 0x56, 0x01};
const Bytes kFormFeed = {0x0C};
const Bytes kThaiMode1 = {0x1F, 0x1F, 0x09, 0x01};

// A model INF like the shipped ones: 180 dpi, font A 12x24 (42 characters), font B 9x17 (56).
constexpr const char* kInf =
    "[POSPRINTER]\nCapRecColor=1\nCapRec2Color=1\nCapRecPapercut=1\nCapRecMarkFeed=1\nRecMobile=1\n"
    "RecLineHeight=24\nRecLineSpacing=30\nRecLineWidth=512\nRecLinesToPaperCut=4\n"
    "RecLineChars=42\nRecLineCharsList=42,56\nCharacterSet=437\nCharacterSetList=437,874,1252\n"
    "[DETAIL]\nLinecharsNormal=42\nLinecharsCompressed=56\nDotsPerNormalChar=12\nDotsPerCompressedChar=9\n"
    "DotsPerNormalCharHeight=24\nDotsPerCompressedCharHeight=17\nDPIHIGH=180\nDPIWIDTH=180\n"
    "HEADDISTANCE=96\nHEADOFFSET=20\n"
    "[SPECIALFUNC]\nFEEDCUT=0\nBLACKMARKMODEL=1\nNOTHAIMODE=%NOTHAI%\nPRINTHEAD=%PRINTHEAD%\nFULL_EJECT=1\n";

class PrinterSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name = std::string("set_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      if (c == '/') c = '_';
    dir = Root() + "/settings/" + name;
    std::filesystem::create_directories(dir);
    key = PrinterKey(name);
    reg.DeleteKey(key);
    reg.SetString(key, u"Port", u"COM3");
    reg.SetString(key, u"DeviceName", u"RCP-M1");
    reg.SetString(key, u"inf", U(dir + "/model.inf"));
    reg.SetDword(key, u"Type", 2);
  }
  // Loads the device with the INF's switches filled in, then the settings from it.
  void Load(int noThai = 0, int printHead = 0) {
    std::string text = kInf;
    text.replace(text.find("%NOTHAI%"), 8, std::to_string(noThai));
    text.replace(text.find("%PRINTHEAD%"), 11, std::to_string(printHead));
    std::ofstream(dir + "/model.inf") << text;
    ASSERT_EQ(cfg.RegistryLoad(reg, XStringW(U(name)), log), 0);
    ASSERT_EQ(cfg.InfLoad(log), 0);
    ASSERT_EQ(cfg.PropertiesLoad(reg, XStringW(U(name)), log), 0);
    settings.LoadConfig(cfg);
  }
  Bytes Translate(const std::string& text) {
    CMutexExLock lock(settings.Mutex());
    krvpd::CPrintDataConverter conv(settings);
    CKRVQueue out;
    conv.ConvertPrintData(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out);
    return Of(out);
  }

  krv::Registry reg = krv::Registry::Default();
  std::string name, dir;
  std::u16string key;
  CPrinterConfig cfg;
  CSOLog log;
  CPrinterPrintSettings settings;
};

TEST_F(PrinterSettingsTest, ConfigurationComesFromTheRegistryKeyAndTheInf) {
  Load(1, 0);
  const krvpd::CPrintDataConfig& c = settings.Config();
  EXPECT_EQ(c.m_nFontAChars, 42);
  EXPECT_EQ(c.m_nFontBChars, 56);
  EXPECT_EQ(c.m_nFontAHeight, 24);
  EXPECT_EQ(c.m_nFontBHeight, 17);
  EXPECT_EQ(c.m_nDefaultSpacing, 30);
  EXPECT_EQ(c.m_nRecLineWidth, 512);
  EXPECT_EQ(c.m_nRecLinesToPaperCut, 4);
  EXPECT_EQ(c.m_nHeadDistance, 96);
  EXPECT_EQ(c.m_nHeadOffset, 20);
  EXPECT_TRUE(c.m_bBlackMarkModel);
  EXPECT_TRUE(c.m_bThaiModeExcluded);
  EXPECT_TRUE(c.m_bRecMobile);
  EXPECT_TRUE(c.m_bFullEject);
  EXPECT_EQ(c.m_nTwoColorKind, 2);  // registry "Type" of a two-colour printer
  EXPECT_EQ(settings.State().m_nRecLineChars, 42);
  EXPECT_EQ(settings.State().m_nLineHeight, 24);
  EXPECT_EQ(settings.State().m_nLineSpacing, 30);
}

TEST_F(PrinterSettingsTest, OneColourPrinterHasNoTwoColourKindWhateverItsType) {
  reg.SetDword(key, u"Type", 1);
  Load();
  CPrinterConfig one = cfg;
  one.capRec2Color = 0;
  settings.LoadConfig(one);
  EXPECT_EQ(settings.Config().m_nTwoColorKind, 0);
}

TEST_F(PrinterSettingsTest, FontChangeWritesTheMetricsBackAndCallsTheService) {
  Load();
  int calls = 0;
  settings.SetMetricsHandler([&] { ++calls; });
  // Font B: ESC ! 1 at once; the text that follows needs no second mode command.
  EXPECT_EQ(Translate("\x1b|1fTAB\n"), Cat({PrintMode(0), PrintMode(1), {'A', 'B', LF}})) ;
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(settings.State().m_nRecLineChars, 56);
  EXPECT_EQ(settings.State().m_nLineHeight, 17);
  EXPECT_EQ(settings.State().m_nLineSpacing, 21);
  // The new spacing goes with the next print data, in half dots; font B stays selected.
  EXPECT_EQ(Translate("C\n"), Cat({PrintMode(1), LineSpacing(42), {'C', LF}}));
  // Back to font A: the default spacing again.
  EXPECT_EQ(Translate("\x1b|0fT"), Cat({PrintMode(1), PrintMode(0)}));
  EXPECT_EQ(settings.State().m_nRecLineChars, 42);
  EXPECT_EQ(settings.State().m_nLineSpacing, 30);
  EXPECT_EQ(Translate("D"), Cat({PrintMode(0), LineSpacing(60), {'D'}}));
  EXPECT_EQ(calls, 2);
}

TEST_F(PrinterSettingsTest, CharacterSetAndPendingFlagsReachThePrologue) {
  Load();
  {
    CMutexExLock lock(settings.Mutex());
    settings.SetCharacterSet(1252, 16);
    settings.State().m_bCodePageChanged = true;
    settings.State().m_nLineSpacing = 24;
    settings.State().m_bLineSpacingChanged = true;
  }
  EXPECT_EQ(Translate("A"), Cat({CodePage(16), PrintMode(0), LineSpacing(48), {'A'}}));
  // Sent once: the flags are consumed.
  EXPECT_EQ(Translate("A"), Cat({PrintMode(0), {'A'}}));
}

TEST_F(PrinterSettingsTest, ThaiPrintModeFollowsTheInfSwitch) {
  struct Case {
    int noThai;
    Bytes expected;
  } cases[] = {{0, Cat({CodePage(34), kThaiMode1, PrintMode(0)})}, {1, Cat({CodePage(34), PrintMode(0)})}};
  for (const Case& c : cases) {
    Load(c.noThai, 0);
    {
      CMutexExLock lock(settings.Mutex());
      settings.SetCharacterSet(874, 34);
      settings.State().m_bCodePageChanged = true;
    }
    EXPECT_EQ(Translate(""), c.expected) << "NOTHAIMODE=" << c.noThai << ": " << Hex(Translate(""));
  }
}

TEST_F(PrinterSettingsTest, CutFollowsBlackMarkModelAndClaimFacts) {
  struct Case {
    bool blackMark, presenter;
    Bytes expected;
  } cases[] = {
      {false, false, kPartialCut},
      {true, false, kFormFeed},
      {true, true, Cat({kFormFeed, {GS, 0x65, 0x05, 0x00}})},
  };
  for (const Case& c : cases) {
    Load();
    settings.SetClaimFacts(c.blackMark, c.presenter, false, 0);
    EXPECT_EQ(Translate("\x1b|100P"), Cat({PrintMode(0), c.expected}))
        << "black mark " << c.blackMark << ", presenter " << c.presenter;
  }
}

TEST_F(PrinterSettingsTest, PrintHeadCutFeedsHeadDistanceMinusHeadOffset) {
  Load(0, 1);
  const Bytes out = Translate("\x1b|100P");
  // 96 - 20 = 76 dots before the cut.
  const Bytes feed = FeedDots(76);
  EXPECT_NE(std::search(out.begin(), out.end(), feed.begin(), feed.end()), out.end()) << Hex(out);
}

TEST(MapModeConversion, DotsToUnitsAndBackRoundToNearest) {
  struct Case {
    int mapMode, dots, dpi, units;
  } cases[] = {
      {1, 24, 180, 24},     // dots: unchanged
      {2, 24, 180, 192},    // twips
      {3, 24, 180, 133},    // 0.001 inch: 133.3
      {4, 24, 180, 339},    // 0.01 mm: 338.67
      {2, 512, 203, 3632},  // 3631.7
      {4, 0, 180, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MapDotsToUnits(c.mapMode, c.dots, c.dpi), c.units) << c.mapMode << "/" << c.dots;
    EXPECT_EQ(MapUnitsToDots(c.mapMode, c.units, c.dpi), c.dots) << c.mapMode << "/" << c.units;
  }
  EXPECT_EQ(MapUnitsToDots(2, 100, 180), 13);  // 12.5 rounds up
  EXPECT_EQ(MapDotsToUnits(2, 24, 0), 24);     // no resolution: unchanged
}

TEST(BinaryConversionDecoding, NibbleAndDecimalForms) {
  struct Case {
    int mode;
    std::u16string in;
    bool ok;
    std::string out;
  } cases[] = {
      {1, u"3031", true, "01"},
      {1, u"1B7C", true, std::string("\x12\x73", 2)},  // only the low four bits of each character
      {1, u"1;7<", true, std::string("\x1b\x7c", 2)},  // ':'..'?' are the nibbles A..F
      {1, u"41424", true, "AB"},                        // odd last character dropped
      {1, u"", true, ""},
      {1, u"00??", true, std::string("\x00\xff", 2)},
      {2, u"065066067", true, "ABC"},
      {2, u"0000", true, std::string("\x00", 1)},       // a remainder is dropped
      {2, u"255", true, "\xff"},
      {2, u"02712", true, "\x1b"},
      {2, u"256", false, ""},                           // no byte is above 255
      {2, u"065999", false, ""},
      {0, u"AB", false, ""},
      {3, u"AB", false, ""},
  };
  for (const Case& c : cases) {
    std::string out = "garbage";
    EXPECT_EQ(DecodeBinaryConversion(c.mode, c.in, out), c.ok) << c.mode << " " << krv::U16ToUtf8(c.in);
    EXPECT_EQ(out, c.out) << c.mode << " " << krv::U16ToUtf8(c.in);
  }
}

}  // namespace
