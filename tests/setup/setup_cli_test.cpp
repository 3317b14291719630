// krv-setup run as a child process in a temporary configuration root: every class added,
// modified and removed, the exit codes, the questions, and (with the receipt service
// installed) posctl opening what krv-setup wrote, against the virtual printer.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "PosctlRunner.h"
#include "SetupFixture.h"
#include "platform/Bstr.h"
#include "platform/Registry.h"
#ifdef KRV_RECEIPT_SERVICE
#include "tools/vprinter/VirtualPrinter.h"
#if defined(KRV_PANEL_SERVICE) && defined(KRV_RECEIPT_SERVICE)
#include "tools/vdisplay/VirtualDisplay.h"
#endif
#endif

using krvtest::Lines;
using krvtest::PosctlRun;
using krvtest::SetupRoot;
using krvtest::U;

namespace {

PosctlRun KrvSetup(const std::vector<std::string>& args) { return krvtest::RunProgram(KRV_SETUP_PATH, args, {}, 60000); }

std::string Key(const char* cls, const std::string& name) { return std::string(cls) + "\\" + name; }

std::optional<std::u16string> Str(const SetupRoot& root, const std::string& key, const char16_t* name) {
  return root.Reg().GetString(U(key), name);
}

TEST(SetupCli, AddModifyAndRemoveADeviceOfEveryClass) {
  SetupRoot root;
  using krvtest::kDisplayKey;
  using krvtest::kDrawerKey;
  using krvtest::kMsrKey;
  using krvtest::kPrinterKey;

  // Network printer: the model and the address are enough.
  PosctlRun r = KrvSetup({"add", "POSPrinter", "RCP-T1", "192.168.1.50:9101", "--ldn", "Front"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"Installed Success!", "added POSPrinter RCP-T1"}));
  const std::string t1 = Key(kPrinterKey, "RCP-T1");
  EXPECT_EQ(Str(root, t1, u"Port"), u"Ethernet");
  EXPECT_EQ(Str(root, t1, u"TcpIp"), u"192.168.1.50");
  EXPECT_EQ(root.Reg().GetDword(U(t1), u"TcpPort"), 9101u);
  EXPECT_EQ(root.Reg().GetString(U(kPrinterKey), u"Front"), u"RCP-T1");

  // Serial printer: EVEN is stored as "2", the stop bits as "0".
  r = KrvSetup({"add", "POSPrinter", "RCP-K01", "COM2", "--parity", "EVEN", "--baud", "115200", "--flow", "None"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string k01 = Key(kPrinterKey, "RCP-K01");
  EXPECT_EQ(Str(root, k01, u"Parity"), u"2");
  EXPECT_EQ(Str(root, k01, u"Stop"), u"0");
  EXPECT_EQ(Str(root, k01, u"BaudRate"), u"115200");
  EXPECT_EQ(Str(root, k01, u"HandShake"), u"None");

  // Displays: the second of a model gets "_1"; a port another device uses is refused.
  ASSERT_EQ(KrvSetup({"add", "LineDisplay", "DSP-P1", "COM3"}).status, 0);
  r = KrvSetup({"add", "LineDisplay", "DSP-P1", "com2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Other device used port. : COM2"), std::string::npos) << r.out;
  EXPECT_FALSE(root.Reg().KeyExists(U(Key(kDisplayKey, "DSP-P1_1"))));
  r = KrvSetup({"add", "LineDisplay", "DSP-P1", "COM4"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Lines(r.out).back(), "added LineDisplay DSP-P1_1");

  // Card reader (fixture catalogue).
  ASSERT_EQ(KrvSetup({"add", "MSR", "MSR-K1", "COM5", "--out", "512"}).status, 0);
  EXPECT_EQ(Str(root, Key(kMsrKey, "MSR-K1"), u"OutputBuf"), u"512");

  // Label printer: refused until its service is installed.
  r = KrvSetup({"add", "LabelPrinter", "LBP-K1", "10.0.0.7"});
  EXPECT_EQ(r.status, 1);
  root.InstallLabelSupport();
  r = KrvSetup({"add", "LabelPrinter", "LBP-K1", "10.0.0.7", "--media", "Black mark", "--speed", "5"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Str(root, Key(kPrinterKey, "LBP-K1"), u"PaperType"), u"B");
  EXPECT_EQ(root.Reg().GetDword(U(Key(kPrinterKey, "LBP-K1")), u"PrintSpeed"), 5u);
  r = KrvSetup({"check", "POSPrinter", "LBP-K1"});
  EXPECT_EQ(r.status, 0) << r.err;

  // Drawers: DRW-K1, then DRW-K1_1.
  ASSERT_EQ(KrvSetup({"add-drawer", "RCP-T1"}).status, 0);
  r = KrvSetup({"add-drawer", "RCP-K01", "--pin", "5", "--level", "high"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Lines(r.out).back(), "added CashDrawer DRW-K1_1");
  EXPECT_EQ(Str(root, Key(kDrawerKey, "DRW-K1_1"), u"ConnectorPinNo"), u"1");
  EXPECT_EQ(Str(root, Key(kDrawerKey, "DRW-K1_1"), u"OpenLevel"), u"1");

  r = KrvSetup({"list"});
  EXPECT_EQ(r.status, 0);
  for (const char* name : {"RCP-T1  (LDN Front)  192.168.1.50:9101", "RCP-K01  COM2", "DSP-P1_1  COM4", "MSR-K1  COM5",
                           "LBP-K1", "DRW-K1_1  printer RCP-K01"})
    EXPECT_NE(r.out.find(name), std::string::npos) << name << "\n" << r.out;

  // Modify: by alias; font C of a two-font printer is B with font C swapped.
  r = KrvSetup({"modify", "POSPrinter", "Front", "--font", "C", "--charset", "858"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Str(root, t1, u"DefaultFont"), u"B");
  EXPECT_EQ(root.Reg().GetDword(U(t1), u"UsingFontC"), 1u);
  EXPECT_EQ(root.Reg().GetDword(U(t1), u"CharacterSet"), 858u);
  const std::string before = root.ReadStore();
  r = KrvSetup({"modify", "LineDisplay", "DSP-P1", "--out", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.out), std::vector<std::string>{"Output Buffer Value Error!"});
  r = KrvSetup({"modify", "CashDrawer", "DRW-K1", "--pulse-on", "50"});
  EXPECT_EQ(r.status, 1);
  r = KrvSetup({"modify", "MSR", "MSR-K1", "--interface", "usb"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.out), std::vector<std::string>{"Wrong I/F selection!"});
  EXPECT_EQ(root.ReadStore(), before);
  r = KrvSetup({"modify", "CashDrawer", "DRW-K1", "--pulse-on", "200"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Lines(r.out), std::vector<std::string>{"CashDrawer Install Success."});

  // Remove: without an answer (no terminal) nothing goes.
  r = KrvSetup({"remove", "LineDisplay", "DSP-P1_1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(root.Reg().KeyExists(U(Key(kDisplayKey, "DSP-P1_1"))));
  for (const auto& [cls, key] : std::vector<std::pair<std::string, std::string>>{
           {"LineDisplay", "DSP-P1_1"}, {"MSR", "MSR-K1"}, {"CashDrawer", "DRW-K1"}, {"LabelPrinter", "LBP-K1"},
           {"POSPrinter", "RCP-T1"}}) {
    r = KrvSetup({"remove", cls, key, "--yes"});
    EXPECT_EQ(r.status, 0) << cls << " " << key << r.out << r.err;
  }
  EXPECT_FALSE(root.Reg().GetValue(U(kPrinterKey), u"Front"));
  EXPECT_FALSE(root.Reg().KeyExists(U(t1)));
}

TEST(SetupCli, UsageErrorsExitTwo) {
  SetupRoot root;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"frobnicate"}, {"add", "POSPrinter"}, {"add", "POSPrinter", "RCP-T1", "--colour", "red"},
           {"add", "Toaster", "X"}, {"add", "POSPrinter", "RCP-T1", "COM1", "--parity", "MARK"},
           {"add", "POSPrinter", "RCP-T1", "10.0.0.300"}, {"list", "--yes", "--no"}, {"add", "POSPrinter", "RCP-T1", "--ldn"}}) {
    PosctlRun r = KrvSetup(args);
    EXPECT_EQ(r.status, 2) << args[0] << " " << (args.size() > 1 ? args[1] : "") << "\n" << r.out << r.err;
  }
  EXPECT_TRUE(KrvSetup({}).status == 2);
  PosctlRun help = KrvSetup({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("examples:"), std::string::npos);
  help = KrvSetup({"modify", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--pulse-on"), std::string::npos);
}

TEST(SetupCli, TheAliasQuestionIsAnsweredByYesNoOrNoTerminal) {
  SetupRoot root;
  ASSERT_EQ(KrvSetup({"add", "POSPrinter", "RCP-T1", "10.0.0.1", "--ldn", "Front"}).status, 0);
  const std::string before = root.ReadStore();
  PosctlRun r = KrvSetup({"add", "POSPrinter", "RCP-T1", "10.0.0.2", "--ldn", "Front"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Do you want to update? -> No"), std::string::npos) << r.out;
  r = KrvSetup({"add", "POSPrinter", "RCP-T1", "10.0.0.2", "--ldn", "Front", "--no"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(root.ReadStore(), before);
  r = KrvSetup({"add", "POSPrinter", "RCP-T1", "10.0.0.2", "--ldn", "Front", "--yes"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(root.Reg().GetString(U(krvtest::kPrinterKey), u"Front"), u"RCP-T1_1");
}

TEST(SetupCli, AStoreThatCannotBeWrittenExitsThreeAndStaysAsItWas) {
  SetupRoot root;
  ASSERT_EQ(KrvSetup({"add", "POSPrinter", "RCP-T1", "10.0.0.1"}).status, 0);
  const std::string before = root.ReadStore();
  PosctlRun r;
  if (geteuid() == 0) {
    // As root every file is writable: run the tool as nobody instead.
    ASSERT_EQ(chmod(root.Dir().c_str(), 0755), 0);
    r = krvtest::RunProgram("/usr/bin/setpriv",
                            {"--reuid=65534", "--regid=65534", "--clear-groups", KRV_SETUP_PATH, "modify", "POSPrinter",
                             "RCP-T1", "--out", "2048"});
  } else {
    ASSERT_EQ(chmod(root.Dir().c_str(), 0555), 0);
    r = KrvSetup({"modify", "POSPrinter", "RCP-T1", "--out", "2048"});
    chmod(root.Dir().c_str(), 0755);
  }
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.err.find("not writable"), std::string::npos) << r.err;
  EXPECT_EQ(root.ReadStore(), before);
}

TEST(SetupCli, CheckNamesWhatADeviceLacks) {
  SetupRoot root;
  const std::u16string key = U(Key(krvtest::kPrinterKey, "Printer1"));
  root.Reg().SetString(key, u"", u"KORVANE.POSPrinter.ServiceObject.1.14");
  root.Reg().SetString(key, u"DeviceName", u"RCP-T1");
  root.Reg().SetString(key, u"Port", u"192.0.2.10");
  PosctlRun r = KrvSetup({"check", "POSPrinter", "Printer1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\"TcpIp\" is missing"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"inf\" is missing"), std::string::npos) << r.err;
  r = KrvSetup({"check", "POSPrinter", "Nothing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("krv-setup add POSPrinter"), std::string::npos) << r.err;
  ASSERT_EQ(KrvSetup({"add", "POSPrinter", "RCP-T1", "192.0.2.10"}).status, 0);
  r = KrvSetup({"check", "POSPrinter", "RCP-T1"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(SetupCli, MissingInstallDirIsReported) {
  SetupRoot root(false);
  PosctlRun r = KrvSetup({"models"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.out), std::vector<std::string>{"Failed to road registry!"});
}

#ifdef KRV_RECEIPT_SERVICE
// The receipt service registered in the root, as the install step does.
void InstallReceiptService(const SetupRoot& root) {
  const std::string cmd = std::string("\"") + KRV_RECEIPT_INSTALL + "\" --data \"" + KRV_DATA_DIR + "\" --library \"" +
                          KRV_RECEIPT_SERVICE + "\" >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

TEST(SetupCliPosctl, PosctlOpensAPrinterAddedByKrvSetupAlsoByItsAlias) {
  SetupRoot root;
  InstallReceiptService(root);
  krv::vprinter::VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  PosctlRun r = KrvSetup({"add", "POSPrinter", "RCP-T1", "127.0.0.1:" + std::to_string(vp.Port()), "--font", "B",
                       "--charset", "858", "--ldn", "Front"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = krvtest::RunPosctl({"-c", "open POSPrinter RCP-T1; get RecLineChars; get CharacterSet; claim 3000; get Claimed"
                                "; release; close; open POSPrinter Front; get DeviceName; get RecLineChars; close"});
  EXPECT_EQ(krvtest::ResultLines(r.out),
            (std::vector<std::string>{"Open = 0", "RecLineChars: 56", "CharacterSet: 858", "ClaimDevice = 0", "Claimed: 1",
                                      "ReleaseDevice = 0", "Close = 0", "Open = 0", "DeviceName: \"RCP-T1\"",
                                      "RecLineChars: 56", "Close = 0"}))
      << r.err;
  EXPECT_EQ(r.status, 0);
  // Font C of the two-font printer opens too (B with font C swapped).
  ASSERT_EQ(KrvSetup({"modify", "POSPrinter", "Front", "--font", "C"}).status, 0);
  r = krvtest::RunPosctl({"-c", "open POSPrinter Front; get RecLineChars; close"});
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"Open = 0", "RecLineChars: 56", "Close = 0"})) << r.err;
}

TEST(SetupCliPosctl, AFailedOpenPrintsWhatTheDeviceLacks) {
  SetupRoot root;
  InstallReceiptService(root);
  const std::u16string key = U(Key(krvtest::kPrinterKey, "Printer1"));
  root.Reg().SetString(key, u"", u"KORVANE.POSPrinter.ServiceObject.1.14");
  root.Reg().SetString(key, u"DeviceName", u"RCP-T1");
  root.Reg().SetString(key, u"Port", u"192.0.2.10");
  PosctlRun r = krvtest::RunPosctl({"-c", "open POSPrinter Printer1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.out), std::vector<std::string>{"Open = 106"});
  EXPECT_NE(r.err.find("hint: POSPrinter \"Printer1\":"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"TcpIp\" is missing"), std::string::npos) << r.err;
}
#endif

#if defined(KRV_PANEL_SERVICE) && defined(KRV_RECEIPT_SERVICE)
// A drawer on the printer and a serial display, both added by krv-setup, open and work through
// posctl: the drawer kicks on the virtual printer, the text reaches the virtual display on COM7.
TEST(SetupCliPosctl, PosctlUsesADrawerAndADisplayAddedByKrvSetup) {
  SetupRoot root;
  const std::string cmd = std::string("\"") + KRV_RECEIPT_INSTALL + "\" --data \"" + KRV_DATA_DIR + "\" --library \"" +
                          KRV_RECEIPT_SERVICE + "\" --library \"" + KRV_PANEL_SERVICE + "\" >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  krv::vprinter::VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  std::filesystem::create_directories(root.Dir() + "/dosdevices");
  krv::vdisplay::Options o;
  o.pty = true;
  o.ptyLink = root.Dir() + "/dosdevices/com7";
  krv::vdisplay::VirtualDisplay vd(o);
  ASSERT_TRUE(vd.Start()) << vd.LastError();

  PosctlRun r = KrvSetup({"add", "POSPrinter", "RCP-T1", "127.0.0.1:" + std::to_string(vp.Port())});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = KrvSetup({"add-drawer", "RCP-T1", "--pin", "2"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = KrvSetup({"add", "LineDisplay", "DSP-K1", "--interface", "serial", "--port", "COM7", "--baud", "9600"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(KrvSetup({"check", "CashDrawer", "DRW-K1"}).status, 0);
  EXPECT_EQ(KrvSetup({"check", "LineDisplay", "DSP-K1"}).status, 0);

  r = krvtest::RunPosctl({"-c", "open CashDrawer DRW-K1; claim 3000; enable; call OpenDrawer; disable; release; close"});
  EXPECT_EQ(krvtest::ResultLines(r.out),
            (std::vector<std::string>{"Open = 0", "ClaimDevice = 0", "DeviceEnabled = 0", "OpenDrawer = 0",
                                      "DeviceEnabled = 0", "ReleaseDevice = 0", "Close = 0"}))
      << r.out << r.err;
  for (int i = 0; i < 500 && vp.GetCounters().drawerKicks == 0; ++i) ::usleep(10 * 1000);
  EXPECT_EQ(vp.GetCounters().drawerKicks, 1u);

  bool shown = false;
  r = krvtest::RunPosctlFed({}, [&](int fd) {
    const std::string first = "open LineDisplay DSP-K1\nclaim 3000\nenable\ncall DisplayText \"Welcome\" 0\n";
    ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    shown = vd.WaitUntil([](const krv::vdisplay::DisplayScreen& s) { return s.At(0, 6).ch == 'e'; }, 10000);
    const std::string rest = "disable\nrelease\nclose\n";
    ASSERT_EQ(::write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  });
  EXPECT_TRUE(shown) << vd.ScreenText();
  EXPECT_EQ(krvtest::ResultLines(r.out),
            (std::vector<std::string>{"Open = 0", "ClaimDevice = 0", "DeviceEnabled = 0", "DisplayText = 0",
                                      "DeviceEnabled = 0", "ReleaseDevice = 0", "Close = 0"}))
      << r.out << r.err;
  vd.Stop();
  vp.Stop();
}
#endif

}  // namespace
