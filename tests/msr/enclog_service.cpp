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

#include "MsrServiceEnv.h"

namespace {

using namespace msrtest;

// The configuration root of this program goes with it.
class RootCleanup : public ::testing::Environment {
 public:
  // Runs once after the last test; the error code swallows failures, so a root that is already
  // gone does not fail the program.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(Root(), ec);
  }
};
// Registering during static initialisation hands the environment to gtest, which owns and deletes
// it; the pointer is kept only so that the call happens.
const auto* const g_cleanup = ::testing::AddGlobalTestEnvironment(new RootCleanup);

// Runs the command through the shell and collects all of its standard output. If popen fails, the
// result is empty, which the callers then see as a mismatch. The exit status from pclose is
// dropped; the key test appends "echo rc=$?" when it needs it.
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

std::vector<uint8_t> Utf16Le(const std::u16string& text) {
  std::vector<uint8_t> out;
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

// The data deciphered from a hex log field by the openssl tool.
std::vector<uint8_t> OpensslDecipher(const std::string& hex) {
  // The cipher text goes through a file because the openssl tool reads its input from -in.
  const std::string cipherFile = Root() + "/cipher.bin";
  std::vector<uint8_t> cipher = FromHex(hex);
  std::ofstream(cipherFile, std::ios::binary).write(reinterpret_cast<const char*>(cipher.data()),
                                                     static_cast<std::streamsize>(cipher.size()));
  // With -des-ede3 and -nopad, openssl deciphers each 8-byte block with the test key and keeps the
  // zero padding, so callers compare against zero-padded plain data. Its errors go to /dev/null,
  // so a failure gives empty output and the comparison fails.
  const std::string out =
      RunCommand("openssl enc -d -des-ede3 -nopad -K " + kTestKeyHex + " -in '" + cipherFile + "' 2>/dev/null");
  std::remove(cipherFile.c_str());
  return std::vector<uint8_t>(out.begin(), out.end());
}

using EncLogTest = ServiceTest;

TEST_F(EncLogTest, PrintDataLineDeciphersWithTheOpensslTool) {
  WriteKeyFile(true);
  Start("EncLogKey");
  // The text is 21 UTF-16 units: "Secret total 12.34 " is 19, plus é and the newline.
  const std::u16string data = u"Secret total 12.34 \u00e9\n";
  ASSERT_EQ(ptr->PrintNormal(2, data), 0);
  ptr->Close();
  ptr.reset();
  const std::string log = MonitorLog("EncLogKey");
  // The plain word must not appear anywhere in the monitor log.
  EXPECT_EQ(log.find("Secret"), std::string::npos) << "print data in the clear";
  std::smatch m;
  // The log line must have the form PrintNormal(2, "<hex>"); followed by a line (len:<n>). Group 1
  // holds the hex digits and group 2 holds the length.
  ASSERT_TRUE(std::regex_search(log, m, std::regex("PrintNormal\\(2, \"([0-9A-F]*)\"\\);\n\\(len:(\\d+)\\)")))
      << log;
  const std::string hex = m[1].str();
  // The logged length counts UTF-16 units (21), not bytes (42).
  EXPECT_EQ(std::stoi(m[2].str()), static_cast<int>(data.size()));
  std::vector<uint8_t> plain = Utf16Le(data);
  // Rounds up to whole 8-byte blocks: 42 bytes becomes (42 + 7) / 8 * 8 = 48, so the hex text must
  // be 96 digits long.
  const size_t padded = (plain.size() + 7) / 8 * 8;
  ASSERT_EQ(hex.size(), 2 * padded) << "the whole cipher text, zero bytes included";
  // The zero fill matches what openssl -nopad leaves at the end of the last block.
  plain.resize(padded, 0);
  EXPECT_EQ(OpensslDecipher(hex), plain);
}

TEST_F(EncLogTest, RawOutputOfDirectIOIsLoggedEnciphered) {
  WriteKeyFile(true);
  Start("EncLogRaw");
  LONG data = 0;
  std::u16string text = u"RAWSECRET\n";
  // DirectIO output is logged under PTR_DI_OUTPUT. "RAWSECRET\n" is 10 units, which is 20 bytes,
  // padded to 24.
  ASSERT_EQ(ptr->DirectIO(0, &data, &text), 0);
  ptr->Close();
  ptr.reset();
  const std::string log = MonitorLog("EncLogRaw");
  EXPECT_EQ(log.find("RAWSECRET"), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("PTR_DI_OUTPUT <pString : ([0-9A-F]+)>"))) << log;
  std::vector<uint8_t> plain = Utf16Le(u"RAWSECRET\n");
  plain.resize((plain.size() + 7) / 8 * 8, 0);
  EXPECT_EQ(OpensslDecipher(m[1].str()), plain);
}

TEST_F(EncLogTest, WithoutKeyThePlaceholderStandsAndPrintingGoesOn) {
  WriteKeyFile(false);
  Start("EncLogNoKey");
  ASSERT_EQ(ptr->PrintNormal(2, u"Hidden line\n"), 0);
  // Waits up to 5000 ms for the virtual printer to count a text line. This proves that the missing
  // key does not stop the print job.
  ASSERT_TRUE(vp->WaitUntil([](const krv::vprinter::Counters& c) { return c.textLines >= 1; }, 5000))
      << "printing goes on without a log key";
  ptr->Close();
  ptr.reset();
  const std::string log = MonitorLog("EncLogNoKey");
  // Without a key, the placeholder stands in the log where the cipher text would go.
  EXPECT_NE(log.find("PrintNormal(2, \"[no log key]\");"), std::string::npos) << log;
  EXPECT_NE(log.find("!ERROR: no valid log key"), std::string::npos) << log;
  EXPECT_EQ(log.find("Hidden"), std::string::npos);
}

}  // namespace

namespace {

TEST(ReceiptInstallKey, InstallsTheKeyFileFromAFileOnly) {
  msrtest::EnableEncLog();
  const std::string source = krvtest::Root() + "/source.key";
  // The source file holds the test key as hex text, which is the format the tool must accept.
  std::ofstream(source) << kTestKeyHex << "\n";
  const std::string tool = KRV_RECEIPT_INSTALL;
  std::string out = RunCommand("'" + tool + "' --tdes-key-file '" + source + "' 2>&1");
  struct stat st {};
  ASSERT_EQ(::stat(msrtest::KeyFile().c_str(), &st), 0) << out;
  // Only the permission bits are compared: rw for the owner and r for the group.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The output must not show even the first 8 hex digits of the key.
  EXPECT_EQ(out.find(kTestKeyHex.substr(0, 8)), std::string::npos);
  std::ofstream(source, std::ios::trunc) << "not a key\n";
  // "echo rc=$?" puts the tool's exit status into the captured output. Content that is not a key
  // must exit with status 1.
  out = RunCommand("'" + tool + "' --tdes-key-file '" + source + "' 2>&1; echo rc=$?");
  EXPECT_NE(out.find("rc=1"), std::string::npos) << out;
  std::remove(source.c_str());
  // Leaves the key-file state as WriteKeyFile(false) sets it for the tests that follow.
  msrtest::WriteKeyFile(false);
}

}  // namespace
