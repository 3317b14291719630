// PrintTextConversion.cpp — the print methods' text conversion.
#include "printdata/PrintTextConversion.h"

#include <cstdint>
#include <cstring>

#include "platform/CodePage.h"
#include "printdata/ComplexScript.h"
#include "printdata/KRVCharacterset.h"
#include "printdata/PrintSettings.h"

namespace krvpd {

namespace {

void NoteSetWithoutTable(int set, IPrintSettings& settings) {
  CPrintDataState& st = settings.State();
  if (st.m_bNoTableLogged || !IsCharacterSetWithoutTable(set)) return;
  st.m_bNoTableLogged = true;
  if (settings.LogEnabled())
    settings.Log(XStringW::Formatted("CharacterSet %d has no conversion table: U+0000-U+00FF are sent as bytes, "
                                     "other characters as ?",
                                     set));
}

// Page 1256 with the Arabic-Indic and Persian digits at B0–B9, where page 1256 holds
// U+00B0–U+00B9. Every character of the basic plane takes one byte of page 1256, so the page
// is read once into a flat table (the digits moved there) and the text converted in one pass
// written through a pointer; surrogates give "?" as the page conversion gives them.
struct Arabic1256Table {
  bool ready = false;
  uint8_t byte[0x10000] = {};
  Arabic1256Table() {
    std::u16string all(0x10000 - 0x800, u'\0');
    size_t k = 0;
    for (unsigned c = 0; c < 0x10000; ++c)
      if (c < 0xD800 || c > 0xDFFF) all[k++] = static_cast<char16_t>(c);
    std::string bytes;
    if (!krv::WideToMultiByte(1256, all, bytes) || bytes.size() != all.size()) return;
    for (size_t i = 0; i < all.size(); ++i) byte[all[i]] = static_cast<uint8_t>(bytes[i]);
    for (unsigned d = 0; d < 10; ++d) byte[0x0660 + d] = byte[0x06F0 + d] = byte[0x00B0 + d];
    ready = true;
  }
};

bool IsSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDFFF; }

void ConvertArabic1256(std::u16string_view text, std::string& out) {
  static const Arabic1256Table table;
  if (!table.ready) {
    std::u16string copy(text);
    for (char16_t& ch : copy) {
      if (ch >= 0x0660 && ch <= 0x0669) ch = static_cast<char16_t>(0x00B0 + (ch - 0x0660));
      else if (ch >= 0x06F0 && ch <= 0x06F9) ch = static_cast<char16_t>(0x00B0 + (ch - 0x06F0));
    }
    krv::WideToMultiByte(1256, copy, out);
    std::memset(copy.data(), 0, copy.size() * sizeof(char16_t));
    return;
  }
  out.resize(text.size());
  char* w = out.data();
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const char16_t c = text[i];
    if (!IsSurrogate(c)) {
      *w++ = static_cast<char>(table.byte[c]);
      continue;
    }
    // A surrogate pair is one character: one "?".
    if (c <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) ++i;
    *w++ = '?';
  }
  out.resize(static_cast<size_t>(w - out.data()));
}

}  // namespace

bool IsThaiComposePage(int page) { return page == 23 || page == 31 || page == 34 || page == 35 || page == 39; }

void ConvertPrintText(std::u16string_view text, IPrintSettings& settings, bool addLastLf, std::string& out) {
  const CPrintDataConfig& cfg = settings.Config();
  const int set = cfg.m_nConversionSet;
  out.clear();
  switch (set) {
    case 101:
      krv::WideToMultiByte(874, text, out);
      break;
    case 864:
    case 1256:
      ConvertArabic1256(text, out);
      ConvertArabicLines(out, settings);
      break;
    case 997:
      krv::WideToMultiByte(krv::kCpUtf8, text, out);
      break;
    default:
      NoteSetWithoutTable(set, settings);
      out = ConvertToPrinterBytes(text, set, '?', &settings);
      if (cfg.m_bThai3Pass && IsThaiComposePage(cfg.m_nPrinterCodePage)) {
        // The closing line feed ends the last source line before composition, so the last
        // group is sent at its line feed like every other.
        if (addLastLf && (out.empty() || out.back() != '\n')) out.push_back('\n');
        ComposeThaiLines(out, settings);
        addLastLf = false;
      }
      break;
  }
  if (addLastLf && (out.empty() || out.back() != '\n')) out.push_back('\n');
  if (set == 101) ApplyThaiMapping(out, &settings);
}

void ConvertValidateText(std::u16string_view text, IPrintSettings& settings, std::string& out) {
  const int set = settings.Config().m_nConversionSet;
  NoteSetWithoutTable(set, settings);
  out = ConvertToPrinterBytes(text, set, '?', &settings);
}

void ConvertTestPageText(std::u16string_view text, IPrintSettings& settings, std::string& out) {
  ConvertValidateText(text, settings, out);
  const CPrintDataConfig& cfg = settings.Config();
  switch (cfg.m_nConversionSet) {
    case 101: case 864: case 997: case 1256:
      return;  // printing composes none of these
    default:
      if (cfg.m_bThai3Pass && IsThaiComposePage(cfg.m_nPrinterCodePage)) ComposeThaiLines(out, settings);
      return;
  }
}

}  // namespace krvpd
