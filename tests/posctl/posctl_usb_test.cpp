// posctl driving the POSPrinter service on a USB printer: the virtual printer as a USB printer
// on a fake sysfs and /dev (KRV_SYSFS_ROOT, KRV_DEV_ROOT, inherited by the posctl child),
// logical devices named by product id and by "USB001:", unplugging and plugging in again.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "PosctlRunner.h"
#include "platform/Bstr.h"
#include "platform/Registry.h"
#include "platform/Sync.h"
#include "tools/vprinter/VirtualPrinter.h"

using krv::vprinter::VirtualPrinter;
using krvtest::ResultLines;

namespace {

namespace fs = std::filesystem;

bool g_rootMade = false;

const std::string& Root() {
  static const std::string root = [] {
    g_rootMade = true;
    std::string tmpl = (fs::temp_directory_path() / "krv-posctl-usb-XXXXXX").string();
    const char* made = mkdtemp(tmpl.data());
    std::string r = made ? made : tmpl;
    setenv("OPOS_ROOT", r.c_str(), 1);
    setenv("KRV_SYSFS_ROOT", (r + "/usb/sys").c_str(), 1);
    setenv("KRV_DEV_ROOT", (r + "/usb/dev").c_str(), 1);
    const std::string cmd = std::string("\"") + KRV_RECEIPT_INSTALL + "\" --data \"" + KRV_DATA_DIR +
                            "\" --library \"" + KRV_RECEIPT_SERVICE + "\" >/dev/null";
    if (std::system(cmd.c_str()) != 0) r.clear();
    return r;
  }();
  return root;
}

// The configuration root goes with the test program, also when a test failed.
class RootCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    if (!g_rootMade || Root().empty()) return;
    std::error_code ec;
    fs::remove_all(Root(), ec);
  }
};
::testing::Environment* const g_rootCleanup = ::testing::AddGlobalTestEnvironment(new RootCleanup);

// A USB printer logical device as the setup utility writes it: Port "USB..." and the ids.
void DefineUsbPrinter(const std::string& name, const std::string& port, const std::string& pid) {
  krv::Registry reg = krv::Registry::Default();
  const std::u16string key = u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\POSPrinter\\" + krv::Utf8ToU16(name);
  reg.DeleteKey(key);
  reg.SetString(key, u"", u"KORVANE.POSPrinter.ServiceObject.1.14");
  reg.SetString(key, u"DeviceName", u"RCP-T1");
  reg.SetString(key, u"DeviceDesc", u"KORVANE RCP-T1");
  reg.SetString(key, u"Description", u"KORVANE POSPrinter Service Object");
  reg.SetString(key, u"Version", u"1.14.2");
  reg.SetString(key, u"Port", krv::Utf8ToU16(port));
  reg.SetDword(key, u"UsbCount", 1);
  reg.SetString(key, u"Vid", u"FFF8");
  if (!pid.empty()) reg.SetString(key, u"Pid", krv::Utf8ToU16(pid));
  reg.SetString(key, u"inf", krv::Utf8ToU16(Root() + "/install/RCP-T1.inf"));
  reg.SetDword(key, u"Model", 1020);
  reg.SetDword(key, u"Log", 1);
  reg.SetString(key, u"OutputBuf", u"4096");
  reg.SetString(key, u"InputBuf", u"4096");
}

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
    all += krv::U16ToUtf8(text);
  }
  return all;
}

bool Printed(const VirtualPrinter& p, const std::string& text) {
  for (const auto& job : p.Jobs())
    for (const auto& line : job.lines)
      if (line.find(text) != std::string::npos) return true;
  std::string all;
  for (const auto& c : p.ReceivedChunks()) all.append(c.bytes.begin(), c.bytes.end());
  return all.find(text) != std::string::npos;
}

bool WaitFor(const std::function<bool()>& pred, uint32_t timeoutMs) {
  uint64_t end = krv::TickMs() + timeoutMs;
  while (krv::TickMs() < end) {
    if (pred()) return true;
    krv::SleepMs(20);
  }
  return pred();
}

void Feed(int fd, const std::string& text) {
  ssize_t w = ::write(fd, text.data(), text.size());
  (void)w;
}

class PosctlUsbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // a feeder writing to a posctl that has ended
    ASSERT_FALSE(Root().empty()) << "install step failed";
  }
  std::unique_ptr<VirtualPrinter> StartPrinter(const std::string& id) {
    krv::vprinter::Options o;
    o.usbRoot = Root() + "/usb";
    o.usbId = id;
    o.pty = true;
    auto p = std::make_unique<VirtualPrinter>(o);
    EXPECT_TRUE(p->Start()) << p->LastError();
    return p;
  }
  static std::string Name(const std::string& suffix = "") {
    return std::string("usb_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + suffix;
  }
};

TEST_F(PosctlUsbTest, ClaimsAndPrintsByProductIdAndByUsbNumber) {
  auto first = StartPrinter("fff8:0e20:FIRST");
  auto second = StartPrinter("fff8:0e20:SECOND");  // same product id: the first is used
  const std::string byPid = Name("_pid"), byNumber = Name("_number");
  DefineUsbPrinter(byPid, "USB", "0E20");
  DefineUsbPrinter(byNumber, "USB001:", "");
  for (const auto& name : {byPid, byNumber}) {
    auto r = krvtest::RunPosctl({"-c", "open POSPrinter " + name + "; claim 5000; enable; call PrintNormal 2 \"USB " +
                                           name + "\\n\"; disable; release; close"});
    EXPECT_EQ(ResultLines(r.out), (std::vector<std::string>{"Open = 0", "ClaimDevice = 0", "DeviceEnabled = 0",
                                                            "PrintNormal = 0", "DeviceEnabled = 0", "ReleaseDevice = 0",
                                                            "Close = 0"}))
        << r.err << MonitorLog(name);
    EXPECT_TRUE(WaitFor([&] { return Printed(*first, "USB " + name); }, 10000)) << name;
    EXPECT_FALSE(Printed(*second, "USB " + name));
  }
  EXPECT_NE(MonitorLog(byPid).find("Port : USB <UsbDeviceName=\\\\?\\usb#vid_fff8&pid_0e20#first#"), std::string::npos)
      << MonitorLog(byPid);
}

TEST_F(PosctlUsbTest, NoPrinterWithThePidIsLoggedAndTheClaimFails) {
  const std::string name = Name();
  DefineUsbPrinter(name, "USB", "0E2F");
  auto r = krvtest::RunPosctl({"-c", "open POSPrinter " + name + "; claim 1000; close"});
  EXPECT_EQ(ResultLines(r.out), (std::vector<std::string>{"Open = 0", "ClaimDevice = 106", "Close = 0"})) << r.err;
  EXPECT_NE(MonitorLog(name).find("not search USB Port <UsbDeviceName=pid_0E2F, Vid=FFF8, Pid=0E2F>"), std::string::npos)
      << MonitorLog(name);
}

// Unplugging gives one StatusUpdate 2002, plugging in again (a new node) one 2001, and
// printing goes on.
TEST_F(PosctlUsbTest, UnplugAndPlugReportPowerOnceEachAndPrintingResumes) {
  auto printer = StartPrinter("fff8:0e20:REPLUG");
  const std::string name = Name();
  DefineUsbPrinter(name, "USB", "0e20");
  bool unplugged = false, offlineSeen = false, plugged = false, onlineSeen = false;
  auto r = krvtest::RunPosctlFed({}, [&](int fd) {
    Feed(fd, "open POSPrinter " + name + "\nclaim 5000\nset PowerNotify 1\nenable\ncall PrintNormal 2 \"BEFORE\\n\"\n");
    if (!WaitFor([&] { return Printed(*printer, "BEFORE"); }, 20000)) return;
    unplugged = printer->Execute("usb unplug") == "ok";
    offlineSeen = WaitFor([&] { return MonitorLog(name).find("Stu_PowerProcess:2002") != std::string::npos; }, 20000);
    plugged = printer->Execute("usb plug") == "ok";
    onlineSeen = WaitFor([&] { return MonitorLog(name).find("Stu_PowerProcess:2001") != std::string::npos; }, 20000);
    Feed(fd, "sleep 300\ncall PrintNormal 2 \"AFTER\\n\"\ndisable\nrelease\nclose\n");
  });
  EXPECT_TRUE(unplugged && offlineSeen && plugged && onlineSeen) << r.out << r.err << MonitorLog(name);
  EXPECT_TRUE(WaitFor([&] { return Printed(*printer, "AFTER"); }, 10000)) << r.out;
  // Enabling reports the state once (2001 among them); after that one 2002 and one 2001.
  int offline = 0, onlineAfter = 0;
  for (const auto& line : krvtest::Lines(r.out)) {
    if (line == "event StatusUpdate 2002") ++offline;
    if (line == "event StatusUpdate 2001" && offline > 0) ++onlineAfter;
  }
  EXPECT_EQ(offline, 1) << r.out;
  EXPECT_EQ(onlineAfter, 1) << r.out;
  EXPECT_TRUE(fs::is_symlink(Root() + "/usb/dev/usb/lp1"));  // came back as another node
}

}  // namespace
