// fuzz-libs: krv_printdata krv_common krv_platform
// Character-set conversion, Arabic and Farsi shaping and Thai three-line composition on
// arbitrary text under arbitrary settings. The first bytes choose the settings; the rest is
// the text, read both as UTF-16 (through the print-text conversion) and as printer bytes
// (through each shaping function). Every output stays within a fixed multiple of its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "printdata/ArabicShaping.h"
#include "printdata/ComplexScript.h"
#include "printdata/FarsiShaping.h"
#include "printdata/PrintSettings.h"
#include "printdata/PrintTextConversion.h"
#include "printdata/ThaiComposition.h"

namespace {

// Largest output per input byte (plus one) each step may give.
constexpr size_t kArabicFactor = 8;   // a page switch before every byte, 7 bytes for U+0625
constexpr size_t kThaiFactor = 1024;  // three lines and the remembered attributes per wrap

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr int kSets[] = {864, 1256, 27, 23, 31, 34, 35, 39, 101, 1252, 51, 997, 998};
constexpr int kThaiPages[] = {23, 31, 34, 35, 39};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t f0 = data[0], f1 = data[1], f2 = data[2], f3 = data[3];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 4), size - 4);
  const size_t n = bytes.size();

  // Arabic print path, every processor.
  krvpd::CArabicSettings a;
  a.m_nCharacterSet = (f0 & 0x01) ? 864 : 1256;
  a.m_bMixed1256 = f0 & 0x02;
  a.m_bVariableArabic = f0 & 0x04;
  a.m_bReverseArabic = f0 & 0x08;
  a.m_bNewProcess = f0 & 0x10;
  a.m_bReverseWordOrder = f0 & 0x20;
  a.m_bIgnoreEscT = f0 & 0x40;
  Check(krvpd::ConvertArabicLines(bytes, a).size() <= kArabicFactor * (n + 1));
  Check(krvpd::ConvertArabicClassText(bytes).size() <= kArabicFactor * (n + 1));
  Check(krvpd::ConvertFarsiText(bytes).size() == n);

  // Thai composition, twice in a row (the state carries over).
  krvpd::CThaiComposeSettings t;
  t.m_nPage = kThaiPages[f1 % 5];
  t.m_nColumnLimit = (f1 >> 3) % 48;
  t.m_bThaiFw = f0 & 0x80;
  t.m_nType = f2 & 0x01;
  krvpd::CThaiComposeState ts;
  std::string out;
  krvpd::ComposeThaiText(bytes, t, ts, out);
  Check(out.size() <= kThaiFactor * (n + 1));
  krvpd::ComposeThaiText(bytes.substr(n / 2), t, ts, out);
  Check(out.size() <= kThaiFactor * (n - n / 2 + 1));

  // The print-text conversion of the same data read as UTF-16.
  std::u16string text(n / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  krvpd::CPrintDataSettings s;
  krvpd::CPrintDataConfig& c = s.m_config;
  const int set = kSets[f2 % (sizeof kSets / sizeof kSets[0])];
  c.m_nCharacterSet = c.m_nConversionSet = set;
  c.m_nPrinterCodePage = set == 101 ? 34 : (set == 864 ? 22 : (set == 1256 ? 40 : set));
  c.m_bMixed1256 = a.m_bMixed1256;
  c.m_bVariableArabic = a.m_bVariableArabic;
  c.m_bReverseArabic = a.m_bReverseArabic;
  c.m_nUseNewArabicProcess = a.m_bNewProcess;
  c.m_bUseReverseWordOrder = a.m_bReverseWordOrder;
  c.m_bIgnoreEscT = a.m_bIgnoreEscT;
  c.m_bThai3Pass = f3 & 0x01;
  c.m_bThaiFw = t.m_bThaiFw;
  c.m_nFontAChars = (f3 >> 1) % 64;
  c.m_nFontBChars = f1 % 64;
  s.m_state.m_nRecLineChars = (f3 >> 4) * 5;
  std::string printed;
  krvpd::ConvertPrintText(text, s, f3 & 0x02, printed);
  Check(printed.size() <= kThaiFactor * (2 * text.size() + 2));
  krvpd::ConvertValidateText(text, s, printed);
  Check(printed.size() <= kArabicFactor * (text.size() + 1));
  return 0;
}
