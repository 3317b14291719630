// krv-setup's port commands, a save on an offered port, the display port and the store's
// rights, run as a child process over a fake sysfs and /dev.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FakeTree.h"
#include "SetupRunner.h"
#include "platform/Bstr.h"
#include "platform/Registry.h"

namespace fs = std::filesystem;

namespace {

// Registry key prefixes for printers and line displays. Value() appends a device name to one of
// them, so kPrinters plus u"RCP-T2" names the key whose "Port" value a test reads.
constexpr std::u16string_view kPrinters = u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\POSPrinter\\";
constexpr std::u16string_view kDisplays = u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\LineDisplay\\";

// Reads the whole file as bytes, so the store can be compared before and after a refused write. A
// file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets a fresh FakeTree. SetUp points the registry's Installdir at it, so the krv-setup
// child reads and writes this tree rather than a real install.
class SetupCliTest : public ::testing::Test {
 protected:
  // Copies every shipped .inf into the install folder and adds a USB display model, DSP-K1, to
  // posdisp.inf. It then writes setup.inf with COMRange=10, LPTRange=2 and FindAvailablePort=0,
  // and stores Installdir last. The ASSERT on that final step stops the test if the registry
  // cannot be written.
  void SetUp() override {
    for (const auto& e : fs::directory_iterator(KRV_DATA_DIR))
      if (e.path().extension() == ".inf") fs::copy_file(e.path(), tree.Install() + "/" + e.path().filename().string());
    // A USB display model beside the shipped ones.
    std::ofstream(tree.Install() + "/posdisp.inf", std::ios::app)
        << "\n[DSP-K1]\nDeviceDesc=KORVANE DSP-K1\nSOName=KORVANE.LineDisplay.ServiceObject.1.14\n"
           "Description=KORVANE DSP-K1 Service Object\nVid=F1A0\nPid=9001\nTYPE=0\nPORT=8\nMODELCODE=5002\n"
           "PORT_N=9\nMODELCODE_N=5002\n";
    // The model's own file, which sits beside its section in posdisp.inf.
    std::ofstream(tree.Install() + "/DSP-K1.inf") << "[DISPLAY]\nCharacterSet=437\n";
    // CRLF line ends as in a shipped file. PortListsAndRanges later looks for "COMRange=20\r\n",
    // so the rewrite must keep them.
    tree.WriteSetupInf(
        "[Description]\r\nVersion=1.14.0\r\nCOMRange=10\r\nLPTRange=2\r\nVersionDescription=x\r\n[SPECIAL]\r\n"
        "FindAvailablePort=0\r\n");
    ASSERT_TRUE(krv::Registry::Default().SetString(krv::kServiceInfoKey, u"Installdir", krv::Utf8ToU16(tree.Install())));
  }
  // Empty optional when the value is missing, so EXPECT_EQ against a literal fails readably
  // instead of crashing.
  std::optional<std::u16string> Value(std::u16string_view cls, const std::u16string& key, std::u16string_view name) {
    return krv::Registry::Default().GetString(std::u16string(cls) + key, name);
  }
  FakeTree tree;
};

TEST_F(SetupCliTest, PortListsAndRanges) {
  tree.AddUart(0, 4);
  tree.AddUart(11, 4);  // COM12
  CliRun r = KrvSetup({"ports", "serial"});
  ASSERT_EQ(r.exit, 0) << r.err;
  std::istringstream lines(r.out);
  std::vector<std::string> names;
  // Takes the text before the first space of each line as the port name. A line with no space is
  // kept whole, because find returns npos and substr then takes the whole line.
  for (std::string line; std::getline(lines, line);) names.push_back(line.substr(0, line.find(' ')));
  ASSERT_EQ(names.size(), 20u) << r.out;
  EXPECT_EQ(names.front(), "COM1");
  EXPECT_EQ(names.back(), "COM20");
  EXPECT_NE(r.out.find("COM12    present: "), std::string::npos) << r.out;
  EXPECT_NE(tree.SetupInf().find("COMRange=20\r\n"), std::string::npos);

  r = KrvSetup({"ports", "parallel"});
  EXPECT_EQ(r.out, "LPT1\nLPT2\n");
  r = KrvSetup({"port-range"});
  EXPECT_EQ(r.out, "COMRange=20\nLPTRange=2\n");
  r = KrvSetup({"port-range", "--com", "30", "--lpt", "3"});
  EXPECT_EQ(r.exit, 0) << r.err;
  // COMRange 30 with ports up to COM12 is not used: COM1 to COM20.
  r = KrvSetup({"ports", "serial"});
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 20);
  r = KrvSetup({"ports", "parallel"});
  EXPECT_EQ(r.out, "LPT1\nLPT2\nLPT3\n");
  // Exit status 2 means rejected arguments: a COM range of 0, an LPT range of 257, and an unknown
  // port kind.
  EXPECT_EQ(KrvSetup({"port-range", "--com", "0"}).exit, 2);
  EXPECT_EQ(KrvSetup({"port-range", "--lpt", "257"}).exit, 2);
  EXPECT_EQ(KrvSetup({"ports", "modem"}).exit, 2);
  // --default writes 10 and 2 back, both to the output and, in CRLF form, to setup.inf.
  r = KrvSetup({"port-range", "--default"});
  EXPECT_EQ(r.out, "COMRange=10\nLPTRange=2\n");
  EXPECT_NE(tree.SetupInf().find("COMRange=10\r\nLPTRange=2\r\n"), std::string::npos);
}

// The unlinked ttyUSB0 takes the first free number, COM2, because COM1 is the UART. Listing it
// only announces the by-id link. Saving a printer on COM2 creates dosdevices/com2, and
// ResolvePortDevice then resolves through that link.
TEST_F(SetupCliTest, OfferedUsbTtyIsLinkedWhenADeviceIsSavedOnIt) {
  tree.AddUart(0, 4);
  tree.AddUsbTty("ttyUSB0", "USB serial", "usb-Maker_Adapter_42-if00-port0");
  CliRun r = KrvSetup({"ports", "serial"});
  EXPECT_NE(r.out.find("COM2     present: " + tree.Dev() + "/ttyUSB0, linked on save to " + tree.Dev() +
                       "/serial/by-id/usb-Maker_Adapter_42-if00-port0"),
            std::string::npos)
      << r.out;
  // Listing ports alone must not create the link.
  EXPECT_FALSE(fs::is_symlink(tree.Root() + "/dosdevices/com2"));
  r = KrvSetup({"add", "POSPrinter", "RCP-T2", "--interface", "serial", "--port", "COM2", "--yes"});
  ASSERT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_EQ(Value(kPrinters, u"RCP-T2", u"Port"), u"COM2");
  ASSERT_TRUE(fs::is_symlink(tree.Root() + "/dosdevices/com2"));
  EXPECT_EQ(fs::read_symlink(tree.Root() + "/dosdevices/com2"), tree.Dev() + "/serial/by-id/usb-Maker_Adapter_42-if00-port0");
  EXPECT_EQ(krv::ResolvePortDevice("COM2"), tree.Dev() + "/serial/by-id/usb-Maker_Adapter_42-if00-port0");
}

// ttyACM0 is offered COM2. ttyACM1, whose product string carries the model name DSP-K1, gets COM3
// and a link to its plain node, because it was added without a by-id name.
TEST_F(SetupCliTest, UsbDisplayGetsThePortOfItsTty) {
  tree.AddUart(0, 4);
  tree.AddUsbTty("ttyACM0", "Card terminal");
  tree.AddUsbTty("ttyACM1", "DSP-K1 Customer Display");
  CliRun r = KrvSetup({"add", "LineDisplay", "DSP-K1", "--yes"});
  ASSERT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_EQ(Value(kDisplays, u"DSP-K1", u"Port"), u"COM3");
  EXPECT_EQ(fs::read_symlink(tree.Root() + "/dosdevices/com3"), tree.Dev() + "/ttyACM1");
}

// Each look-alike would touch mark if it ran. The working directory is process-wide, so the forked
// child inherits cwd. It is restored before the assertions, so a failing test does not leave it
// changed.
TEST_F(SetupCliTest, MissingDisplaySaysSoAndNeverRunsAnInstallerFromTheCurrentDirectory) {
  const std::string mark = tree.Dir() + "/ran";
  const std::string cwd = tree.Dir() + "/cwd";
  fs::create_directories(cwd + "/VComSetup");
  for (const char* name : {"/VComSetup/VComSetup.exe", "/VComSetup/VComSetup", "/VComSetup.exe"}) {
    std::ofstream(cwd + name) << "#!/bin/sh\ntouch '" << mark << "'\n";
    ::chmod((cwd + name).c_str(), 0755);
  }
  const fs::path saved = fs::current_path();
  fs::current_path(cwd);
  const CliRun r = KrvSetup({"add", "LineDisplay", "DSP-K1", "--yes"});
  fs::current_path(saved);
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("No USB port of DSP-K1 was found."), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(mark));
}

// Sets up the install step's layout: set-group-id folders at 02775 and group files at 0664. Uid
// 64212, outside the group, is refused with exit 3 and a message naming the group, and the store
// bytes stay unchanged. Uid 64211, inside the group and with umask 077, saves, and the store still
// ends at 0664 with group g.
TEST_F(SetupCliTest, StoreRightsOfMembersAndOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  const group* users = ::getgrnam("users");
  const gid_t g = users ? users->gr_gid : 64201;
  for (const std::string& d : {tree.Root(), tree.Root() + "/install", tree.Root() + "/dosdevices"}) {
    ASSERT_EQ(::chown(d.c_str(), 0, g), 0);
    ASSERT_EQ(::chmod(d.c_str(), 02775), 0);
  }
  const std::string store = tree.Root() + "/registry.reg";
  for (const std::string& f : {store, tree.Root() + "/install/setup.inf"}) {
    ASSERT_EQ(::chown(f.c_str(), 0, g), 0);
    ASSERT_EQ(::chmod(f.c_str(), 0664), 0);
  }
  const std::string before = ReadFile(store);
  // No groups are passed, so the child keeps only the private group that KrvSetup sets.
  CliRun r = KrvSetup({"add", "POSPrinter", "RCP-T1", "192.168.1.50", "--yes"}, 64212);
  EXPECT_EQ(r.exit, 3) << r.out << r.err;
  EXPECT_NE(r.err.find("group " + std::string(users ? "users" : "64201")), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(store), before);
  EXPECT_EQ(KrvSetup({"port-range", "--com", "20"}, 64212).exit, 3);
  // Reading is for everyone.
  EXPECT_EQ(KrvSetup({"port-range"}, 64212).exit, 0);

  // Umask 077 would otherwise leave a new file at 0600, which the mode check below rules out.
  r = KrvSetup({"add", "POSPrinter", "RCP-T1", "192.168.1.50", "--yes"}, 64211, {g}, 077);
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  EXPECT_EQ(st.st_gid, g);
  // The non-member reads what the member wrote.
  r = KrvSetup({"show", "POSPrinter", "RCP-T1"}, 64212);
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("192.168.1.50"), std::string::npos) << r.out;
}

}  // namespace
