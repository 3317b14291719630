// Profile.cpp — private-profile (INF) reads and path helpers.
//
// A file is parsed on each call (INF files are small and read a few dozen times at open);
// a missing or unreadable file reads as empty.
#include "platform/Profile.h"

#include <climits>
#include <cstdio>
#include <string_view>
#include <type_traits>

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

// ---- writing ----

// The text of a file as code units of its own encoding, so that everything but the rewritten
// value is written back unit for unit. Units is std::string (UTF-8 or ANSI) or std::u16string.
enum class TextEncoding { Utf8, Ansi, Utf16Le };

template <class Units>
struct Codec {
  TextEncoding enc;
  std::u16string Decode(std::basic_string_view<typename Units::value_type> s) const {
    if constexpr (std::is_same_v<Units, std::u16string>) {
      return std::u16string(s);
    } else {
      if (enc == TextEncoding::Utf8) return Utf8ToU16(s);
      std::u16string w;
      MultiByteToWide(kCpAcp, s, w);
      return w;
    }
  }
  bool Encode(std::u16string_view s, Units* out) const {
    if constexpr (std::is_same_v<Units, std::u16string>) {
      *out = std::u16string(s);
      return true;
    } else {
      if (enc == TextEncoding::Utf8) {
        *out = U16ToUtf8(s);
        return true;
      }
      // Refused when a character has no form in the code page (it would be stored as "?").
      if (!WideToMultiByte(kCpAcp, s, *out)) return false;
      return Decode(*out) == s;
    }
  }
};

// One line of the file: [begin, end) without its line end; next is where the next line starts.
struct LineSpan {
  size_t begin, end, next;
};

template <class Units>
std::vector<LineSpan> SplitSpans(const Units& text) {
  std::vector<LineSpan> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find(static_cast<typename Units::value_type>('\n'), start);
    size_t next = nl == Units::npos ? text.size() : nl + 1;
    size_t end = nl == Units::npos ? text.size() : nl;
    if (end > start && text[end - 1] == static_cast<typename Units::value_type>('\r')) --end;
    lines.push_back({start, end, next});
    start = next;
  }
  return lines;
}

bool IsBlankUnit(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\v' || c == u'\f'; }

// Rewrites text (units after any BOM); false with *why when the value cannot be encoded.
template <class Units>
bool SetKeyInText(Units& text, const Codec<Units>& codec, std::u16string_view section, std::u16string_view key,
                  std::u16string_view value, std::string* why) {
  using U = typename Units::value_type;
  Units encValue, newline;
  if (!codec.Encode(value, &encValue)) return (*why = "the value has no form in the file's code page"), false;
  const auto lines = SplitSpans(text);
  // Line ends follow the file's first line end; a file without one gets CRLF, as INF files have.
  newline = Units{static_cast<U>('\r'), static_cast<U>('\n')};
  if (!lines.empty() && lines[0].next > lines[0].end) {
    newline.clear();
    for (size_t i = lines[0].end; i < lines[0].next; ++i) newline.push_back(text[i]);
  }
  bool inSection = false, sectionSeen = false, inFirstBlock = false;
  size_t insertAt = Units::npos;  // after the last entry (or the header) of the section's first block
  for (const auto& l : lines) {
    size_t b = l.begin, e = l.end;
    while (b < e && IsBlankUnit(static_cast<char16_t>(text[b]))) ++b;
    while (e > b && IsBlankUnit(static_cast<char16_t>(text[e - 1]))) --e;
    if (b == e || text[b] == static_cast<U>(';')) continue;
    if (text[b] == static_cast<U>('[')) {
      const std::u16string line = codec.Decode(std::basic_string_view<U>(text).substr(b, e - b));
      const size_t close = line.find(u']');
      std::u16string_view name = Trim(std::u16string_view(line).substr(1, close == std::u16string::npos ? std::u16string::npos : close - 1));
      inSection = EqualsNoCase(name, section);
      inFirstBlock = inSection && !sectionSeen;
      if (inFirstBlock) {
        sectionSeen = true;
        insertAt = l.next;
      }
      continue;
    }
    if (!inSection) continue;
    size_t eq = b;
    while (eq < e && text[eq] != static_cast<U>('=')) ++eq;
    if (eq == e) continue;
    const std::u16string k = codec.Decode(std::basic_string_view<U>(text).substr(b, eq - b));
    if (EqualsNoCase(Trim(k), key)) {
      // Only the value's own units change: blanks around it and one pair of quotes stay.
      size_t vb = eq + 1, ve = e;
      while (vb < ve && IsBlankUnit(static_cast<char16_t>(text[vb]))) ++vb;
      if (ve - vb >= 2 && text[vb] == static_cast<U>('"') && text[ve - 1] == static_cast<U>('"')) {
        ++vb;
        --ve;
      }
      text.replace(vb, ve - vb, encValue);
      return true;
    }
    if (inFirstBlock) insertAt = l.next;
  }
  Units keyUnits, sectionUnits;
  codec.Encode(key, &keyUnits);
  codec.Encode(section, &sectionUnits);
  Units add = keyUnits;
  add.push_back(static_cast<U>('='));
  add += encValue;
  add += newline;
  if (sectionSeen) {
    // The section's last line may lack its line end (end of file).
    if (insertAt == text.size() && !text.empty() && text.back() != static_cast<U>('\n')) {
      text += newline;
      insertAt = text.size();
    }
    text.insert(insertAt, add);
    return true;
  }
  if (!text.empty() && text.back() != static_cast<U>('\n')) text += newline;
  text.push_back(static_cast<U>('['));
  text += sectionUnits;
  text.push_back(static_cast<U>(']'));
  text += newline;
  text += add;
  return true;
}

bool Refuse(const std::string& file, const std::string& why, std::string* error) {
  if (error) *error = why;
  std::fprintf(stderr, "WritePrivateProfileString: %s: %s\n", file.c_str(), why.c_str());
  return false;
}

}  // namespace

bool WritePrivateProfileString(const std::string& file, std::u16string_view section, std::u16string_view key,
                               std::u16string_view value, std::string* error) {
  section = Trim(section);
  key = Trim(key);
  auto hasBreak = [](std::u16string_view s) { return s.find_first_of(u"\r\n") != std::u16string_view::npos; };
  if (section.empty() || hasBreak(section) || section.find(u']') != std::u16string_view::npos)
    return Refuse(file, "invalid section name", error);
  if (key.empty() || hasBreak(key) || key.find(u'=') != std::u16string_view::npos || key[0] == u'[' || key[0] == u';')
    return Refuse(file, "invalid key name", error);
  if (hasBreak(value)) return Refuse(file, "line break in the value", error);

  std::string bytes, why;
  switch (regfile::ReadWhole(file, &bytes, &why)) {
    case regfile::ReadResult::Missing: return Refuse(file, "no such file", error);
    case regfile::ReadResult::Error: return Refuse(file, why, error);
    case regfile::ReadResult::Ok: break;
  }
  if (!regfile::Writable(file)) return Refuse(file, "not writable", error);

  std::string out;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::u16string units;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    const std::string oddByte = bytes.size() % 2 ? bytes.substr(bytes.size() - 1) : std::string();
    if (!SetKeyInText(units, Codec<std::u16string>{TextEncoding::Utf16Le}, section, key, value, &why)) return Refuse(file, why, error);
    out = bytes.substr(0, 2);
    for (char16_t c : units) {
      out.push_back(static_cast<char>(c & 0xFF));
      out.push_back(static_cast<char>(c >> 8));
    }
    out += oddByte;
  } else {
    const bool bom = bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0;
    std::string units = bom ? bytes.substr(3) : bytes;
    // The same test the reads use: text that is not UTF-8 is in the ANSI code page.
    const std::u16string asUtf8 = Utf8ToU16(units);
    const bool utf8 = asUtf8.find(u'\xFFFD') == std::u16string::npos || units.find("\xEF\xBF\xBD") != std::string::npos;
    if (!SetKeyInText(units, Codec<std::string>{utf8 ? TextEncoding::Utf8 : TextEncoding::Ansi}, section, key, value, &why))
      return Refuse(file, why, error);
    out = (bom ? std::string("\xEF\xBB\xBF") : std::string()) + units;
  }
  if (!regfile::ReplaceAtomically(file, out, &why)) return Refuse(file, why, error);
  return true;
}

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
