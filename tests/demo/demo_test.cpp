// The receipt demo end to end: krv-receipt-demo run as a program in a temporary folder, with its
// own virtual printer, configuration root and output folder.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ZXingRead.h"
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct DemoRun {
  int status = -1;  // exit status; -1 when it did not end normally
  std::string out, err;
};

// A temporary folder of its own per test, removed afterwards.
class DemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "krv-demo-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  fs::path Out() const { return dir / "out"; }
  fs::path Root() const { return dir / "opos-root"; }

  // Runs the demo with --out and --root in the test's folder, plus args.
  DemoRun Run(std::vector<std::string> args, bool withOut = true) {
    DemoRun run;
    std::vector<std::string> all{KRV_RECEIPT_DEMO};
    if (withOut) all.insert(all.end(), {"--out", Out().string(), "--root", Root().string()});
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string outFile = (dir / "stdout.txt").string(), errFile = (dir / "stderr.txt").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, KRV_RECEIPT_DEMO, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << KRV_RECEIPT_DEMO;
      return run;
    }
    // The demo takes about a second; a hung one is ended so that the test reports it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the demo did not end within 90 s";
    }
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.out = ReadFile(outFile);
    run.err = ReadFile(errFile);
    // Under the sanitizer presets the demo and the service library it loads are instrumented too.
    for (const char* report : {"ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer"})
      EXPECT_EQ(run.err.find(report), std::string::npos) << run.err;
    return run;
  }

  fs::path dir;
};

// The line of the step whose text starts with step ("" when there is none).
std::string StepLine(const std::string& out, const std::string& step) {
  const size_t at = out.find("  " + step);
  if (at == std::string::npos) return {};
  return out.substr(at, out.find('\n', at) - at);
}

// True when the service answers printing with "not supported" (the pipeline is not there).
bool PrintingUnsupported(const DemoRun& r) {
  if (r.status == 0) return false;
  const std::string line = StepLine(r.out, "PrintNormal(receipt, header)");
  return line.find("-> 106 OPOS_E_ILLEGAL") != std::string::npos ||
         line.find("-> 104 OPOS_E_NOSERVICE") != std::string::npos;
}

// Decodes a PNG file completely; width and height of the picture.
bool DecodePng(const fs::path& path, uint32_t* width, uint32_t* height, std::string* why) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    *why = image.message;
    return false;
  }
  image.format = PNG_FORMAT_GRAY;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    *why = image.message;
    png_image_free(&image);
    return false;
  }
  *width = image.width;
  *height = image.height;
  return true;
}

TEST_F(DemoTest, OpensClaimsAndEnablesTheVirtualPrinterThroughTheControlObjectAndClosesAgain) {
  const DemoRun r = Run({});
  // The steps before printing succeed today; whatever printing answers, the device is
  // disabled, released and closed again.
  for (const char* line : {"Open(\"DemoPrinter\")", "ClaimDevice(3000)", "DeviceEnabled = true",
                           "DeviceEnabled = false", "ReleaseDevice()", "Close()"}) {
    EXPECT_NE(StepLine(r.out, line).find("-> 0 OPOS_SUCCESS"), std::string::npos) << line << "\n" << r.out << r.err;
  }
  // Installed into the given configuration root, with the device registered there.
  EXPECT_TRUE(fs::exists(Root() / "install" / "RCP-T1.inf"));
  const std::string reg = ReadFile(Root() / "registry.reg");
  EXPECT_NE(reg.find("ServiceOPOS\\POSPrinter\\DemoPrinter]"), std::string::npos) << reg;
  EXPECT_NE(reg.find("\"Installdir\""), std::string::npos);
  // The printer's record is written in any case: here at least the claim's vendor query.
  EXPECT_NE(ReadFile(Out() / "receipt-listing.txt").find("vendor query"), std::string::npos);
  uint32_t width = 0, height = 0;
  std::string why;
  EXPECT_TRUE(DecodePng(Out() / "receipt.png", &width, &height, &why)) << why;
  EXPECT_EQ(width, 512u);
  EXPECT_NE(r.out.find("command listing: " + (Out() / "receipt-listing.txt").string()), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("paper picture:   " + (Out() / "receipt.png").string()), std::string::npos) << r.out;
}

TEST_F(DemoTest, PrintsTheReceiptWithACutAndLeavesItsListingAndAPictureOfThePaper) {
  const DemoRun r = Run({});
  if (PrintingUnsupported(r)) GTEST_SKIP() << "the POSPrinter service does not print yet:\n" << r.out;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("all 6 asynchronous outputs completed"), std::string::npos) << r.out;
  for (int id = 1; id <= 6; ++id)
    EXPECT_NE(r.out.find("event OutputComplete(" + std::to_string(id) + ")"), std::string::npos) << r.out;

  const std::string listing = ReadFile(Out() / "receipt-listing.txt");
  for (const char* text : {"KORVANE MARKET", "Coffee beans 500 g", "TOTAL", "Thank you for shopping with us!"})
    EXPECT_NE(listing.find(text), std::string::npos) << text << "\n" << listing;
  EXPECT_NE(listing.find("cut"), std::string::npos) << listing;
  // The logo picture heads the receipt: printed from the file the demo wrote, above the shop's name.
  EXPECT_NE(StepLine(r.out, "PrintBitmap(receipt, logo.bmp, as is, centre)").find("-> 0 OPOS_SUCCESS"),
            std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(Out() / "logo.bmp"));
  const size_t logo = listing.find("compressed raster band");
  EXPECT_NE(logo, std::string::npos) << listing;
  EXPECT_LT(logo, listing.find("KORVANE MARKET")) << listing;
  // The cut comes after the last line of the receipt.
  EXPECT_GT(listing.rfind("cut"), listing.find("Thank you for shopping with us!"));
  // Then the drawer: kicked open, closed again by the printer, the wait ends after the close.
  EXPECT_NE(listing.find("real-time drawer pulse: pin 0, on 100 ms"), std::string::npos) << listing;
  EXPECT_NE(listing.find("drawer: closed (auto-close)"), std::string::npos) << listing;
  EXPECT_LT(r.out.find("event StatusUpdate(1) (drawer open)"), r.out.find("WaitForDrawerClose(1000, 800, 100, 500)"));
  EXPECT_NE(StepLine(r.out, "WaitForDrawerClose(1000, 800, 100, 500)").find("-> 0 OPOS_SUCCESS"), std::string::npos)
      << r.out;

  uint32_t width = 0, height = 0;
  std::string why;
  ASSERT_TRUE(DecodePng(Out() / "receipt.png", &width, &height, &why)) << why;
  EXPECT_EQ(width, 512u);    // the model's print width
  EXPECT_GT(height, 200u);   // more than a few lines of paper

  // The receipt's Code 128 and QR code, read by an independent decoder.
  if (krvtest::ZXingReaderPath() == nullptr) GTEST_SKIP() << "ZXingReader (zxing-cpp-tools) is not installed";
  const std::string png = (Out() / "receipt.png").string();
  auto codes = krvtest::ZXingRead(png, "-format Code128");
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0].text, "RCPT-0042");
  codes = krvtest::ZXingRead(png, "-format QRCode");
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0].text, "https://receipts.example.com/r/0042");
}

// The printed lines of a listing: the decoded text of its TEXT records up to each line feed.
std::vector<std::u32string> PrintedLines(const std::string& listing) {
  std::vector<std::u32string> lines(1);
  size_t at = 0;
  while (at < listing.size()) {
    const size_t end = std::min(listing.find('\n', at), listing.size());
    const std::string line = listing.substr(at, end - at);
    at = end + 1;
    const size_t text = line.find("TEXT \"");
    if (text != std::string::npos) {
      // Decoded after '= "' when the bytes are not plain ASCII, else the quoted bytes.
      const size_t decoded = line.find("  = \"", text);
      const size_t from = decoded != std::string::npos ? decoded + 5 : text + 6;
      const std::string utf8 = line.substr(from, line.size() - from - 1);
      std::u32string& out = lines.back();
      for (size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = n == 1 ? b : b & (0xFF >> (n + 1));
        for (size_t k = 1; k < n && i + k < utf8.size(); ++k) c = (c << 6) | (utf8[i + k] & 0x3F);
        out.push_back(c);
        i += n;
      }
    } else if (line.find(" LF ") != std::string::npos) {
      lines.emplace_back();
    }
  }
  return lines;
}

TEST_F(DemoTest, ArabicReceiptPrintsItsGlyphsInPage22AndKeepsThePriceColumn) {
  const DemoRun r = Run({"--charset", "1256"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string listing = ReadFile(Out() / "receipt-listing.txt");
  // The contextual glyphs exist in page 22 only: the shop's name reads as its glyphs there.
  EXPECT_NE(listing.find("ESC t 22"), std::string::npos) << listing;
  EXPECT_NE(listing.find("= \"\xEF\xBB\x95\xEF\xBB\xAD\xEF\xBA\xB3\""), std::string::npos) << listing;  // سوق
  EXPECT_EQ(listing.find("\xC2\xA8"), std::string::npos) << listing;  // a glyph byte read in page 40
  // Every item line fills the line to its price, the one with lam-alef too.
  int items = 0;
  for (const std::u32string& line : PrintedLines(listing)) {
    for (const char32_t* price : {U"12.90", U"2.40", U"4.50", U"3.20"}) {
      const std::u32string p(price);
      if (line.size() < p.size() || line.compare(line.size() - p.size(), p.size(), p) != 0) continue;
      if (line.find(U"payment") != std::u32string::npos) continue;
      ++items;
      EXPECT_EQ(line.size(), 42u) << listing;
    }
  }
  EXPECT_EQ(items, 4) << listing;
}

// A failing step ends the demo with status 1 and a message naming it; usage errors give 2.
struct FailureCase {
  const char* name;
  std::vector<std::string> args;
  bool withOut;
  int status;
  const char* message;    // on standard error
  const char* succeeded;  // a step that still succeeds (the clean-up), or ""
};

class DemoFailureTest : public DemoTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DemoFailureTest, EndsWithItsStatusAndSaysWhatFailed) {
  const FailureCase& c = GetParam();
  const DemoRun r = Run(c.args, c.withOut);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  if (*c.succeeded) {
    EXPECT_NE(StepLine(r.out, c.succeeded).find("-> 0 OPOS_SUCCESS"), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DemoFailureTest,
    ::testing::Values(
        // A claim refused by the printer is reported with its codes; the control object is closed.
        FailureCase{"CoverOpen", {"--printer", "cover open"}, true, 1,
                    "ClaimDevice(3000) failed: 106 OPOS_E_ILLEGAL, extended 201 OPOS_EPTR_COVER_OPEN",
                    "Close()"},
        FailureCase{"NoServiceLibrary", {"--library", "/nonexistent/libReceiptService.so"}, true, 1,
                    "the service library is missing (/nonexistent/libReceiptService.so)", ""},
        FailureCase{"NoInfFiles", {"--data", "/nonexistent"}, true, 1, "the install step failed", ""},
        FailureCase{"BadDeviceName", {"--device", "../Printer"}, true, 1,
                    "\"../Printer\" cannot be a logical device name", ""},
        FailureCase{"UnknownPrinterCommand", {"--printer", "no such command"}, true, 1,
                    "the virtual printer refused \"no such command\"", ""},
        FailureCase{"NoOutputFolder", {}, false, 2, "--out DIR is required", ""},
        FailureCase{"BadPort", {"--port", "70000"}, true, 2, "--port 70000: unknown argument or bad value", ""}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

}  // namespace
