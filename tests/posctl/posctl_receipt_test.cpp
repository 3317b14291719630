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
#include "ReceiptEnv.h"
#include "platform/Bstr.h"
#include "platform/Registry.h"
#include "tools/vprinter/VirtualPrinter.h"

using krvtest::Lines;
using krvtest::ResultLines;
using krvtest::RunPosctl;
using krv::vprinter::VirtualPrinter;

namespace {

using namespace krvtest;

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
