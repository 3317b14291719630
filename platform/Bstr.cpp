// Bstr.cpp — length-prefixed UTF-16 strings.
//
// Layout of one allocation: [uint32 byte length][characters][zero char16_t]. The block is
// wiped before it is returned to the allocator.
#include "platform/Bstr.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <strings.h>

namespace {

constexpr size_t kPrefix = sizeof(uint32_t);

BSTR AllocBytes(const void* data, size_t bytes) {
  if (bytes > std::numeric_limits<uint32_t>::max() - 16) return nullptr;
  // Room for the prefix, the data and a two-byte terminator (plus one pad byte so an odd byte
  // length still ends on a whole zero char16_t).
  const size_t total = kPrefix + bytes + sizeof(char16_t) + 1;
  auto* block = static_cast<uint8_t*>(std::malloc(total));
  if (!block) return nullptr;
  const uint32_t len = static_cast<uint32_t>(bytes);
  std::memcpy(block, &len, kPrefix);
  if (data)
    std::memcpy(block + kPrefix, data, bytes);
  else
    std::memset(block + kPrefix, 0, bytes);
  std::memset(block + kPrefix + bytes, 0, sizeof(char16_t) + 1);
  return reinterpret_cast<BSTR>(block + kPrefix);
}

uint8_t* BlockOf(BSTR s) { return reinterpret_cast<uint8_t*>(s) - kPrefix; }

uint32_t ByteLen(BSTR s) {
  uint32_t len;
  std::memcpy(&len, BlockOf(s), kPrefix);
  return len;
}

size_t U16Len(const OLECHAR* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  return AllocBytes(text, U16Len(text) * sizeof(OLECHAR));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT len) {
  if (len > std::numeric_limits<uint32_t>::max() / 2 - 16) return nullptr;
  return AllocBytes(text, size_t(len) * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(const char* data, UINT len) { return AllocBytes(data, len); }

void SysFreeString(BSTR s) {
  if (!s) return;
  uint8_t* block = BlockOf(s);
  explicit_bzero(block, kPrefix + ByteLen(s) + sizeof(char16_t) + 1);
  std::free(block);
}

UINT SysStringLen(BSTR s) { return s ? ByteLen(s) / sizeof(OLECHAR) : 0; }
UINT SysStringByteLen(BSTR s) { return s ? ByteLen(s) : 0; }

bool SysReAllocString(BSTR* ps, const OLECHAR* text) {
  if (!ps) return false;
  BSTR n = text ? SysAllocString(text) : nullptr;
  if (text && !n) return false;
  SysFreeString(*ps);  // text may point into *ps: copied before the old one goes
  *ps = n;
  return true;
}

bool SysReAllocStringLen(BSTR* ps, const OLECHAR* text, UINT len) {
  if (!ps) return false;
  BSTR n = SysAllocStringLen(text, len);
  if (!n) return false;
  SysFreeString(*ps);
  *ps = n;
  return true;
}

namespace krv {

BSTR BstrFrom(std::u16string_view text) {
  return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

std::u16string Utf8ToU16(std::string_view utf8) {
  std::u16string w;
  w.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    uint32_t cp = 0xFFFD;
    size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
    }
    if (n > 1) {
      bool ok = i + n <= utf8.size();
      uint32_t v = c & (0x7F >> n);
      for (size_t k = 1; ok && k < n; ++k) {
        const auto cc = static_cast<unsigned char>(utf8[i + k]);
        if ((cc & 0xC0) != 0x80) ok = false;
        v = (v << 6) | (cc & 0x3F);
      }
      static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (ok && v >= kMin[n] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
        cp = v;
      } else {
        n = 1;
      }
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      w.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      w.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      w.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return w;
}

BSTR BstrFromUtf8(std::string_view utf8) { return BstrFrom(Utf8ToU16(utf8)); }

std::u16string BstrToU16(BSTR s) { return s ? std::u16string(s, SysStringLen(s)) : std::u16string(); }

std::string BstrToUtf8(BSTR s) { return U16ToUtf8(std::u16string_view(s ? s : u"", SysStringLen(s))); }

std::string U16ToUtf8(std::u16string_view s) {
  std::string out;
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace krv
