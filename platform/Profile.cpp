// Profile.cpp — private-profile (INF) reads and path helpers.
//
// A file is parsed on each call (INF files are small and read a few dozen times at open);
// a missing or unreadable file reads as empty.
#include "platform/Profile.h"

#include <climits>

#include "platform/Bstr.h"
#include "platform/CodePage.h"
#include "platform/RegistryFile.h"

namespace krv {

namespace {

char16_t Fold(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c; }

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

std::u16string_view Trim(std::u16string_view s) {
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\v' || c == u'\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

struct Entry {
  std::u16string key, value;
};
struct Section {
  std::u16string name;
  std::vector<Entry> entries;
};

std::u16string Decode(const std::string& bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::u16string w;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      w.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    return w;
  }
  std::string_view b(bytes);
  if (b.size() >= 3 && b.substr(0, 3) == "\xEF\xBB\xBF") b.remove_prefix(3);
  std::u16string w = Utf8ToU16(b);
  // Not UTF-8 (an INF saved by a Windows editor): read through the ANSI code page.
  if (w.find(u'\xFFFD') != std::u16string::npos && b.find("\xEF\xBF\xBD") == std::string_view::npos) {
    std::u16string a;
    if (MultiByteToWide(kCpAcp, b, a)) return a;
  }
  return w;
}

std::vector<Section> Parse(const std::string& file) {
  std::vector<Section> sections;
  std::string bytes;
  if (regfile::ReadWhole(file, &bytes, nullptr) != regfile::ReadResult::Ok) return sections;
  const std::u16string text = Decode(bytes);
  size_t start = 0;
  Section* cur = nullptr;
  while (start < text.size()) {
    size_t nl = text.find(u'\n', start);
    std::u16string_view line =
        Trim(std::u16string_view(text).substr(start, nl == std::u16string::npos ? std::u16string::npos : nl - start));
    start = nl == std::u16string::npos ? text.size() : nl + 1;
    if (line.empty() || line[0] == u';') continue;
    if (line[0] == u'[') {
      const size_t close = line.find(u']');
      std::u16string_view name = Trim(line.substr(1, close == std::u16string_view::npos ? std::u16string_view::npos : close - 1));
      cur = nullptr;
      for (auto& s : sections)  // a repeated section continues the first one
        if (EqualsNoCase(s.name, name)) cur = &s;
      if (!cur) {
        sections.push_back(Section{std::u16string(name), {}});
        cur = &sections.back();
      }
      continue;
    }
    if (!cur) continue;  // lines before the first section belong to none
    const size_t eq = line.find(u'=');
    if (eq == std::u16string_view::npos) continue;
    std::u16string_view key = Trim(line.substr(0, eq));
    std::u16string_view value = Trim(line.substr(eq + 1));
    if (key.empty()) continue;
    // One pair of surrounding double quotes is removed.
    if (value.size() >= 2 && value.front() == u'"' && value.back() == u'"') value = value.substr(1, value.size() - 2);
    cur->entries.push_back(Entry{std::u16string(key), std::u16string(value)});
  }
  return sections;
}

const Entry* Lookup(const std::vector<Section>& secs, std::u16string_view section, std::u16string_view key) {
  section = Trim(section);
  key = Trim(key);
  for (const auto& s : secs) {
    if (!EqualsNoCase(s.name, section)) continue;
    for (const auto& e : s.entries)
      if (EqualsNoCase(e.key, key)) return &e;
    return nullptr;
  }
  return nullptr;
}

}  // namespace

std::u16string GetPrivateProfileString(const std::string& file, std::u16string_view section, std::u16string_view key,
                                       std::u16string_view def) {
  const auto secs = Parse(file);
  if (const Entry* e = Lookup(secs, section, key)) return e->value;
  return std::u16string(Trim(def));
}

int GetPrivateProfileInt(const std::string& file, std::u16string_view section, std::u16string_view key, int def) {
  const auto secs = Parse(file);
  const Entry* e = Lookup(secs, section, key);
  if (!e) return def;
  std::u16string_view v = e->value;
  size_t i = 0;
  bool neg = false;
  if (i < v.size() && (v[i] == u'-' || v[i] == u'+')) {
    neg = v[i] == u'-';
    ++i;
  }
  long long n = 0;
  for (; i < v.size() && v[i] >= u'0' && v[i] <= u'9'; ++i) {
    n = n * 10 + (v[i] - u'0');
    if (n > INT_MAX + 1LL) n = INT_MAX + 1LL;  // saturate instead of overflowing
  }
  if (neg) n = -n;
  if (n > INT_MAX) n = INT_MAX;
  return static_cast<int>(n);
}

bool ProfileKeyExists(const std::string& file, std::u16string_view section, std::u16string_view key) {
  return Lookup(Parse(file), section, key) != nullptr;
}

std::vector<std::u16string> GetProfileSectionNames(const std::string& file) {
  std::vector<std::u16string> r;
  for (const auto& s : Parse(file)) r.push_back(s.name);
  return r;
}

std::vector<std::u16string> GetProfileKeys(const std::string& file, std::u16string_view section) {
  std::vector<std::u16string> r;
  for (const auto& s : Parse(file)) {
    if (!EqualsNoCase(s.name, Trim(section))) continue;
    for (const auto& e : s.entries) {
      bool seen = false;
      for (const auto& k : r) seen = seen || EqualsNoCase(k, e.key);
      if (!seen) r.push_back(e.key);
    }
    break;
  }
  return r;
}

std::string NormalizeSeparators(const std::string& path) {
  std::string r = path;
  for (auto& c : r)
    if (c == '\\') c = '/';
  return r;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  std::string left = NormalizeSeparators(a);
  std::string right = NormalizeSeparators(b);
  if (left.empty()) return right;
  if (right.empty()) return left;
  while (left.size() > 1 && left.back() == '/') left.pop_back();
  size_t i = 0;
  while (i < right.size() && right[i] == '/') ++i;
  right = right.substr(i);
  if (left == "/") return "/" + right;
  return left + "/" + right;
}

std::string ParentPath(const std::string& path) {
  const auto p = path.find_last_of("/\\");
  if (p == std::string::npos) return {};
  if (p == 0) return "/";
  return NormalizeSeparators(path.substr(0, p));
}

}  // namespace krv
