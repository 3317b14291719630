// Display bitmap rules: parameter checks, size within MaximumX × MaximumY and the byte-sized
// command fields, positions per alignment.
#include <gtest/gtest.h>

#include "linedisplay/DisplayBitmapRules.h"

using namespace krvdisp;

// Each case passes a name length, a width and two alignments to CheckBitmapParameters, then
// compares the returned code and the text written into log. Passing cases must leave log empty;
// each failing case returns 106 with one specific line.
TEST(DisplayBitmapRules, ParameterChecks) {
  struct Case {
    int64_t nameLength;
    int32_t width, ax, ay;
    int result;
    const char* log;
  } cases[] = {
      {5, 100, -1, -1, 0, ""},
      {5, kBitmapWidthAsIs, -3, -3, 0, ""},
      {-1, 100, -1, -1, 106, "FileName is Empty in CheckImageParameters"},
      {0, 100, -1, -1, 106, "Invalid String Size<0>  in CheckImageParameters"},
      {5, 0, -1, -1, 106, "Invalid Width<0> in CheckImageParameters"},
      {5, -5, -1, -1, 106, "Invalid Width<-5> in CheckImageParameters"},
      {5, 100, -4, -1, 106, "Invalid AlignmentX<-4> in CheckImageParameters"},
      {5, 100, -1, -4, 106, "Invalid AlignmentY<-4> in CheckImageParameters"},
  };
  // The expected log text doubles as the failure message, so a failing case identifies itself.
  for (const Case& c : cases) {
    std::string log;
    EXPECT_EQ(CheckBitmapParameters(c.nameLength, c.width, c.ax, c.ay, log), c.result) << c.log;
    EXPECT_EQ(log, c.log);
  }
}

// Sizes keep the aspect ratio. 100×40 under 32 rows becomes 32 rows and 100*32/40 = 80 columns.
// 300×10 meets the 128-column limit first and gets 10*128/300 = 4.27, so 4 rows. 3000 columns
// needs 375 bytes per row and 300 rows exceeds one byte, so both fail; 2040 columns is exactly 255
// bytes.
TEST(DisplayBitmapRules, SizeKeepsAspectWithinTheDisplayAndTheCommandFields) {
  struct Case {
    int32_t width;
    int iw, ih, mx, my;
    bool ok;
    int w, h;
  } cases[] = {
      {kBitmapWidthAsIs, 100, 40, 128, 32, true, 80, 32},  // height limit
      {64, 128, 64, 128, 32, true, 64, 32},
      {64, 100, 10, 128, 32, true, 64, 6},
      {kBitmapWidthAsIs, 300, 10, 128, 32, true, 128, 4},   // width limit
      {100, 10000, 1, 128, 32, true, 100, 1},               // never 0 rows
      {kBitmapWidthAsIs, 1, 10000, 128, 32, true, 1, 32},   // never 0 columns
      {3000, 3000, 10, 4000, 255, false, 0, 0},             // 375 bytes per row
      {100, 100, 300, 4000, 300, false, 0, 0},              // 300 rows
      {kBitmapWidthAsIs, 2040, 255, 2040, 255, true, 2040, 255},
  };
  for (const Case& c : cases) {
    int w = 0, h = 0;
    EXPECT_EQ(BitmapSize(c.width, c.iw, c.ih, c.mx, c.my, w, h), c.ok) << c.width << " " << c.iw << "x" << c.ih;
    if (c.ok) {
      EXPECT_EQ(w, c.w) << c.iw << "x" << c.ih;
      EXPECT_EQ(h, c.h) << c.iw << "x" << c.ih;
    }
  }
}

// Positions are taken on a 128×32 display. Alignment -2 centres, so 60×20 lands at (128-60)/2 = 34
// and (32-20)/2 = 6. Alignment -3 uses the right and bottom edges with the width rounded up to 64,
// giving 128-64 = 64 and 32-20 = 12.
TEST(DisplayBitmapRules, PositionPerAlignment) {
  struct Case {
    int32_t ax, ay;
    int w, h;
    bool ok;
    int x, y;
  } cases[] = {
      {-1, -1, 60, 20, true, 0, 0},
      {-2, -2, 60, 20, true, 34, 6},
      {-3, -3, 60, 20, true, 64, 12},  // 60 dots take 64
      {10, 5, 60, 20, true, 10, 5},
      {255, 255, 8, 8, true, 255, 255},
      {256, 0, 8, 8, false, 0, 0},     // one byte
      {0, 256, 8, 8, false, 0, 0},
      {-4, 0, 8, 8, false, 0, 0},
      {0, -4, 8, 8, false, 0, 0},
      {-3, 0, 125, 8, true, 0, 0},     // rounding up never moves it left of the display
  };
  for (const Case& c : cases) {
    int x = -1, y = -1;
    EXPECT_EQ(BitmapPosition(c.ax, c.ay, c.w, c.h, 128, 32, x, y), c.ok) << c.ax << " " << c.ay;
    if (c.ok) {
      EXPECT_EQ(x, c.x) << c.ax;
      EXPECT_EQ(y, c.y) << c.ay;
    }
  }
}
