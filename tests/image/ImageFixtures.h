// ImageFixtures.h — small picture files written in the tests with the same libraries the
// decoders use (PNG, JPEG, GIF) and by hand (BMP), so no binary fixture is stored.
#pragma once

#include <cstdio>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace imgtest {

using Bytes = std::vector<uint8_t>;

// A picture as red, green, blue, alpha bytes.
struct Rgba {
  int w = 0, h = 0;
  std::vector<uint8_t> px;
  Rgba() = default;
  Rgba(int width, int height, uint8_t r = 255, uint8_t g = 255, uint8_t b = 255, uint8_t a = 255)
      : w(width), h(height), px(static_cast<size_t>(width) * height * 4) {
    for (size_t i = 0; i < px.size(); i += 4) {
      px[i] = r;
      px[i + 1] = g;
      px[i + 2] = b;
      px[i + 3] = a;
    }
  }
  uint8_t* At(int x, int y) { return px.data() + (static_cast<size_t>(y) * w + x) * 4; }
  const uint8_t* At(int x, int y) const { return px.data() + (static_cast<size_t>(y) * w + x) * 4; }
  void Set(int x, int y, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    uint8_t* p = At(x, y);
    p[0] = r;
    p[1] = g;
    p[2] = b;
    p[3] = a;
  }
};

// A test pattern: black checks of 3 × 3 on white, a grey ramp row band at the bottom.
inline Rgba Pattern(int w, int h) {
  Rgba p(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (((x / 3) + (y / 3)) % 2 == 0) p.Set(x, y, 0, 0, 0);
    }
  return p;
}

// --- PNG ----------------------------------------------------------------------------------------
enum class PngKind { Gray, GrayAlpha, Rgb, Rgba, Palette };

inline void PngWrite(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
inline void PngFlush(png_structp) {}

// Writes pic as PNG of the given kind and bit depth (grey kinds take the red channel; palette
// pictures may have at most 256 colours; depths below 8 for grey and palette only).
// trnsGray ≥ 0 writes a tRNS chunk for that grey value (Gray kind) or marks palette entries
// with alpha below 255 (Palette kind, automatically).
inline Bytes WritePng(const Rgba& pic, PngKind kind, int depth = 8, bool interlace = false, int trnsGray = -1) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("png write");
  }
  png_set_write_fn(png, &out, PngWrite, PngFlush);
  int type = PNG_COLOR_TYPE_GRAY;
  int channels = 1;
  switch (kind) {
    case PngKind::Gray: type = PNG_COLOR_TYPE_GRAY; channels = 1; break;
    case PngKind::GrayAlpha: type = PNG_COLOR_TYPE_GRAY_ALPHA; channels = 2; break;
    case PngKind::Rgb: type = PNG_COLOR_TYPE_RGB; channels = 3; break;
    case PngKind::Rgba: type = PNG_COLOR_TYPE_RGB_ALPHA; channels = 4; break;
    case PngKind::Palette: type = PNG_COLOR_TYPE_PALETTE; channels = 1; break;
  }
  png_set_IHDR(png, info, pic.w, pic.h, depth, type, interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette;
  std::vector<png_byte> alphas;
  std::vector<uint32_t> colours;
  std::vector<uint8_t> index(static_cast<size_t>(pic.w) * pic.h);
  if (kind == PngKind::Palette) {
    for (int i = 0; i < pic.w * pic.h; ++i) {
      const uint8_t* p = pic.px.data() + 4 * i;
      const uint32_t c = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
      size_t k = 0;
      while (k < colours.size() && colours[k] != c) ++k;
      if (k == colours.size()) colours.push_back(c);
      index[i] = static_cast<uint8_t>(k);
    }
    bool anyAlpha = false;
    for (uint32_t c : colours) {
      palette.push_back(png_color{static_cast<png_byte>(c), static_cast<png_byte>(c >> 8),
                                  static_cast<png_byte>(c >> 16)});
      alphas.push_back(static_cast<png_byte>(c >> 24));
      anyAlpha |= (c >> 24) != 255;
    }
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    if (anyAlpha) png_set_tRNS(png, info, alphas.data(), static_cast<int>(alphas.size()), nullptr);
  }
  if (kind == PngKind::Gray && trnsGray >= 0) {
    png_color_16 t{};
    t.gray = static_cast<png_uint_16>(trnsGray);
    png_set_tRNS(png, info, nullptr, 0, &t);
  }
  png_write_info(png, info);
  if (depth == 16) png_set_swap(png);  // rows below are written little-endian 16-bit
  const int bytesPerSample = depth == 16 ? 2 : 1;
  const size_t rowBytes = png_get_rowbytes(png, info);
  std::vector<Bytes> rows(pic.h, Bytes(rowBytes, 0));
  for (int y = 0; y < pic.h; ++y) {
    Bytes& r = rows[y];
    for (int x = 0; x < pic.w; ++x) {
      const uint8_t* p = pic.At(x, y);
      uint32_t samples[4];
      int n = channels;
      if (kind == PngKind::Palette) {
        samples[0] = index[static_cast<size_t>(y) * pic.w + x];
      } else if (kind == PngKind::Gray || kind == PngKind::GrayAlpha) {
        samples[0] = p[0];
        samples[1] = p[3];
      } else {
        samples[0] = p[0];
        samples[1] = p[1];
        samples[2] = p[2];
        samples[3] = p[3];
      }
      if (depth < 8) {
        const uint32_t v = kind == PngKind::Palette ? samples[0] : (samples[0] >> (8 - depth));
        const size_t bit = static_cast<size_t>(x) * depth;
        r[bit / 8] |= static_cast<uint8_t>(v << (8 - depth - bit % 8));
        continue;
      }
      for (int c = 0; c < n; ++c) {
        const size_t at = (static_cast<size_t>(x) * n + c) * bytesPerSample;
        if (depth == 16) {
          const uint32_t v = samples[c] * 257;
          r[at] = static_cast<uint8_t>(v);
          r[at + 1] = static_cast<uint8_t>(v >> 8);
        } else {
          r[at] = static_cast<uint8_t>(samples[c]);
        }
      }
    }
  }
  std::vector<png_bytep> ptrs;
  for (Bytes& r : rows) ptrs.push_back(r.data());
  png_write_image(png, ptrs.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// --- JPEG ---------------------------------------------------------------------------------------
enum class JpegKind { Gray, Rgb, Cmyk };

inline Bytes WriteJpeg(const Rgba& pic, JpegKind kind, bool progressive = false, int quality = 100) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = pic.w;
  c.image_height = pic.h;
  c.input_components = kind == JpegKind::Gray ? 1 : (kind == JpegKind::Cmyk ? 4 : 3);
  c.in_color_space = kind == JpegKind::Gray ? JCS_GRAYSCALE : (kind == JpegKind::Cmyk ? JCS_CMYK : JCS_RGB);
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  Bytes row(static_cast<size_t>(pic.w) * c.input_components);
  while (c.next_scanline < c.image_height) {
    const int y = static_cast<int>(c.next_scanline);
    for (int x = 0; x < pic.w; ++x) {
      const uint8_t* p = pic.At(x, y);
      if (kind == JpegKind::Gray) {
        row[x] = p[0];
      } else if (kind == JpegKind::Rgb) {
        row[3 * x] = p[0];
        row[3 * x + 1] = p[1];
        row[3 * x + 2] = p[2];
      } else {  // CMYK with K = 0, stored inverted as files with the Adobe marker are
        row[4 * x] = p[0];
        row[4 * x + 1] = p[1];
        row[4 * x + 2] = p[2];
        row[4 * x + 3] = 255;
      }
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes out(mem, mem + size);
  free(mem);
  return out;
}

// --- GIF ----------------------------------------------------------------------------------------
inline int GifWrite(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

// Writes pic (at most 255 opaque colours; alpha 0 pixels become the transparent index).
inline Bytes WriteGif(const Rgba& pic, bool interlace = false) {
  std::vector<uint32_t> colours;
  std::vector<GifPixelType> index(static_cast<size_t>(pic.w) * pic.h);
  bool transparent = false;
  for (int i = 0; i < pic.w * pic.h; ++i) {
    const uint8_t* p = pic.px.data() + 4 * i;
    if (p[3] == 0) {
      transparent = true;
      continue;
    }
    const uint32_t c = p[0] | (p[1] << 8) | (p[2] << 16);
    size_t k = 0;
    while (k < colours.size() && colours[k] != c) ++k;
    if (k == colours.size()) colours.push_back(c);
    index[i] = static_cast<GifPixelType>(k);
  }
  const int transIndex = static_cast<int>(colours.size());
  if (transparent) {
    for (int i = 0; i < pic.w * pic.h; ++i)
      if (pic.px[4 * i + 3] == 0) index[i] = static_cast<GifPixelType>(transIndex);
  }
  int mapSize = 2;
  while (mapSize < transIndex + 1) mapSize *= 2;
  ColorMapObject* map = GifMakeMapObject(mapSize, nullptr);
  for (size_t k = 0; k < colours.size(); ++k) {
    map->Colors[k].Red = static_cast<GifByteType>(colours[k]);
    map->Colors[k].Green = static_cast<GifByteType>(colours[k] >> 8);
    map->Colors[k].Blue = static_cast<GifByteType>(colours[k] >> 16);
  }
  Bytes out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, GifWrite, &err);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, pic.w, pic.h, 8, 0, map);
  if (transparent) {
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = transIndex;
    GifByteType ext[4];
    const size_t n = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
  }
  EGifPutImageDesc(gif, 0, 0, pic.w, pic.h, interlace, nullptr);
  static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < (interlace ? 4 : 1); ++pass)
    for (int y = interlace ? kStart[pass] : 0; y < pic.h; y += interlace ? kStep[pass] : 1)
      EGifPutLine(gif, index.data() + static_cast<size_t>(y) * pic.w, pic.w);
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

// --- BMP ----------------------------------------------------------------------------------------
inline void Put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(Bytes& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

enum class BmpKind { Pal1, Pal4, Pal8, Rle4, Rle8, Rgb16, BitFields16, Rgb24, Rgb32, BitFields32Alpha };

// Writes pic as BMP. Palette kinds collect the picture's colours (at most 2, 16 or 256).
inline Bytes WriteBmp(const Rgba& pic, BmpKind kind, bool topDown = false) {
  const bool rle = kind == BmpKind::Rle4 || kind == BmpKind::Rle8;
  int bpp = 24;
  switch (kind) {
    case BmpKind::Pal1: bpp = 1; break;
    case BmpKind::Pal4: case BmpKind::Rle4: bpp = 4; break;
    case BmpKind::Pal8: case BmpKind::Rle8: bpp = 8; break;
    case BmpKind::Rgb16: case BmpKind::BitFields16: bpp = 16; break;
    case BmpKind::Rgb24: bpp = 24; break;
    case BmpKind::Rgb32: case BmpKind::BitFields32Alpha: bpp = 32; break;
  }
  std::vector<uint32_t> colours;
  std::vector<uint8_t> index(static_cast<size_t>(pic.w) * pic.h);
  if (bpp <= 8) {
    for (int i = 0; i < pic.w * pic.h; ++i) {
      const uint8_t* p = pic.px.data() + 4 * i;
      const uint32_t c = p[2] | (p[1] << 8) | (p[0] << 16);
      size_t k = 0;
      while (k < colours.size() && colours[k] != c) ++k;
      if (k == colours.size()) colours.push_back(c);
      index[i] = static_cast<uint8_t>(k);
    }
  }
  const size_t stride = ((static_cast<size_t>(pic.w) * bpp + 31) / 32) * 4;
  Bytes pixels;
  for (int row = 0; row < pic.h; ++row) {
    const int y = topDown ? row : pic.h - 1 - row;
    const uint8_t* idx = index.data() + static_cast<size_t>(y) * pic.w;
    if (rle) {
      // Runs of equal indices (at most 255), end of line after each row.
      for (int x = 0; x < pic.w;) {
        int n = 1;
        while (x + n < pic.w && n < 255 && idx[x + n] == idx[x]) ++n;
        pixels.push_back(static_cast<uint8_t>(n));
        pixels.push_back(bpp == 4 ? static_cast<uint8_t>((idx[x] << 4) | idx[x]) : idx[x]);
        x += n;
      }
      pixels.push_back(0);
      pixels.push_back(0);
      continue;
    }
    Bytes r(stride, 0);
    for (int x = 0; x < pic.w; ++x) {
      const uint8_t* p = pic.At(x, y);
      if (bpp <= 8) {
        const size_t bit = static_cast<size_t>(x) * bpp;
        r[bit / 8] |= static_cast<uint8_t>(idx[x] << (8 - bpp - bit % 8));
      } else if (bpp == 16) {
        const uint32_t v = kind == BmpKind::Rgb16 ? ((p[0] >> 3) << 10) | ((p[1] >> 3) << 5) | (p[2] >> 3)
                                                  : ((p[0] >> 3) << 11) | ((p[1] >> 2) << 5) | (p[2] >> 3);
        r[2 * x] = static_cast<uint8_t>(v);
        r[2 * x + 1] = static_cast<uint8_t>(v >> 8);
      } else {
        const int n = bpp / 8;
        r[n * x] = p[2];
        r[n * x + 1] = p[1];
        r[n * x + 2] = p[0];
        if (n == 4) r[n * x + 3] = kind == BmpKind::BitFields32Alpha ? p[3] : 0;
      }
    }
    pixels.insert(pixels.end(), r.begin(), r.end());
  }
  if (rle) {
    pixels.push_back(0);
    pixels.push_back(1);
  }
  const bool v4 = kind == BmpKind::BitFields32Alpha;
  const bool fields16 = kind == BmpKind::BitFields16;
  const uint32_t hdr = v4 ? 108 : 40;
  const uint32_t paletteBytes = static_cast<uint32_t>(colours.size()) * 4;
  const uint32_t offBits = 14 + hdr + (fields16 ? 12 : 0) + paletteBytes;
  Bytes b{'B', 'M'};
  Put32(b, offBits + static_cast<uint32_t>(pixels.size()));
  Put32(b, 0);
  Put32(b, offBits);
  Put32(b, hdr);
  Put32(b, static_cast<uint32_t>(pic.w));
  Put32(b, static_cast<uint32_t>(topDown ? -pic.h : pic.h));
  Put16(b, 1);
  Put16(b, static_cast<uint32_t>(bpp));
  uint32_t compression = 0;
  if (kind == BmpKind::Rle8) compression = 1;
  if (kind == BmpKind::Rle4) compression = 2;
  if (fields16 || v4) compression = 3;
  Put32(b, compression);
  Put32(b, static_cast<uint32_t>(pixels.size()));
  Put32(b, 2835);
  Put32(b, 2835);
  Put32(b, static_cast<uint32_t>(colours.size()));
  Put32(b, 0);
  if (v4) {
    Put32(b, 0x00FF0000);
    Put32(b, 0x0000FF00);
    Put32(b, 0x000000FF);
    Put32(b, 0xFF000000);
    Put32(b, 0x73524742);  // colour space
    for (int i = 0; i < 12; ++i) Put32(b, 0);
  }
  if (fields16) {
    Put32(b, 0xF800);
    Put32(b, 0x07E0);
    Put32(b, 0x001F);
  }
  for (uint32_t c : colours) {
    Put32(b, c);
  }
  b.insert(b.end(), pixels.begin(), pixels.end());
  return b;
}

}  // namespace imgtest
