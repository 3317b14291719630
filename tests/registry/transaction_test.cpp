// Registry batches (one transaction per save) and the file rights of the store: lock file and
// replacement under a restrictive umask, a lock file the writer cannot write.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "AsOtherUser.h"
#include "TempRoot.h"
#include "platform/Bstr.h"
#include "platform/Registry.h"

using krv::Registry;
using krv::RegistryBatch;

namespace {

const std::u16string kDevices = u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\POSPrinter";
const std::u16string kPrinter = kDevices + u"\\Printer1";
const std::u16string kClass = kDevices;

// A printer key with a stale value, a class default and a neighbour that must survive.
void SeedStore(Registry& reg) {
  ASSERT_TRUE(reg.SetString(kPrinter, u"Port", u"COM1"));
  ASSERT_TRUE(reg.SetString(kPrinter, u"Stale", u"old"));
  ASSERT_TRUE(reg.SetString(kClass, u"Alias", u"Printer1"));
  ASSERT_TRUE(reg.SetString(kDevices + u"\\Other", u"Port", u"COM2"));
}

TEST(RegistryBatch, IsAppliedWhole) {
  TempRoot root;
  Registry reg = Registry::Default();
  SeedStore(reg);
  RegistryBatch b;
  b.DeleteKey(kPrinter);  // emptied first: no stale value survives the save
  b.SetString(kPrinter, u"", u"KORVANE.POSPrinter");
  b.SetString(kPrinter, u"Port", u"Ethernet");
  b.SetDword(kPrinter, u"TcpPort", 9100);
  b.DeleteValue(kClass, u"Alias");
  b.DeleteValue(kClass, u"NeverThere");
  b.CreateKey(kDevices + u"\\Empty");
  ASSERT_TRUE(reg.Apply(b)) << Registry::LastError();

  EXPECT_EQ(reg.GetString(kPrinter, u"@"), u"KORVANE.POSPrinter");
  EXPECT_EQ(reg.GetString(kPrinter, u"Port"), u"Ethernet");
  EXPECT_EQ(reg.GetDword(kPrinter, u"TcpPort"), 9100u);
  EXPECT_FALSE(reg.GetValue(kPrinter, u"Stale"));
  EXPECT_FALSE(reg.GetValue(kClass, u"Alias"));
  EXPECT_TRUE(reg.KeyExists(kDevices + u"\\Empty"));
  EXPECT_EQ(reg.GetString(kDevices + u"\\Other", u"Port"), u"COM2");
  EXPECT_FALSE(std::filesystem::exists(root.Path("registry.reg.tmp")));
}

TEST(RegistryBatch, EmptyBatchLeavesTheFileAlone) {
  TempRoot root;
  Registry reg = Registry::Default();
  EXPECT_TRUE(reg.Apply(RegistryBatch{}));
  EXPECT_FALSE(std::filesystem::exists(root.Path("registry.reg")));
}

TEST(RegistryBatch, AnInvalidEntryChangesNothingAndSaysWhich) {
  struct Case {
    const char* what;
    std::function<void(RegistryBatch&)> bad;
  };
  const Case cases[] = {
      {"empty key component", [](RegistryBatch& b) { b.SetString(kDevices + u"\\\\x", u"Port", u"COM3"); }},
      {"unsupported hive", [](RegistryBatch& b) { b.CreateKey(u"HKEY_CURRENT_USER\\x"); }},
      {"control character in a value name", [](RegistryBatch& b) { b.SetDword(kPrinter, u"a\nb", 1); }},
      {"deleting a hive", [](RegistryBatch& b) { b.DeleteKey(u"HKEY_LOCAL_MACHINE"); }},
      {"key name over 255 characters", [](RegistryBatch& b) { b.DeleteKey(kDevices + u"\\" + std::u16string(256, u'x')); }},
  };
  for (const auto& c : cases) {
    TempRoot root;
    Registry reg = Registry::Default();
    SeedStore(reg);
    const std::string before = root.Read("registry.reg");
    RegistryBatch b;
    b.DeleteKey(kPrinter);
    c.bad(b);
    b.SetString(kPrinter, u"Port", u"COM9");
    EXPECT_FALSE(reg.Apply(b)) << c.what;
    EXPECT_NE(Registry::LastError().find("batch entry 2"), std::string::npos) << c.what << ": " << Registry::LastError();
    EXPECT_EQ(root.Read("registry.reg"), before) << c.what;
  }
}

TEST(RegistryBatch, UnreadableStoreIsNotOverwritten) {
  TempRoot root;
  root.Write("registry.reg", "not a registry file\n");
  Registry reg = Registry::Default();
  RegistryBatch b;
  b.SetString(kPrinter, u"Port", u"COM3");
  EXPECT_FALSE(reg.Apply(b));
  EXPECT_FALSE(Registry::LastError().empty());
  EXPECT_EQ(root.Read("registry.reg"), "not a registry file\n");
}

// Every batch rewrites all values of the key to one generation number; a reader must always
// find one generation in the key, in this process (another thread) and in another process.
TEST(RegistryBatch, ReadersNeverSeeAHalfAppliedBatch) {
  TempRoot root;
  Registry reg = Registry::Default();
  const char16_t* names[] = {u"Port", u"TcpIp", u"TcpPort", u"inf"};
  auto consistent = [&](const Registry& r) {
    auto vals = r.GetKeyValues(kPrinter);
    if (!vals) return true;  // not written yet
    if (vals->size() != 4) return false;
    for (const auto& [n, v] : *vals)
      if (v.sz != (*vals)[0].second.sz) return false;
    return true;
  };
  {
    RegistryBatch b;
    for (auto* n : names) b.SetString(kPrinter, n, u"0");
    ASSERT_TRUE(reg.Apply(b));
  }
  const std::string doneFlag = root.Path("done");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // reader process: reads until the writer is done (at most ~2 minutes)
    Registry r(root.Path("registry.reg"));
    for (int i = 0; i < 2000000 && ::access(doneFlag.c_str(), F_OK) != 0; ++i)
      if (!consistent(r)) ::_exit(1);
    ::_exit(0);
  }
  std::atomic<bool> stop{false}, mixed{false};
  std::thread reader([&] {
    Registry r(root.Path("registry.reg"));
    while (!stop)
      if (!consistent(r)) mixed = true;
  });
  for (int gen = 1; gen <= 150; ++gen) {
    RegistryBatch b;
    b.DeleteKey(kPrinter);
    for (auto* n : names) b.SetString(kPrinter, n, krv::Utf8ToU16(std::to_string(gen)));
    ASSERT_TRUE(reg.Apply(b)) << Registry::LastError();
  }
  stop = true;
  reader.join();
  root.Write("done", "");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(mixed);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader process saw a mixed key";
  EXPECT_EQ(reg.GetString(kPrinter, u"inf"), u"150");
}

// ---- file rights ----

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : m_old(::umask(m)) {}
  ~UmaskGuard() { ::umask(m_old); }

 private:
  mode_t m_old;
};

TEST(RegistryFiles, ReplacementKeepsModeAndGroupUnderUmask077) {
  TempRoot root;
  Registry reg = Registry::Default();
  ASSERT_TRUE(reg.SetString(kPrinter, u"Port", u"COM1"));
  const std::string file = root.Path("registry.reg");
  ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
  const gid_t group = ::getegid() == 0 ? 4242 : ::getegid();  // root may give any group
  ASSERT_EQ(::chown(file.c_str(), static_cast<uid_t>(-1), group), 0);
  {
    UmaskGuard um(077);
    RegistryBatch b;
    b.SetString(kPrinter, u"Port", u"COM2");
    ASSERT_TRUE(reg.Apply(b));
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(st.st_gid, group);
  EXPECT_EQ(reg.GetString(kPrinter, u"Port"), u"COM2");
}

TEST(RegistryFiles, NewLockFileIsGroupWritable) {
  TempRoot root;
  UmaskGuard um(022);
  ASSERT_TRUE(Registry::Default().SetString(kPrinter, u"Port", u"COM1"));
  struct stat st {};
  ASSERT_EQ(::stat(root.Path("registry.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
}

// The lock file is only ever read: a writer that may replace the store locks it even when it
// cannot write the lock file (made 0644 by root, or read-only).
TEST(RegistryFiles, ReadOnlyLockFileStillLocks) {
  TempRoot root;
  Registry reg = Registry::Default();
  ASSERT_TRUE(reg.SetString(kPrinter, u"Port", u"COM1"));
  ASSERT_EQ(::chmod(root.Dir().c_str(), 0777), 0);  // the writer may replace files in the root
  ASSERT_EQ(::chmod(root.Path("registry.reg").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(root.Path("registry.lock").c_str(), 0444), 0);
  const std::string file = root.Path("registry.reg");
  EXPECT_TRUE(RunUnprivileged([&] {
    Registry r(file);
    RegistryBatch b;
    b.SetString(kPrinter, u"Port", u"COM7");
    return r.Apply(b);
  }));
  EXPECT_EQ(reg.GetString(kPrinter, u"Port"), u"COM7");
}

}  // namespace
