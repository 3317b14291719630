// The registry store: .reg format in and out, names, deletion lines, and the guarantees for
// concurrent and interrupted writers.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "TempRoot.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"

using krv::Registry;
using krv::RegType;

namespace {

constexpr std::u16string_view kPrinter = u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\POSPrinter\\Printer1";

// What Windows' registry editor writes when exporting a key: UTF-16LE with BOM, CRLF.
const std::u16string kWindowsExport =
    u"Windows Registry Editor Version 5.00\r\n"
    u"\r\n"
    u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\OLEforRetail\\ServiceOPOS\\POSPrinter\\Printer1]\r\n"
    u"@=\"KORVANE.POSPrinter.ServiceObject.1.14\"\r\n"
    u"\"Port\"=\"COM3\"\r\n"
    u"\"inf\"=\"C:\\\\Program Files\\\\KORVANE\\\\OPOS\\\\TM-Model.inf\"\r\n"
    u"\"DeviceDesc\"=\"Kassendrucker \u00dcberkopf \u00e9 \\\"quoted\\\"\"\r\n"
    u"\"Log\"=dword:00000001\r\n"
    u"\"Model\"=dword:0000041a\r\n"
    u"\"Blob\"=hex:01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,\\\r\n"
    u"  17,18,19\r\n"
    u"\"Expand\"=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,00,00\r\n"
    u"\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
    u"\r\n"
    u"[HKEY_CLASSES_ROOT\\KORVANE.POSPrinter.ServiceObject.1.14\\CLSID]\r\n"
    u"@=\"{2F1C3B8A-0D4E-4C55-9B7A-6E1D2C3B4A59}\"\r\n"
    u"\r\n";

TEST(Registry, WindowsUtf16ExportImportsAndReadsBack) {
  TempRoot root;
  root.Write("win.reg", Utf16LeWithBom(kWindowsExport));
  Registry reg = Registry::Default();
  std::string err;
  ASSERT_TRUE(reg.Import(root.Path("win.reg"), &err)) << err;

  EXPECT_EQ(reg.GetString(kPrinter, u""), u"KORVANE.POSPrinter.ServiceObject.1.14");
  EXPECT_EQ(reg.GetString(kPrinter, u"@"), u"KORVANE.POSPrinter.ServiceObject.1.14");
  EXPECT_EQ(reg.GetString(kPrinter, u"Port"), u"COM3");
  EXPECT_EQ(reg.GetString(kPrinter, u"inf"), u"C:\\Program Files\\KORVANE\\OPOS\\TM-Model.inf");
  EXPECT_EQ(reg.GetString(kPrinter, u"DeviceDesc"), u"Kassendrucker \u00dcberkopf \u00e9 \"quoted\"");
  EXPECT_EQ(reg.GetDword(kPrinter, u"Log"), 1u);
  EXPECT_EQ(reg.GetDword(kPrinter, u"Model"), 1050u);
  auto blob = reg.GetValue(kPrinter, u"Blob");
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->type, RegType::Binary);
  ASSERT_EQ(blob->raw.size(), 25u);
  EXPECT_EQ(blob->raw[24], 0x19);
  auto expand = reg.GetValue(kPrinter, u"Expand");
  ASSERT_TRUE(expand);
  EXPECT_EQ(expand->type, RegType::ExpandSz);
  EXPECT_EQ(expand->sz, u"%TEMP%");
  auto multi = reg.GetValue(kPrinter, u"Multi");
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->type, RegType::MultiSz);
  EXPECT_EQ(multi->raw.size(), 10u);
  // HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\Software\Classes.
  EXPECT_EQ(reg.GetString(u"HKEY_LOCAL_MACHINE\\Software\\Classes\\KORVANE.POSPrinter.ServiceObject.1.14\\CLSID", u""),
            u"{2F1C3B8A-0D4E-4C55-9B7A-6E1D2C3B4A59}");

  // The store is written as UTF-8 text an administrator can read.
  const std::string text = root.Read("registry.reg");
  EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n", 0), 0u);
  EXPECT_NE(text.find("\"Port\"=\"COM3\""), std::string::npos);
  EXPECT_NE(text.find("\"Log\"=dword:00000001"), std::string::npos);
  EXPECT_NE(text.find("\"inf\"=\"C:\\\\Program Files\\\\KORVANE"), std::string::npos);
  EXPECT_NE(text.find("\xC3\x9C" "berkopf"), std::string::npos);

  // Export and import into a second store: every value comes back the same.
  ASSERT_TRUE(reg.Export(root.Path("out.reg")));
  Registry copy(root.Path("copy.reg"));
  ASSERT_TRUE(copy.Import(root.Path("out.reg"), &err)) << err;
  for (const auto& name : reg.EnumValueNames(kPrinter)) {
    auto a = reg.GetValue(kPrinter, name);
    auto b = copy.GetValue(kPrinter, name);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->type, b->type);
    EXPECT_EQ(a->sz, b->sz);
    EXPECT_EQ(a->dword, b->dword);
    EXPECT_EQ(a->raw, b->raw);
  }
}

TEST(Registry, NamesAreCaseInsensitiveAndCasePreserving) {
  TempRoot root;
  Registry reg = Registry::Default();
  ASSERT_TRUE(reg.SetString(u"HKEY_LOCAL_MACHINE\\Software\\Korvane\\MixedCase", u"PortName", u"COM1"));
  EXPECT_EQ(reg.GetString(u"hklm\\SOFTWARE\\korvane\\mixedcase", u"portname"), u"COM1");
  // Writing through another spelling changes the same value and keeps the first spelling.
  ASSERT_TRUE(reg.SetString(u"HKLM\\software\\KORVANE\\MIXEDCASE", u"PORTNAME", u"COM2"));
  EXPECT_EQ(reg.EnumSubKeys(u"HKLM\\Software\\Korvane"), std::vector<std::u16string>{u"MixedCase"});
  EXPECT_EQ(reg.EnumValueNames(u"HKLM\\Software\\Korvane\\MixedCase"), std::vector<std::u16string>{u"PortName"});
  EXPECT_EQ(reg.GetString(u"HKLM\\Software\\Korvane\\MixedCase", u"PortName"), u"COM2");
}

TEST(Registry, SubkeysEnumerateInCaseInsensitiveOrder) {
  TempRoot root;
  Registry reg = Registry::Default();
  for (auto name : {u"gamma", u"Beta", u"ALPHA2", u"alpha", u"Delta"})
    ASSERT_TRUE(reg.CreateKey(std::u16string(u"HKLM\\Software\\Order\\") + name));
  EXPECT_EQ(reg.EnumSubKeys(u"HKLM\\Software\\Order"),
            (std::vector<std::u16string>{u"alpha", u"ALPHA2", u"Beta", u"Delta", u"gamma"}));
}

TEST(Registry, ExistingZeroDiffersFromMissing) {
  TempRoot root;
  Registry reg = Registry::Default();
  EXPECT_FALSE(reg.GetDword(kPrinter, u"UsingBT"));  // no file at all reads as empty
  EXPECT_FALSE(reg.KeyExists(kPrinter));
  ASSERT_TRUE(reg.SetDword(kPrinter, u"UsingBT", 0));
  ASSERT_TRUE(reg.SetString(kPrinter, u"BaudRate", u"9600"));
  EXPECT_EQ(reg.GetDword(kPrinter, u"UsingBT"), 0u);
  EXPECT_FALSE(reg.GetDword(kPrinter, u"Wireless"));
  EXPECT_FALSE(reg.GetDword(kPrinter, u"BaudRate"));   // a string is not a DWORD
  EXPECT_FALSE(reg.GetString(kPrinter, u"UsingBT"));   // nor the other way round
  EXPECT_EQ(reg.GetString(kPrinter, u""), std::nullopt);  // no default value set
}

TEST(Registry, DeletionLinesApplyOnImport) {
  TempRoot root;
  Registry reg = Registry::Default();
  ASSERT_TRUE(reg.SetString(u"HKLM\\Software\\Del\\Keep", u"a", u"1"));
  ASSERT_TRUE(reg.SetString(u"HKLM\\Software\\Del\\Keep", u"b", u"2"));
  ASSERT_TRUE(reg.SetString(u"HKLM\\Software\\Del\\Keep", u"", u"default"));
  ASSERT_TRUE(reg.SetString(u"HKLM\\Software\\Del\\Gone\\Child", u"x", u"y"));
  root.Write("del.reg",
             "Windows Registry Editor Version 5.00\n\n"
             "[-HKEY_LOCAL_MACHINE\\Software\\Del\\Gone]\n"
             "\"ignored\"=\"values of a deleted key are not applied\"\n\n"
             "[HKEY_LOCAL_MACHINE\\Software\\Del\\Keep]\n"
             "\"a\"=-\n"
             "@=-\n"
             "\"c\"=\"3\"\n");
  std::string err;
  ASSERT_TRUE(reg.Import(root.Path("del.reg"), &err)) << err;
  EXPECT_FALSE(reg.KeyExists(u"HKLM\\Software\\Del\\Gone"));
  EXPECT_FALSE(reg.KeyExists(u"HKLM\\Software\\Del\\Gone\\Child"));
  EXPECT_FALSE(reg.GetValue(u"HKLM\\Software\\Del\\Keep", u"a"));
  EXPECT_FALSE(reg.GetValue(u"HKLM\\Software\\Del\\Keep", u""));
  EXPECT_EQ(reg.GetString(u"HKLM\\Software\\Del\\Keep", u"b"), u"2");
  EXPECT_EQ(reg.GetString(u"HKLM\\Software\\Del\\Keep", u"c"), u"3");
}

TEST(Registry, ImportWithASyntaxErrorChangesNothing) {
  TempRoot root;
  Registry reg = Registry::Default();
  ASSERT_TRUE(reg.SetString(kPrinter, u"Port", u"COM1"));
  const std::string before = root.Read("registry.reg");
  const char* bad[] = {
      "not a registry file\n",
      "Windows Registry Editor Version 5.00\n[HKLM\\Software\\X]\n\"Port\"=\"COM9\"\n\"Bad\"=dword:123456789\n",
      "Windows Registry Editor Version 5.00\n\"Port\"=\"value before any key\"\n",
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\X]\n",
      "Windows Registry Editor Version 5.00\n[HKLM\\Software\\X]\n\"open=\"x\n",
      "Windows Registry Editor Version 5.00\n[HKLM\\Software\\X]\n\"h\"=hex:0g\n",
      "Windows Registry Editor Version 5.00\n[HKLM\\Software\\\\X]\n",
  };
  for (const char* text : bad) {
    root.Write("bad.reg", text);
    std::string err;
    EXPECT_FALSE(reg.Import(root.Path("bad.reg"), &err)) << text;
    EXPECT_FALSE(err.empty());
  }
  EXPECT_EQ(root.Read("registry.reg"), before);
  EXPECT_FALSE(reg.Import(root.Path("missing.reg")));
}

TEST(Registry, InvalidKeyNamesAreRefused) {
  struct Case {
    std::u16string name;
    bool valid;
  };
  const Case cases[] = {
      {u"Printer1", true},
      {u"KORVANE Receipt \u00c4", true},
      {u"", false},
      {u".", false},
      {u"..", false},
      {u"a\\b", false},
      {u"a/b", false},
      {u"line\nbreak", false},
      {u"tab\tname", false},
      {std::u16string(255, u'x'), true},
      {std::u16string(256, u'x'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Registry::IsValidKeyComponent(c.name), c.valid) << c.name.size();

  TempRoot root;
  Registry reg = Registry::Default();
  ASSERT_TRUE(reg.SetString(kPrinter, u"Port", u"COM1"));
  const std::string before = root.Read("registry.reg");
  // Paths with empty components, control characters or another hive are refused whole.
  for (std::u16string_view key : {u"HKLM\\Software\\\\X", u"HKLM\\Soft\nware", u"\\Software\\X", u"Software\\X",
                                  u"HKEY_USERS\\X", u"", u"HKLM\\Software\\]\n[HKLM\\Evil"}) {
    EXPECT_FALSE(reg.SetString(key, u"v", u"x"));
    EXPECT_FALSE(Registry::LastError().empty());
  }
  EXPECT_FALSE(reg.SetString(kPrinter, u"name\nwith break", u"x"));
  EXPECT_FALSE(reg.DeleteKey(u"HKEY_LOCAL_MACHINE"));
  EXPECT_EQ(root.Read("registry.reg"), before);
}

TEST(Registry, StringWithLineBreaksRoundTrips) {
  TempRoot root;
  Registry reg = Registry::Default();
  const std::u16string text = u"line1\r\nline2\n[HKLM\\Evil]\n\"x\"=\"y\"";
  ASSERT_TRUE(reg.SetString(kPrinter, u"Note", text));
  Registry fresh(root.Path("registry.reg"));
  EXPECT_EQ(fresh.GetString(kPrinter, u"Note"), text);
  EXPECT_FALSE(fresh.KeyExists(u"HKLM\\Evil"));
}

TEST(Registry, ClassesRootIsAnAlias) {
  TempRoot root;
  Registry reg = Registry::Default();
  ASSERT_TRUE(reg.SetString(u"HKEY_CLASSES_ROOT\\CLSID\\{X}\\InprocServer32", u"ThreadingModel", u"Apartment"));
  EXPECT_EQ(reg.GetString(u"HKLM\\Software\\Classes\\CLSID\\{X}\\InprocServer32", u"ThreadingModel"), u"Apartment");
  EXPECT_EQ(reg.GetString(u"HKCR\\clsid\\{x}\\InprocServer32", u"ThreadingModel"), u"Apartment");
  ASSERT_TRUE(reg.DeleteKey(u"HKCR\\CLSID"));
  EXPECT_FALSE(reg.KeyExists(u"HKLM\\Software\\Classes\\CLSID"));
  EXPECT_TRUE(reg.KeyExists(u"HKLM\\Software\\Classes"));
}

TEST(Registry, DeleteValueAndKey) {
  TempRoot root;
  Registry reg = Registry::Default();
  ASSERT_TRUE(reg.SetDword(kPrinter, u"Log", 1));
  ASSERT_TRUE(reg.DeleteValue(kPrinter, u"LOG"));
  EXPECT_FALSE(reg.GetDword(kPrinter, u"Log"));
  EXPECT_TRUE(reg.DeleteValue(kPrinter, u"NotThere"));  // nothing to do is not a failure
  ASSERT_TRUE(reg.DeleteKey(u"HKLM\\Software\\OLEforRetail"));
  EXPECT_FALSE(reg.KeyExists(kPrinter));
}

// Two processes each write their own values many times; afterwards every value is there.
TEST(Registry, ConcurrentWritersInTwoProcessesLoseNothing) {
  TempRoot root;
  constexpr int kWrites = 150;
  pid_t pids[2];
  for (int p = 0; p < 2; ++p) {
    pids[p] = fork();
    ASSERT_GE(pids[p], 0);
    if (pids[p] == 0) {
      Registry reg = Registry::Default();
      int bad = 0;
      for (int i = 0; i < kWrites; ++i) {
        std::u16string name = u"p" + std::u16string(1, char16_t(u'0' + p)) + u"_";
        for (char c : std::to_string(i)) name.push_back(static_cast<char16_t>(c));
        if (!reg.SetDword(u"HKLM\\Software\\Race", name, static_cast<uint32_t>(i + 1000 * p))) ++bad;
      }
      _exit(bad == 0 ? 0 : 1);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Registry reg = Registry::Default();
  EXPECT_EQ(reg.EnumValueNames(u"HKLM\\Software\\Race").size(), 2u * kWrites);
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < kWrites; ++i) {
      std::u16string name = u"p" + std::u16string(1, char16_t(u'0' + p)) + u"_";
      for (char c : std::to_string(i)) name.push_back(static_cast<char16_t>(c));
      EXPECT_EQ(reg.GetDword(u"HKLM\\Software\\Race", name), static_cast<uint32_t>(i + 1000 * p));
    }
}

// Threads of one process exclude each other through the same lock file; readers meanwhile
// always see a complete store.
TEST(Registry, ConcurrentThreadsLoseNothing) {
  TempRoot root;
  constexpr int kThreads = 3, kWrites = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      Registry reg = Registry::Default();
      for (int i = 0; i < kWrites; ++i)
        if (!reg.SetDword(u"HKLM\\Software\\Threads", u"t" + std::u16string(1, char16_t(u'0' + t)) + u"_" +
                                                           std::u16string(1, char16_t(u'a' + i)),
                          static_cast<uint32_t>(i)))
          ++failures;
    });
  std::thread reader([&] {
    Registry reg = Registry::Default();
    for (int i = 0; i < 50; ++i)
      if (reg.KeyExists(u"HKLM\\Software\\Threads") && reg.EnumValueNames(u"HKLM\\Software\\Threads").empty()) ++failures;
  });
  for (auto& th : threads) th.join();
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Registry::Default().EnumValueNames(u"HKLM\\Software\\Threads").size(), size_t(kThreads * kWrites));
}

// A writer killed at any moment of a large write leaves a complete store behind: either the
// previous file or the new one, never a torn one.
TEST(Registry, WriterKilledMidWriteLeavesReadableFile) {
  TempRoot root;
  Registry reg = Registry::Default();
  ASSERT_TRUE(reg.SetString(u"HKLM\\Software\\Stable", u"Marker", u"present"));
  for (int round = 0; round < 12; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Registry w = Registry::Default();
      const std::u16string big(300000, static_cast<char16_t>(u'a' + round % 26));
      for (int i = 0;; ++i) w.SetString(u"HKLM\\Software\\Big", u"Blob" + std::u16string(1, char16_t(u'0' + i % 4)), big);
    }
    usleep(static_cast<useconds_t>(2000 + round * 3000));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    Registry fresh(root.Path("registry.reg"));
    EXPECT_EQ(fresh.GetString(u"HKLM\\Software\\Stable", u"Marker"), u"present") << "round " << round;
  }
  // The lock died with the writer: the next write goes through and the leftover temporary
  // file does not disturb it.
  ASSERT_TRUE(reg.SetString(u"HKLM\\Software\\Stable", u"After", u"yes"));
  EXPECT_EQ(Registry(root.Path("registry.reg")).GetString(u"HKLM\\Software\\Stable", u"After"), u"yes");
}

TEST(Registry, LeftoverTemporaryFileIsHarmless) {
  TempRoot root;
  Registry reg = Registry::Default();
  ASSERT_TRUE(reg.SetDword(kPrinter, u"Log", 1));
  root.Write("registry.reg.tmp", "Windows Registry Editor Version 5.00\n[HKLM\\Software\\Torn");
  EXPECT_EQ(reg.GetDword(kPrinter, u"Log"), 1u);
  ASSERT_TRUE(reg.SetDword(kPrinter, u"Log", 2));
  EXPECT_EQ(Registry(root.Path("registry.reg")).GetDword(kPrinter, u"Log"), 2u);
}

TEST(Registry, UnreadableStoreIsNeverOverwritten) {
  TempRoot root;
  root.Write("registry.reg", "garbage that is not a registry file\n");
  Registry reg = Registry::Default();
  EXPECT_FALSE(reg.SetDword(kPrinter, u"Log", 1));
  EXPECT_EQ(root.Read("registry.reg"), "garbage that is not a registry file\n");
}

TEST(Registry, LockFileIsBesideTheStoreAndNotReplaced) {
  TempRoot root;
  Registry reg = Registry::Default();
  EXPECT_EQ(reg.File(), root.Path("registry.reg"));
  EXPECT_EQ(reg.LockFile(), root.Path("registry.lock"));
  ASSERT_TRUE(reg.SetDword(kPrinter, u"Log", 1));
  struct stat a {}, b {};
  ASSERT_EQ(stat(root.Path("registry.lock").c_str(), &a), 0);
  ASSERT_TRUE(reg.SetDword(kPrinter, u"Log", 2));
  ASSERT_EQ(stat(root.Path("registry.lock").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST(Registry, ReadersSeeWritesOfOtherHandles) {
  TempRoot root;
  Registry a = Registry::Default(), b = Registry::Default();
  for (uint32_t i = 0; i < 20; ++i) {
    ASSERT_TRUE(a.SetDword(kPrinter, u"Counter", i));
    EXPECT_EQ(b.GetDword(kPrinter, u"Counter"), i);
  }
}

TEST(ConfigRoot, ComesFromTheEnvironment) {
  TempRoot root;
  EXPECT_EQ(krv::ConfigRoot(), root.Dir());
  EXPECT_EQ(krv::DefaultInstallDir(), root.Dir() + "/install");
  unsetenv("OPOS_ROOT");
  EXPECT_EQ(krv::ConfigRoot(), "/var/lib/opos");
  setenv("OPOS_ROOT", root.Dir().c_str(), 1);
}

TEST(ConfigRoot, InstallDirAndAnsiCodePageFromServiceInfo) {
  TempRoot root;
  const unsigned before = krv::AnsiCodePage();
  EXPECT_EQ(krv::InstallDir(), root.Dir() + "/install");
  EXPECT_EQ(krv::LoadAnsiCodePageFromRegistry(), 1252u);
  Registry reg = Registry::Default();
  ASSERT_TRUE(reg.SetString(krv::kServiceInfoKey, u"Installdir", u"/opt/korvane\\opos\\"));
  ASSERT_TRUE(reg.SetDword(krv::kServiceInfoKey, u"AnsiCodePage", 1251));
  EXPECT_EQ(krv::InstallDir(), "/opt/korvane/opos");
  if (krv::IsCodePageSupported(1251)) {
    EXPECT_EQ(krv::LoadAnsiCodePageFromRegistry(), 1251u);
    EXPECT_EQ(krv::AnsiCodePage(), 1251u);
  }
  // A page without conversion tables falls back to 1252.
  ASSERT_TRUE(reg.SetDword(krv::kServiceInfoKey, u"AnsiCodePage", 12345));
  EXPECT_EQ(krv::LoadAnsiCodePageFromRegistry(), 1252u);
  krv::SetAnsiCodePage(before);
}

TEST(ConfigRoot, PortNamesResolveToDeviceNodes) {
  TempRoot root;
  struct Case {
    const char* port;
    const char* device;
  };
  const Case cases[] = {
      {"COM1", "/dev/ttyS0"}, {"com3", "/dev/ttyS2"}, {"\\\\.\\COM10", "/dev/ttyS9"}, {"LPT1", "/dev/lp0"},
      {"lpt2", "/dev/lp1"},   {"COM0", ""},           {"COM", ""},                    {"COMX", ""},
      {"COM3/../x", ""},      {"USB001", ""},         {"COM01", ""},                  {"COM257", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(krv::ResolvePortDevice(c.port), c.device) << c.port;
  ASSERT_EQ(mkdir(root.Path("dosdevices").c_str(), 0755), 0);
  ASSERT_EQ(symlink("/dev/ttyUSB0", root.Path("dosdevices/com3").c_str()), 0);
  ASSERT_EQ(symlink("../pty7", root.Path("dosdevices/lpt1").c_str()), 0);
  EXPECT_EQ(krv::ResolvePortDevice("COM3"), "/dev/ttyUSB0");
  EXPECT_EQ(krv::ResolvePortDevice("LPT1"), root.Dir() + "/dosdevices/../pty7");
  EXPECT_EQ(krv::ResolvePortDevice("COM4"), "/dev/ttyS3");
}

}  // namespace
