// Arabic, Farsi and Thai text end to end: posctl drives the POSPrinter service against the
// virtual printer in code-page mode, with the model INF's shaping switches set per test.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "PosctlRunner.h"
#include "tests/posprinter/TestEnv.h"
#include "tools/vprinter/VirtualPrinter.h"

namespace {

using namespace krvtest;
using Bytes = std::vector<uint8_t>;

// The RCP-T2 INF with some [SPECIALFUNC] values replaced, as the device's INF file.
std::string ShapingInf(const std::string& name, const std::vector<std::pair<std::string, std::string>>& values) {
  std::ifstream in(InstallDir() + "/RCP-T2.inf", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const auto& [key, value] : values) {
    const size_t at = text.find("\n" + key + "=");
    if (at == std::string::npos) continue;
    const size_t end = text.find_first_of("\r\n", at + 1);
    text.replace(at + 1, end - at - 1, key + "=" + value);
  }
  const std::string path = InstallDir() + "/" + name + ".inf";
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

void DefinePrinter(const std::string& name, uint16_t port, const std::string& inf) {
  DeviceSpec d;
  d.name = name;
  d.model = "RCP-T2";
  d.modelCode = 1021;
  d.tcpPort = port;
  WriteNetworkPrinter(d);
  krv::Registry::Default().SetString(PrinterKey(name), u"inf", U(inf));
}

Bytes Received(const krv::vprinter::VirtualPrinter& p) {
  Bytes all;
  for (const auto& chunk : p.ReceivedChunks()) all.insert(all.end(), chunk.bytes.begin(), chunk.bytes.end());
  return all;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool Has(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The received bytes once they hold needle (the printer reads on its own thread), or after 15 s.
Bytes ReceivedWith(const krv::vprinter::VirtualPrinter& p, const Bytes& needle) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  Bytes got = Received(p);
  while (!Has(got, needle) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    got = Received(p);
  }
  return got;
}

std::string Hex(const Bytes& b) {
  std::string s;
  char buf[4];
  for (uint8_t v : b) {
    std::snprintf(buf, sizeof buf, "%02X ", v);
    s += buf;
  }
  return s;
}

krv::vprinter::Options CodePageMode() {
  krv::vprinter::Options o;
  o.encoding = 0;
  return o;
}

std::string Script(const std::string& name, int set, const std::string& text) {
  return "open POSPrinter " + name + "; claim 3000; enable; set CharacterSet " + std::to_string(set) +
         "; call PrintNormal 2 \"" + text + "\"; close";
}

const Bytes kPage22 = {0x1B, 0x74, 0x16};
const Bytes kPage40 = {0x1B, 0x74, 0x28};

TEST(ShapingPosctl, ArabicWordProcessorMixed1256SendsWholePageSwitches) {
  InstallOnce();
  krv::vprinter::VirtualPrinter vp(CodePageMode());
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const std::string name = "ShapeArabicMixed";
  DefinePrinter(name, vp.Port(), ShapingInf(name, {{"MIXED1256", "1"}}));
  // "درهم ١٢": heh after reh takes its initial form; the glyphs and the digits print in
  // page 22, each switch whole.
  auto r = RunPosctl({"-c", Script(name, 1256, "درهم ١٢\\n")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Bytes want = kPage40 + kPage22 + Bytes{0xEF, 0xE7, 0xD1, 0xCF, 0x20} + kPage22 + Bytes{0xB1, 0xB2};
  const Bytes got = ReceivedWith(vp, want);
  EXPECT_TRUE(Has(got, want)) << Hex(got) << MonitorLog(name);
  EXPECT_FALSE(Has(got, {0x16, 0x74, 0x1B})) << Hex(got);
}

TEST(ShapingPosctl, ArabicRunProcessorReversesThenShapes) {
  InstallOnce();
  krv::vprinter::VirtualPrinter vp(CodePageMode());
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const std::string name = "ShapeArabicRun";
  DefinePrinter(name, vp.Port(), ShapingInf(name, {{"MIXED1256", "1"}, {"USE_NEW_ARABIC_PROCESS", "0"}}));
  auto r = RunPosctl({"-c", Script(name, 1256, "درهم\\n")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Bytes want = kPage40 + kPage22 + Bytes{0xEF, 0xE7, 0xD1, 0xCF};
  const Bytes got = ReceivedWith(vp, want);
  EXPECT_TRUE(Has(got, want)) << Hex(got);
  EXPECT_FALSE(Has(got, {0x16, 0x74, 0x1B})) << Hex(got);
}

TEST(ShapingPosctl, FarsiKeepsBlankLinesCentresAndCuts) {
  InstallOnce();
  krv::vprinter::VirtualPrinter vp(CodePageMode());
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const std::string name = "ShapeFarsi";
  DefinePrinter(name, vp.Port(), ShapingInf(name, {}));
  auto r = RunPosctl({"-c", Script(name, 27, "سلام\\n\\n\\x1b|cAسلام\\n\\x1b|fP")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Seen, lam, alef, meem: the alef joins the lam (final form 91), the line in visual order.
  const Bytes word = {0xF4, 0x91, 0xF3, 0xA8};
  const Bytes centred = Bytes{0x1B, 0x61, 0x01} + word;
  const Bytes got = ReceivedWith(vp, centred);
  EXPECT_TRUE(Has(got, word + Bytes{0x0A, 0x0A})) << Hex(got);
  EXPECT_TRUE(Has(got, centred)) << Hex(got);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (vp.GetCounters().cuts < 1 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(vp.GetCounters().cuts, 1u) << Hex(got);
}

TEST(ShapingPosctl, ThaiThreePassComposesMarksOverTheLetter) {
  InstallOnce();
  krv::vprinter::VirtualPrinter vp(CodePageMode());
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const std::string name = "ShapeThai";
  DefinePrinter(name, vp.Port(), ShapingInf(name, {{"THAI3PASS", "1"}}));
  // ก with SARA I and MAI EK: glyph 84 on the upper pass, the letter on the middle pass,
  // each pass ended by a 5-dot feed.
  auto r = RunPosctl({"-c", Script(name, 34, "กิ่\\nABC\\n")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Bytes feed5 = {0x1B, 0x4A, 0x05};
  const Bytes want = Bytes{0x84} + feed5 + Bytes{0xA1} + feed5 + Bytes{0x20} + feed5;
  const Bytes got = ReceivedWith(vp, Bytes{'A', 'B', 'C'});
  EXPECT_TRUE(Has(got, want)) << Hex(got);
  EXPECT_TRUE(Has(got, {'A', 'B', 'C'})) << Hex(got);
}

TEST(ShapingPosctl, ThaiThreePassComposesTheTestPage) {
  InstallOnce();
  krv::vprinter::VirtualPrinter vp(CodePageMode());
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const std::string name = "ShapeThaiTestPage";
  DefinePrinter(name, vp.Port(), ShapingInf(name, {{"THAI3PASS", "1"}}));
  // The device name, printed on the test page: ก with SARA I and MAI EK.
  krv::Registry::Default().SetString(PrinterKey(name), u"DeviceName", u"\u0e01\u0e34\u0e48");
  auto r = RunPosctl({"-c", "open POSPrinter " + name +
                                "; claim 3000; enable; set CharacterSet 34; call CheckHealth 2; get CheckHealthText; close"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("CheckHealth = 0"), std::string::npos) << r.out << r.err;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (vp.GetCounters().cuts < 1 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(vp.GetCounters().cuts, 1u);
  const Bytes got = Received(vp);
  // Composed: the combined mark glyph 84 on the upper pass, the letter on the middle pass,
  // each pass ended by a 5-dot feed; never the three bytes in a row of plain conversion.
  const Bytes feed5 = {0x1B, 0x4A, 0x05};
  EXPECT_TRUE(Has(got, Bytes{0x84} + feed5)) << Hex(got);
  EXPECT_TRUE(Has(got, Bytes{0xA1} + feed5)) << Hex(got);
  EXPECT_FALSE(Has(got, {0xA1, 0xD4, 0xE8})) << Hex(got);
  // The ASCII lines keep their text, on the middle pass only.
  EXPECT_TRUE(Has(got, Bytes{'V', 'e', 'r', 's', 'i', 'o', 'n', ' '})) << Hex(got);
}

}  // namespace
