// The POSPrinter service object through the ReceiptService library: registration, creation by
// programmatic identifier, OpenService, ClaimDevice against the virtual printer, the
// precondition check, unsupported entry points, Close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "posprinter/OposConst.h"
#include "posprinter/POSPrinter.h"
#include "tools/vprinter/VirtualPrinter.h"

using namespace krvtest;
using namespace opos;
using krv::vprinter::VirtualPrinter;

namespace {

// A TCP port of 127.0.0.1 on which nothing listens.
uint16_t UnusedPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

std::vector<uint8_t> Received(const VirtualPrinter& p) {
  std::vector<uint8_t> all;
  for (const auto& chunk : p.ReceivedChunks()) {
    bool probe = std::all_of(chunk.bytes.begin(), chunk.bytes.end(), [](uint8_t b) { return b == 0; });
    if (!probe) all.insert(all.end(), chunk.bytes.begin(), chunk.bytes.end());
  }
  return all;
}

// Polls (WaitUntil's predicate runs under the printer's own lock).
bool WaitDisconnected(const VirtualPrinter& p) {
  for (int i = 0; i < 250; ++i) {
    if (!p.IsConnected()) return true;
    krv::SleepMs(20);
  }
  return false;
}

std::string Hex(const std::vector<uint8_t>& v) {
  std::string s;
  char buf[4];
  for (uint8_t b : v) {
    snprintf(buf, sizeof(buf), "%02X ", b);
    s += buf;
  }
  return s;
}

std::string TestName() {
  std::string n = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  for (char& c : n)
    if (c == '/') c = '_';
  return n;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallOnce();
    control = new CTestControl();
  }
  void TearDown() override { control->Release(); }

  // A device on the virtual printer (started) or on an unused port.
  DeviceSpec Device(const std::string& suffix = "", bool withPrinter = true) {
    DeviceSpec d;
    d.name = "svc_" + TestName() + suffix;
    if (withPrinter) {
      if (!vp.IsRunning()) {
        EXPECT_TRUE(vp.Start());
      }
      d.tcpPort = vp.Port();
    } else {
      d.tcpPort = UnusedPort();
    }
    return d;
  }

  CTestControl* control = nullptr;
  VirtualPrinter vp;
};

TEST_F(ServiceTest, RegisteredServiceOpensADeviceDefinedByRegistryAndShippedInf) {
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(u"KORVANE.POSPrinter.ServiceObject.1.14", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_KorvanePOSPrinter);

  DeviceSpec d = Device("", false);
  WriteNetworkPrinter(d);
  ServiceObject so;
  ASSERT_TRUE(so) << std::hex << so.hr;
  ASSERT_EQ(so.Open(d.name, control), OPOS_SUCCESS);
  EXPECT_EQ(so.Get(PIDX_State), OPOS_S_IDLE);
  EXPECT_EQ(so.Get(PIDX_ServiceObjectVersion), 1014002);
  EXPECT_EQ(so.Get(PIDX_CapPowerReporting), OPOS_PR_STANDARD);
  EXPECT_EQ(so.Get(PIDX_PowerState), OPOS_PS_UNKNOWN);
  EXPECT_EQ(so.Get(PIDXPtr_RecLineWidth), 512);
  EXPECT_EQ(so.Get(PIDXPtr_RecLineChars), 42);
  EXPECT_EQ(so.Get(PIDXPtr_CharacterSet), 437);
  EXPECT_EQ(so.Get(PIDXPtr_CapCharacterSet), 997);
  EXPECT_EQ(so.Get(PIDXPtr_CapRecPapercut), 1);
  EXPECT_EQ(so.Get(PIDXPtr_CapTransaction), 1);
  EXPECT_EQ(so.GetString(PIDX_DeviceName), "RCP-T1");
  EXPECT_EQ(so.GetString(PIDX_CheckHealthText), "Not Executed");
  EXPECT_EQ(so.GetString(PIDXPtr_RecLineCharsList), "42,56");
  EXPECT_EQ(so.Call(u"Close"), OPOS_SUCCESS);
  EXPECT_TRUE(LogHasInOrder(MonitorLog(d.name), {"m_ctlPosPrinter1.OpenService(\"" + d.name + "\");",
                                                 "OpenService <DeviceClass=POSPrinter, DeviceName=" + d.name + ">",
                                                 "APS_RegistryLoad ok!!", "APS_INFLoad ok!!",
                                                 "APS_PropertiesLoad ok!!", "Port Create!!", "-OpenService = 0",
                                                 "PosPrinter1.Close();", "-Close"}))
      << MonitorLog(d.name);
}

struct OpenFailure {
  const char* name;
  std::function<void(krv::Registry&, const std::u16string& key, const std::string& dir)> setup;
  bool incompleteControl;
  int32_t rc;
  const char* logLine;
};

class OpenServiceFailureTest : public ServiceTest, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(OpenServiceFailureTest, ReportsItsResultAndLeavesNothingBehind) {
  const OpenFailure& f = GetParam();
  DeviceSpec d = Device("", false);
  d.name += std::string("_") + f.name;
  WriteNetworkPrinter(d);
  krv::Registry reg = krv::Registry::Default();
  const std::string dir = Root() + "/open_" + f.name;
  std::filesystem::create_directories(dir);
  f.setup(reg, PrinterKey(d.name), dir);

  ServiceObject so;
  ASSERT_TRUE(so);
  IDispatch* co = control;
  CIncompleteControl* incomplete = nullptr;
  if (f.incompleteControl) co = incomplete = new CIncompleteControl();
  EXPECT_EQ(so.Open(d.name, co), f.rc);
  EXPECT_EQ(so.ResultCode(), f.rc);
  EXPECT_EQ(so.Get(PIDX_State), OPOS_S_CLOSED);
  EXPECT_NE(MonitorLog(d.name).find(f.logLine), std::string::npos) << MonitorLog(d.name);
  if (incomplete) incomplete->Release();

  // No owner bit is left on the port: another printer on it opens.
  if (f.rc == OPOS_E_NOSERVICE) {
    DeviceSpec other = d;
    other.name += "_other";
    WriteNetworkPrinter(other);
    ServiceObject so2;
    EXPECT_EQ(so2.Open(other.name, control), OPOS_SUCCESS);
    EXPECT_EQ(so2.Call(u"Close"), OPOS_SUCCESS);
  }
  EXPECT_EQ(so.Call(u"Close"), OPOS_SUCCESS);
}

void WriteInf(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenServiceFailureTest,
    ::testing::Values(
        OpenFailure{"NoPort", [](auto& reg, auto& key, auto&) { reg.DeleteValue(key, u"TcpIp"); }, false,
                    OPOS_E_ILLEGAL, "-OpenService : Registry load error!"},
        OpenFailure{"NoDeviceName", [](auto& reg, auto& key, auto&) { reg.DeleteValue(key, u"DeviceName"); }, false,
                    OPOS_E_ILLEGAL, "-OpenService : Registry load error!"},
        OpenFailure{"InfWithoutDpi",
                    [](auto& reg, auto& key, auto& dir) {
                      WriteInf(dir + "/m.inf", "[POSPRINTER]\nRecLineWidth=512\nRecLineChars=42\n");
                      reg.SetString(key, u"inf", U(dir + "/m.inf"));
                    },
                    false, OPOS_E_ILLEGAL, "-OpenService : inf load error!"},
        OpenFailure{"InfMissing",
                    [](auto& reg, auto& key, auto& dir) { reg.SetString(key, u"inf", U(dir + "/none.inf")); },
                    false, OPOS_E_ILLEGAL, "-OpenService : inf load error!"},
        OpenFailure{"InfWithoutRecLineChars",
                    [](auto& reg, auto& key, auto& dir) {
                      WriteInf(dir + "/m.inf", "[POSPRINTER]\nRecLineWidth=512\n[DETAIL]\nDPIHIGH=180\nDPIWIDTH=180\n");
                      reg.SetString(key, u"inf", U(dir + "/m.inf"));
                    },
                    false, OPOS_E_ILLEGAL, "-OpenService : Properties load error!"},
        OpenFailure{"ControlWithoutEventMethods", [](auto&, auto&, auto&) {}, true, OPOS_E_NOSERVICE,
                    "-OpenService : Dispatch Error!"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceTest, SecondPrinterOnTheSamePortFailsWhileTheFirstIsOpen) {
  DeviceSpec a = Device("_a", false);
  DeviceSpec b = a;
  b.name = a.name.substr(0, a.name.size() - 2) + "_b";
  WriteNetworkPrinter(a);
  WriteNetworkPrinter(b);
  ServiceObject first, second;
  ASSERT_EQ(first.Open(a.name, control), OPOS_SUCCESS);
  EXPECT_EQ(second.Open(b.name, control), OPOS_E_FAILURE);
  EXPECT_NE(MonitorLog(b.name).find("-OpenService : Port Create Error!"), std::string::npos);
  EXPECT_EQ(first.Call(u"Close"), OPOS_SUCCESS);
  EXPECT_EQ(second.Open(b.name, control), OPOS_SUCCESS);
  EXPECT_EQ(second.Call(u"Close"), OPOS_SUCCESS);
}

TEST_F(ServiceTest, OpenServiceOnAnOpenObjectIsRefused) {
  DeviceSpec d = Device("", false);
  WriteNetworkPrinter(d);
  ServiceObject so;
  ASSERT_EQ(so.Open(d.name, control), OPOS_SUCCESS);
  EXPECT_EQ(so.Open(d.name, control), OPOS_E_ILLEGAL);
  EXPECT_EQ(so.Get(PIDX_State), OPOS_S_IDLE);  // the first open is untouched
  EXPECT_EQ(so.Call(u"Close"), OPOS_SUCCESS);
}

TEST_F(ServiceTest, UnsupportedEntryPointsAnswerIllegal) {
  DeviceSpec d = Device("", false);
  WriteNetworkPrinter(d);
  ServiceObject so;
  ASSERT_EQ(so.Open(d.name, control), OPOS_SUCCESS);
  int32_t result = 0;
  struct {
    const char16_t* method;
    std::vector<CVariant> args;
    const char* logLine;  // null: no log line
  } cases[] = {
      {u"BeginInsertion", {CVariant(0)}, "not supported in BeginInsertion"},
      {u"BeginRemoval", {CVariant(0)}, "not supported in BeginRemoval"},
      {u"EndInsertion", {}, "not supported in EndInsertion"},
      {u"EndRemoval", {}, "not supported in EndRemoval"},
      {u"PrintTwoNormal", {CVariant(2), CVariant(u"a"), CVariant(u"b")}, "not supported in PrintTwoNormal"},
      {u"ChangePrintSide", {CVariant(1)}, "not supported in ChangePrintSide."},
      {u"ResetStatistics", {CVariant(u"")}, nullptr},
      {u"UpdateStatistics", {CVariant(u"")}, nullptr},
      {u"UpdateFirmware", {CVariant(u"f")}, nullptr},
      {u"CompareFirmwareVersion", {CVariant(u"f"), CVariant::ByRef(&result)}, nullptr},
      {u"DrawRuledLine", {CVariant(2), CVariant(u"0,10"), CVariant(1), CVariant(1), CVariant(1), CVariant(1)}, nullptr},
  };
  for (auto& c : cases) {
    EXPECT_EQ(so.Call(c.method, c.args), OPOS_E_ILLEGAL) << krv::U16ToUtf8(c.method);
    EXPECT_EQ(so.ResultCode(), OPOS_E_ILLEGAL);
    if (c.logLine) {
      EXPECT_NE(MonitorLog(d.name).find(c.logLine), std::string::npos) << c.logLine;
    }
  }
  EXPECT_EQ(so.Call(u"Close"), OPOS_SUCCESS);
}

TEST_F(ServiceTest, PreconditionResultForEachBit) {
  DeviceSpec d = Device();
  WriteNetworkPrinter(d);
  ServiceObject so;
  ASSERT_EQ(so.Open(d.name, control), OPOS_SUCCESS);
  // Claim required (bit 1).
  EXPECT_EQ(so.Call(u"PrintNormal", {CVariant(2), CVariant(u"x")}), OPOS_E_NOTCLAIMED);
  EXPECT_EQ(so.Call(u"ClearOutput"), OPOS_E_NOTCLAIMED);
  so.Set(PIDX_DeviceEnabled, 1);
  EXPECT_EQ(so.ResultCode(), OPOS_E_NOTCLAIMED);
  // Enabled required (bit 2).
  ASSERT_EQ(so.Call(u"ClaimDevice", {CVariant(3000)}), OPOS_SUCCESS);
  EXPECT_EQ(so.Call(u"PrintNormal", {CVariant(2), CVariant(u"x")}), OPOS_E_DISABLED);
  EXPECT_EQ(so.Call(u"CheckHealth", {CVariant(1)}), OPOS_E_DISABLED);
  EXPECT_EQ(so.Call(u"ClearOutput"), OPOS_SUCCESS);
  const std::string log = MonitorLog(d.name);
  EXPECT_NE(log.find("APS_CheckPreconditions Error!"), std::string::npos);
  EXPECT_NE(log.find("APS_CheckPreconditions error in PrintNormal."), std::string::npos);
  EXPECT_NE(log.find("APS_CheckPreconditions error in DoDeviceEnabled."), std::string::npos);
  EXPECT_EQ(so.Call(u"Close"), OPOS_SUCCESS);
  // Idle required (bit 4): a closed object is not idle, unless asynchronous mode lets it pass.
  int32_t data = 0;
  BSTR text = nullptr;
  EXPECT_EQ(so.Call(u"DirectIO", {CVariant(1), CVariant::ByRef(&data), CVariant::ByRef(&text)}), OPOS_E_BUSY);
  so.Set(PIDXPtr_AsyncMode, 1);
  EXPECT_NE(so.Call(u"DirectIO", {CVariant(1), CVariant::ByRef(&data), CVariant::ByRef(&text)}), OPOS_E_BUSY);
  SysFreeString(text);
}

TEST_F(ServiceTest, CloseOnAClaimedEnabledObjectDisablesReleasesAndCloses) {
  DeviceSpec d = Device();
  WriteNetworkPrinter(d);
  ServiceObject so;
  ASSERT_EQ(so.Open(d.name, control), OPOS_SUCCESS);
  ASSERT_EQ(so.Call(u"Claim", {CVariant(3000)}), OPOS_SUCCESS);  // the alias of ClaimDevice
  so.Set(PIDX_DeviceEnabled, 1);
  ASSERT_EQ(so.ResultCode(), OPOS_SUCCESS);
  ASSERT_EQ(so.Get(PIDX_DeviceEnabled), 1);
  EXPECT_EQ(so.Call(u"Close"), OPOS_SUCCESS);
  EXPECT_EQ(so.Get(PIDX_Claimed), 0);
  EXPECT_EQ(so.Get(PIDX_DeviceEnabled), 0);
  EXPECT_EQ(so.Get(PIDX_State), OPOS_S_CLOSED);
  EXPECT_TRUE(LogHasInOrder(MonitorLog(d.name),
                            {"PosPrinter1.Close();", "m_ctlPosPrinter1.ReleaseDevice();", "m_ctlPosPrinter1.SetDeviceEnabled(0);",
                             "-DeviceEnabled: Success", "ReleaseDevice: Call ClosePort", "-ReleaseDevice",
                             "Waiting Destory Thread : EventThread", "Close: Call DeleteState", "Close: End DeleteState",
                             "Close: Call EventInterface.DestroyWindow", "-Close"}))
      << MonitorLog(d.name);
  // The printer saw automatic status switched off, and the connection went.
  const std::vector<uint8_t> off = {0x1D, 0x61, 0x00};
  bool seen = false;
  for (int i = 0; i < 250 && !seen; ++i, krv::SleepMs(20)) {
    auto got = Received(vp);
    seen = std::search(got.begin(), got.end(), off.begin(), off.end()) != got.end();
  }
  EXPECT_TRUE(seen) << Hex(Received(vp));
  EXPECT_TRUE(WaitDisconnected(vp));
  // Close twice is harmless; so is releasing an unclaimed object.
  EXPECT_EQ(so.Call(u"Close"), OPOS_SUCCESS);
  EXPECT_EQ(so.Call(u"Release"), OPOS_E_ILLEGAL);
  EXPECT_NE(MonitorLog(d.name).find("-ReleaseDevice: Already Claim is FALSE"), std::string::npos);
}

TEST_F(ServiceTest, ClaimWithoutAReachablePortFailsCleanly) {
  DeviceSpec d = Device("", false);
  WriteNetworkPrinter(d);
  ServiceObject so;
  ASSERT_EQ(so.Open(d.name, control), OPOS_SUCCESS);
  EXPECT_EQ(so.Call(u"ClaimDevice", {CVariant(1000)}), OPOS_E_ILLEGAL);
  EXPECT_EQ(so.Get(PIDX_Claimed), 0);
  EXPECT_NE(MonitorLog(d.name).find("-ClaimDevice: Failed OpenPort"), std::string::npos);
  so.Set(PIDX_DeviceEnabled, 1);
  EXPECT_EQ(so.ResultCode(), OPOS_E_NOTCLAIMED);
  EXPECT_EQ(so.Call(u"Close"), OPOS_SUCCESS);
}

// Claim queries, in order, per model and character set.
struct ClaimCase {
  const char* name;
  const char* model;
  int modelCode;
  int characterSet;  // 0: the INF's
  std::vector<uint8_t> bytes;
};

class ClaimQueryTest : public ServiceTest, public ::testing::WithParamInterface<ClaimCase> {};

TEST_P(ClaimQueryTest, RunsEveryQueryInOrderAndSucceeds) {
  const ClaimCase& c = GetParam();
  DeviceSpec d = Device();
  d.model = c.model;
  d.modelCode = c.modelCode;
  WriteNetworkPrinter(d);
  if (c.characterSet) krv::Registry::Default().SetDword(PrinterKey(d.name), u"CharacterSet", c.characterSet);
  ServiceObject so;
  ASSERT_EQ(so.Open(d.name, control), OPOS_SUCCESS);
  ASSERT_EQ(so.Call(u"ClaimDevice", {CVariant(3000)}), OPOS_SUCCESS) << MonitorLog(d.name);
  EXPECT_EQ(so.Get(PIDX_Claimed), 1);
  EXPECT_EQ(Hex(Received(vp)), Hex(c.bytes));
  if (c.modelCode < 1057 || c.modelCode > 1119) {
    EXPECT_NE(MonitorLog(d.name).find("-CheckVendorName: Readed data : _KORVANE"), std::string::npos);
  }
  // A second claim does not touch the device.
  EXPECT_EQ(so.Call(u"ClaimDevice", {CVariant(3000)}), OPOS_SUCCESS);
  EXPECT_EQ(Hex(Received(vp)), Hex(c.bytes));
  EXPECT_EQ(so.Call(u"Close"), OPOS_SUCCESS);
}

const std::vector<uint8_t> kVendor = {0x1D, 0x49, 0x42};
const std::vector<uint8_t> kAsbOn = {0x1D, 0x61, 0x0F};
std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

INSTANTIATE_TEST_SUITE_P(
    Models, ClaimQueryTest,
    ::testing::Values(ClaimCase{"Receipt", "RCP-T1", 1020, 0, Join({kVendor, kAsbOn})},
                      ClaimCase{"ReceiptUtf8", "RCP-T1", 1020, 997,
                                Join({kVendor, kAsbOn, {0x1D, 0x49, 0xFA, 0x1D, 0x49, 0x42}})},
                      ClaimCase{"SmartPaper", "RCP-T1", 1033, 0, Join({kVendor, kAsbOn, {0x1D, 0x49, 0x03}})},
                      ClaimCase{"KioskBlackMarkPresenter", "RCP-K01", 1052, 0,
                                Join({kVendor, kAsbOn, {0x08, 0x5E, 0x41, 0x44, 0x49, 0x50, 0x01}, {0x1D, 0x49, 0x02}})},
                      ClaimCase{"NoVendorCheck", "RCP-T1", 1060, 0, Join({kAsbOn})}),
    [](const auto& info) { return std::string(info.param.name); });

struct ClaimFailure {
  const char* name;
  std::function<void(VirtualPrinter&)> setup;
  int characterSet;
  int32_t timeout;
  int32_t rc, rcEx;
  const char* logLine;
};

class ClaimFailureTest : public ServiceTest, public ::testing::WithParamInterface<ClaimFailure> {};

TEST_P(ClaimFailureTest, GivesItsResultAndLeavesTheObjectUnclaimedAndThePortClosed) {
  const ClaimFailure& f = GetParam();
  DeviceSpec d = Device();
  WriteNetworkPrinter(d);
  f.setup(vp);
  if (f.characterSet) krv::Registry::Default().SetDword(PrinterKey(d.name), u"CharacterSet", f.characterSet);
  ServiceObject so;
  ASSERT_EQ(so.Open(d.name, control), OPOS_SUCCESS);
  EXPECT_EQ(so.Call(u"ClaimDevice", {CVariant(f.timeout)}), f.rc);
  EXPECT_EQ(so.ResultCode(), f.rc);
  EXPECT_EQ(so.ResultCodeExtended(), f.rcEx);
  EXPECT_EQ(so.Get(PIDX_Claimed), 0);
  EXPECT_NE(MonitorLog(d.name).find(f.logLine), std::string::npos) << MonitorLog(d.name);
  EXPECT_TRUE(WaitDisconnected(vp));
  // Nothing of the claim is left: enabling needs a claim.
  so.Set(PIDX_DeviceEnabled, 1);
  EXPECT_EQ(so.ResultCode(), OPOS_E_NOTCLAIMED);
  EXPECT_EQ(so.Call(u"Close"), OPOS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClaimFailureTest,
    ::testing::Values(
        ClaimFailure{"WrongVendor", [](VirtualPrinter& p) { p.SetVendorName("_OTHERCO"); }, 0, 3000, OPOS_E_ILLEGAL, 0,
                     "-ClaimDevice: Not KORVANE Printer"},
        ClaimFailure{"NoVendorReply", [](VirtualPrinter& p) { p.SetVendorReply(false); }, 0, 3000, OPOS_E_TIMEOUT, 0,
                     "-ClaimDevice: fail to check vendor name. timeout."},
        ClaimFailure{"Utf16Printer", [](VirtualPrinter& p) { p.SetEncoding(2); }, 997, 3000, OPOS_E_ILLEGAL, 0,
                     "ClaimDevice: not supported UTF-16 Encoding."},
        ClaimFailure{"Utf32Printer", [](VirtualPrinter& p) { p.SetEncoding(4); }, 997, 3000, OPOS_E_ILLEGAL, 0,
                     "ClaimDevice: not supported UTF-32 Encoding."},
        ClaimFailure{"NoAutomaticStatus", [](VirtualPrinter& p) { p.SetAutoStatusAllowed(false); }, 0, 300,
                     OPOS_E_TIMEOUT, 0, "-ClaimDevice: Timeout"},
        ClaimFailure{"CoverOpen", [](VirtualPrinter& p) { p.SetCoverOpen(true); }, 0, 3000, OPOS_E_ILLEGAL,
                     OPOS_EPTR_COVER_OPEN, "-ClaimDevice: P_PrintStateToRC Error"},
        ClaimFailure{"PaperEmpty", [](VirtualPrinter& p) { p.SetPaper(krv::vprinter::Paper::Empty); }, 0, 3000,
                     OPOS_E_ILLEGAL, OPOS_EPTR_REC_EMPTY, "-ClaimDevice: P_PrintStateToRC Error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceTest, VendorTextIsComparedAfterUpperCasing) {
  DeviceSpec d = Device();
  WriteNetworkPrinter(d);
  vp.SetVendorName("_korvane");
  ServiceObject so;
  ASSERT_EQ(so.Open(d.name, control), OPOS_SUCCESS);
  EXPECT_EQ(so.Call(u"ClaimDevice", {CVariant(3000)}), OPOS_SUCCESS);
  EXPECT_EQ(so.Call(u"Close"), OPOS_SUCCESS);
}

TEST_F(ServiceTest, FreezeEventsShowsOnlyWhatTheApplicationSet) {
  DeviceSpec d = Device();
  WriteNetworkPrinter(d);
  ServiceObject so;
  ASSERT_EQ(so.Open(d.name, control), OPOS_SUCCESS);
  ASSERT_EQ(so.Call(u"ClaimDevice", {CVariant(3000)}), OPOS_SUCCESS);
  EXPECT_EQ(so.Get(PIDX_FreezeEvents), 0);  // disabled: frozen inside, not in the property
  so.Set(PIDX_DeviceEnabled, 1);
  so.Set(PIDX_DeviceEnabled, 0);
  EXPECT_EQ(so.Get(PIDX_FreezeEvents), 0);
  so.Set(PIDX_FreezeEvents, 1);
  so.Set(PIDX_DeviceEnabled, 1);
  EXPECT_EQ(so.Get(PIDX_FreezeEvents), 1);  // enabling does not thaw what the application froze
  EXPECT_EQ(so.Call(u"COFreezeEvents", {CVariant(true)}), OPOS_SUCCESS);
  EXPECT_EQ(so.Get(PIDX_FreezeEvents), 1);
  EXPECT_EQ(so.Call(u"Close"), OPOS_SUCCESS);
}

TEST_F(ServiceTest, PropertySettersCheckTheirValues) {
  DeviceSpec d = Device();
  WriteNetworkPrinter(d);
  ServiceObject so;
  ASSERT_EQ(so.Open(d.name, control), OPOS_SUCCESS);
  so.Set(PIDX_BinaryConversion, 3);
  EXPECT_EQ(so.ResultCode(), OPOS_E_ILLEGAL);
  so.Set(PIDX_BinaryConversion, 2);
  EXPECT_EQ(so.ResultCode(), OPOS_SUCCESS);
  EXPECT_EQ(so.Get(PIDX_BinaryConversion), 2);
  so.Set(PIDX_PowerNotify, 2);
  EXPECT_EQ(so.ResultCode(), OPOS_E_ILLEGAL);
  so.Set(PIDX_PowerNotify, 1);
  EXPECT_EQ(so.ResultCode(), OPOS_SUCCESS);
  ASSERT_EQ(so.Call(u"ClaimDevice", {CVariant(3000)}), OPOS_SUCCESS);
  so.Set(PIDX_DeviceEnabled, 1);
  so.Set(PIDX_PowerNotify, 0);  // not while enabled
  EXPECT_EQ(so.ResultCode(), OPOS_E_ILLEGAL);
  EXPECT_EQ(so.Get(PIDX_PowerNotify), 1);
  so.Set(PIDXPtr_CharacterSet, 850);
  EXPECT_EQ(so.ResultCode(), OPOS_SUCCESS);
  so.Set(PIDXPtr_CharacterSet, 12345);
  EXPECT_EQ(so.ResultCode(), OPOS_E_ILLEGAL);
  EXPECT_EQ(so.Get(PIDXPtr_CharacterSet), 850);
  so.Set(PIDXPtr_RecLineChars, 5);
  EXPECT_EQ(so.Get(PIDXPtr_RecLineChars), 10);
  EXPECT_EQ(so.Call(u"Close"), OPOS_SUCCESS);
}

TEST(ResultCodeTextTest, TextsOfResultsAndExtendedResults) {
  struct {
    int32_t rc, ex;
    const char* text;
  } cases[] = {{0, 0, "Success (0/0)"},
               {101, 0, "Closed (101/0)"},
               {103, 0, "Notclaimed (103/0)"},
               {106, 0, "Illegal (106/0)"},
               {111, 401, "Unrecoverable failure (111/401)"},
               {111, 402, "Knife cut failure (111/402)"},
               {111, 403, "Mechanical failure (111/403)"},
               {111, 0, "Failure (111/0)"},
               {114, 201, "Cover Open (114/201)"},
               {114, 203, "Paper Empty (114/203)"},
               {114, 213, "Head Cleaning (114/213)"},
               {114, 999, "Extended Error (114/999)"},
               {42, 0, "Unknown error value (42/0)"}};
  for (auto& c : cases) EXPECT_EQ(ResultCodeText(c.rc, c.ex).ToUtf8(), c.text);
}

}  // namespace
