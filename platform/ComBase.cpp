// ComBase.cpp — GUID text forms.
#include "platform/ComBase.h"

#include <cstring>

namespace {

int HexVal(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

template <class Ch>
bool ParseGuidT(std::basic_string_view<Ch> t, GUID* out) {
  if (!out) return false;
  if (t.size() == 38) {
    if (t.front() != Ch('{') || t.back() != Ch('}')) return false;
    t = t.substr(1, 36);
  }
  if (t.size() != 36) return false;
  // Groups of 8-4-4-4-12 hex digits.
  uint8_t bytes[16];
  size_t pos = 0;
  int nb = 0;
  static const int kDash[] = {8, 13, 18, 23};
  for (size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != Ch('-')) return false;
      continue;
    }
    (void)kDash;
    int h = HexVal(static_cast<char16_t>(t[i]));
    int l = (i + 1 < 36) ? HexVal(static_cast<char16_t>(t[i + 1])) : -1;
    if (h < 0 || l < 0) return false;
    bytes[nb++] = static_cast<uint8_t>(h * 16 + l);
    ++i;
    ++pos;
  }
  if (nb != 16) return false;
  GUID g;
  g.Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
  g.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  g.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  std::memcpy(g.Data4, bytes + 8, 8);
  *out = g;
  return true;
}

}  // namespace

namespace krv {

bool ParseGuid(std::u16string_view text, GUID* out) { return ParseGuidT(text, out); }
bool ParseGuid(std::string_view text, GUID* out) { return ParseGuidT(text, out); }

std::string GuidToStringA(const GUID& g) {
  char buf[40];
  snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
           g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::u16string GuidToString(const GUID& g) {
  std::string a = GuidToStringA(g);
  return std::u16string(a.begin(), a.end());
}

}  // namespace krv

HRESULT CLSIDFromString(const OLECHAR* text, CLSID* out) {
  if (!out) return E_INVALIDARG;
  if (!text) return CO_E_CLASSSTRING;
  return krv::ParseGuid(std::u16string_view(text), out) ? S_OK : CO_E_CLASSSTRING;
}

int StringFromGUID2(REFGUID g, OLECHAR* buf, int cchMax) {
  if (!buf || cchMax < 39) return 0;
  std::u16string s = krv::GuidToString(g);
  for (size_t i = 0; i < s.size(); ++i) buf[i] = s[i];
  buf[s.size()] = 0;
  return static_cast<int>(s.size()) + 1;
}
