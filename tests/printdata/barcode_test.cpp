// Barcode generation: exact bytes for every symbology path, the module-width search, the data
// checks and the refusals that leave only the alignment behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "PrintBytes.h"
#include "common/KRVLog.h"
#include "printdata/PosBarcode.h"
#include "printdata/PrintDataConverter.h"
#include "printdata/PrintSettings.h"

using namespace pdtest;
using namespace krvpd;

namespace {

struct Req {
  bool mobile = false;
  int align = -2;
  int textPosition = -13;
  int recLineChars = 42;
  int fontAChars = 42;
  int qrSize = 0;
  int qrEcc = 3;
  bool pageMode = false;
};

const Req kPlain{};
const Req kMobile{true};

Bytes Linear(uint8_t height, uint8_t width, uint8_t hri, uint8_t font, uint8_t code, const Bytes& payload) {
  return B(GS, 0x68, height) + B(GS, 0x77, width) + B(GS, 0x48, hri) + B(GS, 0x66, font) + B(GS, 0x6B, code) +
         payload;
}
Bytes Counted(const std::string& s) { return B(s.size()) + Text(s); }
Bytes Param(uint8_t cn, uint8_t fn, uint8_t n) { return B(GS, 0x28, 0x6B, 0x03, 0x00, cn, fn, n); }
Bytes Store(uint8_t cn, const std::string& data) {
  const size_t p = data.size() + 3;
  return B(GS, 0x28, 0x6B, p & 0xFF, p >> 8, cn, 0x50, 0x30) + Text(data) + B(GS, 0x28, 0x6B, 0x03, 0x00, cn, 0x51, 0x30);
}

struct BarcodeCase {
  const char* name;
  Req req;
  int symbology;
  std::string data;
  int height;
  int width;
  int rc;
  Bytes expected;
};

std::ostream& operator<<(std::ostream& os, const BarcodeCase& c) { return os << c.name; }

const std::string kCode128Overflow = [] {
  std::string s;
  for (int i = 0; i < 43; ++i) s += "A12";  // 129 characters, 258 bytes once rewritten
  return s;
}();

const BarcodeCase kCases[] = {
    // one-dimensional symbols and the module-width search
    {"UpcAWidth300TakesModule2", kPlain, 101, "01234567890", 50, 300, 0,
     Align(1) + Linear(50, 2, 2, 0, 0x41, Counted("01234567890"))},
    {"UpcAWideTakesLargestFittingModule", kPlain, 101, "012345678905", 80, 1000, 0,
     Align(1) + Linear(80, 6, 2, 0, 0x41, Counted("012345678905"))},
    {"UpcANothingFitsTakesModule2", kPlain, 101, "01234567890", 80, 100, 0,
     Align(1) + Linear(80, 2, 2, 0, 0x41, Counted("01234567890"))},
    {"UpcAMinusSignIsNoDigit", kPlain, 101, "-1234567890", 80, 300, 106, Align(1)},
    {"UpcELeadingZero", kPlain, 102, "01234500006", 60, 300, 0,
     Align(1) + Linear(60, 4, 2, 0, 0x42, Counted("01234500006"))},
    {"UpcENotStartingWithZero", kPlain, 102, "11234500006", 60, 300, 106, Align(1)},
    {"Ean8", kPlain, 103, "1234567", 60, 300, 0, Align(1) + Linear(60, 3, 2, 0, 0x44, Counted("1234567"))},
    {"Ean13TwelveDigits", kPlain, 104, "400638133393", 60, 400, 0,
     Align(1) + Linear(60, 3, 2, 0, 0x43, Counted("400638133393"))},
    {"Ean13FourteenDigits", kPlain, 104, "40063813339310", 60, 400, 106, Align(1)},
    {"ItfEven", kPlain, 106, "12345678", 60, 300, 0, Align(1) + Linear(60, 3, 2, 0, 0x46, Counted("12345678"))},
    {"ItfOdd", kPlain, 106, "1234567", 60, 300, 106, Align(1)},
    {"Codabar", kPlain, 107, "A40156B", 60, 300, 0, Align(1) + Linear(60, 4, 2, 0, 0x47, Counted("A40156B"))},
    {"CodabarStopLetterOutsideTheWidthRules", kPlain, 107, "A40156E", 60, 300, 106, Align(1)},
    {"CodabarLowerCaseStart", kPlain, 107, "a40156b", 60, 300, 106, Align(1)},
    {"CodabarDigitStart", kPlain, 107, "40156", 60, 300, 106, Align(1)},
    {"Code39", kPlain, 108, "ABC-123", 60, 576, 0, Align(1) + Linear(60, 5, 2, 0, 0x45, Counted("ABC-123"))},
    {"Code39LowerCase", kPlain, 108, "abc", 60, 576, 106, Align(1)},
    {"Code93Module3", kPlain, 109, "ABCDE", 60, 300, 0, Align(1) + Linear(60, 3, 2, 0, 0x48, Counted("ABCDE"))},
    {"Code93Takes7F", kPlain, 109, "AB\x7f", 60, 300, 0, Align(1) + Linear(60, 4, 2, 0, 0x48, Counted("AB\x7f"))},
    {"Code93Refuses80", kPlain, 109, "AB\x80", 60, 300, 106, Align(1)},
    {"LinearTooLong", kPlain, 108, std::string(256, 'A'), 60, 300, 106, Align(1)},
    {"HeightZero", kPlain, 101, "01234567890", 0, 300, 106, Align(1)},
    {"Height256", kPlain, 101, "01234567890", 256, 300, 106, Align(1)},
    {"HriAboveFontBLeftAligned", Req{false, -1, -12, 56, 42}, 101, "01234567890", 50, 300, 0,
     Align(0) + Linear(50, 2, 1, 1, 0x41, Counted("01234567890"))},
    {"HriAsAsciiDigitRightAligned", Req{false, -3, -60}, 101, "01234567890", 50, 300, 0,
     Align(2) + Linear(50, 2, '1', 0, 0x41, Counted("01234567890"))},
    {"HriOutOfRange", Req{false, -2, -20}, 101, "01234567890", 50, 300, 106, Align(1)},
    {"PageModeAlignsLeft", Req{false, -3, -13, 42, 42, 0, 3, true}, 101, "01234567890", 50, 300, 0,
     Align(0) + Linear(50, 2, 2, 0, 0x41, Counted("01234567890"))},
    // Code 128 rewriting
    {"Code128SwitchesToC", kPlain, 110, "AB1234", 60, 400, 0,
     Align(1) + Linear(60, 3, 2, 0, 0x49, B(8, '{', 'B', 'A', 'B', '{', 'C', 12, 34))},
    {"Code128KeepsTheApplicationsSet", kPlain, 110, "{A12", 60, 400, 0,
     Align(1) + Linear(60, 5, 2, 0, 0x49, B(4, '{', 'A', '1', '2'))},
    {"Code128DigitsFirst", kPlain, 123, "12AB", 60, 400, 0,
     Align(1) + Linear(60, 5, 2, 0, 0x49, B(7, '{', 'C', 12, '{', 'B', 'A', 'B'))},
    {"Code128OddDigitsEndInB", kPlain, 110, "123", 60, 400, 0,
     Align(1) + Linear(60, 5, 2, 0, 0x49, B(6, '{', 'C', 12, '{', 'B', '3'))},
    {"Code128FunctionCodeIsOneUnit", kPlain, 110, "{12", 60, 400, 0,
     Align(1) + Linear(60, 5, 2, 0, 0x49, B(5, '{', 'B', '{', '1', '2'))},
    {"Code128Fnc1StaysInC", kPlain, 110, "12{134", 60, 400, 0,
     Align(1) + Linear(60, 3, 2, 0, 0x49, B(6, '{', 'C', 12, '{', '1', 34))},
    {"Code128EscapedBrace", kPlain, 110, "A{{", 60, 400, 0,
     Align(1) + Linear(60, 5, 2, 0, 0x49, B(5, '{', 'B', 'A', '{', '{'))},
    {"Code128ShiftLeavesC", kPlain, 110, "12{Sa", 60, 400, 0,
     Align(1) + Linear(60, 4, 2, 0, 0x49, B(8, '{', 'C', 12, '{', 'B', '{', 'S', 'a'))},
    {"Code128LoneBrace", kPlain, 110, "AB{", 60, 400, 106, Align(1)},
    {"Code128UnknownEscape", kPlain, 110, "A{x", 60, 400, 106, Align(1)},
    {"Code128ByteAbove7F", kPlain, 110, "AB\xe9", 60, 400, 106, Align(1)},
    {"Code128RewritingAbove255", kPlain, 110, kCode128Overflow, 60, 400, 106, Align(1)},
    {"Code128OneCharacter", kPlain, 110, "A", 60, 400, 106, Align(1)},
    // GS1 DataBar
    {"DataBarLinearModule2", kPlain, 131, "0950110153000", 60, 576, 0,
     Align(1) + Linear(60, 2, 2, 0, 0x4B, Counted("0950110153000"))},
    {"DataBarExpandedLinear", kPlain, 132, "(01)09501101530003", 60, 576, 0,
     Align(1) + Linear(60, 2, 2, 0, 0x4E, Counted("(01)09501101530003"))},
    {"DataBarStacked", kPlain, 133, "0950110153000", 60, 576, 0,
     Align(1) + Param(0x33, 0x43, 2) + B(GS, 0x28, 0x6B, 17, 0, 0x33, 0x50, 0x30, 0x48) + Text("0950110153000") +
         B(GS, 0x28, 0x6B, 0x03, 0x00, 0x33, 0x51, 0x30)},
    {"DataBarCompositeOnMobile", kMobile, 131, "0950110153000", 60, 576, 0,
     Align(1) + B(GS, 0x28, 0x6B, 0x03, 0x00, 0x34, 0x42, 2, 2) + Param(0x34, 0x46, 2) + Param(0x34, 0x41, '2') +
         Store(0x34, "0950110153000")},
    {"DataBarStackedCompositeOnMobile", kMobile, 134, "(01)09501101530003", 60, 576, 0,
     Align(1) + B(GS, 0x28, 0x6B, 0x03, 0x00, 0x34, 0x42, 2, 2) + Param(0x34, 0x46, 2) + Param(0x34, 0x41, '5') +
         Store(0x34, "(01)09501101530003")},
    // two-dimensional symbols
    {"Pdf417", kPlain, 201, "PDF data", 0, 0, 0,
     Align(1) + Param(0x30, 0x41, 0) + Param(0x30, 0x42, 0) + Param(0x30, 0x43, 3) + Param(0x30, 0x44, 3) +
         B(GS, 0x28, 0x6B, 0x04, 0x00, 0x30, 0x45, 0x30, 0x30) + Store(0x30, "PDF data")},
    {"QrWidth200", kPlain, 204, "https://example.com", 0, 200, 0,
     Align(1) + B(GS, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, '2', 0x00) + Param(0x31, 0x43, 6) + Param(0x31, 0x45, '3') +
         Store(0x31, "https://example.com")},
    {"QrBarWidth4EccLevel1", Req{false, -1, -13, 42, 42, 4, 1}, 204, "QR", 0, 200, 0,
     Align(0) + B(GS, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, '2', 0x00) + Param(0x31, 0x43, 4) + Param(0x31, 0x45, '1') +
         Store(0x31, "QR")},
    {"QrNoWidthTakesModule2", kPlain, 501, "QR", 0, 0, 0,
     Align(1) + B(GS, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, '2', 0x00) + Param(0x31, 0x43, 2) + Param(0x31, 0x45, '3') +
         Store(0x31, "QR")},
    {"QrWideCapsAt8", kPlain, 204, "QR", 0, 576, 0,
     Align(1) + B(GS, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, '2', 0x00) + Param(0x31, 0x43, 8) + Param(0x31, 0x45, '3') +
         Store(0x31, "QR")},
    {"QrBarWidth9Refused", Req{false, -2, -13, 42, 42, 9, 3}, 204, "QR", 0, 200, 106, Align(1)},
    {"QrEccLevel4Refused", Req{false, -2, -13, 42, 42, 0, 4}, 204, "QR", 0, 200, 106, Align(1)},
    {"QrBytesUnchanged", kPlain, 204, std::string("\xe9\x00\xff\x80", 4), 0, 200, 0,
     Align(1) + B(GS, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, '2', 0x00) + Param(0x31, 0x43, 6) + Param(0x31, 0x45, '3') +
         Store(0x31, std::string("\xe9\x00\xff\x80", 4))},
    {"QrEmptyData", kPlain, 204, "", 0, 200, 106, Align(1)},
    {"MaxiCode", kPlain, 202, "MAXI", 0, 0, 0, Align(1) + Param(0x32, 0x41, '2') + Store(0x32, "MAXI")},
    {"DataMatrixMobile", kMobile, 203, "DM", 0, 0, 0, Align(1) + Param(0x33, 0x43, 3) + Store(0x33, "DM")},
    {"DataMatrixOtherModels", kPlain, 203, "DM", 0, 0, 0, Align(1) + Param(0x3D, 0x43, 3) + Store(0x3D, "DM")},
    {"AztecMobile", kMobile, 206, "AZ", 0, 0, 0,
     Align(1) + Param(0x35, 0x41, 2) + Param(0x35, 0x42, '1') + Param(0x35, 0x43, 0) + Store(0x35, "AZ")},
    {"AztecOtherModelsRefused", kPlain, 206, "AZ", 0, 0, 106, Align(1)},
    {"UnsupportedSymbology", kPlain, 105, "01234567890", 50, 300, 106, Align(1)},
};

class BarcodeBuild : public ::testing::TestWithParam<BarcodeCase> {};

TEST_P(BarcodeBuild, AppendsExactBytes) {
  const BarcodeCase& c = GetParam();
  COPOSBarcode b;
  b.SetQrOptions(c.req.qrSize, c.req.qrEcc);
  const int supported =
      b.SetRequest(c.req.mobile, c.symbology, c.req.align, c.req.textPosition, c.req.recLineChars, c.req.fontAChars, 576);
  EXPECT_EQ(supported, c.symbology == 105 ? 106 : 0);
  EXPECT_EQ(b.MakeBarcode(c.data, c.symbology, c.height, c.width, c.req.pageMode), c.rc);
  EXPECT_EQ(Of(b.GetQueue()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Symbologies, BarcodeBuild, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BarcodeBuild, TwoDimensionalDataAboveTheLengthFieldLeavesOnlyTheAlignment) {
  for (int sym : {201, 202, 203, 204, 133}) {
    COPOSBarcode b;
    ASSERT_EQ(b.SetRequest(false, sym, -3, -13, 42, 42, 576), 0);
    EXPECT_EQ(b.MakeBarcode(std::string(kMax2DData + 1, 'x'), sym, 0, 200, false), 106) << sym;
    EXPECT_EQ(Of(b.GetQueue()), Align(2)) << sym;
  }
  COPOSBarcode b;
  ASSERT_EQ(b.SetRequest(false, 204, -3, -13, 42, 42, 576), 0);
  EXPECT_EQ(b.MakeBarcode(std::string(kMax2DData, 'x'), 204, 0, 200, false), 0);
  EXPECT_EQ(b.GetLength(), 3u + 9 + 8 + 8 + 8 + kMax2DData + 8);
}

TEST(BarcodeBuild, ModuleWidthSearchFollowsTheSymbolWidths) {
  const auto mw = [](int code, const std::string& d, int w) {
    return ChooseModuleWidth(code, reinterpret_cast<const uint8_t*>(d.data()), d.size(), w);
  };
  EXPECT_EQ(mw(65, "01234567890", 300), 2);   // S(2) = 212, S(3) = 318
  EXPECT_EQ(mw(65, "01234567890", 318), 3);
  EXPECT_EQ(mw(66, "01234567890", 320), 5);   // i * (7 * 5 + 29)
  EXPECT_EQ(mw(73, "ABCDEF", 404), 4);        // i * (11 * 6 + 35)
  EXPECT_EQ(mw(69, "ABC", 167), 2);           // (3w + 6b) * 4 / 0.141: 108 at 2, 168 at 3, 216 at 4
  EXPECT_EQ(mw(69, "ABC", 200), 3);
  EXPECT_EQ(mw(70, "1234", 98), 2);           // nothing fits
  EXPECT_EQ(mw(70, "1234", 144), 3);          // (6b + w + (2w + 3b) * 4) / 0.141 + 18: 99, 144, 180
  EXPECT_EQ(mw(71, "A1:B", 200), 4);          // k = 3: 83, 129, 166, 212
  EXPECT_EQ(mw(71, "A1E", 500), 0);           // E is outside the width rules
  EXPECT_EQ(mw(75, "0950110153000", 5000), 2);
}

TEST(BarcodeBuild, EscRBlockInPrintDataBuildsTheSymbolWithTheConfiguredQrOptions) {
  CPrintDataSettings s;
  s.m_config.m_nQrModuleSize = 5;
  s.m_config.m_nQrEccLevel = 2;
  CPrintDataConverter conv(s);
  const std::string text = "\x1b|24Rs204a-1t-11w200dHello\xe9\x01" "eZ";
  CKRVQueue out;
  EXPECT_EQ(conv.ConvertPrintData(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out), 0);
  const Bytes symbol = Align(0) + B(GS, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, '2', 0x00) + Param(0x31, 0x43, 5) +
                       Param(0x31, 0x45, '2') + Store(0x31, "Hello\xe9\x01");
  const Bytes all = Of(out);
  EXPECT_NE(std::search(all.begin(), all.end(), symbol.begin(), symbol.end()), all.end());
  EXPECT_EQ(all.back(), 'Z');
}

TEST(BarcodeBuild, EscRCode128RefusedAddsOnlyItsAlignmentAndKeepsTheResult) {
  CPrintDataSettings s;
  CPrintDataConverter conv(s);
  const std::string text = "\x1b|12Rs110a-3dAB{eZ";
  CKRVQueue out;
  EXPECT_EQ(conv.ConvertPrintData(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out), 0);
  const Bytes all = Of(out);
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(Bytes(all.end() - 4, all.end()), Align(2) + Text("Z"));
  const Bytes k = B(GS, 0x6B);
  EXPECT_EQ(std::search(all.begin(), all.end(), k.begin(), k.end()), all.end());
}

TEST(BarcodeBuild, RewrittenCode128DataAreHexDumpedToTheTrace) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("krv-barcode-trace-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  krvtrace::RegisterChannel(krvtrace::kGeneralChannel, 1, XStringW::FromUtf8("Barcode"),
                            XStringW::FromUtf8(folder.string()));
  COPOSBarcode b;
  b.SetRequest(false, 110, -2, -13, 42, 42, 576);
  EXPECT_EQ(b.MakeBarcode(std::string("AB1234"), 110, 60, 400, false), 0);
  const fs::path file = fs::path(krvtrace::TraceFolder().ToUtf8()) / krvtrace::ChannelFileName(krvtrace::kGeneralChannel).ToUtf8();
  krvtrace::RemoveChannel(krvtrace::kGeneralChannel);
  std::ifstream in(file, std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string text;  // UTF-16LE log lines, ASCII here
  for (size_t i = 0; i < raw.size(); i += 2) text.push_back(raw[i]);
  fs::remove_all(folder);
  EXPECT_NE(text.find("DEBUGHEX : CPosBarcode::MakeCode128Data = 7B 42 41 42 7B 43 0C 22 "), std::string::npos) << text;
}

}  // namespace
