// krv-devtoggle accepts exactly "COMn 0|1" for a port linked to /dev/rfcommK, and nothing else.
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tools/devtoggle/DevToggleArgs.h"

extern char** environ;

namespace {

using namespace krv::devtoggle;

TEST(DevToggleArgs, PortNamesStatesAndLinkTargets) {
  EXPECT_EQ(ParsePortName("COM1"), 1);
  EXPECT_EQ(ParsePortName("COM256"), 256);
  for (const char* bad : {"COM0", "COM01", "COM257", "COM1000", "com1", "COM", "COM1 ", "COM1;reboot", "COM1$(id)",
                          "COM-1", "LPT1", ""})
    EXPECT_EQ(ParsePortName(bad), 0) << bad;
  EXPECT_EQ(ParseState("0"), 0);
  EXPECT_EQ(ParseState("1"), 1);
  for (const char* bad : {"2", "00", "-1", "", "1 ", "on"}) EXPECT_EQ(ParseState(bad), -1) << bad;
  EXPECT_EQ(RfcommIndexOf("/dev/rfcomm0"), 0);
  EXPECT_EQ(RfcommIndexOf("/dev/rfcomm255"), 255);
  for (const char* bad : {"/dev/rfcomm", "/dev/rfcomm00", "/dev/rfcomm256", "/dev/ttyS0", "../rfcomm0",
                          "/dev/rfcomm0/../sda", "/dev/rfcomm1x", "dev/rfcomm1"})
    EXPECT_EQ(RfcommIndexOf(bad), -1) << bad;
}

int RunTool(const std::vector<std::string>& args, const std::string& root) {
  std::vector<char*> argv;
  std::string tool = KRV_DEVTOGGLE_PATH;
  argv.push_back(tool.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string env = "OPOS_ROOT=" + root;
  std::string state = "KRV_DEVTOGGLE_STATE=" + root + "/state";
  char* envp[] = {env.data(), state.data(), nullptr};
  pid_t pid;
  if (::posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), envp) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DevToggleTool, RefusesBadArgumentsAndPortsThatAreNotRfcomm) {
  char templ[] = "/tmp/krv_devtoggle_XXXXXX";
  std::string root = ::mkdtemp(templ);
  std::filesystem::create_directories(root + "/dosdevices");
  std::filesystem::create_symlink("/dev/ttyS0", root + "/dosdevices/com1");
  std::filesystem::create_symlink("/dev/rfcomm0", root + "/dosdevices/com2");
  EXPECT_EQ(RunTool({}, root), 2);
  EXPECT_EQ(RunTool({"COM2"}, root), 2);
  EXPECT_EQ(RunTool({"COM2", "0", "extra"}, root), 2);
  EXPECT_EQ(RunTool({"COM2;touch x", "0"}, root), 2);
  EXPECT_EQ(RunTool({"COM2", "2"}, root), 2);
  EXPECT_EQ(RunTool({"com2", "1"}, root), 2);
  EXPECT_EQ(RunTool({"COM1", "0"}, root), 3);  // a plain serial port is never touched
  EXPECT_EQ(RunTool({"COM3", "0"}, root), 3);  // no link at all
  // COM2 names an RFCOMM device: the tool goes on to the kernel, which either has no
  // Bluetooth here (4), refuses (5) or has no binding to restore (6).
  int rc = RunTool({"COM2", "1"}, root);
  EXPECT_TRUE(rc == 4 || rc == 5 || rc == 6) << rc;
  EXPECT_FALSE(std::filesystem::exists(root + "/x"));
  std::filesystem::remove_all(root);
}

}  // namespace
