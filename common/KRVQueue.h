// KRVQueue.h — the growable byte buffer in which command streams are built and from which
// received bytes are taken.
//
// Growth is exact (to length + n); every byte that leaves the buffer (taken, cleared,
// released, moved on growth) is wiped. Not synchronised: the owner locks where needed.
#pragma once

#include <cstdint>
#include <cstddef>
#include <cstring>

#include "common/XString.h"

class CKRVQueue {
 public:
  CKRVQueue();                       // capacity 64, zeroed
  explicit CKRVQueue(uint32_t capacity);
  CKRVQueue(const CKRVQueue& other);
  CKRVQueue& operator=(const CKRVQueue& other);
  CKRVQueue(CKRVQueue&& other) noexcept;
  CKRVQueue& operator=(CKRVQueue&& other) noexcept;
  virtual ~CKRVQueue();
  virtual void OnChanged() {}  // empty hook

  uint32_t GetLength() const { return m_length; }
  uint32_t GetCapacity() const { return m_capacity; }
  const uint8_t* GetData() const { return m_data; }
  uint8_t* GetData() { return m_data; }
  bool IsEmpty() const { return m_length == 0; }
  uint8_t operator[](uint32_t i) const { return m_data[i]; }

  // Appends that fit the capacity copy in place, inline (command builders append many small
  // pieces); the rest take the growing path.
  uint32_t Append(const void* bytes, uint32_t n) {
    if (n != 0 && bytes != nullptr && n <= m_capacity - m_length) {
      uint8_t* to = m_data + m_length;
      const auto from = reinterpret_cast<uintptr_t>(bytes);
      const auto dest = reinterpret_cast<uintptr_t>(to);
      // A plain copy (inlined for a command's few bytes) unless the source overlaps the room.
      if (from + n <= dest || from >= dest + n) {
        std::memcpy(to, bytes, n);
      } else {
        std::memmove(to, bytes, n);
      }
      m_length += n;
      return n;
    }
    return AppendSlow(bytes, n);
  }
  uint32_t AppendByte(uint8_t b) {
    if (m_length < m_capacity) {
      m_data[m_length++] = b;
      return 1;
    }
    return AppendSlow(&b, 1);
  }
  uint32_t AppendText(const char* text);     // bytes without the terminator
  uint32_t AppendText(const XStringW& text); // converted to the ANSI code page first
  uint32_t AppendQueue(const CKRVQueue& other);
  uint32_t Prepend(const void* bytes, uint32_t n);  // returns 0
  uint32_t Take(void* buffer, uint32_t max);
  uint32_t TakeUpTo(void* buffer, uint32_t count);  // count 0 takes everything
  void Clear();
  void Reset(uint32_t capacity);
  void Grow(uint32_t n);

 private:
  uint32_t AppendSlow(const void* bytes, uint32_t n);

  uint8_t* m_data = nullptr;
  uint32_t m_length = 0;
  uint32_t m_capacity = 0;
};

// The command builders' output buffer.
class CKRVData : public CKRVQueue {
 public:
  using CKRVQueue::CKRVQueue;
};
