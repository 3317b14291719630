// Arabic, Farsi and Thai preparation: byte tables of (settings, input, expected bytes).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PrintBytes.h"
#include "printdata/ArabicShaping.h"
#include "printdata/ComplexScript.h"
#include "printdata/FarsiShaping.h"
#include "printdata/PrintDataConverter.h"
#include "printdata/ThaiComposition.h"

using namespace pdtest;
using namespace krvpd;

namespace {

// String and byte-vector conversions. This Of takes a string and hides the queue overload from
// PrintBytes inside this namespace, which is why queue results are read through pdtest::Of.
Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// ESC t n selecting page 22 and page 40 (0x16 and 0x28).
const Bytes kPage22 = {ESC, 0x74, 0x16};
const Bytes kPage40 = {ESC, 0x74, 0x28};

// True when every ESC of the bytes starts a whole ESC t n, and no byte-reversed switch is left.
bool PageSwitchesWhole(const Bytes& b) {
  for (size_t i = 0; i < b.size(); ++i) {
    // i + 2 < size ensures the page byte exists, so an ESC t at the very end also fails.
    if (b[i] == ESC && !(i + 2 < b.size() && b[i + 1] == 0x74)) return false;
    if (b[i] == 0x16 && i + 2 < b.size() && b[i + 1] == 0x74 && b[i + 2] == ESC) return false;
    if (b[i] == 0x28 && i + 2 < b.size() && b[i + 1] == 0x74 && b[i + 2] == ESC) return false;
  }
  return true;
}

// Which processor a case runs: kRun leaves m_bNewProcess off, kWord sets it, and kWordOrder also
// sets m_bReverseWordOrder.
enum Processor { kRun, kWord, kWordOrder };

// Character set 1256 by default; mixed turns on m_bMixed1256, under which the output carries its
// own page switches.
CArabicSettings Arabic(Processor p, bool mixed = false, int set = 1256) {
  CArabicSettings s;
  s.m_nCharacterSet = set;
  s.m_bMixed1256 = mixed;
  s.m_bNewProcess = p != kRun;
  s.m_bReverseWordOrder = p == kWordOrder;
  return s;
}

// One table row: settings, input bytes and the exact bytes expected from ConvertArabicLines.
struct ArabicCase {
  const char* name;
  CArabicSettings settings;
  Bytes input;
  Bytes expected;
};

// Prints only the case name, so a failing row is named instead of dumped as bytes.
std::ostream& operator<<(std::ostream& os, const ArabicCase& c) { return os << c.name; }

// Letters of page 1256: beh C8, teh CA, dal CF, reh D1, heh E5, meem E3, lam E1, alef C7,
// ghain DB.
const std::vector<ArabicCase> kArabicCases = {
    // Dal and reh join no letter after them: heh takes its initial form after reh.
    {"DirhamWordProcessor", Arabic(kWord), B(0xCF, 0xD1, 0xE5, 0xE3), B(0xEF, 0xE7, 0xD1, 0xCF)},
    {"DirhamRunProcessor", Arabic(kRun), B(0xCF, 0xD1, 0xE5, 0xE3), B(0xEF, 0xE7, 0xD1, 0xCF)},
    {"DirhamWordOrder", Arabic(kWordOrder), B(0xCF, 0xD1, 0xE5, 0xE3), B(0xEF, 0xE7, 0xD1, 0xCF)},
    // Lam-alef joins no letter after it: the ghain after it is isolated, not final.
    {"BalaghLamAlefThenIsolatedGhain", Arabic(kWord), B(0xC8, 0xE1, 0xC7, 0xDB), B(0xEE, 0x9E, 0xC8)},
    {"LamAlefAlone", Arabic(kWord), B(0xE1, 0xC7), B(0x9D)},
    {"LamAlefHamzaAfterBeh", Arabic(kWord), B(0xC8, 0xE1, 0xC3), B(0x9A, 0xC8)},
    {"TwoArabicWordsWordProcessor", Arabic(kWord), B(0xC8, 0xC8, 0x20, 0xCA, 0xCA, LF),
     B(0xAA, 0xCA, 0x20, 0xA9, 0xC8, LF)},
    {"TwoArabicWordsRunProcessor", Arabic(kRun), B(0xC8, 0xC8, 0x20, 0xCA, 0xCA, LF),
     B(0xAA, 0xCA, 0x20, 0xA9, 0xC8, LF)},
    {"TwoArabicWordsWordOrderKept", Arabic(kWordOrder), B(0xC8, 0xC8, 0x20, 0xCA, 0xCA, LF),
     B(0xA9, 0xC8, 0x20, 0xAA, 0xCA, LF)},
    {"ArabicLineWithoutLineFeedIsPrinted", Arabic(kWord), B(0xC8, 0xC8), B(0xA9, 0xC8)},
    {"LatinWordLeadsTheLine", Arabic(kWord), Text("abc ") + B(0xC8, 0xC8, LF), Text("abc ") + B(0xA9, 0xC8, LF)},
    {"LatinWordAfterArabicStaysReadable", Arabic(kWord), B(0xC8, 0xC8, 0x20) + Text("abc") + B(LF),
     B(0xA9, 0xC8, 0x20) + Text("abc") + B(LF)},
    {"AsciiNumberBeforeArabicGoesInFront", Arabic(kWord), B(0xC8, 0xC8, 0x20) + Text("12") + B(0x20, 0xCA, 0xCA),
     B(0xAA, 0xCA, 0x20) + Text("12") + B(0x20, 0xA9, 0xC8)},
    {"DoubleSpaceClosesTheRun", Arabic(kRun), B(0xC8, 0xC8, 0x20, 0x20, 0xCA), B(0xA9, 0xC8, 0x20, 0x20, 0xAA)},
    // MIXED1256: runs start in their page, glyphs switch to page 22, digit runs are preceded
    // by ESC t 22 in every processor; every switch whole.
    {"Mixed1256RunOfUnshapedBytes", Arabic(kWord, true), B(0xC1), kPage40 + B(0xC1)},
    {"Mixed1256Run864", Arabic(kWord, true, 864), B(0xC8, 0xC8), kPage22 + B(0xA9, 0xC8)},
    {"Mixed1256WordProcessorDigits", Arabic(kWord, true), B(0xC8, 0xC8, 0x20, 0xB1, 0xB2, LF),
     kPage40 + kPage22 + B(0xA9, 0xC8, 0x20) + kPage22 + B(0xB1, 0xB2, LF)},
    {"Mixed1256LeadDigits", Arabic(kWord, true), B(0xB1, 0xB2, 0x20, 0xC8, LF),
     kPage22 + B(0xB1, 0xB2, 0x20) + kPage40 + kPage22 + B(0xA9, LF)},
    {"Mixed1256RunProcessorReversesThenShapes", Arabic(kRun, true), B(0xC8, 0xB1, 0xB2),
     kPage40 + kPage22 + B(0xB2, 0xB1, 0xC8)},
    {"Mixed1256WordOrderDigits", Arabic(kWordOrder, true), B(0xC8, 0x20, 0xB1),
     kPage40 + kPage22 + B(0xA9, 0x20) + kPage22 + B(0xB1)},
};

class ArabicLines : public ::testing::TestWithParam<ArabicCase> {};

TEST_P(ArabicLines, GiveThePrinterBytes) {
  const ArabicCase& c = GetParam();
  // The result is compared byte for byte, then checked for broken or reversed page switches.
  const Bytes out = Of(ConvertArabicLines(Str(c.input), c.settings));
  EXPECT_EQ(out, c.expected);
  EXPECT_TRUE(PageSwitchesWhole(out));
}

// Each case's name becomes the test name, so names must stay unique and usable as identifiers.
INSTANTIATE_TEST_SUITE_P(Shaping, ArabicLines, ::testing::ValuesIn(kArabicCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ShapeArabic, FormsOfTheEdgeCases) {
  const CArabicSettings s = Arabic(kWord);
  // Two equal letters come back as two different bytes: the form depends on position.
  EXPECT_EQ(Of(ShapeArabic(Str(B(0xC8, 0xC8)), s)), B(0xA9, 0xC8));
  EXPECT_EQ(Of(ShapeArabic(Str(B(0xDA)), s)), B(0xDF));
  // Across a space, each side is shaped on its own.
  EXPECT_EQ(Of(ShapeArabic(Str(B(0xDA, 0x20, 0xC8, 0xC8)), s)), B(0xC5, 0x20, 0xA9, 0xC8));
  CArabicSettings off = s;
  off.m_bVariableArabic = false;
  // With m_bVariableArabic off, shaping leaves the bytes unchanged.
  EXPECT_EQ(Of(ShapeArabic(Str(B(0xC8, 0xC8)), off)), B(0xC8, 0xC8));
  CArabicSettings keep = s;
  keep.m_bReverseArabic = false;
  // ReverseArabic reverses only when m_bReverseArabic is on; settings from Arabic() leave it at
  // its default, under which the bytes are reversed.
  EXPECT_EQ(Of(ReverseArabic(Str(B(1, 2, 3)), keep)), B(1, 2, 3));
  EXPECT_EQ(Of(ReverseArabic(Str(B(1, 2, 3)), s)), B(3, 2, 1));
}

TEST(ArabicLines, ApplicationPageSelectionsDroppedWhenIgnored) {
  CArabicSettings s = Arabic(kWord, true);
  s.m_bIgnoreEscT = true;
  bool own = false;
  // The application's ESC t 0x10 is dropped because m_bIgnoreEscT is set; the output starts with
  // the shaping's own switches, and own reports that it holds them.
  const Bytes out = Of(ConvertArabicLines(Str(B(ESC, 0x74, 0x10, 0xC8, 0xC8)), s, &own));
  EXPECT_EQ(out, kPage40 + kPage22 + B(0xA9, 0xC8));
  EXPECT_TRUE(own);
}

// Through the call point and the translator: with IGNORE_ESC_t the shaping's page switches
// reach the printer, the application's do not.
TEST(ArabicLines, ShapingPageSwitchesPassTheTranslatorWithIgnoreEscT) {
  CPrintDataSettings settings;
  settings.m_config.m_nCharacterSet = settings.m_config.m_nConversionSet = 1256;
  settings.m_config.m_nPrinterCodePage = 40;
  settings.m_config.m_bMixed1256 = true;
  settings.m_config.m_bIgnoreEscT = true;
  std::string text = Str(B(ESC, 0x74, 0x10, 0xC8, 0xC8, LF));
  // Shapes the text in place, taking its options from the translator settings.
  ConvertArabicLines(text, settings);
  CKRVQueue out;
  CPrintDataConverter(settings).ConvertPrintData(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out);
  const Bytes b = pdtest::Of(out);
  const Bytes want = kPage40 + kPage22 + B(0xA9, 0xC8);
  // A search, not equality, because the translator adds its own bytes around the shaped text.
  EXPECT_NE(std::search(b.begin(), b.end(), want.begin(), want.end()), b.end());
  const Bytes app = B(ESC, 0x74, 0x10);
  EXPECT_EQ(std::search(b.begin(), b.end(), app.begin(), app.end()), b.end());
  // After the translation the flag is off again, so the following text is treated as the
  // application's.
  EXPECT_FALSE(settings.m_state.m_bOwnCodePageCommands);
  // The next text is the application's again: its ESC t is dropped.
  CKRVQueue next;
  const Bytes plain = B('A', ESC, 0x74, 0x10, 'B');
  CPrintDataConverter(settings).ConvertPrintData(plain.data(), plain.size(), next);
  const Bytes n = pdtest::Of(next);
  EXPECT_EQ(std::search(n.begin(), n.end(), app.begin(), app.end()), n.end());
}

// ---------------------------------------------------------------------------------------------
// Converter path (864 layout)

TEST(ArabicClass, WordFormsByPosition) {
  // On the 864 layout, the same byte maps to different bytes depending on its place in the word,
  // as the three-letter word shows.
  EXPECT_EQ(Of(ConvertArabicWord(Str(B(0xA9, 0xAA)))), B(0xC8, 0xAA));
  EXPECT_EQ(Of(ConvertArabicWord(Str(B(0xA9, 0xA9, 0xA9)))), B(0xC8, 0xC8, 0xA9));
  EXPECT_EQ(Of(ConvertArabicWord(Str(B(0xDF, 0xDF)))), B(0xD9, 0xC5));
  // A letter alone keeps its isolated form.
  EXPECT_EQ(Of(ConvertArabicWord(Str(B(0xA9)))), B(0xA9));
  EXPECT_EQ(Of(ConvertArabicWord(Str(B(0xC9)))), B(0xC9));
  // A space stays with its word and takes no letter position.
  EXPECT_EQ(Of(ConvertArabicLine(Str(B(0xA9, 0xAA, 0x20, 0xA9, 0xAA)))), B(0xC8, 0xAA, 0x20, 0xC8, 0xAA));
}

TEST(ArabicClass, DroppedLettersAreLogged) {
  std::vector<std::string> lines;
  // Log callback: ctx is the vector, and each logged line is appended to it.
  auto log = [](void* ctx, const char* line) { static_cast<std::vector<std::string>*>(ctx)->push_back(line); };
  // A letter with no form for the first position is removed and logged with its byte and position;
  // the rest of the word is kept.
  EXPECT_EQ(Of(ConvertArabicWord(Str(B(0xC9, 0xA9)), log, &lines)), B(0xA9));
  EXPECT_EQ(Of(ConvertArabicWord(Str(B(0xE9, 0xA9)), log, &lines)), B(0xA9));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "mismatch 0xC9, begin");
  EXPECT_EQ(lines[1], "mismatch 0xE9, begin");
}

TEST(ArabicClass, ReorderKeepsNumbersReadable) {
  // The digit run keeps its reading order and moves to the front, the Arabic letters are reversed,
  // and a space is added at the end.
  EXPECT_EQ(Of(ReorderArabicLine(Str(B(0xC8, 0xAA, 0x20, 0x31, 0x32, 0x33)))),
            B(0x31, 0x32, 0x33, 0x20, 0xAA, 0xC8, 0x20));
  // A line without Arabic comes back unchanged.
  EXPECT_EQ(Of(ReorderArabicLine("abc def")), Text("abc def"));
}

TEST(ArabicClass, AlefHamzaBelowPageSwitchesWholeWhereverItsWordLands) {
  // Page switches stored backwards around 0xC5: n t ESC for page 22 before it, and for page 40
  // after it.
  const Bytes in = {0x16, 0x74, ESC, 0xC5, 0x28, 0x74, ESC};
  // Reading the input backwards gives ESC t 0x28, 0xC5, ESC t 0x16: the switches come out whole
  // and in this order.
  const Bytes glyph = kPage40 + B(0xC5) + kPage22;
  // An Arabic word: reversed.
  EXPECT_EQ(Of(ConvertArabicClassText(Str(in))), glyph + B(0x20, LF));
  // A word left as written (a Latin letter in it): still whole.
  const Bytes mixed = Of(ConvertArabicClassText(Str(B('a') + in)));
  // With a Latin letter the word is not reversed, yet the group around 0xC5 still comes out in
  // whole order; no space is added, only the closing LF.
  EXPECT_EQ(mixed, B('a') + glyph + B(LF));
  EXPECT_TRUE(PageSwitchesWhole(mixed));
}

TEST(ArabicClass, BlankLinesUnchangedEveryLineEndsWithLineFeed) {
  // A blank line passes unchanged, and the last line, which had no LF, gains one.
  EXPECT_EQ(Of(ConvertArabicClassText(Str(B(0x20, LF, 'a', 'b')))), B(0x20, LF, 'a', 'b', LF));
}

// ---------------------------------------------------------------------------------------------
// Farsi

TEST(Farsi, ShapeFarsiLine) {
  // The second letter's byte depends on its neighbour: 0x90 after 0x93 becomes 0x91, while 0x93
  // after 0x90 becomes 0x92.
  EXPECT_EQ(Of(ShapeFarsiLine(Str(B(0x93, 0x90)))), B(0x93, 0x91));
  EXPECT_EQ(Of(ShapeFarsiLine(Str(B(0x90, 0x93)))), B(0x90, 0x92));
  // Seen, lam, alef, meem: lam joins, so the alef takes its final form.
  EXPECT_EQ(Of(ShapeFarsiLine(Str(B(0xA7, 0xF3, 0x90, 0xF4)))), B(0xA8, 0xF3, 0x91, 0xF4));
  // Peh joins too.
  EXPECT_EQ(Of(ShapeFarsiLine(Str(B(0x95, 0x90)))), B(0x95, 0x91));
}

TEST(Farsi, ReorderFarsiLine) {
  // Letters are reversed and the digit run moves to the front in its own order; ReorderFarsiLine
  // also changes a lone letter's byte.
  EXPECT_EQ(Of(ReorderFarsiLine(Str(B(0xA7, 0xA9, 0xAB, 0x20, 0x31, 0x32)))), B(0x31, 0x32, 0x20, 0xAB, 0xA9, 0xA7));
  EXPECT_EQ(Of(ReorderFarsiLine(Str(B(0x8A)))), B(0x89));
}

// Input and expected bytes for ConvertFarsiText; no settings are involved.
struct FarsiCase {
  const char* name;
  Bytes input;
  Bytes expected;
};

std::ostream& operator<<(std::ostream& os, const FarsiCase& c) { return os << c.name; }

const std::vector<FarsiCase> kFarsiCases = {
    {"BlankLinesKept", B(0x93, 0x90, LF, LF, 0x93, 0x90, LF), B(0x91, 0x93, LF, LF, 0x91, 0x93, LF)},
    {"LastLineWithoutLineFeedGetsNone", B(0x93, 0x90, LF, 0x93), B(0x91, 0x93, LF, 0x92)},
    {"CentredLineKeepsItsSequenceInFront", Text("\x1b|cA") + B(0x93, 0x90, LF), Text("\x1b|cA") + B(0x91, 0x93, LF)},
    {"CutAfterTheText", B(0x93, 0x90, LF) + Text("\x1b|fP"), B(0x91, 0x93, LF) + Text("\x1b|fP")},
    {"SequenceInsideMovesWholeUnreversed", B(0x93) + Text("\x1b|bC") + B(0x90),
     B(0x91) + Text("\x1b|bC") + B(0x93)},
};

class FarsiLines : public ::testing::TestWithParam<FarsiCase> {};

// Each case checks the whole text: lines are shaped and reversed separately, and LF and escape
// sequences end up where the cases expect them.
TEST_P(FarsiLines, GiveThePrinterBytes) {
  EXPECT_EQ(Of(ConvertFarsiText(Str(GetParam().input))), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Shaping, FarsiLines, ::testing::ValuesIn(kFarsiCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Thai three-line composition

CThaiComposeSettings Thai(int page = 34, int limit = 42, bool fw = false) {
  // Defaults are page 34, a 42-column limit and the firmware marker flag off.
  CThaiComposeSettings s;
  s.m_nPage = page;
  s.m_nColumnLimit = limit;
  s.m_bThaiFw = fw;
  return s;
}

struct ThaiCase {
  const char* name;
  CThaiComposeSettings settings;
  Bytes input;
  Bytes expected;
};

std::ostream& operator<<(std::ostream& os, const ThaiCase& c) { return os << c.name; }

const Bytes U = B(0x08);  // between the lines of a group
const Bytes E = B(0x07);  // end of a group
const Bytes T = B(0x09);  // around a group without Thai
// Normal sequence; on a wrapped line with attributes it leads each of the three lines, so the
// repeated attributes start from plain.
const Bytes N = Text("\x1b|N");
const Bytes Bold = Text("\x1b|bC");
// A barcode block, which must go out only once even when its line wraps.
const Bytes Barcode = Text("\x1b|5RdABCe");

// Each expected group is upper line, U, base line, U, lower line, E; a space fills a cell with no
// mark, and a line wider than the limit starts another group. With the firmware flag, each line
// instead ends with 0x0B 0x0B and its number 1 to 3, and no E closes the group.
const std::vector<ThaiCase> kThaiCases = {
    {"Page34UpperVowelAndToneCompose", Thai(), B(0xA1, 0xD4, 0xE8, LF), B(0x84) + U + B(0xA1) + U + B(0x20) + E},
    {"Page31CombinationGlyph", Thai(31), B(0xA1, 0xD4, 0xE8, LF), B(0x96) + U + B(0xA1) + U + B(0x20) + E},
    {"PairWithoutGlyphPage34KeepsFirst", Thai(), B(0xA1, 0xD4, 0xD4, LF), B(0xD4) + U + B(0xA1) + U + B(0x20) + E},
    {"PairWithoutGlyphPage39KeepsSecond", Thai(39), B(0xA1, 0xD4, 0xD5, LF), B(0xD5) + U + B(0xA1) + U + B(0x20) + E},
    {"BelowMark", Thai(), B(0xA1, 0xD8, LF), B(0x20) + U + B(0xA1) + U + B(0xD8) + E},
    {"BelowAndAboveMark", Thai(), B(0xA1, 0xD8, 0xE8, LF), B(0xE8) + U + B(0xA1) + U + B(0xD8) + E},
    {"AsciiOnlyLine", Thai(), Text("ABC\n"), T + Text("ABC") + T + E},
    {"EmptyLine", Thai(), B(LF), E},
    {"ThaiFirmwareMarkers", Thai(34, 42, true), B(0xA1, 0xD4, 0xE8, LF),
     B(0x84, 0x0B, 0x0B, 0x01) + U + B(0xA1, 0x0B, 0x0B, 0x02) + U + B(0x20, 0x0B, 0x0B, 0x03)},
    {"SaraAmSplit", Thai(), B(0xA1, 0xD3, LF), B(0xED, 0x20) + U + B(0xA1, 0xD2) + U + B(0x20, 0x20) + E},
    {"SaraAmSplitPage23", Thai(23), B(0xA1, 0xCF, LF), B(0xDE, 0x20) + U + B(0xA1, 0xCE) + U + B(0x20, 0x20) + E},
    // Marks after no base letter take a cell of their own: the columns stay aligned.
    {"AboveMarkAfterNoLetter", Thai(), B(0xD4, 0x41, LF), B(0xD4, 0x20) + U + B(0x20, 0x41) + U + B(0x20, 0x20) + E},
    {"BelowMarkAfterNoLetter", Thai(), B(0xD8, LF), B(0x20) + U + B(0x20) + U + B(0xD8) + E},
    {"SpaceGoesToAllLines", Thai(), B(0xA1, 0x20, 0xA1, LF),
     B(0x20, 0x20, 0x20) + U + B(0xA1, 0x20, 0xA1) + U + B(0x20, 0x20, 0x20) + E},
    // A wrapped line: the barcode goes out once, bold is repeated after the wrap.
    {"WrappedLineWithOneBarcode", Thai(34, 4), Bold + Barcode + Repeat(B(0xA1), 6) + B(LF),
     N + Bold + Text("    ") + U + N + Bold + Barcode + Repeat(B(0xA1), 4) + U + N + Bold + Text("    ") + E +
         Bold + Text("  ") + U + Bold + B(0xA1, 0xA1) + U + Bold + Text("  ") + E},
    {"WrapWithoutAttributes", Thai(34, 2), B(0xA1, 0xA1, 0xA1, LF),
     Text("  ") + U + B(0xA1, 0xA1) + U + Text("  ") + E + Text(" ") + U + B(0xA1) + U + Text(" ") + E},
    {"DoubleWidthCountsTwoColumns", Thai(34, 4), Text("\x1b|2C") + B(0xA1, 0xA1, 0xA1, LF),
     N + Text("\x1b|2C  ") + U + N + Text("\x1b|2C") + B(0xA1, 0xA1) + U + N + Text("\x1b|2C  ") + E +
         Text("\x1b|2C ") + U + Text("\x1b|2C") + B(0xA1) + U + Text("\x1b|2C ") + E},
    {"NormalForgetsEarlierAttributes", Thai(34, 1), Bold + N + B(0xA1, 0xA1, LF),
     Bold + N + Text(" ") + U + Bold + N + B(0xA1) + U + Bold + N + Text(" ") + E + Text(" ") + U + B(0xA1) + U +
         Text(" ") + E},
    {"FeedIsNotRepeated", Thai(34, 1), Text("\x1b|3lF") + B(0xA1, 0xA1, LF),
     Text(" ") + U + Text("\x1b|3lF") + B(0xA1) + U + Text(" ") + E + Text(" ") + U + B(0xA1) + U + Text(" ") + E},
    // Text after the last line feed is sent at the end of the call.
    {"TextAfterLastLineFeedSent", Thai(), B(0xA1), B(0x20) + U + B(0xA1) + U + B(0x20) + E},
    {"ClosingCutSent", Thai(), Text("A\n\x1b|fP"), T + Text("A") + T + E + U + Text("\x1b|fP") + U + E},
    {"BaseLetterAtTheEndLooksNoFurther", Thai(), B(0xA1, 0xD8), B(0x20) + U + B(0xA1) + U + B(0xD8) + E},
};

class ThaiLines : public ::testing::TestWithParam<ThaiCase> {};

TEST_P(ThaiLines, GiveThePrinterBytes) {
  const ThaiCase& c = GetParam();
  // A fresh state for each case, so no attributes carry in from another row.
  CThaiComposeState state;
  std::string out;
  ComposeThaiText(Str(c.input), c.settings, state, out);
  EXPECT_EQ(Of(out), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Shaping, ThaiLines, ::testing::ValuesIn(kThaiCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ThaiLines, AttributesOfAnUnfinishedLineCarryIntoTheNextCall) {
  // One state shared by three calls, so the attributes of an unfinished line carry over.
  CThaiComposeState state;
  std::string out;
  // Without a LF the pending line is still sent at the end of the call, with N and bold leading
  // each of its lines.
  ComposeThaiText(Str(Bold + B(0xA1)), Thai(), state, out);
  EXPECT_EQ(Of(out), N + Bold + Text(" ") + U + N + Bold + B(0xA1) + U + N + Bold + Text(" ") + E);
  // Bold carries into the next call without N in front, and the LF ends that line.
  ComposeThaiText(Str(B(0xA1, LF)), Thai(), state, out);
  EXPECT_EQ(Of(out), Bold + Text(" ") + U + Bold + B(0xA1) + U + Bold + Text(" ") + E);
  // After the ended line no attribute remains.
  ComposeThaiText(Str(B(0xA1, LF)), Thai(), state, out);
  EXPECT_EQ(Of(out), Text(" ") + U + B(0xA1) + U + Text(" ") + E);
}

TEST(ThaiLines, CallPointTakesTheLimitFromTheFonts) {
  CPrintDataSettings settings;
  settings.m_config.m_nPrinterCodePage = 34;
  settings.m_config.m_nFontAChars = 2;
  settings.m_config.m_nFontBChars = 3;
  // m_nRecLineChars equals the font A count, so lines wrap at two columns: three letters make a
  // group of two and a group of one.
  settings.m_state.m_nRecLineChars = 2;
  std::string text = Str(B(0xA1, 0xA1, 0xA1, LF));
  ComposeThaiLines(text, settings);
  EXPECT_EQ(Of(text), Text("  ") + U + B(0xA1, 0xA1) + U + Text("  ") + E + Text(" ") + U + B(0xA1) + U +
                          Text(" ") + E);
  settings.m_state.m_nRecLineChars = 3;  // compressed font: its limit
  text = Str(B(0xA1, 0xA1, 0xA1, LF));
  // Now equal to the font B count, the limit is three and the line fits in one group.
  ComposeThaiLines(text, settings);
  EXPECT_EQ(Of(text), Text("   ") + U + B(0xA1, 0xA1, 0xA1) + U + Text("   ") + E);
}

// Many wraps of a long line with attributes: the output grows linearly.
TEST(ThaiLines, LongWrappedLineGrowsLinearly) {
  CThaiComposeState state;
  std::string out;
  // 20000 letter-and-mark pairs under a 10-column limit force many wraps, each one repeating bold.
  const Bytes line = Bold + Barcode + Repeat(B(0xA1, 0xD4), 20000) + B(LF);
  ComposeThaiText(Str(line), Thai(34, 10), state, out);
  // Output stays under four times the input, so the cost of each wrap stays bounded.
  EXPECT_LT(out.size(), line.size() * 4);
  const std::string barcode = Str(Barcode);
  // find and rfind agree, so the barcode occurs exactly once.
  EXPECT_EQ(out.find(barcode), out.rfind(barcode));
}

}  // namespace
