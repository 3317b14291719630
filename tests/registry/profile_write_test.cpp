// Rewriting one key of an INF file: every other byte, the encoding and the line ends stay.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "AsOtherUser.h"
#include "TempRoot.h"
#include "platform/Bstr.h"
#include "platform/Profile.h"

namespace {

// Texts are written with "\n"; each case runs with LF and CRLF line ends.
struct WriteCase {
  const char* what;
  const char* before;
  const char16_t* section;
  const char16_t* key;
  const char16_t* value;
  const char* after;
};

const WriteCase kCases[] = {
    {"value replaced, blanks kept", "; ranges\n[SETUP]\nCOMRange = 1-16 \nLPTRange=1-3\n", u"SETUP", u"COMRange", u"10",
     "; ranges\n[SETUP]\nCOMRange = 10 \nLPTRange=1-3\n"},
    {"names compare case-insensitively", "[Setup]\ncomrange=1-16\n", u"SETUP", u"COMRANGE", u"20", "[Setup]\ncomrange=20\n"},
    {"quotes kept", "[A]\nName=\"old\"\n", u"A", u"Name", u"new one", "[A]\nName=\"new one\"\n"},
    {"first of two keys, the one reads return", "[A]\nk=1\nk=2\n", u"A", u"k", u"9", "[A]\nk=9\nk=2\n"},
    {"comment with the key untouched", "[A]\n;k=1\nk=2\n", u"A", u"k", u"3", "[A]\n;k=1\nk=3\n"},
    {"same key in another section untouched", "[B]\nk=1\n[A]\nk=2\n", u"A", u"k", u"3", "[B]\nk=1\n[A]\nk=3\n"},
    {"missing key after the section's last entry", "[A]\nx=1\n; note\n\n[B]\ny=2\n", u"A", u"z", u"3",
     "[A]\nx=1\nz=3\n; note\n\n[B]\ny=2\n"},
    {"missing key in an empty section", "[A]\n[B]\ny=2\n", u"A", u"z", u"3", "[A]\nz=3\n[B]\ny=2\n"},
    {"missing key, last line without line end", "[A]\nx=1", u"A", u"y", u"2", "[A]\nx=1\ny=2\n"},
    {"missing section appended", "[A]\nx=1\n", u"SPECIAL", u"FindAvailablePort", u"0", "[A]\nx=1\n[SPECIAL]\nFindAvailablePort=0\n"},
    {"missing section, no line end at the end", "[A]\nx=1", u"B", u"y", u"2", "[A]\nx=1\n[B]\ny=2\n"},
    {"non-ASCII value", "[A]\nName=Kasse\n", u"A", u"Name", u"\u00d6lkasse \u0416", "[A]\nName=\u00d6lkasse \u0416\n"},
    {"empty value", "[A]\nx=1\n", u"A", u"x", u"", "[A]\nx=\n"},
};

std::string WithLineEnds(const char* text, const std::string& eol) {
  std::string r;
  for (const char* p = text; *p; ++p) r += *p == '\n' ? eol : std::string(1, *p);
  return r;
}

TEST(ProfileWrite, RewritesOneValueInEveryEncodingAndLineEnd) {
  struct Encoding {
    const char* name;
    std::string (*encode)(const std::string& utf8);
  };
  const Encoding encodings[] = {
      {"UTF-8", [](const std::string& s) { return s; }},
      {"UTF-8 with BOM", [](const std::string& s) { return "\xEF\xBB\xBF" + s; }},
      {"UTF-16LE with BOM", [](const std::string& s) { return Utf16LeWithBom(krv::Utf8ToU16(s)); }},
  };
  TempRoot root;
  const std::string file = root.Path("setup.inf");
  for (const auto& enc : encodings) {
    for (const std::string eol : {"\n", "\r\n"}) {
      for (const auto& c : kCases) {
        const std::string where = std::string(enc.name) + (eol == "\n" ? " LF: " : " CRLF: ") + c.what;
        root.Write("setup.inf", enc.encode(WithLineEnds(c.before, eol)));
        ASSERT_TRUE(krv::WritePrivateProfileString(file, c.section, c.key, c.value)) << where;
        EXPECT_EQ(root.Read("setup.inf"), enc.encode(WithLineEnds(c.after, eol))) << where;
        EXPECT_EQ(krv::GetPrivateProfileString(file, c.section, c.key, u"?"), c.value) << where;
      }
    }
  }
}

TEST(ProfileWrite, AnsiFileStaysInTheCodePage) {
  TempRoot root;
  const std::string file = root.Path("dev.inf");
  root.Write("dev.inf", "[A]\r\nDesc=Caf\xE9\r\nName=x\r\n");  // not UTF-8: the ANSI code page (1252)
  ASSERT_TRUE(krv::WritePrivateProfileString(file, u"A", u"Name", u"M\u00fcller"));
  EXPECT_EQ(root.Read("dev.inf"), "[A]\r\nDesc=Caf\xE9\r\nName=M\xFCller\r\n");
  // A character the page lacks would be stored as "?": refused, file unchanged.
  EXPECT_FALSE(krv::WritePrivateProfileString(file, u"A", u"Name", u"\u0416"));
  EXPECT_EQ(root.Read("dev.inf"), "[A]\r\nDesc=Caf\xE9\r\nName=M\xFCller\r\n");
}

TEST(ProfileWrite, RefusalsChangeNothingAndAreLogged) {
  struct Case {
    const char* what;
    const char16_t* section;
    const char16_t* key;
    const char16_t* value;
  };
  const Case cases[] = {
      {"line break in the value", u"A", u"x", u"1\r\n[B]"},
      {"\"]\" in the section", u"A]", u"x", u"1"},
      {"\"=\" in the key", u"A", u"x=y", u"1"},
      {"empty key", u"A", u" ", u"1"},
      {"empty section", u"", u"x", u"1"},
  };
  TempRoot root;
  const std::string file = root.Path("setup.inf");
  root.Write("setup.inf", "[A]\r\nx=0\r\n");
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    std::string why;
    EXPECT_FALSE(krv::WritePrivateProfileString(file, c.section, c.key, c.value, &why)) << c.what;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(why.empty()) << c.what;
    EXPECT_NE(log.find(file), std::string::npos) << c.what << ": " << log;
    EXPECT_EQ(root.Read("setup.inf"), "[A]\r\nx=0\r\n") << c.what;
  }
}

TEST(ProfileWrite, MissingFileIsNotCreated) {
  TempRoot root;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(krv::WritePrivateProfileString(root.Path("setup.inf"), u"SETUP", u"COMRange", u"10"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("no such file"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(root.Path("setup.inf")));
}

TEST(ProfileWrite, UnwritableFileIsLeftAlone) {
  TempRoot root;
  const std::string file = root.Path("setup.inf");
  root.Write("setup.inf", "[SETUP]\r\nCOMRange=1-16\r\n");
  ASSERT_EQ(::chmod(root.Dir().c_str(), 0777), 0);  // only the file itself is read-only
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  EXPECT_TRUE(RunUnprivileged([&] {
    testing::internal::CaptureStderr();
    const bool wrote = krv::WritePrivateProfileString(file, u"SETUP", u"COMRange", u"10");
    const std::string log = testing::internal::GetCapturedStderr();
    return !wrote && log.find("not writable") != std::string::npos;
  }));
  EXPECT_EQ(root.Read("setup.inf"), "[SETUP]\r\nCOMRange=1-16\r\n");
}

TEST(ProfileWrite, ReplacementKeepsTheFileMode) {
  TempRoot root;
  const std::string file = root.Path("setup.inf");
  root.Write("setup.inf", "[SETUP]\r\nCOMRange=1-16\r\n");
  ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
  const mode_t old = ::umask(077);
  const bool wrote = krv::WritePrivateProfileString(file, u"SETUP", u"COMRange", u"10");
  ::umask(old);
  ASSERT_TRUE(wrote);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
}

}  // namespace
