// Pictures, logos, mark feed, page mode and rotation as posctl scripts against the POSPrinter
// service and the virtual printer: the result lines, the commands the printer lists, the dots it
// decodes, and its paper picture. Oversized pictures are refused from their header in bounded
// memory; LZMA bands reach the printer as blocks an independent decoder (xz) reads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "PosctlRunner.h"
#include "ReceiptEnv.h"
#include "tests/image/ImageFixtures.h"
#include "tests/vprinter/PaperInk.h"

using namespace krvtest;

namespace {

using Bytes = std::vector<uint8_t>;
using Keys = std::vector<std::pair<std::string, std::string>>;

Bytes Hex(const std::string& hex) {
  Bytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 3) b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// posctl's quoting of a data string: every byte outside printable ASCII as \xHH.
std::string Quoted(const Bytes& s) {
  std::string q = "\"";
  char buf[8];
  for (uint8_t c : s) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      q.push_back(static_cast<char>(c));
    } else {
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      q += buf;
    }
  }
  return q + "\"";
}

// True when the lines of the listing name the commands in this order.
bool ListedInOrder(const std::string& listing, const std::vector<std::string>& names) {
  size_t at = 0;
  for (const std::string& name : names) {
    at = listing.find(name, at);
    if (at == std::string::npos) return false;
    at += name.size();
  }
  return true;
}

// Black squares of 4 × 4 on white.
imgtest::Rgba Checks(int w, int h) {
  imgtest::Rgba p(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (((x / 4) + (y / 4)) % 2 == 0) p.Set(x, y, 0, 0, 0);
  return p;
}

// The decoded dots of a one-plane picture equal the checks, row by row from firstRow.
::testing::AssertionResult DotsAreChecks(const krv::vprinter::DecodedPicture& d, const imgtest::Rgba& pic, int firstRow) {
  for (int y = 0; y < d.height; ++y)
    for (int x = 0; x < d.width; ++x) {
      const int py = firstRow + y;
      const bool want = x < pic.w && py < pic.h && pic.At(x, py)[0] < 128;
      const bool got = (d.Row(0, y)[x / 8] & (0x80 >> (x % 8))) != 0;
      if (got != want)
        return ::testing::AssertionFailure() << d.command << " dot " << x << "," << py << " is " << got;
    }
  return ::testing::AssertionSuccess();
}

// A grey PNG of w × h white dots of one bit, written row by row (a picture far beyond the size
// limit costs the test no memory and the file only a few kilobytes).
Bytes WhitePng(uint32_t w, uint32_t h) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<uint8_t> row((w + 7) / 8, 0xFF);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, imgtest::PngWrite, imgtest::PngFlush);
  png_set_IHDR(png, info, w, h, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 9);
  png_write_info(png, info);
  for (uint32_t y = 0; y < h; ++y) png_write_row(png, row.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

class PosctlLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Root().empty()) << "install step failed";
    name = "layout_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    for (char& c : name)
      if (c == '/') c = '_';
    dir = Root() + "/" + name;
    std::filesystem::create_directories(dir);
    vp = std::make_unique<VirtualPrinter>();
    ASSERT_TRUE(vp->Start()) << vp->LastError();
    DefinePrinter(name, vp->Port());
  }
  void TearDown() override {
    if (vp) vp->Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The model's INF with keys changed, for this test's device.
  void UseInf(const Keys& keys) {
    std::ifstream in(Root() + "/install/RCP-T1.inf", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& [key, value] : keys) {
      const size_t at = text.find("\n" + key + "=");
      ASSERT_NE(at, std::string::npos) << key;
      const size_t end = text.find_first_of("\r\n", at + 1);
      text.replace(at + 1, end - at - 1, key + "=" + value);
    }
    const std::string inf = dir + "/RCP-T1.inf";
    std::ofstream(inf, std::ios::binary) << text;
    krv::Registry::Default().SetString(
        u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\POSPrinter\\" + krv::Utf8ToU16(name), u"inf",
        krv::Utf8ToU16(inf));
  }

  std::string WriteFile(const std::string& file, const Bytes& bytes) {
    const std::string path = dir + "/" + file;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    return path;
  }

  // Runs the calls between open/claim/enable and disable/release/close, then waits until the
  // printer has read everything (posctl closed its connection) and printed feeds line feeds.
  PosctlRun Run(const std::string& calls, uint64_t feeds = 0) {
    const uint64_t before = vp->GetCounters().feeds;
    PosctlRun r = RunPosctl({}, "open POSPrinter " + name + "\nclaim 3000\nenable\n" + calls +
                                    "\ndisable\nrelease\nclose\n");
    for (int i = 0; i < 2000 && vp->IsConnected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(vp->IsConnected());
    EXPECT_TRUE(vp->WaitUntil([&](const krv::vprinter::Counters& k) { return k.feeds >= before + feeds; }, 20000));
    return r;
  }
  // The result lines of the calls alone (without open, claim, enable and the closing three).
  static std::vector<std::string> CallResults(const PosctlRun& r) {
    std::vector<std::string> lines = ResultLines(r.out);
    if (lines.size() < 6) return lines;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              (std::vector<std::string>{"Open = 0", "ClaimDevice = 0", "DeviceEnabled = 0"}))
        << r.err;
    return std::vector<std::string>(lines.begin() + 3, lines.end() - 3);
  }

  Ink PaperInk() {
    std::string error;
    const PaperPixels paper = ReadPaper(*vp, dir, &error);
    EXPECT_GT(paper.w, 0) << error;
    return InkOf(paper);
  }

  std::vector<krv::vprinter::DecodedPicture> Pictures(const std::string& command) const {
    std::vector<krv::vprinter::DecodedPicture> out;
    for (auto& d : vp->Pictures())
      if (d.command == command) out.push_back(d);
    return out;
  }

  std::string name, dir;
  std::unique_ptr<VirtualPrinter> vp;
};

// ---------------------------------------------------------------------------------------------
// Page mode and rotation: the page's commands, and the line on the paper turned as asked.

struct TurnScript {
  const char* name;
  std::string calls;                  // around the line "Turn 42 gQ"
  std::vector<std::string> results;   // of the calls
  std::vector<std::string> listed;    // command names in the listing, in order
  Bytes bytes;                        // received as they stand
  int quarterTurns;                   // of the upright line, clockwise
};

std::ostream& operator<<(std::ostream& os, const TurnScript& c) { return os << c.name; }

const std::string kLine = "call PrintNormal 2 \"Turn 42 gQ\\n\"";

std::string PageCalls(int direction) {
  return "set PageModePrintArea \"0,0,512,400\"\nset PageModePrintDirection " + std::to_string(direction) +
         "\ncall PageModePrint 1\n" + kLine + "\ncall PageModePrint 3";
}
const std::vector<std::string> kPageResults = {"PageModePrintArea = 0", "PageModePrintDirection = 0", "PageModePrint = 0",
                                               "PrintNormal = 0", "PageModePrint = 0"};
Bytes PageHead(uint8_t escT) {
  // The print area 0,0,512,400 (y and height in half dots) and the direction.
  return Hex("1B 57 00 00 00 00 00 02 20 03 1B 54") + Bytes{escT};
}
const std::vector<std::string> kRotateResults = {"RotatePrint = 0", "PrintNormal = 0", "RotatePrint = 0"};

const TurnScript kTurnScripts[] = {
    {"PageDirection1", PageCalls(1), kPageResults, {"ESC L", "ESC W", "ESC T", "\"Turn 42 gQ\"", "FF"}, PageHead(0), 0},
    {"PageDirection2", PageCalls(2), kPageResults, {"ESC L", "ESC W", "ESC T", "\"Turn 42 gQ\"", "FF"}, PageHead(1), 3},
    {"PageDirection3", PageCalls(3), kPageResults, {"ESC L", "ESC W", "ESC T", "\"Turn 42 gQ\"", "FF"}, PageHead(2), 2},
    {"PageDirection4", PageCalls(4), kPageResults, {"ESC L", "ESC W", "ESC T", "\"Turn 42 gQ\"", "FF"}, PageHead(3), 1},
    // Printed and kept (2), then cleared: the kept page is dropped, a later page is empty.
    {"PrintSaveThenClearPrintArea",
     "call PageModePrint 1\n" + kLine + "\ncall PageModePrint 2\ncall ClearPrintArea\nget PageModePrintArea\n"
     "call PageModePrint 2\ncall PageModePrint 1\ncall PageModePrint 3",
     {"PageModePrint = 0", "PrintNormal = 0", "PageModePrint = 0", "ClearPrintArea = 0",
      "PageModePrintArea: \"0,0,512,1662\"", "PageModePrint = 106", "PageModePrint = 0", "PageModePrint = 0"},
     {"ESC L", "\"Turn 42 gQ\"", "FF", "ESC L", "FF"},
     Hex("1B 4C 0C"),
     0},
    {"RotateRight", "call RotatePrint 2 257\n" + kLine + "\ncall RotatePrint 2 1", kRotateResults,
     {"ESC L", "ESC W", "ESC T", "\"Turn 42 gQ\"", "FF"}, Hex("1B 4C 1B 57 00 00 00 00 00 02 60 06 1B 54 03"), 1},
    {"RotateLeft", "call RotatePrint 2 258\n" + kLine + "\ncall RotatePrint 2 1", kRotateResults,
     {"ESC L", "ESC W", "ESC T", "\"Turn 42 gQ\"", "FF"}, Hex("1B 4C 1B 57 00 00 00 00 00 02 60 06 1B 54 01"), 3},
    {"UpsideDown", "call RotatePrint 2 259\n" + kLine + "\ncall RotatePrint 2 1", kRotateResults,
     {"ESC {", "\"Turn 42 gQ\""}, Hex("1B 7B 01"), 2},
};

class PosctlTurnScript : public PosctlLayoutTest, public ::testing::WithParamInterface<TurnScript> {};

TEST_P(PosctlTurnScript, PrinterListsThePageAndThePaperShowsTheLineTurned) {
  const TurnScript& c = GetParam();
  PosctlRun r = Run(kLine, 1);
  ASSERT_EQ(CallResults(r), std::vector<std::string>{"PrintNormal = 0"}) << r.err;
  const Ink upright = PaperInk();
  ASSERT_GT(upright.w, upright.h);
  vp->ClearRecord();

  r = Run(c.calls, 1);
  EXPECT_EQ(CallResults(r), c.results) << r.err << MonitorLog(name);
  const std::string listing = vp->Listing();
  EXPECT_TRUE(ListedInOrder(listing, c.listed)) << listing;
  EXPECT_TRUE(Contains(Received(*vp), c.bytes)) << listing;
  const Ink turned = PaperInk();
  EXPECT_EQ(turned, Turned(upright, c.quarterTurns)) << turned.w << "x" << turned.h << "\n" << listing;
}

INSTANTIATE_TEST_SUITE_P(Layout, PosctlTurnScript, ::testing::ValuesIn(kTurnScripts),
                         [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------------
// Pictures: files, memory, stored bitmaps, logos and the mark feed.

TEST_F(PosctlLayoutTest, BitmapsLogosAndMarkFeedPrintTheirPictures) {
  UseInf({{"CapRecMarkFeed", "2"}});
  const imgtest::Rgba pic = Checks(40, 24);
  const std::string png = WriteFile("checks.png", imgtest::WritePng(pic, imgtest::PngKind::Rgb));
  const Bytes bmp = imgtest::WriteBmp(pic, imgtest::BmpKind::Rgb24);
  PosctlRun r = Run("call PrintBitmap 2 \"" + png + "\" -11 -1\n"
                    "call PrintMemoryBitmap 2 " + Quoted(bmp) + " 4 -11 -1\n"
                    "call SetBitmap 1 2 \"" + png + "\" -11 -3\n"
                    "call PrintNormal 2 \"stored\\x1B|1Bbitmap\\n\"\n"
                    "call SetLogo 1 \"\\x1B|1B\"\n"
                    "call PrintNormal 2 \"\\x1B|tLlogo\\n\"\n"
                    "call MarkFeed 2\n"
                    "call MarkFeed 1",
                    3);
  const std::string log = MonitorLog(name, dir + "/Log");
  EXPECT_EQ(CallResults(r), (std::vector<std::string>{"PrintBitmap = 0", "PrintMemoryBitmap = 0", "SetBitmap = 0",
                                                      "PrintNormal = 0", "SetLogo = 0", "PrintNormal = 0",
                                                      "MarkFeed = 0", "MarkFeed = 106"}))
      << r.err << log;
  // Four pictures, one band each, each exactly the checks: the file, the bytes, the stored
  // bitmap through its escape sequence and through the logo.
  const auto bands = Pictures("08 C R");
  ASSERT_EQ(bands.size(), 4u) << vp->Listing();
  for (const auto& d : bands) {
    EXPECT_EQ(d.width, 40);
    EXPECT_EQ(d.height, 24);
    EXPECT_TRUE(DotsAreChecks(d, pic, 0));
  }
  const std::string listing = vp->Listing();
  EXPECT_TRUE(ListedInOrder(listing, {"08 C R", "08 C R", "\"stored\"", "08 C R", "\"bitmap\"", "08 C R", "\"logo\"", "FF"}))
      << listing;
  // The stored bitmap keeps its right alignment; the mark feed is the form feed alone.
  EXPECT_TRUE(Contains(Received(*vp), Hex("1B 61 02 08 43 52"))) << listing;
  EXPECT_NE(log.find("Invalid Type <1> in MarkFeed"), std::string::npos);
  EXPECT_NE(log.find("PrintMemoryBitmap : Type 4 differs from the picture's format 1"), std::string::npos);
}

struct RefusalScript {
  std::string call;
  const char* result;
  const char* log;  // nullptr: none
};

TEST_F(PosctlLayoutTest, RefusedCallsSendNothingAndLogTheirReason) {
  const std::string png = WriteFile("checks.png", imgtest::WritePng(Checks(16, 8), imgtest::PngKind::Rgb));
  const std::string broken = WriteFile("broken.png", Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 'x'});
  const std::vector<RefusalScript> cases = {
      {"call PrintBitmap 1 \"" + png + "\" -11 -1", "PrintBitmap = 106", "Invalid station<1> in CheckImageParameters"},
      {"call PrintBitmap 2 \"\" -11 -1", "PrintBitmap = 106", "FileName is Empty in CheckImageParameters"},
      {"call PrintBitmap 2 \"" + png + "\" -12 -1", "PrintBitmap = 106", "Invalid Width<-12> in CheckImageParameters"},
      {"call PrintBitmap 2 \"" + png + "\" -11 -4", "PrintBitmap = 106", "Invalid Alignment<-4> in CheckImageParameters"},
      {"call PrintBitmap 2 \"" + png + "\" 513 -1", "PrintBitmap = 106 (206)",
       "Invalid Width is OPOS_EPTR_TOOBIG<513> in PrintBitmap"},
      {"call PrintBitmap 2 \"" + broken + "\" -11 -1", "PrintBitmap = 106", "Invalid image file in PrintBitmap"},
      {"call PrintMemoryBitmap 2 \"garbage\" 4 -11 -1", "PrintMemoryBitmap = 106", "Invalid image in PrintMemoryBitmap"},
      {"call SetBitmap 21 2 \"" + png + "\" -11 -1", "SetBitmap = 106", "Invalid BitmapNumber<21> in SetBitmap"},
      {"call SetBitmap 0 2 \"" + png + "\" -11 -1", "SetBitmap = 106", "Invalid BitmapNumber<0> in SetBitmap"},
      {"call SetLogo 3 \"x\"", "SetLogo = 106", "Invalid Location <3> in SetLogo"},
      {"call MarkFeed 2", "MarkFeed = 106", "Invalid Type <2> in MarkFeed"},
      {"call RotatePrint 1 257", "RotatePrint = 106", "Invalid Station(1) in RotatePrint"},
      {"call RotatePrint 2 4353", "RotatePrint = 106", nullptr},
      {"call PageModePrint 2", "PageModePrint = 106", nullptr},
      {"call PageModePrint 5", "PageModePrint = 106", nullptr},
      {"set PageModePrintDirection 5", "PageModePrintDirection = 106", nullptr},
      {"set PageModeStation 1", "PageModeStation = 106", nullptr},
      {"set PageModeHorizontalPosition -1", "PageModeHorizontalPosition = 106", nullptr},
      {"set PageModePrintArea \"0,0,600,100\"", "PageModePrintArea = 106", nullptr},
      {"get PageModePrintArea", "PageModePrintArea: \"0,0,0,0\"", nullptr},
      {"set PageModePrintArea \"0,0,2147483647,10\"", "PageModePrintArea = 106", nullptr},
  };
  std::string calls;
  std::vector<std::string> expected;
  for (const RefusalScript& c : cases) {
    calls += c.call + "\n";
    expected.push_back(c.result);
  }
  PosctlRun r = Run(calls);
  EXPECT_EQ(CallResults(r), expected) << r.err;
  const Bytes got = Received(*vp);
  for (const Bytes& command : {Hex("1B 4C"), Hex("08 43"), Hex("1D 28 4C"), Hex("1D 76 30")})
    EXPECT_FALSE(Contains(got, command)) << vp->Listing();
  EXPECT_TRUE(vp->Pictures().empty());
  const std::string log = MonitorLog(name);
  for (const RefusalScript& c : cases)
    if (c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << c.log;
    }
  // The station is checked before RotatePrint logs its call.
  EXPECT_EQ(log.find("m_ctlPosPrinter1.RotatePrint(1, 257);"), std::string::npos);
}


// NV images: the printer reports key 20 21 at claim; SetBitmap keeps it or replaces it, defines
// the keys the printer lacks, and ESC|nB prints them by key.
struct NvScript {
  const char* name;
  const char* downloadAfterDelete;
  bool replaced;
};

std::ostream& operator<<(std::ostream& os, const NvScript& c) { return os << c.name; }

class PosctlNvImages : public PosctlLayoutTest, public ::testing::WithParamInterface<NvScript> {};

TEST_P(PosctlNvImages, StoredKeysAreKeptOrReplacedAndPrintedByKey) {
  const NvScript& c = GetParam();
  UseInf({{"UseNVImage", "1"}, {"DownloadAfterDelete", c.downloadAfterDelete}});
  krv::Registry::Default().SetDword(
      u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\POSPrinter\\" + krv::Utf8ToU16(name), u"Type", 2);
  ASSERT_EQ(vp->Execute("nv add 20 21 16 8"), "ok");
  const std::string png = WriteFile("checks.png", imgtest::WritePng(Checks(40, 24), imgtest::PngKind::Rgb));
  PosctlRun r = Run("call SetBitmap 1 2 \"" + png + "\" -11 -1\ncall SetBitmap 2 2 \"" + png +
                    "\" -11 -1\ncall PrintNormal 2 \"\\x1B|1B\\x1B|2Bend\\n\"",
                    1);
  EXPECT_EQ(CallResults(r), (std::vector<std::string>{"SetBitmap = 0", "SetBitmap = 0", "PrintNormal = 0"}))
      << r.err << MonitorLog(name, dir + "/Log");
  const Bytes got = Received(*vp);
  const std::string listing = vp->Listing();
  // The key query of the claim.
  EXPECT_TRUE(Contains(got, Hex("1D 28 4C 04 00 30 40 4B 43"))) << listing;
  EXPECT_EQ(Contains(got, Hex("1D 28 4C 04 00 30 42 20 21")), c.replaced) << listing;
  // Bitmap 2 is always defined; bitmap 1 only when it replaces the printer's.
  const auto defined = Pictures("GS 8 L");
  ASSERT_EQ(defined.size(), c.replaced ? 2u : 1u) << listing;
  for (const auto& d : defined) EXPECT_TRUE(DotsAreChecks(d, Checks(40, 24), 0));
  EXPECT_EQ(defined.back().key2, 0x22);
  EXPECT_EQ(vp->Execute("nv list"), "ok 2021 2022");
  // Printed by key, in the order asked.
  EXPECT_TRUE(ListedInOrder(listing, {"GS ( L", "GS ( L", "\"end\""})) << listing;
  EXPECT_TRUE(Contains(got, Hex("1D 28 4C 06 00 30 45 20 21 01 01"))) << listing;
  EXPECT_TRUE(Contains(got, Hex("1D 28 4C 06 00 30 45 20 22 01 01"))) << listing;
}

INSTANTIATE_TEST_SUITE_P(Pictures, PosctlNvImages,
                         ::testing::Values(NvScript{"Keep", "0", false}, NvScript{"Replace", "1", true}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------------
// Pictures beyond the size limit, and LZMA bands read by an independent decoder.

struct OversizedCase {
  const char* name;
  Bytes (*make)();
};

std::ostream& operator<<(std::ostream& os, const OversizedCase& c) { return os << c.name; }

// A BMP of w × h white dots, 24 bits, every row present.
Bytes WhiteBmp(uint32_t w, uint32_t h) {
  const uint32_t row = (w * 3 + 3) & ~3u;
  Bytes b;
  auto put = [&b](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  b.push_back('B');
  b.push_back('M');
  put(54 + row * h, 4);
  put(0, 4);
  put(54, 4);
  put(40, 4);
  put(w, 4);
  put(h, 4);
  put(1, 2);
  put(24, 2);
  put(0, 4);
  put(row * h, 4);
  put(2835, 4);
  put(2835, 4);
  put(0, 4);
  put(0, 4);
  b.resize(b.size() + static_cast<size_t>(row) * h, 0xFF);
  return b;
}

const OversizedCase kOversized[] = {
    // 64 megapixels (256 MiB as colour pixels), complete and valid: only its size is wrong.
    {"Png64Megapixels", [] { return WhitePng(8000, 8000); }},
    {"PngWiderThan65535", [] { return WhitePng(70000, 8); }},
    {"BmpWiderThan65535", [] { return WhiteBmp(66000, 2); }},
};

class PosctlOversizedPicture : public PosctlLayoutTest, public ::testing::WithParamInterface<OversizedCase> {};

TEST_P(PosctlOversizedPicture, RefusedFromItsHeaderInBoundedMemory) {
  const Bytes big = GetParam().make();
  ASSERT_FALSE(big.empty());
  ASSERT_LT(big.size(), 1u << 20);
  const std::string file = WriteFile("big.pic", big);
  const std::string small = WriteFile("small.png", imgtest::WritePng(Checks(64, 64), imgtest::PngKind::Rgb));
  // The same session with a picture that prints: the memory the program needs anyway.
  PosctlRun baseline = Run("call PrintBitmap 2 \"" + small + "\" -11 -1");
  ASSERT_EQ(CallResults(baseline), std::vector<std::string>{"PrintBitmap = 0"}) << baseline.err;
  vp->ClearRecord();

  PosctlRun r = Run("call PrintBitmap 2 \"" + file + "\" -11 -1\ncall PrintMemoryBitmap 2 " + Quoted(big) + " 4 -11 -1");
  EXPECT_EQ(CallResults(r), (std::vector<std::string>{"PrintBitmap = 106", "PrintMemoryBitmap = 106"})) << r.err;
  // No pixel buffer of the declared size was made: the peak stays near the printing run's.
  EXPECT_GT(baseline.maxRssKb, 0);
  EXPECT_LT(r.maxRssKb, baseline.maxRssKb + 32 * 1024) << "baseline " << baseline.maxRssKb << " KiB";
  const Bytes got = Received(*vp);
  for (const Bytes& command : {Hex("1B 61"), Hex("08 43"), Hex("1D 28 4C"), Hex("1D 76 30")})
    EXPECT_FALSE(Contains(got, command)) << vp->Listing();
  EXPECT_TRUE(vp->Pictures().empty());
  const std::string log = MonitorLog(name);
  EXPECT_NE(log.find("Invalid image file in PrintBitmap"), std::string::npos);
  EXPECT_NE(log.find("Invalid image in PrintMemoryBitmap"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Pictures, PosctlOversizedPicture, ::testing::ValuesIn(kOversized),
                         [](const auto& i) { return std::string(i.param.name); });

#ifdef KRV_TEST_XZ
// Runs xz on one LZMA-Alone block; false when it does not decode.
bool XzDecode(const std::string& dir, const uint8_t* block, size_t n, Bytes& plain) {
  const std::string path = dir + "/block.lzma";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(block), static_cast<long>(n));
  const std::string cmd = std::string(KRV_TEST_XZ) + " --format=lzma -dc < \"" + path + "\"";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return false;
  uint8_t buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, pipe)) > 0) plain.insert(plain.end(), buf, buf + got);
  const int status = pclose(pipe);
  std::filesystem::remove(path);
  return status == 0;
}

TEST_F(PosctlLayoutTest, LzmaBandsReachThePrinterAsBlocksXzDecodes) {
  UseInf({{"RLE", "0"}, {"LZMA", "1"}, {"SplitCount", "100"}});
  const imgtest::Rgba pic = Checks(48, 250);
  const std::string png = WriteFile("tall.png", imgtest::WritePng(pic, imgtest::PngKind::Rgb));
  PosctlRun r = Run("call PrintBitmap 2 \"" + png + "\" -11 -1");
  ASSERT_EQ(CallResults(r), std::vector<std::string>{"PrintBitmap = 0"}) << r.err << MonitorLog(name, dir + "/Log");
  const auto bands = Pictures("08 C L");
  ASSERT_EQ(bands.size(), 3u) << vp->Listing();

  // Each band as it was received: 08 43 4C 00 00, the block's length in three bytes, the
  // LZMA-Alone block (a raster command inside), closed by 08 43 4C FF.
  const Bytes got = Received(*vp);
  const Bytes head = Hex("08 43 4C 00 00");
  size_t at = 0;
  int row = 0;
  for (const auto& band : bands) {
    const auto found = std::search(got.begin() + static_cast<long>(at), got.end(), head.begin(), head.end());
    ASSERT_NE(found, got.end()) << vp->Listing();
    const size_t i = static_cast<size_t>(found - got.begin());
    ASSERT_LE(i + 8, got.size());
    const size_t packed = got[i + 5] | (got[i + 6] << 8) | (got[i + 7] << 16);
    ASSERT_LE(i + 8 + packed + 4, got.size());
    EXPECT_EQ(Bytes(got.begin() + static_cast<long>(i + 8 + packed), got.begin() + static_cast<long>(i + 12 + packed)),
              Hex("08 43 4C FF"));
    Bytes plain;
    ASSERT_TRUE(XzDecode(dir, got.data() + i + 8, packed, plain));
    // xz reads what the printer drew: the raster command of the band's rows.
    const Bytes raster = Bytes{0x1D, 0x76, 0x30, 0x00, 6, 0, static_cast<uint8_t>(band.height), 0} + band.bits;
    EXPECT_EQ(plain, raster);
    EXPECT_TRUE(DotsAreChecks(band, pic, row));
    row += band.height;
    at = i + 12 + packed;
  }
  EXPECT_EQ(row, 250);
}
#endif

}  // namespace
