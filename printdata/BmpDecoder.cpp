// BmpDecoder.cpp — Windows and OS/2 bitmap files: 1, 4, 8, 16, 24 and 32 bits per pixel,
// RLE4 and RLE8, bit fields (also with an alpha mask), bottom-up and top-down rows.
// Every size and offset is checked against the bytes present before it is used.
#include <algorithm>
#include <cstring>
#include <vector>

#include "printdata/ImageDecoder.h"
#include "printdata/ImageDecoderPriv.h"

namespace krvimg {

namespace {

// Values of the info header's compression field; only kAlphaBitFields adds a fourth, alpha, mask
// to the three colour masks.
constexpr uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3, kAlphaBitFields = 6;

// Little-endian reads; callers check that the bytes read lie inside the buffer.
inline uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Palette entries split into channels; count is how many entries were read, and DecodeBmp maps any
// index at or above it to entry 0.
struct Palette {
  uint8_t b[256], g[256], r[256];
  int count = 0;
};

// One colour mask: shift to its lowest bit and scale of its value to 0..255.
struct Mask {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t max = 0;
  // The shift is the position of the lowest set bit and max is the mask moved down to bit 0, e.g.
  // 0x03E0 gives shift 5 and max 0x1F.
  void Set(uint32_t m) {
    mask = m;
    shift = 0;
    max = 0;
    if (m == 0) return;
    while (((m >> shift) & 1u) == 0) ++shift;
    max = m >> shift;
  }
  // Scales the masked value linearly to 0..255: with max 31, 31 gives 255 and 16 gives 16*255/31 =
  // 131; the 64-bit product keeps a 32-bit max from overflowing.
  uint8_t Get(uint32_t px) const {
    if (mask == 0 || max == 0) return 0;
    const uint64_t v = (px & mask) >> shift;
    return static_cast<uint8_t>(v * 255 / max);
  }
};

// Decodes an RLE8/RLE4 stream into one palette index per pixel (rows bottom-up as stored).
// False when the stream is corrupt or ends before its end-of-bitmap code.
bool DecodeRle(const uint8_t* p, size_t n, int w, int h, bool four, Bytes& idx) {
  // Zero-filled, so pixels skipped by a delta or an early end of line keep index 0.
  idx.assign(static_cast<size_t>(w) * h, 0);
  int x = 0, y = 0;
  size_t i = 0;
  auto put = [&](uint8_t v) {
    // Pixels past the right or bottom edge are dropped, but x still advances so later codes stay
    // aligned.
    if (x < w && y < h) idx[static_cast<size_t>(y) * w + x] = v;
    ++x;
  };
  while (i + 1 < n) {
    const uint8_t count = p[i], value = p[i + 1];
    i += 2;
    if (count > 0) {
      // In RLE4 the value byte holds two indices used alternately, high nibble first: count 5 with
      // 0x12 gives 1,2,1,2,1.
      for (int k = 0; k < count; ++k) put(four ? ((k & 1) ? (value & 0x0F) : (value >> 4)) : value);
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      ++y;
    } else if (value == 1) {  // end of bitmap
      return true;
    } else if (value == 2) {  // delta
      // A delta needs its two offset bytes.
      if (i + 1 >= n) return false;
      x += p[i];
      y += p[i + 1];
      i += 2;
    } else {  // absolute run of value pixels, padded to a 16-bit boundary
      // An RLE4 run of value pixels takes ceil(value/2) bytes: 5 pixels take 3 bytes, padded to 4.
      const size_t bytes = four ? (value + 1u) / 2 : value;
      const size_t padded = (bytes + 1) & ~static_cast<size_t>(1);
      if (padded > n - i) return false;
      for (int k = 0; k < value; ++k) put(four ? ((k & 1) ? (p[i + k / 2] & 0x0F) : (p[i + k / 2] >> 4)) : p[i + k]);
      i += padded;
    }
    // y may reach h, so a last end-of-line before the end-of-bitmap code is accepted.
    if (y > h) return false;
  }
  return false;  // ran out before the end-of-bitmap code
}

}  // namespace

bool DecodeBmp(const uint8_t* bytes, size_t length, CKRVBitmap& out) {
  out.Release();
  // 26 bytes are the 14-byte file header plus the smallest, 12-byte, core header.
  if (bytes == nullptr || length < 26 || bytes[0] != 'B' || bytes[1] != 'M') return false;
  const uint32_t offBits = U32(bytes + 10);
  const uint32_t hdrSize = U32(bytes + 14);
  // length is at least 26 here, so length - 14 cannot wrap.
  if (hdrSize < 12 || hdrSize > length - 14) return false;
  const uint8_t* h = bytes + 14;

  int64_t width = 0, height = 0;
  int bpp = 0;
  uint32_t compression = kRgb, clrUsed = 0;
  int paletteEntry = 4;
  if (hdrSize == 12) {  // OS/2 core header
    width = U16(h + 4);
    // The core header's height is signed 16-bit; a negative value means top-down rows.
    height = static_cast<int16_t>(U16(h + 6));
    bpp = U16(h + 10);
    paletteEntry = 3;
  } else {
    if (hdrSize < 40) return false;
    width = static_cast<int32_t>(U32(h + 4));
    height = static_cast<int32_t>(U32(h + 8));
    bpp = U16(h + 14);
    compression = U32(h + 16);
    // A zero colour count means the full 2^bpp palette.
    clrUsed = U32(h + 32);
  }
  const bool topDown = height < 0;
  // Negation is done in int64, so even the lowest 32-bit height fits.
  if (topDown) height = -height;
  if (!SizeAllowed(width, height)) return false;
  const int w = static_cast<int>(width), hgt = static_cast<int>(height);

  // Colour masks.
  Mask red, green, blue, alpha;
  size_t afterHeader = 14 + hdrSize;
  const bool fields = compression == kBitFields || compression == kAlphaBitFields;
  if (fields) {
    if (bpp != 16 && bpp != 32) return false;
    const uint8_t* m = nullptr;
    // Headers of 52 bytes or more hold the masks at offset 40; shorter ones are followed by 12
    // mask bytes, or 16 with alpha.
    if (hdrSize >= 52) {
      m = h + 40;
    } else {
      const size_t count = compression == kAlphaBitFields ? 16 : 12;
      if (count > length - afterHeader) return false;
      m = bytes + afterHeader;
      afterHeader += count;
    }
    red.Set(U32(m));
    green.Set(U32(m + 4));
    blue.Set(U32(m + 8));
    if (hdrSize >= 56 || compression == kAlphaBitFields) alpha.Set(U32(m + 12));
  } else if (compression == kRgb && bpp == 16) {
    // Uncompressed 16-bit pixels use 5-5-5 bits.
    red.Set(0x7C00);
    green.Set(0x03E0);
    blue.Set(0x001F);
  } else if (compression == kRle8) {
    // RLE data is taken only as bottom-up rows.
    if (bpp != 8 || topDown) return false;
  } else if (compression == kRle4) {
    if (bpp != 4 || topDown) return false;
  } else if (compression != kRgb) {
    return false;
  }
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return false;

  // Palette.
  Palette pal{};
  bool grayPalette = false;
  if (bpp <= 8) {
    // Example: 8 bpp, clrUsed 0, 40-byte header, offBits 1078: count 256, avail 1078 - 54 = 1024,
    // 1024 / 4 = 256 entries.
    uint32_t count = clrUsed ? clrUsed : (1u << bpp);
    count = std::min<uint32_t>(count, 1u << bpp);
    const size_t avail = offBits > afterHeader ? std::min<size_t>(offBits, length) - afterHeader : 0;
    count = std::min<uint32_t>(count, static_cast<uint32_t>(avail / paletteEntry));
    if (count == 0) return false;
    pal.count = static_cast<int>(count);
    grayPalette = true;
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* e = bytes + afterHeader + static_cast<size_t>(i) * paletteEntry;
      pal.b[i] = e[0];
      pal.g[i] = e[1];
      pal.r[i] = e[2];
      // Only a palette whose entries all have equal channels yields a Gray8 bitmap.
      if (e[0] != e[1] || e[1] != e[2]) grayPalette = false;
    }
  }

  if (offBits >= length) return false;
  const uint8_t* data = bytes + offBits;
  const size_t dataLen = length - offBits;

  Bytes rleIndex;
  const bool rle = compression == kRle8 || compression == kRle4;
  // Rows are padded to 4 bytes: width 3 at 24 bpp gives (72 + 31) / 32 * 4 = 12.
  const size_t stride = ((static_cast<size_t>(w) * bpp + 31) / 32) * 4;
  if (rle) {
    if (!DecodeRle(data, dataLen, w, hgt, compression == kRle4, rleIndex)) return false;
  } else if (stride * static_cast<size_t>(hgt) > dataLen) {
    return false;  // truncated
  }

  const bool useAlpha = alpha.mask != 0;
  if (!out.Create(w, hgt, grayPalette ? PixelFormat::Gray8 : PixelFormat::Bgra32, useAlpha && !grayPalette))
    return false;
  for (int y = 0; y < hgt; ++y) {
    // A bottom-up file stores the image's last row first; RLE indices are read with the same
    // stored row order.
    const int dstY = topDown ? y : hgt - 1 - y;  // stored row y
    uint8_t* dst = out.Row(dstY);
    const uint8_t* src = rle ? nullptr : data + stride * static_cast<size_t>(y);
    for (int x = 0; x < w; ++x) {
      uint32_t index = 0;
      if (rle) {
        index = rleIndex[static_cast<size_t>(y) * w + x];
      } else if (bpp <= 8) {
        const size_t bit = static_cast<size_t>(x) * bpp;
        // The leftmost pixel sits in the high bits: at 4 bpp, x = 1 is bit 4, shift 8 - 4 - 4 = 0,
        // the low nibble.
        index = (src[bit / 8] >> (8 - bpp - static_cast<int>(bit % 8))) & ((1u << bpp) - 1);
      }
      if (bpp <= 8) {
        if (static_cast<int>(index) >= pal.count) index = 0;
        if (grayPalette) {
          // All three channels are equal, so green serves as the gray level.
          dst[x] = pal.g[index];
        } else {
          dst[4 * x] = pal.b[index];
          dst[4 * x + 1] = pal.g[index];
          dst[4 * x + 2] = pal.r[index];
          dst[4 * x + 3] = 0xFF;
        }
        continue;
      }
      uint8_t* px = dst + 4 * static_cast<size_t>(x);
      if (bpp == 24) {
        px[0] = src[3 * x];
        px[1] = src[3 * x + 1];
        px[2] = src[3 * x + 2];
        px[3] = 0xFF;
      } else if (bpp == 32 && !fields) {
        px[0] = src[4 * x];
        px[1] = src[4 * x + 1];
        px[2] = src[4 * x + 2];
        px[3] = 0xFF;  // the fourth byte of a plain 32-bit file is not alpha
      } else {
        // Covers 16-bit pixels (bit fields or the 5-5-5 default) and 32-bit bit-field pixels.
        const uint32_t v = bpp == 16 ? U16(src + 2 * x) : U32(src + 4 * x);
        px[0] = blue.Get(v);
        px[1] = green.Get(v);
        px[2] = red.Get(v);
        px[3] = useAlpha ? alpha.Get(v) : 0xFF;
      }
    }
  }
  // Drops the alpha flag when every alpha byte came out 0xFF.
  KeepAlphaOnlyIfUsed(out);
  return true;
}

}  // namespace krvimg
