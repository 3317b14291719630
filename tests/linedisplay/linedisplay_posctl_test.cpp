// The line display through posctl and the LineDisplay control object: PanelService installed by
// the install step, driven against the virtual display (and the virtual printer's display port)
// as an application drives it. What each script prints is compared line by line; the bytes the
// display received, its screen and the monitor logs are looked at beside.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "DisplayTestEnv.h"
#include "PosctlRunner.h"
#include "linedisplay/DisplayCommand.h"
#include "platform/Bstr.h"
#include "platform/Registry.h"
#include "platform/Sync.h"
#include "tools/vprinter/VirtualPrinter.h"

using namespace krvtest;
using krv::vdisplay::VirtualDisplay;

namespace {

// Runs posctl scripts against PanelService in the temporary root and compares their printed result
// lines, with the virtual display or a virtual printer's display port as the device. Each test
// defines its logical device under a name built from the test name, so entries of different tests
// do not collide. Scripts given with -c run in one go. RunPosctlFed feeds lines through a
// descriptor so a test can change the device, such as taking it away, between commands. Received
// bytes, screen text and monitor log lines are checked beside the printed results.
std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// Polls cond every 20 ms until the deadline and checks once more afterwards, so a condition met at
// the last moment still counts; a timeout of 0 is a single check.
bool WaitFor(const std::function<bool()>& cond, uint32_t timeoutMs = 10000) {
  const uint64_t end = krv::TickMs() + timeoutMs;
  while (krv::TickMs() < end) {
    if (cond()) return true;
    krv::SleepMs(20);
  }
  return cond();
}

// Loops over partial writes until all of text is written; an error or a zero-length write ends it
// silently and the rest is not sent.
void Feed(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The bytes the builder makes for the model's start-up at 20 columns, the reference the received
// bytes are compared with.
std::vector<uint8_t> Startup(int model) {
  CDisplayCommand c;
  c.StartupSequence(model, 20);
  return std::vector<uint8_t>(c.GetData(), c.GetData() + c.GetLength());
}

class DisplayPosctlTest : public ::testing::Test {
 protected:
  // Every test needs the installed root and a listening virtual display; an ASSERT here stops the
  // test before any device is defined.
  void SetUp() override {
    ASSERT_FALSE(DisplayRoot().empty()) << "install step failed";
    ASSERT_TRUE(vd.Start()) << vd.LastError();
  }
  // Names the device L_<test name><suffix>, points it at this fixture's display and writes it to
  // the registry at once, so a caller that changes the spec afterwards must call DefineDisplay
  // again.
  DisplaySpec Define(int model = 5002, const std::string& inf = "DSP-K1.inf", const std::string& suffix = "") {
    DisplaySpec d;
    d.name = "L_" + TestName() + suffix;
    d.model = model;
    d.inf = inf;
    d.tcpPort = vd.Port();
    DefineDisplay(d);
    return d;
  }
  VirtualDisplay vd;
};

}  // namespace

TEST_F(DisplayPosctlTest, InstallRegistersPanelService) {
  // The ProgID leads to a CLSID whose InprocServer32 default value must name the PanelService
  // library and whose ThreadingModel must be Apartment.
  krv::Registry reg = krv::Registry::Default();
  auto clsid = reg.GetString(u"HKEY_CLASSES_ROOT\\KORVANE.LineDisplay.ServiceObject.1.14\\CLSID", u"");
  ASSERT_TRUE(clsid.has_value());
  auto server = reg.GetString(u"HKEY_CLASSES_ROOT\\CLSID\\" + *clsid + u"\\InprocServer32", u"");
  ASSERT_TRUE(server.has_value());
  EXPECT_NE(krv::U16ToUtf8(*server).find("libPanelService.so"), std::string::npos);
  EXPECT_EQ(reg.GetString(u"HKEY_CLASSES_ROOT\\CLSID\\" + *clsid + u"\\InprocServer32", u"ThreadingModel").value_or(u""),
            u"Apartment");
  // The model INFs and their catalogue sections are installed.
  for (const char* inf : {"DSP-P1.inf", "DSP-K1.inf", "DSP-K2.inf", "DSP-K3.inf", "posdisp.inf"})
    EXPECT_TRUE(std::filesystem::exists(InstallDir() + "/" + inf)) << inf;
}

TEST_F(DisplayPosctlTest, OpenClaimEnableWritesTheStartupBytesOfEachModel) {
  const std::pair<int, const char*> models[] = {{5001, "DSP-P1.inf"}, {5002, "DSP-K1.inf"}, {5004, "DSP-K3.inf"}};
  for (auto [model, inf] : models) {
    // A separate display per model, so each one's received bytes hold only that model's start-up.
    VirtualDisplay one;
    ASSERT_TRUE(one.Start());
    DisplaySpec d = Define(model, inf, std::to_string(model));
    // Define wrote the spec pointing at the fixture's display; it is rewritten here so this
    // model's own display gets the connection.
    d.tcpPort = one.Port();
    DefineDisplay(d);
    // The second claim on a claimed device succeeds, and the second release gives 106 because the
    // device is no longer claimed by then.
    auto r = RunPosctl({"-c", "open LineDisplay " + d.name + "; claim 1000; enable; get DeviceColumns; get State\n"
                              "claim 1000; disable; release; release; close"});
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"Open = 0", "ClaimDevice = 0", "DeviceEnabled = 0",
                                                      "DeviceColumns: 20", "State: 2", "ClaimDevice = 0",
                                                      "DeviceEnabled = 0", "ReleaseDevice = 0", "ReleaseDevice = 106",
                                                      "Close = 0"}))
        << model << r.err;
    // The received bytes must equal the start-up exactly, so the property reads, disable and
    // release wrote nothing to the display.
    const auto expected = Startup(model);
    ASSERT_TRUE(WaitReceived(one, expected.size())) << model;
    EXPECT_EQ(Hex(Received(one)), Hex(expected)) << model;
  }
}

TEST_F(DisplayPosctlTest, RegistryAndInfFailuresFailOpenWithTheirLogLines) {
  // Two failing devices in one script: one without its Port value, one whose INF sets a
  // CharacterSet missing from its CharacterSetList. Both opens give 106, and each monitor log
  // carries its own reason.
  DisplaySpec noPort = Define(5002, "DSP-K1.inf", "port");
  noPort.noPort = true;
  DefineDisplay(noPort);
  const std::string broken = WriteInf("posctl-broken.inf", "DSP-K1.inf", {"DISPLAY/CharacterSet=852", "DISPLAY/CharacterSetList=437,850"});
  DisplaySpec badInf = Define(5002, broken, "inf");
  auto r = RunPosctl({"-c", "open LineDisplay " + noPort.name + " as a; open LineDisplay " + badInf.name + " as b"});
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"Open = 106", "Open = 106"})) << r.err;
  EXPECT_NE(MonitorLog(noPort.name).find("-OpenService : Registry load error!"), std::string::npos);
  EXPECT_NE(MonitorLog(badInf.name).find("-OpenService : inf load error!"), std::string::npos);
  EXPECT_NE(MonitorLog(badInf.name).find("-DoCharacterSet: < Number : 852 > is not included in CharacterSetList "),
            std::string::npos);
}

TEST_F(DisplayPosctlTest, CheckHealthLevelsWithoutAndWithADialog) {
  const DisplaySpec d = Define();
  std::string out;
  bool away = false;
  // Runs levels 1 and 2, a level-3 check with no dialog, then a level-3 check whose dialog is
  // answered "press 2". The callback then waits for the interactive text on the screen.
  auto r = RunPosctlFed({}, [&](int fd) {
    Feed(fd, "open LineDisplay " + d.name + "\nclaim 1000\nenable\n"
             "call CheckHealth 1\nget CheckHealthText\n"
             "call CheckHealth 2\nget CheckHealthText\n"
             "dialog none\ncall CheckHealth 3\nget CheckHealthText\n"
             "dialog \"press 2\"\ncall CheckHealth 3\nget CheckHealthText\n"
             "dialog none\n");
    // Level 2 while the display is away: the write fails.
    if (!WaitFor([&] { return vd.ScreenText().find("ChkHealthInteractive") != std::string::npos; })) return;
    // The display goes away only after the interactive text is shown, so all earlier checks ran
    // against a connected display.
    vd.SetAway(true);
    away = WaitFor([&] { return !vd.IsConnected(); });
    // A short pause after the disconnect, then level 2 again. It is expected to give 106 with
    // extended code 303 and leave the previous CheckHealthText.
    krv::SleepMs(300);
    Feed(fd, "call CheckHealth 2\nget CheckHealthText\ndisable\nrelease\nclose\n");
  });
  EXPECT_TRUE(away);
  std::vector<std::string> results;
  // Lines echoing dialog commands are dropped so only results are compared.
  for (const std::string& l : ResultLines(r.out))
    if (l.rfind("dialog ", 0) != 0) results.push_back(l);
  EXPECT_EQ(results, (std::vector<std::string>{
                         "Open = 0", "ClaimDevice = 0", "DeviceEnabled = 0",
                         "CheckHealth = 0", "CheckHealthText: \"Internal CheckHealth: Successful\"",
                         "CheckHealth = 0", "CheckHealthText: \"External CheckHealth: Successful\"",
                         "CheckHealth = 0", "CheckHealthText: \"Interactive CheckHealth: Successful\"",
                         "CheckHealth = -1", "CheckHealthText: \"Interactive CheckHealth: Canceled\"",
                         "CheckHealth = 106 (303)", "CheckHealthText: \"Interactive CheckHealth: Canceled\"",
                         "DeviceEnabled = 0", "ReleaseDevice = 0", "Close = 0"}))
      << r.out << r.err;
  // The dialog of the second level-3 check was shown and canceled.
  EXPECT_NE(r.out.find("dialog show 1000 Display Check health - Interactive -"), std::string::npos) << r.out;
  // The dialog transcript is part of r.out; the hide line carries the 2 the script pressed.
  EXPECT_NE(r.out.find("dialog hide 2"), std::string::npos) << r.out;
}

TEST_F(DisplayPosctlTest, PowerNotifyReportsAwayAndBackAndNothingWithout) {
  const DisplaySpec d = Define();
  bool sawOff = false, sawOn = false;
  auto r = RunPosctlFed({}, [&](int fd) {
    // FreezeEvents is set before PowerNotify and enable and still reads 1 after enable; only the
    // explicit set to 0 thaws it.
    Feed(fd, "open LineDisplay " + d.name + "\nclaim 1000\nset FreezeEvents 1\nget FreezeEvents\n"
             "set PowerNotify 1\nenable\nget FreezeEvents\nset FreezeEvents 0\nget FreezeEvents\n");
    // The away comes after the service connected plus 300 ms.
    if (!WaitFor([&] { return vd.IsConnected(); })) return;
    krv::SleepMs(300);
    vd.SetAway(true);
    Feed(fd, "wait StatusUpdate 15000\nget PowerState\n");
    // The delivery line is polled for 20 seconds, longer than the script's 15-second wait for the
    // event.
    sawOff = WaitFor([&] { return MonitorLog(d.name).find("*Event StatusUpdate 2002: Delivery complete") != std::string::npos; }, 20000);
    vd.SetAway(false);
    Feed(fd, "wait StatusUpdate 20000\nget PowerState\n");
    // Coming back is given 25 seconds, more than the 20-second posctl wait for 2001.
    sawOn = WaitFor([&] { return MonitorLog(d.name).find("*Event StatusUpdate 2001: Delivery complete") != std::string::npos; }, 25000);
    // PowerNotify 0: away and back raise nothing.
    Feed(fd, "disable\nset PowerNotify 0\nenable\n");
    // With PowerNotify 0 the away and back raise nothing, so the 3-second wait prints "timeout".
    krv::SleepMs(300);
    vd.SetAway(true);
    krv::SleepMs(1500);
    vd.SetAway(false);
    Feed(fd, "wait StatusUpdate 3000\ndisable\nrelease\nclose\n");
  });
  EXPECT_TRUE(sawOff && sawOn) << r.out << MonitorLog(d.name);
  // "PowerNotify = 0" appears twice because setting 1 and setting 0 both return 0.
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"Open = 0", "ClaimDevice = 0", "FreezeEvents = 0",
                                                   "FreezeEvents: 1", "PowerNotify = 0", "DeviceEnabled = 0",
                                                   "FreezeEvents: 1", "FreezeEvents = 0", "FreezeEvents: 0",
                                                   "event StatusUpdate 2002", "PowerState: 2002",
                                                   "event StatusUpdate 2001", "PowerState: 2001",
                                                   "DeviceEnabled = 0", "PowerNotify = 0", "DeviceEnabled = 0",
                                                   "timeout", "DeviceEnabled = 0", "ReleaseDevice = 0", "Close = 0"}))
      << r.out << r.err;
}

TEST_F(DisplayPosctlTest, RelayThroughTheVirtualPrinterAndNoClaimWhileThePrinterHoldsThePort) {
  krv::vprinter::Options o;
  o.displayRows = 2;
  o.displayColumns = 20;
  // A virtual printer with a 2-row, 20-column display port; the display names it as tower printer,
  // so the display's bytes go over the printer's connection.
  krv::vprinter::VirtualPrinter vp(o);
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const std::string printer = "P_" + TestName();
  DefinePrinter(printer, vp.Port());
  DisplaySpec d = Define(5002);
  d.towerPrinter = printer;
  // Rewritten so the stored entry carries the tower printer.
  DefineDisplay(d);
  // Printer and display in one process, each through its own server library: while the
  // printer holds the connection the display cannot claim it; once released it can.
  auto r = RunPosctl({"-c", "open POSPrinter " + printer + " as p; claim 3000; enable\n"
                            "open LineDisplay " + d.name + " as d; claim 1000\n"
                            "use p; disable; release\n"
                            "use d; claim 1000; enable; call DirectIO 0 &0 &\"\\x1f\\x24\\x01\\x02Relay\"\n"
                            "disable; release; close; use p; close"});
  std::vector<std::string> results;
  for (const std::string& l : ResultLines(r.out)) results.push_back(l);
  // The printer is claimed and enabled first, so the display's claim fails with 106 (306). After
  // the printer's disable and release the same claim succeeds, and DirectIO 0 sends the raw cursor
  // move and text.
  EXPECT_EQ(results, (std::vector<std::string>{"Open = 0", "ClaimDevice = 0", "DeviceEnabled = 0", "Open = 0",
                                               "ClaimDevice = 106 (306)", "DeviceEnabled = 0", "ReleaseDevice = 0",
                                               "ClaimDevice = 0", "DeviceEnabled = 0",
                                               "DirectIO = 0 2=0 3=\"\\x1F$\\x01\\x02Relay\"", "DeviceEnabled = 0",
                                               "ReleaseDevice = 0", "Close = 0", "Close = 0"}))
      << r.out << r.err;
  // The failed claim logs the printer's loopback address, the port values taken from the printer's
  // entry.
  EXPECT_NE(MonitorLog(d.name).find("-ClaimDevice: Failed OpenPort <127.0.0.1>"), std::string::npos)
      << MonitorLog(d.name);
  ASSERT_TRUE(WaitFor([&] { return vp.DisplayScreenText().find("Relay") != std::string::npos; }))
      << vp.DisplayScreenText();
  const auto startup = Startup(5002);
  const auto bytes = vp.DisplayBytes();
  ASSERT_GE(bytes.size(), startup.size());
  // The printer's display port must first receive the 5002 start-up; the DirectIO text follows it.
  EXPECT_EQ(Hex(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(startup.size()))), Hex(startup));
  // The display's bytes were never printed.
  EXPECT_EQ(vp.GetCounters().textBytes, 0u);
}

TEST_F(DisplayPosctlTest, RelayOnASerialPrinterIsRefusedWhileThePrinterHoldsTheLine) {
  krv::vprinter::Options o;
  // The virtual printer answers on a pseudo-terminal linked as dosdevices/com6, where
  // DefineSerialPrinter's COM6 is found.
  o.pty = true;
  o.ptyLink = DisplayRoot() + "/dosdevices/com6";
  o.linesFile = DisplayRoot() + "/dosdevices/com6.lines";
  o.displayRows = 2;
  o.displayColumns = 20;
  krv::vprinter::VirtualPrinter vp(o);
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const std::string printer = "P_" + TestName();
  DefineSerialPrinter(printer, "COM6");
  DisplaySpec d = Define(5004, "DSP-K3.inf");
  d.towerPrinter = printer;
  DefineDisplay(d);
  // The device node is opened exclusively: the display's own port manager cannot open it a
  // second time while the printer has it.
  auto r = RunPosctl({"-c", "open POSPrinter " + printer + " as p; claim 3000\n"
                            "open LineDisplay " + d.name + " as d; claim 1000\n"
                            "use p; release\n"
                            "use d; claim 1000; enable; call DirectIO 0 &0 &\"Serial\"\n"
                            "disable; release; close; use p; close"});
  // The printer is claimed but never enabled, and the display's claim still fails with 106 (306)
  // until the printer releases.
  EXPECT_EQ(ResultLines(r.out), (std::vector<std::string>{"Open = 0", "ClaimDevice = 0", "Open = 0",
                                                          "ClaimDevice = 106 (306)", "ReleaseDevice = 0",
                                                          "ClaimDevice = 0", "DeviceEnabled = 0",
                                                          "DirectIO = 0 2=0 3=\"Serial\"", "DeviceEnabled = 0",
                                                          "ReleaseDevice = 0", "Close = 0", "Close = 0"}))
      << r.out << r.err;
  ASSERT_TRUE(WaitFor([&] { return vp.DisplayScreenText().find("Serial") != std::string::npos; }))
      << vp.DisplayScreenText();
  // The printer is stopped before its link and lines file are removed; remove errors go to ec and
  // are ignored.
  vp.Stop();
  std::error_code ec;
  for (const char* f : {"com6", "com6.lines"}) std::filesystem::remove(DisplayRoot() + "/dosdevices/" + f, ec);
}

// A display on its own serial line: the virtual display's pseudo-terminal linked as COM7.
TEST_F(DisplayPosctlTest, DisplayOnItsOwnSerialPortShowsTheText) {
  // A virtual display on a pseudo-terminal linked as COM7 in the root's dosdevices.
  krv::vdisplay::Options o;
  o.pty = true;
  o.ptyLink = DisplayRoot() + "/dosdevices/com7";
  o.linesFile = DisplayRoot() + "/dosdevices/com7.lines";
  VirtualDisplay serial(o);
  ASSERT_TRUE(serial.Start()) << serial.LastError();
  // Removes both dosdevices entries when the test leaves, also when an ASSERT returns early.
  struct Cleanup {
    ~Cleanup() {
      std::error_code ec;
      for (const char* f : {"com7", "com7.lines"}) std::filesystem::remove(DisplayRoot() + "/dosdevices/" + f, ec);
    }
  } cleanup;
  DisplaySpec d = Define(5002, "DSP-K1.inf");
  // The key Define wrote; its Port and line values are overwritten so the service opens COM7 at
  // 9600 baud without handshake.
  const std::u16string key = u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\LineDisplay\\" +
                             krv::Utf8ToU16(d.name);
  krv::Registry reg = krv::Registry::Default();
  reg.SetString(key, u"Port", u"COM7");
  reg.SetString(key, u"BaudRate", u"9600");
  reg.SetString(key, u"BitLength", u"8");
  reg.SetString(key, u"Parity", u"0");
  reg.SetString(key, u"Stop", u"0");
  reg.SetString(key, u"HandShake", u"None");
  // The text is written by the output thread: the script goes on once it is on the screen.
  bool shown = false;
  auto r = RunPosctlFed({}, [&](int fd) {
    Feed(fd, "open LineDisplay " + d.name + "\nclaim 1000\nenable\ncall DisplayTextAt 1 0 \"On the line\" 0\n");
    // At(1,10) is the eleventh character of "On the line", its final 'e', so the wait ends only
    // once the whole text is drawn.
    shown = serial.WaitUntil([](const krv::vdisplay::DisplayScreen& s) { return s.At(1, 10).ch == 'e'; }, 10000);
    Feed(fd, "disable\nrelease\nclose\n");
  });
  EXPECT_TRUE(shown) << serial.ScreenText();
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"Open = 0", "ClaimDevice = 0", "DeviceEnabled = 0",
                                                    "DisplayTextAt = 0", "DeviceEnabled = 0", "ReleaseDevice = 0",
                                                    "Close = 0"}))
      << r.out << r.err;
  const auto startup = Startup(5002);
  const auto bytes = Received(serial);
  ASSERT_GE(bytes.size(), startup.size());
  // Over the serial line the same 5002 start-up bytes come first.
  EXPECT_EQ(Hex(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(startup.size()))), Hex(startup));
  // Stopped before the Cleanup destructor removes its link files.
  serial.Stop();
}
