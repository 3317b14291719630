// Port lists, ranges, USB printer list and the display port search over a fake sysfs and /dev.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "FakeTree.h"
#include "platform/Bstr.h"
#include "setup/model/PortScan.h"
#include "setup/model/UsbDeviceList.h"
#include "setup/model/VirtualComSearch.h"
#include "tools/vprinter/UsbTree.h"

using namespace krv::setup;
namespace fs = std::filesystem;

namespace {

// Shipped layout with a comment line, a blank line and CRLF ends. The tests compare the rewritten
// file byte for byte against this text with one value replaced.
const char kSetupInf[] =
    "; shipped setup file\r\n[Description]\r\nVersion=1.14.2\r\nCOMRange=10\r\nLPTRange=2\r\n"
    "VersionDescription=Device Setup\r\n\r\n[SPECIAL]\r\nFindAvailablePort=0\r\n";

// Inclusive on both ends. Names("COM", 1, 3) gives COM1, COM2, COM3, and from > to gives an empty
// list.
std::vector<std::string> Names(const char* prefix, int from, int to) {
  std::vector<std::string> v;
  for (int n = from; n <= to; ++n) v.push_back(prefix + std::to_string(n));
  return v;
}

// Replaces the first occurrence only. from must occur in s, since find returning npos would make
// replace throw.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  s.replace(s.find(from), from.size(), to);
  return s;
}

// Each test gets a fresh FakeTree.
class SetupPortsTest : public ::testing::Test {
 protected:
  FakeTree tree;
};

// ttyS0 gives COM1 and the com12 link gives COM12, so ttyUSB3, already linked, is not offered.
// COM12 lifts COMRange from 10 to 20 and adds one note.
TEST_F(SetupPortsTest, Com12OffersCom1ToCom20AndRewritesComRange) {
  tree.WriteSetupInf(kSetupInf);
  tree.AddUart(0, 4);
  tree.AddUsbTty("ttyUSB3", "USB serial");
  tree.Link("com12", tree.Dev() + "/ttyUSB3");
  const PortSettings s = LoadPortSettings(tree.Install(), tree.Roots());
  EXPECT_EQ(s.scan.presentCom, (std::vector<int>{1, 12}));
  EXPECT_TRUE(s.scan.offered.empty());  // ttyUSB3 has its link
  EXPECT_EQ(s.SerialPorts(), Names("COM", 1, 20));
  // Only the value changed: every other byte, CRLF and the comment stay.
  EXPECT_EQ(tree.SetupInf(), Replace(kSetupInf, "COMRange=10", "COMRange=20"));
  ASSERT_EQ(s.notes.size(), 1u);
}

// With COMRange=30 beyond its bound, the default 10 is used and the file is left untouched.
// AddUart(3, 0) leaves COM4 absent.
TEST_F(SetupPortsTest, ComRangeAboveTheBoundIsNotUsed) {
  const std::string inf = Replace(kSetupInf, "COMRange=10", "COMRange=30");
  tree.WriteSetupInf(inf);
  for (int i = 0; i < 3; ++i) tree.AddUart(i, 4);
  tree.AddUart(3, 0);  // a node without a UART is no port
  const PortSettings s = LoadPortSettings(tree.Install(), tree.Roots());
  EXPECT_EQ(s.scan.presentCom, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(s.SerialPorts(), Names("COM", 1, 10));
  EXPECT_EQ(tree.SetupInf(), inf);
}

// With no lp device, LPT1..LPTRange is offered. lp4, which is LPT5, raises LPTRange to 5 and
// rewrites the file.
TEST_F(SetupPortsTest, NoParallelPortOffersLpt1ToLptRange) {
  tree.WriteSetupInf(Replace(kSetupInf, "LPTRange=2", "LPTRange=3"));
  PortSettings s = LoadPortSettings(tree.Install(), tree.Roots());
  EXPECT_EQ(s.ParallelPorts(), Names("LPT", 1, 3));
  // A present lp4 raises LPTRange to 5.
  tree.AddLp(4);
  s = LoadPortSettings(tree.Install(), tree.Roots());
  EXPECT_EQ(s.ParallelPorts(), Names("LPT", 1, 5));
  EXPECT_NE(tree.SetupInf().find("LPTRange=5\r\n"), std::string::npos);
}

// FindAvailablePort=1 offers present ports only. UARTs 1 and 4 are COM2 and COM5. lp0 is LPT1, and
// the lpt3 link adds LPT3.
TEST_F(SetupPortsTest, FindAvailablePortOffersOnlyPresentPorts) {
  tree.WriteSetupInf(Replace(kSetupInf, "FindAvailablePort=0", "FindAvailablePort=1"));
  tree.AddUart(1, 4);
  tree.AddUart(4, 4);
  tree.AddLp(0);
  tree.Link("lpt3", tree.Dev() + "/lp0");
  const PortSettings s = LoadPortSettings(tree.Install(), tree.Roots());
  EXPECT_TRUE(s.findAvailablePort);
  EXPECT_EQ(s.SerialPorts(), (std::vector<std::string>{"COM2", "COM5"}));
  EXPECT_EQ(s.ParallelPorts(), (std::vector<std::string>{"LPT1", "LPT3"}));
}

// Zero, values beyond 256, non-numbers and negatives read as the defaults 10 and 2. "1-16" reads
// its leading 1. PortRanges{} writes those defaults. A COM range of 0 and an LPT range of 257 are
// both refused.
TEST_F(SetupPortsTest, RangesOutsideTheirLimitsReadAsDefaults) {
  struct Case {
    const char* com;
    const char* lpt;
  } cases[] = {{"0", "0"}, {"257", "300"}, {"abc", "-1"}, {"1-16", "1-3"}};
  for (const Case& c : cases) {
    tree.WriteSetupInf(std::string("[Description]\r\nCOMRange=") + c.com + "\r\nLPTRange=" + c.lpt + "\r\n");
    const PortRanges r = ReadPortRanges(tree.Install());
    const bool shipped = std::string(c.com) == "1-16";  // reads as 1 and 1, inside the limits
    EXPECT_EQ(r.com, shipped ? 1 : 10) << c.com;
    EXPECT_EQ(r.lpt, shipped ? 1 : 2) << c.lpt;
  }
  // The dialog's Default and OK.
  std::string error;
  ASSERT_TRUE(WritePortRanges(tree.Install(), PortRanges{}, &error)) << error;
  EXPECT_EQ(tree.SetupInf(), "[Description]\r\nCOMRange=10\r\nLPTRange=2\r\n");
  EXPECT_FALSE(WritePortRanges(tree.Install(), PortRanges{0, 2}, &error));
  EXPECT_FALSE(WritePortRanges(tree.Install(), PortRanges{10, 257}, &error));
}

// The dangling com2 takes number 2 but is not present. The com5 node counts as present, and
// com5.lines adds no port. The unlinked ttys get the next free numbers, 3 and 4: the FTDI tty
// targets its by-id name, and ttyACM0, having none, targets its node. presentCom already includes
// offered numbers.
TEST_F(SetupPortsTest, UnlinkedUsbTtyIsOfferedAndLinkedOnSave) {
  tree.WriteSetupInf(kSetupInf);
  tree.AddUart(0, 4);
  tree.Link("com2", tree.Dev() + "/missing");  // dangling: not present, but the number is taken
  FakeTree::Touch(tree.Root() + "/dosdevices/com5");  // a node in dosdevices itself: present
  FakeTree::Touch(tree.Root() + "/dosdevices/com5.lines");
  tree.AddUsbTty("ttyUSB0", "FT232R USB UART", "usb-FTDI_FT232R_A1B2-if00-port0");
  tree.AddUsbTty("ttyACM0", "Modem");
  const PortScan scan = ScanPorts(tree.Roots());
  ASSERT_EQ(scan.offered.size(), 2u);
  EXPECT_EQ(scan.offered[0].number, 3);
  EXPECT_EQ(scan.offered[0].linkTarget, tree.Dev() + "/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0");
  EXPECT_EQ(scan.offered[1].number, 4);
  EXPECT_EQ(scan.offered[1].linkTarget, tree.Dev() + "/ttyACM0");
  EXPECT_EQ(scan.presentCom, (std::vector<int>{1, 3, 4, 5}));
  EXPECT_EQ(PortNode(tree.Roots(), "COM5"), fs::canonical(tree.Root() + "/dosdevices/com5").string());

  std::string error;
  // Links COM3 to its target. After this, the rescan keeps presentCom unchanged and offers only
  // ttyACM0, still at 4.
  ASSERT_TRUE(LinkOfferedPort(scan, tree.Roots(), "COM3", &error)) << error;
  EXPECT_EQ(fs::read_symlink(tree.Root() + "/dosdevices/com3"), scan.offered[0].linkTarget);
  EXPECT_EQ(PortNode(tree.Roots(), "com3"), fs::canonical(tree.Dev() + "/ttyUSB0").string());
  EXPECT_TRUE(LinkOfferedPort(scan, tree.Roots(), "COM1", &error));  // not offered: nothing to do
  // Linked now: the next scan has it present and no longer offered.
  const PortScan again = ScanPorts(tree.Roots());
  ASSERT_EQ(again.offered.size(), 1u);
  EXPECT_EQ(again.offered[0].node, tree.Dev() + "/ttyACM0");
  EXPECT_EQ(again.presentCom, (std::vector<int>{1, 3, 4, 5}));
}

TEST_F(SetupPortsTest, PortNamesParse) {
  struct Case {
    const char* name;
    int com;
  } cases[] = {{"COM1", 1}, {"com12", 12}, {"\\\\.\\COM10", 10}, {"COM5:", 5}, {"COM256", 256},
               {"COM257", 0}, {"COM0", 0},  {"COM01", 0},        {"COMX", 0},   {"LPT1", 0}, {"COM", 0}};
  for (const Case& c : cases) EXPECT_EQ(PortNumber(c.name, "COM"), c.com) << c.name;
}

// Without dosdevices, ttyS2 is COM3 and ttyUSB0 takes the lowest free number, 1. Linking it
// creates the folder.
TEST_F(SetupPortsTest, ScanWithoutDosdevicesFolder) {
  fs::remove_all(tree.Root() + "/dosdevices");
  tree.AddUart(2, 4);
  tree.AddUsbTty("ttyUSB0", "USB serial");
  const PortScan scan = ScanPorts(tree.Roots());
  EXPECT_EQ(scan.presentCom, (std::vector<int>{1, 3}));
  ASSERT_EQ(scan.offered.size(), 1u);
  EXPECT_EQ(scan.offered[0].number, 1);
  std::string error;
  ASSERT_TRUE(LinkOfferedPort(scan, tree.Roots(), "COM1", &error)) << error;  // makes the folder
  EXPECT_TRUE(fs::is_symlink(tree.Root() + "/dosdevices/com1"));
}

// When the device folder is missing, scanned is false and the ranges from setup.inf, 16 and 2, are
// used as they are.
TEST_F(SetupPortsTest, MissingDeviceFolderFallsBackToTheRanges) {
  tree.WriteSetupInf(Replace(kSetupInf, "COMRange=10", "COMRange=16"));
  PortRoots roots = tree.Roots();
  roots.dev = tree.Dir() + "/nothing";
  const PortSettings s = LoadPortSettings(tree.Install(), roots);
  EXPECT_FALSE(s.scan.scanned);
  EXPECT_EQ(s.SerialPorts(), Names("COM", 1, 16));
  EXPECT_EQ(s.ParallelPorts(), Names("LPT", 1, 2));
}

// UsbVid lets any pid of vid f1a0 match, while UsbVidPid1 allows only 0aaa:0001. Two of the four
// plugged printers match and are numbered USB001: and USB002: in that order. The device name is
// lower-cased. Both lookups ignore case.
TEST_F(SetupPortsTest, UsbPrintersAreNamedAsTheUsbPortResolvesThem) {
  tree.WriteSetupInf("[SETUP]\r\nUsbVid=f1a0\r\nUsbVidPid1=0aaa:0001\r\n");
  std::string error;
  struct Id {
    const char* vid;
    const char* pid;
    const char* serial;
  } ids[] = {{"F1A0", "8101", "K1-0001"}, {"1234", "5678", ""}, {"0AAA", "0001", ""}, {"0aaa", "0002", ""}};
  for (const Id& i : ids) {
    krv::vprinter::UsbId id{i.vid, i.pid, i.serial, *i.serial != 0};
    krv::vprinter::UsbPlug plug;
    ASSERT_TRUE(krv::vprinter::AddUsbPrinter(tree.Dir(), id, "/dev/null", &plug, &error)) << error;
  }
  CUsbDeviceList list;
  list.Enumerate(tree.Install());
  ASSERT_EQ(list.Entries().size(), 2u);
  EXPECT_EQ(list.Entries()[0].portName, "USB001:");
  EXPECT_EQ(list.Entries()[0].deviceName, "\\\\?\\usb#vid_f1a0&pid_8101#k1-0001#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
  EXPECT_EQ(list.Entries()[1].portName, "USB002:");
  EXPECT_EQ(list.Entries()[1].vid, "0AAA");
  ASSERT_NE(list.FindByIds("f1a0", "8101"), nullptr);
  EXPECT_EQ(list.FindByIds("F1A0", "8101")->portName, "USB001:");
  EXPECT_EQ(list.FindByIds("1234", "5678"), nullptr);
  EXPECT_EQ(list.FindByPortName("usb002:")->pid, "0001");
}

// ---- display port ----

struct RecordingRunner : IProcessRunner {
  // Each argv passed to Run, in order. Run always returns 0 after running effect, when one is set.
  std::vector<std::vector<std::string>> runs;
  std::function<void()> effect;
  int Run(const std::vector<std::string>& argv) override {
    runs.push_back(argv);
    if (effect) effect();
    return 0;
  }
};

// Model 5002 is found through the product string "DSP-K1 Customer Display" without asking.
// ttyACM0, offered COM2, pushes it to COM3. An existing link, com7, is preferred. 5001 is never
// searched and never asks. 5004 asks once, and the No answer ends the search.
TEST_F(SetupPortsTest, DisplayTtyIsFoundByItsProductString) {
  tree.AddUart(0, 4);
  tree.AddUsbTty("ttyACM0", "Keyboard");
  tree.AddUsbTty("ttyACM1", "DSP-K1 Customer Display");
  int asked = 0;
  VirtualComFlow flow;
  flow.ask = [&](const std::u16string&) { return ++asked, false; };
  VirtualComPort p = SearchVirtualComPort(5002, tree.Install(), tree.Roots(), flow);
  ASSERT_TRUE(p.found);
  EXPECT_EQ(p.tty, "ttyACM1");
  EXPECT_EQ(p.portName, "COM3");  // COM1 ttyS0, COM2 offered to ttyACM0
  EXPECT_EQ(asked, 0);
  // Through a link as well.
  tree.Link("com7", tree.Dev() + "/ttyACM1");
  p = SearchVirtualComPort(5002, tree.Install(), tree.Roots(), flow);
  EXPECT_EQ(p.portName, "COM7");
  // 5001 is never searched; another model is not this one.
  EXPECT_FALSE(SearchVirtualComPort(5001, tree.Install(), tree.Roots(), flow).found);
  EXPECT_FALSE(SearchVirtualComPort(5004, tree.Install(), tree.Roots(), flow).found);
  EXPECT_EQ(asked, 1);  // once for 5004, answered No
}

// Model 5003's tty does not exist at first. The first Yes repeats the search, and the second
// question plugs the tty in before answering Yes. With no UART the tty gets COM1, and no helper is
// installed, so the runner is never called.
TEST_F(SetupPortsTest, NoDisplayTtySaysSoAndSearchesAgain) {
  std::vector<std::u16string> questions;
  VirtualComFlow flow;
  flow.ask = [&](const std::u16string& q) {
    questions.push_back(q);
    if (questions.size() == 2) tree.AddUsbTty("ttyACM0", "DSP-K2 Customer Display");
    return true;
  };
  RecordingRunner runner;
  flow.runner = &runner;
  const VirtualComPort p = SearchVirtualComPort(5003, tree.Install(), tree.Roots(), flow);
  ASSERT_TRUE(p.found);
  EXPECT_EQ(p.portName, "COM1");
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[0], u"No USB port of DSP-K2 was found.\r\nPlug in the display's USB cable.\r\nDo you want to search again?\r\n");
  EXPECT_TRUE(runner.runs.empty());  // no helper installed
}

// For an empty install dir, ".", "VComSetup/.." and an install without the helper, no helper path
// is found and nothing in cwd runs. maxRounds stops the always-Yes loop after 2 rounds. The
// installed helper is used only once it is executable. Its effect runs the real spawn, which
// writes the arguments to mark, and then plugs the tty in, so one run and one question suffice.
TEST_F(SetupPortsTest, OnlyTheInstalledHelperRunsNeverOneInTheCurrentDirectory) {
  // A current directory holding installer look-alikes that would leave a mark.
  const std::string cwd = tree.Dir() + "/cwd";
  const std::string mark = tree.Dir() + "/ran";
  fs::create_directories(cwd + "/VComSetup");
  for (const char* name : {"/VComSetup/VComSetup.exe", "/VComSetup/VComSetup", "/VComSetup.exe"}) {
    std::ofstream(cwd + name) << "#!/bin/sh\ntouch '" << mark << "'\n";
    ::chmod((cwd + name).c_str(), 0755);
  }
  const fs::path saved = fs::current_path();
  fs::current_path(cwd);
  CSpawnProcessRunner spawn;
  VirtualComFlow flow;
  flow.ask = [](const std::u16string&) { return true; };
  flow.runner = &spawn;
  flow.maxRounds = 2;
  for (const std::string& dir : {std::string(), std::string("."), std::string("VComSetup/.."), tree.Install()}) {
    EXPECT_FALSE(SearchVirtualComPort(5002, dir, tree.Roots(), flow).found) << dir;
    EXPECT_EQ(VComSetupPath(dir), "") << dir;
  }
  fs::current_path(saved);
  EXPECT_FALSE(fs::exists(mark));

  // The installed helper: started by its path with "/mn <model>", then the search repeats and
  // finds the port it made. A non-executable helper is never started.
  const std::string helper = tree.Install() + "/VComSetup/VComSetup";
  fs::create_directories(tree.Install() + "/VComSetup");
  std::ofstream(helper) << "#!/bin/sh\necho \"$@\" > '" << mark << "'\n";
  ::chmod(helper.c_str(), 0644);
  EXPECT_EQ(VComSetupPath(tree.Install()), "");
  ::chmod(helper.c_str(), 0755);
  ASSERT_EQ(VComSetupPath(tree.Install()), helper);
  RecordingRunner runner;
  runner.effect = [&] {
    EXPECT_EQ(spawn.Run(runner.runs.back()), 0);
    tree.AddUsbTty("ttyUSB0", "DSP-K1");
  };
  std::vector<std::u16string> questions;
  flow.runner = &runner;
  flow.ask = [&](const std::u16string& q) { return questions.push_back(q), true; };
  const VirtualComPort p = SearchVirtualComPort(5002, tree.Install(), tree.Roots(), flow);
  EXPECT_TRUE(p.found);
  ASSERT_EQ(runner.runs.size(), 1u);
  EXPECT_EQ(runner.runs[0], (std::vector<std::string>{helper, "/mn", "DSP-K1"}));
  std::ifstream in(mark);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "/mn DSP-K1");
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0], std::u16string(kVComNotFoundQuestion));
}

}  // namespace
