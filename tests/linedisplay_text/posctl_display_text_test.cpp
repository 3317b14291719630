// posctl driving the LineDisplay service of the PanelService library against the virtual
// display: text, wrap and scrolling, attributes and prefixes, ClearText, windows, ScrollText,
// marquees and bitmaps, as the display decodes and draws them.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DisplayTextEnv.h"
#include "tests/posctl/PosctlRunner.h"
#include "tools/vdisplay/VirtualDisplay.h"

using krv::vdisplay::DisplayScreen;
using krv::vdisplay::VirtualDisplay;
using namespace krvtest;

namespace {

// Each test gets its own virtual display of 2 × 20 characters and 128 × 32 dots, started in SetUp
// and stopped in TearDown, plus a device name built from the test name so each test's definition
// and log stay apart.
class PosctlDisplayText : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);  // posctl may end before the whole script was fed
    ASSERT_FALSE(DisplayRoot().empty()) << "install step failed";
    krv::vdisplay::Options o;
    o.rows = 2;
    o.columns = 20;
    o.dotsX = 128;
    o.dotsY = 32;
    display = std::make_unique<VirtualDisplay>(o);
    ASSERT_TRUE(display->Start()) << display->LastError();
    name = std::string("ldtext_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override { display->Stop(); }

  // A row of the screen, 7F as '.'.
  std::string Row(int r) const {
    std::string s;
    display->Inspect([&](const DisplayScreen& sc) {
      // Cells are read through Inspect; code 7F, the blank the window model uses, prints as '.',
      // and every other byte prints as itself, so a space cell prints as a space.
      for (int c = 0; c < sc.Columns(); ++c) s += sc.At(r, c).ch == 0x7F ? '.' : static_cast<char>(sc.At(r, c).ch);
    });
    return s;
  }
  // Polls through WaitFor until both rows match or ms runs out, and returns false on timeout so
  // the caller's assertion can print the rows it saw.
  bool WaitRows(const std::string& r0, const std::string& r1, int ms = 20000) {
    // An empty row text matches any row.
    return WaitFor([&] { return (r0.empty() || Row(0) == r0) && (r1.empty() || Row(1) == r1); }, ms);
  }
  bool WaitScreen(const std::function<bool(const DisplayScreen&)>& pred, int ms = 20000) {
    return display->WaitUntil(pred, ms);
  }
  // Texts of the listing's "text" commands from index from on.
  std::vector<std::string> Texts(size_t from = 0) const {
    std::vector<std::string> out;
    display->Inspect([&](const DisplayScreen& sc) {
      // The from index lets a test look only at commands that came after a mark taken with
      // ListingEnd.
      const auto& cmds = sc.Commands();
      for (size_t i = from; i < cmds.size(); ++i)
        if (cmds[i].name == "text") out.emplace_back(cmds[i].bytes.begin(), cmds[i].bytes.end());
    });
    return out;
  }
  // Commands received, without the network port's keep-alive probes (a lone 00).
  size_t CommandCount() const {
    size_t n = 0;
    display->Inspect([&](const DisplayScreen& sc) {
      // Two counts taken at different moments therefore differ only when real commands arrived,
      // which is how tests show that nothing more was sent.
      for (const auto& c : sc.Commands()) n += (c.name == "unknown" && c.bytes == std::vector<uint8_t>{0}) ? 0 : 1;
    });
    return n;
  }
  // Index of the next command of the listing (keep-alive probes included).
  size_t ListingEnd() const {
    size_t n = 0;
    display->Inspect([&](const DisplayScreen& sc) { n = sc.Commands().size(); });
    return n;
  }
  // Opens the device under this test's name, claims and enables it; these steps give the first
  // three result lines of every expected list.
  std::string Open() const { return "open LineDisplay " + name + "\nclaim 5000\nenable\n"; }

  std::unique_ptr<VirtualDisplay> display;
  std::string name;
};

TEST_F(PosctlDisplayText, WrapScrollLineEndsAndTheCursorAfterwards) {
  DefineDisplay(name, display->Port());
  bool first = false, second = false, third = false;
  auto r = RunPosctlFed({}, [&](int fd) {
    // 25 characters from 0/0: row 0 takes 20 and row 1 the other 5, so the cursor reads 1/5; the
    // rest of row 1 holds spaces, unlike the dots that scrolled-in blanks show.
    Feed(fd, Open() + "call DisplayText \"ABCDEFGHIJKLMNOPQRSTUVWXY\" 0\nget CursorRow\nget CursorColumn\n");
    first = WaitRows("ABCDEFGHIJKLMNOPQRST", "UVWXY               ");
    // 15 characters fill row 1, the rest wraps below the last row: one scroll.
    Feed(fd, "call DisplayTextAt 1 5 \"abcdefghijklmnopqrstuvwxyz\" 0\nget CursorRow\nget CursorColumn\n");
    // Row 0 now holds the former row 1, the 11 wrapped characters start row 1, and the cursor
    // reads 1/11.
    second = WaitRows("UVWXYabcdefghijklmno", "pqrstuvwxyz.........");
    // AB\rCD from 0/0 puts CD at 1/0; 12\n34 from 0/13 keeps column 13 on row 1 and leaves the
    // cursor at 1/15, while every other cell keeps the earlier text.
    Feed(fd, "call DisplayTextAt 0 0 \"AB\\rCD\" 0\ncall DisplayTextAt 0 13 \"12\\n34\" 0\nget CursorRow\nget CursorColumn\n");
    third = WaitRows("ABWXYabcdefgh12klmno", "CDrstuvwxyz..34.....");
    Feed(fd, "close\n");
  });
  EXPECT_TRUE(first) << Row(0) << "|" << Row(1);
  EXPECT_TRUE(second) << Row(0) << "|" << Row(1);
  EXPECT_TRUE(third) << Row(0) << "|" << Row(1);
  // The list is compared whole, so any extra, missing or reordered result line fails, with
  // posctl's error output shown.
  EXPECT_EQ(ResultLines(r.out),
            (std::vector<std::string>{"Open = 0", "ClaimDevice = 0", "DeviceEnabled = 0", "DisplayText = 0",
                                      "CursorRow: 1", "CursorColumn: 5", "DisplayTextAt = 0", "CursorRow: 1",
                                      "CursorColumn: 11", "DisplayTextAt = 0", "DisplayTextAt = 0", "CursorRow: 1",
                                      "CursorColumn: 15", "Close = 0"}))
      << r.err;
}


TEST_F(PosctlDisplayText, PrefixesAttributesCursorTypeAndGlyphs) {
  DefineDisplay(name, display->Port());
  bool shown = false, reversed = false, cursorOn = false, glyph = false, brightness = false;
  size_t start = 0;
  auto r = RunPosctlFed({}, [&](int fd) {
    Feed(fd, Open() + "get State\n");
    // The start-up sequence of the model (initialize, select) has been decoded.
    WaitFor([&] { return CommandCount() >= 2; }, 20000);
    // start marks the listing after the start-up commands, so the names gathered below begin with
    // this test's own settings.
    start = ListingEnd();
    Feed(fd, "set CharacterSet 850\ncall DirectIO 1 &7 &\"\"\nset BlinkRate 500\ncall DisplayTextAt 0 0 \"BLINK\" 1\n");
    shown = WaitScreen([](const DisplayScreen& s) { return s.At(0, 4).ch == 'K'; });
    Feed(fd, "call DisplayTextAt 1 0 \"REV\" 2\n");
    reversed = WaitScreen([](const DisplayScreen& s) { return s.At(1, 2).ch == 'V'; });
    Feed(fd, "set DeviceBrightness 40\nset CursorType 8\n");
    // DeviceBrightness 40 must arrive as brightness level 2, and CursorType 8 must show the
    // cursor.
    brightness = WaitScreen([](const DisplayScreen& s) { return s.Brightness() == 2; });
    cursorOn = WaitScreen([](const DisplayScreen& s) { return s.CursorShown(); });
    Feed(fd, "set CursorType 0\nset CursorType 2\ncall DefineGlyph 65 \"\\x20\\x50\\x70\\x50\\x50\\x50\\x50\"\n"
             "call DisplayTextAt 0 10 \"A\" 0\n");
    // Needs the defined glyph for 'A', the A at 0/10 and the cursor hidden again after CursorType
    // 8 showed it.
    glyph = WaitScreen([](const DisplayScreen& s) { return s.At(0, 10).ch == 'A' && s.Glyph('A') && !s.CursorShown(); });
    Feed(fd, "close\n");
  });
  EXPECT_TRUE(shown && reversed && brightness && cursorOn && glyph) << display->StateText() << r.out << r.err;
  const std::vector<std::string> lines = ResultLines(r.out);
  // Only the presence of each line is checked, not its order or how often it appears.
  for (const char* expected : {"CharacterSet = 0", "BlinkRate = 0", "DisplayTextAt = 0", "DeviceBrightness = 0",
                               "CursorType = 0", "CursorType = 106 (301)", "DefineGlyph = 0"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected << "\n" << r.out;
  // Code table and international set go out in front of the first text, the blink level after it.
  std::vector<std::string> names;
  display->Inspect([&](const DisplayScreen& s) {
    for (size_t i = start; i < s.Commands().size(); ++i)
      if (s.Commands()[i].bytes != std::vector<uint8_t>{0}) names.push_back(s.Commands()[i].name);  // not probes
  });
  ASSERT_GE(names.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5),
            (std::vector<std::string>{"code-table", "international", "cursor", "text", "blink"}));
  // Attribute 1 on BLINK left its cells unreversed, and attribute 2 on REV reversed its cells.
  display->Inspect([&](const DisplayScreen& s) {
    EXPECT_EQ(s.CodeTable(), 2);
    EXPECT_EQ(s.InternationalSet(), 7);
    EXPECT_EQ(s.Blink(), 0);  // the reverse text had no blink bit
    EXPECT_FALSE(s.At(0, 0).reverse);
    EXPECT_TRUE(s.At(1, 0).reverse && s.At(1, 2).reverse);
  });
  std::string blinkDetail;
  // Takes the bytes of the first blink command in the whole listing.
  display->Inspect([&](const DisplayScreen& s) {
    for (const auto& c : s.Commands())
      if (c.name == "blink" && blinkDetail.empty()) blinkDetail = std::string(c.bytes.begin(), c.bytes.end());
  });
  EXPECT_EQ(blinkDetail, std::string("\x1f\x45\x0a"));  // BlinkRate 500 → level 10
  // The PNG goes under the install root with the test's name; it must render and be non-empty, and
  // is removed afterwards.
  const std::string png = DisplayRoot() + "/" + name + ".png";
  std::string error;
  EXPECT_TRUE(display->RenderPng(png, &error)) << error;
  EXPECT_GT(fs::file_size(png), 0u);
  fs::remove(png);
}

TEST_F(PosctlDisplayText, DescriptorLampsOnTheLampModel) {
  // The extra model name and number define the lamp model; SetDescriptor 3 1 must light lamp 3 and
  // ClearDescriptors must put it out.
  DefineDisplay(name, display->Port(), "DSP-P1", 5001);
  bool on = false, off = false;
  auto r = RunPosctlFed({}, [&](int fd) {
    Feed(fd, Open() + "call SetDescriptor 3 1\n");
    on = WaitScreen([](const DisplayScreen& s) { return s.Lamp(3); });
    Feed(fd, "call ClearDescriptors\n");
    off = WaitScreen([](const DisplayScreen& s) { return !s.Lamp(3); });
    Feed(fd, "close\n");
  });
  EXPECT_TRUE(on && off) << display->StateText() << r.out << r.err;
}

TEST_F(PosctlDisplayText, ClearTextEmptiesALongPendingText) {
  DefineDisplay(name, display->Port());
  bool started = false;
  size_t cleared = 0;
  auto r = RunPosctlFed({}, [&](int fd) {
    // At 40 ms per character the 40 X take about 1.6 s, so ClearText arrives while most of them
    // are still pending.
    Feed(fd, Open() + "set InterCharacterWait 40\ncall DisplayText \"" + std::string(40, 'X') + "\" 0\n");
    started = WaitScreen([](const DisplayScreen& s) { return s.At(0, 1).ch == 'X'; });
    Feed(fd, "call ClearText\n");
    // Any clear command anywhere in the listing ends the wait.
    WaitFor([&] {
      bool clear = false;
      display->Inspect([&](const DisplayScreen& s) {
        for (const auto& c : s.Commands()) clear = clear || c.name == "clear";
      });
      return clear;
    }, 20000);
    // cleared is the command count at the clear; a character sent after it would raise
    // CommandCount.
    cleared = CommandCount();
    // Forty characters at 40 ms would still be arriving now.
    Feed(fd, "sleep 500\nget State\nget CursorRow\nget CursorColumn\nclose\n");
  });
  EXPECT_TRUE(started);
  // Equal counts after the 500 ms sleep show the pending characters were dropped, and no X may
  // remain on either row.
  EXPECT_EQ(CommandCount(), cleared) << display->Listing();
  for (int c = 0; c < 20; ++c) {
    EXPECT_NE(Row(0)[static_cast<size_t>(c)], 'X') << Row(0);
    EXPECT_NE(Row(1)[static_cast<size_t>(c)], 'X') << Row(1);
  }
  const std::vector<std::string> lines = ResultLines(r.out);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ClearText = 0"), lines.end()) << r.out;
  // After the clear, State 2 and cursor column 0 are expected.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "State: 2"), lines.end()) << r.out;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "CursorColumn: 0"), lines.end()) << r.out;
}

TEST_F(PosctlDisplayText, WindowsCreateDestroyRefreshCurrentNumberingAndRefusals) {
  DefineDisplay(name, display->Port());
  bool viewport = false, refreshed = false;
  auto r = RunPosctlFed({}, [&](int fd) {
    // WINDOW ZERO goes to window 0 before any other window exists; createWindow then makes window
    // 1, 1 × 40 behind a 1 × 20 viewport, so only the first 20 of the 30 characters show.
    Feed(fd, Open() + "call DisplayTextAt 1 0 \"WINDOW ZERO\" 0\n"
             "call createWindow 0 0 1 20 1 40\nget CurrentWindow\nget Rows\nget Columns\n"
             "call DisplayTextAt 0 0 \"" + std::string("0123456789abcdefghijKLMNOPQRST") + "\" 0\n");
    viewport = WaitRows("0123456789abcdefghij", "");
    // Expected in order: four geometry refusals, two text positions outside window 1, windows 2
    // and 3 created, the fifth refused, set 9 refused, destroyWindow removing window 1 so window 0
    // is current, window 0 refused by destroyWindow, and the next window reported as 4 rather than
    // the freed 1.
    Feed(fd,
         "call createWindow 0 0 2 20 4 40\n"   // bigger than its viewport both ways
         "call createWindow 0 0 0 20 1 20\n"   // empty viewport
         "call createWindow 1 0 2 20 2 20\n"   // viewport below the device
         "call createWindow 0 0 2 20 2 600\n"  // wider than 512
         "call DisplayTextAt 3 0 \"X\" 0\n"    // row outside the window
         "call DisplayTextAt 0 41 \"X\" 0\n"   // column outside the window
         "call createWindow 1 0 1 20 1 20\ncall createWindow 0 0 2 20 2 20\n"
         "call createWindow 0 0 1 10 1 10\n"   // the fifth window: DeviceWindows is 4
         "get CurrentWindow\nset CurrentWindow 9\nset CurrentWindow 1\nget CurrentWindow\nget Columns\n"
         "call destroyWindow\nget CurrentWindow\ncall destroyWindow\ncall createWindow 0 0 1 5 1 5\n"
         "get CurrentWindow\nset CurrentWindow 0\ncall destroyWindow\n"
         "call RefreshWindow 7\ncall RefreshWindow 0\n");
    // RefreshWindow 0 redraws window 0: row 0 blank and row 1 still WINDOW ZERO, although window
    // 1's text had covered row 0.
    refreshed = WaitRows("....................", "WINDOW ZERO.........");
    Feed(fd, "close\n");
  });
  EXPECT_TRUE(viewport) << Row(0);
  EXPECT_TRUE(refreshed) << Row(0) << "|" << Row(1);
  EXPECT_EQ(ResultLines(r.out),
            (std::vector<std::string>{"Open = 0", "ClaimDevice = 0", "DeviceEnabled = 0", "DisplayTextAt = 0",
                                      "CreateWindow = 0", "CurrentWindow: 1", "Rows: 1", "Columns: 40",
                                      "DisplayTextAt = 0", "CreateWindow = 106 (301)", "CreateWindow = 106 (301)",
                                      "CreateWindow = 106 (301)", "CreateWindow = 106 (301)",
                                      "DisplayTextAt = 106 (301)", "DisplayTextAt = 106 (301)", "CreateWindow = 0",
                                      "CreateWindow = 0", "CreateWindow = 106 (301)", "CurrentWindow: 3",
                                      "CurrentWindow = 106 (301)", "CurrentWindow = 0", "CurrentWindow: 1",
                                      "Columns: 40", "DestroyWindow = 0", "CurrentWindow: 0",
                                      "DestroyWindow = 106 (301)", "CreateWindow = 0", "CurrentWindow: 4",
                                      "CurrentWindow = 0", "DestroyWindow = 106 (301)", "RefreshWindow = 106 (301)",
                                      "RefreshWindow = 0", "Close = 0"}))
      << r.err;
  // The device log records createWindow with its viewport arguments.
  EXPECT_NE(DisplayLog(name).find("createWindow < viewportRow : 0, viewportColumn : 0, viewportHeight : 1"),
            std::string::npos);
}

TEST_F(PosctlDisplayText, ScrollTextFourWaysAndItsRefusals) {
  DefineDisplay(name, display->Port());
  bool left = false, right = false, up = false, down = false, reverseKept = false;
  size_t beforeBig = 0, afterBig = 0;
  auto r = RunPosctlFed({}, [&](int fd) {
    // Row 1 gets attribute 2, which reverses cells in the prefixes test, so the scroll checks can
    // follow the attribute.
    Feed(fd, Open() + "call DisplayTextAt 0 0 \"ABCDEFGHIJKLMNOPQRST\" 0\ncall DisplayTextAt 1 0 \"abcdefghij\" 2\n");
    WaitScreen([](const DisplayScreen& s) { return s.At(1, 9).ch == 'j'; });
    // ScrollText 3 2 moves both rows two cells left, and blanks come in at the right.
    Feed(fd, "call ScrollText 3 2\n");
    left = WaitRows("CDEFGHIJKLMNOPQRST..", "cdefghij............");
    Feed(fd, "call ScrollText 9 1\n");  // any other direction scrolls right
    right = WaitRows(".CDEFGHIJKLMNOPQRST.", ".cdefghij...........");
    // Up 1 moves row 1 into row 0 and blanks row 1; down 1 then brings it back to row 1 with row 0
    // blank.
    Feed(fd, "call ScrollText 1 1\n");
    up = WaitRows(".cdefghij...........", "....................");
    Feed(fd, "call ScrollText 2 1\n");
    down = WaitRows("....................", ".cdefghij...........");
    // After the right scroll, up and down, 'c' sits at 1/1: its reverse attribute travelled with
    // it, and the blank at 1/0 is not reverse.
    display->Inspect([&](const DisplayScreen& s) { reverseKept = s.At(1, 1).reverse && !s.At(1, 0).reverse; });
    beforeBig = display->BytesReceived();
    // A million units must be accepted, -1 refused, and after InterCharacterWait 10 the same
    // ScrollText 1 1 that worked before returns 106.
    Feed(fd, "call ScrollText 1 1000000\ncall ScrollText 1 -1\nset InterCharacterWait 10\ncall ScrollText 1 1\n"
             "get State\n");
    // Waits for the first byte of the big scroll, then 300 ms more for the rest, before taking the
    // byte count.
    WaitFor([&] { return display->BytesReceived() > beforeBig; }, 5000);
    WaitFor([&] { return false; }, 300);
    afterBig = display->BytesReceived();
    Feed(fd, "close\n");
  });
  EXPECT_TRUE(left && right && up && down) << Row(0) << "|" << Row(1);
  // A million units cost two redraws (the window's height), not a million.
  EXPECT_LE(afterBig - beforeBig, 2u * 60u) << afterBig - beforeBig;
  EXPECT_TRUE(reverseKept);
  const std::vector<std::string> lines = ResultLines(r.out);
  ASSERT_GE(lines.size(), 6u) << r.out << r.err;
  // The last two lines answer get State and close, so the four before them are this block's
  // results.
  const std::vector<std::string> tail(lines.end() - 6, lines.end() - 2);
  EXPECT_EQ(tail, (std::vector<std::string>{"ScrollText = 0", "ScrollText = 106 (301)", "InterCharacterWait = 0",
                                            "ScrollText = 106"}))
      << r.out;
}


// Left walk frame by frame, the repeat pause while another call is answered, nothing while
// disabled, then the right marquee in place.
TEST_F(PosctlDisplayText, MarqueesWalkAndPlaceFrameByFrame) {
  DefineDisplay(name, display->Port());
  const std::string text = "0123456789abcdefghijABCDEFGHIJklmnopqrst";
  size_t start = 0, disabledAt = 0, rightStart = 0;
  bool round = false, resumed = false, right = false, quiet = true;
  // Frames are text commands exactly 20 bytes long, a full viewport row; the one-byte X and other
  // texts are left out.
  auto frameTexts = [&](size_t from) {
    std::vector<std::string> out;
    for (const std::string& t : Texts(from))
      if (t.size() == 20) out.push_back(t);
    return out;
  };
  auto r = RunPosctlFed({}, [&](int fd) {
    // Window 1 holds 40 characters behind a 20-cell viewport; the marquee settings are format 0,
    // 20 ms per unit and 1500 ms between rounds.
    Feed(fd, Open() + "set MarqueeType 3\ncall createWindow 0 0 1 20 1 40\ncall DisplayTextAt 0 0 \"" + text +
                 "\" 0\nset MarqueeType 7\nset MarqueeFormat 0\nset MarqueeUnitWait 20\nset MarqueeRepeatWait 1500\n"
                 "get State\n");
    WaitRows("0123456789abcdefghij", "");
    WaitFor([&] { return false; }, 200);
    start = ListingEnd();
    // With the walk started, DisplayText and ClearText are expected to return 106 (305).
    Feed(fd, "set MarqueeType 3\ncall DisplayText \"X\" 0\ncall ClearText\n");
    // Frames 0..40, then the pause: a call made now is answered before the next frame.
    round = WaitFor([&] { return frameTexts(start).size() >= 41; }, 30000);
    Feed(fd, "set DeviceBrightness 20\n");
    WaitFor([&] { return frameTexts(start).size() >= 43; }, 30000);
    auto enableLines = [&] {
      const std::string log = DisplayLog(name);
      size_t n = 0;
      // Counts the log's DeviceEnabled lines; a new one shows the disable has been handled.
      for (size_t at = log.find("-DeviceEnabled: "); at != std::string::npos; at = log.find("-DeviceEnabled: ", at + 1)) ++n;
      return n;
    };
    const size_t enabledOnce = enableLines();
    Feed(fd, "disable\n");
    WaitFor([&] { return enableLines() > enabledOnce; }, 20000);
    WaitFor([] { return false; }, 100);
    disabledAt = CommandCount();
    WaitFor([&] { return false; }, 400);
    // No command at all may arrive during the 400 ms while disabled.
    quiet = CommandCount() == disabledAt;
    Feed(fd, "enable\n");
    // More than two new commands after enable show that the marquee resumed.
    resumed = WaitFor([&] { return CommandCount() > disabledAt + 2; }, 20000);
    // MarqueeType 0 stops the walk and format 1 is set before the right marquee starts from a
    // fresh mark.
    Feed(fd, "set MarqueeType 0\nset MarqueeFormat 1\nget State\n");
    WaitFor([&] { return false; }, 300);
    rightStart = ListingEnd();
    Feed(fd, "set MarqueeType 4\n");
    right = WaitFor([&] { return frameTexts(rightStart).size() >= 4; }, 20000);
    Feed(fd, "set MarqueeType 0\nclose\n");
  });
  ASSERT_TRUE(round) << display->Listing();
  const std::vector<std::string> frames = frameTexts(start);
  auto left = [&](int s) {
    std::string f(20, '\x7f');
    // Rebuilds the format 0 left walk: step s up to 20 shows the first s characters at the right
    // end, a later step the 20 starting at s - 20, so step 21 gives 123456789abcdefghijA.
    const int st = s > 20 ? s - 20 : 0, count = s > 20 ? 20 : s;
    for (int k = 0; k < count; ++k) f[static_cast<size_t>(20 - count + k)] = text[static_cast<size_t>(st + k)];
    return f;
  };
  for (int step = 0; step <= 40; ++step) EXPECT_EQ(frames[static_cast<size_t>(step)], left(step)) << step;
  // The brightness command came in the pause between frame 40 and the next round's first frame.
  std::vector<std::string> names;
  std::vector<uint64_t> times;
  display->Inspect([&](const DisplayScreen& sc) {
    for (size_t i = start; i < sc.Commands().size(); ++i) {
      const auto& c = sc.Commands()[i];
      if (c.name == "text" && c.bytes.size() == 20) {
        names.push_back("frame");
        times.push_back(c.timeMs);
      } else if (c.name == "brightness") {
        names.push_back("brightness");
        times.push_back(c.timeMs);
      }
    }
  });
  ASSERT_GE(names.size(), 43u);
  // Index 41 is the brightness command between frame 40 and the next round's first frame at index
  // 42.
  EXPECT_EQ(names[41], "brightness");
  EXPECT_EQ(names[42], "frame");
  // With a 1500 ms repeat wait, at least 1300 ms must pass from frame 40 to that frame.
  EXPECT_GE(times[42] - times[40], 1300u) << "repeat pause";
  EXPECT_TRUE(quiet) << "frames while disabled";
  EXPECT_TRUE(resumed);
  ASSERT_TRUE(right) << display->Listing();
  const std::vector<std::string> rf = frameTexts(rightStart);
  // Format 1 right marquee: step 0 is blank, then the last characters appear at the right edge, t
  // and then rst.
  EXPECT_EQ(rf[0], std::string(20, '\x7f'));
  EXPECT_EQ(rf[1], std::string(19, '\x7f') + "t");
  EXPECT_EQ(rf[3], std::string(17, '\x7f') + "rst");
  const std::vector<std::string> lines = ResultLines(r.out);
  // These lines are checked only for presence.
  for (const char* expected : {"MarqueeType = 106", "MarqueeType = 106 (302)", "DisplayText = 106 (305)",
                               "ClearText = 106 (305)", "DeviceBrightness = 0"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected << "\n" << r.out;
}

TEST_F(PosctlDisplayText, ReleaseDropsPendingTextAndLogsIt) {
  DefineDisplay(name, display->Port());
  size_t released = 0;
  auto r = RunPosctlFed({}, [&](int fd) {
    // At 50 ms per character the 40 R are still pending when the release comes.
    Feed(fd, Open() + "set InterCharacterWait 50\ncall DisplayText \"" + std::string(40, 'R') + "\" 0\n");
    WaitScreen([](const DisplayScreen& s) { return s.At(0, 0).ch == 'R'; });
    Feed(fd, "release\n");
    // The Release log line shows the release was handled; the count taken 100 ms later must not
    // grow during the 400 ms sleep.
    WaitFor([&] { return DisplayLog(name).find("Release: ") != std::string::npos; }, 20000);
    WaitFor([&] { return false; }, 100);
    released = CommandCount();
    Feed(fd, "sleep 400\nclose\n");
  });
  EXPECT_EQ(CommandCount(), released) << display->Listing();
  // The log reports that the pending text items were dropped.
  EXPECT_NE(DisplayLog(name).find("text item(s) not yet written were dropped"), std::string::npos);
  const std::vector<std::string> lines = ResultLines(r.out);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ReleaseDevice = 0"), lines.end()) << r.out;
}

namespace {

// A 24-bit BMP of width × height: the left half black, the right half white.
void WriteHalfBlackBmp(const std::string& path, int width, int height, int statedWidth = 0, int statedHeight = 0) {
  // Each pixel row is padded to a multiple of 4 bytes: width 16 gives 48 bytes, width 2 gives 8.
  const int stride = (width * 3 + 3) / 4 * 4;
  const uint32_t dataSize = static_cast<uint32_t>(stride * height);
  std::vector<uint8_t> f(54 + dataSize, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  f[0] = 'B';
  f[1] = 'M';
  put32(2, static_cast<uint32_t>(f.size()));
  // The 54-byte header is the 14-byte file header plus the 40-byte info header, with the pixels
  // right after it.
  put32(10, 54);
  put32(14, 40);
  // A non-zero stated size goes into the header while the pixel data keeps the real size, so a
  // file can claim 70000 × 70000 over 2 × 2 pixels.
  put32(18, static_cast<uint32_t>(statedWidth ? statedWidth : width));
  put32(22, static_cast<uint32_t>(statedHeight ? statedHeight : height));
  f[26] = 1;
  f[28] = 24;
  put32(34, dataSize);
  // Every row is the same, so the bottom-up row order of BMP does not change the picture.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const uint8_t v = x < width / 2 ? 0 : 255;
      for (int c = 0; c < 3; ++c) f[54 + static_cast<size_t>(y * stride + x * 3 + c)] = v;
    }
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
}

}  // namespace

TEST_F(PosctlDisplayText, DisplayBitmapSizePositionRasterAndRefusals) {
  DefineDisplay(name, display->Port());
  const std::string file = DisplayRoot() + "/bild-\xc3\xa4\xc3\xb6\xc3\xbc.bmp";  // UTF-8 name
  WriteHalfBlackBmp(file, 16, 8);
  const std::string huge = DisplayRoot() + "/huge.bmp";
  WriteHalfBlackBmp(huge, 2, 2, 70000, 70000);  // states a size no decoder may allocate
  const std::string missing = DisplayRoot() + "/missing.bmp";
  bool asIs = false, centre = false, bottomRight = false, placed = false, scaled = false;
  auto q = [](const std::string& s) { return "\"" + s + "\""; };
  auto r = RunPosctlFed({}, [&](int fd) {
    // The 16 × 8 picture at its own size with alignment -1 -1 sits at the top left, its black half
    // covering dots 0 to 7.
    Feed(fd, Open() + "call DisplayBitmap " + q(file) + " -11 -1 -1\n");
    asIs = WaitScreen([](const DisplayScreen& s) { return s.Dot(0, 0) && s.Dot(7, 7) && !s.Dot(8, 0); });
    Feed(fd, "call DisplayBitmap " + q(file) + " -11 -2 -2\n");
    // Alignment -2 centres it on 128 × 32 dots: (128 - 16) / 2 = 56 and (32 - 8) / 2 = 12; -3 puts
    // it at 112, 24.
    centre = WaitScreen([](const DisplayScreen& s) { return s.Dot(56, 12) && s.Dot(63, 19) && !s.Dot(64, 12); });
    Feed(fd, "call DisplayBitmap " + q(file) + " -11 -3 -3\n");
    bottomRight = WaitScreen([](const DisplayScreen& s) { return s.Dot(112, 24) && s.Dot(119, 31) && !s.Dot(120, 24); });
    Feed(fd, "call DisplayBitmap " + q(file) + " -11 30 5\n");
    // Explicit 30, 5 places its top left there, so dot 29 stays clear and dot 38 falls in the
    // white half.
    placed = WaitScreen([](const DisplayScreen& s) { return s.Dot(30, 5) && !s.Dot(29, 5) && !s.Dot(38, 5); });
    Feed(fd, "call DisplayBitmap " + q(file) + " 32 -1 -1\n");
    // Width 32 doubles the picture: 32 dots need 4 bytes per row, and the height doubles to 16
    // rows.
    scaled = WaitScreen([](const DisplayScreen& s) {
      auto it = s.Bitmaps().find(1);
      return it != s.Bitmaps().end() && it->second.bytesPerRow == 4 && it->second.rows == 16;
    });
    Feed(fd, "call DisplayBitmap " + q(missing) + " 200 -1 -1\n"  // too wide: refused before the file opens
             "call DisplayBitmap " + q(missing) + " 0 -1 -1\n"
             "call DisplayBitmap " + q(missing) + " 16 -4 -1\n"
             "call DisplayBitmap " + q(missing) + " 16 300 0\n"
             "call DisplayBitmap \"\" 16 -1 -1\n"
             "call DisplayBitmap " + q(missing) + " 16 -1 -1\n"
             "call DisplayBitmap " + q(huge) + " -11 -1 -1\n"
             "call setBitmap 1 " + q(file) + " -11 -1 -1\ncall setBitmap 9 " + q(file) + " -11 -1 -1\nclose\n");
  });
  EXPECT_TRUE(asIs && centre && bottomRight && placed && scaled) << display->StateText() << r.out << r.err;
  // The missing and oversized files return 106 without 301; setBitmap 9 is refused with 301, while
  // setBitmap 1 returns plain 106.
  EXPECT_EQ(ResultLines(r.out),
            (std::vector<std::string>{"Open = 0", "ClaimDevice = 0", "DeviceEnabled = 0", "DisplayBitmap = 0",
                                      "DisplayBitmap = 0", "DisplayBitmap = 0", "DisplayBitmap = 0",
                                      "DisplayBitmap = 0", "DisplayBitmap = 106 (301)", "DisplayBitmap = 106 (301)",
                                      "DisplayBitmap = 106 (301)", "DisplayBitmap = 106 (301)",
                                      "DisplayBitmap = 106 (301)", "DisplayBitmap = 106", "DisplayBitmap = 106",
                                      "SetBitmap = 106", "SetBitmap = 106 (301)", "Close = 0"}))
      << r.err;
  // The raster of the picture as shown at its own size: bit 7 the leftmost dot.
  display->Inspect([&](const DisplayScreen& s) {
    for (const auto& c : s.Commands())
      if (c.name == "bitmap-define") {
        const std::vector<uint8_t> expected = {0x1B, 0x49, 0x00, 0x01, 0x02, 0x08, 0xFF, 0x00, 0xFF, 0x00,
                                               0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00,
                                               0xFF, 0x00};
        EXPECT_EQ(c.bytes, expected);
        // Only the first bitmap-define is compared, the one sent by the first call.
        break;
      }
  });
  const std::string log = DisplayLog(name);
  EXPECT_NE(log.find("Invalid Width is OPOS_EPTR_TOOBIG<200> in DisplayBitmap"), std::string::npos);
  EXPECT_NE(log.find("Invalid Width<0> in CheckImageParameters"), std::string::npos);
  EXPECT_NE(log.find("Invalid AlignmentX<-4> in CheckImageParameters"), std::string::npos);
  EXPECT_NE(log.find("FileName is Empty in CheckImageParameters"), std::string::npos);
  // Each refusal is logged with its value and the check that refused it.
  EXPECT_NE(log.find("Invalid bitmapnumber in setBitmap"), std::string::npos);
  // Only the two calls that got past every check tried the files.
  size_t opened = 0;
  for (size_t at = log.find("Invalid image file in DisplayBitmap"); at != std::string::npos;
       at = log.find("Invalid image file in DisplayBitmap", at + 1))
    ++opened;
  EXPECT_EQ(opened, 2u) << log;
  fs::remove(file);
  fs::remove(huge);
}


// The display goes away and comes back: queued text waits (one log line for the outage, one for
// the recovery) and arrives; a cursor type the display did not take is sent again with the next
// cursor change; text queued behind text not yet written continues behind it.
TEST_F(PosctlDisplayText, DisplayGoneAndBack) {
  DefineDisplay(name, display->Port());
  bool shown = false, cursorShown = false, behind = false;
  auto r = RunPosctlFed({}, [&](int fd) {
    // The second text is queued behind the first, which is still written at 20 ms per character,
    // and must continue right after it as ABCD.
    Feed(fd, Open() + "set InterCharacterWait 20\ncall DisplayTextAt 0 0 \"AB\" 0\ncall DisplayText \"CD\" 0\n");
    behind = WaitRows("ABCD                ", "");
    Feed(fd, "set InterCharacterWait 0\nget State\n");
    WaitFor([] { return false; }, 200);
    // With the display away, the AWAY text is expected to wait and CursorType 8 to return 106.
    display->SetAway(true);
    Feed(fd, "call DisplayTextAt 1 0 \"AWAY\" 0\nset CursorType 8\n");
    // The "0 of" line is the outage notice; 1500 ms more keeps the display away before it comes
    // back.
    WaitFor([&] { return DisplayLog(name).find("Text output: 0 of") != std::string::npos; }, 20000);
    WaitFor([] { return false; }, 1500);
    display->SetAway(false);
    // The queued text must arrive once the display is back.
    shown = WaitRows("", "AWAY                ", 30000);
    const size_t from = ListingEnd();
    // Changing CursorUpdate makes a cursor change, which is expected to carry the cursor type the
    // display missed.
    Feed(fd, "set CursorUpdate 1\n");
    // The cursor type the display missed goes out with this change.
    cursorShown = WaitScreen([from](const DisplayScreen& s) {
      for (size_t i = from; i < s.Commands().size(); ++i)
        if (s.Commands()[i].bytes == std::vector<uint8_t>{0x1F, 0x43, 0x01}) return true;
      return false;
    });
    Feed(fd, "close\n");
  });
  EXPECT_TRUE(behind) << Row(0);
  EXPECT_TRUE(shown) << Row(1) << display->StateText();
  EXPECT_TRUE(cursorShown) << display->Listing();
  const std::string log = DisplayLog(name);
  size_t outages = 0;
  // Lines starting "Text output: the d" are the recovery notice; every other Text output line
  // counts as an outage line, and exactly one is expected.
  for (size_t at = log.find("Text output: "); at != std::string::npos; at = log.find("Text output: ", at + 1))
    outages += log.compare(at, 18, "Text output: the d") == 0 ? 0 : 1;
  EXPECT_EQ(outages, 1u) << log;
  EXPECT_NE(log.find("Text output: the display takes text again"), std::string::npos);
  const std::vector<std::string> lines = ResultLines(r.out);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "CursorType = 106"), lines.end()) << r.out;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DisplayTextAt = 0"), lines.end()) << r.out;
}

}  // namespace
