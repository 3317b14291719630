// KRVImage.h — one picture: loading (file or memory), scaling and the tone processing that
// precedes every conversion to printer commands.
//
// Pictures come from outside (application files and bytes): the format is taken from the bytes,
// the stated size is checked before pixels are allocated (KRVBitmap.h limits), and a picture
// that does not decode completely is refused whole.
//
// Not synchronised: one thread at a time.
#pragma once

#include <cstdint>

#include "common/XString.h"
#include "printdata/KRVBitmap.h"

// Packed planes of a picture: planes × height rows of bytesPerRow bytes, plane after plane.
struct XPackedImage {
  int width = 0;
  int height = 0;
  int bytesPerRow = 0;
  int planes = 0;
  krvimg::Bytes bits;

  bool Create(int w, int h, int planeCount);
  uint8_t* Plane(int p) { return bits.data() + PlaneSize() * static_cast<size_t>(p); }
  const uint8_t* Plane(int p) const { return bits.data() + PlaneSize() * static_cast<size_t>(p); }
  uint8_t* Row(int p, int y) { return Plane(p) + static_cast<size_t>(bytesPerRow) * y; }
  const uint8_t* Row(int p, int y) const { return Plane(p) + static_cast<size_t>(bytesPerRow) * y; }
  size_t PlaneSize() const { return static_cast<size_t>(bytesPerRow) * height; }
  void Release();
};

class CKRVImage {
 public:
  // Files above this size are refused before they are read.
  static constexpr uint32_t kMaxFileBytes = 256u * 1024 * 1024;
  static constexpr int kAutomaticThreshold = -1;
  static constexpr int kFallbackThreshold = 127;

  CKRVImage() = default;
  virtual ~CKRVImage() = default;
  CKRVImage(const CKRVImage&) = delete;
  CKRVImage& operator=(const CKRVImage&) = delete;

  // Loads a picture file. A relative path (absolute false) is taken under the folder of the
  // module that holds this code. True when a complete picture was decoded.
  bool Load(const XStringW& path, bool absolute);
  // The same for a picture in memory.
  bool LoadMemory(const uint8_t* bytes, uint32_t length);
  // Forgets the picture (wiping its pixels).
  void Release();
  // Takes a picture decoded elsewhere (or copied); false when it is empty.
  bool SetBitmap(krvimg::CKRVBitmap bitmap);

  // Resamples by factor: width becomes round(width × factor) (so that a factor of
  // target / width gives exactly target) and height round(height × factor), each at least 1.
  // Unchanged sizes do nothing. False when there is no picture or the result is too big.
  bool Scale(double factor);
  // Resamples to exactly width, the height keeping the aspect (at least 1 row).
  bool ScaleToWidth(int width);
  // Resamples to exactly width × height.
  bool ScaleTo(int width, int height);

  // brightness: added to every colour channel unless it is 100; targetWidth: > 0 scales to that
  // width; dithering: 0..7 dithers with that method (−1 none); grayscale: converts to grey;
  // threshold −1 (automatic) without dithering and grayscale: nothing more here (the automatic
  // threshold is resolved by ResolveThreshold). True when there is a picture.
  bool Process(int brightness, int targetWidth, bool grayscale, int dithering, int threshold);

  // Resolves an automatic threshold (−1): alpha pictures take Otsu's optimal threshold of their
  // visible pixels; others are thresholded adaptively in place and 128 is returned. When neither
  // can be computed, 127 (logged). Other values are returned unchanged.
  int ResolveThreshold(int threshold);

  bool IsValid() const { return m_image.IsValid(); }
  int GetWidth() const { return m_nWidth; }
  int GetHeight() const { return m_nHeight; }
  // True when the picture really has transparency.
  bool IsAlphaImage() const { return m_image.HasAlpha(); }
  bool IsGray() const { return m_image.IsGray(); }

  // One-bit rule and row packing: a pixel prints when any of red, green, blue is below the
  // threshold (a pixel of alpha 0 never prints); ceil(width / 8) bytes per row, pixel x in
  // bit 7 − x mod 8 of byte x / 8. False when there is no picture.
  bool PackOneBit(int threshold, XPackedImage& out) const;

  const krvimg::CKRVBitmap& GetBitmap() const { return m_image; }
  krvimg::CKRVBitmap& GetBitmap() { return m_image; }

 protected:
  void UpdateSize();
  // Lays transparent pixels over white once (before any resampling or tone change).
  void CompositeOnce();

  krvimg::CKRVBitmap m_image;
  int m_nWidth = 0;
  int m_nHeight = 0;
  bool m_bComposited = false;
};
