// PrintBarCode and ESC|#R through the control object (posctl) and the POSPrinter service,
// against the virtual printer: the exact command bytes it receives, and the code in its
// picture read back by an independent decoder. Refusals send nothing and log their reason.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "PosctlRunner.h"
#include "ReceiptEnv.h"
#include "ZXingRead.h"

using namespace krvtest;
using krv::vprinter::Options;

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two-digit hex bytes separated by single spaces, three characters at a time: "1B 61 01" (8
// characters) is read at 0, 3 and 6, giving three bytes. Any other spacing misreads.
Bytes Hex(const std::string& hex) {
  Bytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 3) b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}
// Appends raw text bytes, so expected printer output can be written as command bytes followed by
// data.
Bytes operator+(Bytes a, const std::string& text) {
  a.insert(a.end(), text.begin(), text.end());
  return a;
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// GS ( k store and print of class cn.
Bytes Symbol(uint8_t cn, const std::string& data) {
  // The two-byte length is the data size plus 3, low byte first: "PDF data" (8 bytes) gives 11,
  // sent as 0x0B then 0x00.
  const size_t p = data.size() + 3;
  return Bytes{0x1D, 0x28, 0x6B, static_cast<uint8_t>(p & 0xFF), static_cast<uint8_t>(p >> 8), cn, 0x50, 0x30} + data +
         Bytes{0x1D, 0x28, 0x6B, 0x03, 0x00, cn, 0x51, 0x30};
}

// posctl's quoting of a data string: every byte outside printable ASCII as \xHH.
std::string Quoted(const std::string& s) {
  // Double quote and backslash are escaped too, so the result parses back as one quoted argument;
  // kMaxi's 0x1D separators come out as \x1D.
  std::string q = "\"";
  char buf[8];
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      q.push_back(static_cast<char>(c));
    } else {
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      q += buf;
    }
  }
  return q + "\"";
}

// One PrintBarCode call: the arguments given to posctl, the bytes the printer must receive, and
// what the decoder must read back.
struct PrintCase {
  const char* name;
  bool mobile;           // RCP-M1 and a virtual printer of a mobile model
  // The symbology number passed to PrintBarCode.
  int symbology;
  std::string data;
  int height, width, alignment;
  Bytes expected;        // what the printer receives for the symbol
  std::string decoded;   // what the decoder reads in the picture; empty: the decoder cannot read it
  // The decoder's format name; null ends the test after the byte checks, with no decoding.
  const char* format;
  const char* options;   // ZXingReader options: "-ispure" where its detector misses a small lone symbol
};

// Lets gtest print a case by its name in messages.
std::ostream& operator<<(std::ostream& os, const PrintCase& c) { return os << c.name; }

const Bytes kCentre = Hex("1B 61 01");
// Expected bytes of a linear symbol: the centring command, the settings given in hex, then the
// print command with its code and a one-byte data length.
Bytes Linear(const char* settings, uint8_t code, const std::string& data) {
  return kCentre + Hex(settings) + Bytes{0x1D, 0x6B, code, static_cast<uint8_t>(data.size())} + data;
}

// The split string literals end each \x1d escape, which would otherwise swallow the hex digits
// after it ("\x1d840" would be one escape).
const std::string kMaxi = std::string("152382802\x1d" "840\x1d" "001\x1d" "Hello");

// decoded can differ from data: "01234567890" reads back as "012345678905", and "A40156B" reads
// back as "40156".
const PrintCase kPrintCases[] = {
    {"UpcA", false, 101, "01234567890", 80, 300, -2, Linear("1D 68 50 1D 77 02 1D 48 02 1D 66 00", 0x41, "01234567890"),
     "012345678905", "UPC-A", ""},
    {"UpcE", false, 102, "01234500006", 80, 300, -2, Linear("1D 68 50 1D 77 04 1D 48 02 1D 66 00", 0x42, "01234500006"),
     "01234565", "UPC-E", ""},
    {"Ean8", false, 103, "1234567", 80, 300, -2, Linear("1D 68 50 1D 77 03 1D 48 02 1D 66 00", 0x44, "1234567"),
     "12345670", "EAN-8", ""},
    {"Ean13", false, 104, "400638133393", 80, 400, -2,
     Linear("1D 68 50 1D 77 03 1D 48 02 1D 66 00", 0x43, "400638133393"), "4006381333931", "EAN-13", ""},
    {"Itf", false, 106, "12345678", 80, 300, -2, Linear("1D 68 50 1D 77 03 1D 48 02 1D 66 00", 0x46, "12345678"),
     "12345678", "ITF", ""},
    {"Codabar", false, 107, "A40156B", 80, 300, -2, Linear("1D 68 50 1D 77 04 1D 48 02 1D 66 00", 0x47, "A40156B"),
     "40156", "Codabar", ""},
    {"Code39", false, 108, "ABC-123", 80, 512, -2, Linear("1D 68 50 1D 77 04 1D 48 02 1D 66 00", 0x45, "ABC-123"),
     "ABC-123", "Code39", ""},
    {"Code93", false, 109, "ABCDE", 80, 300, -2, Linear("1D 68 50 1D 77 03 1D 48 02 1D 66 00", 0x48, "ABCDE"), "ABCDE",
     "Code93", ""},
    {"Code128", false, 110, "AB1234", 80, 400, -2,
     kCentre + Hex("1D 68 50 1D 77 03 1D 48 02 1D 66 00 1D 6B 49 08 7B 42 41 42 7B 43 0C 22"), "AB1234", "Code128", ""},
    {"Code128Parsed", false, 123, "{A12", 80, 400, -2,
     kCentre + Hex("1D 68 50 1D 77 05 1D 48 02 1D 66 00 1D 6B 49 04 7B 41 31 32"), "12", "Code128", ""},
    {"DataBar", false, 131, "0950110153000", 80, 0, -2,
     Linear("1D 68 50 1D 77 02 1D 48 02 1D 66 00", 0x4B, "0950110153000"), "09501101530003", "DataBar", ""},
    {"DataBarExpanded", false, 132, "(01)09501101530003(10)1", 80, 0, -2,
     Linear("1D 68 50 1D 77 02 1D 48 02 1D 66 00", 0x4E, "(01)09501101530003(10)1"), "(01)09501101530003(10)1",
     "DataBarExpanded", ""},
    {"DataBarStacked", false, 133, "0950110153000", 80, 0, -2,
     kCentre + Hex("1D 28 6B 03 00 33 43 02 1D 28 6B 11 00 33 50 30 48") + "0950110153000" +
         Hex("1D 28 6B 03 00 33 51 30"),
     "", nullptr, ""},
    {"Pdf417", false, 201, "PDF data", 80, 0, -2,
     kCentre + Hex("1D 28 6B 03 00 30 41 00 1D 28 6B 03 00 30 42 00 1D 28 6B 03 00 30 43 03 1D 28 6B 03 00 30 44 03 "
                   "1D 28 6B 04 00 30 45 30 30") +
         Symbol(0x30, "PDF data"),
     "PDF data", "PDF417", ""},
    {"MaxiCode", false, 202, kMaxi, 80, 0, -2, kCentre + Hex("1D 28 6B 03 00 32 41 32") + Symbol(0x32, kMaxi), kMaxi,
     "MaxiCode", "-ispure"},
    {"DataMatrix", false, 203, "DM data", 80, 0, -1, Hex("1B 61 00 1D 28 6B 03 00 3D 43 03") + Symbol(0x3D, "DM data"),
     "DM data", "DataMatrix", "-ispure"},
    {"QrCode", false, 204, "https://example.com/r/42", 80, 200, -3,
     Hex("1B 61 02 1D 28 6B 04 00 31 41 32 00 1D 28 6B 03 00 31 43 06 1D 28 6B 03 00 31 45 33") +
         Symbol(0x31, "https://example.com/r/42"),
     "https://example.com/r/42", "QRCode", ""},
    {"OtherIsQrCode", false, 501, "QR", 80, 0, -2,
     kCentre + Hex("1D 28 6B 04 00 31 41 32 00 1D 28 6B 03 00 31 43 02 1D 28 6B 03 00 31 45 33") + Symbol(0x31, "QR"),
     "QR", "QRCode", ""},
    {"MobileDataMatrix", true, 203, "DM data", 80, 0, -2, kCentre + Hex("1D 28 6B 03 00 33 43 03") + Symbol(0x33, "DM data"),
     "DM data", "DataMatrix", "-ispure"},
    {"MobileAztec", true, 206, "Aztec data", 80, 0, -2,
     kCentre + Hex("1D 28 6B 03 00 35 41 02 1D 28 6B 03 00 35 42 31 1D 28 6B 03 00 35 43 00") + Symbol(0x35, "Aztec data"),
     "Aztec data", "Aztec", "-ispure"},
    {"MobileDataBarComposite", true, 131, "0950110153000", 80, 0, -2,
     kCentre + Hex("1D 28 6B 03 00 34 42 02 02 1D 28 6B 03 00 34 46 02 1D 28 6B 03 00 34 41 32") +
         Symbol(0x34, "0950110153000"),
     "09501101530003", "DataBar", "-format DataBar"},
    {"MobileDataBarStackedComposite", true, 133, "0950110153000", 80, 0, -2,
     kCentre + Hex("1D 28 6B 03 00 34 42 02 02 1D 28 6B 03 00 34 46 02 1D 28 6B 03 00 34 41 35") +
         Symbol(0x34, "0950110153000"),
     "", nullptr, ""},
    {"MobileQrCode", true, 204, "mobile", 80, 100, -2,
     kCentre + Hex("1D 28 6B 04 00 31 41 32 00 1D 28 6B 03 00 31 43 03 1D 28 6B 03 00 31 45 33") + Symbol(0x31, "mobile"),
     "mobile", "QRCode", ""},
};

class PosctlBarcodeTest : public ::testing::Test {
 protected:
  // Every test needs the installed configuration root; an empty Root() means the install command
  // failed.
  void SetUp() override { ASSERT_FALSE(Root().empty()) << "install step failed"; }
  // The device name is built from the test's name, with the "/" of parameterised names replaced,
  // since the name is used in monitor log file names and the PNG path.
  static std::string Name(const std::string& suffix = "") {
    std::string n = std::string("bc_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + suffix;
    for (char& c : n)
      if (c == '/') c = '_';
    return n;
  }
  // One posctl script: open, claim with 3000 and enable, then the given calls, then disable,
  // release and close. Results come in that order, so after ResultLines the first call's result is
  // at index 3 and the second's at index 4.
  static std::string Session(const std::string& name, const std::string& calls) {
    return "open POSPrinter " + name + "; claim 3000; enable\n" + calls + "\ndisable; release; close";
  }
};

class PosctlPrintBarCode : public PosctlBarcodeTest, public ::testing::WithParamInterface<PrintCase> {};

// The service writes without waiting for the printer: waits until the printer has read all that
// posctl sent (it closed the connection at the end) and printed at least feeds line feeds.
void WaitPrinted(const VirtualPrinter& vp, uint64_t feeds = 0) {
  // Up to 2000 rounds of 10 ms, 20 s in all, for the printer to see posctl's connection close.
  for (int i = 0; i < 2000 && vp.IsConnected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(vp.IsConnected());
  // Then up to 20 s more for at least feeds line feeds to be printed.
  EXPECT_TRUE(vp.WaitUntil([feeds](const krv::vprinter::Counters& k) { return k.feeds >= feeds; }, 20000));
}

// Reads the picture of the paper with the independent decoder.
std::vector<ReadCode> DecodePaper(const VirtualPrinter& vp, const std::string& name, const char* options) {
  // The temporary PNG is named after the test; setting KRV_KEEP_PNG keeps it.
  const std::string png = (std::filesystem::temp_directory_path() / ("krv-" + name + ".png")).string();
  std::string error;
  EXPECT_TRUE(vp.RenderPng(png, &error)) << error;
  auto codes = ZXingRead(png, options);
  if (!getenv("KRV_KEEP_PNG")) std::filesystem::remove(png);
  return codes;
}

// Prints the case between line feeds and checks that every result is 0. The exact symbol bytes
// must reach the printer, and the printer must draw rather than refuse them. The paper must then
// decode to exactly one code of the expected format and text.
TEST_P(PosctlPrintBarCode, SendsTheSymbolAndPrintsACodeThatReadsBackAsTheData) {
  const PrintCase& c = GetParam();
  Options o;
  o.mobile = c.mobile;
  VirtualPrinter vp(o);
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const std::string name = Name();
  // Mobile cases use the RCP-M1 model and a mobile virtual printer.
  DefinePrinter(name, vp.Port(), c.mobile ? "RCP-M1" : "RCP-T1");
  // Station 2 and the case's arguments, with -13 as the last argument in every case.
  const std::string call = "call PrintBarCode 2 " + Quoted(c.data) + " " + std::to_string(c.symbology) + " " +
                           std::to_string(c.height) + " " + std::to_string(c.width) + " " +
                           std::to_string(c.alignment) + " -13";
  // Paper above and below the code, as on a receipt.
  auto r = RunPosctl({"-c", Session(name, "call PrintNormal 2 \"\\n\"; " + call + "; call PrintNormal 2 \"\\n\\n\"")});
  // Three feeds: one before the code and two after it.
  WaitPrinted(vp, 3);
  EXPECT_EQ(ResultLines(r.out), (std::vector<std::string>{"Open = 0", "ClaimDevice = 0", "DeviceEnabled = 0",
                                                          "PrintNormal = 0", "PrintBarCode = 0", "PrintNormal = 0", "DeviceEnabled = 0",
                                                          "ReleaseDevice = 0", "Close = 0"}))
      << r.err << MonitorLog(name);
  // On failure, the listing shows what the printer made of the bytes.
  EXPECT_TRUE(Contains(Received(vp), c.expected)) << vp.Listing();
  const std::string listing = vp.Listing();
  EXPECT_NE(listing.find("[drawn: "), std::string::npos) << listing;
  EXPECT_EQ(listing.find("[refused"), std::string::npos) << listing;
  if (c.format == nullptr) return;  // the decoder reads no stacked DataBar
  // Skipped rather than failed when the decoder tool is absent; the byte checks have already run
  // by then.
  if (ZXingReaderPath() == nullptr) GTEST_SKIP() << "ZXingReader (zxing-cpp-tools) is not installed";
  const auto codes = DecodePaper(vp, name, c.options);
  // Exactly one code must be found on the paper.
  ASSERT_EQ(codes.size(), 1u) << listing;
  EXPECT_EQ(codes[0].format, c.format);
  EXPECT_EQ(codes[0].text, c.decoded);
}

// Each instance is named after its case's name field.
INSTANTIATE_TEST_SUITE_P(Symbologies, PosctlPrintBarCode, ::testing::ValuesIn(kPrintCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One refused PrintBarCode call.
struct RefusalCase {
  std::string call;      // the PrintBarCode arguments after the station
  const char* result;    // posctl's result line
  const char* log;       // the service's log line
};

// Each refused call returns an error result, sends no alignment or barcode command, and logs its
// reason. The first call uses station 1, and a later one is refused under RotateSpecial 257.
TEST_F(PosctlBarcodeTest, RefusalsSendNothingAndLogTheirReason) {
  // 43 repetitions of "A12" make 129 bytes of data.
  const std::string code128Overflow = [] {
    std::string s;
    for (int i = 0; i < 43; ++i) s += "A12";  // rewritten: 258 bytes
    return s;
  }();
  // Some result lines carry a second code in parentheses, as posctl prints them.
  const std::vector<RefusalCase> cases = {
      {"\"11234500006\" 102 80 300 -2 -13", "PrintBarCode = 106", "-PrintBarCode : fail to Make barcode"},
      {"\"40063813339310\" 104 80 300 -2 -13", "PrintBarCode = 106", "-PrintBarCode : fail to Make barcode"},
      {"\"1234567\" 106 80 300 -2 -13", "PrintBarCode = 106", "-PrintBarCode : fail to Make barcode"},
      {"\"AZ\" 206 80 300 -2 -13", "PrintBarCode = 106", "-PrintBarCode : fail to Make barcode"},
      {"\"01234567890\" 101 300 300 -2 -13", "PrintBarCode = 106 (206)", "-PrintBarCode : Height is toobig(300/255)"},
      {"\"" + code128Overflow + "\" 110 80 300 -2 -13", "PrintBarCode = 106",
       "-PrintBarCode : fail to Make barcode"},
      {"\"\" 101 80 300 -2 -13", "PrintBarCode = 106", "-PrintBarCode : Data empty!!"},
      {"\"01234567890\" 101 80 600 -2 -13", "PrintBarCode = 106 (206)", "-PrintBarCode : Width is toobig(600/512)"},
      {"\"01234567890\" 101 0 300 -2 -13", "PrintBarCode = 106", "-PrintBarCode : Invalid Height(0)"},
      {"\"01234567890\" 101 80 300 10 -13", "PrintBarCode = 106", "-PrintBarCode : Invalid Alignment(10)"},
      {"\"01234567890\" 101 80 300 -2 -14", "PrintBarCode = 106", "-PrintBarCode : Invalid TextPosition(-14)"},
      {"\"01234567890\" 105 80 300 -2 -13", "PrintBarCode = 106",
       "-PrintBarCode : not supported barcode symbology(105)"},
      {"\"AB\\xE9\" 110 80 300 -2 -13", "PrintBarCode = 106", "-PrintBarCode : fail to Make barcode"},
  };
  VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const std::string name = Name();
  DefinePrinter(name, vp.Port());
  // The first call asks for station 1; the log check below records that station on entry.
  std::string calls = "call PrintBarCode 1 \"01234567890\" 101 80 300 -2 -13";
  // The four result lines up to and including that first refusal.
  std::vector<std::string> expected = {"Open = 0", "ClaimDevice = 0", "DeviceEnabled = 0", "PrintBarCode = 106"};
  for (const RefusalCase& c : cases) {
    calls += "\ncall PrintBarCode 2 " + c.call;
    expected.push_back(c.result);
  }
  // RotateSpecial 257 makes the otherwise valid call fail; it is set back to 1 before disabling.
  calls += "\nset RotateSpecial 257; call PrintBarCode 2 \"01234567890\" 101 80 300 -2 -13; set RotateSpecial 1";
  for (const char* line : {"RotateSpecial = 0", "PrintBarCode = 106", "RotateSpecial = 0", "DeviceEnabled = 0",
                           "ReleaseDevice = 0", "Close = 0"})
    expected.push_back(line);
  // All calls run in one session, so the results are compared as one list.
  auto r = RunPosctl({"-c", Session(name, calls)});
  // No feeds are awaited, since nothing prints.
  WaitPrinted(vp, 0);
  EXPECT_EQ(ResultLines(r.out), expected) << r.err;
  const Bytes got = Received(vp);
  // Neither barcode command form nor the alignment command reached the printer, so every refusal
  // happened before anything was sent.
  EXPECT_FALSE(Contains(got, {0x1D, 0x6B})) << vp.Listing();
  EXPECT_FALSE(Contains(got, {0x1D, 0x28, 0x6B})) << vp.Listing();
  EXPECT_FALSE(Contains(got, {0x1B, 0x61})) << vp.Listing();
  const std::string log = MonitorLog(name);
  // The log records the station and RotateSpecial on entry to each call.
  EXPECT_NE(log.find("-PrintBarCode < m_CapRecBarCode : 1, Station : 1,  m_RotateSpecial : 1 >"), std::string::npos);
  EXPECT_NE(log.find("-PrintBarCode < m_CapRecBarCode : 1, Station : 2,  m_RotateSpecial : 257 >"), std::string::npos);
  // Each case's reason must appear somewhere in the log.
  for (const RefusalCase& c : cases) EXPECT_NE(log.find(c.log), std::string::npos) << c.log;
}

// The INF's BARWIDTH and BARHIGH replace the width and height passed to PrintBarCode, and its
// [QRCode] values replace the QR settings.
TEST_F(PosctlBarcodeTest, InfWidthHeightAndQrSettingsReplaceTheArguments) {
  VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const std::string name = Name();
  DefinePrinter(name, vp.Port());
  // A copy of the model's INF with BARWIDTH and BARHIGH set.
  const std::string inf = Root() + "/install/" + name + ".inf";
  {
    // Copied from the installed INF of the model.
    std::ifstream in(Root() + "/install/RCP-T1.inf", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each searched string must be present, because find returning npos makes replace throw
    // std::out_of_range. The lengths 10, 9, 10 and 10 are exactly those of the searched strings,
    // so only the text is swapped.
    text.replace(text.find("BARWIDTH=0"), 10, "BARWIDTH=400");
    text.replace(text.find("BARHIGH=0"), 9, "BARHIGH=100");
    text.replace(text.find("BarWidth=0"), 10, "BarWidth=4");  // [QRCode]
    text.replace(text.find("EccLevel=3"), 10, "EccLevel=1");
    std::ofstream(inf, std::ios::binary) << text;
  }
  // The device's inf entry now points at the copy.
  krv::Registry::Default().SetString(
      u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\POSPrinter\\" + krv::Utf8ToU16(name), u"inf",
      krv::Utf8ToU16(inf));
  // The arguments of 20 high and 100 wide are what the INF values must override.
  auto r = RunPosctl({"-c", Session(name, "call PrintBarCode 2 \"AB1234\" 110 20 100 -1 -11\n"
                                          "call PrintBarCode 2 \"QR\" 204 20 100 -2 -13")});
  WaitPrinted(vp, 0);
  EXPECT_EQ(ResultLines(r.out)[3], "PrintBarCode = 0") << r.err;
  EXPECT_EQ(ResultLines(r.out)[4], "PrintBarCode = 0") << r.err;
  EXPECT_TRUE(Contains(Received(vp), Hex("1B 61 00 1D 68 64 1D 77 03 1D 48 00 1D 66 00 1D 6B 49 08")));
  // The QR module size and error level of the INF's [QRCode] section.
  EXPECT_TRUE(Contains(Received(vp), Hex("1D 28 6B 03 00 31 43 04 1D 28 6B 03 00 31 45 31")));
  // The service logs each override.
  const std::string log = MonitorLog(name);
  EXPECT_NE(log.find("Barcode Width changed from inf=400"), std::string::npos);
  EXPECT_NE(log.find("Barcode height changed from inf=100"), std::string::npos);
  EXPECT_NE(log.find("-PrintBarCode = 0"), std::string::npos);
}

// Barcode escape blocks inside PrintNormal text print their symbols, and both symbols decode from
// the paper.
TEST_F(PosctlBarcodeTest, BarcodeBlockInPrintNormalPrintsItsSymbol) {
  VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const std::string name = Name();
  DefinePrinter(name, vp.Port());
  // The same Code128 data and bytes as the Code128 case, written as an escape block.
  const std::string block = "s110h80w400a-2t-13dAB1234e";
  const std::string qr = "s204w200a-2dhttps://example.com/esc";
  // The number between ESC| and R is the block's length, taken from the string, so it always
  // matches the block.
  auto r = RunPosctl({"-c", Session(name, "call PrintNormal 2 \"Total\\n\\x1B|" + std::to_string(block.size()) + "R" +
                                              block + "\\n\\x1B|" + std::to_string(qr.size()) + "R" + qr + "\\n\"")});
  WaitPrinted(vp, 3);
  // Index 3 is the PrintNormal result.
  EXPECT_EQ(ResultLines(r.out)[3], "PrintNormal = 0") << r.err;
  const Bytes got = Received(vp);
  EXPECT_TRUE(Contains(got, Hex("1B 61 01 1D 68 50 1D 77 03 1D 48 02 1D 66 00 1D 6B 49 08 7B 42 41 42 7B 43 0C 22")));
  EXPECT_TRUE(Contains(got, Symbol(0x31, "https://example.com/esc")));
  if (ZXingReaderPath() == nullptr) GTEST_SKIP() << "ZXingReader (zxing-cpp-tools) is not installed";
  // Two decodes of one picture, each restricted to one format, so each finds only its own code.
  auto codes = DecodePaper(vp, name, "-format Code128");
  ASSERT_EQ(codes.size(), 1u) << vp.Listing();
  EXPECT_EQ(codes[0].text, "AB1234");
  codes = DecodePaper(vp, name, "-format QRCode");
  ASSERT_EQ(codes.size(), 1u) << vp.Listing();
  EXPECT_EQ(codes[0].text, "https://example.com/esc");
}

// After a right-aligned barcode, the service sends a left alignment before the next print.
TEST_F(PosctlBarcodeTest, NextPrintStartsLeftAlignedAfterACentredOrRightAlignedBarcode) {
  VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const std::string name = Name();
  DefinePrinter(name, vp.Port());
  // The barcode with alignment -3, then plain text.
  auto r = RunPosctl({"-c", Session(name, "call PrintBarCode 2 \"AB1234\" 110 80 400 -3 -13; call PrintNormal 2 \"after\\n\"")});
  WaitPrinted(vp, 0);
  EXPECT_EQ(ResultLines(r.out)[4], "PrintNormal = 0") << r.err;
  // Without the automatic-status switches (GS a n), which the status worker may write between
  // the two prints.
  Bytes got;
  // Received already drops the all-zero chunks.
  const Bytes all = Received(vp);
  // Each GS a n is three bytes: i += 2 plus the loop's ++i skips all three. The i + 2 < size check
  // removes only complete triples.
  for (size_t i = 0; i < all.size(); ++i) {
    if (i + 2 < all.size() && all[i] == 0x1D && all[i + 1] == 0x61) {
      i += 2;
      continue;
    }
    got.push_back(all[i]);
  }
  // The remembered alignment (right) makes the next print go back to the left first.
  const Bytes then = Hex("1B 61 02 1D 68 50 1D 77 03 1D 48 02 1D 66 00 1D 6B 49 08 7B 42 41 42 7B 43 0C 22 1B 61 00");
  // The expected run starts with the barcode's own alignment command and ends with the one that
  // goes back to the left.
  EXPECT_TRUE(Contains(got, then)) << vp.Listing();
}

// With BinaryConversion 1, nibble-form data reaches the printer as the exact bytes, including 0x00
// and 0xFF.
TEST_F(PosctlBarcodeTest, BinaryConversionBytesReachThePrinterUnchanged) {
  VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const std::string name = Name();
  DefinePrinter(name, vp.Port());
  // Nibble form: the bytes 81 00 FF 41 of a QR code, which no code page round trip keeps.
  auto r = RunPosctl({"-c", Session(name, "set BinaryConversion 1; call PrintBarCode 2 \"8100??41\" 204 1 200 -2 -13")});
  WaitPrinted(vp, 0);
  // Index 4, because the set line's result takes index 3.
  EXPECT_EQ(ResultLines(r.out)[4], "PrintBarCode = 0") << r.err << MonitorLog(name);
  // The std::string length of 4 keeps the embedded 0x00 byte.
  EXPECT_TRUE(Contains(Received(vp), Symbol(0x31, std::string("\x81\x00\xff\x41", 4)))) << vp.Listing();
  EXPECT_NE(vp.Listing().find("[drawn: QR Code"), std::string::npos) << vp.Listing();
}

// With MapMode 4, the height and width arguments are converted to dots before sending.
TEST_F(PosctlBarcodeTest, WidthAndHeightInMapModeUnitsBecomeDots) {
  VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const std::string name = Name();
  DefinePrinter(name, vp.Port());
  // 0.01 mm: (value * 208 + 1270) / 2540, so 10 mm high is 82 dots, 40 mm wide 328 dots (module 3).
  auto r = RunPosctl({"-c", Session(name, "set MapMode 4; call PrintBarCode 2 \"01234567890\" 101 1000 4000 -2 -13")});
  WaitPrinted(vp, 0);
  EXPECT_EQ(ResultLines(r.out)[4], "PrintBarCode = 0") << r.err << MonitorLog(name);
  // Height 1000 gives 209270 / 2540 = 82 in integer division, and width 4000 gives 833270 / 2540 =
  // 328; the expected bytes carry these sizes.
  EXPECT_TRUE(Contains(Received(vp), Hex("1B 61 01 1D 68 52 1D 77 03 1D 48 02 1D 66 00 1D 6B 41 0B"))) << vp.Listing();
}

}  // namespace
