// krv-reg, run as a separate process on a temporary store.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

#include "TempRoot.h"
#include "platform/Registry.h"

namespace {

int RunTool(const std::string& args, std::string* out = nullptr) {
  FILE* p = popen((std::string(KRV_REG_TOOL) + " " + args + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  int st = pclose(p);
  if (out) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(RegTool, ImportQueryExportDelete) {
  TempRoot root;
  root.Write("in.reg", Utf16LeWithBom(u"Windows Registry Editor Version 5.00\r\n\r\n"
                                      u"[HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\CashDrawer\\Drawer1]\r\n"
                                      u"\"Port\"=\"COM4\"\r\n\"Log\"=dword:00000000\r\n"));
  std::string out;
  ASSERT_EQ(RunTool("import '" + root.Path("in.reg") + "'", &out), 0) << out;
  ASSERT_EQ(RunTool("query 'HKLM\\Software\\OLEforRetail\\ServiceOPOS\\CashDrawer\\drawer1' Port", &out), 0);
  EXPECT_NE(out.find("COM4"), std::string::npos);
  EXPECT_EQ(RunTool("query 'HKLM\\Software\\OLEforRetail\\ServiceOPOS\\CashDrawer\\drawer1' Missing"), 3);
  ASSERT_EQ(RunTool("set 'HKLM\\Software\\X' Count --dword 0x10"), 0);
  EXPECT_EQ(krv::Registry::Default().GetDword(u"HKLM\\Software\\X", u"Count"), 16u);
  EXPECT_EQ(RunTool("set 'HKLM\\Software\\X' Count --dword -1"), 2);
  ASSERT_EQ(RunTool("export '" + root.Path("out.reg") + "' 'HKLM\\Software\\OLEforRetail'"), 0);
  const std::string text = root.Read("out.reg");
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\CashDrawer\\Drawer1]"), std::string::npos);
  EXPECT_EQ(text.find("Software\\X"), std::string::npos);
  ASSERT_EQ(RunTool("delete 'HKLM\\Software\\OLEforRetail'"), 0);
  EXPECT_FALSE(krv::Registry::Default().KeyExists(u"HKLM\\Software\\OLEforRetail"));
  EXPECT_EQ(RunTool("bogus"), 2);
  EXPECT_EQ(RunTool("--help", &out), 0);
  EXPECT_NE(out.find("import"), std::string::npos);
}

}  // namespace
