// Argument checks and arithmetic of the bitmap and page-mode methods: the image argument check,
// the width rules with their log texts, the format choice, the NV key reply scan and the print
// area, as tables of cases.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "posprinter/ImageRules.h"

namespace {

using namespace krvbmp;

// One row per argument check: station, file name text and its length, width and alignment go in,
// and the expected return code and log text come back.
struct CheckCase {
  const char* name;
  int32_t station;
  const char16_t* text;  // null: a null string
  // Counts UTF-16 units in the view, so embedded zero characters are counted too, as in the
  // ZeroCharacters row.
  size_t length;
  int32_t width, alignment;
  int rc;
  const char* log;
};

// Each failing row breaks one rule and expects 106 with that rule's log text; the passing rows
// expect 0 and an empty log.
const CheckCase kChecks[] = {
    {"Valid", 2, u"logo.png", 8, 200, -2, 0, ""},
    {"AsIsWidthPasses", 2, u"logo.png", 8, -11, -1, 0, ""},
    {"OffsetAlignmentPasses", 2, u"logo.png", 8, 0, 40, 0, ""},
    {"JournalStation", 1, u"logo.png", 8, 200, -2, 106, "Invalid station<1> in CheckImageParameters"},
    {"NullName", 2, nullptr, 0, 200, -2, 106, "FileName is Empty in CheckImageParameters"},
    {"EmptyName", 2, u"", 0, 200, -2, 106, "FileName is Empty in CheckImageParameters"},
    {"ZeroCharacters", 2, u"\0\0", 2, 200, -2, 106, "Invalid String Size<0>  in CheckImageParameters"},
    {"NegativeWidth", 2, u"a", 1, -1, -2, 106, "Invalid Width<-1> in CheckImageParameters"},
    {"AlignmentBelowRight", 2, u"a", 1, 10, -4, 106, "Invalid Alignment<-4> in CheckImageParameters"},
};

class ImageCheck : public ::testing::TestWithParam<CheckCase> {};

// Only one log line is compared per call, so the function must stop at the first rule that fails.
TEST_P(ImageCheck, FirstFailingRuleGivesItsTextAnd106) {
  const CheckCase& c = GetParam();
  // A null text becomes an empty literal with length 0, so the view is never built from a null
  // pointer.
  std::u16string_view view(c.text ? c.text : u"", c.length);
  LogLine log;
  // A null text passes a null view pointer, so the null and empty-name rows reach the function
  // differently yet expect the same text.
  EXPECT_EQ(CheckImageParameters(c.station, c.text ? &view : nullptr, c.width, c.alignment, log), c.rc);
  EXPECT_EQ(log.text, c.log);
}

// Test names come from each row's name field, so names must stay unique and use only letters,
// digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Rules, ImageCheck, ::testing::ValuesIn(kChecks),
                         [](const auto& i) { return std::string(i.param.name); });

// The widthDots field is 64-bit so that a wrapped product is not compared as a negative width.
struct WidthCase {
  const char* name;
  WidthInput in;
  int rc, rcEx;
  int64_t widthDots;
  int32_t alignment;
  std::vector<std::string> log;
};

// Defaults every row to alignment -1 and a 300-dot picture; all other WidthInput fields keep their
// own initial values.
WidthInput W(int32_t width, int32_t alignment = -1, int64_t picture = 300) {
  WidthInput in;
  in.width = width;
  in.alignment = alignment;
  in.pictureWidth = picture;
  return in;
}
// Takes a copy, lets the lambda change it and returns it, so a table row can set any mix of fields
// inside a const array initializer.
template <typename F>
WidthInput With(WidthInput in, F f) {
  f(in);
  return in;
}

// The rows fix a 512-dot line: 513 is refused, fitting gives 512, an offset of 312 plus 200 dots
// gives 512 and passes, and 313 fails; an offset of 300 with width 0 takes the 300-dot picture and
// overruns.
const WidthCase kWidths[] = {
    {"AsIsTakesThePictureWidth", W(-11), 0, 0, 300, -1, {}},
    {"AsIsInTwips", With(W(-11), [](WidthInput& i) { i.mapMode = 2; i.recLineWidth = 4096; }), 0, 0, 300, -1, {}},
    {"AsIsInMetric", With(W(-11, -1, 208), [](WidthInput& i) { i.mapMode = 4; i.recLineWidth = 7225; }), 0, 0, 208,
     -1, {}},
    {"ZeroKeepsThePicture", W(0), 0, 0, 0, -1, {}},
    {"SmartPaperThreeQuarters", With(W(401), [](WidthInput& i) { i.smartPaper = true; }), 0, 0, 300, -1, {}},
    {"TypeOneLimitedTo200", With(W(300), [](WidthInput& i) { i.type = 1; }), 0, 0, 200, -1, {}},
    {"TypeThreeLimitedTo248", With(W(300), [](WidthInput& i) { i.type = 3; }), 0, 0, 248, -1, {}},
    {"MagnificationHalvesBeforeTheLineCheck", With(W(1000), [](WidthInput& i) { i.magnification = 50; }), 0, 0, 500,
     -1, {}},
    {"ImageAlignCentres", With(W(100, -3), [](WidthInput& i) { i.imageAlign = 1; }), 0, 0, 100, -2,
     {"Bitmap Alignment change : -3 => -2"}},
    {"BmAsisReplacesTheWidth", With(W(600), [](WidthInput& i) { i.bmAsis = 400; }), 0, 0, 400, -1,
     {"Bitmap Width change : 600 => 400"}},
    {"OneDotTooWide", W(513), 106, 206, 0, -1, {"Invalid Width is OPOS_EPTR_TOOBIG<513> in PrintBitmap"}},
    {"FitToLineWidth", With(W(513), [](WidthInput& i) { i.fitToRecLineWidth = 1; }), 0, 0, 512, -1, {}},
    {"TooWideNamesItsMethod", With(W(900), [](WidthInput& i) { i.method = "SetBitmap"; }), 106, 206, 0, -1,
     {"Invalid Width is OPOS_EPTR_TOOBIG<900> in SetBitmap"}},
    // A magnification that makes the width wrap in 32 bits still fails the line check.
    {"MagnifiedHugeWidthDoesNotWrap", With(W(std::numeric_limits<int32_t>::max() / 2), [](WidthInput& i) {
       // A width of 1073741823 at 400 percent is 4294967292, which is logged in full, so the
       // product must not be kept in 32 bits.
       i.magnification = 400;
     }), 106, 206, 0, -1, {"Invalid Width is OPOS_EPTR_TOOBIG<4294967292> in PrintBitmap"}},
    {"HugeTwipsWidthDoesNotWrap", With(W(std::numeric_limits<int32_t>::max()), [](WidthInput& i) {
       // The largest 32-bit width in mode 2 must scale without wrapping and then be fitted, giving
       // 592 dots.
       i.mapMode = 2;
       i.fitToRecLineWidth = 1;
       i.recLineWidth = 4096;
     }), 0, 0, 592, -1, {}},
    {"LeftOffsetFits", W(200, 312), 0, 0, 200, 312, {}},
    {"LeftOffsetPastTheLine", W(200, 313), 106, 206, 200, 313,
     {"Invalid Alignment is OPOS_EPTR_TOOBIG<313> in PrintBitmap"}},
    {"LeftOffsetWithOwnWidth", W(0, 300, 300), 106, 206, 0, 300,
     {"Invalid Alignment is OPOS_EPTR_TOOBIG<300> in PrintBitmap"}},
};

class WidthRules : public ::testing::TestWithParam<WidthCase> {};

// widthDots and alignment are checked only when the call succeeds, but the log is always compared,
// so an unexpected extra line fails even a good row.
TEST_P(WidthRules, GiveTheWidthInDotsOrTheRefusalWithItsLog) {
  const WidthCase& c = GetParam();
  const WidthResult r = ApplyWidthRules(c.in);
  EXPECT_EQ(r.rc, c.rc);
  EXPECT_EQ(r.rcEx, c.rcEx);
  if (c.rc == 0) {
    EXPECT_EQ(r.widthDots, c.widthDots);
    EXPECT_EQ(r.alignment, c.alignment);
  }
  std::vector<std::string> texts;
  for (const LogLine& l : r.log) texts.push_back(l.text);
  EXPECT_EQ(texts, c.log);
}

INSTANTIATE_TEST_SUITE_P(Rules, WidthRules, ::testing::ValuesIn(kWidths),
                         [](const auto& i) { return std::string(i.param.name); });

// Adjacent codes map as the bitwise complement: ~(-1) is 0, ~(-2) is 1 and ~(-3) is 2, while a
// non-negative offset maps to 0.
TEST(ImageRules, AlignmentCommandIsTheComplementOfTheLowByte) {
  EXPECT_EQ(AlignCommand(-1), 0);
  EXPECT_EQ(AlignCommand(-2), 1);
  EXPECT_EQ(AlignCommand(-3), 2);
  EXPECT_EQ(AlignCommand(40), 0);  // a left offset prints left aligned
}

// Each pair of flags in a row shows which rule wins: type 1 over grayscale, grayscale over lzma,
// lzma over rle, rle over model 1003, and useNvImage counts only with setBitmap.
TEST(ImageRules, FormatFollowsTheFirstRuleThatApplies) {
  struct Case {
    FormatInput in;
    PictureFormat out;
  };
  auto F = [](auto f) {
    FormatInput in;
    f(in);
    return in;
  };
  const Case cases[] = {
      {F([](FormatInput&) {}), PictureFormat::Graphics},
      {F([](FormatInput& i) { i.type = 1; i.grayscale = true; }), PictureFormat::Column},
      {F([](FormatInput& i) { i.type = 3; }), PictureFormat::Column},
      {F([](FormatInput& i) { i.grayscale = true; i.lzma = true; }), PictureFormat::Grayscale},
      {F([](FormatInput& i) { i.lzma = true; i.rle = true; }), PictureFormat::Lzma},
      {F([](FormatInput& i) { i.rle = true; i.model = 1003; }), PictureFormat::Rle},
      {F([](FormatInput& i) { i.model = 1003; }), PictureFormat::Raster},
      {F([](FormatInput& i) { i.useNvImage = true; }), PictureFormat::Graphics},  // not SetBitmap
      {F([](FormatInput& i) { i.setBitmap = true; i.useNvImage = true; i.grayscale = true; }), PictureFormat::Nv},
      {F([](FormatInput& i) { i.setBitmap = true; i.downloadBitmap1 = true; i.useNvImage = true; }),
       PictureFormat::Download},
      {F([](FormatInput& i) { i.setBitmap = true; i.downloadBitmap1 = true; i.type = 1; }), PictureFormat::Column},
  };
  // The row index is streamed on failure, since the rows have no names.
  for (size_t k = 0; k < std::size(cases); ++k) EXPECT_EQ(ChoosePictureFormat(cases[k].in), cases[k].out) << k;
}

// The first row expects slots 1 and 3 from the pairs 0x20 0x21 and 0x20 0x23 after three leading
// bytes; with received 6, only the first pair is scanned.
TEST(ImageRules, NvKeyReplyMarksSlotsFromTheBytesReceivedOnly) {
  struct Case {
    std::vector<uint8_t> reply;
    int64_t received;
    std::vector<int> present;
  };
  const Case cases[] = {
      {{0x37, 0x72, 0x40, 0x20, 0x21, 0x20, 0x23, 0x00}, 8, {1, 3}},
      {{0x37, 0x72, 0x40, 0x21, 0x22, 0x20, 0x34, 0x00}, 8, {20}},   // 21 22 skipped
      {{0x37, 0x72, 0x40, 0x20, 0x20, 0x20, 0x35, 0x00}, 8, {}},     // slots 0 and 21
      {{0x37, 0x72, 0x40, 0x20, 0x21, 0x20, 0x23, 0x00}, 6, {1}},    // the rest did not arrive
      {{0x37}, 1, {}},
      {{}, 0, {}},
      {{0x37, 0x72}, -5, {}},
  };
  for (const Case& c : cases) {
    // Starts with all slots cleared, so every true entry was set by the scan.
    bool present[kNvSlots] = {};
    std::vector<uint8_t> buffer = c.reply;  // exactly the bytes received: ASan sees any overrun
    // An empty reply passes a null pointer with 0 received, and the -5 row expects a negative
    // count to mark nothing.
    ScanNvKeyReply(buffer.empty() ? nullptr : buffer.data(), c.received, present);
    std::vector<int> got;
    // Slots are numbered from 1 in the expected lists but stored from index 0.
    for (int n = 1; n <= kNvSlots; ++n)
      if (present[n - 1]) got.push_back(n);
    EXPECT_EQ(got, c.present) << c.received;
  }
  // A long reply is looked at only up to its first 84 bytes.
  std::vector<uint8_t> longReply = {0x37, 0x72, 0x40};
  // Builds 3 leading bytes plus 60 pairs whose second byte cycles through 20 values, 123 bytes in
  // all.
  for (int i = 0; i < 60; ++i) {
    longReply.push_back(0x20);
    longReply.push_back(static_cast<uint8_t>(0x21 + i % 20));
  }
  bool present[kNvSlots] = {};
  // 84 bytes leave 81 after the leading three, which is 40 whole pairs; with only 20 distinct
  // keys, the expected 40 counts pairs, repeats included.
  EXPECT_EQ(ScanNvKeyReply(longReply.data(), static_cast<int64_t>(longReply.size()), present), 40);
}

TEST(ImageRules, PrintAreaFitsThePageAndEveryCommandParameter) {
  struct Case {
    const char16_t* text;
    int mapMode;
    bool ok;
    PrintArea area;
  };
  // In map mode 1, x and width pass through unchanged while y and height double, so 100 becomes
  // 200 and 1662 becomes 3324, exactly the page height.
  const Case cases[] = {
      {u"0,0,576,100", 1, true, {0, 0, 576, 200}},
      {u"0,0,600,100", 1, false, {}},
      {u"10,20,500,1000", 1, true, {10, 40, 500, 2000}},
      {u"0,0,576,1662", 1, true, {0, 0, 576, 3324}},
      {u"0,0,576", 1, false, {}},
      {u"x,y,576,100", 1, true, {0, 0, 576, 200}},
      {u"-1,0,10,10", 1, false, {}},
      {u"0,-1,10,10", 1, false, {}},
      // x + width would wrap in 32 bits.
      {u"2147483647,0,2147483647,10", 1, false, {}},
      {u"4294967200,0,200,10", 1, false, {}},
      // Dots above a command's 16 bits are refused, not cut to their low bytes.
      {u"0,0,70000,10", 1, false, {}},
      {u"0,0,1440,720", 2, true, {0, 0, 208, 208}},
  };
  for (const Case& c : cases) {
    PrintArea a;
    // Limits of 1 << 30 keep the parse from refusing on size, so the 576 by 3324 check below
    // decides the fit.
    const bool ok = ParsePrintArea(c.text, c.mapMode, 1 << 30, 1 << 30, a);
    const bool fits = ok && a.x + a.width <= 576 && a.y + a.height <= 3324;
    // The failure message shows only the length of the text, which is enough to tell the rows
    // apart.
    EXPECT_EQ(fits, c.ok) << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)).size();
    if (c.ok) {
      EXPECT_EQ(a.x, c.area.x);
      EXPECT_EQ(a.y, c.area.y);
      EXPECT_EQ(a.width, c.area.width);
      EXPECT_EQ(a.height, c.area.height);
    }
  }
  PrintArea a;
  // The same 600-dot width that parsed above is now refused by the width limit passed in.
  EXPECT_FALSE(ParsePrintArea(u"0,0,600,100", 1, 576, 3324, a));
  EXPECT_TRUE(ParsePrintArea(u"0,0,576,100", 1, 576, 3324, a));
}

TEST(ImageRules, PictureTypeFromMagicBytes) {
  const uint8_t bmp[] = {'B', 'M', 0}, jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0}, gif[] = {'G', 'I', 'F', '8', '9', 'a'},
                png[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, other[] = {1, 2, 3};
  EXPECT_EQ(SniffPictureType(bmp, sizeof bmp), 1);
  EXPECT_EQ(SniffPictureType(jpeg, sizeof jpeg), 2);
  EXPECT_EQ(SniffPictureType(gif, sizeof gif), 3);
  EXPECT_EQ(SniffPictureType(png, sizeof png), 4);
  EXPECT_EQ(SniffPictureType(other, sizeof other), 0);
  // A PNG signature cut to three bytes gives 0, so a match needs more bytes than that.
  EXPECT_EQ(SniffPictureType(png, 3), 0);
}

}  // namespace
