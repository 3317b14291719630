// The virtual printer reading text: printer pages, double-byte fonts, UTF-8, and how the paper
// places Thai marks and double-byte characters.
#include <gtest/gtest.h>

#include <string>

#include "tools/vprinter/Paper.h"
#include "tools/vprinter/PrinterCodePages.h"

using namespace krv::vprinter;

namespace {

struct PageCase {
  uint8_t page;
  uint8_t byte;
  char32_t ch;
};

class PrinterPages : public ::testing::TestWithParam<PageCase> {};

TEST_P(PrinterPages, ByteReadsAsThePrintedCharacter) {
  const PageCase& c = GetParam();
  EXPECT_EQ(PrinterPageChar(c.page, c.byte), c.ch) << int(c.page) << " " << int(c.byte);
  EXPECT_TRUE(IsKnownPrinterPage(c.page));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PrinterPages,
    ::testing::Values(PageCase{0, 0x80, U'\u00C7'}, PageCase{1, 0xB1, U'\u30A2'}, PageCase{2, 0xD5, U'\u0131'},
                      PageCase{16, 0x80, U'\u20AC'}, PageCase{19, 0xD5, U'\u20AC'}, PageCase{22, 0xA7, U'\u20AC'},
                      PageCase{22, 0x25, U'%'}, PageCase{23, 0x90, U'\u0E50'}, PageCase{27, 0x81, U'\u0661'},
                      PageCase{28, 0xC6, U'\u0416'}, PageCase{31, 0xFF, U'\u0E44'}, PageCase{34, 0xA1, U'\u0E01'},
                      PageCase{34, 0x80, U'\uFFFD'}, PageCase{35, 0xEE, U'\u0E44'}, PageCase{38, 0xA4, U'\u20AC'},
                      PageCase{40, 0xC8, U'\u0628'}, PageCase{42, 0xF0, U'\u17F0'}, PageCase{47, 0xA5, U'\u0104'},
                      PageCase{49, 0xB8, U'\u00E1'}, PageCase{50, 0xB8, U'\u00C1'}, PageCase{51, 0xE1, U'\u00E1'},
                      PageCase{51, 0x02, U'\u0002'}, PageCase{52, 0xB1, U'\u0105'}, PageCase{255, 0xE9, U'\u00E9'}));

std::u32string Feed(CTextDecoder& d, const std::string& bytes) {
  std::u32string out;
  for (char b : bytes) d.Feed(static_cast<uint8_t>(b), out);
  return out;
}

TEST(TextDecoder, DoubleByteFontsReadPairs) {
  CTextDecoder d;
  d.SetMultiByteFont(4);
  EXPECT_EQ(Feed(d, "\x82\xA0" "A\xB1"), U"\u3042A\uFF71");  // Shift-JIS, half-width katakana
  d.SetMultiByteFont(3);
  EXPECT_EQ(Feed(d, "\xB0"), U"");  // a lead byte waits for its trail byte
  EXPECT_EQ(Feed(d, "\xA1"), U"\uAC00");
  d.SetMultiByteFont(1);
  EXPECT_EQ(Feed(d, "\xD6\xD0"), U"\u4E2D");
  d.SetMultiByteFont(2);
  EXPECT_EQ(Feed(d, "\xA4\xA4"), U"\u4E2D");
  d.SetMultiByteFont(0);
  d.SetPage(34);
  EXPECT_EQ(Feed(d, "\xA1"), U"\u0E01");
}

TEST(TextDecoder, Utf8IsReadAcrossFeeds) {
  CTextDecoder d;
  d.SetUtf8(true);
  EXPECT_EQ(Feed(d, "\xE0\xB8"), U"");
  EXPECT_EQ(Feed(d, "\x81" "a"), U"\u0E01a");
  EXPECT_EQ(DecodedUtf8(d, reinterpret_cast<const uint8_t*>("\xC3\xA9"), 2), "\xC3\xA9");
}

TEST(PaperText, ThaiMarksStackOnTheirLetterAndDoubleByteTakesTwoCells) {
  CPaper paper(512);
  paper.SetCodePage(34);
  const std::string thai = "\xA1\xE8\xA1";  // ก่ก: the tone mark over the first letter
  paper.AddText(reinterpret_cast<const uint8_t*>(thai.data()), thai.size());
  paper.PrintLine();
  paper.SetMultiByteFont(4);
  const std::string kana = "\x82\xA0" "A";
  paper.AddText(reinterpret_cast<const uint8_t*>(kana.data()), kana.size());
  paper.PrintLine();
  const auto& items = paper.Items();
  ASSERT_EQ(items.size(), 2u);
  ASSERT_EQ(items[0].glyphs.size(), 3u);
  EXPECT_TRUE(items[0].glyphs[1].combining);
  EXPECT_EQ(items[0].glyphs[1].x, items[0].glyphs[0].x);
  EXPECT_EQ(items[0].glyphs[2].x, 12);
  ASSERT_EQ(items[1].glyphs.size(), 2u);
  EXPECT_TRUE(items[1].glyphs[0].wide);
  EXPECT_EQ(items[1].glyphs[1].x, 24);
}

}  // namespace
