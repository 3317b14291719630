// PngDecoder.cpp — Png pictures.
#include "printdata/ImageDecoder.h"

namespace krvimg {

bool DecodePng(const uint8_t* bytes, size_t length, CKRVBitmap& out) {
  (void)bytes;
  (void)length;
  out.Release();
  return false;
}

}  // namespace krvimg
