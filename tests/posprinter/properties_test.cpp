// POSPrinter properties through the service object's dispatch, keyed by property index as the
// control object calls them: every settable property with its accepted and refused values and
// their side effects, the precondition results, capabilities and lists read back from the
// configuration, and a setting carried through to the bytes the virtual printer receives.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestEnv.h"
#ifdef KRV_POSCTL_PATH
#include "PosctlRunner.h"
#endif
#include "platform/Sync.h"
#include "posprinter/OposConst.h"
#include "tools/vprinter/VirtualPrinter.h"

using namespace krvtest;
using namespace opos;
using krv::vprinter::VirtualPrinter;

namespace {

constexpr int32_t kNotRead = -999;

std::string TestName() {
  std::string n = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  for (char& c : n)
    if (c == '/') c = '_';
  return n;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The shipped RCP-T1 INF with some keys changed: a cartridge sensor, two cartridges, and a
// CharacterSetList without 850 (which the printer has a table for).
std::string ModelInf(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& more = {}) {
  std::string inf = ReadFile(std::string(KRV_DATA_DIR) + "/RCP-T1.inf");
  auto set = [&inf](const std::string& key, const std::string& value) {
    size_t at = inf.find("\n" + key + "=");
    ASSERT_NE(at, std::string::npos) << key;
    size_t end = inf.find('\n', at + 1);
    inf.replace(at + 1, end - at - 1, key + "=" + value);
  };
  set("CapRecCartridgeSensor", "1");
  set("CapRecColor", "3");
  set("CharacterSetList", "437(USA),852(Latin 2),874(Thai),1252,997(Unicode),998,999");
  for (const auto& [key, value] : more) set(key, value);
  const std::string path = dir + (more.empty() ? "/props.inf" : "/props_more.inf");
  std::ofstream(path) << inf;
  return path;
}

class PropertiesTest : public ::testing::Test {
 protected:
  // Before the first fixture (and its service object) is made.
  static void SetUpTestSuite() { InstallOnce(); }
  void SetUp() override {
    InstallOnce();
    control = new CTestControl();
    ASSERT_TRUE(vp.Start());
    dev.name = "props_" + TestName();
    dev.tcpPort = vp.Port();
    WriteNetworkPrinter(dev);
    const std::string dir = Root() + "/props/" + dev.name;
    std::filesystem::create_directories(dir);
    krv::Registry::Default().SetString(PrinterKey(dev.name), u"inf", U(ModelInf(dir)));
    ASSERT_TRUE(so);
    ASSERT_EQ(so.Open(dev.name, control), OPOS_SUCCESS);
  }
  void TearDown() override {
    so.Call(u"Close");
    control->Release();
  }
  void ClaimAndEnable() {
    ASSERT_EQ(so.Call(u"ClaimDevice", {CVariant(3000)}), OPOS_SUCCESS) << MonitorLog(dev.name);
    so.Set(PIDX_DeviceEnabled, 1);
    ASSERT_EQ(so.Get(PIDX_DeviceEnabled), 1);
  }

  CTestControl* control = nullptr;
  VirtualPrinter vp;
  DeviceSpec dev;
  ServiceObject so;
};

// One SetPropertyNumber call and what it must leave behind.
struct SetCase {
  int32_t index;
  int32_t value;
  int32_t rc;
  // Property values read back afterwards (index, value).
  std::vector<std::pair<int32_t, int32_t>> reads;
};

// Runs the cases in order (each starts from what the previous ones left).
void RunTable(ServiceObject& so, const char* state, const std::vector<SetCase>& cases) {
  for (const SetCase& c : cases) {
    so.Set(c.index, c.value);
    EXPECT_EQ(so.ResultCode(), c.rc) << state << ": set " << c.index << " = " << c.value;
    EXPECT_EQ(so.ResultCodeExtended(), 0) << state << ": set " << c.index << " = " << c.value;
    for (const auto& [index, value] : c.reads)
      EXPECT_EQ(so.Get(index), value) << state << ": after set " << c.index << " = " << c.value << ", read " << index;
  }
}

TEST_F(PropertiesTest, EverySettablePropertyValidatesAndAppliesItsSideEffects) {
  ClaimAndEnable();
  const int32_t ill = OPOS_E_ILLEGAL;
  RunTable(
      so, "enabled",
      {
          // BinaryConversion 0..2.
          {PIDX_BinaryConversion, 1, 0, {{PIDX_BinaryConversion, 1}}},
          {PIDX_BinaryConversion, 2, 0, {{PIDX_BinaryConversion, 2}}},
          {PIDX_BinaryConversion, 3, ill, {{PIDX_BinaryConversion, 2}}},
          {PIDX_BinaryConversion, -1, ill, {{PIDX_BinaryConversion, 2}}},
          {PIDX_BinaryConversion, 0, 0, {{PIDX_BinaryConversion, 0}}},
          // AsyncMode, FlagWhenIdle: stored.
          {PIDXPtr_AsyncMode, 1, 0, {{PIDXPtr_AsyncMode, 1}}},
          {PIDXPtr_AsyncMode, 0, 0, {{PIDXPtr_AsyncMode, 0}}},
          {PIDXPtr_FlagWhenIdle, 0, 0, {{PIDXPtr_FlagWhenIdle, 0}}},
          // CharacterSet: listed values only, and only those with a printer table.
          {PIDXPtr_CharacterSet, 1252, 0, {{PIDXPtr_CharacterSet, 1252}}},
          {PIDXPtr_CharacterSet, 850, ill, {{PIDXPtr_CharacterSet, 1252}}},  // printer has it, list has not
          {PIDXPtr_CharacterSet, 12345, ill, {{PIDXPtr_CharacterSet, 1252}}},
          {PIDXPtr_CharacterSet, 999, 0, {{PIDXPtr_CharacterSet, 999}}},
          {PIDXPtr_CharacterSet, 997, 0, {{PIDXPtr_CharacterSet, 997}}},
          {PIDXPtr_CharacterSet, 852, 0, {{PIDXPtr_CharacterSet, 852}}},
          {PIDXPtr_CharacterSet, 437, 0, {{PIDXPtr_CharacterSet, 437}}},
          // RecLineChars: at least 10; above the normal font's 42 the compressed font's metrics;
          // above the compressed font's 56 reported with 106, yet the value takes effect.
          {PIDXPtr_RecLineChars, 5, 0, {{PIDXPtr_RecLineChars, 10}, {PIDXPtr_RecLineHeight, 24}}},
          {PIDXPtr_RecLineChars, 50, 0,
           {{PIDXPtr_RecLineChars, 50}, {PIDXPtr_RecLineHeight, 17}, {PIDXPtr_RecLineSpacing, 21}}},
          {PIDXPtr_RecLineChars, 60, ill,
           {{PIDXPtr_RecLineChars, 60}, {PIDXPtr_RecLineHeight, 17}, {PIDXPtr_RecLineSpacing, 21}}},
          {PIDXPtr_RecLineChars, 42, 0,
           {{PIDXPtr_RecLineChars, 42}, {PIDXPtr_RecLineHeight, 24}, {PIDXPtr_RecLineSpacing, 30}}},
          // RecLineSpacing: clamped to 12..50 dots.
          {PIDXPtr_RecLineSpacing, 100, 0, {{PIDXPtr_RecLineSpacing, 50}}},
          {PIDXPtr_RecLineSpacing, 5, 0, {{PIDXPtr_RecLineSpacing, 12}}},
          {PIDXPtr_RecLineSpacing, 24, 0, {{PIDXPtr_RecLineSpacing, 24}}},
          // RecLineHeight: follows the font; the value is not kept and the spacing is reset.
          {PIDXPtr_RecLineHeight, 99, 0, {{PIDXPtr_RecLineHeight, 24}, {PIDXPtr_RecLineSpacing, 30}}},
          // MapMode 1..4: the metrics are read in the new unit (180 dpi both ways).
          {PIDXPtr_MapMode, 2, 0,
           {{PIDXPtr_MapMode, 2}, {PIDXPtr_RecLineHeight, 192}, {PIDXPtr_RecLineSpacing, 240},
            {PIDXPtr_RecLineWidth, 4096}}},
          {PIDXPtr_RecLineSpacing, 192, 0, {{PIDXPtr_RecLineSpacing, 192}}},  // 24 dots in twips
          {PIDXPtr_MapMode, 3, 0,
           {{PIDXPtr_RecLineHeight, 133}, {PIDXPtr_RecLineSpacing, 133}, {PIDXPtr_RecLineWidth, 2844}}},
          {PIDXPtr_MapMode, 4, 0,
           {{PIDXPtr_RecLineHeight, 339}, {PIDXPtr_RecLineSpacing, 339}, {PIDXPtr_RecLineWidth, 7225}}},
          {PIDXPtr_MapMode, 0, ill, {{PIDXPtr_MapMode, 4}}},
          {PIDXPtr_MapMode, 5, ill, {{PIDXPtr_MapMode, 4}}},
          {PIDXPtr_MapMode, 1, 0,
           {{PIDXPtr_RecLineHeight, 24}, {PIDXPtr_RecLineSpacing, 24}, {PIDXPtr_RecLineWidth, 512}}},
          // RecLetterQuality, RotateSpecial: stored.
          {PIDXPtr_RecLetterQuality, 1, 0, {{PIDXPtr_RecLetterQuality, 1}}},
          {PIDXPtr_RecLetterQuality, 0, 0, {{PIDXPtr_RecLetterQuality, 0}}},
          {PIDXPtr_RotateSpecial, 2, 0, {{PIDXPtr_RotateSpecial, 2}}},
          {PIDXPtr_RotateSpecial, 1, 0, {{PIDXPtr_RotateSpecial, 1}}},
          // CartridgeNotify: never while enabled.
          {PIDXPtr_CartridgeNotify, 1, ill, {{PIDXPtr_CartridgeNotify, 0}}},
          // RecCurrentCartridge: a value sharing a bit with CapRecColor (3).
          {PIDXPtr_RecCurrentCartridge, 2, 0,
           {{PIDXPtr_RecCurrentCartridge, 2}, {PIDXPtr_RecCartridgeState, PTR_CART_UNKNOWN}}},
          {PIDXPtr_RecCurrentCartridge, 4, ill, {{PIDXPtr_RecCurrentCartridge, 2}}},
          {PIDXPtr_RecCurrentCartridge, 1, 0, {{PIDXPtr_RecCurrentCartridge, 1}}},
          // Page-mode values.
          {PIDXPtr_PageModeHorizontalPosition, 100, 0, {{PIDXPtr_PageModeHorizontalPosition, 100}}},
          {PIDXPtr_PageModeHorizontalPosition, -1, ill, {{PIDXPtr_PageModeHorizontalPosition, 100}}},
          {PIDXPtr_PageModeVerticalPosition, 40, 0, {{PIDXPtr_PageModeVerticalPosition, 40}}},
          {PIDXPtr_PageModeVerticalPosition, -5, ill, {{PIDXPtr_PageModeVerticalPosition, 40}}},
          {PIDXPtr_PageModePrintDirection, 2, 0, {{PIDXPtr_PageModePrintDirection, 2}}},
          {PIDXPtr_PageModePrintDirection, 0, ill, {{PIDXPtr_PageModePrintDirection, 2}}},
          {PIDXPtr_PageModePrintDirection, 5, ill, {{PIDXPtr_PageModePrintDirection, 2}}},
          {PIDXPtr_PageModeStation, 3, ill, {{PIDXPtr_PageModeStation, 2}}},
          {PIDXPtr_PageModeStation, 2, 0, {{PIDXPtr_PageModeStation, 2}}},
          // Common properties: FreezeEvents stored, PowerNotify refused while enabled.
          {PIDX_FreezeEvents, 1, 0, {{PIDX_FreezeEvents, 1}}},
          {PIDX_FreezeEvents, 0, 0, {{PIDX_FreezeEvents, 0}}},
          {PIDX_PowerNotify, 1, ill, {{PIDX_PowerNotify, 0}}},
      });

  // Disabled (still claimed): the settings that are refused while enabled.
  so.Set(PIDX_DeviceEnabled, 0);
  RunTable(so, "claimed",
           {
               {PIDXPtr_CartridgeNotify, 1, 0, {{PIDXPtr_CartridgeNotify, 1}}},  // CapRecCartridgeSensor 1
               {PIDXPtr_CartridgeNotify, 2, ill, {{PIDXPtr_CartridgeNotify, 1}}},
               {PIDXPtr_CartridgeNotify, 0, 0, {{PIDXPtr_CartridgeNotify, 0}}},
               {PIDX_PowerNotify, 2, ill, {{PIDX_PowerNotify, 0}}},
               {PIDX_PowerNotify, 1, 0, {{PIDX_PowerNotify, 1}}},
               {PIDX_PowerNotify, 0, 0, {{PIDX_PowerNotify, 0}}},
           });

  const std::string log = MonitorLog(dev.name);
  EXPECT_TRUE(LogHasInOrder(log, {"Set Property : PropIndex = 8016, value : 50", "m_ctlPosPrinter1.SetRecLineChars(50);",
                                  "Set Property : Characeter line number = 50", "-DoRecLineChars"}))
      << log;
  EXPECT_TRUE(LogHasInOrder(log, {"m_ctlPosPrinter1.SetCharacterSet(850);",
                                  "-DoCharacterSet: < Number : 850 > is not included in CharacterSetList "}));
  EXPECT_TRUE(LogHasInOrder(log, {"m_ctlPosPrinter1.SetCharacterSet(999);",
                                  "DoCharacterSet : set value is 999. but characterset is convert 1252"}));
  for (const char* line : {"m_ctlPosPrinter1.SetRecLineSpacing(100);", "-DoRecLineSpacing",
                           "m_ctlPosPrinter1.SetRecLineHeight(99);", "-DoRecLineHeight", "m_ctlPosPrinter1.SetMapMode(2);",
                           "m_ctlPosPrinter1.SetRecLetterQuality(1);", "-DoRecLetterQuality",
                           "m_ctlPosPrinter1.SetRotateSpecial(2);", "-DoRotateSpecial",
                           "m_ctlPosPrinter1.SetCartridgeNotify(1);", "m_ctlPosPrinter1.SetRecCurrentCartridge(2);",
                           "m_ctlPosPrinter1.SetPageModeStation(3);"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(PropertiesTest, SettersNeedingAClaimedEnabledDeviceReportThePreconditionResult) {
  struct Case {
    int32_t index, value;
  } guarded[] = {{PIDXPtr_CharacterSet, 1252}, {PIDXPtr_RecLineChars, 50},     {PIDXPtr_RecLineHeight, 20},
                 {PIDXPtr_RecLineSpacing, 24}, {PIDXPtr_RecLetterQuality, 1}, {PIDXPtr_RecCurrentCartridge, 2}};
  // Opened only: 103; claimed but disabled: 105; the value stays.
  for (int32_t expected : {OPOS_E_NOTCLAIMED, OPOS_E_DISABLED}) {
    if (expected == OPOS_E_DISABLED) {
      ASSERT_EQ(so.Call(u"ClaimDevice", {CVariant(3000)}), OPOS_SUCCESS);
    }
    for (const Case& c : guarded) {
      const int32_t before = so.Get(c.index);
      so.Set(c.index, c.value);
      EXPECT_EQ(so.ResultCode(), expected) << c.index;
      EXPECT_EQ(so.Get(c.index), before) << c.index;
    }
  }
  EXPECT_NE(MonitorLog(dev.name).find("APS_CheckPreconditions error in SetCharacterSet."), std::string::npos);

  // No precondition: MapMode, RotateSpecial, BinaryConversion, the page-mode values, and
  // CartridgeNotify while disabled.
  ASSERT_EQ(so.Call(u"ReleaseDevice"), OPOS_SUCCESS);
  RunTable(so, "opened",
           {
               {PIDXPtr_MapMode, 2, 0, {{PIDXPtr_MapMode, 2}, {PIDXPtr_RecLineWidth, 4096}}},
               {PIDXPtr_RotateSpecial, 3, 0, {{PIDXPtr_RotateSpecial, 3}}},
               {PIDX_BinaryConversion, 1, 0, {{PIDX_BinaryConversion, 1}}},
               {PIDXPtr_PageModePrintDirection, 3, 0, {{PIDXPtr_PageModePrintDirection, 3}}},
               {PIDXPtr_CartridgeNotify, 1, 0, {{PIDXPtr_CartridgeNotify, 1}}},
           });
}

TEST_F(PropertiesTest, StringSettersAcceptOnlyThePrintArea) {
  so.Call(u"SetPropertyString", {CVariant(PIDXPtr_PageModeArea), CVariant(u"100,100")});
  EXPECT_EQ(so.ResultCode(), OPOS_E_ILLEGAL);
  EXPECT_EQ(so.GetString(PIDXPtr_PageModeArea), "512,1662");
  so.Call(u"SetPropertyString", {CVariant(PIDX_DeviceName), CVariant(u"other")});
  EXPECT_EQ(so.ResultCode(), OPOS_E_ILLEGAL);
  EXPECT_EQ(so.GetString(PIDX_DeviceName), "RCP-T1");
  so.Call(u"SetPropertyString", {CVariant(PIDXPtr_PageModePrintArea), CVariant(u"0,0,256,800")});
  EXPECT_EQ(so.ResultCode(), OPOS_SUCCESS);
  EXPECT_EQ(so.GetString(PIDXPtr_PageModePrintArea), "0,0,256,800");
}

TEST_F(PropertiesTest, CapabilitiesAndListsComeFromTheConfiguration) {
  const std::pair<int32_t, int32_t> numbers[] = {
      {PIDX_CapPowerReporting, OPOS_PR_STANDARD},
      {PIDX_CapStatisticsReporting, 1},
      {PIDX_CapUpdateStatistics, 0},
      {PIDX_CapCompareFirmwareVersion, 0},
      {PIDX_CapUpdateFirmware, 0},
      {PIDX_BinaryConversion, 0},
      {PIDX_PowerState, OPOS_PS_UNKNOWN},
      {PIDX_OutputID, 0},
      {PIDXPtr_MapMode, 1},
      {PIDXPtr_ErrorLevel, 1},
      {PIDXPtr_ErrorStation, 0},
      {PIDXPtr_RotateSpecial, 1},
      {PIDXPtr_RecCartridgeState, PTR_CART_UNKNOWN},
      {PIDXPtr_RecCurrentCartridge, 1},
      {PIDXPtr_CharacterSet, 437},
      {PIDXPtr_RecLineChars, 42},
      {PIDXPtr_RecLineHeight, 24},
      {PIDXPtr_RecLineSpacing, 30},
      {PIDXPtr_RecLineWidth, 512},
      {PIDXPtr_RecLinesToPaperCut, 4},
      {PIDXPtr_RecSidewaysMaxChars, 56},
      {PIDXPtr_RecSidewaysMaxLines, 21},
      {PIDXPtr_MapCharacterSet, 1},
      {PIDXPtr_PageModeDescriptor, 7},
      {PIDXPtr_PageModeStation, 2},
      {PIDXPtr_PageModePrintDirection, 1},
      {PIDXPtr_CapConcurrentJrnRec, 0},
      {PIDXPtr_CapConcurrentJrnSlp, 0},
      {PIDXPtr_CapConcurrentRecSlp, 0},
      {PIDXPtr_CapCoverSensor, 1},
      {PIDXPtr_CapRec2Color, 0},
      {PIDXPtr_CapRecBarCode, 1},
      {PIDXPtr_CapRecBitmap, 1},
      {PIDXPtr_CapRecBold, 1},
      {PIDXPtr_CapRecDhigh, 1},
      {PIDXPtr_CapRecDwide, 1},
      {PIDXPtr_CapRecDwideDhigh, 1},
      {PIDXPtr_CapRecEmptySensor, 1},
      {PIDXPtr_CapRecItalic, 0},
      {PIDXPtr_CapRecLeft90, 1},
      {PIDXPtr_CapRecNearEndSensor, 1},
      {PIDXPtr_CapRecPapercut, 1},
      {PIDXPtr_CapRecPresent, 1},
      {PIDXPtr_CapRecRight90, 1},
      {PIDXPtr_CapRecRotate180, 1},
      {PIDXPtr_CapRecStamp, 0},
      {PIDXPtr_CapRecUnderline, 1},
      {PIDXPtr_CapCharacterSet, 997},
      {PIDXPtr_CapTransaction, 1},
      {PIDXPtr_CapRecCartridgeSensor, 1},
      {PIDXPtr_CapRecColor, 3},
      {PIDXPtr_CapRecMarkFeed, 0},
      {PIDXPtr_CapMapCharacterSet, 1},
      {PIDXPtr_CapConcurrentPageMode, 0},
      {PIDXPtr_CapRecPageMode, 1},
      {PIDXPtr_CapSlpPageMode, 0},
      {PIDXPtr_CapRecRuledLine, 0},
      {PIDXPtr_CapSlpRuledLine, 0},
      {8006, 0},  // journal station properties are not answered
      {123456, 0},
  };
  for (const auto& [index, value] : numbers) EXPECT_EQ(so.Get(index), value) << index;

  const std::pair<int32_t, const char*> strings[] = {
      {PIDX_CheckHealthText, "Not Executed"},
      {PIDX_DeviceDescription, "KORVANE RCP-T1"},
      {PIDX_DeviceName, "RCP-T1"},
      {PIDX_ServiceObjectDescription, "KORVANE POSPrinter Service Object"},
      {PIDXPtr_CharacterSetList, "437,852,874,1252,997,998,999"},
      {PIDXPtr_JrnLineCharsList, ""},
      {PIDXPtr_RecLineCharsList, "42,56"},
      {PIDXPtr_SlpLineCharsList, ""},
      {PIDXPtr_ErrorString, ""},
      {PIDXPtr_FontTypefaceList, ""},
      {PIDXPtr_RecBarCodeRotationList, "0,R90,L90,180"},
      {PIDXPtr_SlpBarCodeRotationList, ""},
      {PIDXPtr_RecBitmapRotationList, "0,R90,L90,180"},
      {PIDXPtr_SlpBitmapRotationList, ""},
      {PIDXPtr_PageModeArea, "512,1662"},
      {PIDXPtr_PageModePrintArea, "0,0,512,1662"},
  };
  for (const auto& [index, value] : strings) EXPECT_EQ(so.GetString(index), value) << index;
}

// Whole path: a property set through the dispatch reaches the printer with the next print data.
TEST_F(PropertiesTest, CharacterSetAndLineSpacingReachThePrinterWithTheNextPrintData) {
  ClaimAndEnable();
  so.Set(PIDXPtr_CharacterSet, 999);  // ANSI code page 1252 → printer table 16
  ASSERT_EQ(so.ResultCode(), OPOS_SUCCESS);
  so.Set(PIDXPtr_MapMode, 2);
  so.Set(PIDXPtr_RecLineSpacing, 192);  // 24 dots in twips
  ASSERT_EQ(so.ResultCode(), OPOS_SUCCESS);
  const int32_t rc = so.Call(u"PrintNormal", {CVariant(int32_t{2}), CVariant(u"AB\n")});
  if (rc == OPOS_E_ILLEGAL && MonitorLog(dev.name).find("PrintNormal") == std::string::npos)
    GTEST_SKIP() << "PrintNormal is not available yet";
  ASSERT_EQ(rc, OPOS_SUCCESS) << MonitorLog(dev.name);
  const std::vector<uint8_t> codePage = {0x1B, 0x74, 0x10}, spacing = {0x1B, 0x33, 0x30}, text = {'A', 'B', 0x0A};
  std::vector<uint8_t> all;
  for (int i = 0; i < 250; ++i) {
    all.clear();
    for (const auto& chunk : vp.ReceivedChunks()) all.insert(all.end(), chunk.bytes.begin(), chunk.bytes.end());
    if (std::search(all.begin(), all.end(), text.begin(), text.end()) != all.end()) break;
    krv::SleepMs(20);
  }
  auto at = [&all](const std::vector<uint8_t>& b) { return std::search(all.begin(), all.end(), b.begin(), b.end()); };
  ASSERT_NE(at(text), all.end());
  EXPECT_NE(at(codePage), all.end());
  EXPECT_NE(at(spacing), all.end());
  EXPECT_LT(at(codePage), at(text));
  EXPECT_LT(at(spacing), at(text));
}

// Bytes the virtual printer received after the first `from` bytes, once they hold `text`.
std::vector<uint8_t> ReceivedAfter(const VirtualPrinter& vp, size_t from, const std::vector<uint8_t>& text) {
  std::vector<uint8_t> all;
  for (int i = 0; i < 250; ++i) {
    all.clear();
    for (const auto& chunk : vp.ReceivedChunks()) all.insert(all.end(), chunk.bytes.begin(), chunk.bytes.end());
    if (all.size() > from && std::search(all.begin() + from, all.end(), text.begin(), text.end()) != all.end()) break;
    krv::SleepMs(20);
  }
  return all.size() > from ? std::vector<uint8_t>(all.begin() + from, all.end()) : std::vector<uint8_t>();
}

size_t ReceivedCount(const VirtualPrinter& vp) {
  size_t n = 0;
  for (const auto& chunk : vp.ReceivedChunks()) n += chunk.bytes.size();
  return n;
}

bool Has(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Each CharacterSet selects its printer code table with the next print data.
TEST_F(PropertiesTest, CharacterSetSelectsThePrinterCodeTable) {
  struct Case {
    int32_t characterSet;
    std::vector<uint8_t> command;  // empty: no code table command at all
  } cases[] = {
      {852, {0x1B, 0x74, 18}}, {874, {0x1B, 0x74, 34}}, {1252, {0x1B, 0x74, 16}}, {998, {0x1B, 0x74, 0}},
      {999, {0x1B, 0x74, 16}},  // ANSI code page 1252
      {437, {0x1B, 0x74, 0}},  {997, {}},  // UTF-8: no code table
  };
  ClaimAndEnable();
  const std::vector<uint8_t> text = {'A', 'B', 0x0A};
  for (const Case& c : cases) {
    so.Set(PIDXPtr_CharacterSet, c.characterSet);
    ASSERT_EQ(so.ResultCode(), OPOS_SUCCESS) << c.characterSet;
    const size_t before = ReceivedCount(vp);
    ASSERT_EQ(so.Call(u"PrintNormal", {CVariant(int32_t{2}), CVariant(u"AB\n")}), OPOS_SUCCESS);
    const std::vector<uint8_t> got = ReceivedAfter(vp, before, text);
    ASSERT_TRUE(Has(got, text)) << c.characterSet;
    if (c.command.empty())
      EXPECT_FALSE(Has(got, {0x1B, 0x74})) << c.characterSet;
    else
      EXPECT_TRUE(Has(got, c.command)) << c.characterSet;
  }
}

// A font change inside the print data comes back as RecLineChars and line metrics, also when
// the asynchronous print thread translates it.
TEST_F(PropertiesTest, FontChangeInPrintDataUpdatesTheLineProperties) {
  ClaimAndEnable();
  so.Set(PIDXPtr_MapMode, 2);
  struct Case {
    bool async;
    const char16_t* data;
    int32_t chars, height, spacing;  // spacing and height in twips (180 dpi)
  } cases[] = {
      {false, u"\x1b|1fTB\n", 56, 136, 168},  // font B: 17 dots, spacing 17 + 4
      {false, u"\x1b|0fTA\n", 42, 192, 240},  // font A: 24 dots, the default 30
      {true, u"\x1b|1fTB\n", 56, 136, 168},
  };
  for (const Case& c : cases) {
    so.Set(PIDXPtr_AsyncMode, c.async ? 1 : 0);
    ASSERT_EQ(so.Call(u"PrintNormal", {CVariant(int32_t{2}), CVariant(c.data)}), OPOS_SUCCESS);
    // Read while the print thread may still be translating.
    int32_t chars = 0;
    for (int i = 0; i < 250 && (chars = so.Get(PIDXPtr_RecLineChars)) != c.chars; ++i) krv::SleepMs(20);
    EXPECT_EQ(chars, c.chars);
    EXPECT_EQ(so.Get(PIDXPtr_RecLineHeight), c.height);
    EXPECT_EQ(so.Get(PIDXPtr_RecLineSpacing), c.spacing);
  }
  // ValidateData translates without keeping anything: the font B metrics stay.
  for (int i = 0; i < 500 && so.Get(PIDX_State) != OPOS_S_IDLE; ++i) krv::SleepMs(20);
  EXPECT_EQ(so.Call(u"ValidateData", {CVariant(int32_t{2}), CVariant(u"\x1b|0fTA\n")}), OPOS_SUCCESS);
  EXPECT_EQ(so.Get(PIDXPtr_RecLineChars), 56);
  EXPECT_EQ(so.Get(PIDXPtr_RecLineHeight), 136);
  EXPECT_EQ(so.Get(PIDXPtr_RecLineSpacing), 168);
  // The next print data carries the font B spacing (21 dots = 42 half dots).
  so.Set(PIDXPtr_AsyncMode, 0);
  for (int i = 0; i < 500 && so.Get(PIDX_State) != OPOS_S_IDLE; ++i) krv::SleepMs(20);
  const size_t before = ReceivedCount(vp);
  ASSERT_EQ(so.Call(u"PrintNormal", {CVariant(int32_t{2}), CVariant(u"C\n")}), OPOS_SUCCESS);
  const std::vector<uint8_t> got = ReceivedAfter(vp, before, {'C', 0x0A});
  EXPECT_TRUE(Has(got, {0x1B, 0x33, 42}));
}

// With font C printed in place of font B, the compressed line counts keep font A's metrics.
TEST_F(PropertiesTest, SwappedFontCKeepsTheNormalLineMetrics) {
  so.Call(u"Close");
  const std::string dir = Root() + "/props/" + dev.name;
  krv::Registry::Default().SetString(PrinterKey(dev.name), u"inf", U(ModelInf(dir, {{"SWAPFONTC", "1"}})));
  ASSERT_EQ(so.Open(dev.name, control), OPOS_SUCCESS);
  ClaimAndEnable();
  RunTable(so, "font C",
           {
               {PIDXPtr_RecLineChars, 50, 0,
                {{PIDXPtr_RecLineChars, 50}, {PIDXPtr_RecLineHeight, 24}, {PIDXPtr_RecLineSpacing, 30}}},
               {PIDXPtr_RecLineHeight, 1, 0, {{PIDXPtr_RecLineHeight, 17}, {PIDXPtr_RecLineSpacing, 30}}},
           });
}

// A printer with double-byte fonts selects a language font for the East Asian sets, and the
// single-byte font before a code table otherwise.
TEST_F(PropertiesTest, MultiLanguagePrinterSelectsDoubleByteFonts) {
  so.Call(u"Close");
  const std::string dir = Root() + "/props/" + dev.name;
  krv::Registry::Default().SetString(
      PrinterKey(dev.name), u"inf",
      U(ModelInf(dir, {{"MULTILANG", "1"}, {"CharacterSetList", "437,932,936,949,950,1252"}})));
  ASSERT_EQ(so.Open(dev.name, control), OPOS_SUCCESS);
  ClaimAndEnable();
  struct Case {
    int32_t characterSet;
    std::vector<uint8_t> command;
  } cases[] = {
      {932, {0x08, 0x53, 0x46, 4}}, {936, {0x08, 0x53, 0x46, 1}}, {949, {0x08, 0x53, 0x46, 3}},
      {950, {0x08, 0x53, 0x46, 2}}, {1252, {0x08, 0x53, 0x46, 0, 0x1B, 0x74, 16}},
  };
  const std::vector<uint8_t> text = {'A', 'B', 0x0A};
  for (const Case& c : cases) {
    so.Set(PIDXPtr_CharacterSet, c.characterSet);
    ASSERT_EQ(so.ResultCode(), OPOS_SUCCESS) << c.characterSet;
    const size_t before = ReceivedCount(vp);
    ASSERT_EQ(so.Call(u"PrintNormal", {CVariant(int32_t{2}), CVariant(u"AB\n")}), OPOS_SUCCESS);
    const std::vector<uint8_t> got = ReceivedAfter(vp, before, text);
    EXPECT_TRUE(Has(got, c.command)) << c.characterSet;
  }
}

#ifdef KRV_POSCTL_PATH
// The path an application takes: posctl, the POSPrinter control object (property names), the
// service object (property indexes).
TEST_F(PropertiesTest, PosctlSetsAndReadsPropertiesThroughTheControlObject) {
  so.Call(u"Close");  // posctl opens the device itself
  auto r = krvtest::RunPosctl(
      {"-c", "open POSPrinter " + dev.name +
                 "; claim 3000; enable; set RecLineChars 5; get RecLineChars; set RecLineChars 60; get RecLineChars"
                 "; set MapMode 2; get RecLineSpacing; set RecLineSpacing 1000; get RecLineSpacing"
                 "; set CharacterSet 850; get CharacterSet; set BinaryConversion 3; get BinaryConversion"
                 "; get CapRecColor; get CapRecCartridgeSensor; disable; release; close"});
  // Status events may be printed between the results whenever they are delivered.
  EXPECT_EQ(krvtest::ResultLines(r.out),
            (std::vector<std::string>{"Open = 0", "ClaimDevice = 0", "DeviceEnabled = 0", "RecLineChars = 0",
                                      "RecLineChars: 10", "RecLineChars = 106", "RecLineChars: 60", "MapMode = 0",
                                      "RecLineSpacing: 168", "RecLineSpacing = 0", "RecLineSpacing: 400",
                                      "CharacterSet = 106", "CharacterSet: 437", "BinaryConversion = 106",
                                      "BinaryConversion: 0", "CapRecColor: 3", "CapRecCartridgeSensor: 1",
                                      "DeviceEnabled = 0", "ReleaseDevice = 0", "Close = 0"}))
      << r.err;
}
#endif

}  // namespace
