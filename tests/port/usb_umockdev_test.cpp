// The USB port on the real paths (/sys, /dev, no KRV_SYSFS_ROOT or KRV_DEV_ROOT), with the
// printer played by umockdev: the test runs itself again under umockdev-run with a recorded
// USB printer (device, printer interface, usblp node). Skipped when umockdev cannot run here.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "PortTestEnv.h"
#include "TestPeer.h"
#include "port/PortListMng.h"

extern char** environ;

namespace {

// A receipt printer of the maker on bus 1, port 3, bound to usblp as lp0.
const char* const kRecord =
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-3\n"
    "N: bus/usb/001/004\n"
    "E: DEVNAME=/dev/bus/usb/001/004\n"
    "E: DEVTYPE=usb_device\n"
    "E: SUBSYSTEM=usb\n"
    "A: idVendor=fff8\\n\n"
    "A: idProduct=0e20\\n\n"
    "A: serial=UMOCK-1\\n\n"
    "\n"
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0\n"
    "E: DEVTYPE=usb_interface\n"
    "E: DRIVER=usblp\n"
    "E: SUBSYSTEM=usb\n"
    "A: bInterfaceClass=07\\n\n"
    "A: ieee1284_id=MFG:KORVANE;MDL:RCP-T1;\\n\n"
    "\n"
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/usbmisc/lp0\n"
    "N: usb/lp0\n"
    "E: DEVNAME=/dev/usb/lp0\n"
    "E: MAJOR=180\n"
    "E: MINOR=0\n"
    "E: SUBSYSTEM=usbmisc\n";

const char* const kUmockdevRun = "/usr/bin/umockdev-run";
const char* const kInnerMark = "umockdev: checks on the real paths ran";

// Inside umockdev: the port finds, opens and writes to the printer on the real paths.
void CheckOnRealPaths() {
  ::unsetenv("KRV_SYSFS_ROOT");
  ::unsetenv("KRV_DEV_ROOT");
  char templ[] = "/tmp/krv_umock_root_XXXXXX";
  std::string root = ::mkdtemp(templ);
  ::setenv("OPOS_ROOT", root.c_str(), 1);
  SetUpPortTests();
  auto mng = CPortListMng::Instance();
  int id = mng->Create(kPortUsbPRN, XStringW(u"USB001:"), 1);
  ASSERT_NE(id, 0);
  const std::string log = ReadChannelLog(id);
  EXPECT_NE(log.find("m_physicalPortName:\\\\?\\usb#vid_fff8&pid_0e20#umock-1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"),
            std::string::npos)
      << log;
  ASSERT_EQ(mng->OpenPort(id, 0), 1) << ReadChannelLog(id);
  EXPECT_NE(ReadChannelLog(id).find("-success /dev/usb/lp0"), std::string::npos) << ReadChannelLog(id);
  const uint8_t text[] = {'H', 'E', 'L', 'L', 'O', '\n'};
  EXPECT_EQ(mng->Write(id, text, sizeof text), sizeof text);
  int other = mng->Create(kPortUsbPRN, XStringW(u"pid_0e20"), 1);
  EXPECT_EQ(mng->OpenPort(other, 0), 0);
  EXPECT_NE(ReadChannelLog(other).find("in use"), std::string::npos);
  mng->Remove(other, 0);
  EXPECT_EQ(mng->ClosePort(id, 0), 0);
  mng->Remove(id, 0);
  std::filesystem::remove_all(root);
  std::printf("%s\n", kInnerMark);
}

}  // namespace

TEST(UsbOnRealPaths, UnderUmockdev) {
  if (::getenv("UMOCKDEV_DIR") != nullptr) {
    CheckOnRealPaths();
    return;
  }
  if (::access(kUmockdevRun, X_OK) != 0) GTEST_SKIP() << "umockdev-run is not installed";
  char templ[] = "/tmp/krv_umock_XXXXXX";
  std::string dir = ::mkdtemp(templ);
  std::ofstream(dir + "/printer.umockdev") << kRecord;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {kUmockdevRun, "-d", dir + "/printer.umockdev", "--", self,
                                   "--gtest_filter=UsbOnRealPaths.UnderUmockdev"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The sanitizer runtimes refuse a preloaded library ahead of them; tell them it is fine.
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  envStore.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
  std::vector<char*> env;
  for (auto& e : envStore) env.push_back(e.data());
  env.push_back(nullptr);
  const std::string outFile = dir + "/out.txt";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int status = -1;
  if (posix_spawn(&pid, kUmockdevRun, &fa, nullptr, argv.data(), env.data()) == 0) ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  std::ifstream in(outFile);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  if (out.find("[ RUN      ] UsbOnRealPaths.UnderUmockdev") == std::string::npos)
    GTEST_SKIP() << "umockdev cannot run here:\n" << out;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_NE(out.find(kInnerMark), std::string::npos) << out;
}
