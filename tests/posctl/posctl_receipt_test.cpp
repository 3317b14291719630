// posctl driving the POSPrinter service of the ReceiptService library: installed into a
// temporary OPOS_ROOT by the install step (shipped INF files, DllRegisterServer), logical
// devices defined only in the registry, the printer played by the virtual printer over TCP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "PosctlRunner.h"
#include "platform/Bstr.h"
#include "platform/Registry.h"
#include "tests/common/RemoveAtExit.h"
#include "tools/vprinter/VirtualPrinter.h"

using krvtest::Lines;
using krvtest::ResultLines;
using krvtest::RunPosctl;
using krv::vprinter::VirtualPrinter;

namespace {

namespace fs = std::filesystem;

// One configuration root for the program, installed once.
const std::string& Root() {
  static const std::string root = [] {
    std::string tmpl = (fs::temp_directory_path() / "krv-posctl-receipt-XXXXXX").string();
    const char* made = mkdtemp(tmpl.data());
    std::string r = made ? made : tmpl;
    if (made) krvtest::RemoveAtExit(r);
    setenv("OPOS_ROOT", r.c_str(), 1);
    const std::string cmd = std::string("\"") + KRV_RECEIPT_INSTALL + "\" --data \"" + KRV_DATA_DIR +
                            "\" --library \"" + KRV_RECEIPT_SERVICE + "\" >/dev/null";
    if (std::system(cmd.c_str()) != 0) r.clear();
    return r;
  }();
  return root;
}

uint16_t UnusedPort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// A network printer logical device, written as the setup utility writes it.
void DefinePrinter(const std::string& name, uint16_t tcpPort, const std::string& model = "RCP-T1", uint32_t code = 1020) {
  krv::Registry reg = krv::Registry::Default();
  const std::u16string key = u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\POSPrinter\\" + krv::Utf8ToU16(name);
  reg.DeleteKey(key);
  reg.SetString(key, u"", u"KORVANE.POSPrinter.ServiceObject.1.14");
  reg.SetString(key, u"DeviceName", krv::Utf8ToU16(model));
  reg.SetString(key, u"DeviceDesc", u"KORVANE " + krv::Utf8ToU16(model));
  reg.SetString(key, u"Description", u"KORVANE POSPrinter Service Object");
  reg.SetString(key, u"Version", u"1.14.2");
  reg.SetString(key, u"Port", u"Ethernet");
  reg.SetString(key, u"TcpIp", u"127.0.0.1");
  reg.SetDword(key, u"TcpPort", tcpPort);
  reg.SetString(key, u"inf", krv::Utf8ToU16(Root() + "/install/" + model + ".inf"));
  reg.SetDword(key, u"Model", code);
  reg.SetDword(key, u"Log", 1);
  reg.SetString(key, u"OutputBuf", u"4096");
  reg.SetString(key, u"InputBuf", u"4096");
}

// The service's monitor log of a logical device (UTF-16LE files), as UTF-8.
std::string MonitorLog(const std::string& name) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(Root() + "/install/Log", ec)) {
    if (e.path().filename().string().rfind(name + "_Mon_", 0) != 0) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::u16string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
      text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
    if (!text.empty() && text[0] == 0xFEFF) text.erase(0, 1);
    all += krv::U16ToUtf8(text);
  }
  return all;
}

std::vector<uint8_t> Received(const VirtualPrinter& p) {
  std::vector<uint8_t> all;
  for (const auto& chunk : p.ReceivedChunks()) {
    bool probe = true;
    for (uint8_t b : chunk.bytes) probe = probe && b == 0;
    if (!probe) all.insert(all.end(), chunk.bytes.begin(), chunk.bytes.end());
  }
  return all;
}

bool Contains(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

class PosctlReceiptTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Root().empty()) << "install step failed"; }
  static std::string Name(const std::string& suffix = "") {
    return std::string("posctl_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + suffix;
  }
};

TEST_F(PosctlReceiptTest, RegisteredServiceOpensADeviceDefinedOnlyInTheRegistry) {
  const std::string name = Name();
  DefinePrinter(name, UnusedPort());
  auto r = RunPosctl({"-c", "open POSPrinter " + name +
                                "; get DeviceName; get ServiceObjectVersion; get State; get Claimed; get CapRecPresent"
                                "; call BeginInsertion 0; close; close"});
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"Open = 0", "DeviceName: \"RCP-T1\"", "ServiceObjectVersion: 1014002",
                                                    "State: 2", "Claimed: 0", "CapRecPresent: 1",
                                                    "BeginInsertion = 106", "Close = 0", "Close = 101"}))
      << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(MonitorLog(name).find("not supported in BeginInsertion"), std::string::npos);
}

TEST_F(PosctlReceiptTest, SecondPrinterOnTheSamePortFailsWhileTheFirstIsOpen) {
  const std::string a = Name("_a"), b = Name("_b");
  const uint16_t port = UnusedPort();
  DefinePrinter(a, port);
  DefinePrinter(b, port);
  auto r = RunPosctl({"-c", "open POSPrinter " + a + " as first; open POSPrinter " + b +
                                " as second\n"
                                "use first; close; use second; close\n"
                                "open POSPrinter " + b + " as again; close"});
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"Open = 0", "Open = 111", "Close = 0", "Close = 101", "Open = 0",
                                                    "Close = 0"}))
      << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(MonitorLog(b).find("-OpenService : Port Create Error!"), std::string::npos);
}

TEST_F(PosctlReceiptTest, ClaimWithoutAReachablePortFailsCleanly) {
  const std::string name = Name();
  DefinePrinter(name, UnusedPort());
  auto r = RunPosctl({"-c", "open POSPrinter " + name + "; claim 1000; get Claimed; enable; close"});
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"Open = 0", "ClaimDevice = 106", "Claimed: 0",
                                                    "DeviceEnabled = 103", "Close = 0"}))
      << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(MonitorLog(name).find("-ClaimDevice: Failed OpenPort"), std::string::npos);
}

TEST_F(PosctlReceiptTest, ClaimOverTcpAgainstTheVirtualPrinter) {
  VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const std::string name = Name();
  DefinePrinter(name, vp.Port());
  auto r = RunPosctl({"-c", "open POSPrinter " + name +
                                "; claim 3000; get Claimed; enable; get DeviceEnabled; get CoverOpen; get RecEmpty"
                                "; disable; release; close"});
  EXPECT_EQ(ResultLines(r.out), (std::vector<std::string>{"Open = 0", "ClaimDevice = 0", "Claimed: 1", "DeviceEnabled = 0",
                                                    "DeviceEnabled: 1", "CoverOpen: 0", "RecEmpty: 0",
                                                    "DeviceEnabled = 0", "ReleaseDevice = 0", "Close = 0"}))
      << r.err << MonitorLog(name);
  EXPECT_EQ(r.status, 0);
  const std::vector<uint8_t> got = Received(vp);
  EXPECT_TRUE(Contains(got, {0x1D, 0x49, 0x42}));  // vendor name query
  EXPECT_TRUE(Contains(got, {0x1D, 0x61, 0x0F}));  // automatic status on
  EXPECT_NE(MonitorLog(name).find("-CheckVendorName: Readed data : _KORVANE"), std::string::npos);
}

TEST_F(PosctlReceiptTest, ClaimOfAPrinterWithItsCoverOpenGivesTheExtendedResult) {
  VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  vp.SetCoverOpen(true);
  const std::string name = Name();
  DefinePrinter(name, vp.Port());
  auto r = RunPosctl({"-c", "open POSPrinter " + name + "; claim 3000; get Claimed; close"});
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"Open = 0", "ClaimDevice = 106 (201)", "Claimed: 0", "Close = 0"}))
      << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(MonitorLog(name).find("-ClaimDevice: P_PrintStateToRC Error"), std::string::npos);
}

}  // namespace
