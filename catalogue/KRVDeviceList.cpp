#include "catalogue/KRVDeviceList.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "common/KRVLog.h"
#include "platform/Registry.h"

// The family texts compiled into the library (generated from data/catalogue at build time).
namespace krvcatdata {
extern const char* const kTexts[CKRVDeviceList::kFamilyCount];
extern const size_t kLengths[CKRVDeviceList::kFamilyCount];
}  // namespace krvcatdata

namespace {

constexpr const char* kKindNames[CKRVDeviceList::kKindCount] = {
    "Unknown Device",   "Label Printer",    "POSPrinter",         "Mobile Receipt Printer",
    "NetHub",           "Customer Display", "Kiosk Printer",      "Mobile Label Printer",
};

constexpr const char* kFamilyFiles[CKRVDeviceList::kFamilyCount] = {
    "label.json", "label_mobile.json", "panel.json", "nethub.json",
    "kiosk.json", "mecha.json",        "mobile.json", "pos.json",
};

constexpr const char* kLoaderNames[CKRVDeviceList::kFamilyCount] = {
    "CKRVDeviceList::AddLabelJson", "CKRVDeviceList::AddLabelMobileJson", "CKRVDeviceList::AddPNLJson",
    "CKRVDeviceList::AddNetHubJson", "CKRVDeviceList::AddKioskJson",      "CKRVDeviceList::AddMechaJson",
    "CKRVDeviceList::AddMobileJson", "CKRVDeviceList::AddPosJson",
};

constexpr unsigned kParseFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseCommentsFlag | rapidjson::kParseValidateEncodingFlag;

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c; }

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Names and values from a text file go into log lines: control bytes shown as "?", capped.
std::string Printable(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 80)) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c);
  if (s.size() > 80) out += "...";
  return out;
}

// Skips white space and comments; true when the first JSON character is "{".
bool StartsWithBrace(std::string_view t) {
  size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (t.compare(i, 2, "//") == 0) {
      size_t e = t.find('\n', i);
      i = e == std::string_view::npos ? t.size() : e + 1;
    } else if (t.compare(i, 2, "/*") == 0) {
      size_t e = t.find("*/", i + 2);
      i = e == std::string_view::npos ? t.size() : e + 2;
    } else {
      return c == '{';
    }
  }
  return false;
}

int LineOf(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

// Reads one entry object into info. On a bad key returns false with the key's name.
class EntryReader {
 public:
  EntryReader(const rapidjson::Value& object, CKRVDeviceInfo* info) : m_object(object), m_info(info) {}

  bool Read(std::string* badKey) {
    if (!GetString("vendor", &m_info->vendor, badKey) || !GetHex("vid", &m_info->vid, badKey) ||
        !GetHex("pid", &m_info->pid, badKey) || !GetInt("detail_type", &m_info->detailType, badKey) ||
        !GetInt("dpi", &m_info->dpi, badKey) || !GetInt("inch", &m_info->inch, badKey) ||
        !GetInt("width_max", &m_info->widthMax, badKey) || !GetFlag("unicode", &m_info->unicode, badKey) ||
        !GetInt("length_max", &m_info->lengthMax, badKey) || !GetInt("speed_min", &m_info->speedMin, badKey) ||
        !GetInt("speed_max", &m_info->speedMax, badKey) || !GetFlag("auto_cutter", &m_info->autoCutter, badKey) ||
        !GetFlag("rfid", &m_info->rfid, badKey)) {
      return false;
    }
    if (m_info->pid == "0000") m_info->pid.clear();
    if (!m_info->rfid) return true;
    const struct {
      const char* key;
      int* field;
    } rfidKeys[] = {
        {"rfid_writing_power_def", &m_info->rfidWritingPowerDef}, {"rfid_writing_power_min", &m_info->rfidWritingPowerMin},
        {"rfid_writing_power_max", &m_info->rfidWritingPowerMax}, {"rfid_trans_pos_def", &m_info->rfidTransPosDef},
        {"rfid_trans_pos_min", &m_info->rfidTransPosMin},         {"rfid_trans_pos_max", &m_info->rfidTransPosMax},
        {"rfid_num_of_retry_def", &m_info->rfidNumOfRetryDef},   {"rfid_num_of_retry_min", &m_info->rfidNumOfRetryMin},
        {"rfid_num_of_retry_max", &m_info->rfidNumOfRetryMax},   {"rfid_num_of_label_def", &m_info->rfidNumOfLabelDef},
        {"rfid_num_of_label_min", &m_info->rfidNumOfLabelMin},   {"rfid_num_of_label_max", &m_info->rfidNumOfLabelMax},
    };
    for (const auto& k : rfidKeys)
      if (!GetInt(k.key, k.field, badKey)) return false;
    return true;
  }

 private:
  const rapidjson::Value* Member(const char* key) const {
    auto it = m_object.FindMember(key);
    return it == m_object.MemberEnd() ? nullptr : &it->value;
  }
  bool GetString(const char* key, std::string* out, std::string* badKey) const {
    const rapidjson::Value* v = Member(key);
    if (!v) return true;
    if (!v->IsString()) return Bad(key, badKey);
    *out = std::string(Trim(std::string_view(v->GetString(), v->GetStringLength())));
    return true;
  }
  bool GetHex(const char* key, std::string* out, std::string* badKey) const {
    if (!GetString(key, out, badKey)) return false;
    if (!Member(key)) return true;
    if (!krvcat::IsHex4(*out)) return Bad(key, badKey);
    for (char& c : *out) c = LowerAscii(c);
    return true;
  }
  bool GetInt(const char* key, int* out, std::string* badKey) const {
    const rapidjson::Value* v = Member(key);
    if (!v) return true;
    if (!v->IsInt()) return Bad(key, badKey);
    *out = v->GetInt();
    return true;
  }
  bool GetFlag(const char* key, bool* out, std::string* badKey) const {
    const rapidjson::Value* v = Member(key);
    if (!v) return true;
    if (v->IsBool()) {
      *out = v->GetBool();
      return true;
    }
    if (!v->IsInt() || (v->GetInt() != 0 && v->GetInt() != 1)) return Bad(key, badKey);
    *out = v->GetInt() == 1;
    return true;
  }
  static bool Bad(const char* key, std::string* badKey) {
    *badKey = key;
    return false;
  }

  const rapidjson::Value& m_object;
  CKRVDeviceInfo* m_info;
};

}  // namespace

namespace krvcat {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

std::vector<std::string> SplitNames(std::string_view names) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t bar = names.find('|', start);
    std::string_view part = Trim(names.substr(start, bar == std::string_view::npos ? names.npos : bar - start));
    if (out.empty() && part.empty()) return {};
    if (!part.empty()) out.emplace_back(part);
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return out;
}

bool IsHex4(std::string_view text) {
  if (text.size() != 4) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace krvcat

bool CKRVDeviceInfo::HasName(std::string_view n) const {
  if (krvcat::EqualsNoCase(name, n)) return true;
  for (const auto& a : aliases)
    if (krvcat::EqualsNoCase(a, n)) return true;
  return false;
}

const CKRVDeviceList& CKRVDeviceList::Instance() {
  // A function-local static is constructed once, by whichever thread comes first; the others
  // wait until it is loaded.
  static const CKRVDeviceList list = [] {
    CKRVDeviceList l;
    l.Load(krv::InstallDir() + "/catalogue");
    return l;
  }();
  return list;
}

const char* CKRVDeviceList::GetKindName(int kind) {
  if (kind < 0 || kind >= kKindCount) return nullptr;
  return kKindNames[kind];
}

std::string_view CKRVDeviceList::BuiltInText(Family family) {
  if (family < 0 || family >= kFamilyCount) return {};
  return std::string_view(krvcatdata::kTexts[family], krvcatdata::kLengths[family]);
}

const char* CKRVDeviceList::FamilyFile(Family family) {
  return (family >= 0 && family < kFamilyCount) ? kFamilyFiles[family] : "";
}

const char* CKRVDeviceList::LoaderName(Family family) {
  return (family >= 0 && family < kFamilyCount) ? kLoaderNames[family] : "CKRVDeviceList";
}

void CKRVDeviceList::Log(bool error, std::string line) {
  if (error)
    KRV_TRACE_ERROR(krvtrace::kGeneralChannel, "%s", line.c_str());
  else
    KRV_TRACE_INFO(krvtrace::kGeneralChannel, "%s", line.c_str());
  m_messages.push_back(std::move(line));
}

void CKRVDeviceList::Load(const std::string& overrideDir) {
  for (int f = 0; f < kFamilyCount; ++f) {
    Family family = static_cast<Family>(f);
    if (!overrideDir.empty()) {
      std::string path = overrideDir + "/" + FamilyFile(family);
      std::ifstream in(path, std::ios::binary);
      if (in) {
        std::string text;
        text.resize(kMaxTextBytes + 1);
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<size_t>(in.gcount()));
        if (text.size() > kMaxTextBytes) {
          Log(true, std::string(LoaderName(family)) + " : " + path + " is larger than " +
                        std::to_string(kMaxTextBytes) + " bytes, built-in rows used");
        } else if (AddFamilyText(family, text)) {
          Log(false, std::string(LoaderName(family)) + " : rows from " + path);
          continue;
        } else {
          Log(true, std::string(LoaderName(family)) + " : " + path + " rejected, built-in rows used");
        }
      }
    }
    AddFamilyText(family, BuiltInText(family));
  }
}

bool CKRVDeviceList::AddFamilyText(Family family, std::string_view text) {
  std::vector<CKRVDeviceInfo> entries;
  if (!ParseFamily(family, text, &entries)) return false;
  for (auto& e : entries) m_records.push_back(std::move(e));
  return true;
}

bool CKRVDeviceList::ParseFamily(Family family, std::string_view text, std::vector<CKRVDeviceInfo>* out) {
  const std::string loader = LoaderName(family);
  size_t nul = text.find('\0');
  if (nul != std::string_view::npos) {
    Log(true, loader + " : parse error 'NUL byte in the text' at offset " + std::to_string(nul) + " (line " +
                  std::to_string(LineOf(text, nul)) + ")");
    return false;
  }
  // A family text may be the members alone (the braces are added here) or a whole object.
  const bool wrapped = !StartsWithBrace(text);
  std::string source;
  source.reserve(text.size() + 3);
  if (wrapped) source += "{";
  source.append(text);
  if (wrapped) source += "\n}";

  rapidjson::Document doc;
  doc.Parse<kParseFlags>(source.data(), source.size());
  if (doc.HasParseError()) {
    size_t offset = doc.GetErrorOffset();
    if (wrapped) offset = offset > 0 ? offset - 1 : 0;
    Log(true, loader + " : parse error '" + rapidjson::GetParseError_En(doc.GetParseError()) + "' at offset " +
                  std::to_string(offset) + " (line " + std::to_string(LineOf(text, offset)) + ")");
    return false;
  }
  if (!doc.IsObject()) {
    Log(true, loader + " : the text is not an object of models");
    return false;
  }
  for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
    std::string_view memberName(it->name.GetString(), it->name.GetStringLength());
    std::vector<std::string> names = krvcat::SplitNames(memberName);
    if (names.empty()) {
      Log(true, loader + " : model '" + Printable(memberName) + "' skipped: empty name");
      continue;
    }
    if (!it->value.IsObject()) {
      Log(true, loader + " : model '" + Printable(names[0]) + "' skipped: not an object");
      continue;
    }
    CKRVDeviceInfo info;
    info.name = names[0];
    info.aliases.assign(names.begin() + 1, names.end());
    std::string badKey;
    if (!EntryReader(it->value, &info).Read(&badKey)) {
      Log(true, loader + " : model '" + Printable(names[0]) + "' skipped: key \"" + badKey + "\" has a wrong type or value");
      continue;
    }
    out->push_back(std::move(info));
  }
  return true;
}

void CKRVDeviceList::SetAllowLists(std::vector<std::string> names, std::vector<std::string> kinds,
                                   std::vector<std::string> fullNames) {
  m_allowNames = std::move(names);
  m_allowKinds = std::move(kinds);
  m_allowFullNames = std::move(fullNames);
}

bool CKRVDeviceList::Admitted(const CKRVDeviceInfo& info) const {
  if (m_allowNames.empty() && m_allowKinds.empty() && m_allowFullNames.empty()) return true;
  for (const auto& n : m_allowNames)
    if (krvcat::EqualsNoCase(n, info.name)) return true;
  const std::string kind = std::to_string(info.GetKind());
  for (const auto& k : m_allowKinds)
    if (k == kind) return true;
  std::string full = info.name;
  for (const auto& a : info.aliases) full += "|" + a;
  for (const auto& n : m_allowFullNames)
    if (krvcat::EqualsNoCase(n, full)) return true;
  return false;
}

const CKRVDeviceInfo* CKRVDeviceList::Find(std::string_view name, int kindFilter) const {
  for (const auto& r : m_records) {
    if (!r.HasName(name)) continue;
    if (kindFilter != 0 && kindFilter != r.detailType && kindFilter != r.GetKind()) continue;
    if (!Admitted(r)) continue;
    return &r;
  }
  return nullptr;
}

std::string CKRVDeviceList::GetProductId(std::string_view name) const {
  const CKRVDeviceInfo* r = Find(name, 0);
  return r ? r->pid : std::string();
}
