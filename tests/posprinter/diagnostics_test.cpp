// DirectIO, RetrieveStatistics and CheckHealth of the POSPrinter: through posctl and the
// control object against the virtual printer, and (where a test must hold the connection lock)
// through a service object in this process.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PosctlRunner.h"
#include "TestEnv.h"
#include "control/OposControl.h"
#include "platform/ApartmentDialog.h"
#include "platform/Bstr.h"
#include "platform/ScriptedDialogProvider.h"
#include "platform/Sync.h"
#include "posprinter/CheckHealthPage.h"
#include "posprinter/DirectIO.h"
#include "posprinter/OposConst.h"
#include "posprinter/POSPrinter.h"
#include "posprinter/Statistics.h"
#include "tools/vprinter/VirtualPrinter.h"

using namespace krvtest;
using namespace opos;
using krv::vprinter::Options;
using krv::vprinter::VirtualPrinter;

namespace {

namespace fs = std::filesystem;

std::string Hex(const std::vector<uint8_t>& v) {
  std::string s;
  char buf[4];
  for (uint8_t b : v) {
    std::snprintf(buf, sizeof(buf), "%02X ", b);
    s += buf;
  }
  if (!s.empty()) s.pop_back();
  return s;
}

// Everything the printer received, as "1B 40 ..." (liveness probes of zeros left out).
std::string ReceivedHex(const VirtualPrinter& p) {
  std::vector<uint8_t> all;
  for (const auto& chunk : p.ReceivedChunks()) {
    if (std::all_of(chunk.bytes.begin(), chunk.bytes.end(), [](uint8_t b) { return b == 0; })) continue;
    all.insert(all.end(), chunk.bytes.begin(), chunk.bytes.end());
  }
  return Hex(all);
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The value of a posctl string as it printed it (between the quotes, with its escapes).
std::string Unquote(const std::string& quoted) {
  std::string out;
  for (size_t i = 0; i < quoted.size(); ++i) {
    char c = quoted[i];
    if (c != '\\' || i + 1 >= quoted.size()) {
      out += c;
      continue;
    }
    char e = quoted[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x':
        if (i + 2 < quoted.size() + 1) {
          out += static_cast<char>(std::stoi(quoted.substr(i + 1, 2), nullptr, 16));
          i += 2;
        }
        break;
      default: out += e; break;
    }
  }
  return out;
}

// The by-reference string n of a posctl result line "<Method> = <rc> ... n="<text>"".
std::string RefString(const std::string& out, const std::string& method, int n) {
  for (const std::string& line : Lines(out)) {
    if (line.rfind(method + " = ", 0) != 0) continue;
    const std::string key = " " + std::to_string(n) + "=\"";
    size_t at = line.find(key);
    if (at == std::string::npos) return {};
    std::string body = line.substr(at + key.size());
    if (!body.empty() && body.back() == '"') body.pop_back();
    return Unquote(body);
  }
  return {};
}

// posctl's results without its status events; each test compares whole result lists.
std::vector<std::string> Results(const PosctlRun& r) {
  std::vector<std::string> lines;
  for (const std::string& l : ResultLines(r.out))
    if (l.rfind("dialog ", 0) != 0) lines.push_back(l);
  return lines;
}

std::vector<std::string> DialogLines(const PosctlRun& r) {
  std::vector<std::string> lines;
  for (const std::string& l : Lines(r.out))
    if (l.rfind("dialog ", 0) == 0) lines.push_back(l);
  return lines;
}

// One virtual printer and one logical device on it for a test.
class DiagnosticsTest : public ::testing::Test {
 protected:
  void Start(Options options = {}, const std::string& model = "RCP-T1") {
    InstallOnce();
    vp = std::make_unique<VirtualPrinter>(options);
    ASSERT_TRUE(vp->Start()) << vp->LastError();
    device.name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    device.model = model;
    device.modelCode = model == "RCP-T1" ? 1020 : 1021;
    device.tcpPort = vp->Port();
    WriteNetworkPrinter(device);
  }
  void TearDown() override {
    if (vp) vp->Stop();
  }
  // posctl with the device opened, claimed and enabled before script, closed after it.
  PosctlRun Run(const std::string& script) {
    return RunPosctl({"-c", "open POSPrinter " + device.name + "; claim 3000; enable; " + script + "; close"});
  }
  // A copy of the model's INF file with lines replaced (key=value), used by the device.
  void UseInfWith(const std::vector<std::pair<std::string, std::string>>& values) {
    std::ifstream in(InstallDir() + "/" + device.model + ".inf");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& [key, value] : values) {
      std::regex line("(^|\n)" + key + "=[^\r\n]*");
      ASSERT_TRUE(std::regex_search(text, line)) << key;
      text = std::regex_replace(text, line, "$1" + key + "=" + value);
    }
    const std::string path = InstallDir() + "/" + device.name + ".inf";
    std::ofstream(path) << text;
    krv::Registry::Default().SetString(PrinterKey(device.name), u"inf", U(path));
  }

  DeviceSpec device;
  std::unique_ptr<VirtualPrinter> vp;
};

// ---------------------------------------------------------------------------------------------
// DirectIO

TEST_F(DiagnosticsTest, DirectIOCommandsWriteTheirBytes) {
  Start();
  vp->Execute("presenter-status 0x42");
  auto r = Run("call DirectIO 2 &0 &\"A\"; call DirectIO 3 &0 &\"07\"; call DirectIO 4 &0 &\"B\""
               "; call DirectIO 0 &0 &\"raw\\x1b\\x40\"; call DirectIO 14 &0 &\"\"; call DirectIO 102 &0 &\"\""
               "; call DirectIO 1 &3 &\"\"; call PrintNormal 2 \"after\\n\"");
  EXPECT_EQ(Results(r), (std::vector<std::string>{
                            "Open = 0", "ClaimDevice = 0", "DeviceEnabled = 0",
                            "DirectIO = 0 2=0 3=\"A\"", "DirectIO = 0 2=0 3=\"07\"", "DirectIO = 0 2=0 3=\"B\"",
                            "DirectIO = 0 2=0 3=\"raw\\x1B@\"", "DirectIO = 0 2=66 3=\"\"",
                            "DirectIO = 0 2=0 3=\"\"", "DirectIO = 0 2=3 3=\"\"", "PrintNormal = 0", "Close = 0"}))
      << r.out << r.err;
  const std::string hex = ReceivedHex(*vp);
  for (const char* bytes : {"1C 70 41 00", "08 5E 4C 04 00 45 07 01 01", "1B 67 42", "72 61 77 1B 40",
                            "1D 65 06 00", "1B 70 00 48 32", "1B 52 03"})
    EXPECT_TRUE(Has(hex, bytes)) << bytes << " not in " << hex;
  // The listing names them too.
  const std::string listing = vp->Listing();
  EXPECT_TRUE(Has(listing, "08 5E 4C 04 00 45 07 01 01")) << listing;
  EXPECT_TRUE(Has(listing, "1B 70 00 48 32")) << listing;
  EXPECT_TRUE(LogHasInOrder(MonitorLog(device.name),
                            {"DirectIO <Command : 2>", "DirectIO <Pre-define : 1>", "PTR_DI_K1NV_PRINT",
                             "PTR_DI_K2NV_PRINT", "PTR_DI_K3NV_PRINT", "PTR_DI_OUTPUT <pString : raw",
                             "PTR_DI_INTERNATIONAL_CHAR=3"}))
      << MonitorLog(device.name);
}

TEST_F(DiagnosticsTest, DirectIOBadParametersAndUnknownCommandsAre106WithoutOutput) {
  Start();
  struct Case {
    const char* call;
    const char* result;
  } cases[] = {
      {"call DirectIO 3 &0 &\"7\"", "DirectIO = 106 2=0 3=\"7\""},       // fewer than two characters
      {"call DirectIO 3 &0 &\"256\"", "DirectIO = 106 2=0 3=\"256\""},   // not a byte
      {"call DirectIO 3 &0 &\" 7\"", "DirectIO = 106 2=0 3=\" 7\""},     // not a number
      {"call DirectIO 3 &0 &\"99999999999\"", "DirectIO = 106 2=0 3=\"99999999999\""},
      {"call DirectIO 2 &0 &\"\"", "DirectIO = 106 2=0 3=\"\""},         // no key character
      {"call DirectIO 2 &0 &\"Ā\"", "DirectIO = 106 2=0 3=\"Ā\""},       // above U+00FF
      {"call DirectIO 4 &0 &\"€\"", "DirectIO = 106 2=0 3=\"€\""},
      {"call DirectIO 10 &0 &\"\"", "DirectIO = 106 2=0 3=\"\""},
      {"call DirectIO 100 &0 &\"\"", "DirectIO = 106 2=0 3=\"\""},
      {"call DirectIO 5 &0 &\"\"", "DirectIO = 106 2=0 3=\"\""},         // card reader not initialised
      {"call DirectIO 7 &0 &\"\"", "DirectIO = 106 2=0 3=\"\""},
  };
  std::string script;
  std::vector<std::string> expected{"Open = 0", "ClaimDevice = 0", "DeviceEnabled = 0"};
  for (const Case& c : cases) {
    script += std::string(c.call) + "; ";
    expected.push_back(c.result);
  }
  const size_t before = vp->GetCounters().bytesReceived;
  (void)before;
  auto r = Run(script + "get State");
  expected.push_back("State: 2");
  expected.push_back("Close = 0");
  EXPECT_EQ(Results(r), expected) << r.err;
  const std::string hex = ReceivedHex(*vp);
  EXPECT_FALSE(Has(hex, "08 5E 4C")) << hex;
  EXPECT_FALSE(Has(hex, "1C 70")) << hex;
  EXPECT_FALSE(Has(hex, "1B 67")) << hex;
}

TEST_F(DiagnosticsTest, RawOutputWritesTheAnsiCodePagesBytesNotOneBytePerCharacter) {
  Start();
  krv::Registry reg = krv::Registry::Default();
  reg.SetDword(std::u16string(krv::kServiceInfoKey), u"AnsiCodePage", 932);
  struct Restore {
    ~Restore() { krv::Registry::Default().DeleteValue(std::u16string(krv::kServiceInfoKey), u"AnsiCodePage"); }
  } restore;
  auto r = Run("call DirectIO 0 &0 &\"テスト\"");
  EXPECT_EQ(Results(r), (std::vector<std::string>{"Open = 0", "ClaimDevice = 0", "DeviceEnabled = 0",
                                                   "DirectIO = 0 2=0 3=\"テスト\"", "Close = 0"}))
      << r.err;
  // Shift-JIS: three characters, six bytes, all of them written.
  EXPECT_TRUE(Has(ReceivedHex(*vp), "83 65 83 58 83 67")) << ReceivedHex(*vp);
}

TEST_F(DiagnosticsTest, BeepWritesThreeBeepsNineHundredMillisecondsApart) {
  Start();
  auto r = Run("call DirectIO 13 &0 &\"\"");
  EXPECT_EQ(Results(r), (std::vector<std::string>{"Open = 0", "ClaimDevice = 0", "DeviceEnabled = 0",
                                                   "DirectIO = 0 2=0 3=\"\"", "Close = 0"}))
      << r.err;
  std::vector<uint64_t> times;
  for (const auto& chunk : vp->ReceivedChunks()) {
    const std::string hex = Hex(chunk.bytes);
    for (size_t at = hex.find("1B 23 6D 00 60"); at != std::string::npos; at = hex.find("1B 23 6D 00 60", at + 1))
      times.push_back(chunk.timeMs);
  }
  ASSERT_EQ(times.size(), 3u) << vp->Listing();
  // Receive times carry the scheduling delay of a loaded machine: one late read shortens the
  // next gap. Unpaced beeps would arrive within a few milliseconds of each other.
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 600u) << vp->Listing();
  // Each beep has its own line with its time in the listing.
  const std::string listing = vp->Listing();
  size_t beepLines = 0;
  for (size_t at = listing.find("ESC #"); at != std::string::npos; at = listing.find("ESC #", at + 1)) ++beepLines;
  EXPECT_EQ(beepLines, 3u) << listing;
}

TEST_F(DiagnosticsTest, PresenterQueryWithoutAnswerOrWithoutClaimIs111) {
  Start();
  vp->Execute("presenter-status none");
  auto r = RunPosctl({"-c", "open POSPrinter " + device.name +
                                "; call DirectIO 14 &7 &\"\"; claim 3000; enable; call DirectIO 14 &7 &\"\"; close"});
  EXPECT_EQ(Results(r), (std::vector<std::string>{"Open = 0", "DirectIO = 111 2=7 3=\"\"", "ClaimDevice = 0",
                                                   "DeviceEnabled = 0", "DirectIO = 111 2=7 3=\"\"", "Close = 0"}))
      << r.err;
}

TEST_F(DiagnosticsTest, DrawerKickInAsynchronousModeEndsWithOutputComplete) {
  Start();
  auto r = Run("set AsyncMode 1; call DirectIO 102 &0 &\"\"; get OutputID; wait OutputComplete 10000");
  EXPECT_EQ(Results(r), (std::vector<std::string>{"Open = 0", "ClaimDevice = 0", "DeviceEnabled = 0", "AsyncMode = 0",
                                                   "DirectIO = 0 2=0 3=\"\"", "OutputID: 1", "Close = 0"}))
      << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "event OutputComplete 1")) << r.out;
  EXPECT_TRUE(Has(ReceivedHex(*vp), "1B 70 00 48 32"));
  EXPECT_EQ(vp->GetCounters().drawerKicks, 1u);
}

TEST_F(DiagnosticsTest, WithoutPredefinedNumbersTheInfNumbersApplyAnd102StaysTheDrawerKick) {
  Start();
  // K1NVPRINT given 102 here: the drawer kick wins and the open says so in the log.
  UseInfWith({{"PREDEFINE", "0"}, {"DIRECTOUTPUT", "0"}, {"K1NVPRINT", "102"}, {"K2NVPRINT", "103"}, {"K3NVPRINT", "0"},
              {"MOBILEBEEP", "0"}});
  auto r = Run("call DirectIO 0 &0 &\"x\"; call DirectIO 3 &0 &\"07\"; call DirectIO 103 &0 &\"07\""
               "; call DirectIO 4 &0 &\"B\"; call DirectIO 102 &0 &\"A\"");
  EXPECT_EQ(Results(r), (std::vector<std::string>{"Open = 0", "ClaimDevice = 0", "DeviceEnabled = 0",
                                                   "DirectIO = 106 2=0 3=\"x\"", "DirectIO = 106 2=0 3=\"07\"",
                                                   "DirectIO = 0 2=0 3=\"07\"", "DirectIO = 106 2=0 3=\"B\"",
                                                   "DirectIO = 0 2=0 3=\"A\"", "Close = 0"}))
      << r.err;
  const std::string hex = ReceivedHex(*vp);
  EXPECT_TRUE(Has(hex, "08 5E 4C 04 00 45 07 01 01")) << hex;
  EXPECT_TRUE(Has(hex, "1B 70 00 48 32")) << hex;
  EXPECT_FALSE(Has(hex, "1C 70 41")) << hex;
  const std::string log = MonitorLog(device.name);
  EXPECT_TRUE(Has(log, "Command value is greater than zero.")) << log;
  EXPECT_TRUE(Has(log, "[DIRECTIO] K1NVPRINT=102 cannot be called")) << log;
}

TEST_F(DiagnosticsTest, RawOutputDataStayOutOfTheLogWithEncLog) {
  Start();
  // The device's INF folder holds its own setup.inf with EncLog = 1.
  const std::string dir = Root() + "/enclog-" + device.name;
  fs::create_directories(dir);
  fs::copy_file(InstallDir() + "/" + device.model + ".inf", dir + "/" + device.model + ".inf",
                fs::copy_options::overwrite_existing);
  std::ifstream in(InstallDir() + "/setup.inf");
  std::string setup((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  setup = std::regex_replace(setup, std::regex("EncLog=0"), "EncLog=1");
  std::ofstream(dir + "/setup.inf") << setup;
  krv::Registry::Default().SetString(PrinterKey(device.name), u"inf", U(dir + "/" + device.model + ".inf"));
  auto r = Run("call DirectIO 0 &0 &\"card 4111111111111111\"");
  EXPECT_TRUE(Has(r.out, "DirectIO = 0")) << r.out << r.err;
  EXPECT_TRUE(Has(ReceivedHex(*vp), "63 61 72 64 20 34 31 31 31"));
  const std::string log = MonitorLog(device.name);
  EXPECT_TRUE(Has(log, "PTR_DI_OUTPUT <pString : ")) << log;
  EXPECT_FALSE(Has(log, "4111111111111111")) << log;
}

TEST(DirectIONumbersTest, FixedAndInfNumbers) {
  CPrinterConfig::DirectIo predefined;
  CPrinterConfig::DirectIo inf;
  inf.predefine = 0;
  inf.directOutput = 100;
  inf.k1NvPrint = 102;  // shadowed by the drawer kick
  inf.mobileMsrInit = 112;
  inf.getPresenterStatus = 120;
  struct Case {
    const CPrinterConfig::DirectIo* cfg;
    int32_t command;
    int32_t fixed;
  } cases[] = {{&predefined, 0, krvdio::kDirectOutput}, {&predefined, 4, krvdio::kK3NvPrint},
               {&predefined, 12, krvdio::kMsrInit},     {&predefined, 10, krvdio::kUnknown},
               {&predefined, 102, krvdio::kDrawerKick}, {&predefined, -1, krvdio::kUnknown},
               {&inf, 0, krvdio::kUnknown},              {&inf, 100, krvdio::kDirectOutput},
               {&inf, 102, krvdio::kDrawerKick},         {&inf, 112, krvdio::kMsrInit},
               {&inf, 120, krvdio::kPresenterStatus},    {&inf, 2, krvdio::kUnknown}};
  for (const Case& c : cases)
    EXPECT_EQ(krvdio::FixedCommand(*c.cfg, c.command), c.fixed) << c.command << " predefine " << c.cfg->predefine;
  EXPECT_EQ(krvdio::KeysShadowedByDrawerKick(inf), "K1NVPRINT");
  EXPECT_EQ(krvdio::KeysShadowedByDrawerKick(predefined), "");
}

TEST(DirectIONumbersTest, NoShippedInfGivesTheDrawerKickNumberToAnotherCommand) {
  for (const auto& entry : fs::directory_iterator(KRV_DATA_DIR)) {
    if (entry.path().extension() != ".inf") continue;
    std::ifstream in(entry.path());
    std::string line, section;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && line[0] == '[') section = line;
      if (section == "[DIRECTIO]" && line.find('=') != std::string::npos) {
        EXPECT_NE(line.substr(line.find('=') + 1), "102") << entry.path() << ": " << line;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// RetrieveStatistics

class StatisticsTest : public DiagnosticsTest {
 protected:
  // xmllint --noout on the document; true when it is well-formed.
  static bool XmlWellFormed(const std::string& doc, std::string* messages) {
    const std::string path = Root() + "/stat-" + std::to_string(::getpid()) + ".xml";
    std::ofstream(path, std::ios::binary) << doc;
    const std::string cmd = "xmllint --noout '" + path + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) *messages += buf;
    const int status = pclose(p);
    fs::remove(path);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

TEST_F(StatisticsTest, DocumentIsWellFormedInOrderWithTheCountersTheprinterReports) {
  Options o;
  o.statCutterBase = 1200;
  o.statHeadBase = 70000;
  Start(o);
  krv::Registry::Default().SetString(PrinterKey(device.name), u"DeviceName", u"RCP-T1 <&> \"Test\"");
  auto r = Run("call PrintNormal 2 \"one\\ntwo\\n\\x1b|fP\"; call RetrieveStatistics &\"\"");
  ASSERT_TRUE(Has(r.out, "RetrieveStatistics = 0")) << r.out << r.err;
  const std::string doc = RefString(r.out, "RetrieveStatistics", 1);
  const auto c = vp->GetCounters();
  std::string messages;
  EXPECT_TRUE(XmlWellFormed(doc, &messages)) << messages << doc;
  const std::string expected =
      "<?xml version='1.0'?>\r\n"
      "<UPOSStat version=\"1.13.0\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xmlns=\"http://www.nrf-arts.org/UnifiedPOS/namespace/\" "
      "xsi:schemaLocation=\"http://www.nrf-arts.org/UnifiedPOS/namespace/ UPOSStat.xsd\">\r\n"
      "<Event>\r\n"
      "\t<Parameter>\r\n\t<Name>Cutter</Name>\r\n\t<Value>" +
      std::to_string(1200 + c.cuts) +
      "</Value>\r\n\t</Parameter>\r\n"
      "\t<Parameter>\r\n\t<Name>Head</Name>\r\n\t<Value>" +
      std::to_string(70000 + c.textLines + c.feeds) +
      "</Value>\r\n\t</Parameter>\r\n"
      "\t</Event>\r\n"
      "\t<Equipment>\r\n"
      "\t<UnifiedPOSVersion>1.14.2</UnifiedPOSVersion>\r\n"
      "\t<DeviceCategory UPOS=\"POSPrinter\"/>\r\n"
      "\t<ManufacturerName>KORVANE</ManufacturerName>\r\n"
      "\t<ModelName>RCP-T1 &lt;&amp;&gt; &quot;Test&quot;</ModelName>\r\n"
      "</Equipment>\r\n"
      "</UPOSStat>\r\n";
  EXPECT_EQ(doc, expected);
  EXPECT_GE(c.cuts, 1u);
  EXPECT_TRUE(Has(ReceivedHex(*vp), "08 0E 53 23 1E 01 63 08 0E 53 23 1E 01 68 1D 49 42"));
}

TEST_F(StatisticsTest, CountersThePrinterDoesNotAnswerAreZero) {
  Options o;
  o.statCutterBase = 31;
  o.statHeadBase = 500;
  Start(o);
  struct Case {
    const char* mode;
    const char* cutter;
  } cases[] = {{"cutter", "<Value>31</Value>"}, {"none", "<Value>0</Value>"}};
  for (const Case& c : cases) {
    vp->Execute(std::string("statistics ") + c.mode);
    auto r = Run("call RetrieveStatistics &\"\"");
    const std::string doc = RefString(r.out, "RetrieveStatistics", 1);
    EXPECT_TRUE(Has(r.out, "RetrieveStatistics = 0")) << c.mode << r.out;
    EXPECT_TRUE(Has(doc, std::string("<Name>Cutter</Name>\r\n\t") + c.cutter)) << c.mode << doc;
    EXPECT_TRUE(Has(doc, "<Name>Head</Name>\r\n\t<Value>0</Value>")) << c.mode << doc;
  }
}

TEST_F(StatisticsTest, ModelWithoutStatisticsAndPortNotOpen) {
  Start({}, "RCP-T2");
  auto r = RunPosctl({"-c", "open POSPrinter " + device.name + "; call RetrieveStatistics &\"\"; close"});
  EXPECT_EQ(Results(r), (std::vector<std::string>{"Open = 0", "RetrieveStatistics = 106 1=\"Not Supported function.\"",
                                                   "Close = 0"}))
      << r.err;
  EXPECT_TRUE(Has(MonitorLog(device.name), "Current model is not supported."));

  krv::Registry::Default().SetString(PrinterKey(device.name), u"inf", U(InstallDir() + "/RCP-T1.inf"));
  r = RunPosctl({"-c", "open POSPrinter " + device.name + "; call RetrieveStatistics &\"\"; close"});
  EXPECT_EQ(Results(r), (std::vector<std::string>{"Open = 0", "RetrieveStatistics = 111 1=\"\"", "Close = 0"}))
      << r.err;
}

// A service object of this process (not through the library), so that the test can reach its
// connection and hold the connection lock.
class InProcessPrinter {
 public:
  explicit InProcessPrinter(const std::string& name) : m_control(new CTestControl()), m_so(new CPOSPrinter()) {
    CBstr cls(u"POSPrinter"), dev(U(name));
    EXPECT_EQ(m_so->OpenService(cls, dev, m_control), 0);
    EXPECT_EQ(m_so->ClaimDevice(3000), 0);
    m_so->SetPropertyNumber(PIDX_DeviceEnabled, 1);
  }
  ~InProcessPrinter() {
    m_so->Close();
    m_so->Release();
    m_control->Release();
  }
  CPOSPrinter* operator->() { return m_so; }
  std::shared_ptr<CState> Connection() { return krvstate::Find(m_so->PortId()); }

 private:
  CTestControl* m_control;
  CPOSPrinter* m_so;
};

// Holds the connection lock on its own thread until released.
class LockHolder {
 public:
  explicit LockHolder(std::shared_ptr<CState> st) : m_thread([this, st] {
    st->Lock(krv::kInfinite);
    m_locked.Set();
    m_release.Wait();
    st->Unlock();
  }) {
    m_locked.Wait(10000);
  }
  ~LockHolder() {
    m_release.Set();
    m_thread.join();
  }

 private:
  CEventEx m_locked{true, false}, m_release{true, false};
  std::thread m_thread;
};

TEST_F(StatisticsTest, ExchangesHoldTheConnectionLockAndFailWithoutIt) {
  Start();
  InProcessPrinter so(device.name);
  auto st = so.Connection();
  ASSERT_TRUE(st);
  // The printer sees each counter query while the service holds the connection lock.
  std::atomic<int> queries{0}, queriesUnderLock{0};
  vp->SetQueryHook([&](const std::vector<uint8_t>& command, std::vector<uint8_t>&) {
    if (command.size() == 7 && command[0] == 0x08 && command[1] == 0x0E) {
      ++queries;
      if (st->LockHolders() > 0) ++queriesUnderLock;
    }
    return false;
  });
  CBstr doc;
  EXPECT_EQ(so->RetrieveStatistics(&doc), OPOS_SUCCESS);
  EXPECT_EQ(queries.load(), 2);
  EXPECT_EQ(queriesUnderLock.load(), 2);
  {
    LockHolder holder(st);
    CBstr none;
    EXPECT_EQ(so->RetrieveStatistics(&none), OPOS_E_FAILURE);
    EXPECT_EQ(none.Length(), 0u);  // no document of zeros
    int32_t data = 5;
    BSTR text = nullptr;
    EXPECT_EQ(so->DirectIO(krvdio::kPresenterStatus, &data, &text), OPOS_E_FAILURE);
    EXPECT_EQ(data, 5);
    SysFreeString(text);
  }
  const std::string log = MonitorLog(device.name);
  EXPECT_TRUE(Has(log, "ReadStatistics Locked - exiting")) << log;
  EXPECT_TRUE(Has(log, "GetPresenterStatus Locked - exiting")) << log;
  CBstr again;
  EXPECT_EQ(so->RetrieveStatistics(&again), OPOS_SUCCESS);
}

TEST_F(DiagnosticsTest, InternalCheckThatCannotReachThePrinterIsNoSuccess) {
  Start();
  InProcessPrinter so(device.name);
  ASSERT_TRUE(vp->WaitUntil([](const krv::vprinter::Counters& c) { return c.statusReports > 0; }, 10000));
  {
    LockHolder holder(so.Connection());
    EXPECT_EQ(so->CheckHealth(1), OPOS_E_FAILURE);
    CBstr text;
    text.Attach(so->GetPropertyString(PIDX_CheckHealthText));
    EXPECT_EQ(krv::U16ToUtf8(text.Str()), "CheckHealth: Failed");
  }
  EXPECT_EQ(so->CheckHealth(1), OPOS_SUCCESS);
}

TEST_F(DiagnosticsTest, WritesThatDoNotGoOutAre111) {
  Start();
  // Not claimed: the port is not open for the printer, nothing goes out.
  auto r = RunPosctl({"-c", "open POSPrinter " + device.name +
                                "; call DirectIO 0 &0 &\"x\"; call DirectIO 13 &0 &\"\"; call DirectIO 2 &0 &\"A\""
                                "; call DirectIO 102 &0 &\"\"; call DirectIO 1 &2 &\"\"; close"});
  EXPECT_EQ(Results(r), (std::vector<std::string>{"Open = 0", "DirectIO = 111 2=0 3=\"x\"", "DirectIO = 111 2=0 3=\"\"",
                                                   "DirectIO = 111 2=0 3=\"A\"", "DirectIO = 111 2=0 3=\"\"",
                                                   "DirectIO = 0 2=2 3=\"\"", "Close = 0"}))
      << r.err;
  EXPECT_EQ(vp->GetCounters().bytesReceived, 0u);
}

TEST(StatisticsPartsTest, RepliesAreSplitCappedAndParsedWithoutOverflow) {
  krvstat::CReplySplitter s;
  const std::string stream = std::string("junk_12", 7) + std::string(1, '\0') + "_3" + "4" + std::string(1, '\0') +
                             "_" + std::string(65, '9') + std::string(1, '\0') + "_KORVANE" + std::string(1, '\0');
  // Fed in pieces, as replies arrive.
  for (size_t i = 0; i < stream.size(); i += 3)
    s.Feed(reinterpret_cast<const uint8_t*>(stream.data()) + i, std::min<size_t>(3, stream.size() - i));
  EXPECT_EQ(s.Replies(), (std::vector<std::string>{"12", "34", "KORVANE"}));
  EXPECT_EQ(s.Dropped(), 1);

  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  } cases[] = {{"0", true, 0},           {"4294967295", true, 4294967295u}, {"4294967296", false, 0},
               {"99999999999", false, 0}, {"", false, 0},                    {"12a", false, 0},
               {"-1", false, 0},          {"KORVANE", false, 0}};
  for (const Case& c : cases) {
    uint32_t v = 7;
    EXPECT_EQ(krvstat::ParseCounter(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  EXPECT_EQ(krvstat::EscapeXml(u"a&b<c>'\"\x01"), u"a&amp;b&lt;c&gt;&apos;&quot;?");
}

// ---------------------------------------------------------------------------------------------
// CheckHealth

// A POSPrinter control object in this process (the default apartment delivers its events),
// opened, claimed and enabled on the test's device.
class ControlSession {
 public:
  explicit ControlSession(const std::string& device) : m_ptr(krv::opos::DeviceClass::POSPrinter) {
    EXPECT_EQ(m_ptr.Open(U(device)), 0);
    EXPECT_EQ(m_ptr.ClaimDevice(3000), 0);
    m_ptr.SetDeviceEnabled(true);
    EXPECT_TRUE(m_ptr.GetDeviceEnabled());
  }
  ~ControlSession() { m_ptr.Close(); }
  krv::opos::COposControl& operator*() { return m_ptr; }
  krv::opos::COposControl* operator->() { return &m_ptr; }
  // Waits until the service reports the cover as open (its status receiver has seen it).
  bool WaitCoverOpen() {
    return krv::Apartment::WaitPumping([this] { return m_ptr.GetPropertyNumber(krv::opos::PIDXPtr_CoverOpen) != 0; },
                                       10000);
  }

 private:
  krv::opos::COposControl m_ptr;
};

// The printed text lines of the listing, in order.
std::vector<std::string> ListedText(const std::string& listing) {
  std::vector<std::string> lines;
  for (const std::string& l : Lines(listing)) {
    const size_t at = l.find("TEXT \"");
    if (at != std::string::npos && l.size() > at + 7) lines.push_back(l.substr(at + 6, l.size() - at - 7));
  }
  return lines;
}

// Registers a scripted dialog provider for one test; removed again also when the test fails.
class ScriptedDialogs {
 public:
  explicit ScriptedDialogs(const std::string& script)
      : m_provider(std::make_shared<krv::CScriptedDialogProvider>(script)) {
    krv::SetDialogProvider(m_provider);
  }
  ~ScriptedDialogs() { krv::SetDialogProvider(nullptr); }
  std::vector<std::string> Transcript() const { return m_provider->Transcript(); }
  int Shown() const { return m_provider->DialogsShown(); }

 private:
  std::shared_ptr<krv::CScriptedDialogProvider> m_provider;
};

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(DiagnosticsTest, InternalCheckSucceedsOnAReadyPrinterAndLevelsOutsideOneToThreeAre106) {
  Start();
  auto r = Run("call CheckHealth 1; get CheckHealthText; call CheckHealth 4; call CheckHealth 0");
  EXPECT_EQ(Results(r), (std::vector<std::string>{"Open = 0", "ClaimDevice = 0", "DeviceEnabled = 0",
                                                   "CheckHealth = 0", "CheckHealthText: \"CheckHealth: Successful\"",
                                                   "CheckHealth = 106", "CheckHealth = 106", "Close = 0"}))
      << r.err;
  r = RunPosctl({"-c", "open POSPrinter " + device.name + "; claim 3000; call CheckHealth 1; close"});
  EXPECT_EQ(Results(r), (std::vector<std::string>{"Open = 0", "ClaimDevice = 0", "CheckHealth = 105", "Close = 0"}));
}

TEST_F(DiagnosticsTest, CoverOpenFailsTheInternalCheckAndTheTestPage) {
  Start();
  ControlSession ptr(device.name);
  vp->SetCoverOpen(true);
  ASSERT_TRUE(ptr.WaitCoverOpen());
  EXPECT_EQ(ptr->CheckHealth(1), OPOS_E_EXTENDED);
  EXPECT_EQ(ptr->GetResultCodeExtended(), OPOS_EPTR_COVER_OPEN);
  EXPECT_EQ(krv::U16ToUtf8(ptr->GetCheckHealthText()), "CheckHealth: Failed");
  EXPECT_EQ(ptr->CheckHealth(2), OPOS_E_EXTENDED);
  EXPECT_EQ(krv::U16ToUtf8(ptr->GetCheckHealthText()), "CheckHealth: Cover Open (114/201)");
  EXPECT_TRUE(ListedText(vp->Listing()).empty()) << vp->Listing();
}

TEST_F(DiagnosticsTest, ExternalCheckPrintsTheTestPage) {
  Start();
  auto r = Run("call CheckHealth 2; get CheckHealthText");
  EXPECT_EQ(Results(r), (std::vector<std::string>{"Open = 0", "ClaimDevice = 0", "DeviceEnabled = 0",
                                                   "CheckHealth = 0", "CheckHealthText: \"CheckHealth: Successful\"",
                                                   "Close = 0"}))
      << r.err;
  ASSERT_TRUE(vp->WaitUntil([](const krv::vprinter::Counters& c) { return c.cuts >= 1; }, 10000)) << vp->Listing();
  const std::vector<std::string> expected{std::string(42, '-'), "KORVANE POSPrinter Service Object", "KORVANE RCP-T1",
                                          "RCP-T1", "Version 1.14.2", std::string(42, '-')};
  EXPECT_EQ(ListedText(vp->Listing()), expected) << vp->Listing();
  EXPECT_EQ(vp->GetCounters().textLines, 6u);
  const std::string png = Root() + "/" + device.name + ".png";
  std::string error;
  ASSERT_TRUE(vp->RenderPng(png, &error)) << error;
  EXPECT_GT(fs::file_size(png), 100u);
  fs::remove(png);
}

TEST_F(DiagnosticsTest, InteractiveCheckWithoutDialogProviderRunsTheInternalCheck) {
  Start();
  auto r = Run("dialog none; call CheckHealth 3; get CheckHealthText");
  EXPECT_EQ(Results(r), (std::vector<std::string>{"Open = 0", "ClaimDevice = 0", "DeviceEnabled = 0",
                                                   "CheckHealth = 0", "CheckHealthText: \"CheckHealth: Successful\"",
                                                   "Close = 0"}))
      << r.err;
  EXPECT_TRUE(DialogLines(r).empty());
  EXPECT_TRUE(ListedText(vp->Listing()).empty());

  krv::SetDialogProvider(nullptr);
  ControlSession ptr(device.name);
  vp->SetCoverOpen(true);
  ASSERT_TRUE(ptr.WaitCoverOpen());
  EXPECT_EQ(ptr->CheckHealth(3), OPOS_E_EXTENDED);
  EXPECT_EQ(krv::U16ToUtf8(ptr->GetCheckHealthText()), "CheckHealth: Failed");
}

TEST_F(DiagnosticsTest, InteractiveCheckPrintThenExit) {
  Start();
  auto r = RunPosctl({"-c", "open POSPrinter " + device.name + "; set PowerNotify 1; claim 3000; enable"
                            "; dialog \"wait 1006 Power State : OPOS_PS_ONLINE; press 1000"
                            "; wait 1001 CheckHealth: Successful; press 1\"; call CheckHealth 3"
                            "; get CheckHealthText; close"});
  EXPECT_EQ(Results(r), (std::vector<std::string>{"Open = 0", "PowerNotify = 0", "ClaimDevice = 0", "DeviceEnabled = 0",
                                                   "CheckHealth = 0", "CheckHealthText: \"CheckHealth: Successful\"",
                                                   "Close = 0"}))
      << r.out << r.err;
  const std::vector<std::string> dialog = DialogLines(r);
  ASSERT_FALSE(dialog.empty()) << r.out;
  EXPECT_EQ(dialog.front(), "dialog show 1007 Printer Check Health : - Interactive -");
  for (const char* line : {"dialog item 1000 button &Print", "dialog item 1 button &Exit",
                           "dialog item 1001 text -- Print Result --", "dialog item 1005 group Printer Status Property",
                           "dialog item 1002 checkbox Cover Open [ ]", "dialog item 1003 checkbox Paper Empty [ ]",
                           "dialog item 1004 checkbox Paper Near End [ ]",
                           "dialog item 6003 text KORVANE POSPrinter Service Object",
                           "dialog item 1008 text 1.14.2\\nKORVANE RCP-T1\\nRCP-T1",
                           "dialog text 1001 Test in progress...", "dialog text 1001 CheckHealth: Successful"})
    EXPECT_TRUE(Contains(dialog, line)) << line << "\n" << r.out;
  EXPECT_TRUE(Contains(dialog, "dialog item 1006 text Power State : OPOS_PS_ONLINE") ||
              Contains(dialog, "dialog text 1006 Power State : OPOS_PS_ONLINE"))
      << r.out;
  EXPECT_EQ(dialog.back(), "dialog hide 1");
  EXPECT_EQ(ListedText(vp->Listing()).size(), 6u) << vp->Listing();
}

TEST_F(DiagnosticsTest, InteractiveCheckExitOnlyRunsTheInternalCheckWhileTheDialogShowsTheStatus) {
  Start();
  ControlSession ptr(device.name);
  vp->SetCoverOpen(true);
  ASSERT_TRUE(ptr.WaitCoverOpen());
  ScriptedDialogs dialogs("wait 1006 Power State : OPOS_PS_ONLINE; press 1");
  EXPECT_EQ(ptr->CheckHealth(3), OPOS_E_EXTENDED);
  EXPECT_EQ(krv::U16ToUtf8(ptr->GetCheckHealthText()), "CheckHealth: Failed");
  const std::vector<std::string> t = dialogs.Transcript();
  EXPECT_TRUE(Contains(t, "item 1002 checkbox Cover Open [checked]")) << ::testing::PrintToString(t);
  EXPECT_FALSE(Contains(t, "text 1001 Test in progress...")) << ::testing::PrintToString(t);
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.back(), "hide 1");
  EXPECT_TRUE(ListedText(vp->Listing()).empty()) << vp->Listing();
}

TEST_F(DiagnosticsTest, InteractiveCheckRefreshesTheStatusWhileShown) {
  Start();
  ControlSession ptr(device.name);
  ScriptedDialogs dialogs("checked 1002 1; press 1");
  // The cover opens while the dialog is up; the refresh timer shows it.
  std::thread opener([&] {
    for (int i = 0; i < 1000 && dialogs.Shown() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    vp->SetCoverOpen(true);
  });
  EXPECT_EQ(ptr->CheckHealth(3), OPOS_E_EXTENDED);
  opener.join();
  EXPECT_EQ(krv::U16ToUtf8(ptr->GetCheckHealthText()), "CheckHealth: Failed");
  const std::vector<std::string> t = dialogs.Transcript();
  EXPECT_TRUE(Contains(t, "item 1002 checkbox Cover Open [ ]")) << ::testing::PrintToString(t);
  EXPECT_TRUE(Contains(t, "check 1002 1")) << ::testing::PrintToString(t);
  EXPECT_FALSE(Contains(t, "timeout checked 1002 1")) << ::testing::PrintToString(t);
}

TEST(CheckHealthPageTest, DescriptionBrokenAtSpacesOrAtTheLineWidth) {
  struct Case {
    std::u16string text;
    int32_t width;
    std::u16string expected;
  } cases[] = {
      {u"short", 10, u"short"},
      {u"exactly10!", 10, u"exactly10!"},
      {u"one two three four", 10, u"one two\r\nthree four"},
      {u"abcdefghijklmnop", 10, u"abcdefghij\r\nklmnop"},          // no space: cut at the width
      {u"abcdefghijklmnop qr", 10, u"abcdefghij\r\nklmnop qr"},
      {u"ab cdefghijklmnopqrstuvwxyz", 10, u"ab\r\ncdefghijkl\r\nmnopqrstuv\r\nwxyz"},
      {u"any", 0, u"any"},
  };
  for (const Case& c : cases) EXPECT_EQ(krvchk::BreakLines(c.text, c.width), c.expected) << krv::U16ToUtf8(c.text);

  krvchk::TestPageFacts f;
  f.recLineChars = 4;
  f.serviceObjectDescription = u"SO";
  f.deviceDescription = u"DD";
  f.deviceName = u"DN";
  f.serviceObjectVersion = 1014002;
  EXPECT_EQ(krvchk::BuildTestPage(f),
            u"\n----\n\x1b|rC\x1b|cASO\n\x1b|N\x1b|cA\x1b|uCDD\n\x1b|N\x1b|cA\x1b|2CDN\n"
            u"\x1b|N\x1b|rvC\x1b|cAVersion 1.14.2\n\x1b|N----\n\x1b|fP");
}

}  // namespace
