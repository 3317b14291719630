// ImageDecoder.cpp — format recognition and dispatch to the decoders.
#include "printdata/ImageDecoder.h"

#include <cstring>

namespace krvimg {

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

bool DecodeImage(const uint8_t* bytes, size_t length, CKRVBitmap& out) {
  out.Release();
  bool ok = false;
  switch (DetectFormat(bytes, length)) {
    case ImageFormat::Png: ok = DecodePng(bytes, length, out); break;
    case ImageFormat::Jpeg: ok = DecodeJpeg(bytes, length, out); break;
    case ImageFormat::Gif: ok = DecodeGif(bytes, length, out); break;
    case ImageFormat::Bmp: ok = DecodeBmp(bytes, length, out); break;
    default: break;
  }
  if (!ok) out.Release();
  return ok;
}

}  // namespace krvimg
