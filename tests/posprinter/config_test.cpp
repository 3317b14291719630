// Device configuration: which source wins, defaults, font selection, version, port records.
#include <fstream>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "posprinter/OposConst.h"
#include "posprinter/PrinterConfig.h"

using namespace krvtest;

namespace {

// A printer key with a Port and an INF written for the test.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallOnce();
    name = std::string("cfg_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      if (c == '/') c = '_';
    key = PrinterKey(name);
    dir = Root() + "/cfg/" + name;
    std::filesystem::create_directories(dir);
    reg.DeleteKey(key);
    reg.SetString(key, u"Port", u"COM3");
    reg.SetString(key, u"DeviceName", u"RCP-T1");
    reg.SetString(key, u"inf", U(dir + "/model.inf"));
    WriteInf(kBaseInf);
  }
  void WriteInf(const std::string& text) { std::ofstream(dir + "/model.inf") << text; }
  int LoadAll() {
    int rc = cfg.RegistryLoad(reg, XStringW(U(name)), log);
    if (rc) return rc;
    rc = cfg.InfLoad(log);
    if (rc) return rc;
    return cfg.PropertiesLoad(reg, XStringW(U(name)), log);
  }

  static constexpr const char* kBaseInf =
      "[POSPRINTER]\nRecLineWidth=512\nRecLineChars=42\nRecLineCharsList=42,56,64\n"
      "CharacterSet=437\nCharacterSetList=437(USA),850(Multilingual)\n"
      "[DETAIL]\nDPIHIGH=180\nDPIWIDTH=180\n"
      "[SPECIALFUNC]\nLEFTMARGINE=8\n";

  krv::Registry reg = krv::Registry::Default();
  std::string name, dir;
  std::u16string key;
  CPrinterConfig cfg;
  CSOLog log;
};

TEST_F(ConfigTest, RegistryValueWinsOverInfEvenWhenZero) {
  reg.SetDword(key, u"LeftMargine", 0);
  ASSERT_EQ(LoadAll(), 0);
  EXPECT_EQ(cfg.leftMargine, 0);
}

TEST_F(ConfigTest, InfValueUsedWithoutRegistryOverride) {
  ASSERT_EQ(LoadAll(), 0);
  EXPECT_EQ(cfg.leftMargine, 8);
  reg.SetDword(key, u"CharacterSet", 850);
  ASSERT_EQ(LoadAll(), 0);
  EXPECT_EQ(cfg.characterSet, 850);
}

TEST_F(ConfigTest, MissingKeysTakeTheirDefaults) {
  WriteInf("[POSPRINTER]\nRecLineWidth=512\nRecLineChars=42\n[DETAIL]\nDPIHIGH=180\nDPIWIDTH=180\n");
  ASSERT_EQ(LoadAll(), 0);
  EXPECT_EQ(cfg.capCharacterSet, 998);
  EXPECT_EQ(cfg.checkVendor, 1);
  EXPECT_EQ(cfg.pauseTime, 5000);
  EXPECT_EQ(cfg.asyncTimeoutMs, 15000);
  EXPECT_EQ(cfg.variableArabic, 1);
  EXPECT_EQ(cfg.reverseArabic, 1);
  EXPECT_EQ(cfg.useNewArabicProcess, 1);
  EXPECT_EQ(cfg.progressCheckCount, 3);
  EXPECT_EQ(cfg.threshold, 127);
  EXPECT_EQ(cfg.magnification, 100);
  EXPECT_EQ(cfg.nvImageAlignment, -2);
  EXPECT_EQ(cfg.qrEccLevel, 3);
  EXPECT_EQ(cfg.directIo.predefine, 1);
  EXPECT_EQ(cfg.topLogo.imageAddress, XStringW(u"00"));
  EXPECT_EQ(cfg.topLogo.alignment, -2);
  EXPECT_EQ(cfg.takenPosNum, 1);
  EXPECT_EQ(cfg.port.connectTimeout, 2500);
  EXPECT_EQ(cfg.port.pingTimeout, 1000);
  EXPECT_EQ(cfg.port.pingCount, 3);
  EXPECT_EQ(cfg.port.readTimeout, 200);
  // Registry defaults.
  EXPECT_EQ(cfg.deviceDesc, XStringW(u"Not Select"));
  EXPECT_EQ(cfg.description, XStringW(u"0"));
  EXPECT_EQ(cfg.serviceObjectVersion, 1014000);
  EXPECT_EQ(cfg.capPowerReporting, 1);
  // SplitCount default 246 is halved on a serial port.
  EXPECT_EQ(cfg.splitCount, 123);
}

struct FontCase {
  const char* font;
  int rc;
  int lineChars;
};
class DefaultFontTest : public ConfigTest, public ::testing::WithParamInterface<FontCase> {};

TEST_P(DefaultFontTest, SelectsFromRecLineCharsList) {
  reg.SetString(key, u"DefaultFont", U(GetParam().font));
  EXPECT_EQ(LoadAll(), GetParam().rc);
  EXPECT_EQ(cfg.recLineChars, GetParam().lineChars);
}
INSTANTIATE_TEST_SUITE_P(Fonts, DefaultFontTest,
                         ::testing::Values(FontCase{"A", 0, 42}, FontCase{"b", 0, 56}, FontCase{"C", 0, 64},
                                           FontCase{"D", opos::OPOS_E_ILLEGAL, 0}));

TEST_F(ConfigTest, VersionGivesServiceObjectVersion) {
  struct {
    const char16_t* version;
    int expected;
  } cases[] = {{u"1.14.27", 1014027}, {u"1.14.2", 1014002}, {u"7", 1014007}, {u"1.14.x", 1014000}};
  for (auto& c : cases) {
    reg.SetString(key, u"Version", c.version);
    ASSERT_EQ(LoadAll(), 0);
    EXPECT_EQ(cfg.serviceObjectVersion, c.expected) << krv::U16ToUtf8(c.version);
  }
}

TEST_F(ConfigTest, HandShakeTextSelectsFlowControl) {
  struct {
    const char16_t* text;
    int flow;
  } cases[] = {{u"Xon/Xoff", 1}, {u"None", 2}, {u"DTR/DSR", 0}, {u"CTS/RTS", 0}, {u"xon/xoff", 0}};
  for (auto& c : cases) {
    reg.SetString(key, u"HandShake", c.text);
    ASSERT_EQ(LoadAll(), 0);
    EXPECT_EQ(cfg.port.flowControl, c.flow) << krv::U16ToUtf8(c.text);
  }
}

TEST_F(ConfigTest, PortValueSelectsPortType) {
  struct {
    const char16_t* port;
    uint32_t usingBT, wireless;
    int type, kind;
    const char16_t* description;
  } cases[] = {
      {u"COM3", 0, 0, 1, 32, u"COM3:9600:8:0:0:0"},
      {u"COM3", 1, 0, 16, 4, u"COM3"},
      {u"LPT1", 0, 0, 2, 64, u"LPT1:"},
      {u"Ethernet", 0, 0, 8, 2, u"10.0.0.5"},
      {u"Ethernet", 0, 1, 32, 2, u"10.0.0.5"},
      {u"com3", 0, 0, 8, 2, u"10.0.0.5"},  // the prefix comparison is exact
  };
  for (auto& c : cases) {
    reg.SetString(key, u"Port", c.port);
    reg.SetString(key, u"BaudRate", u"9600");
    reg.SetString(key, u"BitLength", u"8");
    reg.SetString(key, u"Parity", u"0");
    reg.SetString(key, u"Stop", u"0");
    reg.SetDword(key, u"UsingBT", c.usingBT);
    reg.SetString(key, u"TcpIp", u"10.0.0.5");
    reg.SetDword(key, u"TcpPort", 9100);
    reg.SetDword(key, u"Wireless", c.wireless);
    ASSERT_EQ(LoadAll(), 0) << krv::U16ToUtf8(c.port);
    EXPECT_EQ(cfg.port.type, c.type) << krv::U16ToUtf8(c.port);
    EXPECT_EQ(krvcfg::PortKindOf(cfg.port), c.kind) << krv::U16ToUtf8(c.port);
    EXPECT_EQ(krvcfg::PortDescriptionOf(cfg.port), XStringW(c.description)) << krv::U16ToUtf8(c.port);
  }
  reg.SetDword(key, u"TcpPort", 9101);
  ASSERT_EQ(LoadAll(), 0);
  EXPECT_EQ(krvcfg::PortDescriptionOf(cfg.port), XStringW(u"10.0.0.5:9101"));
}

TEST_F(ConfigTest, MissingPortOrDeviceNameFailsTheRegistryLoad) {
  reg.DeleteValue(key, u"Port");
  EXPECT_EQ(cfg.RegistryLoad(reg, XStringW(U(name)), log), opos::OPOS_E_ILLEGAL);
  reg.SetString(key, u"Port", u"COM1");
  reg.DeleteValue(key, u"DeviceName");
  EXPECT_EQ(cfg.RegistryLoad(reg, XStringW(U(name)), log), opos::OPOS_E_ILLEGAL);
  // A name that cannot be a registry key component is refused before any read.
  EXPECT_EQ(cfg.RegistryLoad(reg, XStringW(u"..\\POSPrinter"), log), opos::OPOS_E_ILLEGAL);
}

TEST_F(ConfigTest, InfWithoutMandatoryMetricsFails) {
  const char* infs[] = {
      "[POSPRINTER]\nRecLineWidth=512\n[DETAIL]\nDPIWIDTH=180\n",   // no DPIHIGH
      "[POSPRINTER]\nRecLineWidth=512\n[DETAIL]\nDPIHIGH=180\n",    // no DPIWIDTH
      "[DETAIL]\nDPIHIGH=180\nDPIWIDTH=180\n",                      // no RecLineWidth
  };
  for (const char* inf : infs) {
    WriteInf(inf);
    ASSERT_EQ(cfg.RegistryLoad(reg, XStringW(U(name)), log), 0);
    EXPECT_EQ(cfg.InfLoad(log), opos::OPOS_E_ILLEGAL) << inf;
  }
  // A missing INF file reads as empty.
  reg.SetString(key, u"inf", U(dir + "/missing.inf"));
  ASSERT_EQ(cfg.RegistryLoad(reg, XStringW(U(name)), log), 0);
  EXPECT_EQ(cfg.InfLoad(log), opos::OPOS_E_ILLEGAL);
}

TEST_F(ConfigTest, CharacterSetListDropsParenthesisedParts) {
  ASSERT_EQ(LoadAll(), 0);
  EXPECT_EQ(cfg.characterSetList, XStringW(u"437,850"));
}

TEST_F(ConfigTest, ImageSplitCountOnSerialPorts) {
  WriteInf(std::string(kBaseInf) + "[IMAGEFUNC]\nSplitCount=300\n");
  ASSERT_EQ(LoadAll(), 0);
  EXPECT_EQ(cfg.splitCount, 150);
  WriteInf(std::string(kBaseInf) + "[IMAGEFUNC]\nSplitCount=200\n");
  ASSERT_EQ(LoadAll(), 0);
  EXPECT_EQ(cfg.splitCount, 200);
  WriteInf(std::string(kBaseInf) + "[IMAGEFUNC]\nSplitCount=0\nRLE=1\n");
  reg.SetString(key, u"Port", u"Ethernet");
  reg.SetString(key, u"TcpIp", u"10.0.0.5");
  ASSERT_EQ(LoadAll(), 0);
  EXPECT_EQ(cfg.splitCount, 246);
}

TEST_F(ConfigTest, CashDrawerReadsItsPrinterKeyAndKeepsSerialForBluetooth) {
  reg.SetDword(key, u"UsingBT", 1);
  reg.SetString(key, u"Version", u"1.14.9");
  const std::u16string drawerKey = u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\CashDrawer\\" + U(name);
  reg.SetString(drawerKey, u"POSPrinter", U(name));
  reg.SetString(drawerKey, u"PulseOnTime", u"100");
  reg.SetString(drawerKey, u"ConnectorPinNo", u"2");
  CCashDrawerConfig drawer;
  ASSERT_EQ(drawer.RegistryLoad(reg, XStringW(U(name)), log), 0);
  EXPECT_EQ(drawer.port.type, SPortConfig::kSerial);
  EXPECT_EQ(drawer.port.usingBT, 1);
  EXPECT_EQ(drawer.port.portName, XStringW(u"COM3"));
  EXPECT_EQ(drawer.serviceObjectVersion, 1014009);
  EXPECT_EQ(drawer.pulseOnTime, 100);
  EXPECT_EQ(drawer.connectorPinNo, 2);
  ASSERT_EQ(cfg.RegistryLoad(reg, XStringW(U(name)), log), 0);
  EXPECT_EQ(cfg.port.type, SPortConfig::kBluetooth);
}

TEST(ShippedInf, EveryModelInfLoads) {
  InstallOnce();
  krv::Registry reg = krv::Registry::Default();
  for (const char* model : {"RCP-T1", "RCP-T2", "RCP-M1", "RCP-K01"}) {
    const std::string name = std::string("shipped_") + model;
    const std::u16string key = PrinterKey(name);
    reg.SetString(key, u"Port", u"COM1");
    reg.SetString(key, u"DeviceName", U(model));
    reg.SetString(key, u"inf", U(InstallDir() + "/" + model + ".inf"));
    CPrinterConfig cfg;
    CSOLog log;
    ASSERT_EQ(cfg.RegistryLoad(reg, XStringW(U(name)), log), 0) << model;
    ASSERT_EQ(cfg.InfLoad(log), 0) << model;
    ASSERT_EQ(cfg.PropertiesLoad(reg, XStringW(U(name)), log), 0) << model;
    EXPECT_EQ(cfg.recLineWidth, 512) << model;
    EXPECT_EQ(cfg.dpiHigh, 180) << model;
    EXPECT_EQ(cfg.recLineChars, 42) << model;
  }
}

}  // namespace
