// PNLImage.cpp — loading, one-bit conversion and bitmap commands of display pictures.
#include "linedisplay/PNLImage.h"

#include "linedisplay/DisplayBitmapRules.h"

bool CPNLImage::LoadFile(const XStringW& path) { return m_image.Load(path, true); }

bool CPNLImage::LoadMemory(const uint8_t* bytes, uint32_t length) { return m_image.LoadMemory(bytes, length); }

bool CPNLImageFacade::Build(int number, int width, int height, int x, int y) {
  if (!m_image.IsValid() || width < 1 || height < 1 || width > krvdisp::kMaxBitmapDotsX ||
      height > krvdisp::kMaxBitmapDotsY)
    return false;
  // Transparent parts are laid over white before resampling, so they never become dots.
  if (!m_image.Process(100, 0, false, -1, kThreshold)) return false;
  if (!m_image.ScaleTo(width, height)) return false;
  if (!m_image.PackOneBit(kThreshold, m_raster)) return false;
  m_nTargetWidth = width;
  m_nTargetHeight = height;
  DefineBitmap(number, m_raster.bytesPerRow, m_raster.height, m_raster.Plane(0));
  ShowBitmap(x, y, number);
  return true;
}
