// ImageDecoder.cpp — format recognition and dispatch to the decoders.
#include "printdata/ImageDecoder.h"
#include "printdata/ImageDecoderPriv.h"

#include <cstring>
#include <new>

namespace krvimg {

// Decided only by the leading signature bytes; anything else is Unknown.
ImageFormat DetectFormat(const uint8_t* b, size_t n) {
  if (b == nullptr) return ImageFormat::Unknown;
  static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (n >= 8 && std::memcmp(b, kPng, 8) == 0) return ImageFormat::Png;
  if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return ImageFormat::Jpeg;
  if (n >= 6 && (std::memcmp(b, "GIF87a", 6) == 0 || std::memcmp(b, "GIF89a", 6) == 0)) return ImageFormat::Gif;
  if (n >= 2 && b[0] == 'B' && b[1] == 'M') return ImageFormat::Bmp;
  return ImageFormat::Unknown;
}

const char* FormatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return "PNG";
    case ImageFormat::Jpeg: return "JPEG";
    case ImageFormat::Gif: return "GIF";
    case ImageFormat::Bmp: return "BMP";
    default: return "unknown";
  }
}

// out is released first, so every failure, including an unknown format or std::bad_alloc, leaves
// it empty.
bool DecodeImage(const uint8_t* bytes, size_t length, CKRVBitmap& out) {
  out.Release();
  bool ok = false;
  try {
  switch (DetectFormat(bytes, length)) {
    case ImageFormat::Png: ok = DecodePng(bytes, length, out); break;
    case ImageFormat::Jpeg: ok = DecodeJpeg(bytes, length, out); break;
    case ImageFormat::Gif: ok = DecodeGif(bytes, length, out); break;
    case ImageFormat::Bmp: ok = DecodeBmp(bytes, length, out); break;
    default: break;
  }
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) out.Release();
  return ok;
}

}  // namespace krvimg

namespace krvimg {

// Gray bitmaps keep alpha in a separate plane, colour ones in the fourth byte of each BGRA pixel;
// any value other than 0xFF keeps the flag set.
void KeepAlphaOnlyIfUsed(CKRVBitmap& bmp) {
  if (!bmp.IsValid() || !bmp.HasAlpha()) return;
  const size_t n = static_cast<size_t>(bmp.Width()) * bmp.Height();
  if (bmp.IsGray()) {
    const uint8_t* a = bmp.Alpha().data();
    for (size_t i = 0; i < n; ++i)
      if (a[i] != 0xFF) return;
  } else {
    const uint8_t* p = bmp.Pixels().data();
    for (size_t i = 0; i < n; ++i)
      if (p[i * 4 + 3] != 0xFF) return;
  }
  bmp.SetHasAlpha(false);
}

}  // namespace krvimg
