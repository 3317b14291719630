// The cash drawer through posctl scripts: one shell with the printer and its drawer, the drawer
// alone, the drawer-kick bytes the virtual printer receives, the events in the order the shell
// prints them, and WaitForDrawerClose delivering the close before it returns.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DrawerTestEnv.h"
#include "PosctlRunner.h"
#include "platform/Sync.h"
#include "tools/vprinter/VirtualPrinter.h"

using namespace krvtest;
using krv::vprinter::VirtualPrinter;

namespace {

// Device names are built from the test name, so each test gets its own registry keys and monitor
// logs.
std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// The results, and the events of the drawer (handle d); the printer's status events come
// whenever they are delivered.
std::vector<std::string> DrawerLines(const std::string& out) {
  std::vector<std::string> lines;
  for (const std::string& l : Lines(out)) {
    // Keeps every result line, but only those event lines that contain " @d". That drops the
    // printer's events, whose timing varies.
    if (l.rfind("event ", 0) == 0 && l.find(" @d") == std::string::npos) continue;
    lines.push_back(l);
  }
  return lines;
}

size_t Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

size_t CountText(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // Restarts one character after each hit, so matches overlap. For example, "aa" is counted twice
  // in "aaa".
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Polls every 20 ms. It checks once more after the deadline, so a condition met at the last moment
// still counts.
bool WaitFor(const std::function<bool()>& pred, uint32_t timeoutMs = 20000) {
  const uint64_t end = krv::TickMs() + timeoutMs;
  while (krv::TickMs() < end) {
    if (pred()) return true;
    krv::SleepMs(20);
  }
  return pred();
}

// Writes until all text is out. It stops silently on an error or zero-byte write, such as a shell
// that has exited; SIGPIPE is ignored in SetUp.
void Feed(int fd, const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const ssize_t w = ::write(fd, text.data() + at, text.size() - at);
    if (w <= 0) return;
    at += static_cast<size_t>(w);
  }
}

class DrawerPosctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // a feeder writing to a posctl that has ended
    ASSERT_FALSE(DrawerRoot().empty()) << "install step failed";
  }
  // Puts the inf back to sequence 1 and OpenCheck 0, so a test that changes it does not affect the
  // next one.
  void TearDown() override { SetDrawerInf(1, 0); }
  // The suffix lets one test define several printer/drawer pairs. Each printer points at this
  // virtual printer's port.
  DrawerSpec Define(VirtualPrinter& vp, int on = 100, int off = 200, int openLevel = 1, const std::string& suffix = "") {
    DrawerSpec d;
    d.name = "D_" + TestName() + suffix;
    d.printer = "P_" + TestName() + suffix;
    d.pulseOnTime = on;
    d.pulseOffTime = off;
    d.openLevel = openLevel;
    DefinePrinter(d.printer, vp.Port());
    DefineDrawer(d);
    return d;
  }
};

struct KickCase {
  const char* name;
  int sequence, on, off;
  std::vector<uint8_t> bytes;
};

TEST_F(DrawerPosctlTest, PrinterAndDrawerInOneShellKickAndReportTheDrawer) {
  // Each case pairs an inf Sequence value and pulse times with the exact byte run the printer must
  // receive. The two Sequence values expect different leading bytes, and the clamped cases use
  // pulse times larger than the expected bytes can carry. All cases end with the same three bytes.
  const KickCase cases[] = {
      {"buffered", 1, 100, 200, {0x1B, 0x70, 0x00, 0x32, 0x64, 0x1D, 0x61, 0xFF}},
      {"real-time", 0, 100, 200, {0x10, 0x14, 0x01, 0x00, 0x01, 0x1D, 0x61, 0xFF}},
      {"buffered clamped", 1, 1000, 600, {0x1B, 0x70, 0x00, 0xFF, 0xFF, 0x1D, 0x61, 0xFF}},
      {"real-time clamped", 0, 1000, 0, {0x10, 0x14, 0x01, 0x00, 0x08, 0x1D, 0x61, 0xFF}},
  };
  // Numbers the cases, so each case defines fresh devices. Suffix "1" is the first case, whose log
  // is checked at the end.
  int n = 0;
  for (const KickCase& c : cases) {
    // A new virtual printer per case starts the kick counter at zero. Its 1500 ms auto-close
    // produces the second StatusUpdate 0 after the 1.
    VirtualPrinter vp;
    ASSERT_TRUE(vp.Start()) << vp.LastError();
    vp.SetDrawerAutoCloseMs(1500);
    SetDrawerInf(c.sequence, 0);
    const DrawerSpec d = Define(vp, c.on, c.off, 1, std::to_string(++n));
    // "as p" and "as d" name the handles, and the drawer's events are tagged " @d". Commands are
    // separated by ';' or a newline.
    auto r = RunPosctl({"-c", "open POSPrinter " + d.printer + " as p; claim 3000; enable\n"
                              "open CashDrawer " + d.name + " as d; enable; wait StatusUpdate\n"
                              "call OpenDrawer; wait StatusUpdate; get DrawerOpened\n"
                              "wait StatusUpdate; get DrawerOpened\n"
                              "use p; disable; release; close; use d; disable; close"});
    EXPECT_EQ(DrawerLines(r.out),
              (std::vector<std::string>{"Open = 0", "ClaimDevice = 0", "DeviceEnabled = 0", "Open = 0",
                                        "DeviceEnabled = 0", "event StatusUpdate 0 @d", "OpenDrawer = 0",
                                        "event StatusUpdate 1 @d", "DrawerOpened: 1", "event StatusUpdate 0 @d",
                                        "DrawerOpened: 0", "DeviceEnabled = 0", "ReleaseDevice = 0", "Close = 0",
                                        "DeviceEnabled = 0", "Close = 0"}))
        << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_TRUE(ContainsBytes(ReceivedBytes(vp), c.bytes)) << c.name;
    EXPECT_EQ(vp.GetCounters().drawerKicks, 1u) << c.name;
  }
  const std::string log = MonitorLog("D_" + TestName() + "1");
  EXPECT_NE(log.find("PulseOnTime=100, PulseOffTime=200"), std::string::npos);
  EXPECT_NE(log.find("m_ctlCashDrawer1.OpenDrawer()"), std::string::npos);
  EXPECT_NE(log.find(" ********* Cashdrawer status changed : 1"), std::string::npos);
  EXPECT_NE(log.find("********* CashDrawer Event StatusUpdate(1): Delivery complete"), std::string::npos);
  EXPECT_NE(log.find("-Close in CashDrawer"), std::string::npos);
}

TEST_F(DrawerPosctlTest, OpenLevelZeroReadsALowSwitchAsOpen) {
  VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  // The virtual printer reports its switch low while the drawer is open. With OpenLevel 0 the
  // service must still report an open drawer as 1.
  vp.SetDrawerOpenLevel(false);
  const DrawerSpec d = Define(vp, 100, 200, 0);
  auto r = RunPosctl({"-c", "open CashDrawer " + d.name + "; enable; wait StatusUpdate; get DrawerOpened\n"
                            "call OpenDrawer; wait StatusUpdate; get DrawerOpened; close"});
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"Open = 0", "DeviceEnabled = 0", "event StatusUpdate 0",
                                                    "DrawerOpened: 0", "OpenDrawer = 0", "event StatusUpdate 1",
                                                    "DrawerOpened: 1", "Close = 0"}))
      << r.err;
}

TEST_F(DrawerPosctlTest, OfflineReportsTheDrawerClosedAndOfflineOnce) {
  VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const DrawerSpec d = Define(vp);
  // Once the drawer is open the printer goes off-line, and reports once more while off-line.
  std::thread printer([&] {
    // Waits up to 1000 × 20 ms for the drawer to open before taking the printer off-line.
    for (int i = 0; i < 1000 && !vp.IsDrawerOpen(); ++i) krv::SleepMs(20);
    krv::SleepMs(200);
    vp.SetOffline(true);
    krv::SleepMs(200);
    vp.SetCoverOpen(true);
  });
  // PowerNotify is set before enable, so power-state events appear alongside the drawer's own
  // events.
  auto r = RunPosctl({"-c", "open CashDrawer " + d.name + "; set PowerNotify 1; enable; wait StatusUpdate"
                            "; wait StatusUpdate; call OpenDrawer; wait StatusUpdate; wait StatusUpdate"
                            "; wait StatusUpdate; get DrawerOpened; get PowerState; wait StatusUpdate 1000; close"});
  printer.join();
  const std::vector<std::string> lines = Lines(r.out);
  EXPECT_EQ(lines, (std::vector<std::string>{"Open = 0", "PowerNotify = 0", "DeviceEnabled = 0",
                                             "event StatusUpdate 0", "event StatusUpdate 2001", "OpenDrawer = 0",
                                             "event StatusUpdate 1", "event StatusUpdate 0", "event StatusUpdate 2003",
                                             "DrawerOpened: 0", "PowerState: 2003", "timeout", "Close = 0"}))
      << r.err;
  EXPECT_EQ(Count(lines, "event StatusUpdate 2003"), 1u);
}

TEST_F(DrawerPosctlTest, WaitForDrawerCloseDeliversTheCloseBeforeItReturns) {
  VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  // The drawer closes by itself 1500 ms after the kick. WaitForDrawerClose therefore returns only
  // after the close event has been printed.
  vp.SetDrawerAutoCloseMs(1500);
  const DrawerSpec d = Define(vp);
  auto r = RunPosctl({"-c", "open CashDrawer " + d.name + "; enable; wait StatusUpdate; call OpenDrawer"
                            "; wait StatusUpdate; call WaitForDrawerClose 500 800 100 200; get DrawerOpened"
                            "; call CheckHealth 1; get CheckHealthText; call CheckHealth 3; call DirectIO 1 &0 &\"\""
                            "; disable; call OpenDrawer; close"});
  EXPECT_EQ(Lines(r.out),
            (std::vector<std::string>{"Open = 0", "DeviceEnabled = 0", "event StatusUpdate 0", "OpenDrawer = 0",
                                      "event StatusUpdate 1", "event StatusUpdate 0", "WaitForDrawerClose = 0",
                                      "DrawerOpened: 0", "CheckHealth = 0", "CheckHealthText: \"CheckHealth: Successful\"",
                                      "CheckHealth = 0", "DirectIO = 106 2=0 3=\"\"", "DeviceEnabled = 0",
                                      "OpenDrawer = 105", "Close = 0"}))
      << r.err;
  // The log records the call's arguments and the beep it made while waiting with the drawer still
  // open.
  const std::string log = MonitorLog(d.name);
  EXPECT_NE(log.find("m_ctlCashDrawer1.WaitForDrawerClose(500, 800, 100, 200)"), std::string::npos);
  EXPECT_NE(log.find("WaitForDrawerClose: Beep(800, 100)"), std::string::npos) << log;
  EXPECT_NE(log.find("-WaitForDrawerClose"), std::string::npos);
  // One kick only: the disabled drawer wrote nothing.
  EXPECT_EQ(vp.GetCounters().drawerKicks, 1u);
}

// The printer released and closed in the shell while its drawer stays enabled: the connection
// stays, the drawer's events go on and it kicks alone; automatic status goes off (1D 61 00)
// only when the drawer, the last owner, is disabled; a lost connection fails OpenDrawer with
// 111 and the events resume after the reconnect; disabled, OpenDrawer is 105 and sends nothing.
// The feeder goes on when the monitor log shows the shell got where it must be.
TEST_F(DrawerPosctlTest, PrinterReleasedWhileTheDrawerIsEnabled) {
  VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  // The short auto-close lets each kick produce its open and close events quickly.
  vp.SetDrawerAutoCloseMs(300);
  SetDrawerInf(1, 0);
  const DrawerSpec d = Define(vp);
  // Counts deliveries in the monitor log, because the shell's output is only available after it
  // exits. Counts accumulate over the whole run, so each later step checks a higher threshold.
  const auto delivered = [&](int status) {
    return CountText(MonitorLog(d.name), "StatusUpdate(" + std::to_string(status) + "): Delivery complete");
  };
  // Each step runs only when the one before succeeded. A failure leaves every later flag false,
  // and the assertions after the run show where it stopped.
  bool closedTwice = false, stillConnected = false, noStatusOff = false, failed = false, back = false,
       reopened = false, disabled = false;
  uint32_t connectionsAtKick = 0;
  // The lambda feeds the shell's commands through fd while the shell runs, pacing itself on the
  // monitor log and the virtual printer.
  auto r = RunPosctlFed({}, [&](int fd) {
    Feed(fd, "open POSPrinter " + d.printer + " as p\nclaim 3000\nenable\n"
             "open CashDrawer " + d.name + " as d\nset PowerNotify 1\nenable\nwait StatusUpdate\nwait StatusUpdate\n"
             "use p\ndisable\nrelease\nclose\n"
             "use d\ncall OpenDrawer\nwait StatusUpdate\nwait StatusUpdate\nget DrawerOpened\n");
    // Opened by the drawer alone, auto-closed, both reported.
    closedTwice = WaitFor([&] { return delivered(0) >= 2 && delivered(1) >= 1; });
    if (!closedTwice) return;
    // One connection at this point shows the printer's Close neither dropped nor reopened the
    // connection the drawer uses.
    connectionsAtKick = vp.GetCounters().connections;
    stillConnected = vp.IsConnected();
    noStatusOff = !ContainsBytes(ReceivedBytes(vp), {0x1D, 0x61, 0x00});

    // Dropping the connection while refusing new ones makes the next OpenDrawer fail with 111. The
    // first wait picks up the 2003 that the loss produces.
    vp.SetRefuseConnections(true);
    vp.ResetConnection();
    Feed(fd, "wait StatusUpdate 20000\ncall OpenDrawer\n");
    failed = WaitFor([&] { return MonitorLog(d.name).find("-OpenDrawer: write failed") != std::string::npos; });
    // Connections are allowed again only after the failure is logged, so the OpenDrawer cannot
    // succeed on a fresh connection first.
    vp.SetRefuseConnections(false);
    if (!failed) return;
    // A reconnect counts once there is a second connection and automatic status is on again.
    back = WaitFor([&] { return vp.GetCounters().connections >= 2 && vp.AutoStatusEnabled(); });
    if (!back) return;
    Feed(fd, "wait StatusUpdate 20000\n");
    // The second 2001 delivery is the one that follows the reconnect.
    back = WaitFor([&] { return delivered(2001) >= 2; });
    if (!back) return;
    Feed(fd, "call OpenDrawer\nwait StatusUpdate\nwait StatusUpdate\n");
    reopened = WaitFor([&] { return delivered(0) >= 3 && delivered(1) >= 2; });
    if (!reopened) return;
    Feed(fd, "disable\n");
    // Disabling the drawer, the last owner of the connection, must send the three-byte status-off
    // sequence.
    disabled = WaitFor([&] { return ContainsBytes(ReceivedBytes(vp), {0x1D, 0x61, 0x00}); });
    // OpenDrawer on the disabled drawer returns 105 and must send nothing. Close then ends the
    // shell.
    Feed(fd, "call OpenDrawer\nclose\n");
  });
  ASSERT_TRUE(closedTwice) << r.out << r.err;
  EXPECT_TRUE(stillConnected) << "the printer's Close kept the drawer's connection";
  EXPECT_EQ(connectionsAtKick, 1u);
  EXPECT_TRUE(noStatusOff) << "automatic status stayed on while the drawer owned the connection";
  EXPECT_TRUE(failed) << r.out << r.err;
  EXPECT_TRUE(back) << r.out << r.err;
  EXPECT_TRUE(reopened) << r.out << r.err;
  EXPECT_TRUE(disabled) << r.out << r.err;

  // The shell's results with the drawer's events: marked @d while the printer is open too,
  // unmarked once it is the only device (the first two events in either order).
  std::vector<std::string> lines;
  // Counts "Open = 0" results. Events before the drawer is opened, and those tagged " @p", are
  // skipped. A trailing " @d" is removed, so tagged and untagged drawer events compare alike.
  int opens = 0;
  for (std::string l : Lines(r.out)) {
    if (l == "Open = 0") ++opens;
    if (l.rfind("event ", 0) == 0) {
      if (opens < 2 || l.find(" @p") != std::string::npos) continue;
      if (l.size() > 3 && l.compare(l.size() - 3, 3, " @d") == 0) l.resize(l.size() - 3);
    }
    lines.push_back(l);
  }
  ASSERT_GE(lines.size(), 8u) << r.out;
  // Sorts entries 6 and 7, the first two drawer events, which can arrive in either order. Sorting
  // puts "event StatusUpdate 0" before "event StatusUpdate 2001".
  std::sort(lines.begin() + 6, lines.begin() + 8);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Open = 0", "ClaimDevice = 0", "DeviceEnabled = 0", "Open = 0", "PowerNotify = 0",
                                      "DeviceEnabled = 0", "event StatusUpdate 0", "event StatusUpdate 2001",
                                      "DeviceEnabled = 0", "ReleaseDevice = 0", "Close = 0", "OpenDrawer = 0",
                                      "event StatusUpdate 1", "event StatusUpdate 0", "DrawerOpened: 0",
                                      "event StatusUpdate 2003", "OpenDrawer = 111", "event StatusUpdate 2001",
                                      "OpenDrawer = 0", "event StatusUpdate 1", "event StatusUpdate 0",
                                      "DeviceEnabled = 0", "OpenDrawer = 105", "Close = 0"}))
      << r.out << r.err;

  // Two kicks; automatic status off once, after the last kick, and nothing after it.
  const std::vector<uint8_t> got = ReceivedBytes(vp);
  const std::vector<uint8_t> kick = {0x1B, 0x70, 0x00, 0x32, 0x64};  // buffered form, pin 0
  EXPECT_EQ(vp.GetCounters().drawerKicks, 2u);
  EXPECT_EQ(CountBytes(got, {0x1D, 0x61, 0x00}), 1u);
  // Searches again from one past the first kick to find the second and last one.
  const size_t lastKick = FindBytes(got, kick, FindBytes(got, kick) + 1);
  ASSERT_NE(lastKick, std::string::npos) << ::testing::PrintToString(got);
  EXPECT_GT(FindBytes(got, {0x1D, 0x61, 0x00}), lastKick);
  // The status-off bytes must be the last three bytes received, so the disabled drawer's
  // OpenDrawer wrote nothing.
  EXPECT_EQ(FindBytes(got, {0x1D, 0x61, 0x00}) + 3, got.size()) << "the disabled drawer sent nothing";
}

}  // namespace
