// CodePage.cpp — Windows code-page conversions from generated tables.
//
// The tables (CodePageTables.inc) are written at build time by tools/gen-codepages from the
// build machine's iconv, with the bytes Windows maps and glibc refuses added. Here:
//   - single-byte pages decode through a 256-entry table; 1255 and 1258 then compose a base
//     character and the combining marks that follow it into the precomposed character, as
//     the table's composition pairs say;
//   - double-byte pages (932, 936, 949, 950) decode a lead byte and the trail byte after it
//     through the lead byte's row. A pair that maps to nothing gives one "?" for both bytes
//     when the second byte can be a trail byte of the page, else "?" for the lead byte alone
//     and the second byte is decoded by itself; a lead byte at the end of the input gives "?";
//   - encoding inverts the decode table once per page (first use), with the generator's
//     corrections where iconv prefers another of several byte sequences, and "?" for
//     characters that iconv maps only one way (Windows' "best fit" is not used);
//   - UTF-8 is converted here: each invalid or truncated sequence decodes to U+FFFD, an
//     unpaired surrogate encodes as U+FFFD;
//   - a character outside the page, a surrogate pair included, encodes as one "?".
#include "platform/CodePage.h"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace krv {
namespace cpgen {

struct EncodeEntry {
  char16_t ch;
  const char* bytes;
  size_t len;  // 0: the character does not encode ("?")
};

struct ComposeEntry {
  char16_t first;
  char16_t second;
  char16_t composed;
};

struct GeneratedPage {
  unsigned cp;
  const char* iconvName;
  const char16_t* single;       // 256 entries: character, kUnmapped or kLead
  const uint8_t* leads;         // double-byte pages: the lead bytes, ascending
  const char16_t (*rows)[256];  // one row of trail entries per lead byte
  size_t leadCount;
  const EncodeEntry* encode;    // corrections to the inverted decode table
  size_t encodeCount;
  const EncodeEntry* multi;     // precomposed characters written as several bytes
  size_t multiCount;
  const ComposeEntry* compose;  // (first, second) → precomposed
  size_t composeCount;
};

#include "CodePageTables.inc"

}  // namespace cpgen

namespace {

constexpr char16_t kUnmapped = 0xFFFF;
constexpr char16_t kLead = 0xFFFE;
// Encode-table values: < 0x100 one byte, kNoChar "?", kMultiBytes see the multi map,
// anything else lead byte << 8 | trail byte (lead bytes are >= 0x80).
constexpr uint16_t kNoChar = 0xFFFF;
constexpr uint16_t kMultiBytes = 0xFFFE;

std::atomic<unsigned> g_ansiCodePage{1252};

// The tables of one page prepared for conversion; built on first use.
struct Page {
  const cpgen::GeneratedPage* gen = nullptr;
  std::once_flag once;
  std::array<const char16_t*, 256> rowOf{};  // lead byte → its row
  std::array<bool, 256> trail{};             // bytes that are a trail byte somewhere
  std::vector<uint16_t> encode;              // 65536 entries
  std::unordered_map<char16_t, std::string_view> multi;
  std::unordered_map<uint32_t, char16_t> compose;  // first << 16 | second
  std::vector<bool> composeSecond;                 // characters that may compose with the one before
  size_t maxBytes = 1;                             // longest encoding of one character

  void Build() {
    const cpgen::GeneratedPage& g = *gen;
    encode.assign(0x10000, kNoChar);
    for (unsigned b = 0; b < 256; ++b) {
      char16_t c = g.single[b];
      if (c != kUnmapped && c != kLead && encode[c] == kNoChar) encode[c] = static_cast<uint16_t>(b);
    }
    for (size_t i = 0; i < g.leadCount; ++i) {
      uint8_t lead = g.leads[i];
      rowOf[lead] = g.rows[i];
      maxBytes = 2;
      for (unsigned t = 0; t < 256; ++t) {
        char16_t c = g.rows[i][t];
        if (c == kUnmapped) continue;
        trail[t] = true;
        if (encode[c] == kNoChar) encode[c] = static_cast<uint16_t>(lead << 8 | t);
      }
    }
    for (size_t i = 0; i < g.encodeCount; ++i) {
      const cpgen::EncodeEntry& e = g.encode[i];
      auto b = [&](size_t k) { return static_cast<uint8_t>(e.bytes[k]); };
      encode[e.ch] = e.len == 0 ? kNoChar : e.len == 1 ? b(0) : static_cast<uint16_t>(b(0) << 8 | b(1));
    }
    for (size_t i = 0; i < g.multiCount; ++i) {
      const cpgen::EncodeEntry& e = g.multi[i];
      encode[e.ch] = kMultiBytes;
      multi.emplace(e.ch, std::string_view(e.bytes, e.len));
      maxBytes = std::max(maxBytes, e.len);
    }
    if (g.composeCount) {
      composeSecond.assign(0x10000, false);
      for (size_t i = 0; i < g.composeCount; ++i) {
        const cpgen::ComposeEntry& e = g.compose[i];
        compose.emplace(uint32_t(e.first) << 16 | e.second, e.composed);
        composeSecond[e.second] = true;
      }
    }
  }

  void Ready() {
    std::call_once(once, [this] { Build(); });
  }
};

constexpr size_t kPageCount = std::size(cpgen::kPages);

Page* FindPage(unsigned cp) {
  static std::array<Page, kPageCount>* pages = [] {
    auto* p = new std::array<Page, kPageCount>;  // kept to process exit: conversions may run late
    for (size_t i = 0; i < kPageCount; ++i) (*p)[i].gen = &cpgen::kPages[i];
    return p;
  }();
  for (Page& p : *pages)
    if (p.gen->cp == cp) return &p;
  return nullptr;
}

unsigned Resolve(unsigned cp) { return cp == kCpAcp ? AnsiCodePage() : cp; }

// Conversions reserve their worst case up front, so text is never left behind in a buffer
// that grew; the replaced contents of out are wiped before they are freed.
template <class S>
void Wipe(S& s) {
  if (s.capacity()) explicit_bzero(s.data(), s.capacity() * sizeof(typename S::value_type));
}

bool IsHighSurrogate(unsigned c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(unsigned c) { return c >= 0xDC00 && c <= 0xDFFF; }

void Utf8Decode(std::string_view in, std::u16string& out) {
  out.reserve(in.size());  // at most one unit per byte
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size(), i = 0;
  while (i < n) {
    unsigned c = p[i];
    if (c < 0x80) {
      out.push_back(char16_t(c));
      ++i;
      continue;
    }
    int len = 0;
    unsigned cp = 0, lo = 0x80, hi = 0xBF;  // allowed range of the next byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    // One U+FFFD for the longest valid beginning of a sequence (the maximal subpart).
    size_t j = i + 1;
    bool ok = true;
    for (int k = 1; k < len; ++k, ++j) {
      if (j >= n || p[j] < lo || p[j] > hi) {
        ok = false;
        break;
      }
      lo = 0x80;
      hi = 0xBF;
      cp = (cp << 6) | (p[j] & 0x3F);
    }
    i = j;
    if (!ok) {
      out.push_back(u'\uFFFD');
    } else if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
  }
}

void Utf8Encode(std::u16string_view in, std::string& out) {
  out.reserve(in.size() * 3);  // at most 3 bytes per unit
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned c = in[i];
    if (IsHighSurrogate(c) && i + 1 < in.size() && IsLowSurrogate(in[i + 1])) {
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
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

void PageDecode(Page& page, std::string_view in, std::u16string& out) {
  const char16_t* single = page.gen->single;
  const bool composes = !page.compose.empty();
  out.reserve(in.size());
  auto emit = [&](char16_t c) {
    if (composes && !out.empty() && page.composeSecond[c]) {
      auto it = page.compose.find(uint32_t(out.back()) << 16 | c);
      if (it != page.compose.end()) {
        out.back() = it->second;
        return;
      }
    }
    out.push_back(c);
  };
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size();
  for (size_t i = 0; i < n;) {
    char16_t c = single[p[i]];
    if (c == kLead) {
      if (i + 1 >= n) {  // truncated at the end of the input
        out.push_back(u'?');
        ++i;
        continue;
      }
      unsigned t = p[i + 1];
      char16_t w = page.rowOf[p[i]][t];
      if (w != kUnmapped) {
        out.push_back(w);
        i += 2;
      } else {
        out.push_back(u'?');
        i += page.trail[t] ? 2 : 1;
      }
      continue;
    }
    if (c == kUnmapped) {
      out.push_back(u'?');
    } else {
      emit(c);
    }
    ++i;
  }
}

void PageEncode(Page& page, std::u16string_view in, std::string& out) {
  const uint16_t* enc = page.encode.data();
  out.reserve(in.size() * page.maxBytes);
  for (size_t i = 0; i < in.size(); ++i) {
    char16_t c = in[i];
    if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      if (IsHighSurrogate(c) && i + 1 < in.size() && IsLowSurrogate(in[i + 1])) ++i;
      out.push_back('?');
      continue;
    }
    uint16_t v = enc[c];
    if (v < 0x100) {
      out.push_back(static_cast<char>(v));
    } else if (v == kNoChar) {
      out.push_back('?');
    } else if (v == kMultiBytes) {
      out.append(page.multi.find(c)->second);
    } else {
      out.push_back(static_cast<char>(v >> 8));
      out.push_back(static_cast<char>(v & 0xFF));
    }
  }
}

}  // namespace

bool IsCodePageSupported(unsigned codePage) {
  unsigned cp = Resolve(codePage);
  return cp == kCpUtf8 || FindPage(cp) != nullptr;
}

bool WideToMultiByte(unsigned codePage, std::u16string_view in, std::string& out) {
  unsigned cp = Resolve(codePage);
  std::string r;
  if (cp == kCpUtf8) {
    Utf8Encode(in, r);
  } else {
    Page* page = FindPage(cp);
    if (!page) return false;
    page->Ready();
    PageEncode(*page, in, r);
  }
  out.swap(r);  // in may have pointed into out
  Wipe(r);
  return true;
}

bool MultiByteToWide(unsigned codePage, std::string_view in, std::u16string& out) {
  unsigned cp = Resolve(codePage);
  std::u16string r;
  if (cp == kCpUtf8) {
    Utf8Decode(in, r);
  } else {
    Page* page = FindPage(cp);
    if (!page) return false;
    page->Ready();
    PageDecode(*page, in, r);
  }
  out.swap(r);
  Wipe(r);
  return true;
}

unsigned AnsiCodePage() { return g_ansiCodePage.load(std::memory_order_relaxed); }

void SetAnsiCodePage(unsigned codePage) {
  if (codePage != kCpAcp) g_ansiCodePage.store(codePage, std::memory_order_relaxed);
}

}  // namespace krv
