// Bstr.h — automation strings: length-prefixed UTF-16 (char16_t) strings.
//
// A BSTR points at the first character; the 32-bit byte length sits in the four bytes before
// it and a zero character follows the last one (so a BSTR is also a zero-terminated string, but
// may hold embedded zeros: use SysStringLen). A null BSTR is the empty string. Whoever receives
// ownership frees with SysFreeString, which wipes the characters before the memory is returned.
//
// Threading: the functions keep no shared state; a BSTR itself is not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ComBase.h"

using BSTR = OLECHAR*;

// A new BSTR with a copy of the zero-terminated text (null text → null BSTR).
BSTR SysAllocString(const OLECHAR* text);
// A new BSTR of len characters copied from text, or left zero when text is null.
BSTR SysAllocStringLen(const OLECHAR* text, UINT len);
// A new BSTR whose contents are len bytes (zero-filled when data is null).
BSTR SysAllocStringByteLen(const char* data, UINT len);
void SysFreeString(BSTR s);
UINT SysStringLen(BSTR s);      // characters, 0 for null
UINT SysStringByteLen(BSTR s);  // bytes, 0 for null
// Replaces *ps by a new copy of text (frees the old one); false when out of memory or ps null.
bool SysReAllocString(BSTR* ps, const OLECHAR* text);
bool SysReAllocStringLen(BSTR* ps, const OLECHAR* text, UINT len);

namespace krv {
BSTR BstrFrom(std::u16string_view text);
BSTR BstrFromUtf8(std::string_view utf8);
std::u16string BstrToU16(BSTR s);  // whole length, embedded zeros kept
std::string BstrToUtf8(BSTR s);
// UTF-8 ↔ UTF-16; malformed input becomes U+FFFD, never a failure.
std::u16string Utf8ToU16(std::string_view utf8);
std::string U16ToUtf8(std::u16string_view text);
}  // namespace krv

// Owns one BSTR.
class CBstr {
 public:
  CBstr() = default;
  explicit CBstr(std::u16string_view text) : m_s(krv::BstrFrom(text)) {}
  explicit CBstr(const OLECHAR* text) : m_s(SysAllocString(text)) {}
  CBstr(const CBstr& o) : m_s(o.m_s ? SysAllocStringLen(o.m_s, SysStringLen(o.m_s)) : nullptr) {}
  CBstr(CBstr&& o) noexcept : m_s(o.m_s) { o.m_s = nullptr; }
  ~CBstr() { SysFreeString(m_s); }
  CBstr& operator=(CBstr o) noexcept { BSTR t = m_s; m_s = o.m_s; o.m_s = t; return *this; }

  BSTR Get() const { return m_s; }
  operator BSTR() const { return m_s; }  // NOLINT
  UINT Length() const { return SysStringLen(m_s); }
  std::u16string Str() const { return krv::BstrToU16(m_s); }
  void Attach(BSTR s) { SysFreeString(m_s); m_s = s; }
  BSTR Detach() { BSTR s = m_s; m_s = nullptr; return s; }
  BSTR* operator&() { SysFreeString(m_s); m_s = nullptr; return &m_s; }  // out-parameter slot

 private:
  BSTR m_s = nullptr;
};
