// Window model: text splitting, storing with the pending bottom-right scroll, buffer scrolling,
// marquee frames and the geometry checks of new windows.
#include <gtest/gtest.h>

#include <string>

#include "linedisplay/DisplayWindow.h"

using namespace krvdisp;

namespace {

// Fixes attribute 0 and a 2 × 20 window unless the caller overrides rows and columns, the geometry
// every SplitText case below assumes.
TextItems Split(const std::string& text, int row, int column, int rows = 2, int columns = 20) {
  return SplitText(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0, row, column, rows, columns);
}

// "row/column:text" per item, "^" for a scroll marker.
std::string Describe(const TextItems& items) {
  std::string out;
  for (const CTextItem& item : items) {
    if (!out.empty()) out += ' ';
    // A scroll marker prints as a bare caret, so an expected string shows where a scroll falls
    // between the positioned items.
    if (item.IsScrollMarker()) {
      out += '^';
      continue;
    }
    out += std::to_string(item.nRow) + "/" + std::to_string(item.nColumn) + ":" +
           std::string(item.data.begin(), item.data.end());
  }
  return out;
}

std::string RowText(const CDisplayWindow& w, int r) {
  std::string s;
  // Blank cells print as '.' and every column is printed, so trailing blanks stay visible and each
  // expected row is exactly Columns() long.
  for (int c = 0; c < w.Columns(); ++c) s += w.Char(r, c) == kBlankChar ? '.' : static_cast<char>(w.Char(r, c));
  return s;
}

std::string FrameRow(const CellBlock& b, int r) {
  std::string s;
  // Same rendering as RowText, but over the block's own width rather than a window's columns.
  for (int c = 0; c < b.width; ++c) s += b.Char(r, c) == kBlankChar ? '.' : static_cast<char>(b.Char(r, c));
  return s;
}

}  // namespace

TEST(SplitText, SegmentsWrapsLineEndsAndScrollMarkers) {
  const std::string a20 = "ABCDEFGHIJKLMNOPQRST";
  // Worked cases on the 2 × 20 window: 45 characters from 0/0 fill rows 0 and 1, so the last 5
  // need a third line and come out as a marker followed by row 1 again. A line feed keeps the
  // column (CD at 1/3), a carriage return goes to column 0, and two line feeds from row 0 pass the
  // last row, giving a marker and X at 1/4.
  struct Case {
    std::string text;
    int row, column;
    std::string expected;
  } cases[] = {
      {a20 + "UVWXY", 0, 0, "0/0:" + a20 + " 1/0:UVWXY"},
      {a20 + a20 + "12345", 0, 0, "0/0:" + a20 + " 1/0:" + a20 + " ^ 1/0:12345"},
      {"AB\nCD", 0, 3, "0/3:AB 1/3:CD"},
      {"AB\rCD", 0, 3, "0/3:AB 1/0:CD"},
      {"\n\nX", 0, 4, "^ 1/4:X"},
      // A start on the row below the last (the cursor after text that filled the window).
      {"X", 2, 0, "^ 1/0:X"},
      // A start in the column after the last wraps to the next line.
      {"XY", 0, 20, "1/0:XY"},
      {"", 0, 0, ""},
  };
  // The input text is streamed on a mismatch so the failing case can be told apart.
  for (const Case& c : cases) EXPECT_EQ(Describe(Split(c.text, c.row, c.column)), c.expected) << c.text;
}

TEST(SplitText, ItemsCarryTheAttribute) {
  const std::string t = "AB\rCD";
  // Attribute 3 is copied unchanged into every item, and CellAttribute turns it into kAttrReverse.
  TextItems items = SplitText(reinterpret_cast<const uint8_t*>(t.data()), t.size(), 3, 0, 0, 2, 20);
  ASSERT_EQ(items.size(), 2u);
  for (const CTextItem& i : items) EXPECT_EQ(i.nAttribute, 3);
  EXPECT_EQ(items[0].CellAttribute(), kAttrReverse);
}

TEST(StoreText, CursorFollowsAndBottomRightScrollsOnce) {
  // Window 1 with a 2 × 20 viewport at 0/0 over a 2 × 20 window, in the argument order the marquee
  // test spells out.
  CDisplayWindow w(1, 0, 0, 2, 20, 2, 20);
  int row = 0, col = 0;
  const std::string a20 = "ABCDEFGHIJKLMNOPQRST", b20 = "abcdefghijklmnopqrst";
  // With cursor update 1 the 40 characters fill both rows and leave the cursor one row below the
  // window, at 2/0; the window does not scroll yet but records bBottomRight.
  StoreText(w, Split(a20 + b20, 0, 0), 1, row, col);
  EXPECT_EQ(RowText(w, 0), a20);
  EXPECT_EQ(RowText(w, 1), b20);
  EXPECT_EQ(row, 2);
  EXPECT_EQ(col, 0);
  EXPECT_TRUE(w.bBottomRight);
  // The next text starts below the window: one scroll, not two.
  StoreText(w, Split("XY", row, col), 1, row, col);
  EXPECT_EQ(RowText(w, 0), b20);
  EXPECT_EQ(RowText(w, 1), "XY..................");
  // Cells after XY hold the blank attribute the scroll filled in, not the attribute of the text.
  EXPECT_EQ(w.Attr(1, 5), kAttrBlank);
  EXPECT_EQ(row, 1);
  EXPECT_EQ(col, 2);
  EXPECT_FALSE(w.bBottomRight);
}

TEST(StoreText, LineFeedOnTheLastLineScrollsEvenWithoutBottomRight) {
  // Text that moves past the last line by a line feed keeps the line it leaves.
  CDisplayWindow w(1, 0, 0, 2, 20, 2, 20);
  int row = 0, col = 0;
  // From row 1 the line feed goes past the last row, so the split yields a marker before CD, and
  // that scroll lifts AB to row 0 although bBottomRight was never set.
  StoreText(w, Split("AB\nCD", 1, 0), 1, row, col);
  EXPECT_EQ(RowText(w, 0), "AB..................");
  EXPECT_EQ(RowText(w, 1), "CD..................");
}

TEST(StoreText, BottomRightBelongsToItsWindow) {
  // Text that fills window 1 leaves window 0's next text where it is.
  CDisplayWindow w0(0, 0, 0, 2, 20, 2, 20), w1(1, 0, 0, 2, 20, 2, 20);
  int row = 0, col = 0;
  // w1 is filled and row and col end at 2/0, yet the next split starts at 0/0 explicitly; the
  // check is that w1's pending flag neither scrolls w0 nor shows up on it.
  StoreText(w1, Split(std::string(40, 'Z'), 0, 0), 1, row, col);
  EXPECT_TRUE(w1.bBottomRight);
  StoreText(w0, Split("TOP", 0, 0), 1, row, col);
  EXPECT_EQ(RowText(w0, 0), "TOP.................");
  EXPECT_FALSE(w0.bBottomRight);
}

TEST(StoreText, CursorUpdateZeroLeavesTheCursor) {
  CDisplayWindow w(1, 0, 0, 2, 20, 2, 20);
  int row = 1, col = 7;
  // Cursor update 0 leaves row and col as passed even though HELLO would move them.
  StoreText(w, Split("HELLO", 0, 0), 0, row, col);
  EXPECT_EQ(row, 1);
  EXPECT_EQ(col, 7);
}

TEST(ScrollBuffer, FourDirections) {
  struct Case {
    int direction;
    std::string row0, row1;
    uint8_t blankAttr;
  } cases[] = {
      {kScrollUp, "EFGH", "....", kAttrBlank},
      {kScrollDown, "....", "ABCD", kAttrBlank},
      {kScrollLeft, "BCD.", "FGH.", kAttrNormal},
      {kScrollRight, ".ABC", ".EFG", kAttrNormal},
      {9, ".ABC", ".EFG", kAttrNormal},
  };
  for (const Case& c : cases) {
    // A fresh 2 × 4 window per case; Put flows the 8 bytes over both rows, giving ABCD and EFGH in
    // reverse.
    CDisplayWindow w(1, 0, 0, 2, 4, 2, 4);
    w.Put(0, 0, reinterpret_cast<const uint8_t*>("ABCDEFGH"), 8, kAttrReverse);
    w.ScrollBuffer(c.direction);
    EXPECT_EQ(RowText(w, 0), c.row0) << c.direction;
    EXPECT_EQ(RowText(w, 1), c.row1) << c.direction;
    // br and bc pick a cell the scroll emptied: the bottom row after up, the last column after
    // left, otherwise 0/0, which down empties as a row and right (and 9, handled as right) as a
    // column. Up and down fill with kAttrBlank, left and right with kAttrNormal.
    const int br = c.direction == kScrollUp ? 1 : 0;
    const int bc = c.direction == kScrollLeft ? 3 : 0;
    EXPECT_EQ(w.Attr(br, bc), c.blankAttr) << c.direction;
  }
}

TEST(MarqueeFrame, LeftWalkAndPlace) {
  // Window 1 × 40 in a viewport 1 × 20.
  CDisplayWindow w(1, 0, 0, 1, 20, 1, 40);
  const std::string text = "0123456789abcdefghijABCDEFGHIJklmnopqrst";
  w.Put(0, 0, reinterpret_cast<const uint8_t*>(text.data()), text.size(), kAttrNormal);
  CellBlock f;
  struct Case {
    int format, step;
    std::string row;
  } cases[] = {
      {0, 0, "...................."},
      {0, 1, "...................0"},
      {0, 5, "...............01234"},
      {0, 20, "0123456789abcdefghij"},
      {0, 21, "123456789abcdefghijA"},
      {0, 40, "ABCDEFGHIJklmnopqrst"},
      {1, 3, "012................."},
      {1, 25, "56789abcdefghijABCDE"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(w.MarqueeFrame(kMarqueeLeft, c.format, c.step, f));
    EXPECT_EQ(FrameRow(f, 0), c.row) << c.format << "/" << c.step;
  }
}

TEST(MarqueeFrame, RightWalkAndPlace) {
  // Mirror of the left walk: format 0 brings the text in from its end at the left edge (step 3
  // gives rst), step 21 shows characters 19 to 38, and format 1 puts the slice at the right edge.
  CDisplayWindow w(1, 0, 0, 1, 20, 1, 40);
  const std::string text = "0123456789abcdefghijABCDEFGHIJklmnopqrst";
  w.Put(0, 0, reinterpret_cast<const uint8_t*>(text.data()), text.size(), kAttrNormal);
  CellBlock f;
  struct Case {
    int format, step;
    std::string row;
  } cases[] = {
      {0, 1, "t..................."},
      {0, 3, "rst................."},
      {0, 20, "ABCDEFGHIJklmnopqrst"},
      {0, 21, "jABCDEFGHIJklmnopqrs"},
      {0, 40, "0123456789abcdefghij"},
      {1, 3, ".................rst"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(w.MarqueeFrame(kMarqueeRight, c.format, c.step, f));
    EXPECT_EQ(FrameRow(f, 0), c.row) << c.format << "/" << c.step;
  }
  // Up and init are refused for this window with a false result.
  EXPECT_FALSE(w.MarqueeFrame(kMarqueeUp, 0, 3, f));
  EXPECT_FALSE(w.MarqueeFrame(kMarqueeInit, 0, 3, f));
}

TEST(MarqueeFrame, BuildsOnlyTheViewport) {
  CDisplayWindow w(1, 0, 0, 1, 20, 1, 512);
  CellBlock f;
  // For a 512-wide window at step 300 the frame holds only the 20 viewport cells.
  ASSERT_TRUE(w.MarqueeFrame(kMarqueeLeft, 0, 300, f));
  EXPECT_EQ(f.chars.size(), 20u);
}

TEST(WindowGeometry, RefusesZeroNegativeOversizedAndOutsideTheDevice) {
  struct Case {
    int vr, vc, vh, vw, h, w;
    bool ok;
  } cases[] = {
      {0, 0, 2, 20, 2, 40, true},    // wider window, same height
      {0, 0, 2, 20, 4, 20, true},    // taller window
      {0, 0, 2, 20, 4, 40, false},   // bigger both ways
      {0, 0, 2, 20, 2, 600, false},  // above 512
      {0, 0, 2, 20, 1, 20, false},   // smaller than its viewport
      {0, 0, 0, 20, 2, 20, false},   // empty viewport
      {0, 0, 2, -1, 2, 20, false},
      {0, 0, 2, 20, 0, 0, false},
      {-1, 0, 1, 20, 1, 20, false},  // viewport above the device
      {1, 0, 2, 20, 2, 20, false},   // viewport below the last device row
      {0, 10, 1, 11, 1, 11, false},  // viewport past the last device column
      {1, 10, 1, 10, 1, 512, true},
  };
  // Against a 2 × 20 device a window must be at least its viewport both ways and larger in at most
  // one, no wider than 512, and the viewport must be non-empty and inside the device. The last
  // case ends exactly at row 1, column 19, and is accepted with width 512.
  for (const Case& c : cases)
    EXPECT_EQ(WindowGeometryValid(c.vr, c.vc, c.vh, c.vw, c.h, c.w, 2, 20), c.ok)
        << c.vr << " " << c.vc << " " << c.vh << " " << c.vw << " " << c.h << " " << c.w;
}
