// BmpDecoder.cpp — Bmp pictures.
#include "printdata/ImageDecoder.h"

namespace krvimg {

bool DecodeBmp(const uint8_t* bytes, size_t length, CKRVBitmap& out) {
  (void)bytes;
  (void)length;
  out.Release();
  return false;
}

}  // namespace krvimg
