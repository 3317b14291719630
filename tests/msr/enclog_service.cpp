// Enciphered print data in the monitor log: the hex cipher text deciphers (with the openssl
// tool) to the UTF-16LE print data; without a key the placeholder and one error line, and
// printing goes on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "MsrTestUtil.h"
#include "control/OposControl.h"
#include "tests/posprinter/TestEnv.h"
#include "tools/vprinter/VirtualPrinter.h"

namespace {

using namespace krvtest;
using krv::opos::CPosPrinterControl;
using krv::vprinter::VirtualPrinter;

// The configuration root of this program goes with it.
class RootCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(Root(), ec);
  }
};
const auto* const g_cleanup = ::testing::AddGlobalTestEnvironment(new RootCleanup);

void EnableEncLog() {
  InstallOnce();
  static const bool done = [] {
    const std::string path = InstallDir() + "/setup.inf";
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = text.find("EncLog=0");
    if (at == std::string::npos) return false;
    text.replace(at, 8, "EncLog=1");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return true;
  }();
  ASSERT_TRUE(done);
}

void WriteKeyFile(bool present) {
  const std::string path = Root() + "/tdes.key";
  std::remove(path.c_str());
  if (!present) return;
  std::ofstream(path) << kTestKeyHex << "\n";
  ::chmod(path.c_str(), 0600);
}

std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class EncLogTest : public ::testing::Test {
 protected:
  void SetUp() override { EnableEncLog(); }
  void TearDown() override {
    if (ptr) ptr->Close();
    ptr.reset();
    if (vp) vp->Stop();
    WriteKeyFile(false);
  }
  void Start(const std::string& name) {
    vp = std::make_unique<VirtualPrinter>();
    ASSERT_TRUE(vp->Start()) << vp->LastError();
    DeviceSpec d;
    d.name = name;
    d.tcpPort = vp->Port();
    WriteNetworkPrinter(d);
    ptr = std::make_unique<CPosPrinterControl>();
    ASSERT_EQ(ptr->Open(U(name)), 0);
    ASSERT_EQ(ptr->ClaimDevice(3000), 0);
    ptr->SetDeviceEnabled(true);
    ASSERT_TRUE(ptr->GetDeviceEnabled());
  }
  std::unique_ptr<VirtualPrinter> vp;
  std::unique_ptr<CPosPrinterControl> ptr;
};

TEST_F(EncLogTest, PrintDataLineDeciphersWithTheOpensslTool) {
  WriteKeyFile(true);
  Start("EncLogKey");
  const std::u16string data = u"Secret total 12.34 \u00e9\n";
  ASSERT_EQ(ptr->PrintNormal(2, data), 0);
  ptr->Close();
  ptr.reset();
  const std::string log = MonitorLog("EncLogKey");
  EXPECT_EQ(log.find("Secret"), std::string::npos) << "print data in the clear";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("PrintNormal\\(2, \"([0-9A-F]*)\"\\);\n\\(len:(\\d+)\\)")))
      << log;
  const std::string hex = m[1].str();
  EXPECT_EQ(std::stoi(m[2].str()), static_cast<int>(data.size()));
  std::vector<uint8_t> plain;
  for (char16_t c : data) {
    plain.push_back(static_cast<uint8_t>(c & 0xFF));
    plain.push_back(static_cast<uint8_t>(c >> 8));
  }
  const size_t padded = (plain.size() + 7) / 8 * 8;
  ASSERT_EQ(hex.size(), 2 * padded) << "the whole cipher text, zero bytes included";
  plain.resize(padded, 0);

  const std::string cipherFile = Root() + "/cipher.bin";
  std::vector<uint8_t> cipher = FromHex(hex);
  std::ofstream(cipherFile, std::ios::binary).write(reinterpret_cast<const char*>(cipher.data()),
                                                     static_cast<std::streamsize>(cipher.size()));
  const std::string out =
      RunCommand("openssl enc -d -des-ede3 -nopad -K " + kTestKeyHex + " -in '" + cipherFile + "' 2>/dev/null");
  std::remove(cipherFile.c_str());
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), plain);
}

TEST_F(EncLogTest, WithoutKeyThePlaceholderStandsAndPrintingGoesOn) {
  WriteKeyFile(false);
  Start("EncLogNoKey");
  ASSERT_EQ(ptr->PrintNormal(2, u"Hidden line\n"), 0);
  ASSERT_TRUE(vp->WaitUntil([](const krv::vprinter::Counters& c) { return c.textLines >= 1; }, 5000))
      << "printing goes on without a log key";
  ptr->Close();
  ptr.reset();
  const std::string log = MonitorLog("EncLogNoKey");
  EXPECT_NE(log.find("PrintNormal(2, \"[no log key]\");"), std::string::npos) << log;
  EXPECT_NE(log.find("!ERROR: PrintNormal : no valid log key"), std::string::npos) << log;
  EXPECT_EQ(log.find("Hidden"), std::string::npos);
}

}  // namespace
