// PosctlSyntax.cpp — tokenizer, numbers and quoting of the posctl command language.
#include "PosctlSyntax.h"

#include <limits>

namespace krv::posctl {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one UTF-8 sequence at s[i] into out (UTF-16); false when malformed.
bool DecodeUtf8(std::string_view s, size_t* i, std::u16string* out) {
  const auto b0 = static_cast<unsigned char>(s[*i]);
  uint32_t cp;
  int extra;
  if (b0 < 0x80) { cp = b0; extra = 0; }
  else if ((b0 & 0xE0) == 0xC0) { cp = b0 & 0x1F; extra = 1; }
  else if ((b0 & 0xF0) == 0xE0) { cp = b0 & 0x0F; extra = 2; }
  else if ((b0 & 0xF8) == 0xF0) { cp = b0 & 0x07; extra = 3; }
  else return false;
  if (*i + extra >= s.size()) return false;
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[*i + k]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out->push_back(static_cast<char16_t>(cp));
  }
  *i += extra + 1;
  return true;
}

void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Walks UTF-16, calling f(code point); an unpaired surrogate becomes U+FFFD.
template <class F>
void ForEachCodePoint(std::u16string_view text, F&& f) {
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    f(c);
  }
}

}  // namespace

bool SplitLine(std::string_view line, std::vector<Command>* commands, std::string* error) {
  Command current;
  size_t i = 0;
  auto finish = [&] {
    if (!current.empty()) commands->push_back(std::move(current));
    current.clear();
  };
  while (i < line.size()) {
    const char c = line[i];
    if (IsBlank(c)) { ++i; continue; }
    if (c == '#') break;
    if (c == ';') { finish(); ++i; continue; }
    Token t;
    if (c == '&') {
      t.byRef = true;
      ++i;
      if (i >= line.size() || IsBlank(line[i]) || line[i] == ';' || line[i] == '#') {
        *error = "\"&\" must be followed by a value";
        return false;
      }
    }
    if (line[i] == '"') {
      t.quoted = true;
      ++i;
      bool closed = false;
      while (i < line.size()) {
        const char d = line[i];
        if (d == '"') { closed = true; ++i; break; }
        if (d == '\\') {
          if (i + 1 >= line.size()) break;
          const char e = line[i + 1];
          switch (e) {
            case 'n': t.text.push_back(u'\n'); i += 2; continue;
            case 'r': t.text.push_back(u'\r'); i += 2; continue;
            case 't': t.text.push_back(u'\t'); i += 2; continue;
            case '\\': t.text.push_back(u'\\'); i += 2; continue;
            case '"': t.text.push_back(u'"'); i += 2; continue;
            case 'x': {
              const int h = i + 2 < line.size() ? HexValue(line[i + 2]) : -1;
              const int l = i + 3 < line.size() ? HexValue(line[i + 3]) : -1;
              if (h < 0 || l < 0) {
                *error = "\\x needs exactly two hex digits";
                return false;
              }
              t.text.push_back(static_cast<char16_t>(h * 16 + l));
              i += 4;
              continue;
            }
            default:
              *error = std::string("unknown escape \\") + e;
              return false;
          }
        }
        if (!DecodeUtf8(line, &i, &t.text)) {
          *error = "invalid UTF-8";
          return false;
        }
      }
      if (!closed) {
        *error = "unterminated string";
        return false;
      }
      if (i < line.size() && !IsBlank(line[i]) && line[i] != ';' && line[i] != '#') {
        *error = "a string must be followed by a blank, \";\" or the end of the line";
        return false;
      }
    } else {
      while (i < line.size() && !IsBlank(line[i]) && line[i] != ';' && line[i] != '#') {
        if (line[i] == '"') {
          *error = "stray quote inside a word";
          return false;
        }
        if (!DecodeUtf8(line, &i, &t.text)) {
          *error = "invalid UTF-8";
          return false;
        }
      }
    }
    current.push_back(std::move(t));
  }
  finish();
  return true;
}

std::optional<int32_t> ParseNumber(std::u16string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && text[i] == u'-') {
    negative = true;
    ++i;
  }
  if (i >= text.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9') return std::nullopt;
    v = v * 10 + (text[i] - u'0');
    if (v > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(v);
}

std::optional<int32_t> ParseNumber(const Token& t) {
  if (t.quoted) return std::nullopt;
  return ParseNumber(std::u16string_view(t.text));
}

std::string Quote(std::u16string_view text) {
  std::string out = "\"";
  static const char kHex[] = "0123456789ABCDEF";
  ForEachCodePoint(text, [&](uint32_t c) {
    switch (c) {
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      case '\\': out += "\\\\"; return;
      case '"': out += "\\\""; return;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      return;
    }
    AppendUtf8(&out, c);
  });
  out += "\"";
  return out;
}

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  ForEachCodePoint(text, [&](uint32_t c) { AppendUtf8(&out, c); });
  return out;
}

}  // namespace krv::posctl
