// Decoding of picture files: every format and variant decodes to the pixels that were written;
// corrupt, truncated and oversized files are refused whole.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ImageFixtures.h"
#include "printdata/ImageDecoder.h"
#include "printdata/KRVImage.h"

using namespace imgtest;
using krvimg::CKRVBitmap;

namespace {

// Colour of pixel (x, y) of a decoded picture as r, g, b, a.
void PixelOf(const CKRVBitmap& b, int x, int y, int& r, int& g, int& bl, int& a) {
  // A grey bitmap holds one byte per pixel in Row and keeps any alpha in a separate AlphaRow; when
  // there is no alpha row the pixel counts as fully opaque (255).
  if (b.IsGray()) {
    r = g = bl = b.Row(y)[x];
    a = b.AlphaRow(y) ? b.AlphaRow(y)[x] : 255;
  } else {
    // A colour bitmap holds four bytes per pixel in blue, green, red order; the fourth byte is
    // read as alpha only when HasAlpha, otherwise the pixel reports 255.
    const uint8_t* p = b.Row(y) + 4 * x;
    bl = p[0];
    g = p[1];
    r = p[2];
    a = b.HasAlpha() ? p[3] : 255;
  }
}

// A picture with black, white, a mid grey, and (for colour kinds) a red and a blue pixel.
Rgba Colours(int w, int h, bool gray) {
  // Pixel (1,0) becomes grey 128 in every kind; colour kinds also get pure red at (2,0) and pure
  // blue at (0,1), so a decoder that swaps red and blue fails on those two pixels.
  Rgba p = Pattern(w, h);
  p.Set(1, 0, 128, 128, 128);
  if (!gray) {
    p.Set(2, 0, 255, 0, 0);
    p.Set(0, 1, 0, 0, 255);
  }
  return p;
}

// The ASSERTs here end only this helper on the first mismatch, not the calling test. Colour
// channels may differ by tolerance, while alpha must match exactly and is checked only when alpha
// is true.
void ExpectSame(const Rgba& want, const CKRVBitmap& got, int tolerance, bool alpha) {
  ASSERT_TRUE(got.IsValid());
  ASSERT_EQ(got.Width(), want.w);
  ASSERT_EQ(got.Height(), want.h);
  EXPECT_EQ(got.HasAlpha(), alpha);
  for (int y = 0; y < want.h; ++y)
    for (int x = 0; x < want.w; ++x) {
      int r, g, b, a;
      PixelOf(got, x, y, r, g, b, a);
      const uint8_t* p = want.At(x, y);
      ASSERT_NEAR(r, p[0], tolerance) << x << "," << y;
      ASSERT_NEAR(g, p[1], tolerance) << x << "," << y;
      ASSERT_NEAR(b, p[2], tolerance) << x << "," << y;
      if (alpha) {
        ASSERT_EQ(a, p[3]) << x << "," << y;
      }
    }
}

// gray picks the grey or colour variant of Colours in Expected; alpha says the decoded bitmap must
// carry alpha; grayOut is what IsGray must report, which can differ from gray (bmp_pal1 decodes to
// grey, palette PNGs stay colour).
struct LosslessCase {
  const char* name;
  Bytes (*write)();
  bool gray;
  bool alpha;
  bool grayOut;  // decodes to a grey picture
};

// A width of 13 is not a multiple of 8 or 4, so packed 1-, 2- and 4-bit rows end partway through a
// byte and 24-bit BMP rows (39 bytes) need padding.
constexpr int W = 13, H = 11;

// Adds a fully transparent pixel at (4,4) and a half-transparent one (alpha 128) at (5,4) to the
// colour picture.
Rgba WithAlpha() {
  Rgba p = Colours(W, H, false);
  p.Set(4, 4, 0, 0, 0, 0);
  p.Set(5, 4, 10, 20, 30, 128);
  return p;
}
// Grey counterpart of WithAlpha: the half-transparent pixel at (5,4) is grey 77 so it survives a
// grey-alpha file unchanged.
Rgba GrayWithAlpha() {
  Rgba p = Colours(W, H, true);
  p.Set(4, 4, 0, 0, 0, 0);
  p.Set(5, 4, 77, 77, 77, 128);
  return p;
}
// The plain Pattern picture, used for the low-bit-depth cases; Expected must name each of those
// cases for it to be compared against this picture.
Rgba Bw() { return Pattern(W, H); }

// png_rgba_opaque writes RGBA with every alpha at 255 and expects no alpha in the result;
// png_gray_trns passes 128 as the transparent grey, so a grey file gains alpha.
const LosslessCase kLossless[] = {
    {"png_gray8", [] { return WritePng(Colours(W, H, true), PngKind::Gray); }, true, false, true},
    {"png_gray16", [] { return WritePng(Colours(W, H, true), PngKind::Gray, 16); }, true, false, true},
    {"png_gray1", [] { return WritePng(Bw(), PngKind::Gray, 1); }, true, false, true},
    {"png_gray2_interlaced", [] { return WritePng(Bw(), PngKind::Gray, 2, true); }, true, false, true},
    {"png_gray4", [] { return WritePng(Bw(), PngKind::Gray, 4); }, true, false, true},
    {"png_gray_alpha", [] { return WritePng(GrayWithAlpha(), PngKind::GrayAlpha); }, true, true, true},
    {"png_gray_alpha16", [] { return WritePng(GrayWithAlpha(), PngKind::GrayAlpha, 16); }, true, true, true},
    {"png_rgb", [] { return WritePng(Colours(W, H, false), PngKind::Rgb); }, false, false, false},
    {"png_rgb16_interlaced", [] { return WritePng(Colours(W, H, false), PngKind::Rgb, 16, true); }, false, false,
     false},
    {"png_rgba", [] { return WritePng(WithAlpha(), PngKind::Rgba); }, false, true, false},
    {"png_rgba_opaque", [] { return WritePng(Colours(W, H, false), PngKind::Rgba); }, false, false, false},
    {"png_rgba16_interlaced", [] { return WritePng(WithAlpha(), PngKind::Rgba, 16, true); }, false, true, false},
    {"png_palette8_trns", [] { return WritePng(WithAlpha(), PngKind::Palette); }, false, true, false},
    {"png_palette1", [] { return WritePng(Bw(), PngKind::Palette, 1); }, false, false, false},
    {"png_palette4", [] { return WritePng(Colours(W, H, false), PngKind::Palette, 4); }, false, false, false},
    {"png_gray_trns", [] { return WritePng(Colours(W, H, true), PngKind::Gray, 8, false, 128); }, true, true, true},
    {"gif", [] { return WriteGif(Colours(W, H, false)); }, false, false, false},
    {"gif_interlaced", [] { return WriteGif(Colours(W, H, false), true); }, false, false, false},
    {"bmp_pal1", [] { return WriteBmp(Bw(), BmpKind::Pal1); }, true, false, true},
    {"bmp_pal4", [] { return WriteBmp(Colours(W, H, false), BmpKind::Pal4); }, false, false, false},
    {"bmp_pal8_topdown", [] { return WriteBmp(Colours(W, H, false), BmpKind::Pal8, true); }, false, false, false},
    {"bmp_rle4", [] { return WriteBmp(Colours(W, H, false), BmpKind::Rle4); }, false, false, false},
    {"bmp_rle8", [] { return WriteBmp(Colours(W, H, false), BmpKind::Rle8); }, false, false, false},
    {"bmp_24", [] { return WriteBmp(Colours(W, H, false), BmpKind::Rgb24); }, false, false, false},
    {"bmp_24_topdown", [] { return WriteBmp(Colours(W, H, false), BmpKind::Rgb24, true); }, false, false, false},
    {"bmp_32", [] { return WriteBmp(Colours(W, H, false), BmpKind::Rgb32); }, false, false, false},
    {"bmp_32_alpha_fields", [] { return WriteBmp(WithAlpha(), BmpKind::BitFields32Alpha); }, false, true, false},
};

class LosslessDecode : public ::testing::TestWithParam<LosslessCase> {};

// The order of tests matters: the grey-alpha and tRNS cases must be caught before the general
// alpha test, which would return the colour WithAlpha picture for them.
Rgba Expected(const LosslessCase& c) {
  const std::string n = c.name;
  // The tRNS case marks grey 128 as transparent, so the grey pixel at (1,0) is expected with alpha
  // 0 and every other pixel opaque.
  if (n.find("gray_trns") != std::string::npos) {
    Rgba p = Colours(W, H, true);
    p.Set(1, 0, 128, 128, 128, 0);
    return p;
  }
  if (n == "png_gray_alpha" || n == "png_gray_alpha16") return GrayWithAlpha();
  // Every other alpha case (RGBA, palette with tRNS, 32-bit BMP with an alpha field) was written
  // from WithAlpha.
  if (c.alpha) return WithAlpha();
  // Names are matched exactly against kLossless; a new low-depth case left out here would be
  // compared against Colours and fail.
  if (n == "png_gray1" || n == "png_gray2_interlaced" || n == "png_gray4" || n == "png_palette1" || n == "bmp_pal1")
    return Bw();
  return Colours(W, H, c.gray);
}

TEST_P(LosslessDecode, GivesThePixelsWritten) {
  const LosslessCase& c = GetParam();
  const Bytes file = c.write();
  CKRVBitmap bmp;
  ASSERT_TRUE(krvimg::DecodeImage(file.data(), file.size(), bmp)) << c.name;
  EXPECT_EQ(bmp.IsGray(), c.grayOut) << c.name;
  Rgba want = Expected(c);
  // A transparent pixel's colour is taken from the decoded bitmap itself, so only its alpha of 0
  // is really checked.
  if (c.alpha) {
    // Fully transparent pixels keep no meaningful colour.
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        if (want.At(x, y)[3] == 0) {
          int r, g, b, a;
          PixelOf(bmp, x, y, r, g, b, a);
          want.Set(x, y, static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b), 0);
        }
  }
  // Tolerance 0: every lossless kind, the 16-bit ones included, must give back exactly the 8-bit
  // values that were written.
  ExpectSame(want, bmp, 0, c.alpha);
}

// The generator uses each case name as the test name, so names must stay unique and contain only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Formats, LosslessDecode, ::testing::ValuesIn(kLossless),
                         [](const auto& info) { return std::string(info.param.name); });

// Only channel values 0 and 255 are used, so the result is exact whatever width each 16-bit field
// has; a decoder that did not scale a field up to full range would return that field's raw maximum
// instead of 255.
TEST(ImageDecode, Bmp16BitFormsScaleTheirFields) {
  Rgba p(4, 2, 255, 255, 255);
  p.Set(0, 0, 0, 0, 0);
  p.Set(1, 0, 255, 0, 0);
  for (BmpKind k : {BmpKind::Rgb16, BmpKind::BitFields16}) {
    const Bytes f = WriteBmp(p, k);
    CKRVBitmap b;
    ASSERT_TRUE(krvimg::DecodeImage(f.data(), f.size(), b));
    ExpectSame(p, b, 0, false);
  }
}

// JPEG is lossy: blocks of 8 × 8 at quality 100 come back within a few levels.
TEST(ImageDecode, JpegGreyRgbCmykAndProgressive) {
  // Four columns 16 pixels wide: black, white, red, white.
  Rgba p(64, 16, 255, 255, 255);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 64; ++x) {
      if (x < 16) p.Set(x, y, 0, 0, 0);
      else if (x >= 32 && x < 48) p.Set(x, y, 255, 0, 0);
    }
  struct Case {
    JpegKind kind;
    bool progressive;
  } cases[] = {{JpegKind::Gray, false}, {JpegKind::Rgb, false}, {JpegKind::Rgb, true}, {JpegKind::Cmyk, false},
               {JpegKind::Cmyk, true}};
  for (const Case& c : cases) {
    Rgba want = p;
    // For grey JPEG the red channel is copied into green and blue, so the red column is expected
    // as white (255, 255, 255) and the black column stays black.
    if (c.kind == JpegKind::Gray)
      for (int i = 0; i < want.w * want.h; ++i) want.px[4 * i + 1] = want.px[4 * i + 2] = want.px[4 * i];
    const Bytes f = WriteJpeg(want, c.kind, c.progressive);
    EXPECT_EQ(krvimg::DetectFormat(f.data(), f.size()), krvimg::ImageFormat::Jpeg);
    CKRVBitmap b;
    ASSERT_TRUE(krvimg::DecodeImage(f.data(), f.size(), b)) << static_cast<int>(c.kind) << c.progressive;
    EXPECT_EQ(b.IsGray(), c.kind == JpegKind::Gray);
    ASSERT_EQ(b.Width(), want.w);
    ASSERT_EQ(b.Height(), want.h);
    // Colour is subsampled: pixels next to a colour edge are blended, the block centres are not.
    for (int y = 0; y < want.h; ++y)
      for (int x = 4; x < want.w; x += 16)
        for (int k = 0; k < 8; ++k) {
          int r, g, bl, a;
          PixelOf(b, x + k, y, r, g, bl, a);
          const uint8_t* q = want.At(x + k, y);
          ASSERT_NEAR(r, q[0], 24) << x + k << "," << y;
          ASSERT_NEAR(g, q[1], 24) << x + k << "," << y;
          ASSERT_NEAR(bl, q[2], 24) << x + k << "," << y;
        }
  }
}

TEST(ImageDecode, FormatComesFromTheBytes) {
  const Bytes png = WritePng(Bw(), PngKind::Gray);
  const Bytes gif = WriteGif(Bw());
  const Bytes bmp = WriteBmp(Bw(), BmpKind::Rgb24);
  EXPECT_EQ(krvimg::DetectFormat(png.data(), png.size()), krvimg::ImageFormat::Png);
  EXPECT_EQ(krvimg::DetectFormat(gif.data(), gif.size()), krvimg::ImageFormat::Gif);
  EXPECT_EQ(krvimg::DetectFormat(bmp.data(), bmp.size()), krvimg::ImageFormat::Bmp);
  // sizeof counts the trailing NUL, so 12 bytes are passed.
  const uint8_t text[] = "hello world";
  EXPECT_EQ(krvimg::DetectFormat(text, sizeof text), krvimg::ImageFormat::Unknown);
  CKRVImage img;
  EXPECT_FALSE(img.LoadMemory(text, sizeof text));
  // A null pointer with a nonzero size must be refused.
  EXPECT_FALSE(img.LoadMemory(nullptr, 10));
}

// Every prefix of a file is a truncated file: all fail, none leaves a picture behind.
TEST(ImageDecode, TruncatedFilesFailWhole) {
  const Bytes files[] = {WritePng(Colours(W, H, false), PngKind::Rgb), WritePng(Bw(), PngKind::Gray, 1, true),
                         WriteJpeg(Colours(16, 16, false), JpegKind::Rgb),
                         WriteJpeg(Colours(16, 16, false), JpegKind::Rgb, true), WriteGif(Colours(W, H, false)),
                         WriteBmp(Colours(W, H, false), BmpKind::Rgb24), WriteBmp(Colours(W, H, false), BmpKind::Rle8),
                         WriteBmp(Colours(W, H, false), BmpKind::Pal4)};
  for (const Bytes& f : files) {
    CKRVImage img;
    // The whole file must load first, so each failure below comes from the cut alone; the same img
    // is reused, so every failed load must also drop the picture loaded before it.
    ASSERT_TRUE(img.LoadMemory(f.data(), static_cast<uint32_t>(f.size())));
    // GIF's trailer byte and PNG's IEND carry no pixels; every cut before the pixel data ends fails.
    const size_t slack = f[0] == 'G' ? 2 : (f[0] == 0x89 ? 12 : (f[0] == 0xFF ? 2 : 0));
    // Every length from 1 to 64 covers the headers byte by byte, after which lengths step by 7
    // (64, 71, 78 …).
    for (size_t n = 1; n + slack < f.size(); n += (n < 64 ? 1 : 7)) {
      EXPECT_FALSE(img.LoadMemory(f.data(), static_cast<uint32_t>(n))) << krvimg::FormatName(
          krvimg::DetectFormat(f.data(), f.size())) << " cut at " << n << " of " << f.size();
      EXPECT_FALSE(img.IsValid());
      EXPECT_EQ(img.GetWidth(), 0);
    }
  }
}

TEST(ImageDecode, CorruptDataFails) {
  Bytes png = WritePng(Colours(W, H, false), PngKind::Rgb);
  // The flipped byte is the middle one of the file, which the comment says lies inside the image
  // data.
  png[png.size() / 2] ^= 0x5A;  // breaks the IDAT checksum
  Bytes jpeg = WriteJpeg(Colours(16, 16, false), JpegKind::Rgb);
  // The search starts after the 2-byte start marker and looks for FF DA, the start-of-scan marker.
  size_t sos = 2;
  while (sos + 4 < jpeg.size() && !(jpeg[sos] == 0xFF && jpeg[sos + 1] == 0xDA)) ++sos;
  // The scan data begins after the 2 marker bytes plus the big-endian segment length, which counts
  // its own two length bytes.
  const size_t scan = sos + 2 + ((jpeg[sos + 2] << 8) | jpeg[sos + 3]);
  ASSERT_LT(scan + 6, jpeg.size());
  // The marker is written two bytes into the entropy-coded data.
  jpeg[scan + 2] = 0xFF;  // a restart marker where none may stand
  jpeg[scan + 3] = 0xD5;
  CKRVImage img;
  EXPECT_FALSE(img.LoadMemory(png.data(), static_cast<uint32_t>(png.size())));
  EXPECT_FALSE(img.LoadMemory(jpeg.data(), static_cast<uint32_t>(jpeg.size())));
}

// Sizes stated in the header beyond the limits are refused before any pixel buffer exists.
TEST(ImageDecode, OversizedHeadersAreRefused) {
  auto setBe32 = [](Bytes& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v >> 24);
    b[at + 1] = static_cast<uint8_t>(v >> 16);
    b[at + 2] = static_cast<uint8_t>(v >> 8);
    b[at + 3] = static_cast<uint8_t>(v);
  };
  auto setLe = [](Bytes& b, size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  struct Case {
    const char* name;
    Bytes file;
  };
  std::vector<Case> cases;
  {
    // In PNG, width and height are big-endian at bytes 16 and 20 of the header chunk, right after
    // the 8-byte signature and the chunk's length and type.
    Bytes f = WritePng(Bw(), PngKind::Gray);  // 6000 × 6000 = 36 megapixels
    setBe32(f, 16, 6000);
    setBe32(f, 20, 6000);
    cases.push_back({"png 6000x6000", f});
  }
  {
    Bytes f = WriteBmp(Bw(), BmpKind::Rgb24);
    // BMP stores width at byte 18 and height at byte 22, little-endian.
    setLe(f, 18, 65536, 4);
    cases.push_back({"bmp 65536 wide", f});
    Bytes g = WriteBmp(Bw(), BmpKind::Rgb24);
    setLe(g, 18, 40000, 4);
    setLe(g, 22, 40000, 4);
    cases.push_back({"bmp 40000x40000", g});
    Bytes t = WriteBmp(Bw(), BmpKind::Rgb24);
    setLe(t, 22, 0x80000000u, 4);  // the most negative height
    cases.push_back({"bmp INT_MIN rows", t});
  }
  {
    Bytes f = WriteGif(Bw());
    // GIF's logical screen width and height are little-endian at bytes 6 and 8.
    setLe(f, 6, 65535, 2);
    setLe(f, 8, 65535, 2);
    // The image descriptor follows the screen descriptor and the global colour map.
    const size_t desc = 13 + 3 * (size_t{2} << (f[10] & 7));
    ASSERT_EQ(f[desc], 0x2C);
    // The image descriptor's width and height follow its separator and its left and top positions.
    setLe(f, desc + 5, 65535, 2);
    setLe(f, desc + 7, 65535, 2);
    cases.push_back({"gif 65535x65535", f});
  }
  {
    Bytes f = WriteJpeg(Colours(16, 16, false), JpegKind::Rgb);
    // The frame header (FF C0) holds height at i+5 and width at i+7, each big-endian; 0xFFDC is
    // 65500.
    for (size_t i = 2; i + 9 < f.size(); ++i)
      if (f[i] == 0xFF && f[i + 1] == 0xC0) {
        f[i + 5] = 0xFF;  // height 65500
        f[i + 6] = 0xDC;
        f[i + 7] = 0xFF;  // width 65500
        f[i + 8] = 0xDC;
        break;
      }
    cases.push_back({"jpeg 65500x65500", f});
  }
  // Refused from the header: the peak memory of the process does not grow by a picture's worth
  // (a 6000 × 6000 picture alone would take 144 MB).
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  for (const Case& c : cases) {
    CKRVImage img;
    EXPECT_FALSE(img.LoadMemory(c.file.data(), static_cast<uint32_t>(c.file.size()))) << c.name;
    EXPECT_FALSE(img.IsValid()) << c.name;
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // On Linux ru_maxrss is in kilobytes, so peak memory may grow by less than 32 MB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << "kB";
  // 65535 × 512 is 33,553,920 pixels and is allowed; 8193 × 4097 is 33,566,721 pixels and is
  // refused.
  EXPECT_TRUE(krvimg::SizeAllowed(65535, 512));
  EXPECT_FALSE(krvimg::SizeAllowed(65536, 1));
  EXPECT_FALSE(krvimg::SizeAllowed(8193, 4097));
}

TEST(ImageDecode, GifTransparentIndexBecomesAlpha) {
  Rgba p = Bw();
  p.Set(0, 0, 0, 0, 0, 0);
  const Bytes f = WriteGif(p);
  CKRVBitmap b;
  ASSERT_TRUE(krvimg::DecodeImage(f.data(), f.size(), b));
  ASSERT_TRUE(b.HasAlpha());
  int r, g, bl, a;
  PixelOf(b, 0, 0, r, g, bl, a);
  EXPECT_EQ(a, 0);
  // A pixel left untouched by the writer must stay opaque.
  PixelOf(b, 3, 0, r, g, bl, a);
  EXPECT_EQ(a, 255);
}

TEST(ImageDecode, LoadReadsAFileAndRefusesAMissingOne) {
  const Bytes f = WritePng(Bw(), PngKind::Gray);
  // mkstemp replaces the trailing XXXXXX in name in place and opens the new file.
  char name[] = "/tmp/krv-image-test-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
  close(fd);
  CKRVImage img;
  EXPECT_TRUE(img.Load(XStringW::FromUtf8(name), true));
  EXPECT_EQ(img.GetWidth(), W);
  EXPECT_EQ(img.GetHeight(), H);
  // Loading the removed file must fail and also clear the picture of the earlier successful load.
  unlink(name);
  EXPECT_FALSE(img.Load(XStringW::FromUtf8(name), true));
  EXPECT_FALSE(img.IsValid());
}

}  // namespace
