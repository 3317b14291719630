// posctl: its command language, and the program itself run against the fake service library
// registered in a temporary OPOS_ROOT.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ControlTestEnv.h"
#include "PosctlRunner.h"
#include "PosctlSyntax.h"

using namespace krv::posctl;
using krvtest::Lines;
using krvtest::RunPosctl;

namespace {

// ---- the command language ----

std::string Show(const std::vector<Command>& cmds) {
  std::string s;
  for (const Command& c : cmds) {
    s += "[";
    for (size_t i = 0; i < c.size(); ++i) {
      if (i) s += " ";
      if (c[i].byRef) s += "&";
      s += c[i].quoted ? Quote(c[i].text) : ToUtf8(c[i].text);
    }
    s += "]";
  }
  return s;
}

TEST(PosctlSyntax, SplitsCommandsWordsAndStrings) {
  const struct {
    const char* line;
    const char* expected;
  } cases[] = {
      {"open POSPrinter Printer1", "[open POSPrinter Printer1]"},
      {"  claim 1000 ;enable; ;", "[claim 1000][enable]"},
      {"open POSPrinter \"My Printer\" as p1", "[open POSPrinter \"My Printer\" as p1]"},
      {"call PrintNormal 2 \"a;b#c\" # a comment; not a command", "[call PrintNormal 2 \"a;b#c\"]"},
      {"# only a comment", ""},
      {"call DirectIO 1 &0 &\"\"", "[call DirectIO 1 &0 &\"\"]"},
      {"call X \"\\n\\r\\t\\\\\\\"\\x1B\\x7f\\xe9\"", "[call X \"\\n\\r\\t\\\\\\\"\\x1B\\x7F\u00e9\"]"},
      {"call X \"\u00e9\u20ac\xF0\x9F\x98\x80\"", "[call X \"\u00e9\u20ac\xF0\x9F\x98\x80\"]"},
      {"set X -12", "[set X -12]"},
  };
  for (const auto& c : cases) {
    std::vector<Command> cmds;
    std::string error;
    ASSERT_TRUE(SplitLine(c.line, &cmds, &error)) << c.line << ": " << error;
    EXPECT_EQ(Show(cmds), c.expected) << c.line;
  }
}

TEST(PosctlSyntax, RefusesMalformedLines) {
  const char* cases[] = {
      "call X \"unterminated",  "call X \"bad \\q escape\"", "call X \"\\x4\"",  "call X \"\\xG1\"",
      "call X ab\"cd\"",        "call X \"ab\"cd",           "call X & 1",       "call X \"\xC3\"",
      "call X \xFF",            "call X \"\\",
  };
  for (const char* line : cases) {
    std::vector<Command> cmds;
    std::string error;
    EXPECT_FALSE(SplitLine(line, &cmds, &error)) << line;
    EXPECT_FALSE(error.empty()) << line;
  }
}

TEST(PosctlSyntax, NumbersAndQuotingRoundTrip) {
  EXPECT_EQ(ParseNumber(u"0"), 0);
  EXPECT_EQ(ParseNumber(u"-2147483648"), INT32_MIN);
  EXPECT_EQ(ParseNumber(u"2147483647"), INT32_MAX);
  for (const char16_t* bad : {u"", u"-", u"2147483648", u"-2147483649", u"+1", u"1x", u"0x10", u" 1"})
    EXPECT_FALSE(ParseNumber(std::u16string_view(bad))) << ToUtf8(bad);
  Token quotedDigits{u"12", true, false};
  EXPECT_FALSE(ParseNumber(quotedDigits));

  std::u16string all;
  for (char16_t c = 0; c < 0x100; ++c) all.push_back(c);
  all += u"\u20ac\U0001F600";
  std::vector<Command> cmds;
  std::string error;
  ASSERT_TRUE(SplitLine("x " + Quote(all), &cmds, &error)) << error;
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0][1].text, all);
}

// ---- the program ----

class PosctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.DefineDevice(u"POSPrinter", u"Fake1", krvtest::kFakeProgId);
    root.DefineDevice(u"POSPrinter", u"Fake 2", krvtest::kFakeProgId);
    root.DefineDevice(u"CashDrawer", u"Drawer1", krvtest::kFakeProgId);
  }
  std::vector<std::string> ServiceLog() const {
    std::ifstream in(root.Path() + "/fake-service.log");
    std::stringstream s;
    s << in.rdbuf();
    return Lines(s.str());
  }
  krvtest::TempOposRoot root;
};

TEST_F(PosctlTest, SessionPrintsResultsUnderTheirOposNames) {
  auto r = RunPosctl({"-c",
                      "open POSPrinter Fake1; claim 1000; enable; get DeviceName; get claimed\n"
                      "set RecLineChars 42; get RECLINECHARS; set FontTypefaceList \"\u00e9\\x01\"; get FontTypefaceList\n"
                      "call printnormal 2 \"a;b#c\\x1b|N\" # comment\n"
                      "call GetPropertyString 1999999; get ControlObjectVersion; disable; release; close"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{
                              "Open = 0",
                              "ClaimDevice = 0",
                              "DeviceEnabled = 0",
                              "DeviceName: \"Fake1\"",
                              "Claimed: 1",
                              "RecLineChars = 0",
                              "RecLineChars: 42",
                              "FontTypefaceList = 0",
                              "FontTypefaceList: \"\u00e9\\x01\"",
                              "PrintNormal = 0",
                              "GetPropertyString = \"a;b#c\\x1B|N\"",
                              "ControlObjectVersion: 1014000",
                              "DeviceEnabled = 0",
                              "ReleaseDevice = 0",
                              "Close = 0",
                          }));
  EXPECT_EQ(r.err, "");
}

TEST_F(PosctlTest, ByReferenceArgumentsArePrintedAfterTheCall) {
  auto r = RunPosctl({"-c", "open POSPrinter Fake1; call DirectIO 5 &21 &\"x\\ty\"; call DirectIO 5 -4 &\"\"; close"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"Open = 0", "DirectIO = 0 2=42 3=\"echo:x\\ty\"",
                                                    "DirectIO = 0 3=\"echo:\"", "Close = 0"}));
}

TEST_F(PosctlTest, EventsArePrintedWhenDeliveredAndWaitTakesEarlierOnes) {
  auto r = RunPosctl({"-c",
                      "open POSPrinter Fake1; call DirectIO 1 &3 &\"\"; sleep 300\n"
                      "wait StatusUpdate 100; wait any 100; wait statusupdate 100; wait StatusUpdate 100\n"
                      "call DirectIO 3 &77 &\"\"; wait OutputComplete 5000\n"
                      "call DirectIO 4 &8 &\"\"; wait DirectIO\n"
                      "close"});
  EXPECT_EQ(r.status, 1) << r.err;  // the fourth wait timed out
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{
                              "Open = 0",
                              "DirectIO = 0 2=3 3=\"\"",
                              "event StatusUpdate 1",
                              "event StatusUpdate 2",
                              "event StatusUpdate 3",
                              "timeout",
                              "DirectIO = 0 2=77 3=\"\"",
                              "event OutputComplete 77",
                              "DirectIO = 0 2=8 3=\"\"",
                              "event DirectIO 8 7 \"seven\"",
                              "Close = 0",
                          }));
}

TEST_F(PosctlTest, ErrorResponseAnswersEveryFollowingErrorEvent) {
  auto r = RunPosctl({"-c",
                      "open POSPrinter Fake1\n"
                      "call DirectIO 2 &9 &\"\"; wait Error; call DirectIO 6 &0 &\"\"\n"
                      "errorresponse 11\n"
                      "call DirectIO 2 &9 &\"\"; wait Error; call DirectIO 6 &0 &\"\"\n"
                      "call DirectIO 2 &3 &\"\"; wait Error; call DirectIO 6 &0 &\"\"\n"
                      "errorresponse 13; call DirectIO 2 &3 &\"\"; wait Error; close"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{
                              "Open = 0",
                              "DirectIO = 0 2=9 3=\"\"",
                              "event Error 111 9 2 12",
                              "DirectIO = 0 2=12 3=\"\"",
                              "DirectIO = 0 2=9 3=\"\"",
                              "event Error 111 9 2 11",
                              "DirectIO = 0 2=11 3=\"\"",
                              "DirectIO = 0 2=3 3=\"\"",
                              "event Error 111 3 2 11",
                              "DirectIO = 0 2=11 3=\"\"",
                              "DirectIO = 0 2=3 3=\"\"",
                              "event Error 111 3 2 13",
                              "Close = 0",
                          }));
}

TEST_F(PosctlTest, SeveralHandlesMarkTheirEventsAndWaitFollowsTheCurrentDevice) {
  auto r = RunPosctl({"-c",
                      "open POSPrinter Fake1 as p1; call DirectIO 3 &1 &\"\"; wait OutputComplete\n"
                      "open CashDrawer Drawer1 as \"the drawer\"; call DirectIO 3 &2 &\"\"; wait any\n"
                      "use p1; call DirectIO 3 &3 &\"\"; wait OutputComplete\n"
                      "use \"the drawer\"; close; use p1; call DirectIO 3 &4 &\"\"; wait OutputComplete; close"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{
                              "Open = 0",
                              "DirectIO = 0 2=1 3=\"\"",
                              "event OutputComplete 1",
                              "Open = 0",
                              "DirectIO = 0 2=2 3=\"\"",
                              "event OutputComplete 2 @the drawer",
                              "DirectIO = 0 2=3 3=\"\"",
                              "event OutputComplete 3 @p1",
                              "Close = 0",
                              "DirectIO = 0 2=4 3=\"\"",
                              "event OutputComplete 4",
                              "Close = 0",
                          }));
}

TEST_F(PosctlTest, NonzeroResultCodesGiveStatusOneAndTheScriptGoesOn) {
  auto r = RunPosctl({"-c", "open POSPrinter Missing; open POSPrinter \"Fake 2\" as p; claim -2; enable; close; close"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"Open = 109", "Open = 0", "ClaimDevice = 111 (7)",
                                                    "DeviceEnabled = 103", "Close = 0", "Close = 101"}));
}

TEST_F(PosctlTest, MalformedCommandStopsTheScriptAfterClosingWhatItOpened) {
  const struct {
    const char* bad;
    const char* why;
  } cases[] = {
      {"frobnicate", "unknown command"},
      {"call PrintNormal 2 hello", "neither a number nor a quoted string"},
      {"call PrintNormal 2 \"unterminated", "unterminated string"},
      {"call PrintNormal 2 \"\\x4\"", "two hex digits"},
      {"call NoSuchMethod", "no entry point"},
      {"call PrintNormal 2", "wrong number of arguments"},
      {"get NoSuchProperty", "no property"},
      {"get DrawerOpened", "no property"},
      {"set ControlObjectVersion 2", "read-only"},
      {"set RecLineChars \"42\"", "takes a number"},
      {"set FontTypefaceList 42", "takes a quoted string"},
      {"claim soon", "timeout must be a number"},
      {"wait Sometime", "unknown event type"},
      {"wait any -1", "milliseconds"},
      {"errorresponse 10", "errorresponse <11|12|13>"},
      {"sleep", "sleep <ms>"},
      {"use nobody", "no device"},
      {"open Scanner S1", "unknown device class"},
      {"open POSPrinter Fake1", "in use"},
  };
  for (const auto& c : cases) {
    auto r = RunPosctl({"-c", std::string("open POSPrinter Fake1; open CashDrawer Drawer1 as d; use POSPrinter\n"
                                          "claim 100\n") +
                                  c.bad + "\nget Claimed"});
    EXPECT_EQ(r.status, 2) << c.bad;
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"Open = 0", "Open = 0", "ClaimDevice = 0"})) << c.bad;
    EXPECT_NE(r.err.find("line 3"), std::string::npos) << c.bad << ": " << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << c.bad << ": " << r.err;
  }
  // Every run closed both devices it opened.
  int opened = 0, closed = 0;
  for (const std::string& l : ServiceLog()) {
    opened += l.rfind("OpenService", 0) == 0;
    closed += l.rfind("Close", 0) == 0;
  }
  EXPECT_EQ(opened, 2 * static_cast<int>(std::size(cases)));
  EXPECT_EQ(closed, opened);
}

TEST_F(PosctlTest, CommandWithoutADeviceIsMalformed) {
  for (const char* cmd : {"claim 1", "release", "enable", "close", "call CheckHealth 1", "get Claimed", "wait any 1"}) {
    auto r = RunPosctl({"-c", cmd});
    EXPECT_EQ(r.status, 2) << cmd;
    EXPECT_EQ(r.out, "") << cmd;
  }
}

TEST_F(PosctlTest, ReadsScriptFilesAndStandardInput) {
  const std::string script = "open POSPrinter Fake1   # the printer\nclaim 0\n\ncall CheckHealth 1\nclose\n";
  const std::vector<std::string> expected{"Open = 0", "ClaimDevice = 0", "CheckHealth = 105", "Close = 0"};
  const std::string path = root.Path() + "/script.txt";
  std::ofstream(path) << script;
  auto fromFile = RunPosctl({path});
  EXPECT_EQ(fromFile.status, 1);
  EXPECT_EQ(Lines(fromFile.out), expected);
  auto fromStdin = RunPosctl({}, script);
  EXPECT_EQ(fromStdin.status, 1);
  EXPECT_EQ(Lines(fromStdin.out), expected);
  // Without a final newline as well.
  auto unterminated = RunPosctl({}, "open POSPrinter Fake1; close");
  EXPECT_EQ(Lines(unterminated.out), (std::vector<std::string>{"Open = 0", "Close = 0"}));
  auto missing = RunPosctl({root.Path() + "/no-such-script"});
  EXPECT_EQ(missing.status, 2);
}

TEST(PosctlProgram, HelpDocumentsTheLanguageWithAnExample) {
  auto r = RunPosctl({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* word : {"open <DeviceClass>", "use <handle>", "claim <timeout>", "call <Method>", "get <Property>",
                           "set <Property>", "wait <EventType>", "errorresponse", "sleep <ms>", "\\xHH", "&<initial value>",
                           "event Error <rc> <ext> <locus> <response>", "@<handle>", "Exit status", "Example"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  auto bad = RunPosctl({"--frob"});
  EXPECT_EQ(bad.status, 2);
}

}  // namespace
