// PosImageFacade.h — the transfer formats of a picture. Each conversion processes the picture
// (CKRVImage::Process), resolves an automatic threshold, packs the dots and appends the
// commands of its format to the builder's queue. It returns the number of bytes appended;
// 0 means nothing was built (no picture, a size the format cannot carry, a failed packing) and
// then the queue holds nothing of the picture.
//
// Bands: raster formats split the picture into bands of splitCount rows (the last band takes
// the rest; 0 means as few bands as the commands allow). Band heights are further capped so that
// every length field of the format holds its band.
//
// Not synchronised: one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "common/XString.h"
#include "printdata/PosImage.h"

// The settings a conversion takes.
struct XImageParams {
  int brightness = 0;    // added to the colour channels (100: unchanged)
  int width = 0;         // target width in dots; 0 keeps the picture's width
  int dithering = -1;    // 0..7 dithering method, −1 none
  int threshold = 127;   // −1 automatic
  int splitCount = 0;    // rows per band, 0 as few bands as possible
  bool grayscale = false;  // converts to grey before the pixel rule (MakeGrayscale always does)
};

class CPosImageFacade : public CPosImage {
 public:
  static constexpr int kColumnImageMaxWidth = 200;
  static constexpr int kDownloadMaxX = 255;
  static constexpr int kDownloadMaxY = 48;
  static constexpr int kDownloadMaxBytes = 1536;

  CPosImageFacade() = default;
  ~CPosImageFacade() override = default;

  uint32_t MakeColumnImage(const XImageParams& params);    // ESC r / ESC * per 8-row band
  uint32_t MakeDownloadImage(const XImageParams& params);  // GS * then GS /
  // NV graphics under key (first two characters); two planes by the two-colour rule when
  // secondColour is set.
  uint32_t MakeNvImage(const XStringW& key, const XImageParams& params, bool secondColour = false);
  uint32_t MakeGrayscale(const XImageParams& params);      // compressed bands, 4 grey planes
  uint32_t MakeLzma(const XImageParams& params);           // LZMA-packed raster bands
  uint32_t MakeRLE(const XImageParams& params);            // compressed (run-length) bands
  uint32_t MakeRaster(const XImageParams& params);         // GS v 0 per band
  uint32_t MakeGraphics(const XImageParams& params);       // GS ( L store + print per band

  // Rows of each band of the last conversion (empty before one, or when it built nothing).
  const std::vector<int>& GetBandHeights() const { return m_bandHeights; }
  // The dots of the last conversion, as packed planes (what the printer must reproduce).
  const XPackedImage& GetPacked() const { return m_packed; }

  // Band heights for rows rows: bands of splitCount (0 or negative: maxRows), never more than
  // maxRows (at least 1), the last taking the rest.
  static std::vector<int> SplitBands(int rows, int splitCount, int maxRows);

 private:
  // Process + threshold; false when there is no picture.
  bool Prepare(const XImageParams& params, int& threshold, bool grayscale);
  // Appends built bytes to the queue, or nothing when build is empty. Returns the count.
  uint32_t Commit(const CKRVQueue& build);

  std::vector<int> m_bandHeights;
  XPackedImage m_packed;
};
