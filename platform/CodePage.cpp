// CodePage.cpp — code-page conversions (first cut: UTF-8, the ANSI code page and 1252).
#include "platform/CodePage.h"

#include <atomic>

namespace krv {
namespace {

std::atomic<unsigned> g_ansiCodePage{1252};

// 0x80..0x9F of 1252; the rest of the page is Latin-1. Bytes Windows leaves unassigned
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 control of the same value.
constexpr char16_t k1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

unsigned Resolve(unsigned cp) { return cp == kCpAcp ? AnsiCodePage() : cp; }

void Utf8Decode(std::string_view in, std::u16string& out) {
  out.clear();
  out.reserve(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size(), i = 0;
  while (i < n) {
    unsigned c = p[i];
    if (c < 0x80) { out.push_back(char16_t(c)); ++i; continue; }
    int len = 0;
    unsigned cp = 0, lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
    else { out.push_back(u'\uFFFD'); ++i; continue; }
    size_t j = i + 1;
    bool ok = true;
    for (int k = 1; k < len; ++k, ++j) {
      if (j >= n) { ok = false; break; }
      unsigned t = p[j];
      if (t < lo || t > hi) { ok = false; break; }
      lo = 0x80; hi = 0xBF;
      cp = (cp << 6) | (t & 0x3F);
    }
    if (!ok) { out.push_back(u'\uFFFD'); i = j; continue; }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
    i = j;
  }
}

void Utf8Encode(std::u16string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(char(0xE0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (c >> 18)));
      out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
}

char16_t Decode1252(unsigned char b) { return (b >= 0x80 && b < 0xA0) ? k1252High[b - 0x80] : char16_t(b); }

char Encode1252(unsigned c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return char(c);
  for (int i = 0; i < 32; ++i)
    if (k1252High[i] == c) return char(0x80 + i);
  return '?';
}

}  // namespace

bool IsCodePageSupported(unsigned codePage) {
  unsigned cp = Resolve(codePage);
  return cp == kCpUtf8 || cp == 1252;
}

bool WideToMultiByte(unsigned codePage, std::u16string_view in, std::string& out) {
  unsigned cp = Resolve(codePage);
  if (cp == kCpUtf8) { Utf8Encode(in, out); return true; }
  if (cp != 1252) return false;
  std::string r;
  r.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) ++i;
    r.push_back(Encode1252(c));
  }
  out.swap(r);
  return true;
}

bool MultiByteToWide(unsigned codePage, std::string_view in, std::u16string& out) {
  unsigned cp = Resolve(codePage);
  if (cp == kCpUtf8) { Utf8Decode(in, out); return true; }
  if (cp != 1252) return false;
  std::u16string r;
  r.reserve(in.size());
  for (char ch : in) r.push_back(Decode1252(static_cast<unsigned char>(ch)));
  out.swap(r);
  return true;
}

unsigned AnsiCodePage() { return g_ansiCodePage.load(std::memory_order_relaxed); }

void SetAnsiCodePage(unsigned codePage) {
  if (codePage != kCpAcp) g_ansiCodePage.store(codePage, std::memory_order_relaxed);
}

}  // namespace krv
