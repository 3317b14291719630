// PosImage.cpp — pixel rules, row packing, run-length coding and LZMA band packing.
#include "printdata/PosImage.h"

#include <algorithm>
#include <chrono>

#include "common/KRVLog.h"
#include "printdata/LzmaPacker.h"

namespace {

constexpr int kLog = krvtrace::kGeneralChannel;

// Makes room for n more bytes, growing geometrically. False when the queue cannot grow.
bool Reserve(CKRVQueue& q, uint32_t n) {
  const uint32_t len = q.GetLength();
  // Refuses growth that would take the length past 0x7FFFFFFF, written so the sum cannot overflow.
  if (n > 0x7FFFFFFFu - len) return false;
  if (q.GetCapacity() - len >= n) return true;
  try {
    // Passing the larger of n and the current length asks for at least as much again as the queue
    // already holds.
    q.Grow(std::max(n, len));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Colour channels and alpha of the pixels of one row, whatever the layout.
struct RowReader {
  // bmp and y must stay declared before row, alpha, gray and hasAlpha, whose initialisers read
  // them in declaration order.
  const krvimg::CKRVBitmap& bmp;
  int y;
  const uint8_t* row = bmp.Row(y);
  const uint8_t* alpha = bmp.AlphaRow(y);
  bool gray = bmp.IsGray();
  bool hasAlpha = bmp.HasAlpha();

  void Get(int x, int& r, int& g, int& b, int& a) const {
    if (gray) {
      // A grey pixel gives the same value for all three channels. Alpha comes from the separate
      // alpha plane, or 255 when there is none.
      r = g = b = row[x];
      a = alpha ? alpha[x] : 255;
    } else {
      // Colour pixels are 4 bytes in B, G, R, A order. Alpha is ignored, and treated as 255, when
      // the bitmap has none.
      const uint8_t* p = row + static_cast<size_t>(x) * 4;
      b = p[0];
      g = p[1];
      r = p[2];
      a = hasAlpha ? p[3] : 255;
    }
  }
};

}  // namespace

// y1000 is luminance scaled by 1000 (0..255000). The first bound it reaches picks the level, so
// near-white (≥ 250000) gives 0 and anything below 11000 gives 15. Example: 200000 passes 181000
// first and gives 6.
int CPosImage::GrayLevel(int y1000) {
  static const int kBounds[] = {250, 219, 181, 151, 121, 91, 61, 41, 31, 21, 11};
  static const int kLevels[] = {0, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  for (int i = 0; i < 11; ++i)
    if (y1000 >= kBounds[i] * 1000) return kLevels[i];
  return 15;
}

bool CPosImage::PackTwoColour(int threshold, XPackedImage& out) const {
  const krvimg::CKRVBitmap& bmp = GetBitmap();
  if (!bmp.IsValid() || !out.Create(bmp.Width(), bmp.Height(), 2)) return false;
  for (int y = 0; y < bmp.Height(); ++y) {
    RowReader rd{bmp, y};
    uint8_t* p1 = out.Row(0, y);
    uint8_t* p2 = out.Row(1, y);
    for (int x = 0; x < bmp.Width(); ++x) {
      int r, g, b, a;
      rd.Get(x, r, g, b, a);
      if (a == 0 || !Prints(r, g, b, threshold)) continue;
      // Pure black goes to plane 0 and every other printing colour to plane 1. Bits are MSB first,
      // so x = 10 sets 0x20 in byte 1.
      uint8_t* plane = (r == 0 && g == 0 && b == 0) ? p1 : p2;
      plane[x >> 3] |= 0x80 >> (x & 7);
    }
  }
  return true;
}

bool CPosImage::PackGray16(XPackedImage& out) const {
  const krvimg::CKRVBitmap& bmp = GetBitmap();
  if (!bmp.IsValid() || !out.Create(bmp.Width(), bmp.Height(), 4)) return false;
  // Levels of grey values are looked up; colour pixels compute Y in thousandths.
  uint8_t grayLut[256];
  // 299 + 587 + 114 = 1000, so grey value v has Y1000 = 1000 × v, and the table equals the colour
  // path for grey pixels.
  for (int v = 0; v < 256; ++v) grayLut[v] = static_cast<uint8_t>(GrayLevel(v * 1000));
  for (int y = 0; y < bmp.Height(); ++y) {
    RowReader rd{bmp, y};
    uint8_t* planes[4] = {out.Row(0, y), out.Row(1, y), out.Row(2, y), out.Row(3, y)};
    for (int x = 0; x < bmp.Width(); ++x) {
      int r, g, b, a;
      rd.Get(x, r, g, b, a);
      if (a == 0) continue;
      const int level = rd.gray ? grayLut[r] : GrayLevel(299 * r + 587 * g + 114 * b);
      if (level == 0) continue;
      const uint8_t bit = static_cast<uint8_t>(0x80 >> (x & 7));
      // The 4-bit level is spread over the planes with its highest bit in plane 0. Example: level
      // 6 (0110) sets planes 1 and 2.
      for (int j = 0; j < 4; ++j)
        if (level & (8 >> j)) planes[j][x >> 3] |= bit;
    }
  }
  return true;
}

bool CPosImage::PackColumnColours(int threshold, XPackedImage& out) const {
  const krvimg::CKRVBitmap& bmp = GetBitmap();
  if (!bmp.IsValid() || !out.Create(bmp.Width(), bmp.Height(), 2)) return false;
  for (int y = 0; y < bmp.Height(); ++y) {
    RowReader rd{bmp, y};
    uint8_t* first = out.Row(0, y);
    uint8_t* second = out.Row(1, y);
    for (int x = 0; x < bmp.Width(); ++x) {
      int r, g, b, a;
      rd.Get(x, r, g, b, a);
      if (a == 0) continue;
      // If the darkest channel is not below the threshold, the pixel is light and is skipped. If
      // every channel is at or below the threshold, the pixel is dark and goes to the first plane.
      // A pixel with a light channel goes to the second plane.
      const int lo = std::min(r, std::min(g, b)), hi = std::max(r, std::max(g, b));
      if (lo >= threshold) continue;
      uint8_t* plane = hi <= threshold ? first : second;
      plane[x >> 3] |= 0x80 >> (x & 7);
    }
  }
  return true;
}

// Only 00 and FF bytes are run-coded, as the byte followed by a count of 1-255; other bytes are
// copied. Example: 00 00 00 7A FF becomes 00 03 7A FF 01. An isolated 00 or FF doubles, so 2n is
// the worst case reserved.
uint32_t CPosImage::RunLengthEncode(const uint8_t* src, uint32_t n, CKRVQueue& out) {
  if (src == nullptr || n == 0) return 0;
  if (n > 0x3FFFFFFFu || !Reserve(out, 2 * n)) return 0;
  uint8_t chunk[4096];
  uint32_t used = 0, total = 0;
  for (uint32_t i = 0; i < n;) {
    // A flush happens while fewer than 2 bytes are free, so a byte-and-count pair is never split
    // across chunks.
    if (used + 2 > sizeof chunk) {
      total += out.Append(chunk, used);
      used = 0;
    }
    const uint8_t c = src[i];
    if (c != 0x00 && c != 0xFF) {
      chunk[used++] = c;
      ++i;
      continue;
    }
    uint32_t run = 1;
    while (i + run < n && run < 255 && src[i + run] == c) ++run;
    chunk[used++] = c;
    chunk[used++] = static_cast<uint8_t>(run);
    i += run;
  }
  total += out.Append(chunk, used);
  return total;
}

uint32_t CPosImage::CreateLzmaImageData(CLzmaPacker& packer, int rows, int bytesPerRow, const uint8_t* band,
                                        CKRVQueue& out) {
  const auto start = std::chrono::steady_clock::now();
  uint8_t head[8];
  // The 8-byte raster header is packed together with the band as one LZMA block, so its unpacked
  // size covers both.
  if (CKRVDeviceLanguage::RasterImageHeader(head, rows, bytesPerRow) == 0) return 0;
  const uint64_t size = static_cast<uint64_t>(rows) * static_cast<uint64_t>(bytesPerRow);
  if (size > 0x7FFFFFFFu) return 0;
  // Returns 0 on any packing failure. Otherwise it returns the packed length, header included,
  // appended to out.
  const uint32_t packed = packer.Pack(head, 8, band, static_cast<uint32_t>(size), out);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  krvtrace::Info(kLog, "CPosImage::CreateLzmaImageData", __LINE__, "rows %d, %d bytes per row: %u -> %u bytes",
                 rows, bytesPerRow, static_cast<uint32_t>(size + 8), packed);
  krvtrace::Info(kLog, "XDiff::TimeTrace", __LINE__, "*************** make one size %u : %d ms",
                 static_cast<uint32_t>(size + 8), static_cast<int>(ms));
  return packed;
}
