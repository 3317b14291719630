// DisplayBitmapRules.h — the argument checks and size and position arithmetic of the display's
// bitmap methods (DisplayBitmap, setBitmap), as pure functions.
//
// The display's bitmap commands carry the bytes per row, the rows and the position as single
// bytes, so a picture is at most 2040 dots wide (255 bytes of eight) and 255 rows high, and it is
// placed at a dot position 0..255. Everything an application hands in is taken as 64-bit before
// it is multiplied. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace krvdisp {

constexpr int32_t kBitmapWidthAsIs = -11;  // DISP_BM_ASIS
constexpr int32_t kAlignLeftTop = -1;      // DISP_BM_LEFT / DISP_BM_TOP
constexpr int32_t kAlignCenter = -2;       // DISP_BM_CENTER
constexpr int32_t kAlignRightBottom = -3;  // DISP_BM_RIGHT / DISP_BM_BOTTOM
constexpr int kMaxBitmapDotsX = 255 * 8;   // bytes per row are one byte
constexpr int kMaxBitmapDotsY = 255;       // rows are one byte
constexpr int kMaxBitmapPosition = 255;    // positions are one byte

// The check of the file name, width and alignments. Returns 0 or 106; on failure log holds the
// failing rule's line. nameLength: characters of the file name (negative: no string).
int CheckBitmapParameters(int64_t nameLength, int32_t width, int32_t alignX, int32_t alignY, std::string& log);

// The size of the picture on the display: the requested width (or the picture's own for
// DISP_BM_ASIS), the height keeping the aspect, both cut to MaximumX × MaximumY. False when a
// side would be 0 or beyond what the commands carry.
bool BitmapSize(int32_t width, int imageWidth, int imageHeight, int maximumX, int maximumY, int& outWidth,
                int& outHeight);

// The dot position of a picture of width × height for the alignments; false for an alignment
// that is neither a position nor one of the three named ones, or a position beyond one byte.
bool BitmapPosition(int32_t alignX, int32_t alignY, int width, int height, int maximumX, int maximumY, int& x, int& y);

}  // namespace krvdisp
