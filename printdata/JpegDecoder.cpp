// JpegDecoder.cpp — Jpeg pictures.
#include "printdata/ImageDecoder.h"

namespace krvimg {

bool DecodeJpeg(const uint8_t* bytes, size_t length, CKRVBitmap& out) {
  (void)bytes;
  (void)length;
  out.Release();
  return false;
}

}  // namespace krvimg
