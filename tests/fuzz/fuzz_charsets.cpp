// fuzz-libs: krv_printdata krv_common krv_platform
// The print text conversion under arbitrary settings: the first bytes choose the CharacterSet,
// the printer page, THAI3PASS and the line-feed option; the rest is UTF-16 text. Every
// converter and the print path must stay within a fixed multiple of the input (seven bytes a
// unit: the Arabic converter's alef with hamza below, plus a closing line feed; twice that with
// the Arabic converter's reordering; a larger multiple where Thai lines are composed).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "printdata/KRVCharacterset.h"
#include "printdata/PrintSettings.h"
#include "printdata/PrintTextConversion.h"

namespace {

constexpr int kSets[] = {1,   23,  27,  31,  32,  34,  35,  39,  42,  48,  49,  50,   51,   52,   101,  255,
                         437, 737, 775, 850, 852, 855, 857, 858, 860, 862, 863, 864,  865,  866,  874,  928,
                         932, 936, 949, 950, 997, 998, 999, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258};
constexpr int kPages[] = {0, 16, 23, 31, 34, 35, 39, 40, 22};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int set = kSets[data[0] % (sizeof kSets / sizeof kSets[0])];
  const uint8_t flags = data[1];
  const int page = kPages[data[2] % (sizeof kPages / sizeof kPages[0])];
  std::u16string text;
  for (size_t i = 3; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));

  krvpd::CPrintDataSettings settings;
  settings.m_config.m_nCharacterSet = set;
  settings.m_config.m_nConversionSet = set;
  settings.m_config.m_nPrinterCodePage = page;
  settings.m_config.m_bThai3Pass = flags & 1;
  settings.m_config.m_bThaiFw = flags & 2;
  settings.m_config.m_bMixed1256 = flags & 4;
  settings.m_config.m_nUseNewArabicProcess = (flags >> 3) & 1;
  settings.m_config.m_bUseReverseWordOrder = flags & 16;

  const size_t limit = 7 * text.size() + 1;
  // The three-line composition writes each converted byte on three lines (a double-byte set
  // gives two bytes a unit) and, in every group it sends, its markers and the remembered
  // attribute sequences again (at most 30 of at most 17 bytes): a larger multiple, still linear.
  const bool composes = settings.m_config.m_bThai3Pass && krvpd::IsThaiComposePage(page) && set != 101 &&
                        set != 864 && set != 997 && set != 1256;
  const size_t printLimit = composes ? 530 * limit : limit;
  std::string out;
  krvpd::ConvertPrintText(text, settings, flags & 32, out);
  if (out.size() > printLimit) std::abort();
  // The Arabic converter's reordering may add a space after a line's last right-to-left group
  // and after every other word it moves, and ends every line with a line feed.
  krvpd::ConvertValidateText(text, settings, out);
  if (out.size() > 2 * limit) std::abort();
  return 0;
}
