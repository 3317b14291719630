// Conversions of pictures to printer commands: pixel rules, packing, bands and the exact bytes of
// every transfer format.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <string>

#include "ImageTestUtil.h"
#include "common/KRVLog.h"
#include "printdata/ImageFilters.h"

using namespace imgtest;

namespace {

// Bytes that open the printer commands in the expected outputs: ESC and GS start the ESC/POS
// commands, and BS starts the band commands of the RLE, grayscale and LZMA formats.
constexpr uint8_t ESC = 0x1B, GS = 0x1D, BS = 0x08;

// 10 × 3: black at (0,0), (9,0), (8,2); (200,100,200) at (1,1); white elsewhere.
Rgba Small() {
  // Set takes x, y and then the colour, so the four marks fall on columns 0, 9, 1 and 8 of rows 0,
  // 0, 1 and 2.
  Rgba p(10, 3);
  p.Set(0, 0, 0, 0, 0);
  p.Set(9, 0, 0, 0, 0);
  p.Set(1, 1, 200, 100, 200);
  p.Set(8, 2, 0, 0, 0);
  return p;
}

// Small() packed one bit per pixel, MSB first, two bytes per row because 10 pixels round up to 16
// dots: row 0 is 0x80 0x40 (x 0 and x 9), row 1 is 0x40 0x00 (x 1), and row 2 is 0x00 0x80 (x 8).
// The coloured pixel at (1,1) therefore counts as dark at the default threshold.
const Bytes kSmallBits = {0x80, 0x40, 0x40, 0x00, 0x00, 0x80};

// One parameter of the Formats suite: name becomes the test's suffix, make runs one builder on a
// loaded facade and returns the byte count it reports, and expected is the whole queue after that
// call.
struct FormatCase {
  const char* name;
  uint32_t (*make)(CPosImageFacade&);
  Bytes expected;
};

// Wraps one plane's run-length data in the band header, with the plane number in the fourth byte
// and the 16-dot by 3-row size in little-endian, then appends the 0xFF end-of-image marker.
// Grayscale output repeats this once for each of the planes 4 to 7.
Bytes GreyPlane(uint8_t plane, const Bytes& rle) {
  return Cat({{BS, 0x43, 0x52, plane, 0, 0, 0, 0, 0x10, 0x00, 0x03, 0x00}, rle, {BS, 0x43, 0x52, 0xFF, 0x00}});
}

// In rle, the two zero bytes of kSmallBits become 0x00 0x02 (byte, then run count). In grayscale,
// the three black pixels reach every plane and (1,1) reaches only plane 4. In the nv cases, the
// key bytes 0x20 0x21 come from u" !", the count byte is 1 or 2, and 0x31/0x32 tag the black plane
// and the coloured plane. Download data goes column by column, one byte per 8 rows: column 0 is
// 0x80, column 1 is 0x40, column 8 is 0x20 and column 9 is 0x80, padded to 16 columns. Column
// format sends black (ESC r 0) and the coloured pixel (ESC r 1) as two passes.
const FormatCase kFormats[] = {
    {"graphics", [](CPosImageFacade& f) { return f.MakeGraphics({}); },
     Cat({{GS, 0x28, 0x4C, 0x06, 0x00, 0x30, 0x70, 0x30, 0x01, 0x01, 0x31, 0x10, 0x00, 0x03, 0x00}, kSmallBits,
          {GS, 0x28, 0x4C, 0x02, 0x00, 0x30, 0x32}})},
    {"raster", [](CPosImageFacade& f) { return f.MakeRaster({}); },
     Cat({{GS, 0x76, 0x30, 0x00, 0x02, 0x00, 0x03, 0x00}, kSmallBits})},
    {"rle", [](CPosImageFacade& f) { return f.MakeRLE({}); },
     Cat({{BS, 0x43, 0x52, 0x00, 0, 0, 0, 0, 0x10, 0x00, 0x03, 0x00},
          {0x80, 0x40, 0x40, 0x00, 0x02, 0x80},
          {BS, 0x43, 0x52, 0xFF, 0x00}})},
    {"grayscale", [](CPosImageFacade& f) { return f.MakeGrayscale({}); },
     Cat({GreyPlane(4, {0x80, 0x40, 0x40, 0x00, 0x02, 0x80}), GreyPlane(5, {0x80, 0x40, 0x00, 0x03, 0x80}),
          GreyPlane(6, {0x80, 0x40, 0x00, 0x03, 0x80}), GreyPlane(7, {0x80, 0x40, 0x00, 0x03, 0x80})})},
    {"nv", [](CPosImageFacade& f) { return f.MakeNvImage(XStringW(u" !"), {}); },
     Cat({{GS, 0x38, 0x4C, 0x06, 0x00, 0x00, 0x00, 0x30, 0x43, 0x34, 0x20, 0x21, 0x01, 0x10, 0x00, 0x03, 0x00, 0x31},
          kSmallBits})},
    {"nv_two_colours", [](CPosImageFacade& f) { return f.MakeNvImage(XStringW(u" !"), {}, true); },
     Cat({{GS, 0x38, 0x4C, 0x0C, 0x00, 0x00, 0x00, 0x30, 0x43, 0x34, 0x20, 0x21, 0x02, 0x10, 0x00, 0x03, 0x00, 0x31},
          {0x80, 0x40, 0x00, 0x00, 0x00, 0x80},
          {0x32},
          {0x00, 0x00, 0x40, 0x00, 0x00, 0x00}})},
    {"download", [](CPosImageFacade& f) { return f.MakeDownloadImage({}); },
     Cat({{GS, 0x2A, 0x02, 0x01},
          {0x80, 0x40, 0, 0, 0, 0, 0, 0, 0x20, 0x80, 0, 0, 0, 0, 0, 0},
          {GS, 0x2F, 0x00}})},
    {"column", [](CPosImageFacade& f) { return f.MakeColumnImage({}); },
     Cat({{ESC, 0x72, 0x00, ESC, 0x2A, 0x00, 0x0A, 0x00},
          {0x80, 0, 0, 0, 0, 0, 0, 0, 0x20, 0x80},
          {0x0D, ESC, 0x72, 0x01, ESC, 0x2A, 0x00, 0x0A, 0x00},
          {0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0},
          {ESC, 0x4A, 0x10}})},
};

class Formats : public ::testing::TestWithParam<FormatCase> {};

// The count the builder returns must match what it actually queued, as well as the bytes
// themselves.
TEST_P(Formats, BuildTheExactBytes) {
  CPosImageFacade f;
  ASSERT_TRUE(LoadPicture(f, Small()));
  const uint32_t n = GetParam().make(f);
  EXPECT_EQ(n, f.GetLength());
  EXPECT_EQ(Of(f.GetQueue()), GetParam().expected);
}

// A facade with no picture loaded must return 0 and leave both the queue and the band list empty
// for every format.
TEST_P(Formats, BuildNothingWithoutAPicture) {
  CPosImageFacade f;
  EXPECT_EQ(GetParam().make(f), 0u);
  EXPECT_EQ(f.GetLength(), 0u);
  EXPECT_TRUE(f.GetBandHeights().empty());
}

INSTANTIATE_TEST_SUITE_P(Image, Formats, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// An LZMA band is BS 'C' 'L' 0 0, then a 3-byte little-endian packed length, then one LZMA-Alone
// block, then BS 'C' 'L' 0xFF. The block unpacks to the 8-byte raster header plus the 6 bits
// bytes, which is the 14 written into its size field.
TEST(ImageConvert, LzmaBandWrapsPackedRasterImage) {
  CPosImageFacade f;
  ASSERT_TRUE(LoadPicture(f, Small()));
  ASSERT_GT(f.MakeLzma({}), 0u);
  const Bytes out = Of(f.GetQueue());
  ASSERT_GT(out.size(), 12u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), Bytes({BS, 0x43, 0x4C, 0x00, 0x00}));
  const size_t packed = out[5] | (out[6] << 8) | (out[7] << 16);
  // Checks that the 3-byte length field accounts for every byte between the 8-byte head and the
  // 4-byte tail.
  ASSERT_EQ(out.size(), 8 + packed + 4);
  EXPECT_EQ(Bytes(out.end() - 4, out.end()), Bytes({BS, 0x43, 0x4C, 0xFF}));
  const uint8_t* block = out.data() + 8;
  // 13-byte header: lc 3 lp 0 pb 2, 1 MiB, unpacked size 14.
  EXPECT_EQ(Bytes(block, block + 13), Bytes({0x5D, 0x00, 0x00, 0x10, 0x00, 14, 0, 0, 0, 0, 0, 0, 0}));
  Bytes plain;
  ASSERT_TRUE(LzmaAloneDecode(block, packed, plain));
  EXPECT_EQ(plain, Cat({{GS, 0x76, 0x30, 0x00, 0x02, 0x00, 0x03, 0x00}, kSmallBits}));
}

// Bands of ImageSplitCount rows, the last taking the rest, in every banded format.
TEST(ImageConvert, BandsOfSplitCount) {
  // With 250 rows and splitCount 100, each banded format must yield 100, 100 and then the
  // remaining 50.
  XImageParams p;
  p.splitCount = 100;
  using Make = uint32_t (*)(CPosImageFacade&, const XImageParams&);
  const Make makers[] = {[](CPosImageFacade& f, const XImageParams& q) { return f.MakeGraphics(q); },
                         [](CPosImageFacade& f, const XImageParams& q) { return f.MakeRaster(q); },
                         [](CPosImageFacade& f, const XImageParams& q) { return f.MakeRLE(q); },
                         [](CPosImageFacade& f, const XImageParams& q) { return f.MakeLzma(q); },
                         [](CPosImageFacade& f, const XImageParams& q) { return f.MakeGrayscale(q); }};
  for (Make make : makers) {
    CPosImageFacade f;
    ASSERT_TRUE(LoadPicture(f, Pattern(40, 250)));
    ASSERT_GT(make(f, p), 0u);
    EXPECT_EQ(f.GetBandHeights(), std::vector<int>({100, 100, 50}));
  }
  // SplitBands(rows, count, cap): a count of 0 leaves the rows in one band, and zero rows give no
  // bands at all.
  EXPECT_EQ(CPosImageFacade::SplitBands(250, 0, 65535), std::vector<int>({250}));
  EXPECT_EQ(CPosImageFacade::SplitBands(0, 100, 65535), std::vector<int>());
}

// Split count 0 on a tall, wide picture: bands capped so that StoreGraphics' p = rows × x holds.
TEST(ImageConvert, GraphicsBandsKeepTheirLengthFieldInRange) {
  CPosImageFacade f;
  // 576 pixels pack to 72 bytes per row, so at most 65535 / 72 = 910 rows fit the 16-bit length
  // field; 2000 rows split as 910 + 910 + 180.
  ASSERT_TRUE(LoadPicture(f, Pattern(576, 2000)));
  ASSERT_GT(f.MakeGraphics({}), 0u);
  EXPECT_EQ(f.GetBandHeights(), std::vector<int>({910, 910, 180}));  // 65535 / 72 = 910
  // Every StoreGraphics header's p fits and equals its band's bytes.
  const Bytes out = Of(f.GetQueue());
  size_t i = 0;
  int bands = 0;
  // Each band is a 15-byte header whose length field is at offsets 3–4 and row count at 13–14,
  // then p data bytes, then the 7-byte print command. The step 15 + p + 7 lands exactly on the
  // next GS.
  while (i < out.size()) {
    ASSERT_EQ(out[i], GS);
    const size_t p = out[i + 3] | (out[i + 4] << 8);
    const size_t rows = out[i + 13] | (out[i + 14] << 8);
    EXPECT_EQ(p, rows * 72);
    i += 15 + p + 7;
    ++bands;
  }
  EXPECT_EQ(bands, 3);
}

TEST(ImageConvert, TooWideForGraphicsBuildsNothing) {
  CPosImageFacade f;
  // The width is rounded up to whole bytes: 8193 pixels take 1025 bytes, or 8200 dots, which the
  // graphics command still accepts.
  ASSERT_TRUE(LoadPicture(f, Pattern(8193, 2)));  // 1025 bytes per row: 8200 dots fit, 8193 → 8200
  EXPECT_GT(f.MakeGraphics({}), 0u);
  CPosImageFacade g;
  // 65535 pixels round up to 8192 bytes, or 65536 dots, which is past the graphics limit, so
  // nothing is queued. The raster command below takes the same width.
  ASSERT_TRUE(LoadPicture(g, Pattern(65535, 1)));  // 8192 bytes per row: 65536 dots do not fit
  EXPECT_EQ(g.MakeGraphics({}), 0u);
  EXPECT_EQ(g.GetLength(), 0u);
  EXPECT_GT(g.MakeRaster({}), 0u);  // the raster command holds 8192 bytes per row
}

// Only 0x00 and 0xFF are run-coded, each as the byte followed by a count of 1 to 255; other bytes
// are copied. 300 zeros become 255 + 45 (0xFF, 0x2D), and a lone 0x00 or 0xFF still costs two
// bytes. The return value is the output length.
TEST(ImageConvert, RunLengthCode) {
  struct Case {
    Bytes in, out;
  } cases[] = {
      {{0x41, 0x00, 0x00, 0x00, 0xFF, 0x42}, {0x41, 0x00, 0x03, 0xFF, 0x01, 0x42}},
      {Bytes(300, 0x00), {0x00, 0xFF, 0x00, 0x2D}},
      {Bytes(255, 0xFF), {0xFF, 0xFF}},
      {{0x00, 0xFF, 0x00, 0xFF}, {0x00, 0x01, 0xFF, 0x01, 0x00, 0x01, 0xFF, 0x01}},  // twice the input
  };
  for (const Case& c : cases) {
    CKRVData q;
    EXPECT_EQ(CPosImage::RunLengthEncode(c.in.data(), static_cast<uint32_t>(c.in.size()), q), c.out.size());
    EXPECT_EQ(Of(q), c.out);
  }
  // A long alternating input doubles without overrunning anything.
  Bytes alt(10000);
  for (size_t i = 0; i < alt.size(); ++i) alt[i] = (i & 1) ? 0xFF : 0x00;
  CKRVData q;
  // Worst case: 10000 alternating bytes give 10000 runs of one, so 20000 output bytes.
  EXPECT_EQ(CPosImage::RunLengthEncode(alt.data(), 10000, q), 20000u);
}

TEST(ImageConvert, PixelRules) {
  // One bit at threshold 127.
  Rgba p(4, 1);
  // Threshold 127, one bit: (200,100,200), (0,0,0) and (200,0,0) print, and (200,200,200) does
  // not, giving bits 7, 5 and 4. Two-colour packing puts pure black in plane 0 and the other dark
  // pixels in plane 1.
  p.Set(0, 0, 200, 100, 200);
  p.Set(1, 0, 200, 200, 200);
  p.Set(2, 0, 0, 0, 0);
  p.Set(3, 0, 200, 0, 0);
  CPosImageFacade f;
  ASSERT_TRUE(LoadPicture(f, p));
  XPackedImage one, two;
  ASSERT_TRUE(f.PackOneBit(127, one));
  EXPECT_EQ(one.Row(0, 0)[0], 0x80 | 0x20 | 0x10);
  ASSERT_TRUE(f.PackTwoColour(127, two));
  EXPECT_EQ(two.Row(0, 0)[0], 0x20);         // (0,0,0) → plane 1
  EXPECT_EQ(two.Row(1, 0)[0], 0x80 | 0x10);  // (200,0,0), (200,100,200) → plane 2

  // Sixteen levels: grey 120 is level 9 (planes 1, 0, 0, 1).
  EXPECT_EQ(CPosImage::GrayLevel(120 * 1000), 9);
  EXPECT_EQ(CPosImage::GrayLevel(250 * 1000), 0);
  EXPECT_EQ(CPosImage::GrayLevel(249 * 1000), 5);
  EXPECT_EQ(CPosImage::GrayLevel(10 * 1000), 15);
  CPosImageFacade g;
  ASSERT_TRUE(LoadPicture(g, Rgba(1, 1, 120, 120, 120)));
  XPackedImage grey;
  ASSERT_TRUE(g.PackGray16(grey));
  EXPECT_EQ(grey.Row(0, 0)[0], 0x80);
  EXPECT_EQ(grey.Row(1, 0)[0], 0x00);
  EXPECT_EQ(grey.Row(2, 0)[0], 0x00);
  EXPECT_EQ(grey.Row(3, 0)[0], 0x80);

  // Nine pixels wide: two bytes per row, the ninth pixel in bit 7 of the second byte.
  Rgba nine(9, 1);
  nine.Set(8, 0, 0, 0, 0);
  CPosImageFacade h;
  ASSERT_TRUE(LoadPicture(h, nine));
  ASSERT_TRUE(h.PackOneBit(127, one));
  EXPECT_EQ(one.bytesPerRow, 2);
  EXPECT_EQ(one.Row(0, 0)[0], 0x00);
  EXPECT_EQ(one.Row(0, 0)[1], 0x80);
}

// Alpha means a picture that really has transparency; it is laid over white.
TEST(ImageConvert, AlphaIsCompositedOverWhite) {
  // Over white, 200 at alpha 128 gives about 227 and 0 at alpha 128 gives about 127. At threshold
  // 128 only the values below it print, so pixels 0 and 2 print and pixel 1 does not.
  Rgba logo(8, 1, 0, 0, 0, 0);  // transparent ground (black colour values)
  logo.Set(0, 0, 0, 0, 0, 255);          // opaque black: prints
  logo.Set(1, 0, 200, 200, 200, 128);    // light translucent: 227 over white, does not print
  logo.Set(2, 0, 0, 0, 0, 128);          // half black: 127 over white, prints at 128
  CPosImageFacade f;
  ASSERT_TRUE(LoadPicture(f, logo));
  EXPECT_TRUE(f.IsAlphaImage());
  XImageParams p;
  p.threshold = 128;
  ASSERT_GT(f.MakeRaster(p), 0u);
  EXPECT_EQ(f.GetPacked().Row(0, 0)[0], 0x80 | 0x20);

  // Alpha 0 never prints, whatever the threshold.
  CPosImageFacade g;
  ASSERT_TRUE(LoadPicture(g, logo));
  // Threshold 256 would print every opaque or half-opaque pixel, including the 227 one, yet pixels
  // 3–7 with alpha 0 stay blank.
  p.threshold = 256;
  ASSERT_GT(g.MakeRaster(p), 0u);
  EXPECT_EQ(g.GetPacked().Row(0, 0)[0], 0x80 | 0x40 | 0x20);

  // An RGBA file whose pixels are all opaque is no alpha picture.
  CPosImageFacade h;
  ASSERT_TRUE(LoadPicture(h, Pattern(4, 4)));
  EXPECT_FALSE(h.IsAlphaImage());

  // The grey rule reads the composited colour, not alpha: the black logo stays black.
  CPosImageFacade k;
  // Pixel 0 must set bit 7 in planes 0 and 3, and the transparent pixels 3–7 (mask 0x1F) must be
  // zero in all four planes.
  ASSERT_TRUE(LoadPicture(k, logo));
  ASSERT_GT(k.MakeGrayscale({}), 0u);
  const XPackedImage& grey = k.GetPacked();
  EXPECT_EQ(grey.Row(0, 0)[0] & 0x80, 0x80);  // level 15: every plane
  EXPECT_EQ(grey.Row(3, 0)[0] & 0x80, 0x80);
  for (int j = 0; j < 4; ++j) EXPECT_EQ(grey.Row(j, 0)[0] & 0x1F, 0) << j;  // ground: level 0
}

TEST(ImageConvert, ScaleGivesExactlyTheTargetWidthAndAtLeastOneRow) {
  // Targets below, near and above the 100-pixel source all must give exactly that width, both for
  // the picture and for its packed form.
  for (int target : {33, 50, 99, 101, 576, 7}) {
    CPosImageFacade f;
    ASSERT_TRUE(LoadPicture(f, Pattern(100, 3)));
    XImageParams p;
    p.width = target;
    ASSERT_GT(f.MakeRaster(p), 0u);
    EXPECT_EQ(f.GetWidth(), target);
    EXPECT_GE(f.GetHeight(), 1);
    EXPECT_EQ(f.GetPacked().width, target);
  }
  CPosImage img;
  ASSERT_TRUE(LoadPicture(img, Pattern(100, 3)));
  // 3 rows × 0.33 = 0.99 rounds to one row rather than zero. Scale(1.0) keeps the size and still
  // succeeds, while 0 and an oversized factor are refused.
  EXPECT_TRUE(img.Scale(33.0 / 100.0));
  EXPECT_EQ(img.GetWidth(), 33);
  EXPECT_EQ(img.GetHeight(), 1);
  EXPECT_TRUE(img.Scale(1.0));
  EXPECT_EQ(img.GetWidth(), 33);
  EXPECT_FALSE(img.Scale(0));
  EXPECT_FALSE(img.Scale(5000));  // beyond the side limit: refused, picture unchanged
  EXPECT_EQ(img.GetWidth(), 33);
}

TEST(ImageConvert, ResamplingAveragesDownAndInterpolatesUp) {
  // Two columns black and white averaged into one: mid grey.
  krvimg::CKRVBitmap b;
  ASSERT_TRUE(b.Create(2, 1, krvimg::PixelFormat::Gray8, false));
  b.Row(0)[0] = 0;
  b.Row(0)[1] = 255;
  // Shrinking two columns to one averages 0 and 255 to about 128. Widening 0, 200 to four columns
  // keeps both ends and places 50 and 150 linearly between them.
  ASSERT_TRUE(krvimg::Resample(b, 1, 1));
  EXPECT_NEAR(b.Row(0)[0], 128, 1);
  ASSERT_TRUE(b.Create(2, 1, krvimg::PixelFormat::Gray8, false));
  b.Row(0)[0] = 0;
  b.Row(0)[1] = 200;
  ASSERT_TRUE(krvimg::Resample(b, 4, 1));
  EXPECT_EQ(b.Row(0)[0], 0);
  EXPECT_EQ(b.Row(0)[1], 50);
  EXPECT_EQ(b.Row(0)[2], 150);
  EXPECT_EQ(b.Row(0)[3], 200);
}

// Column images: the last band's rows past the picture are blank; width limited to 200.
TEST(ImageConvert, ColumnImageBlankRowsPastTheLastAndWidthLimit) {
  Rgba black(3, 3, 0, 0, 0);
  CPosImageFacade f;
  ASSERT_TRUE(LoadPicture(f, black));
  ASSERT_GT(f.MakeColumnImage({}), 0u);
  const Bytes out = Of(f.GetQueue());
  // The first 8 bytes are ESC r 0 and ESC * 0 nL nH, and each data byte covers 8 rows of one
  // column. A 3-row black picture therefore gives 0xE0 in each of its 3 columns, with the 5 rows
  // below it blank.
  EXPECT_EQ(Bytes(out.begin() + 8, out.begin() + 11), Bytes({0xE0, 0xE0, 0xE0}));
  CPosImageFacade g;
  ASSERT_TRUE(LoadPicture(g, Pattern(576, 8)));
  ASSERT_GT(g.MakeColumnImage({}), 0u);
  EXPECT_EQ(g.GetPacked().width, 200);
}

TEST(ImageConvert, DownloadImageLimits) {
  CPosImageFacade f;
  // x counts bytes across and y counts 8-row groups: 2048 pixels give x 256 and 392 rows give y
  // 49, and either one is rejected.
  ASSERT_TRUE(LoadPicture(f, Pattern(2048, 8)));
  EXPECT_EQ(f.MakeDownloadImage({}), 0u);  // x = 256
  EXPECT_EQ(f.GetLength(), 0u);
  CPosImageFacade g;
  ASSERT_TRUE(LoadPicture(g, Pattern(8, 392)));  // y = 49
  EXPECT_EQ(g.MakeDownloadImage({}), 0u);
  CPosImageFacade h;
  ASSERT_TRUE(LoadPicture(h, Pattern(256, 384)));  // x 32 × y 48 = 1536 fits
  // 4 header bytes, x × 8 columns × y bytes of data, then the 3-byte GS / print command.
  EXPECT_EQ(h.MakeDownloadImage({}), 4u + 32 * 8 * 48 + 3);
}

// An automatic threshold that cannot be computed (a uniform picture) falls back to 127.
TEST(ImageConvert, AutomaticThresholdFallsBackTo127) {
  XImageParams p;
  // A threshold of -1 asks for an automatic threshold; a single grey level gives nothing to split,
  // so 127 is used and 100 prints while 200 does not.
  p.threshold = -1;
  CPosImageFacade dark;
  ASSERT_TRUE(LoadPicture(dark, Rgba(16, 2, 100, 100, 100)));
  ASSERT_GT(dark.MakeRaster(p), 0u);
  EXPECT_EQ(dark.GetPacked().Row(0, 0)[0], 0xFF);  // 100 < 127: prints
  CPosImageFacade light;
  ASSERT_TRUE(LoadPicture(light, Rgba(16, 2, 200, 200, 200)));
  ASSERT_GT(light.MakeRaster(p), 0u);
  EXPECT_EQ(light.GetPacked().Row(0, 0)[0], 0x00);
  // A two-tone picture is split between its tones (adaptive and, with alpha, Otsu's threshold).
  Rgba two = Pattern(64, 64);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      uint8_t* px = two.At(x, y);
      const uint8_t v = px[0] == 0 ? 60 : 180;
      two.Set(x, y, v, v, v);
    }
  CPosImageFacade a;
  ASSERT_TRUE(LoadPicture(a, two));
  ASSERT_GT(a.MakeRaster(p), 0u);
  EXPECT_EQ(a.GetPacked().Row(0, 0)[0], 0xE3);  // checks of 3: 111000 11
  // A single fully transparent pixel makes the picture an alpha image, which goes down the Otsu
  // path, yet it must still give the same split.
  two.Set(63, 63, 180, 180, 180, 0);
  CPosImageFacade b;
  ASSERT_TRUE(LoadPicture(b, two));
  EXPECT_TRUE(b.IsAlphaImage());
  ASSERT_GT(b.MakeRaster(p), 0u);
  EXPECT_EQ(b.GetPacked().Row(0, 0)[0], 0xE3);
}

// The fallback is written to the library's trace, not taken silently.
TEST(ImageConvert, AutomaticThresholdFallbackIsLogged) {
  // The trace goes into a fresh temporary folder. The channel may keep an earlier folder, so ours
  // records whether the file is really read from this one.
  char dir[] = "/tmp/krv-image-log-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  krvtrace::RegisterChannel(krvtrace::kGeneralChannel, 1, XStringW(u"image"), XStringW::FromUtf8(dir));
  const bool ours = krvtrace::TraceFolder().ToUtf8() == dir;
  CPosImageFacade f;
  ASSERT_TRUE(LoadPicture(f, Rgba(16, 2, 200, 200, 200)));
  XImageParams p;
  p.threshold = -1;
  EXPECT_GT(f.MakeGraphics(p), 0u);
  std::string text;
  if (ours) {
    std::ifstream in(std::string(dir) + "/" + krvtrace::ChannelFileName(krvtrace::kGeneralChannel).ToUtf8(),
                     std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The trace file is UTF-16LE, so only code units whose high byte is zero are kept, which is
    // enough to match the ASCII message.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
      if (bytes[i + 1] == 0) text += bytes[i];  // UTF-16LE, ASCII part
  }
  // The channel and folder are removed before the skip or the check, so both outcomes leave
  // nothing behind.
  krvtrace::RemoveChannel(krvtrace::kGeneralChannel);
  std::filesystem::remove_all(dir);
  if (!ours) GTEST_SKIP() << "the trace folder was fixed before this test";
  EXPECT_NE(text.find("automatic threshold cannot be computed; threshold 127 used"), std::string::npos) << text;
}

TEST(ImageConvert, OtsuSplitsTwoModes) {
  krvimg::CKRVBitmap b;
  ASSERT_TRUE(b.Create(10, 1, krvimg::PixelFormat::Gray8, false));
  // Five pixels at 40 and five at 200: any threshold in (40, 200] separates them, while a single
  // tone yields -1.
  for (int x = 0; x < 10; ++x) b.Row(0)[x] = x < 5 ? 40 : 200;
  const int t = krvimg::OptimalThreshold(b);
  EXPECT_GT(t, 40);
  EXPECT_LE(t, 200);
  ASSERT_TRUE(b.Create(3, 1, krvimg::PixelFormat::Gray8, false));
  EXPECT_EQ(krvimg::OptimalThreshold(b), -1);  // one tone
}

// Every dithering method gives about half the dots of a mid grey and keeps transparency blank.
// Floyd–Steinberg as written in the books, row by row: the fast two-row form must match it.
TEST(ImageConvert, FloydSteinbergMatchesThePlainOrder) {
  // Sizes include a single column, a single row and a non-square 37×13, so the right-edge,
  // left-edge and last-row spreading paths are all exercised.
  for (auto [w, h] : {std::pair{37, 13}, {1, 5}, {2, 3}, {3, 1}, {64, 64}, {5, 2}}) {
    krvimg::CKRVBitmap b;
    ASSERT_TRUE(b.Create(w, h, krvimg::PixelFormat::Gray8, false));
    std::vector<int> plain(static_cast<size_t>(w) * h);
    // A fixed linear congruential generator, seeded by the size, gives reproducible pseudo-random
    // greys from its top 8 bits.
    uint32_t seed = 12345u + w * 31 + h;
    for (int i = 0; i < w * h; ++i) {
      seed = seed * 1103515245u + 12345u;
      plain[i] = b.Pixels()[i] = static_cast<uint8_t>(seed >> 24);
    }
    // Errors are kept as sixteenths with one padding column on each side and one extra row, so x −
    // 1, x + 1 and y + 1 never leave the buffer.
    std::vector<int> err(static_cast<size_t>(w + 2) * (h + 1), 0);  // numerators, 1 column of padding
    auto at = [&](int x, int y) -> int& { return err[static_cast<size_t>(y) * (w + 2) + x + 1]; };
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // (sum + 8) >> 4 rounds the accumulated sixteenths to the nearest whole value before
        // thresholding at 128.
        const int v = plain[y * w + x] + ((at(x, y) + 8) >> 4);
        const int out = v >= 128 ? 255 : 0;
        plain[y * w + x] = out;
        const int e = v - out;
        at(x + 1, y) += 7 * e;
        at(x - 1, y + 1) += 3 * e;
        at(x, y + 1) += 5 * e;
        at(x + 1, y + 1) += e;
      }
    // Method 0 of Dither must reproduce this scan pixel for pixel.
    krvimg::Dither(b, 0);
    for (int i = 0; i < w * h; ++i) ASSERT_EQ(b.Pixels()[i], plain[i]) << w << "x" << h << " at " << i;
  }
}

TEST(ImageConvert, DitheringMethods) {
  for (int method = 0; method <= 7; ++method) {
    // Mid grey should come out about half inked (2048 ± 409 dots). Pixel (10, 10) is bit 5 of byte
    // 1 in row 10 and must stay blank even after error spreading.
    Rgba grey(64, 64, 128, 128, 128);
    grey.Set(10, 10, 0, 0, 0, 0);
    CPosImageFacade f;
    ASSERT_TRUE(LoadPicture(f, grey));
    XImageParams p;
    p.dithering = method;
    ASSERT_GT(f.MakeRaster(p), 0u) << method;
    const XPackedImage& bits = f.GetPacked();
    int dots = 0;
    for (size_t i = 0; i < bits.PlaneSize(); ++i) dots += __builtin_popcount(bits.bits[i]);
    EXPECT_NEAR(dots, 64 * 64 / 2, 64 * 64 / 10) << method;
    EXPECT_EQ(bits.Row(0, 10)[1] & 0x20, 0) << method;  // (10, 10) is transparent
  }
  // Black stays black and white stays white.
  for (int method = 0; method <= 7; ++method) {
    // Pattern's pure black and white must pass through every method untouched, giving the same
    // 0xE3 first byte.
    Rgba p = Pattern(24, 24);
    CPosImageFacade f;
    ASSERT_TRUE(LoadPicture(f, p));
    XImageParams q;
    q.dithering = method;
    ASSERT_GT(f.MakeRaster(q), 0u);
    EXPECT_EQ(f.GetPacked().Row(0, 0)[0], 0xE3) << method;
  }
}

TEST(ImageConvert, BrightnessShiftsChannels) {
  CPosImageFacade f;
  ASSERT_TRUE(LoadPicture(f, Rgba(8, 1, 100, 100, 100)));
  XImageParams p;
  p.brightness = 50;  // 150: no longer below 127
  ASSERT_GT(f.MakeRaster(p), 0u);
  EXPECT_EQ(f.GetPacked().Row(0, 0)[0], 0x00);
  CPosImageFacade g;
  ASSERT_TRUE(LoadPicture(g, Rgba(8, 1, 100, 100, 100)));
  p.brightness = 100;  // 100 leaves the picture unchanged
  ASSERT_GT(g.MakeRaster(p), 0u);
  EXPECT_EQ(g.GetPacked().Row(0, 0)[0], 0xFF);
}

#ifdef KRV_TEST_XZ
// Each LZMA block is a valid LZMA-Alone file for an independent decoder.
TEST(ImageConvert, LzmaBlocksDecodeWithXz) {
  // With 250 rows in bands of 100, each block is written to a temporary file and unpacked by the
  // external xz tool.
  CPosImageFacade f;
  ASSERT_TRUE(LoadPicture(f, Pattern(576, 250)));
  XImageParams p;
  p.splitCount = 100;
  ASSERT_GT(f.MakeLzma(p), 0u);
  const Bytes out = Of(f.GetQueue());
  size_t i = 0;
  int row = 0;
  for (int h : f.GetBandHeights()) {
    const size_t packed = out[i + 5] | (out[i + 6] << 8) | (out[i + 7] << 16);
    char name[] = "/tmp/krv-image-lzma-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, out.data() + i + 8, packed), static_cast<ssize_t>(packed));
    close(fd);
    const std::string cmd = std::string(KRV_TEST_XZ) + " --format=lzma -dc < " + name;
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    Bytes plain;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) plain.insert(plain.end(), buf, buf + n);
    EXPECT_EQ(pclose(pipe), 0);
    unlink(name);
    const XPackedImage& bits = f.GetPacked();
    // Each block must hold a raster header for 72 bytes × h rows, followed by those rows of the
    // packed plane, starting at the running row offset.
    const Bytes want = Cat({{GS, 0x76, 0x30, 0x00, 72, 0, static_cast<uint8_t>(h), 0},
                            Bytes(bits.Row(0, row), bits.Row(0, row) + 72 * h)});
    EXPECT_EQ(plain, want);
    i += 8 + packed + 4;
    row += h;
  }
  // Walking 8 + packed + 4 per band must consume the queue exactly.
  EXPECT_EQ(i, out.size());
}
#endif

}  // namespace
