// posctl driving the LineDisplay service of the PanelService library against the virtual
// display: text, wrap and scrolling, attributes and prefixes, ClearText, windows, ScrollText,
// marquees and bitmaps, as the display decodes and draws them.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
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
      for (int c = 0; c < sc.Columns(); ++c) s += sc.At(r, c).ch == 0x7F ? '.' : static_cast<char>(sc.At(r, c).ch);
    });
    return s;
  }
  bool WaitRows(const std::string& r0, const std::string& r1, int ms = 20000) {
    return WaitFor([&] { return Row(0) == r0 && (r1.empty() || Row(1) == r1); }, ms);
  }
  bool WaitScreen(const std::function<bool(const DisplayScreen&)>& pred, int ms = 20000) {
    return display->WaitUntil(pred, ms);
  }
  // Texts of the listing's "text" commands from index from on.
  std::vector<std::string> Texts(size_t from = 0) const {
    std::vector<std::string> out;
    display->Inspect([&](const DisplayScreen& sc) {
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
      for (const auto& c : sc.Commands()) n += (c.name == "unknown" && c.bytes == std::vector<uint8_t>{0}) ? 0 : 1;
    });
    return n;
  }
  std::string Open() const { return "open LineDisplay " + name + "\nclaim 5000\nenable\n"; }

  std::unique_ptr<VirtualDisplay> display;
  std::string name;
};

TEST_F(PosctlDisplayText, WrapScrollLineEndsAndTheCursorAfterwards) {
  DefineDisplay(name, display->Port());
  bool first = false, second = false, third = false;
  auto r = RunPosctlFed({}, [&](int fd) {
    Feed(fd, Open() + "call DisplayText \"ABCDEFGHIJKLMNOPQRSTUVWXY\" 0\nget CursorRow\nget CursorColumn\n");
    first = WaitRows("ABCDEFGHIJKLMNOPQRST", "UVWXY               ");
    // 15 characters fill row 1, the rest wraps below the last row: one scroll.
    Feed(fd, "call DisplayTextAt 1 5 \"abcdefghijklmnopqrstuvwxyz\" 0\nget CursorRow\nget CursorColumn\n");
    second = WaitRows("UVWXYabcdefghijklmno", "pqrstuvwxyz.........");
    Feed(fd, "call DisplayTextAt 0 0 \"AB\\rCD\" 0\ncall DisplayTextAt 0 13 \"12\\n34\" 0\nget CursorRow\nget CursorColumn\n");
    third = WaitRows("ABWXYabcdefgh12klmno", "CDrstuvwxyz..34.....");
    Feed(fd, "close\n");
  });
  EXPECT_TRUE(first) << Row(0) << "|" << Row(1);
  EXPECT_TRUE(second) << Row(0) << "|" << Row(1);
  EXPECT_TRUE(third) << Row(0) << "|" << Row(1);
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
    WaitFor([&] { return DisplayLog(name).find("SetDeviceEnabled") != std::string::npos || CommandCount() >= 2; }, 5000);
    start = CommandCount();
    Feed(fd, "set CharacterSet 850\ncall DirectIO 1 &7 &\"\"\nset BlinkRate 500\ncall DisplayTextAt 0 0 \"BLINK\" 1\n");
    shown = WaitScreen([](const DisplayScreen& s) { return s.At(0, 4).ch == 'K'; });
    Feed(fd, "call DisplayTextAt 1 0 \"REV\" 2\n");
    reversed = WaitScreen([](const DisplayScreen& s) { return s.At(1, 2).ch == 'V'; });
    Feed(fd, "set DeviceBrightness 40\nset CursorType 8\n");
    brightness = WaitScreen([](const DisplayScreen& s) { return s.Brightness() == 2; });
    cursorOn = WaitScreen([](const DisplayScreen& s) { return s.CursorShown(); });
    Feed(fd, "set CursorType 0\nset CursorType 2\ncall DefineGlyph 65 \"\\x20\\x50\\x70\\x50\\x50\\x50\\x50\"\n"
             "call DisplayTextAt 0 10 \"A\" 0\n");
    glyph = WaitScreen([](const DisplayScreen& s) { return s.At(0, 10).ch == 'A' && s.Glyph('A') && !s.CursorShown(); });
    Feed(fd, "close\n");
  });
  EXPECT_TRUE(shown && reversed && brightness && cursorOn && glyph) << display->StateText() << r.out << r.err;
  const std::vector<std::string> lines = ResultLines(r.out);
  for (const char* expected : {"CharacterSet = 0", "BlinkRate = 0", "DisplayTextAt = 0", "DeviceBrightness = 0",
                               "CursorType = 0", "CursorType = 106 (301)", "DefineGlyph = 0"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected << "\n" << r.out;
  // Code table and international set go out in front of the first text, the blink level after it.
  std::vector<std::string> names;
  display->Inspect([&](const DisplayScreen& s) {
    for (size_t i = start; i < s.Commands().size(); ++i) names.push_back(s.Commands()[i].name);
  });
  ASSERT_GE(names.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5),
            (std::vector<std::string>{"code-table", "international", "cursor", "text", "blink"}));
  display->Inspect([&](const DisplayScreen& s) {
    EXPECT_EQ(s.CodeTable(), 2);
    EXPECT_EQ(s.InternationalSet(), 7);
    EXPECT_EQ(s.Blink(), 0);  // the reverse text had no blink bit
    EXPECT_FALSE(s.At(0, 0).reverse);
    EXPECT_TRUE(s.At(1, 0).reverse && s.At(1, 2).reverse);
  });
  std::string blinkDetail;
  display->Inspect([&](const DisplayScreen& s) {
    for (const auto& c : s.Commands())
      if (c.name == "blink" && blinkDetail.empty()) blinkDetail = std::string(c.bytes.begin(), c.bytes.end());
  });
  EXPECT_EQ(blinkDetail, std::string("\x1f\x45\x0a"));  // BlinkRate 500 → level 10
  const std::string png = DisplayRoot() + "/" + name + ".png";
  std::string error;
  EXPECT_TRUE(display->RenderPng(png, &error)) << error;
  EXPECT_GT(fs::file_size(png), 0u);
  fs::remove(png);
}

TEST_F(PosctlDisplayText, DescriptorLampsOnTheLampModel) {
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
    Feed(fd, Open() + "set InterCharacterWait 40\ncall DisplayText \"" + std::string(40, 'X') + "\" 0\n");
    started = WaitScreen([](const DisplayScreen& s) { return s.At(0, 1).ch == 'X'; });
    Feed(fd, "call ClearText\n");
    WaitFor([&] {
      bool clear = false;
      display->Inspect([&](const DisplayScreen& s) {
        for (const auto& c : s.Commands()) clear = clear || c.name == "clear";
      });
      return clear;
    }, 20000);
    cleared = CommandCount();
    // Forty characters at 40 ms would still be arriving now.
    Feed(fd, "sleep 500\nget State\nget CursorRow\nget CursorColumn\nclose\n");
  });
  EXPECT_TRUE(started);
  EXPECT_EQ(CommandCount(), cleared) << display->Listing();
  for (int c = 0; c < 20; ++c) {
    EXPECT_NE(Row(0)[static_cast<size_t>(c)], 'X') << Row(0);
    EXPECT_NE(Row(1)[static_cast<size_t>(c)], 'X') << Row(1);
  }
  const std::vector<std::string> lines = ResultLines(r.out);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ClearText = 0"), lines.end()) << r.out;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "State: 2"), lines.end()) << r.out;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "CursorColumn: 0"), lines.end()) << r.out;
}

TEST_F(PosctlDisplayText, WindowsCreateDestroyRefreshCurrentNumberingAndRefusals) {
  DefineDisplay(name, display->Port());
  bool viewport = false, refreshed = false;
  auto r = RunPosctlFed({}, [&](int fd) {
    Feed(fd, Open() + "call DisplayTextAt 1 0 \"WINDOW ZERO\" 0\n"
             "call createWindow 0 0 1 20 1 40\nget CurrentWindow\nget Rows\nget Columns\n"
             "call DisplayTextAt 0 0 \"" + std::string("0123456789abcdefghijKLMNOPQRST") + "\" 0\n");
    viewport = WaitRows("0123456789abcdefghij", "");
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
  EXPECT_NE(DisplayLog(name).find("createWindow < viewportRow : 0, viewportColumn : 0, viewportHeight : 1"),
            std::string::npos);
}

TEST_F(PosctlDisplayText, ScrollTextFourWaysAndItsRefusals) {
  DefineDisplay(name, display->Port());
  bool left = false, right = false, up = false, down = false, reverseKept = false;
  size_t beforeBig = 0, afterBig = 0;
  auto r = RunPosctlFed({}, [&](int fd) {
    Feed(fd, Open() + "call DisplayTextAt 0 0 \"ABCDEFGHIJKLMNOPQRST\" 0\ncall DisplayTextAt 1 0 \"abcdefghij\" 2\n");
    WaitScreen([](const DisplayScreen& s) { return s.At(1, 9).ch == 'j'; });
    Feed(fd, "call ScrollText 3 2\n");
    left = WaitRows("CDEFGHIJKLMNOPQRST..", "cdefghij............");
    Feed(fd, "call ScrollText 9 1\n");  // any other direction scrolls right
    right = WaitRows(".CDEFGHIJKLMNOPQRST.", ".cdefghij...........");
    Feed(fd, "call ScrollText 1 1\n");
    up = WaitRows(".cdefghij...........", "....................");
    Feed(fd, "call ScrollText 2 1\n");
    down = WaitRows("....................", ".cdefghij...........");
    display->Inspect([&](const DisplayScreen& s) { reverseKept = s.At(1, 1).reverse && !s.At(1, 0).reverse; });
    beforeBig = display->BytesReceived();
    Feed(fd, "call ScrollText 1 1000000\ncall ScrollText 1 -1\nset InterCharacterWait 10\ncall ScrollText 1 1\n"
             "get State\n");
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
  const std::vector<std::string> tail(lines.end() - 6, lines.end() - 2);
  EXPECT_EQ(tail, (std::vector<std::string>{"ScrollText = 0", "ScrollText = 106 (301)", "InterCharacterWait = 0",
                                            "ScrollText = 106"}))
      << r.out;
}

}  // namespace
