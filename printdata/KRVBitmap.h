// KRVBitmap.h — the pixel buffer of the image layer and its wiping byte storage.
//
// A picture is held either as 8-bit grey (one byte per pixel) or as blue, green, red, alpha
// bytes (four bytes per pixel, the order in which the conversions read pixels). A grey picture
// that has transparency keeps its alpha values in a separate plane. Every buffer that held
// pixels is wiped before it is released.
//
// Limits: no side above kMaxImageSide and no picture above kMaxImagePixels; the decoders check
// the sizes a file states before any pixel buffer exists.
//
// Not synchronised: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace krvimg {

constexpr int kMaxImageSide = 65535;
constexpr int64_t kMaxImagePixels = 32LL * 1024 * 1024;  // 32 megapixels

// True when a picture of w × h pixels may be held.
inline bool SizeAllowed(int64_t w, int64_t h) {
  return w > 0 && h > 0 && w <= kMaxImageSide && h <= kMaxImageSide && w * h <= kMaxImagePixels;
}

void SecureWipe(void* p, size_t n);

// Allocator whose storage is wiped before it is given back.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept {
    SecureWipe(p, n * sizeof(T));
    ::operator delete(p);
  }
  // resize() leaves bytes uninitialised (they are written next); assign(n, v) still fills.
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
  template <typename U>
  bool operator!=(const WipingAllocator<U>&) const noexcept { return false; }
};

using Bytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

enum class PixelFormat { Gray8, Bgra32 };

class CKRVBitmap {
 public:
  CKRVBitmap() = default;
  // Allocates w × h pixels (zeroed unless zero is false: the caller writes every pixel);
  // false (and empty) when the size is not allowed.
  bool Create(int width, int height, PixelFormat format, bool hasAlpha, bool zero = true);
  void Release();

  bool IsValid() const { return m_width > 0 && m_height > 0; }
  int Width() const { return m_width; }
  int Height() const { return m_height; }
  PixelFormat Format() const { return m_format; }
  bool IsGray() const { return m_format == PixelFormat::Gray8; }
  bool HasAlpha() const { return m_hasAlpha; }
  int BytesPerPixel() const { return m_format == PixelFormat::Gray8 ? 1 : 4; }
  size_t Stride() const { return static_cast<size_t>(m_width) * BytesPerPixel(); }

  uint8_t* Row(int y) { return m_pixels.data() + Stride() * static_cast<size_t>(y); }
  const uint8_t* Row(int y) const { return m_pixels.data() + Stride() * static_cast<size_t>(y); }
  // Alpha of a grey picture with transparency (null otherwise; Bgra32 keeps alpha in the pixel).
  uint8_t* AlphaRow(int y) {
    return m_alpha.empty() ? nullptr : m_alpha.data() + static_cast<size_t>(m_width) * y;
  }
  const uint8_t* AlphaRow(int y) const {
    return m_alpha.empty() ? nullptr : m_alpha.data() + static_cast<size_t>(m_width) * y;
  }
  Bytes& Pixels() { return m_pixels; }
  const Bytes& Pixels() const { return m_pixels; }
  Bytes& Alpha() { return m_alpha; }
  const Bytes& Alpha() const { return m_alpha; }
  void SetHasAlpha(bool on);  // drops or creates (opaque) the alpha of a grey picture

  void Swap(CKRVBitmap& other) noexcept;

 private:
  int m_width = 0;
  int m_height = 0;
  PixelFormat m_format = PixelFormat::Bgra32;
  bool m_hasAlpha = false;
  Bytes m_pixels;
  Bytes m_alpha;
};

}  // namespace krvimg
