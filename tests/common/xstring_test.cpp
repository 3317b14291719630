// Strings, string lists: formatting, substrings, parsing, splitting, conversions, wiping, locking.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/XString.h"
#include "platform/CodePage.h"

namespace {

std::u16string U(const XStringW& s) { return s.ToStd(); }

// --- formatting ---------------------------------------------------------------------------

TEST(XStringFormat, StringObjectsOfBothWidthsAppendTheirText) {
  XStringW wide = W("wide");
  XStringA narrow("narrow");
  EXPECT_EQ(U(XStringW::Formatted("[%@|%@]", wide, narrow)), u"[wide|narrow]");
  EXPECT_EQ(XStringA::Formatted("[%@|%@]", wide, narrow).ToStd(), "[wide|narrow]");
  // A wide format string works too.
  EXPECT_EQ(U(XStringW::Formatted(u"<%@>", wide)), u"<wide>");
}

TEST(XStringFormat, NonAsciiTextCrossesWidthsThroughUtf8) {
  XStringW euro = W("\xE2\x82\xAC 5");  // "€ 5"
  EXPECT_EQ(U(euro), u"\u20AC 5");
  EXPECT_EQ(XStringA::Formatted("%@", euro).ToStd(), "\xE2\x82\xAC 5");
  EXPECT_EQ(U(XStringW::Formatted("\xC3\xA9=%s", "\xC3\xA9")), u"\u00E9=\u00E9");
}

struct FormatCase {
  const char* name;
  std::string expected;
  XStringA actual;
};

TEST(XStringFormat, ConversionsBehaveAsDocumented) {
  const char* nullText = nullptr;
  const std::vector<FormatCase> cases = {
      {"text with width is not padded", "[abc]", XStringA::Formatted("[%10s]", "abc")},
      {"wide text into narrow", "[abc]", XStringA::Formatted("[%s]", u"abc")},
      {"null text appends nothing", "[]", XStringA::Formatted("[%s]", nullText)},
      {"zero padded width pads", "00042", XStringA::Formatted("%05d", 42)},
      {"left aligned", "42   |", XStringA::Formatted("%-5d|", 42)},
      {"char 0x41 is A", "A", XStringA::Formatted("%c", 0x41)},
      {"char ignores width", "A", XStringA::Formatted("%5c", 'A')},
      {"hex lower and upper", "ff FF", XStringA::Formatted("%x %X", 255, 255)},
      {"hex of -1 is 32-bit", "ffffffff", XStringA::Formatted("%x", -1)},
      {"hex of 64-bit value", "123456789", XStringA::Formatted("%llx", 0x123456789LL)},
      {"size letters do not change int width", "ffffffff", XStringA::Formatted("%lx", -1)},
      {"short size letter truncates", "-1", XStringA::Formatted("%hd", 65535)},
      {"unsigned and octal", "4294967295 17", XStringA::Formatted("%u %o", -1, 15)},
      {"double fixed", "3.14", XStringA::Formatted("%.2f", 3.14159)},
      {"double general", "1e+06", XStringA::Formatted("%g", 1e6)},
      {"integer given to %f", "2.0", XStringA::Formatted("%.1f", 2)},
      {"conversion without argument appends nothing", "a=1 b=", XStringA::Formatted("a=%d b=%d", 1)},
      {"no argument for %@", "x=", XStringA::Formatted("x=%@")},
      {"number given to %s appends nothing", "[]", XStringA::Formatted("[%s]", 5)},
      {"text given to %d appends nothing", "[]", XStringA::Formatted("[%d]", "5")},
      {"star width never reads an argument", "[7]", XStringA::Formatted("[%*d]", 7)},
      {"unterminated conversion is dropped", "50", XStringA::Formatted("50%")},
      {"%% is gathered, not an escape", "1005", XStringA::Formatted("100%% %d", 5)},
      {"pointer formats as hex", "10", XStringA::Formatted("%x", reinterpret_cast<int*>(0x10))},
      {"std strings", "a-b", XStringA::Formatted("%s-%s", std::string("a"), std::u16string(u"b"))},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual.ToStd(), c.expected) << c.name;
}

TEST(XStringFormat, NumericOutputIsLimitedTo255Characters) {
  EXPECT_EQ(XStringA::Formatted("%300d", 1).GetLength(), 255);
  EXPECT_EQ(XStringA::Formatted("%.400f", 1.0).GetLength(), 255);
  EXPECT_EQ(XStringW::Formatted("%0999999999d", 1).GetLength(), 255);
}

TEST(XStringFormat, FormatReplacesAndAppendFormatAppends) {
  XStringW s = W("old");
  s.Format("%d", 1);
  EXPECT_EQ(U(s), u"1");
  s.AppendFormat(u"+%d", 2);
  EXPECT_EQ(U(s), u"1+2");
}

TEST(XStringFormat, StringMayBeFormattedFromItself) {
  XStringW s = W("abc");
  s.Format("[%@|%@]", s, s);
  EXPECT_EQ(U(s), u"[abc|abc]");
}

TEST(XStringFormat, WideCharacterBeyondBmpBecomesSurrogatePair) {
  EXPECT_EQ(U(XStringW::Formatted("%c", 0x1F600)), u"\U0001F600");
}

// --- substrings, search, edit ---------------------------------------------------------------

TEST(XStringEdit, SubstringsClipToTheString) {
  XStringA s("klmnop");
  EXPECT_EQ(s.Mid(2, 0).ToStd(), "mnop");
  EXPECT_EQ(s.Mid(2, 2).ToStd(), "mn");
  EXPECT_EQ(s.Mid(2, 100).ToStd(), "mnop");
  EXPECT_EQ(s.Mid(3, -1).ToStd(), "klmnop");
  EXPECT_EQ(s.Mid(6, 1).ToStd(), "");
  EXPECT_EQ(s.MidEnd(1, 3).ToStd(), "lm");
  EXPECT_EQ(s.MidEnd(1, -1).ToStd(), "lmnop");
  EXPECT_EQ(s.MidEnd(4, 2).ToStd(), "");
  EXPECT_EQ(XStringA("abc").Left(10).ToStd(), "abc");
  EXPECT_EQ(XStringA("abc").Left(0).ToStd(), "");
  EXPECT_EQ(XStringA("abc").Left(-3).ToStd(), "");
  EXPECT_EQ(XStringA("abc").Right(2).ToStd(), "bc");
  EXPECT_EQ(XStringA("abc").Right(9).ToStd(), "abc");
}

TEST(XStringEdit, FindAndStartsWith) {
  XStringW s = W("abcabc");
  EXPECT_EQ(s.Find(u"bc"), 1);
  EXPECT_EQ(s.Find(u"bc", 2), 4);
  EXPECT_EQ(s.Find(u"x"), -1);
  EXPECT_EQ(s.Find(u""), -1);
  EXPECT_EQ(s.Find(u"bc", 99), -1);
  EXPECT_EQ(s.Find(u'c', 3), 5);
  EXPECT_TRUE(s.StartsWith(u"abc"));
  EXPECT_FALSE(s.StartsWith(u"abcabcd"));
}

TEST(XStringEdit, ReplaceScansOnBehindEachReplacement) {
  XStringA s("aaa");
  EXPECT_EQ(s.Replace("a", "aa"), 3);
  EXPECT_EQ(s.ToStd(), "aaaaaa");
  XStringA same("x.y.z");
  EXPECT_EQ(same.Replace(".", "."), 0);  // terminates, unchanged
  EXPECT_EQ(same.ToStd(), "x.y.z");
  EXPECT_EQ(same.Replace("", "-"), 0);
  EXPECT_EQ(same.Replace(".", ""), 2);
  EXPECT_EQ(same.ToStd(), "xyz");
  XStringA empty;
  EXPECT_EQ(empty.Replace("a", "b"), 0);
}

TEST(XStringEdit, DeleteInsertSetAtGetAt) {
  XStringA s("abcdef");
  EXPECT_EQ(s.Delete(1, 2), 4);
  EXPECT_EQ(s.ToStd(), "adef");
  EXPECT_EQ(s.Delete(2, 100), 2);
  EXPECT_EQ(s.ToStd(), "ad");
  // The freed tail reads as zero.
  EXPECT_EQ(s.GetBuffer()[2], 0);
  EXPECT_EQ(s.GetBuffer()[3], 0);
  EXPECT_EQ(s.Insert(1, 'X'), 3);
  EXPECT_EQ(s.Insert(3, 'Y'), 4);
  EXPECT_EQ(s.Insert(9, 'Z'), 4);  // ignored beyond the end
  EXPECT_EQ(s.ToStd(), "aXdY");
  s.SetAt(0, 'b');
  s.SetAt(4, 'q');  // ignored
  EXPECT_EQ(s.ToStd(), "bXdY");
  EXPECT_EQ(s.GetAt(1), 'X');
  EXPECT_EQ(s.GetAt(4), 0);
  EXPECT_EQ(s.GetAt(-1), 0);
}

TEST(XStringEdit, TrimCaseReverse) {
  XStringA s(" \t\r\n ab C\v\f");
  s.Trim();
  EXPECT_EQ(s.ToStd(), "ab C");
  EXPECT_EQ(XStringA("AbZ\xC4").MakeLower().ToStd(), "abz\xC4");
  EXPECT_EQ(XStringA("aBz").MakeUpper().ToStd(), "ABZ");
  EXPECT_EQ(XStringA("abc").Reverse().ToStd(), "cba");
  EXPECT_EQ(U(W("a\xF0\x9F\x98\x80z").Reverse()), u"z\U0001F600a");
}

TEST(XStringEdit, CompareExactAndWithoutCase) {
  XStringA s("Hello");
  EXPECT_EQ(s.Compare("Hello"), 0);
  EXPECT_LT(s.Compare("Hellp"), 0);
  EXPECT_GT(s.Compare("Hell"), 0);
  EXPECT_EQ(s.CompareNoCase("hELLO"), 0);
  EXPECT_NE(s.CompareNoCase("hELL"), 0);
  EXPECT_EQ(XStringA().Compare(nullptr), 0);
  EXPECT_TRUE(W("a") == W("a"));
  EXPECT_TRUE(W("a") < W("b"));
}

// --- parsing --------------------------------------------------------------------------------

TEST(XStringParse, NumbersAndHexText) {
  struct Case {
    const char* text;
    long toInt;
    long toUnsigned;
    bool isNumber;
  };
  const Case cases[] = {
      {"12a", -1, -1, false}, {"", -1, -1, true},   {"-5", -5, -1, true},  {"42", 42, 42, true},
      {"-", -1, -1, true},    {"0", 0, 0, true},    {" 1", -1, -1, false}, {"1-", -1, -1, false},
      {"99999999999999999999999", -1, -1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(XStringA(c.text).ToInt(), c.toInt) << c.text;
    EXPECT_EQ(XStringA(c.text).ToUnsigned(), c.toUnsigned) << c.text;
    EXPECT_EQ(XStringA(c.text).IsNumber(), c.isNumber) << c.text;
    EXPECT_EQ(XStringW::FromUtf8(c.text).ToInt(), c.toInt) << c.text;
  }
  struct HexCase {
    const char* text;
    bool hex;
  };
  const HexCase hex[] = {{"1B 40", true}, {"1B4", false}, {"   ", false}, {"", false},
                         {"1b4A", true},  {"1G", false},  {" 0a ", true}};
  for (const auto& c : hex) EXPECT_EQ(XStringA(c.text).IsHexText(), c.hex) << c.text;
  EXPECT_EQ(XStringA("x").WithNewLine().ToStd(), "x\r\n");
}

// --- split ----------------------------------------------------------------------------------

std::vector<std::string> Tokens(const XStringAList& list) {
  std::vector<std::string> v;
  for (int i = 0; i < list.GetCount(); ++i) v.push_back(list.GetAt(i).ToStd());
  return v;
}

TEST(XStringSplit, TokensFollowTheEmptyTokenRule) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    const char* delimiters;
    bool skipEmpty;
    bool appendDelimiter;
    V expected;
  };
  const Case cases[] = {
      {"a,,b", ",", false, false, V{"a", "", "b"}},
      {"a,,b", ",", true, false, V{"a", "b"}},
      {"a,", ",", false, false, V{"a", ""}},
      {"a,", ",", true, false, V{"a"}},
      {"", ",", false, false, V{}},
      {"abc", "", false, false, V{"abc"}},
      {"a;b,c", ",;", true, false, V{"a", "b", "c"}},
      {"l1\nl2\nrest", "\n", true, true, V{"l1\n", "l2\n", "rest"}},
      {"l1\n\n", "\n", false, true, V{"l1\n", "\n", ""}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Tokens(XStringA(c.text).Split(c.delimiters, c.skipEmpty, c.appendDelimiter)), c.expected)
        << c.text;
  XStringWList w = W("x y").Split(u" ", true);
  ASSERT_EQ(w.GetCount(), 2);
  EXPECT_EQ(U(w.GetAt(1)), u"y");
}

// --- lists ----------------------------------------------------------------------------------

TEST(XStringList, AccessCopyAndSearch) {
  XStringAList list;
  list.Add(XStringA("One"));
  list.Add(XStringA("two"));
  EXPECT_EQ(list.IndexOf("one", true), 0);
  EXPECT_EQ(list.IndexOf("one", false), -1);
  EXPECT_EQ(list.IndexOf("", true), -1);
  EXPECT_THROW(list.GetAt(2), std::invalid_argument);
  EXPECT_THROW(list.GetAt(-1), std::invalid_argument);
  list.GetRefAt(1).Append("!");
  XStringAList copy(list);
  list.RemoveAll();
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_EQ(Tokens(copy), (std::vector<std::string>{"One", "two!"}));
  XStringAList assigned;
  assigned.Add(XStringA("gone"));
  assigned = copy;
  EXPECT_EQ(Tokens(assigned), Tokens(copy));
}

TEST(XStringList, ConcurrentAddsAndReadsLoseNothing) {
  XStringWList list;
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&list, t] {
      for (int i = 0; i < kEach; ++i) {
        list.Add(XStringW::Formatted("%d-%d", t, i));
        (void)list.GetCount();
        (void)list.IndexOf(u"none", true);
      }
    });
  std::thread copier([&list] {
    for (int i = 0; i < 50; ++i) {
      XStringWList copy(list);
      (void)copy.GetCount();
    }
  });
  for (auto& th : threads) th.join();
  copier.join();
  EXPECT_EQ(list.GetCount(), kThreads * kEach);
  EXPECT_GE(list.IndexOf(u"3-499", false), 0);
}

// --- conversions ----------------------------------------------------------------------------

TEST(XStringConvert, Utf8RoundTripAndInvalidInput) {
  const std::string text = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
  EXPECT_EQ(XStringW::FromUtf8(text).ToUtf8(), text);
  struct Case {
    std::string in;
    std::u16string out;
  };
  const Case bad[] = {
      {"a\xFF" "b", u"a\uFFFDb"},
      {"\xC3", u"\uFFFD"},
      {"\xE2\x82" "A", u"\uFFFDA"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},        // overlong lead is invalid by itself
      {"\xED\xA0\x80", u"\uFFFD"},          // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD"},      // beyond U+10FFFF
  };
  for (const auto& c : bad) EXPECT_EQ(U(XStringW::FromUtf8(c.in)), c.out);
  // A lone surrogate written out as UTF-8 becomes U+FFFD.
  EXPECT_EQ(XStringW(u"\xD800x").ToUtf8(), "\xEF\xBF\xBDx");
}

TEST(XStringConvert, CodePageConversionKeepsResultUntilNextConversion) {
  XStringW s = W("A\xC3\xA9");  // "Aé"
  const char* mb = s.ToMultiByte(1252);
  ASSERT_NE(mb, nullptr);
  EXPECT_STREQ(mb, "A\xE9");
  EXPECT_EQ(s.GetConvertedLength(), 2);
  const char* utf8 = s.ToMultiByte(krv::kCpUtf8);
  ASSERT_NE(utf8, nullptr);
  EXPECT_STREQ(utf8, "A\xC3\xA9");
  EXPECT_EQ(s.ToMultiByte(12345), nullptr);  // unsupported page
  EXPECT_EQ(U(s), u"A\u00E9");               // string unchanged
  XStringW empty;
  ASSERT_NE(empty.ToMultiByte(1252), nullptr);
  EXPECT_STREQ(empty.ToMultiByte(1252), "");

  XStringA a("A\xE9");
  const char16_t* w = a.ToWide(1252);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::u16string(w), u"A\u00E9");
}

TEST(XStringConvert, FreeHelpersHandOutNewArrays) {
  char* mb = nullptr;
  EXPECT_EQ(WideToNewMultiByte(u"ab", 1252, &mb), 2);
  EXPECT_STREQ(mb, "ab");
  delete[] mb;
  EXPECT_EQ(WideToNewMultiByte(nullptr, 1252, &mb), 0);
  EXPECT_EQ(mb, nullptr);
  char16_t* w = nullptr;
  EXPECT_EQ(NarrowToNewWide("xy", &w), 2);
  EXPECT_EQ(std::u16string(w), u"xy");
  delete[] w;
  char* c = nullptr;
  EXPECT_EQ(CopyToNew("abc", &c), 3);
  EXPECT_STREQ(c, "abc");
  delete[] c;
  char16_t* out = nullptr;
  EXPECT_EQ(XStringW().CopyOut(&out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(W("hi").CopyOut(&out), 2);
  EXPECT_EQ(std::u16string(out), u"hi");
  delete[] out;
}

// --- growth and wiping ----------------------------------------------------------------------

std::atomic<int> g_released{0};
std::atomic<int> g_dirty{0};

void CheckReleased(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != 0) {
      ++g_dirty;
      break;
    }
  ++g_released;
}

class WipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_released = 0;
    g_dirty = 0;
    krv::SetReleaseHook(&CheckReleased);
  }
  void TearDown() override { krv::SetReleaseHook(nullptr); }
};

TEST_F(WipeTest, StringBuffersAreZeroWhenReleased) {
  {
    XStringW s = W("secret card data");
    s.Append(u" more");                      // growth releases the old buffer
    s = W("other");                          // assignment releases
    s.Format("%@ %d", W("PAN 4111"), 1234);  // formatting scratch released
    (void)s.ToMultiByte(1252);               // conversion buffer
    (void)s.ToMultiByte(krv::kCpUtf8);       // releases the previous conversion
    s.Replace(u"PAN", u"X");
    XStringA a("track 2 data");
    (void)a.Split(" ", true);
  }
  EXPECT_GT(g_released.load(), 6);
  EXPECT_EQ(g_dirty.load(), 0);
}

TEST(XStringGrowth, GrowthIsExactAndTerminated) {
  XStringA s;
  EXPECT_EQ(s.GetCapacity(), 0);
  EXPECT_EQ(s.GetBuffer()[0], 0);
  s.Append("abc");
  EXPECT_EQ(s.GetCapacity(), 3);
  s.Append("de");
  EXPECT_EQ(s.GetCapacity(), 5);
  EXPECT_EQ(s.GetBuffer()[5], 0);
  XStringW w = W("abcd");
  EXPECT_EQ(w.GetCapacity(), 8);  // bytes
  EXPECT_EQ(w.GetByteLength(), 8);
  s.Empty();
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_EQ(s.GetBuffer()[0], 0);
  // Appending a piece of itself survives the reallocation.
  XStringA self("xyz");
  self.Append(self.GetBuffer() + 1);
  EXPECT_EQ(self.ToStd(), "xyzyz");
  self = self.GetBuffer() + 2;
  EXPECT_EQ(self.ToStd(), "zyz");
  XStringA moved(std::move(self));
  EXPECT_EQ(moved.ToStd(), "zyz");
  EXPECT_TRUE(self.IsEmpty());  // NOLINT(bugprone-use-after-move): moved-from is a valid empty string
  EXPECT_NE(self.GetBuffer(), nullptr);
}

}  // namespace
