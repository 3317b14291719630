// PrintTextConversion.cpp — the print methods' text conversion.
#include "printdata/PrintTextConversion.h"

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

// Page 1256 with the Arabic-Indic and Persian digits at B0–B9. Page 1256 holds U+00B0–U+00B9
// at B0–B9, so the digits are moved there before the conversion.
void ConvertArabic1256(std::u16string_view text, std::string& out) {
  std::u16string copy(text);
  for (char16_t& ch : copy) {
    if (ch >= 0x0660 && ch <= 0x0669) ch = static_cast<char16_t>(0x00B0 + (ch - 0x0660));
    else if (ch >= 0x06F0 && ch <= 0x06F9) ch = static_cast<char16_t>(0x00B0 + (ch - 0x06F0));
  }
  krv::WideToMultiByte(1256, copy, out);
  std::memset(copy.data(), 0, copy.size() * sizeof(char16_t));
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

}  // namespace krvpd
