// The store's rights as the install step leaves them: a member of the store's group changes it
// as itself, whatever its umask, and other accounts keep reading it; anyone else is told why
// not. Runs as root, switching to unused user ids in child processes.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "FakeTree.h"
#include "platform/Registry.h"
#include "setup/model/PortScan.h"
#include "setup/model/StoreAccess.h"

using krv::setup::CheckStoreAccess;

namespace {

constexpr uid_t kMemberUid = 64211, kOtherUid = 64212;
constexpr gid_t kPrivateGid = 64202;
constexpr std::u16string_view kKey = u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\POSPrinter\\Shop";

// The group standing in for "pos": an existing one, so its name can be shown.
gid_t StoreGroup() {
  if (const group* g = ::getgrnam("users")) return g->gr_gid;
  return 64201;
}

// Runs fn in a child as uid with the given supplementary groups and umask; its exit status.
int RunAs(uid_t uid, std::vector<gid_t> groups, mode_t mask, const std::function<int()>& fn) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(kPrivateGid) != 0 || ::setuid(uid) != 0) ::_exit(90);
    ::umask(mask);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}
gid_t GroupOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_gid;
}

class StorePermissionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    // The layout of the install step.
    const gid_t g = StoreGroup();
    for (const std::string& d : {tree.Root(), tree.Root() + "/install", tree.Root() + "/dosdevices"}) {
      ASSERT_EQ(::chown(d.c_str(), 0, g), 0);
      ASSERT_EQ(::chmod(d.c_str(), 02775), 0);
    }
    ASSERT_TRUE(krv::Registry::Default().SetString(kKey, u"Port", u"COM1"));
    FakeTree::Touch(tree.Root() + "/registry.lock");
    for (const std::string& f : {Store(), tree.Root() + "/registry.lock"}) {
      ASSERT_EQ(::chown(f.c_str(), 0, g), 0);
      ASSERT_EQ(::chmod(f.c_str(), 0664), 0);
    }
  }
  std::string Store() const { return tree.Root() + "/registry.reg"; }
  FakeTree tree;
};

TEST_F(StorePermissionsTest, MemberWithUmask077WritesAndServicesStillRead) {
  const gid_t g = StoreGroup();
  EXPECT_EQ(RunAs(kMemberUid, {g}, 077, [] {
              if (!CheckStoreAccess().writable) return 1;
              return krv::Registry::Default().SetString(kKey, u"Port", u"COM7") ? 0 : 2;
            }),
            0);
  EXPECT_EQ(ModeOf(Store()), 0664u);
  EXPECT_EQ(GroupOf(Store()), g);
  // Another account, as the services run, reads the new value.
  EXPECT_EQ(RunAs(kOtherUid, {}, 022, [] {
              const auto v = krv::Registry::Default().GetString(kKey, u"Port");
              return v && *v == u"COM7" ? 0 : 1;
            }),
            0);
}

TEST_F(StorePermissionsTest, StoreFirstWrittenByAMemberIsReadableByTheServices) {
  ASSERT_EQ(::unlink(Store().c_str()), 0);
  EXPECT_EQ(RunAs(kMemberUid, {StoreGroup()}, 077,
                  [] { return krv::Registry::Default().SetString(kKey, u"Port", u"COM3") ? 0 : 1; }),
            0);
  EXPECT_EQ(ModeOf(Store()), 0664u);
  EXPECT_EQ(GroupOf(Store()), StoreGroup());  // from the set-group-id folder
}

TEST_F(StorePermissionsTest, NonMemberIsToldWhyAndChangesNothing) {
  std::FILE* f = std::fopen(Store().c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string bytes(4096, '\0');
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
  std::fclose(f);
  const std::string groupName = [] {
    const group* gr = ::getgrgid(StoreGroup());
    return gr ? std::string(gr->gr_name) : std::to_string(StoreGroup());
  }();
  EXPECT_EQ(RunAs(kOtherUid, {}, 022, [&] {
              const krv::setup::StoreAccess a = CheckStoreAccess();
              if (a.writable) return 1;
              if (a.group != groupName) return 2;
              if (a.reason.find("group " + groupName) == std::string::npos) return 3;
              return krv::Registry::Default().SetString(kKey, u"Port", u"COM9") ? 4 : 0;
            }),
            0);
  std::FILE* g = std::fopen(Store().c_str(), "rb");
  ASSERT_NE(g, nullptr);
  std::string after(4096, '\0');
  after.resize(std::fread(after.data(), 1, after.size(), g));
  std::fclose(g);
  EXPECT_EQ(after, bytes);
}

TEST_F(StorePermissionsTest, UnwritableSetupInfKeepsItsRangeAndSaysSo) {
  const std::string inf = "[Description]\r\nCOMRange=10\r\nLPTRange=2\r\n";
  tree.WriteSetupInf(inf);
  ASSERT_EQ(::chown((tree.Install() + "/setup.inf").c_str(), 0, StoreGroup()), 0);
  ASSERT_EQ(::chmod((tree.Install() + "/setup.inf").c_str(), 0664), 0);
  tree.AddUart(11, 4);  // COM12
  const krv::setup::PortRoots roots = tree.Roots();
  const std::string install = tree.Install();
  EXPECT_EQ(RunAs(kOtherUid, {}, 022, [&] {
              const krv::setup::PortSettings s = krv::setup::LoadPortSettings(install, roots);
              if (s.SerialPorts().size() != 20) return 1;
              if (s.notes.size() != 1 || s.notes[0].find("COMRange not rewritten") != 0) return 2;
              return 0;
            }),
            0);
  EXPECT_EQ(tree.SetupInf(), inf);
}

}  // namespace
