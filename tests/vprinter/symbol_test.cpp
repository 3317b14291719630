// The virtual printer's barcodes and 2D symbols: what it draws is read back by an independent
// decoder; data a printer refuses are refused, never drawn; the listing names both.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ZXingRead.h"
#include "tools/vprinter/EscPosDecoder.h"
#include "tools/vprinter/Paper.h"
#include "tools/vprinter/SymbolEngine.h"
#include "tools/vprinter/VirtualPrinter.h"

using namespace krv::vprinter;

namespace {

using Kind = SymbolOutcome::Kind;

// Builds the two-dimensional symbol command with a two-byte little-endian length that counts cn,
// fn and params. Print(0x31) has params "0", so p = 3 and the length bytes are 3, 0. Storing 7000
// digits has params of 7001 bytes, so p = 7003 and the bytes are 0x5B, 0x1B (27 × 256 + 91).
std::string Gs2D(uint8_t cn, uint8_t fn, const std::string& params) {
  const size_t p = params.size() + 2;
  return std::string("\x1d(k") + static_cast<char>(p & 0xFF) + static_cast<char>(p >> 8) + static_cast<char>(cn) +
         static_cast<char>(fn) + params;
}
std::string Store(uint8_t cn, const std::string& data) { return Gs2D(cn, 0x50, "0" + data); }
std::string Print(uint8_t cn) { return Gs2D(cn, 0x51, "0"); }
// The data length goes in a single byte, so this helper fits data of up to 255 bytes.
std::string GsK(uint8_t m, const std::string& data) {
  return std::string("\x1dk") + static_cast<char>(m) + static_cast<char>(data.size()) + data;
}

// Each entry of commands must decode as one whole command. kind is compared with the last outcome
// that is not Nothing. For refused cases, text and format stay empty.
struct SymbolCase {
  const char* name;
  bool mobile;
  std::vector<std::string> commands;
  Kind kind;
  std::string text;      // what the printer draws (and a scanner reads)
  const char* format;    // ZXingReader's format name; nullptr: the decoder cannot read this symbology
  const char* options;   // ZXingReader options
};

// Lets gtest print a failing case by its name instead of dumping its command bytes.
std::ostream& operator<<(std::ostream& os, const SymbolCase& c) { return os << c.name; }

// The literal is split after each "\x1d" because C++ hex escapes take every following hex digit,
// and "\x1d840" would otherwise be read as one escape.
const std::string kMaxi = std::string("152382802\x1d" "840\x1d" "001\x1d" "Hello");

// For Codabar, text keeps the start and stop letters the engine draws; the test strips them before
// comparing with the decoder. Code128 inputs use "{" escapes that DecodeCode128 resolves to the
// text shown.
const SymbolCase kCases[] = {
    {"UpcA", false, {GsK(65, "01234567890")}, Kind::Drawn, "012345678905", "UPC-A", ""},
    {"UpcEZeroSuppressed", false, {GsK(66, "01234500006")}, Kind::Drawn, "01234565", "UPC-E", ""},
    {"UpcEFromManufacturerEndingIn00", false, {GsK(66, "04210000526")}, Kind::Drawn, "04252614", "UPC-E", ""},
    {"UpcENotSuppressible", false, {GsK(66, "01234567890")}, Kind::Refused, "", nullptr, ""},
    {"UpcENotStartingWith0", false, {GsK(66, "11234500006")}, Kind::Refused, "", nullptr, ""},
    {"Ean13", false, {GsK(67, "400638133393")}, Kind::Drawn, "4006381333931", "EAN-13", ""},
    {"Ean13WrongCheckDigit", false, {GsK(67, "4006381333932")}, Kind::Refused, "", nullptr, ""},
    {"Ean8", false, {GsK(68, "1234567")}, Kind::Drawn, "12345670", "EAN-8", ""},
    {"Code39", false, {GsK(69, "ABC-123")}, Kind::Drawn, "ABC-123", "Code39", ""},
    {"Itf", false, {GsK(70, "12345678")}, Kind::Drawn, "12345678", "ITF", ""},
    {"ItfOdd", false, {GsK(70, "1234567")}, Kind::Refused, "", nullptr, ""},
    {"Codabar", false, {GsK(71, "A40156B")}, Kind::Drawn, "A40156B", "Codabar", ""},  // the decoder drops A/B
    {"Code93", false, {GsK(72, "ABCDE")}, Kind::Drawn, "ABCDE", "Code93", ""},
    {"Code128SetsDecoded", false, {GsK(73, "{BAB{C\x0c\x22")}, Kind::Drawn, "AB1234", "Code128", ""},
    {"Code128ShiftAndBrace", false, {GsK(73, "{Ba{{b{S\x01")}, Kind::Drawn, "a{b\x01", "Code128", "-escape"},
    {"Code128WithoutSet", false, {GsK(73, "AB12")}, Kind::Refused, "", nullptr, ""},
    {"Code128SetCAbove99", false, {GsK(73, std::string("{C\x64", 3))}, Kind::Refused, "", nullptr, ""},
    {"NulTerminatedForm", false, {std::string("\x1dk\x04" "ABC\0", 7)}, Kind::Drawn, "ABC", "Code39", ""},
    {"DataBar", false, {std::string("\x1dw\x02"), GsK(75, "0950110153000")}, Kind::Drawn, "09501101530003", "DataBar",
     ""},
    {"DataBarExpanded", false, {std::string("\x1dw\x02"), GsK(78, "(01)09501101530003(10)1")}, Kind::Drawn,
     "(01)09501101530003(10)1", "DataBarExpanded", ""},
    {"DataBarExpandedWithoutAis", false, {GsK(78, "0950110153000")}, Kind::Refused, "", nullptr, ""},
    {"WiderThanThePaper", false, {std::string("\x1dw\x06"), GsK(73, "{B" + std::string(60, 'A'))}, Kind::Refused,
     "", nullptr, ""},
    {"Pdf417", false, {Store(0x30, "PDF data"), Print(0x30)}, Kind::Drawn, "PDF data", "PDF417", ""},
    {"QrModuleSize6", false, {Gs2D(0x31, 0x43, "\x06"), Store(0x31, "https://e.xyz"), Print(0x31)}, Kind::Drawn,
     "https://e.xyz", "QRCode", ""},
    {"QrModel1NotDrawn", false, {Gs2D(0x31, 0x41, std::string("1\0", 2)), Store(0x31, "QR"), Print(0x31)},
     Kind::NotDrawn, "", nullptr, ""},
    {"QrWithoutData", false, {Print(0x31)}, Kind::Refused, "", nullptr, ""},
    {"MaxiCodeMode2", false, {Store(0x32, kMaxi), Print(0x32)}, Kind::Drawn, kMaxi, "MaxiCode", "-ispure"},
    {"MaxiCodeMode2Unstructured", false, {Store(0x32, "MAXI"), Print(0x32)}, Kind::Refused, "", nullptr, ""},
    {"MaxiCodeMode4", false, {Gs2D(0x32, 0x41, "4"), Store(0x32, "MAXI"), Print(0x32)}, Kind::Drawn, "MAXI",
     "MaxiCode", "-ispure"},
    {"DataMatrixClass3D", false, {Store(0x3D, "DM data"), Print(0x3D)}, Kind::Drawn, "DM data", "DataMatrix", ""},
    {"DataMatrixClass33OnMobile", true, {Gs2D(0x33, 0x43, "\x03"), Store(0x33, "DM data"), Print(0x33)}, Kind::Drawn,
     "DM data", "DataMatrix", ""},
    {"StackedDataBarClass33", false, {Gs2D(0x33, 0x43, "\x02"), Store(0x33, "H0950110153000"), Print(0x33)},
     Kind::Drawn, "09501101530003", nullptr, ""},  // the decoder reads no stacked DataBar
    {"CompositeSizesBehindLength3", false,
     {Gs2D(0x34, 0x41, "2"), std::string("\x1d(k\x03\x00\x34\x42\x02\x02", 9), Store(0x34, "0950110153000"),
      Print(0x34)},
     Kind::Drawn, "09501101530003", "DataBar", "-format DataBar"},
    {"Aztec", false, {Gs2D(0x35, 0x41, "\x03"), Store(0x35, "Aztec data"), Print(0x35)}, Kind::Drawn, "Aztec data",
     "Aztec", ""},
};

class SymbolDrawing : public ::testing::TestWithParam<SymbolCase> {};

TEST_P(SymbolDrawing, DrawsWhatTheDecoderReadsOrRefuses) {
  const SymbolCase& c = GetParam();
  // The engine and the paper are given the same width of 576 dots, so a symbol the engine accepts
  // fits the paper it is drawn on.
  CSymbolEngine engine(c.mobile, 576);
  CPaper paper(576);
  paper.FeedLines(2);
  paper.SetAlign(1);
  SymbolOutcome last;
  // Every command must decode as complete and exactly as long as its string, so a case cannot pass
  // on a malformed byte string that the engine happens to accept.
  for (const std::string& cmd : c.commands) {
    const auto* b = reinterpret_cast<const uint8_t*>(cmd.data());
    Command decoded;
    ASSERT_EQ(DecodeCommand(b, cmd.size(), true, decoded), DecodeStatus::Complete);
    ASSERT_EQ(decoded.length, cmd.size()) << "one whole command";
    SymbolOutcome o = engine.Execute(b, cmd.size());
    // Setting commands return Nothing, so last ends up holding the outcome of the storing or
    // printing command. PrintSymbol still receives every outcome, refused ones included.
    if (o.kind != Kind::Nothing) last = o;
    PrintSymbol(paper, o);
  }
  paper.FeedLines(2);
  ASSERT_EQ(last.kind, c.kind) << CSymbolEngine::Describe(last);
  // Refused and NotDrawn outcomes must carry no pixels, so nothing reaches the paper for them.
  if (c.kind != Kind::Drawn) {
    EXPECT_TRUE(last.pixels.empty());
    return;
  }
  EXPECT_EQ(last.text, c.text);
  // A null format marks a symbology the decoder cannot read. Then only the engine's own text is
  // checked, and the test passes without needing ZXingReader.
  if (c.format == nullptr) return;
  if (krvtest::ZXingReaderPath() == nullptr) GTEST_SKIP() << "ZXingReader (zxing-cpp-tools) is not installed";
  const std::string png =
      (std::filesystem::temp_directory_path() / ("krv-symbol-" + std::to_string(getpid()) + "-" + c.name + ".png"))
          .string();
  std::string error;
  ASSERT_TRUE(RenderPaperPng(paper.Items(), 576, KRV_TEST_FONT_DIR, png, &error)) << error;
  const auto codes = krvtest::ZXingRead(png, c.options);
  std::filesystem::remove(png);
  // Exactly one code must be found, so a stray second symbol or a misread fragment also fails.
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0].format, c.format);
  std::string expected = c.text;
  // The decoder drops the first and last characters, so "A40156B" is compared as "40156".
  if (std::string(c.format) == "Codabar") expected = expected.substr(1, expected.size() - 2);
  // With -escape, ZXingReader prints control characters as names. "a{b\x01" is therefore expected
  // as "a{b<SOH>".
  if (std::string(c.options).find("-escape") != std::string::npos) {
    std::string escaped;
    for (char ch : expected) escaped += ch == '\x01' ? std::string("<SOH>") : std::string(1, ch);
    expected = escaped;
  }
  EXPECT_EQ(codes[0].text, expected);
}

// Test names come from the case names, so these must be unique valid identifiers.
INSTANTIATE_TEST_SUITE_P(Symbologies, SymbolDrawing, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SymbolEngine, Code128EscapesAsAScannerReadsThem) {
  struct Row {
    std::string in;
    bool ok;
    std::string text;
  };
  // Only rows with ok set have their text compared. In the first row, set B gives "AB", then set C
  // turns bytes 12 and 34 into "1234". "{C\x63" gives "99", while the case with byte 100 in set C
  // is refused.
  const Row rows[] = {
      {"{BAB{C\x0c\x22", true, "AB1234"},
      {"{A\x01" "AB", true, "\x01" "AB"},
      {"{Ba{SA", true, "aA"},
      {"{Ba{{", true, "a{"},
      {"{Aa", false, ""},           // lower case is not in set A
      {"{A{{", false, ""},          // "{" exists only in set B
      {"{C\x63", true, "99"},
      {"{C{S\x01", false, ""},     // no shift in set C
      {"{B\x80", false, ""},
      {"{BA{", false, ""},
      {"{BA{X", false, ""},
      {"{B{1A", false, ""},        // function codes are not drawn
  };
  for (const Row& r : rows) {
    std::string text, reason;
    EXPECT_EQ(CSymbolEngine::DecodeCode128(reinterpret_cast<const uint8_t*>(r.in.data()), r.in.size(), text, reason),
              r.ok)
        << r.in;
    if (r.ok) {
      EXPECT_EQ(text, r.text) << r.in;
    }
  }
}

TEST(SymbolEngine, UpcAZeroSuppressionFollowsTheFourRules) {
  // SuppressUpcA must succeed exactly when the expected short form is non-empty. A failing call's
  // out is never checked.
  const std::pair<std::string, std::string> rows[] = {
      {"01200000345", "0123450"},  // manufacturer ends 000/100/200, product 00000-00999
      {"03430000045", "0343453"},  // manufacturer ends 00, product 00000-00099 -> 3
      {"01234000005", "0123454"},  // manufacturer ends 0, product 0000x -> 4
      {"01234500006", "0123456"},  // product 00005-00009
      {"01234500004", ""},         // product below 5 with a manufacturer not ending in 0
      {"11200000345", ""},         // number system 1 is not taken
  };
  for (const auto& [a, e] : rows) {
    std::string out;
    EXPECT_EQ(CSymbolEngine::SuppressUpcA(a, out), !e.empty()) << a;
    if (!e.empty()) {
      EXPECT_EQ(out, e) << a;
    }
  }
}

TEST(SymbolEngine, SettingsComeBackToTheirDefaultsAfterInitialise) {
  CSymbolEngine engine(false, 576);
  // Sets width 6 and height 0x20 (32). The first barcode must show that height, and after Reset
  // the height returns to 162.
  const std::string width = "\x1dw\x06", height = "\x1dh\x20";
  engine.Execute(reinterpret_cast<const uint8_t*>(width.data()), width.size());
  engine.Execute(reinterpret_cast<const uint8_t*>(height.data()), height.size());
  const std::string code = GsK(69, "AB");
  SymbolOutcome wide = engine.Execute(reinterpret_cast<const uint8_t*>(code.data()), code.size());
  ASSERT_EQ(wide.kind, Kind::Drawn);
  EXPECT_EQ(wide.height, 0x20);
  engine.Reset();
  SymbolOutcome normal = engine.Execute(reinterpret_cast<const uint8_t*>(code.data()), code.size());
  ASSERT_EQ(normal.kind, Kind::Drawn);
  EXPECT_EQ(normal.height, 162);
  // The barcode drawn before Reset must be exactly twice as wide as the one drawn after it, as a
  // width setting of 6 against 3 would give.
  EXPECT_EQ(wide.width * 3, normal.width * 6);
}

TEST(SymbolListing, NamesDrawnAndRefusedSymbols) {
  // One stream holds a refused barcode, a drawn barcode, a stored and printed symbol, and the
  // length-3 composite setting. The listing must name each one, and "unknown" must be absent, so
  // no byte went unrecognised.
  const std::string stream = GsK(66, "11234500006") + GsK(73, "{BAB") + Store(0x31, "QR") + Print(0x31) +
                             std::string("\x1d(k\x03\x00\x34\x42\x02\x02", 9);
  const std::string listing = ListCommands(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
  EXPECT_NE(listing.find("[refused: UPC-E: UPC-E numbers begin with 0]"), std::string::npos) << listing;
  EXPECT_NE(listing.find("[drawn: Code 128 \"AB\"]"), std::string::npos) << listing;
  EXPECT_NE(listing.find("[drawn: QR Code \"QR\"]"), std::string::npos) << listing;
  EXPECT_NE(listing.find("two sizes behind a length of 3"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("unknown"), std::string::npos) << listing;
}

// Sends bytes to the printer over a real connection and waits until it printed the text line
// that follows them.
void SendAndWait(VirtualPrinter& vp, const std::string& bytes) {
  // ASSERT macros in this void helper return from the helper only; the calling test continues and
  // checks counters on whatever arrived.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(vp.Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The trailing "after" line is the marker. Waiting for one printed text line assumes the printer
  // handles bytes in order, so everything sent before it has been taken by then.
  const std::string all = bytes + "after\n";
  size_t done = 0;
  while (done < all.size()) {
    // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that would
    // end the test process. The loop stops on the first error, and the check after it reports the
    // shortfall.
    const ssize_t n = ::send(fd, all.data() + done, all.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  EXPECT_EQ(done, all.size());
  EXPECT_TRUE(vp.WaitUntil([](const Counters& k) { return k.textLines >= 1; }, 20000));
  ::close(fd);
}

TEST(SymbolPrinting, SymbolCommandsAboveTheInputBufferAreHeldWholeAndDrawn) {
  Options o;
  // The stored command alone is 7008 bytes, well above this 4096-byte buffer, so it must be held
  // whole instead of being cut or read as text.
  o.inputBufferBytes = 4096;  // the printer normally stops reading here
  VirtualPrinter vp(o);
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const std::string digits = [] {
    std::string d;
    // The digits cycle 0 to 9, so the listing text starts "0123456789", which the check below
    // looks for.
    for (int i = 0; i < 7000; ++i) d.push_back(static_cast<char>('0' + i % 10));
    return d;
  }();
  SendAndWait(vp, "\x1b" "a\x01" + Gs2D(0x31, 0x43, "\x03") + Store(0x31, digits) + Print(0x31));
  const Counters k = vp.GetCounters();
  EXPECT_EQ(k.unknownBytes, 0u);
  // Exactly one text line means none of the symbol's 7000 digits was printed as text.
  EXPECT_EQ(k.textLines, 1u);  // only "after": no symbol byte was taken for text
  EXPECT_NE(vp.Listing().find("[drawn: QR Code \"0123456789"), std::string::npos);
  if (krvtest::ZXingReaderPath() == nullptr) GTEST_SKIP() << "ZXingReader (zxing-cpp-tools) is not installed";
  const std::string png =
      (std::filesystem::temp_directory_path() / ("krv-symbol-held-" + std::to_string(getpid()) + ".png")).string();
  ASSERT_TRUE(vp.RenderPng(png));
  const auto codes = krvtest::ZXingRead(png, "-format QRCode");
  std::filesystem::remove(png);
  ASSERT_EQ(codes.size(), 1u);
  // The decoder must return all 7000 digits, showing that no part of the held command was lost.
  EXPECT_EQ(codes[0].text, digits);
}

TEST(SymbolPrinting, LargestSymbolCommandIsHeldWholeAndRefusedWhenItCannotBeEncoded) {
  VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  // 65532 letters plus the "0" parameter give params of 65533 bytes, so p = 65535, the largest
  // value the two length bytes can hold. The command must still be taken whole, with no unknown
  // bytes and only the marker line printed, and the listing must record it as refused.
  SendAndWait(vp, Store(0x31, std::string(65532, 'A')) + Print(0x31));
  const Counters k = vp.GetCounters();
  EXPECT_EQ(k.unknownBytes, 0u);
  EXPECT_EQ(k.textLines, 1u);
  EXPECT_NE(vp.Listing().find("[refused: QR Code: data not encodable"), std::string::npos);
}

}  // namespace
