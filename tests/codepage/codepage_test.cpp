// Conversions compared with iconv over every mapped character of each page, plus the cases
// where the Windows behaviour differs from iconv's.
#include <iconv.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/CodePage.h"

namespace {

struct PageCase {
  unsigned cp;
  const char* iconvName;
  bool doubleByte;
};

const PageCase kPages[] = {
    {437, "IBM437", false},   {737, "CP737", false},    {775, "IBM775", false},   {850, "IBM850", false},
    {852, "IBM852", false},   {855, "IBM855", false},   {857, "IBM857", false},   {858, "IBM858", false},
    {860, "IBM860", false},   {861, "IBM861", false},   {862, "IBM862", false},   {863, "IBM863", false},
    {864, "IBM864", false},   {865, "IBM865", false},   {866, "IBM866", false},   {869, "IBM869", false},
    {874, "WINDOWS-874", false}, {932, "CP932", true},  {936, "CP936", true},     {949, "CP949", true},
    {950, "CP950", true},     {1250, "CP1250", false},  {1251, "CP1251", false},  {1252, "CP1252", false},
    {1253, "CP1253", false},  {1254, "CP1254", false},  {1255, "CP1255", false},  {1256, "CP1256", false},
    {1257, "CP1257", false},  {1258, "CP1258", false},
};

// The reference: iconv, one call per conversion.
class Iconv {
 public:
  explicit Iconv(const char* page) {
    m_dec = iconv_open("UTF-16LE", page);
    m_enc = iconv_open(page, "UTF-16LE");
  }
  ~Iconv() {
    if (ok()) {
      iconv_close(m_dec);
      iconv_close(m_enc);
    }
  }
  bool ok() const { return m_dec != kBad && m_enc != kBad; }

  std::optional<std::u16string> Decode(const std::string& in) {
    std::string out = Run(m_dec, in);
    if (m_failed) return std::nullopt;
    std::u16string r(out.size() / 2, u'\0');
    std::memcpy(r.data(), out.data(), r.size() * 2);
    return r;
  }
  std::optional<std::string> Encode(const std::u16string& in) {
    std::string bytes(in.size() * 2, '\0');
    std::memcpy(bytes.data(), in.data(), bytes.size());
    std::string out = Run(m_enc, bytes);
    if (m_failed) return std::nullopt;
    return out;
  }

 private:
  static inline const iconv_t kBad = reinterpret_cast<iconv_t>(-1);
  std::string Run(iconv_t cd, const std::string& in) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string buf(in.size() * 4 + 64, '\0');
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = buf.data();
    size_t ol = buf.size();
    m_failed = iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0 ||
               iconv(cd, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1);
    return std::string(buf.data(), op);
  }
  iconv_t m_dec, m_enc;
  bool m_failed = false;
};

std::u16string Wide(unsigned cp, const std::string& in) {
  std::u16string out;
  EXPECT_TRUE(krv::MultiByteToWide(cp, in, out));
  return out;
}

std::string Narrow(unsigned cp, const std::u16string& in) {
  std::string out;
  EXPECT_TRUE(krv::WideToMultiByte(cp, in, out));
  return out;
}

// Windows maps the bytes 0x80..0x9F that 874 and 1250..1258 leave unassigned to the C1
// controls, and 0xCA of 1255 to U+05BA.
std::optional<char16_t> WindowsDifference(unsigned cp, unsigned byte) {
  if ((cp == 874 || (cp >= 1250 && cp <= 1258)) && byte >= 0x80 && byte < 0xA0) return char16_t(byte);
  if (cp == 1255 && byte == 0xCA) return u'\u05BA';
  return std::nullopt;
}

std::string Hex(const std::string& s) {
  std::string r;
  char b[4];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02X ", c);
    r += b;
  }
  return r;
}

class CodePageDiff : public ::testing::TestWithParam<PageCase> {};

TEST_P(CodePageDiff, DecodesEveryByteAndPairAsIconvDoes) {
  const PageCase& pc = GetParam();
  Iconv ref(pc.iconvName);
  ASSERT_TRUE(ref.ok());
  ASSERT_TRUE(krv::IsCodePageSupported(pc.cp));
  int mapped = 0;
  for (unsigned b = 0; b < 256; ++b) {
    std::string in(1, static_cast<char>(b));
    auto want = ref.Decode(in);
    std::u16string got = Wide(pc.cp, in);
    if (want) {
      EXPECT_EQ(got, *want) << "cp" << pc.cp << " byte " << Hex(in);
      ++mapped;
    } else if (auto diff = WindowsDifference(pc.cp, b)) {
      EXPECT_EQ(got, std::u16string(1, *diff)) << "cp" << pc.cp << " byte " << Hex(in);
    } else {
      EXPECT_EQ(got, u"?") << "cp" << pc.cp << " byte " << Hex(in);  // unmapped, or a lead byte alone
    }
  }
  // Every pair after a byte that does not decode alone (double-byte characters), and on the
  // pages whose converter composes, every pair (base + combining mark).
  const bool composes = pc.cp == 1255 || pc.cp == 1258;
  for (unsigned a = 0; a < 256; ++a) {
    if (!composes && ref.Decode(std::string(1, static_cast<char>(a)))) continue;
    for (unsigned b = 0; b < 256; ++b) {
      std::string in{static_cast<char>(a), static_cast<char>(b)};
      auto want = ref.Decode(in);
      if (!want) continue;  // invalid pairs have their own cases below
      ++mapped;
      ASSERT_EQ(Wide(pc.cp, in), *want) << "cp" << pc.cp << " bytes " << Hex(in);
    }
  }
  EXPECT_GT(mapped, 128);
}

TEST_P(CodePageDiff, EncodesEveryMappedCharacterAsIconvDoes) {
  const PageCase& pc = GetParam();
  Iconv ref(pc.iconvName);
  ASSERT_TRUE(ref.ok());
  std::map<char16_t, unsigned> diffByte;  // characters of the Windows differences → their byte
  for (unsigned b = 0; b < 256; ++b)
    if (auto d = WindowsDifference(pc.cp, b); d && !ref.Decode(std::string(1, static_cast<char>(b)))) diffByte[*d] = b;
  int mapped = 0;
  for (unsigned c = 0; c < 0x10000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::u16string in(1, char16_t(c));
    std::string got = Narrow(pc.cp, in);
    auto want = ref.Encode(in);
    if (want) {
      auto back = ref.Decode(*want);
      if (back && *back == in) {
        ASSERT_EQ(got, *want) << "cp" << pc.cp << " U+" << std::hex << c << ": " << Hex(got) << "/ " << Hex(*want);
        ++mapped;
      } else {
        // iconv maps this character one way only (a best fit): no best fit here.
        EXPECT_EQ(got, "?") << "cp" << pc.cp << " U+" << std::hex << c;
      }
    } else if (diffByte.count(char16_t(c))) {
      EXPECT_EQ(got, std::string(1, static_cast<char>(diffByte[char16_t(c)]))) << "cp" << pc.cp << " U+" << std::hex << c;
    } else {
      EXPECT_EQ(got, "?") << "cp" << pc.cp << " U+" << std::hex << c;
    }
  }
  EXPECT_GT(mapped, 128);
}

INSTANTIATE_TEST_SUITE_P(AllPages, CodePageDiff, ::testing::ValuesIn(kPages),
                         [](const auto& info) { return "cp" + std::to_string(info.param.cp); });

}  // namespace

TEST(CodePageTest, BytesWindowsMapsAndGlibcRefusesMapToC1Controls) {
  const std::string bytes = "\x81\x8D\x8F\x90\x9D";
  const std::u16string chars = u"\u0081\u008D\u008F\u0090\u009D";
  EXPECT_EQ(Wide(1252, bytes), chars);
  EXPECT_EQ(Narrow(1252, chars), bytes);
  EXPECT_EQ(Wide(1251, "\x98"), u"\u0098");
  EXPECT_EQ(Narrow(1250, u"\u0081\u0083"), "\x81\x83");
  EXPECT_EQ(Wide(874, "\x81\x85"), u"\u0081\u2026");
  EXPECT_EQ(Wide(1252, "\x80\x9F"), u"\u20AC\u0178");  // the assigned ones stay
  EXPECT_EQ(Wide(1255, "\xCA"), u"\u05BA");
  EXPECT_EQ(Narrow(1255, u"\u05BA"), "\xCA");
}

TEST(CodePageTest, UnmappableCharactersBecomeQuestionMarksNotAFailure) {
  EXPECT_EQ(Narrow(1252, u"a\u65E5\u672Cb"), "a??b");
  EXPECT_EQ(Narrow(437, u"\u20AC1"), "?1");
  EXPECT_EQ(Narrow(1252, u"x\U0001F600y"), "x?y");   // a surrogate pair is one character
  EXPECT_EQ(Narrow(932, u"\xD800z\xDC00"), "?z?");   // unpaired surrogates
  EXPECT_EQ(Wide(1253, "\xAA"), u"?");               // a byte the page leaves unassigned
}

TEST(CodePageTest, BestFitMappingsAreNotUsed) {
  // iconv writes these one way (yen → backslash, overline → tilde, ...); Windows semantics
  // here are "?" for every character the page does not hold.
  EXPECT_EQ(Narrow(932, u"\u00A5\u203E\u2014"), "???");
  EXPECT_EQ(Narrow(1258, u"\u0341"), "?");
  EXPECT_EQ(Narrow(932, u"\u2015"), "\x81\x5C");  // the character the page really holds
}

TEST(CodePageTest, DecodingGivesPrecomposedCharacters) {
  // base + combining mark bytes → the precomposed character
  EXPECT_EQ(Wide(1258, "a\xEC"), u"\u00E1");
  EXPECT_EQ(Wide(1258, "\xE2\xEC"), u"\u1EA5");          // a-circumflex + acute
  EXPECT_EQ(Wide(1258, "x\xEC"), u"x\u0301");            // nothing precomposed to use
  EXPECT_EQ(Narrow(1258, u"\u1EA5"), "\xE2\xEC");        // and back as base + mark
  EXPECT_EQ(Wide(1258, Narrow(1258, u"Vi\u1EC7t")), u"Vi\u1EC7t");
  EXPECT_EQ(Wide(1255, "\xF9\xD1"), u"\uFB2A");          // shin + shin dot
}

struct DbcsCase {
  unsigned cp;
  std::string in;
  std::u16string want;
};

TEST(CodePageTest, InvalidOrTruncatedDoubleByteSequencesGiveQuestionMarks) {
  const DbcsCase cases[] = {
      {932, "\x82\xA0", u"\u3042"},                  // valid pair
      {932, "a\x82", u"a?"},                         // lead byte at the end
      {932, "\x81\xAD" "b", u"?b"},                  // unassigned pair: one "?" for both bytes
      {932, "\x81\x20" "c", u"? c"},                 // a byte that is no trail byte is kept
      {932, "\xA0", u"?"},                           // unassigned single byte
      {936, "\x80", u"\u20AC"},                      // the euro sign's single byte
      {936, "\x81", u"?"},
      {949, "\xB0\xA1\xB0", u"\uAC00?"},
      {950, "\xA4\x40\xA4", u"\u4E00?"},
  };
  for (const DbcsCase& c : cases) EXPECT_EQ(Wide(c.cp, c.in), c.want) << "cp" << c.cp << " " << Hex(c.in);
}

TEST(CodePageTest, Utf8MatchesIconvForEveryBmpCharacterAndPairs) {
  Iconv ref("UTF-8");
  ASSERT_TRUE(ref.ok());
  std::u16string all;
  for (unsigned c = 1; c < 0x10000; ++c)
    if (c < 0xD800 || c > 0xDFFF) all.push_back(char16_t(c));
  all += u"\U0001F600\U00010000\U0010FFFF";
  std::string got = Narrow(krv::kCpUtf8, all);
  auto want = ref.Encode(all);
  ASSERT_TRUE(want);
  EXPECT_EQ(got, *want);
  EXPECT_EQ(Wide(krv::kCpUtf8, got), all);
}

TEST(CodePageTest, InvalidUtf8BecomesReplacementCharacters) {
  const DbcsCase cases[] = {
      {0, "a\xC3", u"a\uFFFD"},                          // truncated
      {0, "\xE2\x82" "b", u"\uFFFD" "b"},                // truncated in the middle: one U+FFFD
      {0, "\xC0\xAF", u"\uFFFD\uFFFD"},                  // overlong
      {0, "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},        // an encoded surrogate
      {0, "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {0, "\x80x\xFF", u"\uFFFDx\uFFFD"},                // stray bytes
      {0, "\xF0\x9F\x98\x80", u"\U0001F600"},
  };
  for (const DbcsCase& c : cases) EXPECT_EQ(Wide(krv::kCpUtf8, c.in), c.want) << Hex(c.in);
  EXPECT_EQ(Narrow(krv::kCpUtf8, u"a\xD800" "b\xDC00"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(CodePageTest, AnsiCodePageFollowsTheSetting) {
  EXPECT_EQ(krv::AnsiCodePage(), 1252u);
  EXPECT_EQ(Wide(krv::kCpAcp, "\x80"), u"\u20AC");
  krv::SetAnsiCodePage(932);
  EXPECT_EQ(Wide(krv::kCpAcp, "\x82\xA0"), u"\u3042");
  krv::SetAnsiCodePage(krv::kCpAcp);  // ignored: CP_ACP cannot name itself
  EXPECT_EQ(krv::AnsiCodePage(), 932u);
  krv::SetAnsiCodePage(1252);
}

TEST(CodePageTest, UnsupportedPageFailsAndLeavesOutputAlone) {
  std::string narrow = "keep";
  std::u16string wide = u"keep";
  EXPECT_FALSE(krv::IsCodePageSupported(12345));
  EXPECT_FALSE(krv::WideToMultiByte(12345, u"x", narrow));
  EXPECT_FALSE(krv::MultiByteToWide(12345, "x", wide));
  EXPECT_EQ(narrow, "keep");
  EXPECT_EQ(wide, u"keep");
  krv::SetAnsiCodePage(12345);
  EXPECT_FALSE(krv::IsCodePageSupported(krv::kCpAcp));
  krv::SetAnsiCodePage(1252);
}

TEST(CodePageTest, ConcurrentConversionsOnAFreshPageAgree) {
  // 866 is used by no earlier case here: its tables are built while these threads race.
  const std::string bytes = "\x8F\xE0\xA8\xA2\xA5\xE2";
  std::vector<std::thread> threads;
  std::vector<std::u16string> results(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      std::u16string w;
      krv::MultiByteToWide(866, bytes, w);
      std::string back;
      krv::WideToMultiByte(866, w, back);
      if (back == bytes) results[i] = w;
    });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, u"\u041F\u0440\u0438\u0432\u0435\u0442");
}

TEST(CodePageTest, EmptyAndAliasedInputs) {
  EXPECT_EQ(Narrow(1252, u""), "");
  EXPECT_EQ(Wide(932, ""), u"");
  std::string s = "caf\xE9";
  std::u16string w;
  ASSERT_TRUE(krv::MultiByteToWide(1252, s, w));
  ASSERT_TRUE(krv::WideToMultiByte(1252, w, s));  // replaces the string it came from
  EXPECT_EQ(s, "caf\xE9");
  ASSERT_TRUE(krv::MultiByteToWide(1252, "x", w));
  ASSERT_TRUE(krv::MultiByteToWide(1252, std::string_view(reinterpret_cast<const char*>(w.data()), 0), w));
  EXPECT_EQ(w, u"");
}
