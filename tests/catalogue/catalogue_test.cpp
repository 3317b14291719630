/*
 * Tests a device catalogue that parses one JSON-like text per model family into records that can
 * be looked up by name or alias, without regard to ASCII case, with an optional kind filter.
 * Unusable entries are skipped while the rest of the family loads. Text that does not parse
 * rejects the whole family, and in both cases LoadMessages names the loader, the model or key, and
 * the offset and line. Load reads override files from a directory, keeping the built-in rows for
 * families whose file is missing or broken. Allow lists narrow what Find returns, and Instance
 * gives one shared list across threads.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/KRVDeviceList.h"

namespace fs = std::filesystem;

namespace {

// True when at least one message contains every part, in any order within that message.
bool AnyMessage(const CKRVDeviceList& list, std::initializer_list<const char*> parts) {
  for (const auto& m : list.LoadMessages()) {
    bool all = true;
    for (const char* p : parts) all = all && m.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

// Creates a unique directory and removes it with all its files when the object goes out of scope.
class TempDir {
 public:
  TempDir() {
    char templ[] = "/tmp/krv_catalogue_XXXXXX";
    // mkdtemp fills in templ itself, which lives only in this constructor, so the path is copied
    // into m_dir.
    m_dir = ::mkdtemp(templ);
  }
  ~TempDir() { fs::remove_all(m_dir); }
  const std::string& Path() const { return m_dir; }
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // Write returns.
  void Write(const std::string& name, const std::string& text) const { std::ofstream(m_dir + "/" + name) << text; }

 private:
  std::string m_dir;
};

}  // namespace

TEST(Catalogue, ShippedFamiliesLoadWithoutComplaint) {
  CKRVDeviceList list;
  list.Load("");
  // Load with an empty path loads only the built-in families, which must produce no messages.
  EXPECT_TRUE(list.LoadMessages().empty()) << list.LoadMessages().front();
  // At least one row per family, each of its family's kind.
  const int kinds[CKRVDeviceList::kFamilyCount] = {1, 7, 5, 4, 6, 8, 3, 2};
  for (int f = 0; f < CKRVDeviceList::kFamilyCount; ++f) {
    CKRVDeviceList one;
    ASSERT_TRUE(one.AddFamilyText(static_cast<CKRVDeviceList::Family>(f),
                                  CKRVDeviceList::BuiltInText(static_cast<CKRVDeviceList::Family>(f))));
    ASSERT_FALSE(one.Records().empty()) << CKRVDeviceList::FamilyFile(static_cast<CKRVDeviceList::Family>(f));
    for (const auto& r : one.Records()) EXPECT_EQ(r.GetKind(), kinds[f]) << r.name;
  }
  for (const char* model : {"RCP-T1", "RCP-T2", "RCP-M1", "RCP-K01", "DSP-K1", "DSP-K2", "DSP-K3"})
    EXPECT_NE(list.Find(model), nullptr) << model;
}

// " A-100 | A-100K |" is split on bars and trimmed, with the trailing empty piece dropped. The
// later "A-100" entry does not replace the first one. Keys that are absent take defaults: -1 for
// lengthMax and speedMin, and 15 for rfidWritingPowerDef.
TEST(Catalogue, NamesAliasesCaseAndKindFilter) {
  CKRVDeviceList list;
  ASSERT_TRUE(list.AddFamilyText(CKRVDeviceList::kPos, R"(
    " A-100 | A-100K |": {"pid": "0AB1", "detail_type": 22},
    "B-2": {"pid": "0000", "detail_type": 2},
    "C-3": {"detail_type": 35},
    "A-100": {"pid": "0ab2", "detail_type": 2})"));
  ASSERT_EQ(list.Records().size(), 4u);
  const CKRVDeviceInfo* a = list.Find("a-100k");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->name, "A-100");
  EXPECT_EQ(a->aliases, std::vector<std::string>{"A-100K"});
  EXPECT_EQ(list.Find("A-100"), a);  // first in load order
  EXPECT_EQ(a->pid, "0ab1");         // lower case
  // GetProductId returns "" both for a pid of "0000" and for an unknown model.
  EXPECT_EQ(list.GetProductId("b-2"), "");  // "0000": no product id of its own
  EXPECT_EQ(list.GetProductId("nothing"), "");
  EXPECT_EQ(a->lengthMax, -1);
  EXPECT_EQ(a->speedMin, -1);
  EXPECT_EQ(a->rfidWritingPowerDef, 15);
  // Filter 2: detail_type 2 or 20-29.
  EXPECT_EQ(list.Find("B-2", 2)->name, "B-2");
  EXPECT_EQ(list.Find("A-100", 2)->pid, "0ab1");
  EXPECT_EQ(list.Find("C-3", 2), nullptr);
  // A filter of 3 or 35 both admit detail_type 35, matching the rule stated for filter 2.
  EXPECT_NE(list.Find("C-3", 3), nullptr);
  EXPECT_NE(list.Find("C-3", 35), nullptr);
  // Non-ASCII bytes are compared exactly.
  EXPECT_TRUE(krvcat::EqualsNoCase("\xC3\xA9x", "\xC3\xA9X"));
  EXPECT_FALSE(krvcat::EqualsNoCase("\xC3\xA9", "\xC3\x89"));
}

// Only kinds 0 through 7 have names, so 8, -1 and 100 give null.
TEST(Catalogue, KindNamesOnlyForTheEightKinds) {
  const struct {
    int kind;
    const char* name;
  } cases[] = {{0, "Unknown Device"}, {2, "POSPrinter"}, {7, "Mobile Label Printer"}, {8, nullptr}, {-1, nullptr}, {100, nullptr}};
  for (const auto& c : cases) {
    const char* got = CKRVDeviceList::GetKindName(c.kind);
    if (c.name == nullptr)
      EXPECT_EQ(got, nullptr) << c.kind;
    else
      EXPECT_STREQ(got, c.name) << c.kind;
  }
  CKRVDeviceList list;
  ASSERT_TRUE(list.AddFamilyText(CKRVDeviceList::kMecha, R"("M": {"detail_type": -15})"));
  // detail_type -15 still loads, but the kind derived from it has no name.
  EXPECT_EQ(CKRVDeviceList::GetKindName(list.Find("M")->GetKind()), nullptr);
}

// The rfid keys of "N" are ignored, even when the value has the wrong type, because its rfid is 0.
// Its rfidTransPosMin keeps the default -300, and the entry is not rejected.
TEST(Catalogue, RfidKeysReadOnlyWithRfid) {
  CKRVDeviceList list;
  ASSERT_TRUE(list.AddFamilyText(CKRVDeviceList::kLabel, R"(
    "R": {"rfid": 1, "rfid_trans_pos_min": -200, "rfid_num_of_label_max": 4},
    "N": {"rfid": 0, "rfid_trans_pos_min": "ignored"})"));
  ASSERT_EQ(list.Records().size(), 2u);
  EXPECT_EQ(list.Find("R")->rfidTransPosMin, -200);
  EXPECT_EQ(list.Find("R")->rfidNumOfLabelMax, 4);
  EXPECT_EQ(list.Find("N")->rfidTransPosMin, -300);
}

// Entries that cannot be used are skipped with loader, model and key; the others stay.
TEST(Catalogue, BadEntriesSkippedOthersKept) {
  // Each bad entry sits between two good ones. The check is that only the bad one is dropped, and
  // that the message names AddKioskJson, the quoted model and the offending key.
  const struct {
    const char* entry;
    const char* model;
    const char* key;
  } cases[] = {
      {R"("X": {"dpi": "203"})", "'X'", "\"dpi\""},
      {R"("X": {"dpi": 2.5})", "'X'", "\"dpi\""},
      {R"("X": {"dpi": 5000000000})", "'X'", "\"dpi\""},
      {R"("X": {"vendor": 7})", "'X'", "\"vendor\""},
      {R"("X": {"pid": "0ab"})", "'X'", "\"pid\""},
      {R"("X": {"vid": "0xab"})", "'X'", "\"vid\""},
      {R"("X": {"pid": "0abg"})", "'X'", "\"pid\""},
      {R"("X": {"unicode": 2})", "'X'", "\"unicode\""},
      {R"("X": {"auto_cutter": "yes"})", "'X'", "\"auto_cutter\""},
      {R"("X": {"detail_type": null})", "'X'", "\"detail_type\""},
      {R"("X": {"detail_type": [2]})", "'X'", "\"detail_type\""},
      {R"("X": {"width_max": {"a": 1}})", "'X'", "\"width_max\""},
      {R"("X": {"rfid": true, "rfid_writing_power_max": "30"})", "'X'", "\"rfid_writing_power_max\""},
      {R"("X": [1, 2])", "'X'", "not an object"},
      {R"("X": "RCP")", "'X'", "not an object"},
      {R"("": {})", "''", "empty name"},
      {R"(" | B": {})", "' | B'", "empty name"},
  };
  for (const auto& c : cases) {
    CKRVDeviceList list;
    std::string text = std::string(R"("Good-1": {"pid": "0001"}, )") + c.entry + R"(, "Good-2": {"pid": "0002"})";
    ASSERT_TRUE(list.AddFamilyText(CKRVDeviceList::kKiosk, text)) << c.entry;
    EXPECT_EQ(list.Records().size(), 2u) << c.entry;
    EXPECT_EQ(list.GetProductId("Good-2"), "0002") << c.entry;
    EXPECT_EQ(list.Find("X"), nullptr) << c.entry;
    EXPECT_TRUE(AnyMessage(list, {"CKRVDeviceList::AddKioskJson", c.model, c.key})) << c.entry;
  }
}

// A family text that does not parse is rejected as a whole, with loader, message, offset and
// line; the other families load.
TEST(Catalogue, BrokenTextsRejectedWithTheirLines) {
  // Each broken text must leave the family with no records, and its message must carry the
  // parser's text, an offset and the line number.
  const struct {
    const char* text;
    const char* message;
    int line;
  } cases[] = {
      {"\"A\": {\"dpi\": 203,}", "Missing a name", 1},
      {"\"A\": {}\n\"B\": {}", "Missing a comma", 2},
      {"\"A\": {\n\"dpi\": 203", "Missing a comma or '}'", 2},
      {"\"A\": {\"dpi\": 2O3}", "Missing a comma", 1},
      {"\"A\": {\"vendor\": \"\xff\"}", "Invalid encoding", 1},
      {"\"A\": {} } {", "document root must not be followed", 1},
      {"\"A\": /* unterminated", "syntax error", 1},
      {"[1, 2]", "Missing a name", 1},
  };
  for (const auto& c : cases) {
    CKRVDeviceList list;
    EXPECT_FALSE(list.AddFamilyText(CKRVDeviceList::kMobile, c.text)) << c.text;
    EXPECT_TRUE(list.Records().empty());
    EXPECT_TRUE(AnyMessage(list, {"CKRVDeviceList::AddMobileJson : parse error", c.message, "offset",
                                  ("(line " + std::to_string(c.line) + ")").c_str()}))
        << c.text << " -> " << (list.LoadMessages().empty() ? "" : list.LoadMessages().front());
  }
  // Deep nesting: the iterative parser neither overflows the stack nor accepts it as a model.
  CKRVDeviceList deep;
  // 200000 nested brackets parse without exhausting the stack; the entry is then skipped as not an
  // object.
  std::string nested = "\"A\": " + std::string(200000, '[') + std::string(200000, ']');
  EXPECT_TRUE(deep.AddFamilyText(CKRVDeviceList::kPos, nested));
  EXPECT_TRUE(deep.Records().empty());
  EXPECT_TRUE(AnyMessage(deep, {"'A'", "not an object"}));
  std::string unclosed = "\"A\": {\"b\": " + std::string(100000, '{');
  EXPECT_FALSE(deep.AddFamilyText(CKRVDeviceList::kPos, unclosed));
  // A NUL byte ends no text early.
  CKRVDeviceList nul;
  // The explicit length of 16 keeps the bytes after the NUL. The text before it, "A": {}, is 7
  // bytes long, which puts the NUL at offset 7.
  EXPECT_FALSE(nul.AddFamilyText(CKRVDeviceList::kPos, std::string_view("\"A\": {}\0garbage", 16)));
  EXPECT_TRUE(AnyMessage(nul, {"NUL byte", "offset 7"}));
}

// pos.json wrapped in outer braces and panel.json with a leading // comment are both accepted.
// kiosk.json is rejected for its trailing comma, so the built-in kiosk rows stay. Families without
// a file keep their built-in rows.
TEST(Catalogue, OverrideFilesReplaceAFamilyBrokenOnesKeepTheBuiltIn) {
  TempDir dir;
  dir.Write("pos.json", "{ \"RCP-Z9\": {\"pid\": \"0e99\", \"detail_type\": 20} }");
  dir.Write("kiosk.json", "\"RCP-K02\": {\"pid\": \"0e61\", \"detail_type\": 60},");  // trailing comma
  dir.Write("panel.json", "// displays of this site\n\"DSP-X\": {\"pid\": \"0e5f\", \"detail_type\": 50}");
  CKRVDeviceList list;
  list.Load(dir.Path());
  EXPECT_EQ(list.GetProductId("RCP-Z9"), "0e99");
  EXPECT_EQ(list.Find("RCP-T1"), nullptr);      // the pos family was replaced
  EXPECT_EQ(list.GetProductId("RCP-K01"), "0e60");  // kiosk: broken copy, built-in kept
  EXPECT_EQ(list.Find("RCP-K02"), nullptr);
  EXPECT_EQ(list.GetProductId("DSP-X"), "0e5f");
  EXPECT_NE(list.Find("RCP-M1"), nullptr);  // no copy: built-in
  EXPECT_TRUE(AnyMessage(list, {"AddKioskJson", "parse error", "(line 1)"}));
  EXPECT_TRUE(AnyMessage(list, {"AddKioskJson", "kiosk.json rejected, built-in rows used"}));
  EXPECT_TRUE(AnyMessage(list, {"AddPosJson", "rows from"}));
}

// "a" admits model A through its alias A2, without regard to case. "3" admits B (detail_type 30)
// but not C (40). The second call replaces all three lists, so A is no longer admitted.
TEST(Catalogue, AllowListsAdmitByNameKindOrFullName) {
  CKRVDeviceList list;
  ASSERT_TRUE(list.AddFamilyText(CKRVDeviceList::kPos, R"("A|A2": {"detail_type": 20}, "B": {"detail_type": 30}, "C": {"detail_type": 40})"));
  list.SetAllowLists({"a"}, {"3"}, {});
  EXPECT_NE(list.Find("A2"), nullptr);
  EXPECT_NE(list.Find("B"), nullptr);
  EXPECT_EQ(list.Find("C"), nullptr);
  list.SetAllowLists({}, {}, {"C"});
  EXPECT_EQ(list.Find("A"), nullptr);
  EXPECT_NE(list.Find("C"), nullptr);
}

// OPOS_ROOT points at an empty directory, so only built-in rows load. All eight threads must
// receive the same instance.
TEST(Catalogue, InstanceLoadsOnceAcrossThreads) {
  TempDir root;
  ::setenv("OPOS_ROOT", root.Path().c_str(), 1);
  std::vector<const CKRVDeviceList*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = &CKRVDeviceList::Instance(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->GetProductId("rcp-t1k"), "0e20");
  ::unsetenv("OPOS_ROOT");
}

// SplitNames trims pieces and drops a trailing empty one, but a leading empty piece empties the
// whole result, which is the "empty name" case above. IsHex4 accepts exactly four hex digits in
// either case, with no prefix or spaces.
TEST(Catalogue, SplitNamesAndHex) {
  EXPECT_EQ(krvcat::SplitNames(" a |b| |c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(krvcat::SplitNames(" |a").empty());
  EXPECT_TRUE(krvcat::SplitNames("").empty());
  for (const char* ok : {"0000", "aBcD", "09fF"}) EXPECT_TRUE(krvcat::IsHex4(ok)) << ok;
  for (const char* bad : {"", "000", "00000", "0x00", "00 0", "g000"}) EXPECT_FALSE(krvcat::IsHex4(bad)) << bad;
}
