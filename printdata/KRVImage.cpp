// KRVImage.cpp — loading, scaling and tone processing of one picture.
#include "printdata/KRVImage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "common/KRVLog.h"
#include "printdata/ImageDecoder.h"
#include "printdata/ImageFilters.h"

namespace {
constexpr int kLog = krvtrace::kGeneralChannel;
// Fixed arguments that ResolveThreshold passes to krvimg::AdaptiveThreshold as they stand.
constexpr int kAdaptiveBox = 64;
constexpr int kAdaptiveBias = 0;
constexpr double kAdaptiveBalance = 0.5;
}  // namespace

// The old picture is released first, so any failure leaves the object empty. A relative path is
// joined to the module folder with "/". The whole file is read into memory and then decoded by
// LoadMemory.
bool CKRVImage::Load(const XStringW& path, bool absolute) {
  Release();
  XStringW full = path;
  if (!absolute) {
    full = krvtrace::ModuleFolder();
    full += XStringW(u"/");
    full += path;
  }
  const std::string name = full.ToUtf8();
  krvtrace::Info(kLog, "CKRVImage::Load", __LINE__, "+Load %@", full);
  FILE* f = std::fopen(name.c_str(), "rb");
  if (f == nullptr) {
    krvtrace::Error(kLog, "CKRVImage::Load", __LINE__, "-Load: cannot open %@", full);
    return false;
  }
  krvimg::Bytes data;
  bool ok = std::fseek(f, 0, SEEK_END) == 0;
  const long size = ok ? std::ftell(f) : -1;
  // The size is checked before the buffer is allocated, so an empty file, an ftell failure (-1) or
  // a file over kMaxFileBytes is refused without allocating. That bound also makes the later cast
  // to uint32_t lossless.
  ok = ok && size > 0 && static_cast<unsigned long>(size) <= kMaxFileBytes && std::fseek(f, 0, SEEK_SET) == 0;
  if (ok) {
    try {
      data.resize(static_cast<size_t>(size));
      ok = std::fread(data.data(), 1, data.size(), f) == data.size();
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  // The file is closed before ok is tested, so the handle is released on every path after a
  // successful open.
  std::fclose(f);
  if (!ok) {
    krvtrace::Error(kLog, "CKRVImage::Load", __LINE__, "-Load: cannot read %@ (%d bytes)", full,
                    static_cast<int>(size));
    return false;
  }
  const bool loaded = LoadMemory(data.data(), static_cast<uint32_t>(data.size()));
  krvtrace::Info(kLog, "CKRVImage::Load", __LINE__, "-Load = %d (%d x %d)", loaded ? 1 : 0, m_nWidth, m_nHeight);
  return loaded;
}

bool CKRVImage::LoadMemory(const uint8_t* bytes, uint32_t length) {
  Release();
  if (bytes == nullptr || length == 0) return false;
  // The format is detected here only to name it in the refusal message. DecodeImage works from the
  // bytes itself.
  const krvimg::ImageFormat format = krvimg::DetectFormat(bytes, length);
  if (!krvimg::DecodeImage(bytes, length, m_image)) {
    krvtrace::Error(kLog, "CKRVImage::LoadMemory", __LINE__, "-LoadMemory: %s picture of %u bytes refused",
                    krvimg::FormatName(format), length);
    // This second Release drops anything DecodeImage may have left in m_image when it failed part
    // way.
    Release();
    return false;
  }
  UpdateSize();
  return true;
}

bool CKRVImage::SetBitmap(krvimg::CKRVBitmap bitmap) {
  Release();
  if (!bitmap.IsValid()) return false;
  m_image.Swap(bitmap);
  UpdateSize();
  return true;
}

void CKRVImage::Release() {
  m_image.Release();
  m_nWidth = m_nHeight = 0;
  // The flag is reset so that the next picture is laid over white again.
  m_bComposited = false;
}

void CKRVImage::UpdateSize() {
  m_nWidth = m_image.Width();
  m_nHeight = m_image.Height();
}

void CKRVImage::CompositeOnce() {
  // Process and ScaleTo both call this, and the flag turns the second call into a no-op.
  if (m_bComposited) return;
  krvimg::CompositeOverWhite(m_image);
  m_bComposited = true;
}

bool CKRVImage::Scale(double factor) {
  // !(factor > 0) also rejects NaN. The size limits are checked on the doubles before the int
  // cast, so the cast cannot overflow. A tiny factor still yields at least 1: width 3 × 0.1 rounds
  // to 0, then becomes 1.
  if (!IsValid() || !(factor > 0) || !std::isfinite(factor)) return false;
  const double w = std::round(m_nWidth * factor), h = std::round(m_nHeight * factor);
  if (w > krvimg::kMaxImageSide || h > krvimg::kMaxImageSide) return false;
  return ScaleTo(std::max(1, static_cast<int>(w)), std::max(1, static_cast<int>(h)));
}

bool CKRVImage::ScaleToWidth(int width) {
  if (!IsValid() || width <= 0) return false;
  // Rounded integer division in 64 bits. For example, height 100, width 300 and target 200 give
  // (20000 + 150) / 300 = 67.
  const int64_t h = (static_cast<int64_t>(m_nHeight) * width + m_nWidth / 2) / m_nWidth;
  if (h > krvimg::kMaxImageSide) return false;
  return ScaleTo(width, static_cast<int>(std::max<int64_t>(1, h)));
}

bool CKRVImage::ScaleTo(int width, int height) {
  if (!IsValid()) return false;
  // An unchanged size returns true without compositing or resampling.
  if (width == m_nWidth && height == m_nHeight) return true;
  CompositeOnce();
  if (!krvimg::Resample(m_image, width, height)) {
    krvtrace::Error(kLog, "CKRVImage::Scale", __LINE__, "-Scale: %d x %d refused", width, height);
    return false;
  }
  UpdateSize();
  return true;
}

bool CKRVImage::Process(int brightness, int targetWidth, bool grayscale, int dithering, int threshold) {
  (void)threshold;  // the automatic threshold is resolved by ResolveThreshold
  if (!IsValid()) return false;
  // Both 0 and 100 skip the adjustment. Brightness runs before compositing, so on a first pass the
  // white laid under transparent pixels is not shifted.
  if (brightness != 100 && brightness != 0) krvimg::AdjustBrightness(m_image, brightness);
  CompositeOnce();
  // Scaling comes before dithering, so the dither pattern is made at the final resolution.
  if (targetWidth > 0 && targetWidth != m_nWidth && !ScaleToWidth(targetWidth)) return false;
  if (dithering >= 0) {
    krvtrace::Info(kLog, "CKRVImage::Dither", __LINE__, "Dither(%d)", std::min(dithering, 7));
    // Method numbers above 7 are clamped to 7. A negative value skips dithering.
    krvimg::Dither(m_image, std::min(dithering, 7));
  }
  if (grayscale && !m_image.IsGray()) {
    krvtrace::Info(kLog, "CKRVImage::Grayscale", __LINE__, "GrayScale()");
    krvimg::ToGray(m_image);
  }
  return IsValid();
}

int CKRVImage::ResolveThreshold(int threshold) {
  if (threshold != kAutomaticThreshold || !IsValid()) return threshold;
  if (IsAlphaImage()) {
    const int t = krvimg::OptimalThreshold(m_image);
    // A negative result from OptimalThreshold falls through to the logged fallback.
    if (t >= 0) return t;
  } else if (krvimg::AdaptiveThreshold(m_image, kAdaptiveBox, kAdaptiveBias, kAdaptiveBalance)) {
    return 128;  // the picture now holds 0 (prints) and 255 only
  }
  krvtrace::Error(kLog, "CKRVImage::ResolveThreshold", __LINE__,
                  "automatic threshold cannot be computed; threshold %d used", kFallbackThreshold);
  return kFallbackThreshold;
}

bool XPackedImage::Create(int w, int h, int planeCount) {
  Release();
  if (w <= 0 || h <= 0 || planeCount <= 0) return false;
  width = w;
  height = h;
  // Rows are rounded up to whole bytes: a width of 10 gives 2 bytes. The zero fill keeps the
  // unused low bits of each last byte clear.
  bytesPerRow = (w + 7) / 8;
  planes = planeCount;
  try {
    bits.assign(PlaneSize() * planeCount, 0);
  } catch (const std::bad_alloc&) {
    Release();
    return false;
  }
  return true;
}

void XPackedImage::Release() {
  // Swapping with an empty temporary frees the storage, whereas clear would keep the capacity.
  krvimg::Bytes().swap(bits);
  width = height = bytesPerRow = planes = 0;
}

// Bits are packed MSB first. Pixel x = 10 goes to byte 1, bit 5. Grey pictures compare their
// single channel. Colour pixels use 4 bytes each, compare the minimum of the first three and take
// px[3] as alpha. A null alpha row counts as opaque. A threshold of 0 prints nothing.
bool CKRVImage::PackOneBit(int threshold, XPackedImage& out) const {
  const krvimg::CKRVBitmap& bmp = GetBitmap();
  if (!bmp.IsValid() || !out.Create(bmp.Width(), bmp.Height(), 1)) return false;
  const int w = bmp.Width();
  // Branch-free: a dithered picture has no pattern a branch predictor could follow.
  for (int y = 0; y < bmp.Height(); ++y) {
    uint8_t* dst = out.Row(0, y);
    const uint8_t* src = bmp.Row(y);
    const uint8_t* alpha = bmp.AlphaRow(y);
    if (bmp.IsGray()) {
      for (int x0 = 0; x0 < w; x0 += 8) {
        // A final group narrower than 8 pixels fills only its high bits, so n = 3 sets bits 7 to
        // 5.
        const int n = std::min(8, w - x0);
        unsigned byte = 0;
        for (int k = 0; k < n; ++k) {
          const unsigned on = (src[x0 + k] < threshold) & (alpha == nullptr || alpha[x0 + k] != 0);
          byte |= on << (7 - k);
        }
        dst[x0 >> 3] = static_cast<uint8_t>(byte);
      }
    } else {
      const bool hasAlpha = bmp.HasAlpha();
      for (int x0 = 0; x0 < w; x0 += 8) {
        const int n = std::min(8, w - x0);
        unsigned byte = 0;
        for (int k = 0; k < n; ++k) {
          const uint8_t* px = src + 4 * (x0 + k);
          const int m = std::min(px[0], std::min(px[1], px[2]));
          const unsigned on = (m < threshold) & (!hasAlpha || px[3] != 0);
          byte |= on << (7 - k);
        }
        dst[x0 >> 3] = static_cast<uint8_t>(byte);
      }
    }
  }
  return true;
}
