// posctl driving the LineDisplay service of the PanelService library against the virtual
// display: text, wrap and scrolling, attributes and prefixes, ClearText, windows, ScrollText,
// marquees and bitmaps, as the display decodes and draws them.
#include <gtest/gtest.h>

#include <cstdio>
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
  size_t CommandCount() const {
    size_t n = 0;
    display->Inspect([&](const DisplayScreen& sc) { n = sc.Commands().size(); });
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

}  // namespace
