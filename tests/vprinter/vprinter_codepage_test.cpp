// The virtual printer reading text: printer pages, double-byte fonts, UTF-8, and how the paper
// places Thai and Khmer marks and double-byte characters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#ifdef KRV_TEST_HAVE_PNG
#include <png.h>
#endif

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

TEST(PaperText, KhmerMarksAndSubscriptsStackOnTheirLetter) {
  struct Case {
    std::string bytes;  // page 42
    std::vector<int> x;
    std::vector<int> stacked;  // 0 own cell, 1 mark over the letter, 2 consonant under it
  } cases[] = {
      // ផ្សារ: PHA, COENG SA under it, AA and RO in cells of their own.
      {"\x95\xD2\x9F\xB6\x9A", {0, 0, 12, 24}, {0, 2, 0, 0}},
      // ទឹក: the vowel sign over THO, then KA.
      {"\x91\xB9\x80", {0, 0, 12}, {0, 1, 0}},
      // ញុំ: two signs stacked on one letter.
      {"\x89\xBB\xC6", {0, 0, 0}, {0, 1, 1}},
      // COENG with nothing before it, and before a space: no consonant to stack.
      {"\xD2\x80", {0, 12}, {0, 0}},
      {"\x80\xD2 \x80", {0, 12, 24}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    CPaper paper(512);
    paper.SetCodePage(42);
    paper.AddText(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    paper.PrintLine();
    ASSERT_EQ(paper.Items().size(), 1u);
    const auto& glyphs = paper.Items()[0].glyphs;
    ASSERT_EQ(glyphs.size(), c.x.size()) << c.bytes;
    for (size_t k = 0; k < glyphs.size(); ++k) {
      EXPECT_EQ(glyphs[k].x, c.x[k]) << c.bytes << " glyph " << k;
      EXPECT_EQ(glyphs[k].combining, c.stacked[k] != 0) << c.bytes << " glyph " << k;
      EXPECT_EQ(glyphs[k].subscript, c.stacked[k] == 2) << c.bytes << " glyph " << k;
    }
  }
}

#ifdef KRV_TEST_HAVE_PNG
// One line of page-42 text drawn as the paper picture, in grey values (paper 255).
struct Picture {
  int w = 0, h = 0;
  std::vector<uint8_t> px;
  // Rows of the first and the last ink in columns [x0, x1), or -1 when there is none.
  std::pair<int, int> InkRows(int x0, int x1) const {
    int first = -1, last = -1;
    for (int y = 0; y < h; ++y)
      for (int x = x0; x < x1; ++x)
        if (px[static_cast<size_t>(y * w + x)] < 128) {
          if (first < 0) first = y;
          last = y;
        }
    return {first, last};
  }
};

Picture DrawKhmer(const std::string& bytes) {
  CPaper paper(512);
  paper.SetCodePage(42);
  paper.AddText(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  paper.PrintLine();
  const std::string path =
      (std::filesystem::temp_directory_path() / ("krv-khmer-" + std::to_string(getpid()) + ".png")).string();
  std::string error;
  Picture p;
  const bool drawn = RenderPaperPng(paper.Items(), 512, KRV_TEST_FONT_DIR, path, &error);
  EXPECT_TRUE(drawn) << error;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (drawn && png_image_begin_read_from_file(&image, path.c_str())) {
    image.format = PNG_FORMAT_GRAY;
    p.w = static_cast<int>(image.width);
    p.h = static_cast<int>(image.height);
    p.px.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, p.px.data(), 0, nullptr)) p = Picture{};
  }
  png_image_free(&image);
  std::filesystem::remove(path);
  return p;
}

TEST(PaperPicture, KhmerMarksDrawAboveAndSubscriptsBelowTheLetterInItsCell) {
  const std::string font = std::filesystem::path(KRV_TEST_FONT_DIR).parent_path() / "khmeros/KhmerOS.ttf";
  if (!std::filesystem::exists(font)) GTEST_SKIP() << "fonts-khmeros is not installed";
  const Picture letter = DrawKhmer("\x91");            // ទ
  const Picture marked = DrawKhmer("\x91\xB9");        // ទឹ
  const Picture base = DrawKhmer("\x95");              // ផ
  const Picture subscript = DrawKhmer("\x95\xD2\x9F");  // ផ្ស
  for (const Picture* p : {&letter, &marked, &base, &subscript}) ASSERT_GT(p->w, 24);
  const auto plainRows = letter.InkRows(0, 12);
  ASSERT_GE(plainRows.first, 0);
  // The mark: ink above the letter, in the letter's cell; the next cell stays blank.
  EXPECT_LT(marked.InkRows(0, 12).first, plainRows.first);
  EXPECT_EQ(marked.InkRows(12, 24).first, -1);
  // The subscript consonant: ink below the letter, in the letter's cell.
  const auto baseRows = base.InkRows(0, 12);
  ASSERT_GE(baseRows.first, 0);
  EXPECT_GT(subscript.InkRows(0, 12).second, baseRows.second);
  EXPECT_EQ(subscript.InkRows(12, 24).first, -1);
}
#endif

}  // namespace
