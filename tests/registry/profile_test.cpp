// Private-profile (INF) reads and the path helpers.
#include <gtest/gtest.h>

#include "TempRoot.h"
#include "platform/Bstr.h"
#include "platform/Profile.h"

namespace {

const char kInf[] =
    "; KORVANE receipt printer\r\n"
    "[POSPRINTER]\r\n"
    "CharacterSet = 437 \r\n"
    "RecLineCharsList=42,56\r\n"
    "Empty=\r\n"
    "Quoted=\"  spaced  \"\r\n"
    "Negative=-12\r\n"
    "Trailing=12abc\r\n"
    "Text=abc\r\n"
    ";Commented=1\r\n"
    "Dup=first\r\n"
    "Dup=second\r\n"
    "\r\n"
    "[ SpecialFunc ]\r\n"
    "CUTPAUSE=1\r\n"
    "novalue line\r\n"
    "[DESCRIPTION]\r\n"
    "VersionDescription=KORVANE OPOS 1.14.2 \xC3\xA9\r\n";

struct StringCase {
  const char16_t* section;
  const char16_t* key;
  const char16_t* def;
  const char16_t* expected;
};

TEST(Profile, StringReadsFollowPrivateProfileRules) {
  TempRoot root;
  root.Write("dev.inf", kInf);
  const StringCase cases[] = {
      {u"POSPRINTER", u"CharacterSet", u"x", u"437"},            // trimmed
      {u"posprinter", u"CHARACTERSET", u"x", u"437"},            // case-insensitive
      {u"POSPRINTER", u"Empty", u"dflt", u""},                   // present but empty: no default
      {u"POSPRINTER", u"Missing", u"dflt", u"dflt"},             // missing key: default
      {u"NoSection", u"CharacterSet", u"dflt", u"dflt"},         // missing section: default
      {u"POSPRINTER", u"Quoted", u"", u"  spaced  "},            // one pair of quotes removed
      {u"POSPRINTER", u"Commented", u"dflt", u"dflt"},           // comment lines are not keys
      {u"POSPRINTER", u"Dup", u"", u"first"},                    // the first occurrence wins
      {u"SPECIALFUNC", u"cutpause", u"", u"1"},                  // blanks around a section name
      {u"DESCRIPTION", u"VersionDescription", u"", u"KORVANE OPOS 1.14.2 \u00e9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(krv::GetPrivateProfileString(root.Path("dev.inf"), c.section, c.key, c.def), c.expected)
        << krv::U16ToUtf8(c.key);
}

TEST(Profile, IntReadsLeadingDecimalDigits) {
  TempRoot root;
  root.Write("dev.inf", kInf);
  const std::string f = root.Path("dev.inf");
  EXPECT_EQ(krv::GetPrivateProfileInt(f, u"POSPRINTER", u"CharacterSet", 7), 437);
  EXPECT_EQ(krv::GetPrivateProfileInt(f, u"POSPRINTER", u"Negative", 7), -12);
  EXPECT_EQ(krv::GetPrivateProfileInt(f, u"POSPRINTER", u"Trailing", 7), 12);
  EXPECT_EQ(krv::GetPrivateProfileInt(f, u"POSPRINTER", u"Text", 7), 0);
  EXPECT_EQ(krv::GetPrivateProfileInt(f, u"POSPRINTER", u"RecLineCharsList", 7), 42);
  EXPECT_EQ(krv::GetPrivateProfileInt(f, u"POSPRINTER", u"Missing", 7), 7);
  EXPECT_TRUE(krv::ProfileKeyExists(f, u"posprinter", u"empty"));
  EXPECT_FALSE(krv::ProfileKeyExists(f, u"posprinter", u"missing"));
}

TEST(Profile, MissingFileReadsAsEmpty) {
  TempRoot root;
  const std::string f = root.Path("none.inf");
  EXPECT_EQ(krv::GetPrivateProfileString(f, u"A", u"B", u"dflt"), u"dflt");
  EXPECT_EQ(krv::GetPrivateProfileInt(f, u"A", u"B", -1), -1);
  EXPECT_TRUE(krv::GetProfileSectionNames(f).empty());
}

TEST(Profile, Utf16FileWithBomIsRead) {
  TempRoot root;
  root.Write("u16.inf", Utf16LeWithBom(u"[Models]\r\nName=Dr\u00fccker \u20ac\r\nWidth=576\r\n"));
  const std::string f = root.Path("u16.inf");
  EXPECT_EQ(krv::GetPrivateProfileString(f, u"models", u"name", u""), u"Dr\u00fccker \u20ac");
  EXPECT_EQ(krv::GetPrivateProfileInt(f, u"MODELS", u"WIDTH", 0), 576);
}

TEST(Profile, SectionAndKeyLists) {
  TempRoot root;
  root.Write("dev.inf", kInf);
  const std::string f = root.Path("dev.inf");
  EXPECT_EQ(krv::GetProfileSectionNames(f), (std::vector<std::u16string>{u"POSPRINTER", u"SpecialFunc", u"DESCRIPTION"}));
  EXPECT_EQ(krv::GetProfileKeys(f, u"specialfunc"), std::vector<std::u16string>{u"CUTPAUSE"});
  EXPECT_EQ(krv::GetProfileKeys(f, u"POSPRINTER").size(), 8u);  // Dup once
}

TEST(Paths, SplitOnEitherSeparatorJoinWithSlash) {
  struct Case {
    const char* in;
    const char* parent;
  };
  const Case parents[] = {
      {"C:\\Program Files\\KORVANE\\pos.inf", "C:/Program Files/KORVANE"},
      {"/var/lib/opos/install/pos.inf", "/var/lib/opos/install"},
      {"/var/lib/opos\\install/pos.inf", "/var/lib/opos/install"},
      {"pos.inf", ""},
      {"/pos.inf", "/"},
  };
  for (const auto& c : parents) EXPECT_EQ(krv::ParentPath(c.in), c.parent) << c.in;
  EXPECT_EQ(krv::JoinPath("/var/lib/opos/install", "setup.inf"), "/var/lib/opos/install/setup.inf");
  EXPECT_EQ(krv::JoinPath("/var/lib/opos/install/", "\\setup.inf"), "/var/lib/opos/install/setup.inf");
  EXPECT_EQ(krv::JoinPath("C:\\OPOS", "Log\\a.log"), "C:/OPOS/Log/a.log");
  EXPECT_EQ(krv::JoinPath("", "setup.inf"), "setup.inf");
  EXPECT_EQ(krv::JoinPath("/", "x"), "/x");
  EXPECT_EQ(krv::NormalizeSeparators("a\\b/c\\"), "a/b/c/");
}

}  // namespace
