// ImageFilters.h — the picture operations behind CKRVImage: brightness, compositing over white,
// resampling, grey conversion, dithering and thresholds. All work on 8-bit values with integer
// arithmetic and lookup tables; the choices are described in docs/IMAGES.md.
//
// Thread-safe: no shared state.
#pragma once

#include <cstdint>

#include "printdata/KRVBitmap.h"

namespace krvimg {

// v + delta clamped to 0..255 on every colour channel (alpha untouched).
void AdjustBrightness(CKRVBitmap& bmp, int delta);

// Replaces the colour of every pixel by that colour laid over a white ground (alpha kept, so
// that alpha 0 can still mean "never prints").
void CompositeOverWhite(CKRVBitmap& bmp);

// Resamples to exactly w × h (area average when shrinking a side, bilinear when enlarging it).
bool Resample(CKRVBitmap& bmp, int w, int h);

// Grey value of a colour: 0.299 R + 0.587 G + 0.114 B in 16-bit fixed point, truncated (the
// weights sum to exactly 65536, so a grey colour keeps its value).
inline uint8_t GrayOf(uint32_t r, uint32_t g, uint32_t b) {
  return static_cast<uint8_t>((19595 * r + 38470 * g + 7471 * b) >> 16);
}

// Converts to Gray8 (alpha moves to the alpha plane).
void ToGray(CKRVBitmap& bmp);

// Error diffusion / ordered dithering to black and white (Gray8 holding 0 or 255). Methods:
// 0 Floyd–Steinberg, 1 Bayer 4×4, 2 Burkes, 3 Stucki, 4 Jarvis–Judice–Ninke, 5 Sierra,
// 6 Stevenson–Arce, 7 Bayer 8×8; other values are clamped to 0..7. Transparent pixels become white.
void Dither(CKRVBitmap& bmp, int method);

// Otsu's threshold of the grey values of the pixels that are not fully transparent:
// the level t (1..255) such that "grey < t" splits the histogram best; −1 when the picture has
// fewer than two distinct grey values or no visible pixel.
int OptimalThreshold(const CKRVBitmap& bmp);

// Local threshold: T(x, y) = balance × (mean grey of the box × box around the pixel)
// + (1 − balance) × Otsu's global threshold + bias; pixels below T become 0, others 255.
// Returns false (picture unchanged) when the global threshold cannot be computed.
bool AdaptiveThreshold(CKRVBitmap& bmp, int boxSize, int bias, double balance);

}  // namespace krvimg
