// PNLImage.h — display bitmaps: a picture file loaded and converted by the image layer of
// printdata/ (CKRVImage) and turned into the display's bitmap commands.
//
// CPNLImage joins the display command builder (CDisplayEmul) and one picture; CPNLImageFacade
// adds the size on the display and builds the download (1B 49 00) and show (1B 49 03) commands:
// rows top to bottom, ceil(width / 8) bytes per row, bit 7 the leftmost dot, a set bit dark.
//
// Not synchronised: one thread at a time (a builder lives for one DisplayBitmap call).
#pragma once

#include <cstdint>

#include "common/XString.h"
#include "linedisplay/DisplayCommand.h"
#include "printdata/KRVImage.h"

class CPNLImage : public CDisplayEmul {
 public:
  // One-bit rule of the conversion: a pixel darker than this in any colour is a dot.
  static constexpr int kThreshold = 127;

  CPNLImage() = default;

  // Loads a picture file; the path is used as given (UTF-8 on this system). The decoders refuse
  // a picture whose stated size is beyond the image layer's limits before decoding it.
  bool LoadFile(const XStringW& path);
  // Loads a picture held in memory (tests, future memory bitmaps).
  bool LoadMemory(const uint8_t* bytes, uint32_t length);
  int ImageWidth() const { return m_image.GetWidth(); }
  int ImageHeight() const { return m_image.GetHeight(); }

 protected:
  CKRVImage m_image;
};

class CPNLImageFacade : public CPNLImage {
 public:
  // Converts the picture to width × height dots at one bit per dot and appends
  // DefineBitmap(number, ...) and ShowBitmap(x, y, number). False (nothing appended) when there
  // is no picture, a size is out of the commands' range or the conversion fails.
  bool Build(int number, int width, int height, int x, int y);
  const XPackedImage& Raster() const { return m_raster; }
  int TargetWidth() const { return m_nTargetWidth; }
  int TargetHeight() const { return m_nTargetHeight; }

 private:
  int m_nTargetWidth = 0;
  int m_nTargetHeight = 0;
  XPackedImage m_raster;
};
