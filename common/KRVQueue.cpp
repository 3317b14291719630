// KRVQueue.cpp — the growable byte buffer.
#include "common/KRVQueue.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/CodePage.h"

namespace {

constexpr uint32_t kDefaultCapacity = 64;

// A zeroed buffer of n bytes (at least one, so the buffer is always allocated).
uint8_t* AllocZeroed(uint32_t n) {
  void* p = std::calloc(n == 0 ? 1 : n, 1);
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}

// Bytes of the block behind a buffer: the allocator may round a request up, and every byte of
// the block is wiped on release.
size_t BlockBytes(const uint8_t* p) { return p == nullptr ? 0 : malloc_usable_size(const_cast<uint8_t*>(p)); }

void Release(uint8_t* p) { krv::WipeAndFree(p, BlockBytes(p)); }

}  // namespace

CKRVQueue::CKRVQueue() : CKRVQueue(kDefaultCapacity) {}

CKRVQueue::CKRVQueue(uint32_t capacity) : m_data(AllocZeroed(capacity)), m_capacity(capacity) {}

CKRVQueue::CKRVQueue(const CKRVQueue& other)
    : m_data(AllocZeroed(other.m_capacity)), m_length(other.m_length), m_capacity(other.m_capacity) {
  if (m_length != 0) std::memcpy(m_data, other.m_data, m_length);
}

CKRVQueue& CKRVQueue::operator=(const CKRVQueue& other) {
  if (this == &other) return *this;
  uint8_t* p = AllocZeroed(other.m_capacity);
  if (other.m_length != 0) std::memcpy(p, other.m_data, other.m_length);
  Release(m_data);
  m_data = p;
  m_length = other.m_length;
  m_capacity = other.m_capacity;
  return *this;
}

// A moved-from queue holds no buffer (capacity 0); it grows again on its next append.
CKRVQueue::CKRVQueue(CKRVQueue&& other) noexcept
    : m_data(other.m_data), m_length(other.m_length), m_capacity(other.m_capacity) {
  other.m_data = nullptr;
  other.m_length = 0;
  other.m_capacity = 0;
}

CKRVQueue& CKRVQueue::operator=(CKRVQueue&& other) noexcept {
  if (this == &other) return *this;
  Release(m_data);
  m_data = other.m_data;
  m_length = other.m_length;
  m_capacity = other.m_capacity;
  other.m_data = nullptr;
  other.m_length = 0;
  other.m_capacity = 0;
  return *this;
}

CKRVQueue::~CKRVQueue() { Release(m_data); }

void CKRVQueue::Grow(uint32_t n) {
  if (n > UINT32_MAX - m_length) throw std::bad_alloc();
  const uint32_t capacity = m_length + n;
  // Allocate, copy, wipe and free: the old buffer never outlives the move unwiped.
  uint8_t* p = AllocZeroed(capacity);
  if (m_length != 0) std::memcpy(p, m_data, m_length);
  Release(m_data);
  m_data = p;
  m_capacity = capacity;
}

uint32_t CKRVQueue::AppendSlow(const void* bytes, uint32_t n) {
  if (bytes == nullptr || n == 0) return 0;
  if (n > UINT32_MAX - m_length) return 0;  // would not fit in a 32-bit length
  if (m_length + n > m_capacity && m_data != nullptr && m_length + n <= BlockBytes(m_data)) {
    // The allocator's rounding left room in the block: the capacity still grows to exactly
    // length + n, without a copy (small appends stay cheap).
    m_capacity = m_length + n;
  }
  if (m_length + n > m_capacity || m_data == nullptr) {
    // The source may lie inside our own buffer: copy it into the new one before release.
    const uint32_t capacity = m_length + n;
    uint8_t* p = AllocZeroed(capacity);
    if (m_length != 0) std::memcpy(p, m_data, m_length);
    std::memcpy(p + m_length, bytes, n);
    Release(m_data);
    m_data = p;
    m_capacity = capacity;
  } else {
    std::memmove(m_data + m_length, bytes, n);
  }
  m_length += n;
  return n;
}

uint32_t CKRVQueue::AppendText(const char* text) {
  if (text == nullptr) return 0;
  const size_t n = std::strlen(text);
  if (n > UINT32_MAX) return 0;
  return Append(text, static_cast<uint32_t>(n));
}

uint32_t CKRVQueue::AppendText(const XStringW& text) {
  if (text.IsEmpty()) return 0;
  const char* converted = text.ToMultiByte(krv::AnsiCodePage());
  if (converted == nullptr) return 0;
  return Append(converted, static_cast<uint32_t>(text.GetConvertedLength()));
}

uint32_t CKRVQueue::AppendQueue(const CKRVQueue& other) {
  if (&other == this) {
    CKRVQueue copy(other);
    return Append(copy.m_data, copy.m_length);
  }
  return Append(other.m_data, other.m_length);
}

uint32_t CKRVQueue::Prepend(const void* bytes, uint32_t n) {
  if (bytes == nullptr || n == 0) return 0;
  if (n > UINT32_MAX - m_length) return 0;
  const uint32_t total = m_length + n;
  // Build the joined content in a separate buffer (the source may lie inside ours).
  uint8_t* joined = AllocZeroed(total);
  std::memcpy(joined, bytes, n);
  if (m_length != 0) std::memcpy(joined + n, m_data, m_length);
  if (total > m_capacity || m_data == nullptr) {
    Release(m_data);
    m_data = joined;
    m_capacity = total;
  } else {
    std::memcpy(m_data, joined, total);
    Release(joined);
  }
  m_length = total;
  return 0;
}

uint32_t CKRVQueue::Take(void* buffer, uint32_t max) {
  if (buffer == nullptr || m_length == 0 || max == 0) return 0;
  const uint32_t n = std::min(max, m_length);
  std::memcpy(buffer, m_data, n);
  std::memmove(m_data, m_data + n, m_length - n);
  // The bytes freed at the end leave no copy behind.
  krv::SecureWipe(m_data + (m_length - n), n);
  m_length -= n;
  return n;
}

uint32_t CKRVQueue::TakeUpTo(void* buffer, uint32_t count) {
  if (buffer == nullptr || m_length == 0) return 0;
  return Take(buffer, count == 0 ? m_length : count);
}

void CKRVQueue::Clear() {
  if (m_data != nullptr) krv::SecureWipe(m_data, m_length);
  m_length = 0;
}

void CKRVQueue::Reset(uint32_t capacity) {
  uint8_t* p = AllocZeroed(capacity);
  Release(m_data);
  m_data = p;
  m_length = 0;
  m_capacity = capacity;
}
