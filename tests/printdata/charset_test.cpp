// Character-set converters: byte tables, composition, the decided pass-through sets, the
// print text conversion and the printer page selection.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "printdata/KRVCharacterset.h"
#include "printdata/PrintSettings.h"
#include "printdata/PrintTextConversion.h"

using namespace krvpd;

namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

std::string Hex(const std::string& s) {
  std::string r;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    r += buf;
  }
  return r;
}

// A settings object that keeps its log lines.
class LoggingSettings : public CPrintDataSettings {
 public:
  std::vector<std::string> lines;
  bool LogEnabled() const override { return true; }
  void Log(const XStringW& line) override { lines.push_back(line.ToUtf8()); }
  bool Logged(const std::string& text) const {
    for (auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

struct ConvCase {
  const char* name;
  int set;
  std::u16string text;
  std::string bytes;
};

class Conversion : public ::testing::TestWithParam<ConvCase> {};

TEST_P(Conversion, GivesThePrinterBytes) {
  const ConvCase& c = GetParam();
  EXPECT_EQ(Hex(ConvertToPrinterBytes(c.text, c.set, '?')), Hex(c.bytes)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Tables, Conversion,
    ::testing::Values(
        ConvCase{"Cp1252", 1252, u"\u00E9A", Bytes({0xE9, 0x41})},
        ConvCase{"Thai11", 34, u"\u0E01\u0E44\u00E9", Bytes({0xA1, 0xE4, 0x3F})},
        // U+0E40 stands at A0 and E0: the higher byte wins.
        ConvCase{"Thai11Box", 34, u"\u250F\u0E40\u0E3F", Bytes({0x99, 0xE0, 0xDF})},
        ConvCase{"Thai14", 31, u"\u0E42\u0E44\u0E5B\u25A0", Bytes({0xE2, 0xFF, 0xFA, 0x8B})},
        ConvCase{"Thai16", 39, u"\u2190\u0E44\u0E4F", Bytes({0x8C, 0xEE, 0xEF})},
        ConvCase{"Thai18SharesThai16", 35, u"\u2193\u0E4D", Bytes({0x8F, 0xED})},
        ConvCase{"Thai42", 23, u"\u0E50\u0E03\u0E01\u0E04\u0E30\u0E3A", Bytes({0x90, 0x9A, 0xA1, 0xA3, 0xCC, 0xE5})},
        // U+0E40..0E44 stand at 9C..9F and again at D0..D4: the higher byte wins.
        ConvCase{"Thai42HigherByteWins", 23, u"\u0E40\u0E42\u0E44", Bytes({0xD0, 0xD2, 0xD4})},
        ConvCase{"Khmer", 42, u"\u1780\u17F0\u17EA", Bytes({0x80, 0xF0, 0x3F})},
        ConvCase{"Katakana", 1, u"\u30A2\u5186\u2592\u3002", Bytes({0xB1, 0xF1, 0xFE, 0xA1})},
        // Farsi leaves its converter shaped and in visual order.
        ConvCase{"Farsi", 27, u"\u0627\u067E\u06F1\u0661\u2591", Bytes({0xB0, 0x81, 0x81, 0x95, 0x90})},
        ConvCase{"Cp912", 52, u"\u0104\u017C", Bytes({0xA1, 0xBF})},
        ConvCase{"Cp928Euro", 928, u"\u20AC\u03A9", Bytes({0xA4, 0xD9})},
        ConvCase{"Tcvn3Lower", 49, u"\u00E1\u1EA1", Bytes({0xB8, 0xB9})},
        ConvCase{"Tcvn3LowerHasNoCapitals", 49, u"\u00C1", Bytes({0x3F})},
        ConvCase{"Tcvn3Capital", 50, u"\u00C1\u1EA0\u00E1", Bytes({0xB8, 0xB9, 0x3F})},
        ConvCase{"VisciiPrecomposed", 51, u"\u00E1", Bytes({0xE1})},
        ConvCase{"VisciiComposes", 51, u"a\u0301", Bytes({0xE1})},
        ConvCase{"VisciiComposesCapital", 51, u"\u01AF\u0300", Bytes({0xBB})},
        ConvCase{"VisciiMarkWithoutLetter", 51, u"q\u0301", Bytes({0x71, 0x3F})},
        ConvCase{"VisciiControlsPass", 51, u"\u0002\u0005\u0010\u0014", Bytes({0x02, 0x05, 0x10, 0x14})},
        ConvCase{"VisciiCapitalsAtControlBytes", 51, u"\u1EB2\u1EB4\u1EAA\u1EF6\u1EF8\u1EF4",
                 Bytes({0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F})},
        ConvCase{"Utf8", 997, u"\u00E9\u0E01", Bytes({0xC3, 0xA9, 0xE0, 0xB8, 0x81})},
        ConvCase{"Thai101", 101, u"\u0E01\u2026\u0086", Bytes({0xA1, 0xFF, 0x95})},
        ConvCase{"Latin1For998", 998, u"\u00E9A\u0100", Bytes({0xE9, 0x41, 0x3F})},
        ConvCase{"Latin1For32", 32, u"\u00FF", Bytes({0xFF})},
        ConvCase{"Latin1ForUnresolved999", 999, u"\u00E9", Bytes({0xE9})},
        ConvCase{"Cp932", 932, u"\u3042A", Bytes({0x82, 0xA0, 0x41})},
        ConvCase{"Empty", 34, u"", std::string()}),
    [](const auto& info) { return std::string(info.param.name); });

// The Arabic converter (ValidateData): base letters at their isolated-form bytes, "%" as
// itself, the euro at A7, the marks dropped, U+0625 between page switches. Its line processing
// follows: a one-letter word keeps its form, a right-to-left line ends with a space, every line
// with a line feed.
INSTANTIATE_TEST_SUITE_P(
    Arabic, Conversion,
    ::testing::Values(ConvCase{"YehHamzaHasOnlyItsInitialForm", 864, u"\u0626", Bytes({0xC6, 0x20, 0x0A})},
                      ConvCase{"Percent", 864, u"%", Bytes({0x25, 0x20, 0x0A})},
                      ConvCase{"Euro", 1256, u"\u20AC", Bytes({0xA7, 0x20, 0x0A})},
                      ConvCase{"AlefIsolated", 864, u"\u0627", Bytes({0xC7, 0x20, 0x0A})},
                      ConvCase{"BehIsolated", 864, u"\u0628", Bytes({0xA9, 0x20, 0x0A})},
                      ConvCase{"LamAlefForm", 864, u"\uFEFB", Bytes({0x9D, 0x20, 0x0A})},
                      ConvCase{"MarksDropped", 864, u"\u064B\u0670A", Bytes({0x41, 0x0A})},
                      ConvCase{"AlefHamzaBelowBetweenWholePageSwitches", 864, u"\u0625",
                               Bytes({0x1B, 0x74, 0x28, 0xC5, 0x1B, 0x74, 0x16, 0x20, 0x0A})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ArabicConverter, EveryBaseLetterHasAByte) {
  const CCharsetTable* t = CharsetTableFor(864);
  ASSERT_NE(t, nullptr);
  for (char16_t ch = 0x0621; ch <= 0x064A; ++ch) {
    if (ch == 0x0625 || (ch > 0x063A && ch < 0x0641)) continue;
    EXPECT_NE(t->Lookup(ch), CCharsetTable::kNone) << std::hex << static_cast<int>(ch);
  }
}

TEST(ArabicConverter, LogsDroppedAndMissingCharacters) {
  LoggingSettings s;
  EXPECT_EQ(Hex(ConvertToPrinterBytes(u"\u064B\u0E01", 864, '?', &s)), Hex("? \n"));
  EXPECT_TRUE(s.Logged("passing char 064b"));
  EXPECT_TRUE(s.Logged("mismatch char 0e01"));
}

TEST(Converters, OutputIsNeverLongerThanSevenBytesAUnit) {
  // Only U+0625 of the Arabic converter writes more than one byte per unit (4 for UTF-8); its
  // line processing ends the line with a space and a line feed.
  std::u16string text(5000, u'\u0625');
  EXPECT_EQ(ConvertToPrinterBytes(text, 864, '?').size(), 7u * text.size() + 2);
}

TEST(Converters, EverySetGivesAConverter) {
  for (int set : {1, 23, 27, 31, 32, 34, 35, 39, 42, 48, 49, 50, 51, 52, 101, 255, 437, 737, 775, 850, 852, 855,
                  857, 858, 860, 862, 863, 864, 865, 866, 874, 928, 932, 936, 949, 950, 997, 998, 999, 1250, 1251,
                  1252, 1253, 1254, 1255, 1256, 1257, 1258, 12345}) {
    std::unique_ptr<CKRVCharacterset> c(CreateCharacterset(set));
    ASSERT_NE(c, nullptr);
    std::string out;
    c->Convert(u"Ab1 ", '?', out);
    // The right-to-left sets put the line into visual order (Arabic: line by line).
    const char* want = set == 27 ? " Ab1" : (set == 864 || set == 1256 ? "Ab1 \n" : "Ab1 ");
    EXPECT_EQ(out, want) << set;
  }
}

TEST(Converters, TablesAreSharedAcrossThreads) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&results, i] { results[i] = ConvertToPrinterBytes(u"\u0E01\u0E44", 34, '?'); });
  for (auto& t : threads) t.join();
  for (auto& r : results) EXPECT_EQ(Hex(r), Hex(Bytes({0xA1, 0xE4})));
  EXPECT_EQ(CharsetTableFor(35), CharsetTableFor(39));
}

// ---------------------------------------------------------------------------------------------
// Print text conversion

struct PrintCase {
  const char* name;
  int set;
  int page;
  std::u16string text;
  bool addLastLf;
  std::string bytes;
};

class PrintText : public ::testing::TestWithParam<PrintCase> {};

TEST_P(PrintText, ConvertsByTheResolvedSet) {
  const PrintCase& c = GetParam();
  CPrintDataSettings s;
  s.m_config.m_nConversionSet = c.set;
  s.m_config.m_nPrinterCodePage = c.page;
  std::string out;
  ConvertPrintText(c.text, s, c.addLastLf, out);
  EXPECT_EQ(Hex(out), Hex(c.bytes)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Sets, PrintText,
    ::testing::Values(
        // 101: page 874 (U+2026 is 85, U+0086 is 86), the closing line feed, then the
        // Thai mapping (85 → FF, 86 → 95).
        PrintCase{"Thai101", 101, 34, u"\u2026\u0086\u0E01", true, Bytes({0xFF, 0x95, 0xA1, 0x0A})},
        PrintCase{"Arabic1256Digits", 1256, 40, u"\u0661\u06F2 3", false, Bytes({0xB1, 0xB2, 0x20, 0x33})},
        // Beh alef: shaped (final alef A8, initial beh C8) and in visual order.
        PrintCase{"Arabic1256Letters", 864, 22, u"\u0628\u0627", false, Bytes({0xA8, 0xC8})},
        PrintCase{"Utf8", 997, 0, u"\u00E9", true, Bytes({0xC3, 0xA9, 0x0A})},
        PrintCase{"Thai11", 34, 34, u"\u0E01\n", true, Bytes({0xA1, 0x0A})},
        PrintCase{"Latin1ForUnresolved999", 999, 16, u"\u00E9\u20AC", false, Bytes({0xE9, 0x3F})},
        // Page 1256: a surrogate pair is one "?", a lone surrogate one each; a character the page
        // lacks is "?"; U+00B0 and the Persian and Arabic-Indic digits share B0.
        PrintCase{"Arabic1256Surrogates", 1256, 40, std::u16string{0xD83D, 0xDE00, 0xD800, u'a', 0xDC00, 0x4E00}, false,
                  Bytes({0x3F, 0x3F, 0x61, 0x3F, 0x3F})},
        PrintCase{"Arabic1256DegreeAndDigits", 1256, 40, u"\u00B0\u06F0\u0660", false, Bytes({0xB0, 0xB0, 0xB0})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrintTextConversion, ThaiMappingIsLogged) {
  LoggingSettings s;
  s.m_config.m_nConversionSet = 101;
  std::string out;
  ConvertPrintText(u"\u0086", s, false, out);
  EXPECT_EQ(Hex(out), Hex(Bytes({0x95})));
  EXPECT_TRUE(s.Logged("Mapping Character : 0x86 -> 0x95"));
}

TEST(PrintTextConversion, ASetWithoutTableIsLoggedOncePerChange) {
  LoggingSettings s;
  s.m_config.m_nConversionSet = 998;
  std::string out;
  ConvertPrintText(u"\u00E9", s, false, out);
  ConvertPrintText(u"\u00E9", s, false, out);
  EXPECT_EQ(Hex(out), Hex(Bytes({0xE9})));
  int n = 0;
  for (auto& l : s.lines) n += l.find("CharacterSet 998 has no conversion table") != std::string::npos;
  EXPECT_EQ(n, 1);
}

TEST(PrintTextConversion, ValidateUsesTheConvertersFor997And101) {
  CPrintDataSettings s;
  std::string out;
  s.m_config.m_nConversionSet = 997;
  ConvertValidateText(u"\u00E9", s, out);
  EXPECT_EQ(Hex(out), Hex(Bytes({0xC3, 0xA9})));
  s.m_config.m_nConversionSet = 101;
  ConvertValidateText(u"\u0086", s, out);
  EXPECT_EQ(Hex(out), Hex(Bytes({0x95})));
}

TEST(PrintTextConversion, TestPageIsComposedWherePrintingComposes) {
  // ก with SARA I and MAI EK, on page 34 with THAI3PASS unless said otherwise.
  const std::u16string text = u"\u0E01\u0E34\u0E48\n";
  const struct {
    int set, page;
    bool composed;
  } cases[] = {{34, 34, true}, {874, 34, true}, {23, 23, true}, {101, 34, false}, {997, 34, false}, {1252, 16, false}};
  for (const auto& c : cases) {
    CPrintDataSettings page, print, validate;
    for (CPrintDataSettings* s : {&page, &print, &validate}) {
      s->m_config.m_nConversionSet = c.set;
      s->m_config.m_nPrinterCodePage = c.page;
      s->m_config.m_bThai3Pass = true;
    }
    std::string got, printed, validated;
    ConvertTestPageText(text, page, got);
    ConvertPrintText(text, print, false, printed);
    ConvertValidateText(text, validate, validated);
    if (c.composed) {
      EXPECT_EQ(Hex(got), Hex(printed)) << c.set;
      EXPECT_NE(got, validated) << c.set;
    } else {
      EXPECT_EQ(Hex(got), Hex(validated)) << c.set;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Printer page selection

struct SelCase {
  int requested;
  unsigned ansi;
  bool multiLang;
  int result;
  int resolved;
  int page;
};

class Selection : public ::testing::TestWithParam<SelCase> {};

TEST_P(Selection, ResolvesAndFindsThePage) {
  const SelCase& c = GetParam();
  CCodePageSelection s = SelectPrinterCodePage(c.requested, c.ansi, 7, false, c.multiLang);
  EXPECT_EQ(s.result, c.result) << c.requested;
  if (c.result == 0) {
    EXPECT_EQ(s.resolvedSet, c.resolved) << c.requested;
    EXPECT_EQ(s.printerCodePage, c.page) << c.requested;
    EXPECT_EQ(s.multiByte, c.multiLang);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Selection,
                         ::testing::Values(SelCase{1252, 1252, false, 0, 1252, 16}, SelCase{101, 1252, false, 0, 101, 34},
                                           SelCase{874, 1252, false, 0, 874, 34}, SelCase{858, 1252, false, 0, 858, 19},
                                           SelCase{999, 874, false, 0, 34, 34}, SelCase{999, 932, false, 0, 1, 1},
                                           SelCase{999, 1252, false, 0, 1252, 16}, SelCase{999, 949, false, 0, 999, 7},
                                           SelCase{949, 1252, true, 0, 949, 3}, SelCase{437, 1252, true, 0, 437, 0},
                                           SelCase{932, 1252, false, 0, 932, 0}, SelCase{51, 1252, false, 0, 51, 51},
                                           SelCase{1256, 1252, false, 0, 1256, 40}, SelCase{12, 1252, false, 106, 0, 0}));

TEST(Selection, OldestFamilyMoves858ToPage11) {
  EXPECT_EQ(SelectPrinterCodePage(858, 1252, 0, true, false).printerCodePage, 11);
}

}  // namespace
