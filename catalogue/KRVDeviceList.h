// KRVDeviceList.h — the device catalogue: the maker's device models with their USB ids and print
// characteristics, in eight families.
//
// Each family is a JSON text compiled into the library (data/catalogue/<family>.json). A copy
// of a family's file in "<Installdir>/catalogue/" replaces that family's built-in rows (a
// deployment's own models, no rebuild); a copy that does not parse is logged and the built-in
// text is used instead. Entries that are not usable (a key of the wrong type, a value that is
// not an object, an empty name, a vid or pid that is not four hex digits) are skipped and
// logged with their loader, model and key; the rest of the family is kept.
//
// Threading: Instance() creates and loads the process's catalogue once, on first use, from any
// thread; after that the catalogue is read-only and every const member may be called from any
// thread. A list built by hand (tests, tools) is filled by one thread before it is shared.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// One model of the catalogue. Names are UTF-8; vid and pid are lower-case hex or empty.
struct CKRVDeviceInfo {
  std::string name;                  // primary name (first of the "|"-separated names)
  std::vector<std::string> aliases;  // the further names
  std::string vendor;
  std::string vid;
  std::string pid;  // empty when the model has no product id of its own ("0000")
  int detailType = 0;
  int dpi = 0;
  int inch = 0;
  int widthMax = 0;
  bool unicode = false;
  int lengthMax = -1;
  int speedMin = -1;
  int speedMax = -1;
  bool autoCutter = false;
  bool rfid = false;
  int rfidWritingPowerDef = 15, rfidWritingPowerMin = 0, rfidWritingPowerMax = 30;
  int rfidTransPosDef = 0, rfidTransPosMin = -300, rfidTransPosMax = 8000;
  int rfidNumOfRetryDef = 3, rfidNumOfRetryMin = 0, rfidNumOfRetryMax = 10;
  int rfidNumOfLabelDef = 2, rfidNumOfLabelMin = 0, rfidNumOfLabelMax = 5;

  // Tens digit of detail_type (negative for a negative detail_type).
  int GetKind() const { return detailType / 10; }
  // The primary name or one of the aliases equals name, ASCII letters compared without case.
  bool HasName(std::string_view name) const;
};

class CKRVDeviceList {
 public:
  // Families in load order; the index is also the order of FamilyFile and LoaderName.
  enum Family { kLabel, kLabelMobile, kPanel, kNetHub, kKiosk, kMecha, kMobile, kPos, kFamilyCount };
  static constexpr int kKindCount = 8;

  // The process's catalogue, loaded on first use (built-in texts, overridden by the copies in
  // "<Installdir>/catalogue/").
  static const CKRVDeviceList& Instance();

  // An empty catalogue (tests, tools): fill it with Load or AddFamilyText.
  CKRVDeviceList() = default;

  // Loads every family in order: the file "<overrideDir>/<family>.json" when it exists and
  // parses, else the built-in text. An empty overrideDir uses the built-in texts only.
  void Load(const std::string& overrideDir);
  // Parses one family text and appends its usable entries. False (nothing appended) when the
  // text does not parse or its root is not an object; every reason is logged.
  bool AddFamilyText(Family family, std::string_view text);

  // The first record in load order with this name (or alias) whose kind passes the filter
  // (0: all; otherwise filter == detail_type or filter == detail_type / 10) and that the allow
  // lists admit; null when none.
  const CKRVDeviceInfo* Find(std::string_view name, int kindFilter = 0) const;
  // pid of the model found with filter 0, or empty.
  std::string GetProductId(std::string_view name) const;
  const std::vector<CKRVDeviceInfo>& Records() const { return m_records; }

  // Name of a device kind (0–7); null for any other kind (mechanisms are kind 8).
  static const char* GetKindName(int kind);
  // The built-in text of a family, its file name ("pos.json") and its loader's name
  // ("CKRVDeviceList::AddPosJson").
  static std::string_view BuiltInText(Family family);
  static const char* FamilyFile(Family family);
  static const char* LoaderName(Family family);

  // Every line logged while loading (also written to the general trace channel).
  const std::vector<std::string>& LoadMessages() const { return m_messages; }

  // Allow lists (all empty in this system): primary names, kind numbers as text, full names.
  void SetAllowLists(std::vector<std::string> names, std::vector<std::string> kinds, std::vector<std::string> fullNames);

  // Longest override file read; a larger one is refused and the built-in text used.
  static constexpr size_t kMaxTextBytes = 4 * 1024 * 1024;

 private:
  bool Admitted(const CKRVDeviceInfo& info) const;
  void Log(bool error, std::string line);
  bool ParseFamily(Family family, std::string_view text, std::vector<CKRVDeviceInfo>* out);

  std::vector<CKRVDeviceInfo> m_records;
  std::vector<std::string> m_messages;
  std::vector<std::string> m_allowNames;
  std::vector<std::string> m_allowKinds;
  std::vector<std::string> m_allowFullNames;
};

namespace krvcat {
// ASCII case-insensitive equality (other bytes compared exactly).
bool EqualsNoCase(std::string_view a, std::string_view b);
// Splits a member name on "|", trims white space of each part and drops empty parts after the
// first; an empty first part gives an empty list.
std::vector<std::string> SplitNames(std::string_view names);
// Exactly four hex digits.
bool IsHex4(std::string_view text);
}  // namespace krvcat
