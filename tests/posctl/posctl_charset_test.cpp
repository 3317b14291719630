// Character sets end to end: posctl drives the POSPrinter service (ReceiptService installed
// into a temporary OPOS_ROOT) against the virtual printer in code-page mode; each case sets
// a CharacterSet, prints twice, and checks the page selection and the bytes the printer
// received.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "PosctlRunner.h"
#include "platform/Bstr.h"
#include "platform/Registry.h"
#include "tools/vprinter/VirtualPrinter.h"

using krvtest::ResultLines;
using krvtest::RunPosctl;
using krv::vprinter::VirtualPrinter;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// One configuration root per test process, removed at exit.
struct RootDir {
  std::string path;
  RootDir() {
    // `mkdtemp` replaces the trailing XXXXXX in place, so it needs the writable buffer that
    // non-const `std::string::data()` gives; on failure it returns null and `path` stays empty.
    std::string tmpl = (fs::temp_directory_path() / "krv-posctl-charset-XXXXXX").string();
    const char* made = mkdtemp(tmpl.data());
    if (!made) return;
    path = made;
    // Overwrites any inherited `OPOS_ROOT` before the install step runs, so that step and the
    // posctl processes started later inherit this root.
    setenv("OPOS_ROOT", path.c_str(), 1);
    const std::string cmd = std::string("\"") + KRV_RECEIPT_INSTALL + "\" --data \"" + KRV_DATA_DIR +
                            "\" --library \"" + KRV_RECEIPT_SERVICE + "\" >/dev/null";
    // An empty `path` is the failure signal: each fixture's `SetUp` asserts on `Root().empty()`,
    // and the destructor then removes nothing.
    if (std::system(cmd.c_str()) != 0) path.clear();
  }
  ~RootDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal during static destruction from throwing at
    // process exit.
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// The function-local static is built on the first call only, so every test in the process shares
// one installed root and one install run.
const std::string& Root() {
  static RootDir root;
  return root.path;
}

// The shipped RCP-T2 INF (the model with the printer pages), with MULTILANG switched on when
// asked for.
std::string ModelInf(bool multiLang) {
  const std::string shipped = Root() + "/install/RCP-T2.inf";
  // Without MULTILANG the shipped file is used as it stands and no copy is written.
  if (!multiLang) return shipped;
  std::ifstream in(shipped, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only the first occurrence is switched; 11 is the length of "MULTILANG=0". If the key is
  // absent, the copy is written unchanged.
  const size_t at = text.find("MULTILANG=0");
  if (at != std::string::npos) text.replace(at, 11, "MULTILANG=1");
  // Every MULTILANG case rewrites this same file, so its contents always match the last call.
  const std::string path = Root() + "/install/RCP-T2-multilang.inf";
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

void DefinePrinter(const std::string& name, uint16_t tcpPort, bool multiLang) {
  krv::Registry reg = krv::Registry::Default();
  const std::u16string key = u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\POSPrinter\\" + krv::Utf8ToU16(name);
  // Deleting first drops values a previous definition under the same name may have left, so each
  // definition starts from only the values set below.
  reg.DeleteKey(key);
  reg.SetString(key, u"", u"KORVANE.POSPrinter.ServiceObject.1.14");
  reg.SetString(key, u"DeviceName", u"RCP-T2");
  reg.SetString(key, u"DeviceDesc", u"KORVANE RCP-T2");
  reg.SetString(key, u"Description", u"KORVANE POSPrinter Service Object");
  reg.SetString(key, u"Version", u"1.14.2");
  reg.SetString(key, u"Port", u"Ethernet");
  reg.SetString(key, u"TcpIp", u"127.0.0.1");
  reg.SetDword(key, u"TcpPort", tcpPort);
  // Points the device at the INF path chosen by `ModelInf`.
  reg.SetString(key, u"inf", krv::Utf8ToU16(ModelInf(multiLang)));
  reg.SetDword(key, u"Model", 1021);
  reg.SetDword(key, u"Log", 1);
  reg.SetString(key, u"OutputBuf", u"4096");
  reg.SetString(key, u"InputBuf", u"4096");
}

std::string MonitorLog(const std::string& name) {
  std::string all;
  std::error_code ec;
  // With the error_code overload, a missing Log directory yields an empty iteration and so an
  // empty result instead of an exception.
  for (const auto& e : fs::directory_iterator(Root() + "/install/Log", ec)) {
    // `rfind` with start 0 is a starts-with test: only files named `<name>_Mon_...` are read, in
    // directory order.
    if (e.path().filename().string().rfind(name + "_Mon_", 0) != 0) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::u16string text;
    // Bytes are paired little-endian into UTF-16 units, for example 41 00 becomes 'A'; a trailing
    // odd byte is dropped.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
      text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
    // A leading byte-order mark is removed so it does not reach the UTF-8 text.
    if (!text.empty() && text[0] == 0xFEFF) text.erase(0, 1);
    all += krv::U16ToUtf8(text);
  }
  return all;
}

// Joins every received chunk in order, skipping chunks made only of zero bytes; an empty chunk
// also counts as all zero and is skipped.
Bytes Received(const VirtualPrinter& p) {
  Bytes all;
  for (const auto& chunk : p.ReceivedChunks()) {
    bool probe = true;
    for (uint8_t b : chunk.bytes) probe = probe && b == 0;
    if (!probe) all.insert(all.end(), chunk.bytes.begin(), chunk.bytes.end());
  }
  return all;
}

size_t Count(const Bytes& hay, const Bytes& needle) {
  size_t n = 0;
  // After a match the search resumes one byte later, so overlapping matches count: needle 61 61 in
  // 61 61 61 counts 2.
  for (auto it = hay.begin(); (it = std::search(it, hay.end(), needle.begin(), needle.end())) != hay.end(); ++it) ++n;
  return n;
}

// What the printer received once it holds needle at least count times (the printer reads on
// its own thread; posctl may have ended before the last bytes were read), or after 15 s.
Bytes ReceivedWith(const VirtualPrinter& p, const Bytes& needle, size_t count) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  Bytes got = Received(p);
  // Re-reads the whole record every 20 ms; on timeout it returns the last snapshot so assertions
  // can print what did arrive.
  while (Count(got, needle) < count && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    got = Received(p);
  }
  return got;
}

std::string Hex(const Bytes& b) {
  std::string s;
  // Four bytes hold two hex digits, the space and the terminating NUL.
  char buf[4];
  for (uint8_t v : b) {
    std::snprintf(buf, sizeof buf, "%02X ", v);
    s += buf;
  }
  return s;
}

struct Case {
  const char* name;
  // The value given to `set CharacterSet` and expected back from `get CharacterSet`.
  int set;
  const char* text;  // UTF-8, as posctl takes it
  Bytes selection;   // the page selection the printer gets once
  Bytes bytes;       // the text's bytes
  // Selects the MULTILANG INF copy; those cases expect no 1B 74 bytes at all.
  bool multiLang = false;
  unsigned ansi = 0;  // ServiceInfo AnsiCodePage (0: not set)
  bool rightToLeft = false;  // the line reaches the printer in visual order: "<" and ">" swap
};

class CharsetPrint : public ::testing::TestWithParam<Case> {
 protected:
  // A fatal assertion in `SetUp` stops the test before its body runs.
  void SetUp() override { ASSERT_FALSE(Root().empty()) << "install step failed"; }
};

TEST_P(CharsetPrint, SelectsThePageOnceAndSendsItsBytes) {
  const Case& c = GetParam();
  krv::Registry reg = krv::Registry::Default();
  // The value is written before posctl starts so the service sees it while the set is chosen.
  if (c.ansi) reg.SetDword(krv::kServiceInfoKey, u"AnsiCodePage", c.ansi);
  krv::vprinter::Options opt;
  opt.encoding = 0;
  VirtualPrinter vp(opt);
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  // A per-case device name keeps each case's registry key and monitor log files apart from the
  // others.
  const std::string name = std::string("cs_") + c.name;
  DefinePrinter(name, vp.Port(), c.multiLang);
  // The text is printed twice between "<" and ">"; the doubled backslash passes a literal \n
  // escape on to posctl.
  auto r = RunPosctl({"-c", "open POSPrinter " + name + "; claim 3000; enable; set CharacterSet " +
                                std::to_string(c.set) + "; get CharacterSet; call PrintNormal 2 \"<" + c.text +
                                ">\\n\"; call PrintNormal 2 \"<" + c.text + ">\\n\"; disable; release; close"});
  // The value is removed before any assertion can end the test, so it cannot leak into later
  // cases.
  if (c.ansi) reg.DeleteValue(krv::kServiceInfoKey, u"AnsiCodePage");
  // One result line per posctl command, including the echoed `get CharacterSet`.
  const std::vector<std::string> want = {"Open = 0", "ClaimDevice = 0", "DeviceEnabled = 0", "CharacterSet = 0",
                                         "CharacterSet: " + std::to_string(c.set), "PrintNormal = 0",
                                         "PrintNormal = 0", "DeviceEnabled = 0", "ReleaseDevice = 0", "Close = 0"};
  ASSERT_EQ(ResultLines(r.out), want) << r.err << MonitorLog(name);
  // The expected line is the brackets around the case's bytes; with right-to-left the brackets
  // arrive swapped, so Farsi expects 3E 81 3C.
  Bytes line = {static_cast<uint8_t>(c.rightToLeft ? '>' : '<')};
  line.insert(line.end(), c.bytes.begin(), c.bytes.end());
  line.push_back(c.rightToLeft ? '<' : '>');
  // Two copies of the line are awaited because the text was printed twice.
  const Bytes got = ReceivedWith(vp, line, 2);
  // The page is selected before the text, and nothing selects another page after it (a
  // printer coming back on-line may get the same selection again).
  const auto sel = std::search(got.begin(), got.end(), c.selection.begin(), c.selection.end());
  ASSERT_NE(sel, got.end()) << Hex(got);
  const Bytes after(sel, got.end());
  // For single-byte pages, every 1B 74 after that point must be a full copy of this selection. For
  // example, a selection sent twice gives two of each and passes, while one foreign 1B 74 makes
  // the counts differ. MULTILANG cases expect none.
  EXPECT_EQ(Count(after, {0x1B, 0x74}), Count(after, c.selection) * (c.multiLang ? 0 : 1)) << Hex(got);
  // Exactly two copies: the page bytes appear once per `PrintNormal`, no more and no less.
  EXPECT_EQ(Count(got, line), 2u) << "want " << Hex(line) << " in " << Hex(got);
  if (c.multiLang) {
    EXPECT_EQ(Count(got, {0x1B, 0x74}), 0u) << Hex(got);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sets, CharsetPrint,
    ::testing::Values(
        Case{"Cp1252", 1252, "é", {0x1B, 0x74, 16}, {0xE9}},
        Case{"Cp858", 858, "€", {0x1B, 0x74, 19}, {0xD5}},
        Case{"Cp928", 928, "€Ω", {0x1B, 0x74, 38}, {0xA4, 0xD9}},
        Case{"Katakana", 1, "アｱ", {0x1B, 0x74, 1}, {0xB1, 0x3F}},
        Case{"Thai42", 23, "กไ", {0x1B, 0x74, 23}, {0xA1, 0xD4}},
        Case{"Farsi", 27, "۱", {0x1B, 0x74, 27}, {0x81}, false, 0, true},
        Case{"Thai14", 31, "กไ", {0x1B, 0x74, 31}, {0xA1, 0xFF}},
        Case{"Thai11", 34, "กไé", {0x1B, 0x74, 34}, {0xA1, 0xE4, 0x3F}},
        Case{"Thai18", 35, "กไ", {0x1B, 0x74, 35}, {0xA1, 0xEE}},
        Case{"Thai16", 39, "กไ", {0x1B, 0x74, 39}, {0xA1, 0xEE}},
        Case{"Khmer", 42, "\u1780\u17F0\u17EA", {0x1B, 0x74, 42}, {0x80, 0xF0, 0x3F}},
        Case{"Tcvn3", 49, "áÁ", {0x1B, 0x74, 49}, {0xB8, 0x3F}},
        Case{"Tcvn3Capital", 50, "áÁ", {0x1B, 0x74, 50}, {0x3F, 0xB8}},
        Case{"VisciiComposes", 51, "a\u0301\u1EF4", {0x1B, 0x74, 51}, {0xE1, 0x3F}},
        Case{"Cp912", 52, "ą", {0x1B, 0x74, 52}, {0xB1}},
        // 101: page 874, then the Thai mapping (… is 85 in 874, mapped to FF).
        Case{"Thai874Mapped", 101, "ก…", {0x1B, 0x74, 34}, {0xA1, 0xFF}},
        Case{"Cp874", 874, "€ก", {0x1B, 0x74, 34}, {0x80, 0xA1}},
        // 864 prints through page 1256; Arabic-Indic and Persian digits go to B0–B9; the
        // letter is shaped (isolated beh A9) and the line put into visual order.
        Case{"Arabic864", 864, "ب١۲", {0x1B, 0x74, 22}, {0xB1, 0xB2, 0xA9}},
        Case{"Arabic1256", 1256, "ب١", {0x1B, 0x74, 40}, {0xB1, 0xA9}},
        Case{"Latin1For998", 998, "éĀ", {0x1B, 0x74, 0}, {0xE9, 0x3F}},
        // 999 on a system whose ANSI page is 874 acts as 34: the euro has no byte there.
        Case{"Ansi874", 999, "€ก", {0x1B, 0x74, 34}, {0x3F, 0xA1}, false, 874},
        Case{"Ansi1251", 999, "Ж", {0x1B, 0x74, 28}, {0xC6}, false, 1251},
        Case{"Korean", 949, "가", {0x08, 0x53, 0x46, 0x03}, {0xB0, 0xA1}, true},
        Case{"Japanese", 932, "あ", {0x08, 0x53, 0x46, 0x04}, {0x82, 0xA0}, true},
        Case{"SimplifiedChinese", 936, "中", {0x08, 0x53, 0x46, 0x01}, {0xD6, 0xD0}, true},
        Case{"TraditionalChinese", 950, "中", {0x08, 0x53, 0x46, 0x02}, {0xA4, 0xA4}, true}),
    [](const auto& info) { return std::string(info.param.name); });

class CharsetService : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Root().empty()) << "install step failed"; }
  static std::string Name() {
    // Names the device after the running test, for example cs_Thai874MappingIsLogged, so each test
    // gets its own registry key and logs.
    return std::string("cs_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
};

// With MULTILANG on, setting 437 must send the seven-byte sequence of 08 53 46 00 followed by 1B
// 74 00 exactly once.
TEST_F(CharsetService, MultiLangSendsTheFontOffBeforeAnEscT) {
  krv::vprinter::Options opt;
  opt.encoding = 0;
  VirtualPrinter vp(opt);
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const std::string name = Name();
  DefinePrinter(name, vp.Port(), true);
  auto r = RunPosctl({"-c", "open POSPrinter " + name +
                                "; claim 3000; enable; set CharacterSet 437; call PrintNormal 2 \"x\\n\"; close"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Only 'x' and the line feed are awaited; the selection must already have been sent before them.
  const Bytes got = ReceivedWith(vp, {'x', 0x0A}, 1);
  EXPECT_EQ(Count(got, {0x08, 0x53, 0x46, 0x00, 0x1B, 0x74, 0x00}), 1u) << Hex(got);
}

// The same pair of checks runs under set 997 and set 101: data with the escape sequence "|zz" gets
// 111, and the plain character gets 0.
TEST_F(CharsetService, ValidateDataConvertsUtf8AndThai874Mapped) {
  krv::vprinter::Options opt;
  opt.encoding = 0;
  VirtualPrinter vp(opt);
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const std::string name = Name();
  DefinePrinter(name, vp.Port(), false);
  auto r = RunPosctl({"-c", "open POSPrinter " + name +
                                "; claim 3000; enable"
                                "; set CharacterSet 997; call ValidateData 2 \"é\\x1b|zz\"; call ValidateData 2 \"é\""
                                "; set CharacterSet 101; call ValidateData 2 \"ก\\x1b|zz\"; call ValidateData 2 \"ก\""
                                "; close"});
  EXPECT_EQ(ResultLines(r.out),
            (std::vector<std::string>{"Open = 0", "ClaimDevice = 0", "DeviceEnabled = 0", "CharacterSet = 0",
                                      "ValidateData = 111", "ValidateData = 0", "CharacterSet = 0",
                                      "ValidateData = 111", "ValidateData = 0", "Close = 0"}))
      << r.err << MonitorLog(name);
}

TEST_F(CharsetService, SetWithoutTableSendsLatin1AndSaysSoOnce) {
  krv::vprinter::Options opt;
  opt.encoding = 0;
  VirtualPrinter vp(opt);
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const std::string name = Name();
  DefinePrinter(name, vp.Port(), false);
  auto r = RunPosctl({"-c", "open POSPrinter " + name +
                                "; claim 3000; enable; set CharacterSet 998; call PrintNormal 2 \"é\\n\""
                                "; call PrintNormal 2 \"é\\n\"; close"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // With no conversion table for 998, é still arrives as the single byte E9 both times.
  EXPECT_EQ(Count(ReceivedWith(vp, {0xE9, 0x0A}, 2), {0xE9, 0x0A}), 2u);
  const std::string log = MonitorLog(name);
  const std::string line = "CharacterSet 998 has no conversion table";
  const size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  // Searching again from just past the first match proves the notice is logged once, not once per
  // print.
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

TEST_F(CharsetService, Thai874MappingIsLogged) {
  krv::vprinter::Options opt;
  opt.encoding = 0;
  VirtualPrinter vp(opt);
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const std::string name = Name();
  DefinePrinter(name, vp.Port(), false);
  auto r = RunPosctl({"-c", "open POSPrinter " + name +
                                "; claim 3000; enable; set CharacterSet 101; call PrintNormal 2 \"…\\n\"; close"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The log must show the 874 byte 85 being mapped to FF for set 101.
  EXPECT_NE(MonitorLog(name).find("Mapping Character : 0x85 -> 0xff"), std::string::npos) << MonitorLog(name);
}

TEST_F(CharsetService, VirtualPrinterListsTheTextAsPrinted) {
  krv::vprinter::Options opt;
  opt.encoding = 0;
  VirtualPrinter vp(opt);
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const std::string name = Name();
  DefinePrinter(name, vp.Port(), false);
  auto r = RunPosctl({"-c", "open POSPrinter " + name +
                                "; claim 3000; enable; set CharacterSet 34; call PrintNormal 2 \"ไก่\\n\""
                                "; set CharacterSet 42; call PrintNormal 2 \"\u1780\\n\"; close"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The return value is discarded; this only waits until the Khmer line, the last one printed, has
  // arrived before the listing is read.
  ReceivedWith(vp, {0x80, 0x0A}, 1);
  const std::string listing = vp.Listing();
  // The listing must show both lines decoded back to their original Unicode text.
  EXPECT_NE(listing.find("= \"ไก่\""), std::string::npos) << listing;
  EXPECT_NE(listing.find("= \"\u1780\""), std::string::npos) << listing;
}

}  // namespace
