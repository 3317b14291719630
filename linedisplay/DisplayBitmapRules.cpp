// DisplayBitmapRules.cpp — checks, size and position of display bitmaps.
#include "linedisplay/DisplayBitmapRules.h"

#include <algorithm>

namespace krvdisp {

int CheckBitmapParameters(int64_t nameLength, int32_t width, int32_t alignX, int32_t alignY, std::string& log) {
  if (nameLength < 0) {
    log = "FileName is Empty in CheckImageParameters";
  } else if (nameLength == 0) {
    log = "Invalid String Size<0>  in CheckImageParameters";
  } else if (width <= 0 && width != kBitmapWidthAsIs) {
    // A width of 0 would give a picture of no dots.
    log = "Invalid Width<" + std::to_string(width) + "> in CheckImageParameters";
  } else if (alignX < kAlignRightBottom) {
    log = "Invalid AlignmentX<" + std::to_string(alignX) + "> in CheckImageParameters";
  } else if (alignY < kAlignRightBottom) {
    log = "Invalid AlignmentY<" + std::to_string(alignY) + "> in CheckImageParameters";
  } else {
    return 0;
  }
  return 106;
}

bool BitmapSize(int32_t width, int imageWidth, int imageHeight, int maximumX, int maximumY, int& outWidth,
                int& outHeight) {
  if (imageWidth <= 0 || imageHeight <= 0 || maximumX <= 0 || maximumY <= 0) return false;
  int64_t w = width == kBitmapWidthAsIs ? imageWidth : width;
  if (w <= 0) return false;
  int64_t h = width == kBitmapWidthAsIs ? imageHeight : static_cast<int64_t>(imageHeight) * w / imageWidth;
  if (w > maximumX) {
    w = maximumX;
    h = static_cast<int64_t>(imageHeight) * maximumX / imageWidth;
  }
  if (h > maximumY) {
    w = w * maximumY / h;
    h = maximumY;
  }
  // A very wide or very tall picture still keeps one dot in each direction.
  w = std::max<int64_t>(w, 1);
  h = std::max<int64_t>(h, 1);
  if (w > kMaxBitmapDotsX || h > kMaxBitmapDotsY) return false;
  outWidth = static_cast<int>(w);
  outHeight = static_cast<int>(h);
  return true;
}

bool BitmapPosition(int32_t alignX, int32_t alignY, int width, int height, int maximumX, int maximumY, int& x, int& y) {
  int64_t px, py;
  switch (alignX) {
    case kAlignLeftTop: px = 0; break;
    case kAlignCenter: px = (static_cast<int64_t>(maximumX) - width) / 2; break;
    case kAlignRightBottom: px = static_cast<int64_t>(maximumX) - (static_cast<int64_t>(width) + 7) / 8 * 8; break;
    default:
      if (alignX < 0) return false;
      px = alignX;
  }
  switch (alignY) {
    case kAlignLeftTop: py = 0; break;
    case kAlignCenter: py = (static_cast<int64_t>(maximumY) - height) / 2; break;
    case kAlignRightBottom: py = static_cast<int64_t>(maximumY) - height; break;
    default:
      if (alignY < 0) return false;
      py = alignY;
  }
  // A computed position never lies left of or above the display.
  if (alignX < 0) px = std::max<int64_t>(px, 0);
  if (alignY < 0) py = std::max<int64_t>(py, 0);
  if (px > kMaxBitmapPosition || py > kMaxBitmapPosition) return false;
  x = static_cast<int>(px);
  y = static_cast<int>(py);
  return true;
}

}  // namespace krvdisp
