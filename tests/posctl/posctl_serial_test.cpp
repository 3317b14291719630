// posctl driving the POSPrinter service on a serial port (COM5) and a parallel port (LPT1):
// the printer is the virtual printer on a pty linked as $OPOS_ROOT/dosdevices/com5 (lpt1),
// showing its modem lines in com5.lines and its status register in lpt1.status.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/RemoveAtExit.h"
#include "PosctlRunner.h"
#include "platform/Bstr.h"
#include "platform/Registry.h"
#include "tools/vprinter/VirtualPrinter.h"

using krvtest::Lines;
using krvtest::ResultLines;
using krvtest::RunPosctl;
using krv::vprinter::Options;
using krv::vprinter::VirtualPrinter;

namespace {

namespace fs = std::filesystem;

const std::string& Root() {
  static const std::string root = [] {
    std::string tmpl = (fs::temp_directory_path() / "krv-posctl-serial-XXXXXX").string();
    const char* made = mkdtemp(tmpl.data());
    std::string r = made ? made : tmpl;
    if (made) krvtest::RemoveAtExit(r);
    setenv("OPOS_ROOT", r.c_str(), 1);
    const std::string cmd = std::string("\"") + KRV_RECEIPT_INSTALL + "\" --data \"" + KRV_DATA_DIR +
                            "\" --library \"" + KRV_RECEIPT_SERVICE + "\" >/dev/null";
    if (std::system(cmd.c_str()) != 0) r.clear();
    fs::create_directories(r + "/dosdevices");
    return r;
  }();
  return root;
}

struct Serial {
  std::string port = "COM5";
  std::string baud = "19200", bits = "8", parity = "0", stop = "0", handShake = "DTR/DSR";
};

void DefinePrinter(const std::string& name, const Serial& s) {
  krv::Registry reg = krv::Registry::Default();
  const std::u16string key = u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\POSPrinter\\" + krv::Utf8ToU16(name);
  reg.DeleteKey(key);
  reg.SetString(key, u"", u"KORVANE.POSPrinter.ServiceObject.1.14");
  reg.SetString(key, u"DeviceName", u"RCP-T1");
  reg.SetString(key, u"DeviceDesc", u"KORVANE RCP-T1");
  reg.SetString(key, u"Description", u"KORVANE POSPrinter Service Object");
  reg.SetString(key, u"Version", u"1.14.2");
  reg.SetString(key, u"Port", krv::Utf8ToU16(s.port));
  reg.SetString(key, u"BaudRate", krv::Utf8ToU16(s.baud));
  reg.SetString(key, u"BitLength", krv::Utf8ToU16(s.bits));
  reg.SetString(key, u"Parity", krv::Utf8ToU16(s.parity));
  reg.SetString(key, u"Stop", krv::Utf8ToU16(s.stop));
  reg.SetString(key, u"HandShake", krv::Utf8ToU16(s.handShake));
  reg.SetString(key, u"inf", krv::Utf8ToU16(Root() + "/install/RCP-T1.inf"));
  reg.SetDword(key, u"Model", 1020);
  reg.SetDword(key, u"Log", 1);
  reg.SetString(key, u"OutputBuf", u"4096");
  reg.SetString(key, u"InputBuf", u"4096");
}

// Every port log of a kind ("PortCom", "PortLpt") written so far, as UTF-8.
std::string PortLogs(const std::string& kind) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(Root() + "/install/Log", ec)) {
    if (e.path().filename().string().rfind(kind, 0) != 0) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Port logs are UTF-16LE, with or without a byte-order mark.
    if (bytes.size() >= 2 && (bytes[1] == 0 || (static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE))) {
      std::u16string text;
      for (size_t i = bytes[1] == 0 ? 0 : 2; i + 1 < bytes.size(); i += 2)
        text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
      all += krv::U16ToUtf8(text);
    } else {
      all += bytes;
    }
  }
  return all;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Index of the first line equal to what at or after from; -1 when none.
int IndexOf(const std::vector<std::string>& lines, const std::string& what, int from = 0) {
  for (int i = from; i < static_cast<int>(lines.size()); ++i)
    if (lines[i] == what) return i;
  return -1;
}

class PosctlSerialTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Root().empty()) << "install step failed"; }
  void TearDown() override {
    if (vp) vp->Stop();
    std::error_code ec;
    for (const char* f : {"com5", "com5.lines", "lpt1", "lpt1.status"}) fs::remove(Root() + "/dosdevices/" + f, ec);
  }
  static std::string Name(const std::string& suffix = "") {
    return std::string("serial_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + suffix;
  }
  void StartPrinter(krv::vprinter::Flow flow, bool parallel = false) {
    Options o;
    o.pty = true;
    o.flow = flow;
    if (parallel) {
      o.ptyLink = Root() + "/dosdevices/lpt1";
      o.statusFile = Root() + "/dosdevices/lpt1.status";
    } else {
      o.ptyLink = Root() + "/dosdevices/com5";
      o.linesFile = Root() + "/dosdevices/com5.lines";
    }
    vp = std::make_unique<VirtualPrinter>(o);
    ASSERT_TRUE(vp->Start()) << vp->LastError();
  }
  bool WaitFor(const std::function<bool()>& pred, int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
  }
  std::unique_ptr<VirtualPrinter> vp;
};

TEST_F(PosctlSerialTest, ClaimsAPrinterOnCom5AndPrintsWithTheConfiguredLine) {
  StartPrinter(krv::vprinter::Flow::None);
  const std::string name = Name();
  Serial s;
  s.stop = "2";
  DefinePrinter(name, s);
  auto r = RunPosctl({"-c", "open POSPrinter " + name + "; claim 5000; enable; call PrintNormal 2 \"over the line\\n\""
                                                         "; disable; release; close"});
  EXPECT_EQ(ResultLines(r.out), (std::vector<std::string>{"Open = 0", "ClaimDevice = 0", "DeviceEnabled = 0",
                                                          "PrintNormal = 0", "DeviceEnabled = 0", "ReleaseDevice = 0",
                                                          "Close = 0"}))
      << r.err;
  bool printed = false;
  for (const auto& job : vp->Jobs())
    for (const auto& line : job.lines) printed = printed || line.find("over the line") != std::string::npos;
  EXPECT_TRUE(printed || WaitFor([&] { return vp->GetCounters().textBytes >= 13; }, 5000));
  // The line as the service set it: BaudRate, Stop, HandShake (DTR/DSR: hardware, RTS/CTS in
  // the kernel); a pty carries 8 bits without parity whatever is asked.
  EXPECT_EQ(vp->Execute("serial settings"), "ok baud=19200 data-bits=8 parity=none stop-bits=2 rtscts=on ixoff=off ixon=off");
}

TEST_F(PosctlSerialTest, SoftwareFlowSettingsReachTheLine) {
  StartPrinter(krv::vprinter::Flow::None);
  const std::string name = Name();
  Serial s;
  s.baud = "38400";
  s.handShake = "Xon/Xoff";
  DefinePrinter(name, s);
  std::string settings;
  auto run = std::async(std::launch::async, [&] {
    return RunPosctl({"-c", "open POSPrinter " + name + "; claim 5000; sleep 1500; release; close"});
  });
  ASSERT_TRUE(WaitFor([&] { return vp->GetCounters().bytesReceived > 0; }, 15000));
  settings = vp->Execute("serial settings");
  auto r = run.get();
  EXPECT_EQ(ResultLines(r.out), (std::vector<std::string>{"Open = 0", "ClaimDevice = 0", "ReleaseDevice = 0", "Close = 0"}))
      << r.err;
  EXPECT_EQ(settings, "ok baud=38400 data-bits=8 parity=none stop-bits=1 rtscts=off ixoff=on ixon=off");
}

// Power events of a claimed, enabled printer with PowerNotify, while the test switches the
// printer's side: change(true) takes it away, change(false) brings it back.
void ExpectOffThenOn(PosctlSerialTest* t, VirtualPrinter& vp, const std::string& name,
                     const std::function<void(bool)>& change) {
  auto run = std::async(std::launch::async, [&] {
    return RunPosctl({"-c", "open POSPrinter " + name + "; claim 5000; set PowerNotify 1; enable"
                            "; sleep 3000; sleep 3000; sleep 3000; disable; release; close"});
  });
  bool enabled = false;
  for (int i = 0; i < 750 && !enabled; ++i) {
    enabled = vp.AutoStatusEnabled();
    if (!enabled) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(enabled);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  change(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  change(false);
  auto r = run.get();
  std::vector<std::string> lines = Lines(r.out);
  int off = IndexOf(lines, "event StatusUpdate 2002");
  EXPECT_GE(off, 0) << r.out << r.err;
  EXPECT_GT(IndexOf(lines, "event StatusUpdate 2001", off + 1), off) << r.out;
  EXPECT_EQ(ResultLines(r.out), (std::vector<std::string>{"Open = 0", "ClaimDevice = 0", "PowerNotify = 0",
                                                          "DeviceEnabled = 0", "DeviceEnabled = 0", "ReleaseDevice = 0",
                                                          "Close = 0"}))
      << r.err;
  (void)t;
}

TEST_F(PosctlSerialTest, HardwareFlowLinesOffAndBackGiveOffAndOnline) {
  StartPrinter(krv::vprinter::Flow::None);
  const std::string name = Name();
  DefinePrinter(name, Serial{});
  const std::string lines = Root() + "/dosdevices/com5.lines";
  ExpectOffThenOn(this, *vp, name, [&](bool off) {
    // Emptied and restored by hand, as the --lines-file of the printer would.
    std::ofstream(lines + ".t") << (off ? "" : "CTS DSR DCD\n");
    fs::rename(lines + ".t", lines);
  });
}

TEST_F(PosctlSerialTest, SoftwareFlowXoffAndXonGiveOffAndOnline) {
  StartPrinter(krv::vprinter::Flow::None);
  const std::string name = Name();
  Serial s;
  s.handShake = "Xon/Xoff";
  DefinePrinter(name, s);
  ExpectOffThenOn(this, *vp, name, [&](bool off) { EXPECT_EQ(vp->Execute(off ? "xoff" : "xon"), "ok"); });
}

TEST_F(PosctlSerialTest, ASecondProcessClaimingCom5IsRefusedAsInUse) {
  StartPrinter(krv::vprinter::Flow::None);
  const std::string first = Name("_1"), second = Name("_2");
  DefinePrinter(first, Serial{});
  DefinePrinter(second, Serial{});
  auto run = std::async(std::launch::async, [&] {
    return RunPosctl({"-c", "open POSPrinter " + first + "; claim 5000; sleep 4000; release; close"});
  });
  ASSERT_TRUE(WaitFor([&] { return vp->GetCounters().bytesReceived > 0; }, 15000));
  size_t before = Count(PortLogs("PortCom"), "in use");
  auto r = RunPosctl({"-c", "open POSPrinter " + second + "; claim 2000; close"});
  EXPECT_EQ(ResultLines(r.out), (std::vector<std::string>{"Open = 0", "ClaimDevice = 106", "Close = 0"})) << r.err;
  EXPECT_EQ(Count(PortLogs("PortCom"), "in use"), before + 1);
  auto r1 = run.get();
  EXPECT_EQ(ResultLines(r1.out), (std::vector<std::string>{"Open = 0", "ClaimDevice = 0", "ReleaseDevice = 0", "Close = 0"}));
}

TEST_F(PosctlSerialTest, NineDataBitsOrBaudZeroAreInvalidPortNames) {
  StartPrinter(krv::vprinter::Flow::None);
  for (auto [bits, baud] : {std::pair<const char*, const char*>{"9", "9600"}, {"8", "0"}}) {
    const std::string name = Name(std::string("_") + bits + "_" + baud);
    Serial s;
    s.bits = bits;
    s.baud = baud;
    DefinePrinter(name, s);
    size_t before = Count(PortLogs("PortCom"), "Invalid port name");
    auto r = RunPosctl({"-c", "open POSPrinter " + name + "; claim 2000; close"});
    EXPECT_EQ(ResultLines(r.out), (std::vector<std::string>{"Open = 0", "ClaimDevice = 106", "Close = 0"})) << r.err;
    EXPECT_GT(Count(PortLogs("PortCom"), "Invalid port name"), before) << bits << " " << baud;
  }
}

TEST_F(PosctlSerialTest, AParallelPrinterThatIsOffFailsTheClaim) {
  StartPrinter(krv::vprinter::Flow::None, true);
  ASSERT_EQ(vp->Execute("power off"), "ok");
  for (const char* port : {"LPT1", "LPT1:"}) {
    const std::string name = Name(port[4] ? "_colon" : "");
    Serial s;
    s.port = port;
    DefinePrinter(name, s);
    size_t before = Count(PortLogs("PortLpt"), "CheckDeviceIoControl result OFFLINE");
    auto r = RunPosctl({"-c", "open POSPrinter " + name + "; claim 2000; close"});
    EXPECT_EQ(ResultLines(r.out), (std::vector<std::string>{"Open = 0", "ClaimDevice = 106", "Close = 0"})) << r.err;
    EXPECT_EQ(Count(PortLogs("PortLpt"), "CheckDeviceIoControl result OFFLINE"), before + 1) << port;
  }
  ASSERT_EQ(vp->Execute("power on"), "ok");
  const std::string name = Name("_on");
  Serial s;
  s.port = "LPT1";
  DefinePrinter(name, s);
  auto r = RunPosctl({"-c", "open POSPrinter " + name + "; claim 5000; release; close"});
  EXPECT_EQ(ResultLines(r.out), (std::vector<std::string>{"Open = 0", "ClaimDevice = 0", "ReleaseDevice = 0", "Close = 0"}))
      << r.err;
}

}  // namespace
