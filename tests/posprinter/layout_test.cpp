// Bitmaps, logos, NV images, page mode and rotation through the POSPrinter control object
// against the virtual printer: the bytes the printer receives for each method, the refusals
// with their results and log texts, and the mended overflows of the page-mode setters.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#ifdef KRV_TEST_HAVE_PNG
#include "tests/vprinter/PaperInk.h"
#endif
#ifdef KRV_TEST_HAVE_IMAGE_WRITERS
#include "tests/image/ImageFixtures.h"
#endif

#include "control/OposControl.h"
#include "posprinter/OposConst.h"
#include "tests/posprinter/TestEnv.h"
#include "tools/vprinter/VirtualPrinter.h"

namespace {

using namespace krvtest;
using namespace opos;
using krv::opos::CPosPrinterControl;
using krv::vprinter::VirtualPrinter;
using Bytes = std::vector<uint8_t>;
using Keys = std::vector<std::pair<std::string, std::string>>;

// Shorter names for the two page-mode area properties; the print area is read and written as a
// string of four comma-separated numbers, x, y, width and height, such as "0,0,512,100".
constexpr LONG kPageModeArea = PIDXPtr_PageModeArea, kPrintArea = PIDXPtr_PageModePrintArea;

// Returns the whole file as one string by streaming its buffer into a stringstream, so line breaks
// stay as they are in the file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The shipped RCP-T1 INF (page mode, both 90-degree rotations, 180 degrees) with keys changed.
std::string ModelInf(const std::string& name, const Keys& keys) {
  // Each key is found only as "\nkey=" at the start of a line, so a key on the very first line or
  // inside another key's value never matches. Only its first occurrence is changed, and the rest
  // of that line is replaced. For example, {"RLE","0"} turns "\nRLE=1\n" into "\nRLE=0\n". A key
  // that is absent fails the expectation and is not added.
  std::string inf = ReadFile(std::string(KRV_DATA_DIR) + "/RCP-T1.inf");
  for (const auto& [key, value] : keys) {
    size_t at = inf.find("\n" + key + "=");
    EXPECT_NE(at, std::string::npos) << key;
    if (at == std::string::npos) continue;
    size_t end = inf.find('\n', at + 1);
    inf.replace(at + 1, end - at - 1, key + "=" + value);
  }
  // Each test writes its INF into its own directory named after the test, so parameterised runs
  // never read each other's changed keys.
  const std::string dir = Root() + "/layout/" + name;
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/RCP-T1.inf";
  std::ofstream(path) << inf;
  return path;
}

// The left operand is taken by value, so chains like Bytes{0x1B, 0x4C} + kInfPageSettings + ...
// build a new vector and never change the constants.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Each character becomes one byte, which is enough for the ASCII texts the tests print and search
// for.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// This is a plain subsequence search. An empty needle matches at the start of any non-empty
// haystack, but not in an empty one.
bool Contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The bytes without the automatic-status settings that the status worker may still send in front
// of the first print.
Bytes Strip(Bytes b) {
  while (b.size() >= 3 && b[0] == 0x1D && b[1] == 0x61) b.erase(b.begin(), b.begin() + 3);
  // Only settings at the very front are removed, three bytes at a time and as often as they
  // repeat; the same bytes later in the stream stay where they are.
  return b;
}
// n is clamped to the size, so a short buffer gives all of itself; the following EXPECT_EQ then
// fails by comparison instead of reading past the end.
Bytes Head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(std::min(n, b.size()))); }

std::string Hex(const Bytes& b) {
  std::string s;
  // Four bytes hold two hex digits, the space and the terminating zero that snprintf writes.
  char buf[4];
  for (uint8_t x : b) {
    // Each byte becomes two upper-case hex digits and a space, so {0x1B, 0x4C} prints as "1B 4C "
    // in failure messages.
    std::snprintf(buf, sizeof buf, "%02X ", x);
    s += buf;
  }
  return s;
}

// This fixture owns one virtual printer and one control per test. Start sets both up, and the
// helpers below read what the printer received after the offset that Mark remembers.
class LayoutTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallOnce(); }
  // The control is closed and destroyed before the virtual printer stops. The COM link file is
  // removed last, and only when a serial test created one.
  void TearDown() override {
    if (ptr) {
      ptr->Close();
      ptr.reset();
    }
    if (vp) vp->Stop();
    if (!comLink.empty()) std::filesystem::remove(comLink);
  }

  // A logical device with the INF keys changed, opened, claimed and enabled. With com above 0
  // the printer is on the serial port COM<com>: the virtual printer's pty linked into the
  // root's dosdevices.
  void Start(const Keys& keys = {}, const std::function<void(const std::u16string&)>& registry = nullptr,
             const krv::vprinter::QueryHook& hook = nullptr, krv::vprinter::Options options = {}, int com = 0) {
    // Parameterised test names contain '/', for example "AppendsItsCommandOrRefuses/Direction2".
    // The name goes into file paths and registry keys, so the slash is replaced.
    name = "Layout" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::replace(name.begin(), name.end(), '/', '_');
    // For a serial device the virtual printer opens a pty and links it as dosdevices/com<com>
    // under the root. The registry entry written below then names that COM port.
    if (com > 0) {
      std::filesystem::create_directories(Root() + "/dosdevices");
      comLink = Root() + "/dosdevices/com" + std::to_string(com);
      options.pty = true;
      options.ptyLink = comLink;
    }
    // The query hook is installed before Start, so it can already answer the queries that come
    // during ClaimDevice, such as the NV key list in the NV tests.
    vp = std::make_unique<VirtualPrinter>(options);
    if (hook) vp->SetQueryHook(hook);
    ASSERT_TRUE(vp->Start()) << vp->LastError();
    // The device is first registered as a network printer on the virtual printer's TCP port. For
    // com above 0 the serial values are then written over the same printer key.
    DeviceSpec d;
    d.name = name;
    d.tcpPort = vp->Port();
    WriteNetworkPrinter(d);
    if (com > 0) {
      krv::Registry reg = krv::Registry::Default();
      reg.SetString(PrinterKey(name), u"Port", U("COM" + std::to_string(com)));
      reg.SetString(PrinterKey(name), u"BaudRate", u"19200");
      reg.SetString(PrinterKey(name), u"BitLength", u"8");
      reg.SetString(PrinterKey(name), u"Parity", u"0");
      reg.SetString(PrinterKey(name), u"Stop", u"0");
      reg.SetString(PrinterKey(name), u"HandShake", u"DTR/DSR");
    }
    // The changed INF path is registered before the caller's registry callback runs, so the
    // callback has the last word on any value, such as Type or Model.
    krv::Registry::Default().SetString(PrinterKey(name), u"inf", U(ModelInf(name, keys)));
    if (registry) registry(PrinterKey(name));
    ptr = std::make_unique<CPosPrinterControl>();
    // Open, claim with a 3000 ms timeout, then enable. Each step must succeed before the test body
    // can print.
    ASSERT_EQ(ptr->Open(U(name)), 0);
    ASSERT_EQ(ptr->ClaimDevice(3000), 0);
    ptr->SetDeviceEnabled(true);
    ASSERT_TRUE(ptr->GetDeviceEnabled());
    // The mark is taken last, so the open, claim and enable traffic is not part of what the tests
    // inspect.
    Mark();
  }

  // Concatenates every chunk received since the last ClearRecord, in arrival order.
  Bytes Received() const {
    Bytes all;
    for (const auto& c : vp->ReceivedChunks()) all.insert(all.end(), c.bytes.begin(), c.bytes.end());
    return all;
  }
  // Remembers how much the printer has received so far.
  void Mark() {
    // The enable switches automatic status on from the status worker: wait for it first.
    for (int i = 0; i < 500 && !vp->AutoStatusEnabled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Since, Tail and Until count from this offset. It is taken after the wait, so the
    // automatic-status bytes sent at enable fall before it.
    mark = Received().size();
  }
  // The bytes received since Mark once at least n of them arrived.
  Bytes Since(size_t n = 1) {
    // Waits at most 5 s; on a timeout it still returns whatever has arrived, and Since(0) returns
    // at once.
    vp->WaitUntil([&](const krv::vprinter::Counters& k) { return k.bytesReceived >= mark + n; }, 5000);
    return Tail();
  }
  Bytes Tail() const {
    Bytes all = Received();
    // The offset is clamped because ClearRecord can leave fewer bytes than the mark; the result is
    // then empty instead of a bad iterator.
    return Bytes(all.begin() + static_cast<long>(std::min(mark, all.size())), all.end());
  }
  // The bytes received since Mark once they hold needle (or 5 s passed).
  Bytes Until(const Bytes& needle) {
    // Polls every 10 ms, at most 500 times, so it gives up after about 5 s and returns what it
    // has.
    for (int i = 0; i < 500 && !Contains(Tail(), needle); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Tail();
  }
  // Sends a marker line and waits for it: everything sent before it has arrived. The bytes
  // before the marker line are returned.
  Bytes SinceWithFence() {
    // Each call numbers its marker, so a marker from an earlier call is not mistaken for this one.
    // The needle leaves out the newline, so only the marker text itself has to arrive.
    const std::string fence = "FENCE" + std::to_string(++fences) + "\n";
    EXPECT_EQ(ptr->PrintNormal(2, U(fence)), 0);
    const Bytes f = Text(fence.substr(0, fence.size() - 1));
    Bytes b = Until(f);
    // Everything from the marker on is cut off. The print settings that the fence line sends
    // before its text stay in the result.
    b.erase(std::search(b.begin(), b.end(), f.begin(), f.end()), b.end());
    return b;
  }
  std::string Log() { return MonitorLog(name); }

  // Waits (generously) until the monitor log holds text.
  bool WaitForLog(const std::string& text) {
    // Polls every 20 ms for up to 1000 rounds, about 20 s, because the status worker writes some
    // log lines well after the call that caused them.
    for (int i = 0; i < 1000; ++i) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Picks the pictures the printer decoded whose command name matches exactly, such as "08 C R" or
  // "GS *".
  std::vector<krv::vprinter::DecodedPicture> PicturesOf(const std::string& command) const {
    std::vector<krv::vprinter::DecodedPicture> out;
    for (auto& d : vp->Pictures())
      if (d.command == command) out.push_back(d);
    return out;
  }
  // Waits until the printer has decoded n pictures of a command.
  bool WaitForPictures(const std::string& command, size_t n) {
    // Gives up after about 20 s, polling every 20 ms.
    for (int i = 0; i < 1000; ++i) {
      if (PicturesOf(command).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // This is the test-derived device name; it is also used for the INF directory, the BMP files and
  // the monitor log.
  std::string name;
  // This stays empty unless Start was given a COM number; TearDown uses it to remove the link.
  std::string comLink;
  std::unique_ptr<VirtualPrinter> vp;
  std::unique_ptr<CPosPrinterControl> ptr;
  // This is the received-byte offset that Mark set; Tail and the waits count from it.
  size_t mark = 0;
  // This counts the SinceWithFence calls so that each marker text is different.
  int fences = 0;
};

// This is what a right-turned page must begin with. It differs from the left-turn setup only in
// its last byte, 0x03 here against 0x01.
const Bytes kRotationSetupRight = {0x1B, 0x4C, 0x1B, 0x57, 0, 0, 0, 0, 0x00, 0x02, 0x60, 0x06, 0x1B, 0x54, 0x03};
const Bytes kRotationSetupLeft = {0x1B, 0x4C, 0x1B, 0x57, 0, 0, 0, 0, 0x00, 0x02, 0x60, 0x06, 0x1B, 0x54, 0x01};
// A sideways page ends with these bytes once the rotation is turned back; the tests wait for them.
const Bytes kClosePage = {0x00, 0x00, 0x0C, 0x00, 0x0A};

// The text printed while turned right (257) is held back and sent as one page only when
// RotatePrint(2, 1) turns back.
TEST_F(LayoutTest, RightTurnCollectsTextAndSendsOnePageWhenTurnedBack) {
  Start();
  EXPECT_EQ(ptr->RotatePrint(2, 257), 0);
  EXPECT_EQ(ptr->PrintNormal(2, u"SIDEWAYS\n"), 0);
  EXPECT_EQ(ptr->RotatePrint(2, 1), 0);
  const Bytes b = Until(kClosePage);
  // The size is checked first, so the Head comparison below compares whole sequences.
  ASSERT_GE(b.size(), kRotationSetupRight.size() + kClosePage.size()) << Hex(b);
  EXPECT_EQ(Head(Strip(b), kRotationSetupRight.size()), kRotationSetupRight) << Hex(b);
  // One job: the setup, the text, the page closed.
  const Bytes page = Strip(b);
  // The text must lie between the setup and the page close, not after it.
  const auto close = std::search(page.begin(), page.end(), kClosePage.begin(), kClosePage.end());
  ASSERT_NE(close, page.end()) << Hex(b);
  EXPECT_TRUE(Contains(Bytes(page.begin(), close), Text("SIDEWAYS"))) << Hex(b);
  EXPECT_TRUE(LogHasInOrder(Log(), {"m_ctlPosPrinter1.RotatePrint(2, 257);", "-RotatePrint",
                                    "m_ctlPosPrinter1.RotatePrint(2, 1);", "-RotatePrint"}));
}

// This is the left-turn (258) counterpart; only the setup's last byte and the held text are
// checked.
TEST_F(LayoutTest, LeftTurnPagesUseDirectionOne) {
  Start();
  EXPECT_EQ(ptr->RotatePrint(2, 258), 0);
  EXPECT_EQ(ptr->PrintNormal(2, u"LEFT\n"), 0);
  EXPECT_EQ(ptr->RotatePrint(2, 1), 0);
  const Bytes b = Until(kClosePage);
  ASSERT_GE(b.size(), kRotationSetupLeft.size());
  EXPECT_EQ(Head(Strip(b), kRotationSetupLeft.size()), kRotationSetupLeft) << Hex(b);
  EXPECT_TRUE(Contains(b, Text("LEFT")));
}

// Upside-down (259) text is held as well, but it is sent without the page start 1B 4C that both
// sideways setups begin with.
TEST_F(LayoutTest, UpsideDownDataWaitsForTheTurnBack) {
  Start();
  EXPECT_EQ(ptr->RotatePrint(2, 259), 0);
  EXPECT_EQ(ptr->PrintNormal(2, u"UPSIDE\n"), 0);
  // Nothing has gone out yet: the fence of another print would be turned too, so look now.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The check runs after a short sleep, so a premature send would have time to arrive; a fence
  // cannot be used while turned.
  EXPECT_FALSE(Contains(Received(), Text("UPSIDE")));
  EXPECT_EQ(ptr->RotatePrint(2, 1), 0);
  const Bytes b = Until(Text("UPSIDE"));
  // While turned, the text must come after the three bytes ending in 0x01. The line after the turn
  // back must come after the same bytes ending in 0x00.
  EXPECT_TRUE(Contains(b, Bytes{0x1B, 0x7B, 0x01})) << Hex(b);
  EXPECT_TRUE(Contains(b, Text("UPSIDE"))) << Hex(b);
  EXPECT_FALSE(Contains(b, Bytes{0x1B, 0x4C}));
  // Back to normal: the next line is upright again.
  Mark();
  EXPECT_EQ(ptr->PrintNormal(2, u"UPRIGHT\n"), 0);
  const Bytes after = Until(Text("UPRIGHT"));
  EXPECT_TRUE(Contains(after, Bytes{0x1B, 0x7B, 0x00})) << Hex(after);
}

// With CapRecRight90 set to 0 the right turn is still accepted with 0, but the text goes out at
// once and no page start is sent.
TEST_F(LayoutTest, RotationThePrinterLacksPrintsNormally) {
  Start({{"CapRecRight90", "0"}});
  EXPECT_EQ(ptr->RotatePrint(2, 257), 0);
  EXPECT_EQ(ptr->PrintNormal(2, u"PLAIN\n"), 0);
  const Bytes b = Until(Text("PLAIN\n"));
  EXPECT_TRUE(Contains(b, Text("PLAIN\n"))) << Hex(b);
  EXPECT_FALSE(Contains(b, Bytes{0x1B, 0x4C}));
  EXPECT_EQ(ptr->RotatePrint(2, 1), 0);
}

// Station 1, the value 0x1101 and the value 0 are each refused with 106.
TEST_F(LayoutTest, RotatePrintRefusals) {
  Start();
  EXPECT_EQ(ptr->RotatePrint(1, 257), 106);
  EXPECT_EQ(ptr->RotatePrint(2, 0x1101), 106);
  EXPECT_EQ(ptr->RotatePrint(2, 0), 106);
  const std::string log = Log();
  EXPECT_NE(log.find("Invalid Station(1) in RotatePrint"), std::string::npos);
  // The station is checked before the call is logged.
  EXPECT_EQ(log.find("m_ctlPosPrinter1.RotatePrint(1, 257);"), std::string::npos);
  // The first call sends a fence; if its result is not empty, the second call sends another fence
  // and checks that no page start went out.
  EXPECT_TRUE(SinceWithFence().empty() || !Contains(SinceWithFence(), Bytes{0x1B, 0x4C}));
}

// ClearOutput throws away the held sideways text and the turn itself, so the next line prints
// upright without a page start.
TEST_F(LayoutTest, ClearOutputForgetsSidewaysTextAndTurnsBack) {
  Start();
  EXPECT_EQ(ptr->RotatePrint(2, 257), 0);
  EXPECT_EQ(ptr->PrintNormal(2, u"LOST\n"), 0);
  EXPECT_EQ(ptr->ClearOutput(), 0);
  EXPECT_EQ(ptr->PrintNormal(2, u"KEPT\n"), 0);
  const Bytes b = Until(Text("KEPT\n"));
  EXPECT_TRUE(Contains(b, Text("KEPT\n")));
  EXPECT_FALSE(Contains(b, Text("LOST")));
  EXPECT_FALSE(Contains(b, Bytes{0x1B, 0x4C}));
}

// The page-mode buffer as the INF load leaves it: direction 1, vertical and horizontal 0.
const Bytes kInfPageSettings = {0x1B, 0x54, 0x00, 0x1D, 0x24, 0x00, 0x00, 0x1B, 0x24, 0x00, 0x00};

// Page mode holds the settings and the data until PageModePrint(3) sends them as one page that
// ends in a form feed.
TEST_F(LayoutTest, PageModeCollectsSettingsAndDataAndPrintsThemAsOnePage) {
  Start();
  EXPECT_EQ(ptr->PageModePrint(2), 106);  // not in page mode yet
  EXPECT_EQ(ptr->PageModePrint(1), 0);
  // The area 0,0,512,100 appears in the expected head as 00 02 (512) and C8 00 (200), because the
  // height is doubled.
  ptr->SetPropertyString(kPrintArea, u"0,0,512,100");
  EXPECT_EQ(ptr->GetResultCode(), 0);
  EXPECT_EQ(ptr->GetPropertyString(kPrintArea), u"0,0,512,100");
  // Direction 2 is sent as 0x01, since the INF's direction 1 is 0x00. Vertical 10 is doubled to
  // 0x14, and horizontal 20 is 0x14 unchanged.
  ptr->SetPropertyNumber(PIDXPtr_PageModePrintDirection, 2);
  ptr->SetPropertyNumber(PIDXPtr_PageModeVerticalPosition, 10);
  ptr->SetPropertyNumber(PIDXPtr_PageModeHorizontalPosition, 20);
  EXPECT_EQ(ptr->PrintNormal(2, u"PAGE\n"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Nothing is sent before the page is printed.
  EXPECT_FALSE(Contains(Received(), Text("PAGE")));
  EXPECT_EQ(ptr->PageModePrint(3), 0);
  const Bytes head = Bytes{0x1B, 0x4C} + kInfPageSettings +
                     Bytes{0x1B, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xC8, 0x00, 0x1B, 0x54, 0x01, 0x1D, 0x24,
                           0x14, 0x00, 0x1B, 0x24, 0x14, 0x00};
  // The page is complete once the text is followed by the form feed, and the form feed must be the
  // last byte received.
  const Bytes b = Until(Text("PAGE\n\x0c"));
  ASSERT_GE(b.size(), head.size() + 1) << Hex(b);
  EXPECT_EQ(Head(Strip(b), head.size()), head) << Hex(b);
  EXPECT_TRUE(Contains(b, Text("PAGE\n")));
  EXPECT_EQ(b.back(), 0x0C) << Hex(b);
  // Page mode is over: the next line prints at once, and a second print has nothing to print.
  EXPECT_EQ(ptr->PageModePrint(3), 106);
  EXPECT_TRUE(LogHasInOrder(Log(), {"m_ctlPosPrinter1.pageModePrint(1);", "m_ctlPosPrinter1.SetPageModePrintArea(\"0,0,512,100\");",
                                    "m_ctlPosPrinter1.SetPageModePrintDirection(2);",
                                    "m_ctlPosPrinter1.pageModePrint(3);"}));
}

// PageModePrint(2) prints the page and keeps it, so calling it twice sends the KEEP page twice.
// Then 4 cancels it and leaves page mode.
TEST_F(LayoutTest, PrintSaveKeepsThePageAndCancelDropsIt) {
  Start();
  EXPECT_EQ(ptr->PageModePrint(1), 0);
  EXPECT_EQ(ptr->PrintNormal(2, u"KEEP\n"), 0);
  EXPECT_EQ(ptr->PageModePrint(2), 0);
  EXPECT_EQ(ptr->PageModePrint(2), 0);
  const Bytes keep = Text("KEEP\n\x0c");
  auto pagesIn = [&](const Bytes& b) {
    size_t n = 0;
    // Counts occurrences of the text followed by the form feed, moving one byte past each hit.
    for (auto it = b.begin(); (it = std::search(it, b.end(), keep.begin(), keep.end())) != b.end(); ++it) ++n;
    return n;
  };
  // Polls up to about 5 s for the second copy before counting.
  for (int i = 0; i < 500 && pagesIn(Tail()) < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const Bytes b = Tail();
  const size_t pages = pagesIn(b);
  EXPECT_EQ(pages, 2u) << Hex(b);
  EXPECT_EQ(ptr->PageModePrint(4), 0);
  // After the cancel there is no page left, so printing (2) and the value 5 are both refused.
  EXPECT_EQ(ptr->PageModePrint(2), 106);
  EXPECT_EQ(ptr->PageModePrint(5), 106);
  Mark();
  EXPECT_EQ(ptr->PrintNormal(2, u"AFTER\n"), 0);
  const Bytes after = Until(Text("AFTER\n"));
  EXPECT_TRUE(Contains(after, Text("AFTER\n")));
  // Standard mode is back: the next line goes out at once, without a page start.
  EXPECT_FALSE(Contains(after, Bytes{0x1B, 0x4C}));
}

// ClearPrintArea resets the area to the whole page, 512 by 1662, and drops the held data. The log
// records it as pageModePrint(4).
TEST_F(LayoutTest, ClearPrintAreaSetsTheWholePageAndCancels) {
  Start();
  EXPECT_EQ(ptr->PageModePrint(1), 0);
  EXPECT_EQ(ptr->PrintNormal(2, u"GONE\n"), 0);
  EXPECT_EQ(ptr->ClearPrintArea(), 0);
  EXPECT_EQ(ptr->GetPropertyString(kPrintArea), u"0,0,512,1662");
  EXPECT_EQ(ptr->PageModePrint(2), 106);  // cancelled
  EXPECT_FALSE(Contains(SinceWithFence(), Text("GONE")));
  EXPECT_TRUE(LogHasInOrder(Log(), {"m_ctlPosPrinter1.ClearPrintArea();", "m_ctlPosPrinter1.pageModePrint(4);"}));
}

// With CapRecPageMode set to 0, entering page mode is refused and the log names both the station
// and the capability.
TEST_F(LayoutTest, PageModeNeedsTheReceiptStationAndTheCapability) {
  Start({{"CapRecPageMode", "0"}});
  EXPECT_EQ(ptr->PageModePrint(1), 106);
  EXPECT_NE(Log().find("Invalid PageModeStation or capability in pageModePrint."), std::string::npos);
}

// Setting the page-mode station to 4 is accepted, but entering page mode then fails. Setting the
// station back to 1 is itself refused with 106.
TEST_F(LayoutTest, PageModeStationSlipRefusesPagePrinting) {
  Start();
  ptr->SetPropertyNumber(PIDXPtr_PageModeStation, 4);
  EXPECT_EQ(ptr->GetResultCode(), 0);
  EXPECT_EQ(ptr->PageModePrint(1), 106);
  ptr->SetPropertyNumber(PIDXPtr_PageModeStation, 1);
  EXPECT_EQ(ptr->GetResultCode(), 106);
}

// This is one page-mode setter case: the map mode, the setters applied in order, the expected
// result code of the last setter, and the bytes the page should gain.
struct SetterCase {
  const char* name;
  LONG mapMode;
  std::vector<std::pair<LONG, LONG>> numbers;  // property, value
  const char16_t* printArea;                   // null: not set
  // This is the result code of the last setter applied, or 0 when the case applies none.
  int rc;
  Bytes appended;                              // what the page gains
  const char16_t* areaAfter;                   // null: not checked
};

class PageSetterTest : public LayoutTest, public ::testing::WithParamInterface<SetterCase> {};

// Enters page mode under the case's map mode, applies the setters, and prints the page. The page
// must hold exactly the page start, the INF settings, the case's bytes and a form feed.
TEST_P(PageSetterTest, AppendsItsCommandOrRefuses) {
  const SetterCase& c = GetParam();
  Start();
  ptr->SetMapMode(c.mapMode);
  ASSERT_EQ(ptr->PageModePrint(1), 0);
  int rc = 0;
  for (const auto& [index, value] : c.numbers) {
    ptr->SetPropertyNumber(index, value);
    // Each setter overwrites rc, so only the last setter's result is compared.
    rc = ptr->GetResultCode();
  }
  if (c.printArea) {
    ptr->SetPropertyString(kPrintArea, c.printArea);
    rc = ptr->GetResultCode();
  }
  EXPECT_EQ(rc, c.rc);
  if (c.areaAfter) {
    EXPECT_EQ(ptr->GetPropertyString(kPrintArea), c.areaAfter);
  }
  EXPECT_EQ(ptr->PageModePrint(3), 0);
  // A refused number setter adds nothing to the page. A refused print area still adds an all-zero
  // area command, as the table shows.
  const Bytes expected = Bytes{0x1B, 0x4C} + kInfPageSettings + c.appended + Bytes{0x0C};
  // Waits for the first form feed and compares only the head, so any bytes after the page do not
  // matter.
  EXPECT_EQ(Head(Strip(Until(Bytes{0x0C})), expected.size()), expected);
}

// Positions are sent low byte first: horizontal 300 is 2C 01, and vertical 300 is doubled to 600,
// or 58 02. Vertical 40000 doubles to 80000 and is refused for exceeding 16 bits, as is horizontal
// 65536. In map mode 2 (the twips cases) 1440 and 720 both give 208 (D0): the vertical value is
// doubled. A refused area, whether wider than 512, overflowing when added, negative or with three
// parts, reads back as "0,0,0,0".
const SetterCase kSetters[] = {
    {"Direction2", 1, {{PIDXPtr_PageModePrintDirection, 2}}, nullptr, 0, {0x1B, 0x54, 0x01}, nullptr},
    {"Direction0", 1, {{PIDXPtr_PageModePrintDirection, 0}}, nullptr, 106, {}, nullptr},
    {"Direction5", 1, {{PIDXPtr_PageModePrintDirection, 5}}, nullptr, 106, {}, nullptr},
    {"Horizontal", 1, {{PIDXPtr_PageModeHorizontalPosition, 300}}, nullptr, 0, {0x1B, 0x24, 0x2C, 0x01}, nullptr},
    {"HorizontalNegative", 1, {{PIDXPtr_PageModeHorizontalPosition, -1}}, nullptr, 106, {}, nullptr},
    {"HorizontalAbove16Bits", 1, {{PIDXPtr_PageModeHorizontalPosition, 65536}}, nullptr, 106, {}, nullptr},
    {"VerticalDoubled", 1, {{PIDXPtr_PageModeVerticalPosition, 300}}, nullptr, 0, {0x1D, 0x24, 0x58, 0x02}, nullptr},
    {"VerticalDoubledAbove16Bits", 1, {{PIDXPtr_PageModeVerticalPosition, 40000}}, nullptr, 106, {}, nullptr},
    {"VerticalHugeTwips", 2, {{PIDXPtr_PageModeVerticalPosition, 2147483647}}, nullptr, 106, {}, nullptr},
    {"PrintAreaFits", 1, {}, u"0,0,512,100", 0, {0x1B, 0x57, 0, 0, 0, 0, 0x00, 0x02, 0xC8, 0x00}, u"0,0,512,100"},
    {"PrintAreaTooWide", 1, {}, u"0,0,600,100", 106, {0x1B, 0x57, 0, 0, 0, 0, 0, 0, 0, 0}, u"0,0,0,0"},
    {"PrintAreaWrapping", 1, {}, u"2147483647,0,2147483647,10", 106, {0x1B, 0x57, 0, 0, 0, 0, 0, 0, 0, 0}, u"0,0,0,0"},
    {"PrintAreaNegative", 1, {}, u"-10,0,100,10", 106, {0x1B, 0x57, 0, 0, 0, 0, 0, 0, 0, 0}, u"0,0,0,0"},
    {"PrintAreaThreeParts", 1, {}, u"0,0,100", 106, {0x1B, 0x57, 0, 0, 0, 0, 0, 0, 0, 0}, u"0,0,0,0"},
    {"PrintAreaTwips", 2, {}, u"0,0,1440,720", 0, {0x1B, 0x57, 0, 0, 0, 0, 0xD0, 0x00, 0xD0, 0x00}, u"0,0,1440,720"},
};

// Each case is named after its name field, such as
// Setters/PageSetterTest.AppendsItsCommandOrRefuses/Horizontal.
INSTANTIATE_TEST_SUITE_P(Setters, PageSetterTest, ::testing::ValuesIn(kSetters),
                         [](const auto& i) { return std::string(i.param.name); });

// With CapRecMarkFeed set to 2, MarkFeed(1) is refused and logged, while MarkFeed(2) sends a form
// feed as its first byte.
TEST_F(LayoutTest, MarkFeedSendsFormFeedForASupportedType) {
  Start({{"CapRecMarkFeed", "2"}});
  EXPECT_EQ(ptr->MarkFeed(1), 106);
  EXPECT_NE(Log().find("Invalid Type <1> in MarkFeed"), std::string::npos);
  EXPECT_EQ(ptr->MarkFeed(2), 0);
  EXPECT_EQ(Head(Strip(Until(Bytes{0x0C})), 1), Bytes{0x0C});
  EXPECT_TRUE(LogHasInOrder(Log(), {"m_ctlPosPrinter1.MarkFeed(2);", "-MarkFeed"}));
}

// Location 3 is refused. Top and bottom logos are only stored, and they print where the print data
// asks for them.
TEST_F(LayoutTest, LogoTextPrintsWhereTheDataAsksForIt) {
  Start();
  EXPECT_EQ(ptr->SetLogo(3, u"X"), 106);
  EXPECT_NE(Log().find("Invalid Location <3> in SetLogo"), std::string::npos);
  EXPECT_EQ(ptr->SetLogo(1, u"TOP LOGO\n"), 0);
  EXPECT_EQ(ptr->SetLogo(2, u"\x1b|cABOTTOM\n\x1b|tL"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Since(0) does not wait, so after the sleep this sees everything received since the mark;
  // SetLogo must have sent nothing.
  EXPECT_TRUE(Strip(Since(0)).empty());  // SetLogo sends nothing
  EXPECT_EQ(ptr->PrintNormal(2, u"\x1b|tLBODY\n\x1b|bL"), 0);
  const Bytes b = Until(Text("BOTTOM\n"));
  // The bottom logo is translated: its centring is a command, its own top-logo request is not
  // expanded.
  const Bytes body = Text("BODY\n");
  EXPECT_TRUE(Contains(b, Text("TOP LOGO\n")));
  EXPECT_TRUE(Contains(b, Bytes{0x1B, 0x61, 0x01} + Text("BOTTOM\n"))) << Hex(b);
  // No escape text reaches the printer: the centring becomes a command, and the bottom logo's own
  // top-logo request is dropped.
  EXPECT_FALSE(Contains(b, Text("\x1b|")));
  // This counts every occurrence of a needle in the received bytes, so the test can show that the
  // top logo printed only once.
  auto count = [&](const Bytes& needle) {
    size_t n = 0;
    for (auto it = b.begin(); (it = std::search(it, b.end(), needle.begin(), needle.end())) != b.end(); ++it) ++n;
    return n;
  };
  EXPECT_EQ(count(Text("TOP LOGO")), 1u);
  EXPECT_TRUE(Contains(b, body));
  EXPECT_TRUE(LogHasInOrder(Log(), {"m_ctlPosPrinter1.SetLogo(1, \"TOP LOGO\n\");", "-SetLogo"}));
}

// With UseNVImage set to 1, a logo made of "\x1b|1B" prints through the NV image command instead
// of sending the escape text.
TEST_F(LayoutTest, LogoNamingAStoredNvImagePrintsItsCommand) {
  Start({{"UseNVImage", "1"}});
  EXPECT_EQ(ptr->SetLogo(1, u"\x1b|1B"), 0);
  EXPECT_EQ(ptr->PrintNormal(2, u"\x1b|tLTEXT\n"), 0);
  const Bytes b = Until(Text("TEXT\n"));
  // The NV graphics print of key 20 21, not the escape sequence as raw bytes.
  EXPECT_TRUE(Contains(b, Bytes{0x1D, 0x28, 0x4C, 0x06, 0x00, 0x30, 0x45, 0x20, 0x21})) << Hex(b);
  EXPECT_FALSE(Contains(b, Text("\x1b|1B")));
}

// Replies to the NV key list request.
krv::vprinter::QueryHook NvReply(Bytes reply) {
  // Answers only commands of at least 9 bytes that start 1D 28 4C and carry 0x40 at index 6. Any
  // other command returns false and is left to the printer. The reply is captured by value, so the
  // hook owns its copy.
  return [reply](const std::vector<uint8_t>& cmd, std::vector<uint8_t>& out) {
    if (cmd.size() >= 9 && cmd[0] == 0x1D && cmd[1] == 0x28 && cmd[2] == 0x4C && cmd[6] == 0x40) {
      out = reply;
      return true;
    }
    return false;
  };
}

// The reply installed at Start is answered during ClaimDevice, and the log shows its bytes in hex,
// in the log's own wording.
TEST_F(LayoutTest, NvKeysReportedAtClaimAreRemembered) {
  Start({{"UseNVImage", "1"}}, nullptr, NvReply({0x37, 0x72, 0x40, 0x20, 0x21, 0x21, 0x22, 0x20, 0x23, 0x00}));
  const std::string log = Log();
  EXPECT_TRUE(LogHasInOrder(log, {"GetNVImageAddress", "-GetNVImageAddress: Readed data : 37 72 40 20 21 21 22 20 23 00"}))
      << log;
}

// A reply of only three bytes is logged, and the claim still succeeds.
TEST_F(LayoutTest, ShortNvKeyReplyMarksNothingAndClaimGoesOn) {
  Start({{"UseNVImage", "1"}}, nullptr, NvReply({0x37, 0x72, 0x00}));
  EXPECT_TRUE(ptr->GetClaimed());
  EXPECT_NE(Log().find("-GetNVImageAddress: Readed data : 37 72 00"), std::string::npos);
}

// Without UseNVImage, the claim does not ask for the key list at all.
TEST_F(LayoutTest, NvKeysAreNotAskedForWithoutUseNvImage) {
  Start();
  EXPECT_EQ(Log().find("GetNVImageAddress"), std::string::npos);
}

#ifdef KRV_TEST_HAVE_PNG
// Renders the printed paper into the layout directory and reduces it to its ink; a failed render
// leaves width 0 and reports the error.
Ink PaperInk(const VirtualPrinter& vp) {
  std::string error;
  const PaperPixels paper = ReadPaper(vp, Root() + "/layout", &error);
  EXPECT_GT(paper.w, 0) << error;
  return InkOf(paper);
}

// Like PaperInk, but it returns the bounding box of the ink, which the placement tests compare by
// coordinates.
InkBox PaperInkBox(const VirtualPrinter& vp) {
  std::string error;
  const PaperPixels paper = ReadPaper(vp, Root() + "/layout", &error);
  EXPECT_GT(paper.w, 0) << error;
  return BoxOf(paper);
}

struct TurnCase {
  const char* name;
  LONG rotation;
  int quarterTurns;  // of the upright line, clockwise
};

// Each rotation case prints the same line upright and then turned, and compares the turned ink
// with the upright ink turned by quarterTurns.
class TurnedPictureTest : public LayoutTest, public ::testing::WithParamInterface<TurnCase> {};

TEST_P(TurnedPictureTest, PaperShowsTheUprightLineTurned) {
  const TurnCase& c = GetParam();
  Start();
  const std::u16string line = u"Turn 42 gQ\n";
  EXPECT_EQ(ptr->PrintNormal(2, line), 0);
  ASSERT_TRUE(vp->WaitUntil([](const krv::vprinter::Counters& k) { return k.textLines >= 1; }, 5000));
  const Ink upright = PaperInk(*vp);
  // A single line is wider than tall; the turned comparison depends on this.
  ASSERT_GT(upright.w, upright.h);
  // The paper is cleared so that the second rendering shows only the turned line. The wait then
  // asks for a second line, counting the upright one.
  vp->ClearRecord();
  EXPECT_EQ(ptr->RotatePrint(2, c.rotation), 0);
  EXPECT_EQ(ptr->PrintNormal(2, line), 0);
  EXPECT_EQ(ptr->RotatePrint(2, 1), 0);
  ASSERT_TRUE(vp->WaitUntil([](const krv::vprinter::Counters& k) { return k.textLines >= 2; }, 5000));
  const Ink turned = PaperInk(*vp);
  EXPECT_EQ(turned, Turned(upright, c.quarterTurns)) << turned.w << "x" << turned.h;
}

// Right (257) is one clockwise quarter turn, left (258) is three, and upside-down (259) is two.
INSTANTIATE_TEST_SUITE_P(Rotations, TurnedPictureTest,
                         ::testing::Values(TurnCase{"Right", 257, 1}, TurnCase{"Left", 258, 3},
                                           TurnCase{"UpsideDown", 259, 2}),
                         [](const auto& i) { return std::string(i.param.name); });

// Vertical position 100 should put the first ink of the line between rows 100 and 139 of the
// rendered page.
TEST_F(LayoutTest, PagePrintAreaAndPositionsPlaceTheText) {
  Start();
  EXPECT_EQ(ptr->PageModePrint(1), 0);
  ptr->SetPropertyNumber(PIDXPtr_PageModeVerticalPosition, 100);
  EXPECT_EQ(ptr->PrintNormal(2, u"LOW\n"), 0);
  EXPECT_EQ(ptr->PageModePrint(3), 0);
  ASSERT_TRUE(vp->WaitUntil([](const krv::vprinter::Counters& k) { return k.textLines >= 1; }, 5000));
  // The page starts at the top of the paper; its line 100 dots down.
  const std::string path = Root() + "/layout/page_" + std::to_string(::getpid()) + ".png";
  std::string error;
  ASSERT_TRUE(vp->RenderPng(path, &error)) << error;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str()));
  // The libpng simplified API converts the image to 8-bit grey, one byte per pixel, so row y
  // starts at y times the width.
  image.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, px.data(), 0, nullptr));
  std::filesystem::remove(path);
  int firstInk = -1;
  // The inner break ends the row scan, and the outer condition stops at the first row with ink. No
  // dark pixel leaves -1, and the first expectation then fails.
  for (int y = 0; y < static_cast<int>(image.height) && firstInk < 0; ++y)
    for (int x = 0; x < static_cast<int>(image.width); ++x)
      if (px[static_cast<size_t>(y) * image.width + x] < 128) {
        firstInk = y;
        break;
      }
  EXPECT_GE(firstInk, 100);
  EXPECT_LT(firstInk, 140);
}
// A Code 128 symbol placed by PrintBarCode or by a barcode block in the print data.
struct PageBarcodeCase {
  const char* name;
  bool block;
};

// Gives failure messages the case's name instead of raw bytes.
void PrintTo(const PageBarcodeCase& c, std::ostream* os) { *os << c.name; }

class PageBarcodeTest : public LayoutTest, public ::testing::WithParamInterface<PageBarcodeCase> {
 protected:
  // Places the centred symbol and waits until the printer has printed it (a line feed behind it).
  void PlaceCentred() {
    // The block carries the same values as the PrintBarCode call: s110, h60, w400, a-2, t-11, data
    // AB1234, and e to end it. Its length, 26, is written after "\x1b|", so the data reads
    // "\x1b|26R" followed by the block.
    if (GetParam().block) {
      const std::string block = "s110h60w400a-2t-11dAB1234e";
      EXPECT_EQ(ptr->PrintNormal(2, U("\x1b|" + std::to_string(block.size()) + "R" + block)), 0);
    } else {
      EXPECT_EQ(ptr->PrintBarCode(2, u"AB1234", 110, 60, 400, -2, -11), 0);
    }
  }
  void WaitFeeds(uint64_t feeds) {
    // Waits up to 10 s until the feed counter reaches the given value, which shows that the
    // printed symbol has been fed out.
    ASSERT_TRUE(vp->WaitUntil([feeds](const krv::vprinter::Counters& k) { return k.feeds >= feeds; }, 10000));
  }
};

TEST_P(PageBarcodeTest, SymbolStartsAtThePrintPositionAndAlignmentStaysLeft) {
  Start();
  // The symbol aligned left in standard mode: its place on the paper with nothing around it.
  EXPECT_EQ(ptr->PrintBarCode(2, u"AB1234", 110, 60, 400, -1, -11), 0);
  uint64_t feeds = vp->GetCounters().feeds;
  EXPECT_EQ(ptr->PrintNormal(2, u"\n"), 0);
  WaitFeeds(feeds + 1);
  const InkBox reference = PaperInkBox(*vp);
  ASSERT_GT(reference.Width(), 100);
  vp->ClearRecord();

  // On a page: print area at 64,40 (dots), position 32,20 inside it.
  Mark();
  EXPECT_EQ(ptr->PageModePrint(1), 0);
  // The area starts 64 dots across and 40 down, and the position is 32 and 20 within it. The
  // symbol must therefore move by exactly 96 and 60 dots from the reference, keeping its size.
  ptr->SetPropertyString(kPrintArea, u"64,40,448,400");
  EXPECT_EQ(ptr->GetResultCode(), 0);
  ptr->SetPropertyNumber(PIDXPtr_PageModeHorizontalPosition, 32);
  ptr->SetPropertyNumber(PIDXPtr_PageModeVerticalPosition, 20);
  PlaceCentred();
  feeds = vp->GetCounters().feeds;
  EXPECT_EQ(ptr->PageModePrint(3), 0);
  WaitFeeds(feeds + 1);
  const Bytes page = Tail();
  // Built aligned left: the printer would keep a centring for the standard mode after the page.
  EXPECT_TRUE(Contains(page, Bytes{0x1B, 0x61, 0x00, 0x1D, 0x68, 0x3C})) << Hex(page);
  EXPECT_FALSE(Contains(page, Bytes{0x1B, 0x61, 0x01})) << Hex(page);
  const InkBox placed = PaperInkBox(*vp);
  EXPECT_EQ(placed.x0, reference.x0 + 64 + 32);
  EXPECT_EQ(placed.y0, reference.y0 + 40 + 20);
  EXPECT_EQ(placed.Width(), reference.Width());
  EXPECT_EQ(placed.Height(), reference.Height());
  vp->ClearRecord();

  // Standard mode again: text starts at the left edge.
  const uint64_t lines = vp->GetCounters().textLines;
  EXPECT_EQ(ptr->PrintNormal(2, u"after\n"), 0);
  ASSERT_TRUE(vp->WaitUntil([lines](const krv::vprinter::Counters& k) { return k.textLines > lines; }, 10000));
  const InkBox after = PaperInkBox(*vp);
  EXPECT_GE(after.x0, 0);
  EXPECT_LT(after.x0, 12);
}

INSTANTIATE_TEST_SUITE_P(PageMode, PageBarcodeTest,
                         ::testing::Values(PageBarcodeCase{"PrintBarCode", false}, PageBarcodeCase{"Block", true}),
                         [](const auto& i) { return std::string(i.param.name); });

// The same barcode block printed while turned right is also built left-aligned inside the page,
// and the following upright text starts at the left edge.
TEST_F(LayoutTest, SidewaysBarcodeLeavesTheAlignmentLeft) {
  Start();
  const std::string block = "s110h60w400a-2t-11dAB1234e";
  EXPECT_EQ(ptr->RotatePrint(2, 257), 0);
  EXPECT_EQ(ptr->PrintNormal(2, U("\x1b|" + std::to_string(block.size()) + "R" + block + "\n")), 0);
  EXPECT_EQ(ptr->RotatePrint(2, 1), 0);
  const Bytes page = Until(kClosePage);
  EXPECT_TRUE(Contains(page, Bytes{0x1B, 0x61, 0x00, 0x1D, 0x68, 0x3C})) << Hex(page);
  EXPECT_FALSE(Contains(page, Bytes{0x1B, 0x61, 0x01})) << Hex(page);
  // Standard mode again: text starts at the left edge.
  vp->ClearRecord();
  const uint64_t lines = vp->GetCounters().textLines;
  EXPECT_EQ(ptr->PrintNormal(2, u"after\n"), 0);
  ASSERT_TRUE(vp->WaitUntil([lines](const krv::vprinter::Counters& k) { return k.textLines > lines; }, 10000));
  const InkBox after = PaperInkBox(*vp);
  EXPECT_GE(after.x0, 0);
  EXPECT_LT(after.x0, 12);
}
#endif

// A 24-bit BMP file, width x height, black on its left half and in a band, white elsewhere.
std::string BmpBytes(int width, int height) {
  // Each BMP row is padded to a multiple of 4 bytes: width 64 gives 192, and width 3 would give 12
  // instead of 9. The pixels start after the 14-byte file header and the 40-byte info header.
  const int row = (width * 3 + 3) & ~3;
  const uint32_t size = 54 + static_cast<uint32_t>(row * height);
  std::string b(size, '\0');
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  b[0] = 'B';
  b[1] = 'M';
  put32(2, size);
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<uint32_t>(width));
  // A positive height makes this a bottom-up BMP. One plane, 24 bits per pixel and compression 0
  // come from the zero-filled buffer plus these fields.
  put32(22, static_cast<uint32_t>(height));
  b[26] = 1;
  b[28] = 24;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // The left half is always black; the right half is black only in rows where y/4 is even, so
      // it shows 4-row bands.
      const char v = (x < width / 2 || (y / 4) % 2 == 0) ? 0 : static_cast<char>(0xFF);
      for (int c = 0; c < 3; ++c) b[54 + static_cast<size_t>(y) * row + x * 3 + c] = v;
    }
  return b;
}

// Writes the BMP under the layout directory with the test's name, so each test reads its own file.
std::string WriteBmp(const std::string& name, int width, int height) {
  const std::string path = Root() + "/layout/" + name + ".bmp";
  std::filesystem::create_directories(Root() + "/layout");
  std::ofstream(path, std::ios::binary) << BmpBytes(width, height);
  return path;
}

// Every RLE picture in these tests ends with these bytes. Its first three bytes also follow the
// centring at the start of the status worker's picture below.
const Bytes kRleEnd = {0x08, 0x43, 0x52, 0xFF, 0x00};

// Alignment -2 gives the centring byte 0x01. Width 513 is refused with extended code 206, because
// 512 is the widest. Station 1, alignment -4 and a file with a PNG signature but a garbage body
// are refused as well.
TEST_F(LayoutTest, PrintBitmapSendsThePictureAndRefusesWhatDoesNotFit) {
  Start();
  const std::string path = WriteBmp(name, 64, 40);
  EXPECT_EQ(ptr->PrintBitmap(2, U(path), -11, -2), 0);
  const Bytes b = Until(kRleEnd);
  EXPECT_TRUE(Contains(b, Bytes{0x1B, 0x61, 0x01})) << Hex(b);
  EXPECT_TRUE(Contains(b, kRleEnd));
  EXPECT_EQ(ptr->PrintBitmap(2, U(path), 513, -1), 106);
  EXPECT_EQ(ptr->GetResultCodeExtended(), 206);
  EXPECT_EQ(ptr->PrintBitmap(1, U(path), 100, -1), 106);
  EXPECT_EQ(ptr->PrintBitmap(2, U(path), 100, -4), 106);
  const std::string bad = Root() + "/layout/" + name + ".png";
  std::ofstream(bad, std::ios::binary) << "\x89PNG\r\n\x1a\n-not-a-picture";
  EXPECT_EQ(ptr->PrintBitmap(2, U(bad), 100, -1), 106);
  const std::string log = Log();
  EXPECT_NE(log.find("Invalid Width is OPOS_EPTR_TOOBIG<513> in PrintBitmap"), std::string::npos);
  EXPECT_NE(log.find("Invalid station<1> in CheckImageParameters"), std::string::npos);
  EXPECT_NE(log.find("Invalid parameters in PrintBitmap"), std::string::npos);
  EXPECT_NE(log.find("Invalid image file in PrintBitmap"), std::string::npos);
  EXPECT_TRUE(LogHasInOrder(log, {"m_ctlPosPrinter1.PrintBitmap(2, \"" + path + "\", -11, -2);", "-PrintBitmap = 0"}));
}

TEST_F(LayoutTest, LeftOffsetPrintsBehindBlankDots) {
  Start();
  const std::string path = WriteBmp(name, 64, 16);
  EXPECT_EQ(ptr->PrintBitmap(2, U(path), 0, 40), 0);
  const Bytes b = Until(Bytes{0x1D, 0x4C, 0x00, 0x00});
  // Left offset 40 is sent as 28 00, low byte first, behind left alignment. The test waits for the
  // offset to be set back to 00 00.
  EXPECT_TRUE(Contains(b, Bytes{0x1B, 0x61, 0x00, 0x1D, 0x4C, 0x28, 0x00})) << Hex(b);
  // Offset 449 with the 64-dot picture needs 513 dots, one more than the 512 allowed, so it is
  // refused as too big.
  EXPECT_EQ(ptr->PrintBitmap(2, U(path), 0, 449), 106);
  EXPECT_EQ(ptr->GetResultCodeExtended(), 206);
}

TEST_F(LayoutTest, MemoryBitmapBytesPrintLikeAFile) {
  Start();
  const std::string bmp = BmpBytes(32, 8);
  std::u16string data;
  // Each byte goes through uint8_t first, so bytes from 0x80 up become 0x0080 to 0x00FF and are
  // not sign-extended.
  for (char ch : bmp) data.push_back(static_cast<char16_t>(static_cast<uint8_t>(ch)));
  // The content decides the format: a BMP passed as type 4 still prints, and the mismatch is only
  // logged.
  EXPECT_EQ(ptr->PrintMemoryBitmap(2, data, 4, -11, -1), 0);  // says PNG, holds BMP: logged
  EXPECT_TRUE(Contains(Until(kRleEnd), kRleEnd));
  EXPECT_EQ(ptr->PrintMemoryBitmap(2, u"garbage", 1, -11, -1), 106);
  const std::string log = Log();
  EXPECT_NE(log.find("PrintMemoryBitmap : Type 4 differs from the picture's format 1"), std::string::npos);
  EXPECT_NE(log.find("Invalid image in PrintMemoryBitmap"), std::string::npos);
}

// Bitmap numbers 0 and 21 are refused and 1 is accepted. Alignment -3 shows up as byte 0x02 when
// the stored bitmap is printed through "\x1b|1B" or through a logo naming it.
TEST_F(LayoutTest, StoredBitmapPrintsThroughEscapeSequencesAndTheLogo) {
  Start();
  const std::string path = WriteBmp(name, 48, 24);
  EXPECT_EQ(ptr->SetBitmap(0, 2, U(path), -11, -1), 106);
  EXPECT_EQ(ptr->SetBitmap(21, 2, U(path), -11, -1), 106);
  EXPECT_EQ(ptr->SetBitmap(1, 2, U(path), -11, -3), 0);
  EXPECT_FALSE(Contains(SinceWithFence(), kRleEnd));  // stored, not sent
  Mark();
  EXPECT_EQ(ptr->PrintNormal(2, u"\x1b|1B"), 0);
  const Bytes once = Until(kRleEnd);
  EXPECT_TRUE(Contains(once, Bytes{0x1B, 0x61, 0x02})) << Hex(once);
  Mark();
  EXPECT_EQ(ptr->SetLogo(1, u"\x1b|1B"), 0);
  EXPECT_EQ(ptr->PrintNormal(2, u"\x1b|tLAFTER\n"), 0);
  const Bytes logo = Until(Text("AFTER\n"));
  EXPECT_TRUE(Contains(logo, kRleEnd)) << Hex(logo);
  EXPECT_FALSE(Contains(logo, Text("\x1b|1B")));
  EXPECT_NE(Log().find("Invalid BitmapNumber<21> in SetBitmap"), std::string::npos);
}

// This is one NV download setting and whether a key the printer already reports is defined again
// and deleted first.
struct NvCase {
  const char* name;
  int downloadAfterDelete;
  bool sent;
  bool deleted;
};

class NvBitmapTest : public LayoutTest, public ::testing::WithParamInterface<NvCase> {};

TEST_P(NvBitmapTest, KeyThePrinterHoldsIsKeptOrReplaced) {
  const NvCase& c = GetParam();
  // Type 2 is set in the registry. The hook reports key 20 21, the one that SetBitmap(1) uses, as
  // the delete command checked below shows.
  Start({{"UseNVImage", "1"}, {"DownloadAfterDelete", std::to_string(c.downloadAfterDelete)}},
        [](const std::u16string& key) { krv::Registry::Default().SetDword(key, u"Type", 2); },
        NvReply({0x37, 0x72, 0x40, 0x20, 0x21, 0x00}));
  const std::string path = WriteBmp(name, 48, 24);
  EXPECT_EQ(ptr->SetBitmap(1, 2, U(path), -11, -1), 0);
  const Bytes b = SinceWithFence();
  const Bytes define = {0x1D, 0x38, 0x4C};
  // With DownloadAfterDelete set to 0, the held key is neither deleted nor defined. With 1 it is
  // deleted and then defined again.
  EXPECT_EQ(Contains(b, define), c.sent) << Hex(b);
  EXPECT_EQ(Contains(b, Bytes{0x1D, 0x28, 0x4C, 0x04, 0x00, 0x30, 0x42, 0x20, 0x21}), c.deleted) << Hex(b);
  // A key the printer does not hold is always defined.
  Mark();
  EXPECT_EQ(ptr->SetBitmap(2, 2, U(path), -11, -1), 0);
  EXPECT_TRUE(Contains(SinceWithFence(), define));
}

INSTANTIATE_TEST_SUITE_P(DownloadAfterDelete, NvBitmapTest,
                         ::testing::Values(NvCase{"Keep", 0, false, false}, NvCase{"Replace", 1, true, true}),
                         [](const auto& i) { return std::string(i.param.name); });



// ---------------------------------------------------------------------------------------------
// Bitmap 1 printed again by the status worker.

bool SamePicture(const krv::vprinter::DecodedPicture& a, const krv::vprinter::DecodedPicture& b) {
  // Two decoded pictures count as the same when their sizes, planes and dot bits all agree.
  return a.width == b.width && a.height == b.height && a.planes == b.planes && a.bits == b.bits;
}

// With PRINTHEAD and HEADCORRECTION set to 1, stored bitmap 1 is printed and a cut is made once
// the cover has been opened and closed.
TEST_F(LayoutTest, PaperChangeWithHeadCorrectionPrintsBitmapOneAndCuts) {
  Start({{"PRINTHEAD", "1"}, {"HEADCORRECTION", "1"}});
  const std::string path = WriteBmp(name, 48, 24);
  EXPECT_EQ(ptr->SetBitmap(1, 2, U(path), -11, -2), 0);
  EXPECT_FALSE(Contains(SinceWithFence(), kRleEnd));  // stored only
  Mark();
  const uint64_t cuts = vp->GetCounters().cuts;
  vp->SetCoverOpen(true);
  bool open = false;
  // The cover is closed again only after the control reports it open, up to 20 s, so the control
  // has seen the open state.
  for (int i = 0; i < 1000 && !(open = ptr->GetCoverOpen()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(open);
  vp->SetCoverOpen(false);
  // After the paper change: the stored commands and picture, left alignment, a cut.
  ASSERT_TRUE(vp->WaitUntil([cuts](const krv::vprinter::Counters& k) { return k.cuts > cuts; }, 20000));
  const Bytes b = Tail();
  // The run must start with the centring (-2 alignment) directly followed by the picture. After
  // the picture ends, exactly the left alignment and the cut may follow, nothing else.
  const Bytes head = {0x1B, 0x61, 0x01, 0x08, 0x43, 0x52};
  const auto at = std::search(b.begin(), b.end(), head.begin(), head.end());
  ASSERT_NE(at, b.end()) << Hex(b);
  const auto end = std::search(at, b.end(), kRleEnd.begin(), kRleEnd.end());
  ASSERT_NE(end, b.end()) << Hex(b);
  EXPECT_EQ(Bytes(end + static_cast<long>(kRleEnd.size()), b.end()), (Bytes{0x1B, 0x61, 0x00, 0x1D, 0x56, 0x42, 0x00}))
      << Hex(b);
  // Exactly one RLE picture is decoded, and its size matches the 48 by 24 BMP.
  const auto pictures = PicturesOf("08 C R");
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].width, 48);
  EXPECT_EQ(pictures[0].height, 24);
  EXPECT_NE(Log().find("pre-print the logo image and cutting."), std::string::npos);
}

// A Type 2 printer on COM8 whose memory switch bit is set, with POWERSTATE set to 1. The claim
// reads the bit, and the test then checks that bitmap 1 is sent again after an unrecoverable
// fault.
TEST_F(LayoutTest, Msw34RecoverySendsTheDownloadedBitmapOneAgain) {
  krv::vprinter::Options o;
  o.memorySwitch[2] = 0x08;  // memory switch 3, bit 4
  Start({{"POWERSTATE", "1"}}, [](const std::u16string& key) { krv::Registry::Default().SetDword(key, u"Type", 2); },
        nullptr, o, 8);
  EXPECT_NE(Log().find("ClaimDevice: MSW3-4 : 1"), std::string::npos);
  const std::string path = WriteBmp(name, 48, 24);
  // Bitmap 1 is a downloaded image, sent at once on a Type 2 printer.
  EXPECT_EQ(ptr->SetBitmap(1, 2, U(path), -11, -1), 0);
  ASSERT_TRUE(WaitForPictures("GS *", 1));
  EXPECT_NE(Log().find("MakeGSStar in SetBitmap"), std::string::npos);
  // An unrecoverable error of an MSW3-4 printer is a power state; when it is over, the printer
  // has lost the downloaded image and gets it again.
  vp->SetFault(krv::vprinter::Fault::Unrecoverable);
  ASSERT_TRUE(WaitForLog("Stu_PowerProcess:2004"));
  // While the fault lasts, the picture is not sent again.
  EXPECT_EQ(PicturesOf("GS *").size(), 1u);
  vp->SetFault(krv::vprinter::Fault::None);
  ASSERT_TRUE(WaitForPictures("GS *", 2)) << vp->Listing();
  const auto pictures = PicturesOf("GS *");
  // The resent picture must decode to the same dots as the first one. No head-correction print
  // happens here, because those keys are not set.
  EXPECT_TRUE(SamePicture(pictures[0], pictures[1]));
  EXPECT_TRUE(LogHasInOrder(Log(), {"Stu_PowerProcess:2004", "Stu_PowerProcess:2001", "MSW3-4. image data resend."}));
  EXPECT_EQ(Log().find("pre-print the logo image and cutting."), std::string::npos);
}

#ifdef KRV_TEST_HAVE_IMAGE_WRITERS
// Black squares of 8 × 8 on white (aligned to JPEG blocks, so they survive its compression), and
// with alpha a transparent black ground that must never print.
imgtest::Rgba Checks(int w, int h, bool alpha) {
  // Squares of 8 by 8 alternate; for example, x 0 to 7 with y 0 to 7 is ink, and x 8 to 15 in the
  // same rows is not.
  imgtest::Rgba p(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const bool ink = ((x / 8) + (y / 8)) % 2 == 0;
      if (ink) p.Set(x, y, 0, 0, 0);
      else if (alpha) p.Set(x, y, 0, 0, 0, 0);
    }
  return p;
}
// A dot counts as ink only when it is dark and at least half opaque, so the transparent black
// ground never counts.
bool Inked(const imgtest::Rgba& p, int x, int y) { return p.At(x, y)[0] < 128 && p.At(x, y)[3] >= 128; }

// MemoryPng sends the RGB PNG bytes through PrintMemoryBitmap instead of a file.
enum class Source { PngRgb, PngAlpha, Jpeg, Gif, Bmp, MemoryPng };

struct PictureSource {
  const char* name;
  Source source;
};

// This is one way of converting the picture, set through INF keys and registry values, and what
// the printer should decode.
struct FormatChoice {
  const char* name;
  Keys keys;          // INF keys
  int type;           // registry value Type (0: not written)
  int model;          // registry value Model (0: not written)
  const char* command;  // the printer's name of the picture command
  // This is the plane count each band must have; 0 skips the check.
  int planes;         // decoded planes
  Bytes inkPlanes;    // planes holding the dots (the rest stays blank)
  // These are the expected heights of the decoded bands, in order.
  std::vector<int> bands;
};

const PictureSource kSources[] = {{"PngRgb", Source::PngRgb}, {"PngAlpha", Source::PngAlpha},
                                  {"Jpeg", Source::Jpeg},     {"Gif", Source::Gif},
                                  {"Bmp", Source::Bmp},       {"MemoryPng", Source::MemoryPng}};

// With SplitCount 100 the 250 rows split into bands of 100, 100 and 50. In 8-row bands they need
// 32 bands, 256 rows, and the last 6 rows are blank.
constexpr int kPicW = 48, kPicH = 250;

const FormatChoice kChoices[] = {
    {"Graphics", {{"RLE", "0"}, {"SplitCount", "100"}}, 0, 0, "GS ( L", 1, {0}, {100, 100, 50}},
    {"Rle", {{"SplitCount", "100"}}, 0, 0, "08 C R", 1, {0}, {100, 100, 50}},
    {"Lzma", {{"RLE", "0"}, {"LZMA", "1"}, {"SplitCount", "100"}}, 0, 0, "08 C L", 1, {0}, {100, 100, 50}},
    {"Grey", {{"CapGrayscale", "1"}, {"Grayscale", "1"}, {"SplitCount", "100"}}, 0, 0, "08 C R grey", 4,
     {0, 1, 2, 3}, {100, 100, 50}},
    {"RasterModel", {{"RLE", "0"}, {"SplitCount", "100"}}, 0, 1003, "GS v 0", 1, {0}, {100, 100, 50}},
    // 8-row bands; the rows past the picture's last one are blank.
    {"ColumnType1", {}, 1, 0, "ESC *", 0, {0}, std::vector<int>(32, 8)},
};

// Each picture source is paired with each conversion, giving 6 times 6 tests.
class PictureFormatTest : public LayoutTest,
                          public ::testing::WithParamInterface<std::tuple<PictureSource, FormatChoice>> {};

TEST_P(PictureFormatTest, PrinterDecodesExactlyTheConvertedDots) {
  const auto& [src, choice] = GetParam();
  // Type and Model are written only when the case gives them, so 0 leaves the registry as the INF
  // load made it.
  Start(choice.keys, [&](const std::u16string& key) {
    if (choice.type) krv::Registry::Default().SetDword(key, u"Type", static_cast<uint32_t>(choice.type));
    if (choice.model) krv::Registry::Default().SetDword(key, u"Model", static_cast<uint32_t>(choice.model));
  });
  // PNG with alpha and GIF get the transparent ground, so these sources also check that
  // transparency never prints.
  const bool alpha = src.source == Source::PngAlpha || src.source == Source::Gif;
  const imgtest::Rgba pic = Checks(kPicW, kPicH, alpha);
  Bytes file;
  switch (src.source) {
    case Source::PngRgb:
    case Source::MemoryPng: file = imgtest::WritePng(pic, imgtest::PngKind::Rgb); break;
    case Source::PngAlpha: file = imgtest::WritePng(pic, imgtest::PngKind::Rgba); break;
    case Source::Jpeg: file = imgtest::WriteJpeg(pic, imgtest::JpegKind::Rgb); break;
    case Source::Gif: file = imgtest::WriteGif(pic); break;
    case Source::Bmp: file = imgtest::WriteBmp(pic, imgtest::BmpKind::Rgb24); break;
  }
  // Only this picture's commands may be in the record when the bands are counted.
  vp->ClearRecord();
  if (src.source == Source::MemoryPng) {
    std::u16string data;
    for (uint8_t ch : file) data.push_back(static_cast<char16_t>(ch));
    ASSERT_EQ(ptr->PrintMemoryBitmap(2, data, 4, -11, -1), 0);
  } else {
    const std::string path = Root() + "/layout/" + name + ".pic";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), static_cast<long>(file.size()));
    ASSERT_EQ(ptr->PrintBitmap(2, U(path), -11, -1), 0);
    std::filesystem::remove(path);
  }
  // The text line behind the picture is printed once the picture has been decoded.
  EXPECT_EQ(ptr->PrintNormal(2, u"AFTER\n"), 0);
  ASSERT_TRUE(vp->WaitUntil([](const krv::vprinter::Counters& k) { return k.textLines >= 1; }, 10000));
  // Every band must have decoded without error.
  EXPECT_EQ(vp->MalformedPictures(), 0u);
  std::vector<krv::vprinter::DecodedPicture> bands;
  for (const auto& d : vp->Pictures())
    if (d.command == choice.command) bands.push_back(d);
  std::vector<int> heights;
  for (const auto& d : bands) heights.push_back(d.height);
  EXPECT_EQ(heights, choice.bands);
  ASSERT_FALSE(bands.empty());
  // row is the picture row where each band starts. Dots past row 250 and every plane not listed in
  // inkPlanes must be blank.
  int row = 0;
  for (const auto& d : bands) {
    EXPECT_EQ(d.width, kPicW);
    if (choice.planes) {
      EXPECT_EQ(d.planes, choice.planes);
    }
    for (int p = 0; p < d.planes; ++p) {
      const bool ink = std::find(choice.inkPlanes.begin(), choice.inkPlanes.end(), p) != choice.inkPlanes.end();
      for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x) {
          const bool want = ink && row + y < kPicH && Inked(pic, x, row + y);
          // Dots are packed from the high bit: x = 10 is bit 0x20 of byte 1. ASSERT stops at the
          // first wrong dot instead of failing thousands of times.
          ASSERT_EQ((d.Row(p, y)[x / 8] & (0x80 >> (x % 8))) != 0, want)
              << "plane " << p << " dot " << x << "," << row + y;
        }
    }
    row += d.height;
  }
}

// Tests are named source_choice, such as Jpeg_Rle.
INSTANTIATE_TEST_SUITE_P(Pictures, PictureFormatTest, ::testing::Combine(::testing::ValuesIn(kSources), ::testing::ValuesIn(kChoices)),
                         [](const auto& i) {
                           return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param).name;
                         });

// Captureless lambdas convert to this function pointer, so each case builds its bytes when the
// test runs.
struct BrokenCase {
  const char* name;
  Bytes (*make)();
};

// Keeps the first half, rounding down, so the header survives and the data ends early.
Bytes Truncated(Bytes b) {
  b.resize(b.size() / 2);
  return b;
}
// Every byte after the first 40 (the signature and the header) overwritten.
Bytes Scrambled(Bytes b) {
  // The bytes come from (i * 37 + 11) modulo 256, so each run gets the same damage.
  for (size_t i = 40; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 37 + 11);
  return b;
}

// PngHeaderOnly keeps 33 bytes: the 8-byte PNG signature and the 25-byte IHDR chunk, with no image
// data.
const BrokenCase kBroken[] = {
    {"PngTruncated", [] { return Truncated(imgtest::WritePng(Checks(kPicW, kPicH, false), imgtest::PngKind::Rgb)); }},
    {"PngScrambled", [] { return Scrambled(imgtest::WritePng(Checks(kPicW, kPicH, false), imgtest::PngKind::Rgb)); }},
    {"JpegTruncated", [] { return Truncated(imgtest::WriteJpeg(Checks(kPicW, kPicH, false), imgtest::JpegKind::Rgb)); }},
    {"JpegScrambled", [] { return Scrambled(imgtest::WriteJpeg(Checks(kPicW, kPicH, false), imgtest::JpegKind::Rgb)); }},
    {"GifTruncated", [] { return Truncated(imgtest::WriteGif(Checks(kPicW, kPicH, false))); }},
    {"BmpTruncated", [] { return Truncated(imgtest::WriteBmp(Checks(kPicW, kPicH, false), imgtest::BmpKind::Rgb24)); }},
    {"PngHeaderOnly", [] { return Head(imgtest::WritePng(Checks(kPicW, kPicH, false), imgtest::PngKind::Rgb), 33); }},
};

class BrokenPictureTest : public LayoutTest, public ::testing::WithParamInterface<BrokenCase> {};

// The same bytes are refused both as a file and as memory, and neither attempt may send anything
// to the printer.
TEST_P(BrokenPictureTest, FileAndMemoryAreRefusedAndNothingIsSent) {
  Start();
  const Bytes bytes = GetParam().make();
  const std::string path = Root() + "/layout/" + name + ".pic";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
  EXPECT_EQ(ptr->PrintBitmap(2, U(path), -11, -1), 106);
  std::filesystem::remove(path);
  std::u16string data;
  for (uint8_t ch : bytes) data.push_back(static_cast<char16_t>(ch));
  EXPECT_EQ(ptr->PrintMemoryBitmap(2, data, 4, -11, -1), 106);
  // Only the fence line's own print settings reach the printer: no alignment, no picture.
  const Bytes b = SinceWithFence();
  // None of the alignment or picture-command prefixes used in the tests above may appear before
  // the fence.
  for (const Bytes& command : {Bytes{0x1B, 0x61}, Bytes{0x1D, 0x28, 0x4C}, Bytes{0x08, 0x43}, Bytes{0x1D, 0x76, 0x30},
                               Bytes{0x1B, 0x2A}, Bytes{0x1D, 0x2A}})
    EXPECT_FALSE(Contains(b, command)) << Hex(b);
  // No picture was decoded at all, not even a malformed one.
  EXPECT_TRUE(vp->Pictures().empty());
  EXPECT_EQ(vp->MalformedPictures(), 0u);
  EXPECT_NE(Log().find("Invalid image file in PrintBitmap"), std::string::npos);
  EXPECT_NE(Log().find("Invalid image in PrintMemoryBitmap"), std::string::npos);
}

// The broken cases are named after their name field, under the Pictures prefix.
INSTANTIATE_TEST_SUITE_P(Pictures, BrokenPictureTest, ::testing::ValuesIn(kBroken),
                         [](const auto& i) { return std::string(i.param.name); });
#endif

}  // namespace
