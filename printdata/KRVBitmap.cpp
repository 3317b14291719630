// KRVBitmap.cpp — pixel buffer and wiping storage.
#include "printdata/KRVBitmap.h"

#include <cstring>
#include <utility>

namespace krvimg {

void SecureWipe(void* p, size_t n) {
  if (p == nullptr || n == 0) return;
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  // A plain memset first (fast), then a volatile touch the compiler cannot drop.
  std::memset(p, 0, n);
  // After the memset, this volatile store and the empty asm with a memory clobber make the
  // compiler assume the zeroed bytes are observed, so the memset is not removed as a dead store.
  v[0] = 0;
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

bool CKRVBitmap::Create(int width, int height, PixelFormat format, bool hasAlpha, bool zero) {
  // Release comes first, so a failed Create leaves an empty bitmap.
  Release();
  if (!SizeAllowed(width, height)) return false;
  m_format = format;
  const size_t bpp = format == PixelFormat::Gray8 ? 1 : 4;
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  try {
    if (zero) {
      m_pixels.assign(count * bpp, 0);
    } else {
      m_pixels.resize(count * bpp);
    }
    if (format == PixelFormat::Gray8 && hasAlpha) m_alpha.assign(count, 0xFF);
  } catch (const std::bad_alloc&) {
    Release();
    return false;
  }
  // Size and alpha are set only after the allocation succeeds, so IsValid stays false after a
  // failure.
  m_width = width;
  m_height = height;
  m_hasAlpha = hasAlpha;
  return true;
}

void CKRVBitmap::Release() {
  // Swapping with a temporary frees the capacity; clear() would keep it. The temporary's
  // destruction hands the old storage to WipingAllocator::deallocate, which wipes it.
  Bytes().swap(m_pixels);
  Bytes().swap(m_alpha);
  m_width = m_height = 0;
  m_hasAlpha = false;
}

void CKRVBitmap::SetHasAlpha(bool on) {
  if (m_format == PixelFormat::Gray8) {
    if (!on) {
      Bytes().swap(m_alpha);
    } else if (m_alpha.empty() && IsValid()) {
      m_alpha.assign(static_cast<size_t>(m_width) * m_height, 0xFF);
    }
  } else if (!on && IsValid()) {
    const size_t n = static_cast<size_t>(m_width) * m_height;
    uint8_t* p = m_pixels.data();
    for (size_t i = 0; i < n; ++i) p[i * 4 + 3] = 0xFF;
  }
  m_hasAlpha = on;
}

void CKRVBitmap::Swap(CKRVBitmap& other) noexcept {
  std::swap(m_width, other.m_width);
  std::swap(m_height, other.m_height);
  std::swap(m_format, other.m_format);
  std::swap(m_hasAlpha, other.m_hasAlpha);
  // WipingAllocator instances always compare equal, so the vectors exchange their buffers without
  // copying.
  m_pixels.swap(other.m_pixels);
  m_alpha.swap(other.m_alpha);
}

}  // namespace krvimg
