// PrinterCodePages.cpp — the virtual printer's code-page tables and text reader.
#include "tools/vprinter/PrinterCodePages.h"

#include <array>
#include <mutex>

#include "platform/CodePage.h"

namespace krv::vprinter {

namespace {

// A run of bytes first..last that maps to consecutive characters from ch on; FromRanges turns
// {0xA1, 0xA3, X} into A1 → X, A2 → X+1, A3 → X+2.
struct PrinterPageRange {
  uint8_t first;
  uint8_t last;
  char16_t ch;
};

#include "PrinterPageData.inc"
#include "PrinterPageTables.inc"

using Table = std::array<char32_t, 256>;

// 0xFFFF entries become U+FFFD first. Then, below 0x80, every control byte under 0x20 and every
// byte without a character maps to itself, so control codes still reach the printer even if the
// published table gives them a graphic symbol.
Table FromDecode(const char16_t (&decode)[256]) {
  Table t;
  for (unsigned b = 0; b < 256; ++b) t[b] = decode[b] == 0xFFFF ? U'\uFFFD' : decode[b];
  for (unsigned b = 0; b < 0x80; ++b)
    if (t[b] == U'\uFFFD' || b < 0x20) t[b] = b;
  return t;
}

// ASCII passes through and high bytes start as U+FFFD; where ranges overlap, the later one
// overwrites the earlier.
template <size_t N>
Table FromRanges(const PrinterPageRange (&ranges)[N]) {
  Table t;
  for (unsigned b = 0; b < 256; ++b) t[b] = b < 0x80 ? b : U'\uFFFD';
  for (const PrinterPageRange& r : ranges)
    for (unsigned b = r.first; b <= r.last; ++b) t[b] = r.ch + (b - r.first);
  return t;
}

// The identity table; the Pages constructor fills every page with it before setting the known
// ones, so any page number still reads as Latin-1.
Table Latin1() {
  Table t;
  for (unsigned b = 0; b < 256; ++b) t[b] = b;
  return t;
}

// TCVN3 pages: the lower-case letters of TCVN 5712 above 7F, or their capitals.
Table Tcvn3(bool capitals) {
  Table t;
  for (unsigned b = 0; b < 256; ++b) t[b] = b < 0x80 ? b : U'\uFFFD';
  // Each high byte takes its character from the TCVN 5712 table. Its capital is derived as
  // follows: Latin-1 lower case E0..FE except F7 drops 0x20; ă đ ĩ ũ drop 1; ơ ư map to Ơ Ư; odd
  // letters in 1EA1..1EF9 drop 1. Bytes whose character has no capital by these rules stay U+FFFD
  // on both pages. For example, c = 0xE0 gives cap 0xC0.
  for (unsigned b = 0x80; b < 0x100; ++b) {
    char32_t c = kPrinterPageTcvn5712[b];
    char32_t cap = 0;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) cap = c - 0x20;
    else if (c == 0x103 || c == 0x111 || c == 0x129 || c == 0x169) cap = c - 1;
    else if (c == 0x1A1) cap = 0x1A0;
    else if (c == 0x1B0) cap = 0x1AF;
    else if (c >= 0x1EA1 && c <= 0x1EF9 && (c & 1)) cap = c - 1;
    if (cap) t[b] = capitals ? cap : c;
  }
  return t;
}

// One table per page number, 0..255. known marks only the pages given a table, or the pages
// declared to read as Latin-1.
struct Pages {
  std::array<Table, 256> table;
  std::array<bool, 256> known{};
  Pages() {
    for (auto& t : table) t = Latin1();
    auto set = [&](int n, const Table& t) {
      table[n] = t;
      known[n] = true;
    };
    set(0, FromDecode(kPrinterPageIbm437));
    set(1, FromRanges(kPageKatakana));
    set(2, FromDecode(kPrinterPageIbm850));
    set(3, FromDecode(kPrinterPageIbm860));
    set(4, FromDecode(kPrinterPageIbm863));
    set(5, FromDecode(kPrinterPageIbm865));
    set(11, FromDecode(kPrinterPageIbm858));
    set(16, FromDecode(kPrinterPageCp1252));
    set(17, FromDecode(kPrinterPageIbm866));
    set(18, FromDecode(kPrinterPageIbm852));
    set(19, FromDecode(kPrinterPageIbm858));
    set(21, FromDecode(kPrinterPageIbm862));
    // The IBM864 table is patched before it is stored: 0x25 is forced to '%' and 0xA7 to the euro
    // sign.
    Table arabic = FromDecode(kPrinterPageIbm864);
    arabic[0x25] = U'%';
    arabic[0xA7] = U'\u20AC';
    set(22, arabic);
    set(23, FromRanges(kPageThai42));
    set(24, FromDecode(kPrinterPageCp1253));
    set(25, FromDecode(kPrinterPageCp1254));
    set(26, FromDecode(kPrinterPageCp1257));
    set(27, FromRanges(kPageFarsi));
    set(28, FromDecode(kPrinterPageCp1251));
    set(29, FromDecode(kPrinterPageCp737));
    set(30, FromDecode(kPrinterPageIbm775));
    set(31, FromRanges(kPageThai14));
    set(33, FromDecode(kPrinterPageCp1255));
    set(34, FromRanges(kPageThai11));
    set(35, FromRanges(kPageThai16));
    set(36, FromDecode(kPrinterPageIbm855));
    set(37, FromDecode(kPrinterPageIbm857));
    // Byte 0xA4 of this ISO 8859-7 table is replaced with the euro sign.
    Table greek = FromDecode(kPrinterPageIso8859_7);
    greek[0xA4] = U'\u20AC';
    set(38, greek);
    set(39, FromRanges(kPageThai16));
    set(40, FromDecode(kPrinterPageCp1256));
    set(41, FromDecode(kPrinterPageCp1258));
    set(42, FromRanges(kPageKhmer));
    set(47, FromDecode(kPrinterPageCp1250));
    set(49, Tcvn3(false));
    set(50, Tcvn3(true));
    Table viscii = FromDecode(kPrinterPageViscii);
    for (unsigned b = 0; b < 0x20; ++b) viscii[b] = b;  // the printer acts on control bytes
    set(51, viscii);
    set(52, FromDecode(kPrinterPageIso8859_2));
    // 32, 48, 255: bytes as Latin-1.
    known[32] = known[48] = known[255] = true;
  }
};

// Built once, on first use; initialising a function-local static is thread-safe in C++11, so the
// first callers construct it only once.
const Pages& AllPages() {
  static const Pages pages;
  return pages;
}

// Shift-JIS (932) leads are 81–9F and E0–FC, which leaves A1–DF as single bytes; every other
// double-byte page treats 81–FE as lead bytes.
bool IsLead(unsigned cp, uint8_t b) {
  if (cp == 932) return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
  return b >= 0x81 && b <= 0xFE;
}

}  // namespace

char32_t PrinterPageChar(uint8_t page, uint8_t b) { return AllPages().table[page][b]; }

bool IsKnownPrinterPage(uint8_t page) { return AllPages().known[page]; }

// Font numbers other than 1..4 turn double-byte reading off. Any pending byte is dropped, so half
// of a character is never paired with bytes read under another font.
void CTextDecoder::SetMultiByteFont(uint8_t font) {
  switch (font) {
    case 1: m_dbcs = 936; break;
    case 2: m_dbcs = 950; break;
    case 3: m_dbcs = 949; break;
    case 4: m_dbcs = 932; break;
    default: m_dbcs = 0; break;
  }
  m_pending.clear();
}

// The UTF-8 flag is left as it was; only the page, the font and any pending bytes are reset.
void CTextDecoder::Reset() {
  m_page = 0;
  m_dbcs = 0;
  m_pending.clear();
}

// UTF-8 mode comes before the double-byte font, and the font comes before the page table.
void CTextDecoder::Feed(uint8_t b, std::u32string& out) {
  if (m_utf8) {
    if (m_pending.empty() && b < 0x80) {
      out.push_back(b);
      return;
    }
    m_pending.push_back(static_cast<char>(b));
    const auto lead = static_cast<uint8_t>(m_pending[0]);
    // The sequence length comes from the lead byte: 110xxxxx needs 2 bytes, 1110xxxx needs 3,
    // 11110xxx needs 4. Any other lead, such as a stray continuation byte, gives 1 and yields
    // U+FFFD. Continuation bytes are not checked.
    const size_t need = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
    if (m_pending.size() < need) return;
    // 0x7F >> need keeps the lead's payload bits (0x1F, 0x0F or 0x07). For C3 A9: 0x03 << 6 | 0x29
    // = 0xE9, 'é'.
    char32_t cp = need == 1 ? U'\uFFFD' : (lead & (0x7F >> need));
    for (size_t k = 1; k < need; ++k) cp = (cp << 6) | (static_cast<uint8_t>(m_pending[k]) & 0x3F);
    m_pending.clear();
    out.push_back(cp);
    return;
  }
  if (m_dbcs != 0) {
    if (m_pending.empty()) {
      // The lead byte is held, and the next byte, whatever it is, completes the pair.
      if (IsLead(m_dbcs, b)) {
        m_pending.push_back(static_cast<char>(b));
        return;
      }
      if (b >= 0x80) {
        // Single-byte katakana of Shift-JIS; anything else has no glyph alone.
        std::u16string w;
        krv::MultiByteToWide(m_dbcs, std::string(1, static_cast<char>(b)), w);
        // Only a conversion that yields exactly one UTF-16 unit is kept.
        out.push_back(w.size() == 1 ? w[0] : U'\uFFFD');
        return;
      }
      out.push_back(b);
      return;
    }
    m_pending.push_back(static_cast<char>(b));
    std::u16string w;
    krv::MultiByteToWide(m_dbcs, m_pending, w);
    m_pending.clear();
    // A '?' result counts as unmapped and becomes U+FFFD. A pair that converts to two UTF-16 units
    // also becomes U+FFFD.
    out.push_back(w.size() == 1 && w[0] != u'?' ? w[0] : U'\uFFFD');
    return;
  }
  out.push_back(PrinterPageChar(m_page, b));
}

// Works on a copy, so the caller's pending bytes survive. A sequence still incomplete after the
// last byte produces nothing.
std::string DecodedUtf8(const CTextDecoder& decoder, const uint8_t* bytes, size_t length) {
  CTextDecoder d = decoder;
  std::u32string chars;
  for (size_t i = 0; i < length; ++i) d.Feed(bytes[i], chars);
  std::string s;
  // Hand-encodes each character as UTF-8. For example, U+20AC becomes E2 82 AC: 0x20AC >> 12 = 2,
  // (0x20AC >> 6) & 0x3F = 2, 0x20AC & 0x3F = 0x2C.
  for (char32_t c : chars) {
    if (c < 0x80) {
      s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (c >> 6)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (c >> 12)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (c >> 18)));
      s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return s;
}

}  // namespace krv::vprinter
