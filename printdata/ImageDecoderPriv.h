// ImageDecoderPriv.h — helpers shared by the decoders (not for other subsystems).
#pragma once

#include "printdata/KRVBitmap.h"

namespace krvimg {

// Drops the alpha of a picture in which every pixel is opaque: "has alpha" means the picture
// really carries transparency.
void KeepAlphaOnlyIfUsed(CKRVBitmap& bmp);

}  // namespace krvimg
