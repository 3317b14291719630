// ImageDecoder.h — decoding picture files (PNG, JPEG, GIF, BMP) into a CKRVBitmap.
//
// The format is recognised from the first bytes, never from a file name. Every decoder reads the
// stated size first and refuses a picture beyond the limits of KRVBitmap.h before it allocates
// pixels; a corrupt or truncated file (also one a library only warns about) fails as a whole:
// no half picture is ever returned.
//
// Grey sources decode to Gray8, everything else to Bgra32. HasAlpha is set only when the file
// really carries transparency (an alpha channel, a tRNS chunk, a transparent GIF index, a BMP
// alpha mask with at least one non-opaque pixel).
//
// Thread-safe: the decoders keep no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "printdata/KRVBitmap.h"

namespace krvimg {

enum class ImageFormat { Unknown, Png, Jpeg, Gif, Bmp };

ImageFormat DetectFormat(const uint8_t* bytes, size_t length);
const char* FormatName(ImageFormat format);

// Decodes bytes of any recognised format into out. False (out released) on failure.
bool DecodeImage(const uint8_t* bytes, size_t length, CKRVBitmap& out);

bool DecodePng(const uint8_t* bytes, size_t length, CKRVBitmap& out);
bool DecodeJpeg(const uint8_t* bytes, size_t length, CKRVBitmap& out);
bool DecodeGif(const uint8_t* bytes, size_t length, CKRVBitmap& out);
bool DecodeBmp(const uint8_t* bytes, size_t length, CKRVBitmap& out);

}  // namespace krvimg
