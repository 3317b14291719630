// Registry.cpp — the registry store: an in-memory tree read from and written to a .reg file.
//
// Readers parse the file (a parsed tree is cached per file and reused while the file's stamp —
// device, inode, size, times — is unchanged). Writers take the lock file, parse the file afresh,
// apply their change and replace the file atomically (Registry_linux.cpp).
#include "platform/Registry.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/Bstr.h"
#include "platform/CodePage.h"
#include "platform/RegistryFile.h"

namespace krv {

namespace {

// Trivially destructible on purpose: a thread_local with a destructor would pin a server
// library in memory until the thread ends.
thread_local char t_lastError[512];

// Copies the reason into this thread's buffer, cut to 511 bytes plus the terminating zero, and
// always returns false so that callers can write "return Fail(...)". Registry::LastError reads it
// back on the same thread.
bool Fail(const std::string& why) {
  const size_t n = std::min(why.size(), sizeof t_lastError - 1);
  why.copy(t_lastError, n);
  t_lastError[n] = 0;
  return false;
}

// Used only to put UTF-16 text into the UTF-8 error messages.
std::string Narrow(std::u16string_view s) { return U16ToUtf8(s); }

// Case folding for names: upper case, as the Windows registry compares (ASCII, Latin-1,
// Greek and Cyrillic basic letters).
char16_t FoldChar(char16_t c) {
  // Each branch moves a lower-case letter to its upper-case partner; for example 'é' (0xE9)
  // becomes 'É' (0xC9) and 'a' becomes 'A'. Anything outside these ranges is returned unchanged,
  // so folding never changes a string's length.
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  return c;
}

// Produces the comparison form of a name: keys in Node::children are stored folded, and value
// names are folded on every lookup. "Software" and "SOFTWARE" therefore name the same key.
std::u16string Fold(std::u16string_view s) {
  std::u16string r(s);
  for (auto& c : r) c = FoldChar(c);
  return r;
}

// True for any C0 control character or DEL. Such text is refused in key paths and value names, and
// string data containing one is written as hex(1).
bool HasControl(std::u16string_view s) {
  for (char16_t c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// ---- the tree ----

struct Node {
  // The spelling from the first creation of the key; it is what enumeration and serialization
  // show.
  std::u16string name;
  // Owns the subtree, so erasing an entry destroys every key below it. The map order, by folded
  // name, is the order in which subkeys are enumerated and written.
  std::map<std::u16string, std::unique_ptr<Node>> children;  // folded name → child (sorted)
  // Original-case names, looked up by folded comparison; the empty name is the default value ("@"
  // in the file).
  std::vector<std::pair<std::u16string, RegValue>> values;   // in insertion order

  // Deep copy: every descendant is duplicated, so the copy shares no nodes with this tree.
  std::unique_ptr<Node> Clone() const {
    auto n = std::make_unique<Node>();
    n->name = name;
    n->values = values;
    for (const auto& [k, c] : children) n->children.emplace(k, c->Clone());
    return n;
  }
  Node* Child(std::u16string_view n) const {
    // Folds the requested name, so the lookup ignores case within the ranges FoldChar covers.
    auto it = children.find(Fold(n));
    return it == children.end() ? nullptr : it->second.get();
  }
  // Returns the existing child when one with the same folded name exists, keeping its stored
  // spelling; otherwise it creates one with the spelling given here.
  Node* AddChild(std::u16string_view n) {
    auto& slot = children[Fold(n)];
    if (!slot) {
      slot = std::make_unique<Node>();
      slot->name = std::u16string(n);
    }
    return slot.get();
  }
  // Linear scan that folds each stored name in turn; it returns the first match, so the pointer
  // stays valid only until values is changed.
  std::pair<std::u16string, RegValue>* Value(std::u16string_view n) {
    const std::u16string f = Fold(n);
    for (auto& v : values)
      if (Fold(v.first) == f) return &v;
    return nullptr;
  }
};

using Path = std::vector<std::u16string>;
// The single canonical hive component: every accepted spelling of a hive maps to this name, so all
// keys live under one top-level node.
constexpr std::u16string_view kHklm = u"HKEY_LOCAL_MACHINE";

// Splits a key path into components, the first being HKEY_LOCAL_MACHINE. Accepts the hive as
// HKEY_LOCAL_MACHINE / HKLM, and HKEY_CLASSES_ROOT / HKCR (= HKLM\Software\Classes).
// A trailing "\" is ignored; empty or control-character components are refused.
bool SplitKey(std::u16string_view key, Path* out) {
  // out is cleared before any check, so on failure it is empty and t_lastError holds the reason.
  out->clear();
  if (!key.empty() && key.back() == u'\\') key.remove_suffix(1);
  if (key.empty()) return Fail("empty key path");
  Path parts;
  size_t start = 0;
  for (;;) {
    const size_t p = key.find(u'\\', start);
    // Takes the text up to the next backslash, or the rest of the path for the last component. A
    // doubled backslash yields an empty component, which is refused below.
    std::u16string_view c = key.substr(start, p == std::u16string_view::npos ? std::u16string_view::npos : p - start);
    if (c.empty()) return Fail("empty component in key path \"" + Narrow(key) + "\"");
    if (c.size() > 255) return Fail("key name longer than 255 characters");
    if (HasControl(c)) return Fail("control character in key path");
    parts.emplace_back(c);
    if (p == std::u16string_view::npos) break;
    start = p + 1;
  }
  // The depth is counted before the hive is expanded. For example, "HKCR\.txt" passes this check
  // with 2 parts and then becomes HKEY_LOCAL_MACHINE, Software, Classes, .txt.
  if (parts.size() > 512) return Fail("key path too deep");
  // The hive is matched in folded form, so "hklm" and "Hkey_Local_Machine" are both accepted.
  const std::u16string hive = Fold(parts[0]);
  if (hive == u"HKEY_LOCAL_MACHINE" || hive == u"HKLM") {
    out->push_back(std::u16string(kHklm));
  } else if (hive == u"HKEY_CLASSES_ROOT" || hive == u"HKCR") {
    out->push_back(std::u16string(kHklm));
    out->push_back(u"Software");
    out->push_back(u"Classes");
  } else {
    return Fail("unsupported hive \"" + Narrow(parts[0]) + "\"");
  }
  for (size_t i = 1; i < parts.size(); ++i) out->push_back(std::move(parts[i]));
  return true;
}

// Walks from the nameless root one component at a time. An empty path returns the root, and any
// missing component returns null. The const_cast exists because Child is const but hands out
// mutable nodes.
Node* Find(const Node& root, const Path& path) {
  // root is the nameless top; path[0] is the hive.
  Node* n = const_cast<Node*>(&root);
  for (const auto& c : path) {
    n = n->Child(c);
    if (!n) return nullptr;
  }
  return n;
}

// Creates every missing component along the path, like "mkdir -p", and returns the last one.
// Existing keys keep their stored spelling.
Node* Create(Node& root, const Path& path) {
  Node* n = &root;
  for (const auto& c : path) n = n->AddChild(c);
  return n;
}

// Looks up the parent and erases the last component by its folded name; the return value reports
// whether anything was removed.
bool Remove(Node& root, const Path& path) {
  if (path.size() < 2) return false;  // the hive itself stays
  Path parent(path.begin(), path.end() - 1);
  Node* p = Find(root, parent);
  if (!p) return false;
  return p->children.erase(Fold(path.back())) > 0;
}

// Maps "@" to the empty name, so "@" and "" both address a key's default value.
std::u16string_view ValueName(std::u16string_view n) { return n == u"@" ? std::u16string_view() : n; }

// ---- text decoding ----

// Decodes a whole file: UTF-16LE with BOM, UTF-8 with or without BOM; text that is not valid
// UTF-8 is read through the ANSI code page (old files written by Windows tools).
std::u16string DecodeText(const std::string& bytes) {
  // UTF-16LE with BOM: the two BOM bytes are skipped, each pair of bytes becomes one unit low byte
  // first, and a trailing odd byte is dropped.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::u16string w;
    w.reserve(bytes.size() / 2);
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      w.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    return w;
  }
  std::string_view b(bytes);
  if (b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xEF && static_cast<unsigned char>(b[1]) == 0xBB &&
      static_cast<unsigned char>(b[2]) == 0xBF)
    b.remove_prefix(3);
  std::u16string w = Utf8ToU16(b);
  // U+FFFD in the result while the bytes do not contain its own UTF-8 form (EF BF BD) means the
  // decoder replaced invalid input. Only then is the text decoded again through the ANSI code
  // page. If that conversion fails, the UTF-8 result with its replacement characters is kept.
  if (w.find(u'\xFFFD') != std::u16string::npos && b.find("\xEF\xBF\xBD") == std::string_view::npos) {
    std::u16string a;
    if (MultiByteToWide(kCpAcp, b, a)) return a;
  }
  return w;
}

// Splits on LF and drops one CR before it, so CRLF and LF files give the same lines. Text ending
// in "\n" yields a final empty line, and empty text yields one empty line.
std::vector<std::u16string> SplitLines(std::u16string_view text) {
  std::vector<std::u16string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t p = text.find(u'\n', start);
    std::u16string_view l = text.substr(start, p == std::u16string_view::npos ? std::u16string_view::npos : p - start);
    if (!l.empty() && l.back() == u'\r') l.remove_suffix(1);
    lines.emplace_back(l);
    if (p == std::u16string_view::npos) break;
    start = p + 1;
  }
  return lines;
}

// Strips only spaces and tabs; other white space is kept as part of the text.
std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.remove_suffix(1);
  return s;
}

// Returns the value 0–15 of one hex digit in either case, or -1 for any other character.
int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// ---- .reg parsing ----

struct Op {
  // One step of a parsed .reg file. Ops are applied in file order, so a later step can undo an
  // earlier one, for example deleting a key created above it.
  enum Kind { CreateKey, DeleteKey, SetValue, DeleteValue } kind;
  Path key;
  std::u16string name;
  RegValue value;
};

// Reads a quoted string at s[pos] == '"' with the escapes \\ and \"; pos ends after the quote.
bool ParseQuoted(std::u16string_view s, size_t* pos, std::u16string* out) {
  out->clear();
  size_t i = *pos + 1;
  while (i < s.size()) {
    char16_t c = s[i];
    if (c == u'\\' && i + 1 < s.size() && (s[i + 1] == u'\\' || s[i + 1] == u'"')) {
      out->push_back(s[i + 1]);
      i += 2;
      continue;
    }
    if (c == u'"') {
      *pos = i + 1;
      return true;
    }
    out->push_back(c);
    ++i;
  }
  return false;
}

// Pairs bytes low byte first and drops trailing NUL units, undoing the terminator that
// StringToUtf16LeBytes appends.
std::u16string Utf16LeBytesToString(const std::vector<uint8_t>& raw) {
  std::u16string s;
  for (size_t i = 0; i + 1 < raw.size(); i += 2) s.push_back(static_cast<char16_t>(raw[i] | (raw[i + 1] << 8)));
  while (!s.empty() && s.back() == 0) s.pop_back();
  return s;
}

// Parses the data part of a value line (after '='). A hex list may continue on further lines.
bool ParseData(std::u16string_view data, RegValue* v, bool* isDelete, std::string* why) {
  *isDelete = false;
  // "-" as the whole data means delete the value, as in regedit files.
  data = Trim(data);
  if (data == u"-") {
    *isDelete = true;
    return true;
  }
  if (!data.empty() && data[0] == u'"') {
    size_t pos = 0;
    std::u16string s;
    if (!ParseQuoted(data, &pos, &s)) return (*why = "unterminated string"), false;
    // Anything except spaces or tabs after the closing quote is an error, so a trailing comment on
    // a string line is refused.
    if (!Trim(data.substr(pos)).empty()) return (*why = "text after the closing quote"), false;
    v->type = RegType::Sz;
    v->sz = std::move(s);
    return true;
  }
  // Lower-cases at most the first 12 characters, which is enough for the "dword:" and
  // "hex(xxxxxxxx)" prefix tests without copying long hex lists.
  const std::u16string lower = [&] {
    std::u16string l(data.substr(0, std::min<size_t>(data.size(), 12)));
    for (auto& c : l)
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 0x20);
    return l;
  }();
  if (lower.rfind(u"dword:", 0) == 0) {
    std::u16string_view h = Trim(data.substr(6));
    // One to eight hex digits, read most significant first; "dword:0000001f" gives 31. Nine or
    // more digits would overflow 32 bits and are refused.
    if (h.empty() || h.size() > 8) return (*why = "bad dword"), false;
    uint32_t x = 0;
    for (char16_t c : h) {
      int d = HexDigit(c);
      if (d < 0) return (*why = "bad dword"), false;
      x = x * 16 + static_cast<uint32_t>(d);
    }
    v->type = RegType::Dword;
    v->dword = x;
    return true;
  }
  if (lower.rfind(u"hex", 0) == 0) {
    size_t i = 3;
    // Plain "hex:" means type 3, the binary type; "hex(N):" gives the type in hex, so "hex(2):" is
    // the expandable string type.
    uint32_t type = 3;
    if (i < data.size() && data[i] == u'(') {
      size_t close = data.find(u')', i);
      if (close == std::u16string_view::npos || close == i + 1 || close - i - 1 > 8) return (*why = "bad hex type"), false;
      type = 0;
      for (size_t k = i + 1; k < close; ++k) {
        int d = HexDigit(data[k]);
        if (d < 0) return (*why = "bad hex type"), false;
        type = type * 16 + static_cast<uint32_t>(d);
      }
      i = close + 1;
    }
    if (i >= data.size() || data[i] != u':') return (*why = "bad hex value"), false;
    ++i;
    std::vector<uint8_t> raw;
    std::u16string_view list = data.substr(i);
    size_t k = 0;
    // Bytes are pairs of hex digits, separated by any mix of commas, spaces and tabs. Three digits
    // in a row fail the separator check after the pair.
    while (k < list.size()) {
      while (k < list.size() && (list[k] == u' ' || list[k] == u'\t' || list[k] == u',')) ++k;
      if (k >= list.size()) break;
      int h = HexDigit(list[k]);
      int l = k + 1 < list.size() ? HexDigit(list[k + 1]) : -1;
      if (h < 0 || l < 0) return (*why = "bad hex byte"), false;
      raw.push_back(static_cast<uint8_t>(h * 16 + l));
      k += 2;
      if (k < list.size() && list[k] != u',' && list[k] != u' ' && list[k] != u'\t') return (*why = "bad hex byte"), false;
    }
    v->type = static_cast<RegType>(type);
    if (type == 1 || type == 2) {  // strings stored as hex (text with line breaks, expandable)
      v->sz = Utf16LeBytesToString(raw);
    } else if (type == 4) {
      if (raw.size() != 4) return (*why = "dword data is not 4 bytes"), false;
      // Little-endian: the bytes 1f,00,00,00 give 31.
      v->dword = raw[0] | (raw[1] << 8) | (raw[2] << 16) | (uint32_t(raw[3]) << 24);
    } else {
      v->raw = std::move(raw);
    }
    return true;
  }
  *why = "unknown value data";
  return false;
}

// The header must be the first non-blank line; blank lines and lines starting with ';' are skipped
// everywhere after it. Any error stops the parse, and *why gets the 1-based line number of the
// entry.
bool ParseReg(const std::string& bytes, std::vector<Op>* ops, std::string* why) {
  ops->clear();
  const std::vector<std::u16string> lines = SplitLines(DecodeText(bytes));
  size_t i = 0;
  while (i < lines.size() && Trim(lines[i]).empty()) ++i;
  if (i >= lines.size()) {
    *why = "empty file (no header)";
    return false;
  }
  const std::u16string_view head = Trim(lines[i]);
  if (head != u"Windows Registry Editor Version 5.00" && head != u"REGEDIT4") {
    *why = "line " + std::to_string(i + 1) + ": not a registry file header";
    return false;
  }
  ++i;
  bool haveKey = false, keyDeleted = false;
  Path key;
  for (; i < lines.size(); ++i) {
    const size_t lineNo = i + 1;
    std::u16string line(Trim(lines[i]));
    if (line.empty() || line[0] == u';') continue;
    auto err = [&](const std::string& what) {
      *why = "line " + std::to_string(lineNo) + ": " + what;
      return false;
    };
    if (line[0] == u'[') {
      // The last ']' closes the key, so a ']' inside the path is kept and text after the final ']'
      // is ignored. "[-path]" marks the key for deletion.
      const size_t close = line.rfind(u']');
      if (close == std::u16string::npos) return err("missing ']'");
      bool del = line.size() > 1 && line[1] == u'-';
      std::u16string_view path = std::u16string_view(line).substr(del ? 2 : 1, close - (del ? 2 : 1));
      // SplitKey left its reason in t_lastError; it becomes this line's message.
      if (!SplitKey(path, &key)) return err(t_lastError);
      haveKey = true;
      keyDeleted = del;
      // Later value lines refer to this key; haveKey guards against values appearing before any
      // key.
      ops->push_back(Op{del ? Op::DeleteKey : Op::CreateKey, key, {}, {}});
      continue;
    }
    if (line[0] != u'"' && line[0] != u'@') return err("unexpected text");
    if (!haveKey) return err("value before any key");
    std::u16string name;
    size_t pos = 0;
    if (line[0] == u'@') {
      pos = 1;
    } else if (!ParseQuoted(line, &pos, &name)) {
      return err("unterminated value name");
    }
    while (pos < line.size() && (line[pos] == u' ' || line[pos] == u'\t')) ++pos;
    if (pos >= line.size() || line[pos] != u'=') return err("missing '='");
    // data keeps its own spacing; ParseData trims it.
    std::u16string data = line.substr(pos + 1);
    // A hex list continues on the next line when this one ends with "\".
    while (!Trim(data).empty() && Trim(data).back() == u'\\' && Trim(data).front() != u'"') {
      std::u16string_view t = Trim(data);
      data = std::u16string(t.substr(0, t.size() - 1));
      if (i + 1 >= lines.size()) return err("continuation at end of file");
      data += Trim(lines[++i]);
    }
    RegValue v;
    bool del = false;
    std::string what;
    // Values under a deleted key are still parsed, so malformed data there fails the whole file
    // even though the value is then dropped.
    if (!ParseData(data, &v, &del, &what)) return err(what);
    if (keyDeleted) continue;  // values of a deleted key are ignored
    if (del)
      ops->push_back(Op{Op::DeleteValue, key, name, {}});
    else
      ops->push_back(Op{Op::SetValue, key, name, std::move(v)});
  }
  return true;
}

// Runs the steps in order on root. A set creates its key when needed and replaces a same-named
// value in place, keeping the stored name and position; a value deletion under a missing key does
// nothing.
void ApplyOps(Node& root, const std::vector<Op>& ops) {
  for (const auto& op : ops) {
    switch (op.kind) {
      case Op::CreateKey: Create(root, op.key); break;
      case Op::DeleteKey: Remove(root, op.key); break;
      case Op::SetValue: {
        Node* n = Create(root, op.key);
        if (auto* v = n->Value(op.name))
          v->second = op.value;
        else
          n->values.emplace_back(op.name, op.value);
        break;
      }
      case Op::DeleteValue:
        if (Node* n = Find(root, op.key)) {
          const std::u16string f = Fold(op.name);
          // Removes every value whose folded name matches, not only the first.
          std::erase_if(n->values, [&](const auto& v) { return Fold(v.first) == f; });
        }
        break;
    }
  }
}

// ---- .reg writing ----

void AppendEscaped(std::u16string& out, std::u16string_view s) {
  // Backslash-escapes exactly the two characters that ParseQuoted unescapes, so names and strings
  // survive a write and read unchanged.
  for (char16_t c : s) {
    if (c == u'\\' || c == u'"') out.push_back(u'\\');
    out.push_back(c);
  }
}

void AppendHex(std::u16string& out, std::u16string_view prefix, const std::vector<uint8_t>& raw) {
  static const char16_t* kDigits = u"0123456789abcdef";
  out += prefix;
  // col is the current position on the output line, measured from the last newline; the header
  // written by Serialize guarantees there is one.
  size_t col = out.size() - out.rfind(u'\n');
  for (size_t i = 0; i < raw.size(); ++i) {
    out.push_back(kDigits[raw[i] >> 4]);
    out.push_back(kDigits[raw[i] & 15]);
    col += 2;
    if (i + 1 < raw.size()) {
      out.push_back(u',');
      ++col;
      // Once the line passes 76 columns, it is broken after the comma with "\", and the next line
      // starts with two spaces. ParseReg rejoins such lines by trimming them.
      if (col > 76) {
        out += u"\\\n  ";
        col = 2;
      }
    }
  }
}

// Little-endian UTF-16 plus a two-byte NUL terminator, as REG_SZ data carries on Windows.
std::vector<uint8_t> StringToUtf16LeBytes(std::u16string_view s) {
  std::vector<uint8_t> raw;
  for (char16_t c : s) {
    raw.push_back(static_cast<uint8_t>(c & 0xFF));
    raw.push_back(static_cast<uint8_t>(c >> 8));
  }
  raw.push_back(0);
  raw.push_back(0);
  return raw;
}

void AppendValue(std::u16string& out, const std::u16string& name, const RegValue& v) {
  // The empty name is written as "@", the reverse of ValueName.
  if (name.empty()) {
    out += u"@";
  } else {
    out += u"\"";
    AppendEscaped(out, name);
    out += u"\"";
  }
  out += u"=";
  char buf[32];
  switch (v.type) {
    case RegType::Sz:
      // A single-line string is written quoted; text with any control character becomes hex(1)
      // bytes, which ParseData decodes back to a string.
      if (HasControl(v.sz)) {
        // A line break cannot stand inside a quoted string: keep the text as hex(1).
        AppendHex(out, u"hex(1):", StringToUtf16LeBytes(v.sz));
      } else {
        out += u"\"";
        AppendEscaped(out, v.sz);
        out += u"\"";
      }
      break;
    // Expandable strings are always written as hex(2), even without control characters.
    case RegType::ExpandSz: AppendHex(out, u"hex(2):", StringToUtf16LeBytes(v.sz)); break;
    case RegType::Dword:
      // Eight lower-case hex digits: 31 is written as "dword:0000001f".
      snprintf(buf, sizeof buf, "dword:%08x", v.dword);
      for (const char* p = buf; *p; ++p) out.push_back(static_cast<char16_t>(*p));
      break;
    case RegType::Binary: AppendHex(out, u"hex:", v.raw); break;
    default: {
      // Any other type, for example 7, is written as "hex(7):" followed by its raw bytes.
      snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(v.type));
      std::u16string p;
      for (const char* c = buf; *c; ++c) p.push_back(static_cast<char16_t>(*c));
      AppendHex(out, p, v.raw);
      break;
    }
  }
  out += u"\n";
}

// Writes the key header, its values in insertion order and a blank line, then recurses. Each
// parent comes before its children, and children follow the map's folded-name order.
void AppendKey(std::u16string& out, const Node& n, const std::u16string& path) {
  out += u"[" + path + u"]\n";
  for (const auto& [name, v] : n.values) AppendValue(out, name, v);
  out += u"\n";
  for (const auto& [k, c] : n.children) AppendKey(out, *c, path + u"\\" + c->name);
}

std::string Serialize(const Node& root, const Path* only) {
  std::u16string out = u"Windows Registry Editor Version 5.00\n\n";
  // For one key, the header path is built from the stored spellings rather than the caller's text.
  // A missing key leaves only the file header.
  if (only) {
    std::u16string p;
    const Node* n = &root;
    for (const auto& c : *only) {
      n = n ? n->Child(c) : nullptr;
      if (!n) break;
      if (!p.empty()) p += u"\\";
      p += n->name;
    }
    if (n) AppendKey(out, *n, p);
  } else {
    for (const auto& [k, c] : root.children) AppendKey(out, *c, c->name);
  }
  // The output is UTF-8 without a BOM.
  return U16ToUtf8(out);
}

// ---- loading with a cache ----

struct Cached {
  // The file stamp observed both before and after the tree was parsed.
  regfile::FileStamp stamp;
  // Shared, immutable snapshot; readers keep using it even after a newer version replaces it in
  // the map.
  std::shared_ptr<const Node> tree;
};
std::mutex g_cacheMutex;                    // guards g_cache; taken alone, never while a file lock is waited for
std::map<std::string, Cached> g_cache;

// Parses the store file; a missing file is an empty store.
bool LoadFresh(const std::string& file, std::unique_ptr<Node>* out) {
  // An empty file also gives an empty store here, since the header check runs only on non-empty
  // bytes.
  auto root = std::make_unique<Node>();
  std::string bytes, why;
  switch (regfile::ReadWhole(file, &bytes, &why)) {
    case regfile::ReadResult::Missing: *out = std::move(root); return true;
    case regfile::ReadResult::Error: return Fail(why);
    case regfile::ReadResult::Ok: break;
  }
  std::vector<Op> ops;
  if (!bytes.empty()) {
    // Steps from a file that fails to parse are not applied, so a broken file never yields a
    // partial tree.
    if (!ParseReg(bytes, &ops, &why)) return Fail(file + ": " + why);
    ApplyOps(*root, ops);
  }
  *out = std::move(root);
  return true;
}

// Returns null on a read or parse error, with t_lastError set. A tree is cached only when the
// stamps before and after the read are equal, so a snapshot never mixes two versions of the file.
std::shared_ptr<const Node> Load(const std::string& file) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto before = regfile::Stamp(file);
    // No stamp (for example, no file) gives a new empty tree, which is not cached.
    if (!before) return std::make_shared<Node>();
    {
      // The mutex covers only the map lookup and is released before the slow read.
      std::lock_guard<std::mutex> lk(g_cacheMutex);
      auto it = g_cache.find(file);
      if (it != g_cache.end() && it->second.stamp == *before) return it->second.tree;
    }
    std::unique_ptr<Node> fresh;
    if (!LoadFresh(file, &fresh)) return nullptr;
    auto after = regfile::Stamp(file);
    if (after && *after == *before) {  // the file did not change while it was read
      std::shared_ptr<const Node> tree(std::move(fresh));
      std::lock_guard<std::mutex> lk(g_cacheMutex);
      g_cache[file] = Cached{*after, tree};
      return tree;
    }
  }
  // After three reads that each saw the file change, one more read is returned without being
  // cached.
  std::unique_ptr<Node> fresh;  // the file keeps changing: use a read without caching
  if (!LoadFresh(file, &fresh)) return nullptr;
  return std::shared_ptr<const Node>(std::move(fresh));
}

// "/x/registry.reg" gives "/x/registry.lock"; a name without the .reg suffix, or exactly ".reg",
// gets ".lock" appended.
std::string LockPathFor(const std::string& file) {
  const auto slash = file.find_last_of('/');
  const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  if (base.size() > 4 && base.compare(base.size() - 4, 4, ".reg") == 0) return file.substr(0, file.size() - 4) + ".lock";
  return file + ".lock";
}

// Runs change on a fresh copy of the store under the writer lock and replaces the file when
// change reports a modification.
bool Modify(const std::string& file, const std::function<bool(Node&, bool*)>& change) {
  // Every writer holds this lock from the read until the file is replaced, so concurrent changes
  // are serialized rather than lost.
  regfile::WriterLock lock(LockPathFor(file));
  if (!lock.Held()) return Fail(lock.Error());
  std::unique_ptr<Node> root;
  // Writers read the file afresh instead of using the cache, so the change applies to the latest
  // contents.
  if (!LoadFresh(file, &root)) return false;  // never overwrite a file we cannot read
  bool modified = false;
  if (!change(*root, &modified)) return false;
  // An unchanged tree skips the rewrite; the file and its stamp stay untouched.
  if (!modified) return true;
  std::string why;
  // The new contents get a new stamp, so the next Load reparses the file instead of returning the
  // old cached tree.
  if (!regfile::ReplaceAtomically(file, Serialize(*root, nullptr), &why, true)) return Fail(why);
  return true;
}

bool ValidValueName(std::u16string_view n) {
  // The empty name is allowed; it is the default value.
  if (n.size() > 16383) return Fail("value name too long");
  if (HasControl(n)) return Fail("control character in value name");
  return true;
}

}  // namespace

// ---- configuration root ----

std::string ConfigRoot() {
  const char* e = std::getenv("OPOS_ROOT");
  // A set, non-empty OPOS_ROOT wins. Trailing slashes are stripped, but a lone "/" is kept;
  // "/opt/x//" becomes "/opt/x".
  std::string r = (e && *e) ? e : "/var/lib/opos";
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

std::string DefaultInstallDir() { return ConfigRoot() + "/install"; }

// A non-empty Installdir from the registry has its backslashes turned into slashes and its
// trailing slashes removed; otherwise the default under ConfigRoot is used.
std::string InstallDir() {
  auto v = Registry::Default().GetString(kServiceInfoKey, u"Installdir");
  if (v && !v->empty()) {
    std::string s = U16ToUtf8(*v);
    for (auto& c : s)
      if (c == '\\') c = '/';
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  }
  return DefaultInstallDir();
}

unsigned LoadAnsiCodePageFromRegistry() {
  auto v = Registry::Default().GetDword(kServiceInfoKey, u"AnsiCodePage");
  unsigned cp = v ? *v : 1252;
  // A missing value, the ACP or UTF-8 markers, and any unsupported page all fall back to 1252. The
  // function returns the page actually in effect after SetAnsiCodePage.
  if (cp == kCpAcp || cp == kCpUtf8 || !IsCodePageSupported(cp)) cp = 1252;
  SetAnsiCodePage(cp);
  return AnsiCodePage();
}

// Maps a port name to a device path, or returns empty. The "\\.\" prefix is removed and the name
// is matched case-insensitively. Only com or lpt followed by 1–256 is accepted, written with no
// leading zero.
std::string ResolvePortDevice(std::string_view portName) {
  std::string n(portName);
  if (n.rfind("\\\\.\\", 0) == 0) n = n.substr(4);
  std::string lower;
  for (char c : n) lower.push_back(static_cast<char>((c >= 'A' && c <= 'Z') ? c + 0x20 : c));
  std::string prefix;
  if (lower.rfind("com", 0) == 0)
    prefix = "com";
  else if (lower.rfind("lpt", 0) == 0)
    prefix = "lpt";
  else
    return {};
  const std::string digits = lower.substr(3);
  if (digits.empty() || digits.size() > 3 || digits[0] == '0') return {};
  for (char c : digits)
    if (c < '0' || c > '9') return {};
  const int num = std::atoi(digits.c_str());
  if (num < 1 || num > 256) return {};
  // "COM3" gives <root>/dosdevices/com3. The link's target is used when it is a link, the path
  // itself when it exists, and otherwise /dev/ttyS2; numbering starts at 0, so "LPT1" falls back
  // to /dev/lp0.
  const std::string link = ConfigRoot() + "/dosdevices/" + prefix + digits;
  if (auto t = regfile::LinkTarget(link)) return *t;
  if (regfile::Exists(link)) return link;
  return (prefix == "com" ? "/dev/ttyS" : "/dev/lp") + std::to_string(num - 1);
}

// ---- Registry ----

Registry Registry::Default() { return Registry(ConfigRoot() + "/registry.reg"); }

Registry::Registry(std::string file) : m_file(std::move(file)) {}

// Per thread: the reason left by the last failing call on this thread.
std::string Registry::LastError() { return t_lastError; }
std::string Registry::LockFile() const { return LockPathFor(m_file); }

// Stricter than SplitKey: it also refuses "/", ".", ".." and names of separators.
bool Registry::IsValidKeyComponent(std::u16string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name == u"." || name == u"..") return false;
  for (char16_t c : name)
    if (c == u'\\' || c == u'/' || c < 0x20 || c == 0x7F) return false;
  return true;
}

// False covers a bad path and an unreadable file as well as a missing key.
bool Registry::KeyExists(std::u16string_view key) const {
  Path p;
  if (!SplitKey(key, &p)) return false;
  auto t = Load(m_file);
  return t && Find(*t, p) != nullptr;
}

bool Registry::CreateKey(std::u16string_view key) {
  Path p;
  if (!SplitKey(key, &p)) return false;
  // Only a missing key counts as a change, so creating an existing key does not rewrite the file.
  return Modify(m_file, [&](Node& root, bool* mod) {
    *mod = Find(root, p) == nullptr;
    Create(root, p);
    return true;
  });
}

bool Registry::DeleteKey(std::u16string_view key) {
  Path p;
  if (!SplitKey(key, &p)) return false;
  // Checked before Modify so that the caller gets a clear reason without the lock being taken.
  if (p.size() < 2) return Fail("a hive cannot be deleted");
  return Modify(m_file, [&](Node& root, bool* mod) {
    *mod = Remove(root, p);
    return true;
  });
}

std::vector<std::u16string> Registry::EnumSubKeys(std::u16string_view key) const {
  std::vector<std::u16string> r;
  Path p;
  if (!SplitKey(key, &p)) return r;
  auto t = Load(m_file);
  if (!t) return r;
  if (const Node* n = Find(*t, p))
    for (const auto& [k, c] : n->children) r.push_back(c->name);
  return r;
}

std::vector<std::u16string> Registry::EnumValueNames(std::u16string_view key) const {
  std::vector<std::u16string> r;
  Path p;
  if (!SplitKey(key, &p)) return r;
  auto t = Load(m_file);
  if (!t) return r;
  if (const Node* n = Find(*t, p))
    for (const auto& v : n->values) r.push_back(v.first);
  return r;
}

std::optional<RegValue> Registry::GetValue(std::u16string_view key, std::u16string_view name) const {
  Path p;
  if (!SplitKey(key, &p)) return std::nullopt;
  auto t = Load(m_file);
  if (!t) return std::nullopt;
  Node* n = Find(*t, p);
  if (!n) return std::nullopt;
  if (auto* v = n->Value(ValueName(name))) return v->second;
  return std::nullopt;
}

std::optional<std::u16string> Registry::GetString(std::u16string_view key, std::u16string_view name) const {
  auto v = GetValue(key, name);
  // Both string types are returned as stored; nothing is expanded here.
  if (!v || (v->type != RegType::Sz && v->type != RegType::ExpandSz)) return std::nullopt;
  return v->sz;
}

std::optional<uint32_t> Registry::GetDword(std::u16string_view key, std::u16string_view name) const {
  auto v = GetValue(key, name);
  if (!v || v->type != RegType::Dword) return std::nullopt;
  return v->dword;
}

bool Registry::SetValue(std::u16string_view key, std::u16string_view name, const RegValue& value) {
  Path p;
  if (!SplitKey(key, &p)) return false;
  const std::u16string_view vn = ValueName(name);
  if (!ValidValueName(vn)) return false;
  // Every call rewrites the file, even when the value is unchanged. The key is created when
  // needed.
  return Modify(m_file, [&](Node& root, bool* mod) {
    Node* n = Create(root, p);
    if (auto* v = n->Value(vn)) {
      v->second = value;
    } else {
      n->values.emplace_back(std::u16string(vn), value);
    }
    *mod = true;
    return true;
  });
}

bool Registry::SetString(std::u16string_view key, std::u16string_view name, std::u16string_view value) {
  RegValue v;
  v.type = RegType::Sz;
  v.sz = std::u16string(value);
  return SetValue(key, name, v);
}

bool Registry::SetDword(std::u16string_view key, std::u16string_view name, uint32_t value) {
  RegValue v;
  v.type = RegType::Dword;
  v.dword = value;
  return SetValue(key, name, v);
}

bool Registry::DeleteValue(std::u16string_view key, std::u16string_view name) {
  Path p;
  if (!SplitKey(key, &p)) return false;
  const std::u16string f = Fold(ValueName(name));
  return Modify(m_file, [&](Node& root, bool* mod) {
    Node* n = Find(root, p);
    *mod = n && std::erase_if(n->values, [&](const auto& v) { return Fold(v.first) == f; }) > 0;
    return true;
  });
}

// ---- RegistryBatch ----

void RegistryBatch::CreateKey(std::u16string_view key) { m_entries.push_back({Kind::CreateKey, std::u16string(key), {}, {}}); }
void RegistryBatch::DeleteKey(std::u16string_view key) { m_entries.push_back({Kind::DeleteKey, std::u16string(key), {}, {}}); }
void RegistryBatch::SetValue(std::u16string_view key, std::u16string_view name, const RegValue& value) {
  m_entries.push_back({Kind::SetValue, std::u16string(key), std::u16string(name), value});
}
void RegistryBatch::SetString(std::u16string_view key, std::u16string_view name, std::u16string_view value) {
  RegValue v;
  v.type = RegType::Sz;
  v.sz = std::u16string(value);
  SetValue(key, name, v);
}
void RegistryBatch::SetDword(std::u16string_view key, std::u16string_view name, uint32_t value) {
  RegValue v;
  v.type = RegType::Dword;
  v.dword = value;
  SetValue(key, name, v);
}
void RegistryBatch::DeleteValue(std::u16string_view key, std::u16string_view name) {
  m_entries.push_back({Kind::DeleteValue, std::u16string(key), std::u16string(name), {}});
}

// All steps go into one Modify, so the store is read once and written once for the whole batch.
bool Registry::Apply(const RegistryBatch& batch) {
  // Every entry is checked before the lock is taken: a bad entry anywhere changes nothing.
  std::vector<Op> ops;
  ops.reserve(batch.Size());
  size_t index = 0;
  for (const auto& e : batch.Entries()) {
    ++index;
    // index is 1-based, and the reason from SplitKey or ValidValueName is appended to the message.
    auto bad = [&] { return Fail("batch entry " + std::to_string(index) + ": " + t_lastError); };
    Op op{Op::CreateKey, {}, {}, {}};
    if (!SplitKey(e.key, &op.key)) return bad();
    switch (e.kind) {
      case RegistryBatch::Kind::CreateKey: op.kind = Op::CreateKey; break;
      case RegistryBatch::Kind::DeleteKey:
        if (op.key.size() < 2) return Fail("batch entry " + std::to_string(index) + ": a hive cannot be deleted");
        op.kind = Op::DeleteKey;
        break;
      case RegistryBatch::Kind::SetValue:
      case RegistryBatch::Kind::DeleteValue:
        op.kind = e.kind == RegistryBatch::Kind::SetValue ? Op::SetValue : Op::DeleteValue;
        op.name = std::u16string(ValueName(e.name));
        if (!ValidValueName(op.name)) return bad();
        if (op.kind == Op::SetValue) op.value = e.value;
        break;
    }
    ops.push_back(std::move(op));
  }
  // An empty batch succeeds without taking the lock.
  if (ops.empty()) return true;
  return Modify(m_file, [&](Node& root, bool* mod) {
    ApplyOps(root, ops);
    *mod = true;
    return true;
  });
}

std::optional<std::vector<std::pair<std::u16string, RegValue>>> Registry::GetKeyValues(std::u16string_view key) const {
  Path p;
  if (!SplitKey(key, &p)) return std::nullopt;
  auto t = Load(m_file);  // one parsed version of the file for every value
  if (!t) return std::nullopt;
  const Node* n = Find(*t, p);
  if (!n) return std::nullopt;
  // A copy, consistent with one version of the file.
  return n->values;
}

// The file is read and fully parsed before the lock is taken, so a malformed file changes nothing.
// Its steps then run in order on the current store.
bool Registry::Import(const std::string& regFile, std::string* error) {
  std::string bytes, why;
  if (regfile::ReadWhole(regFile, &bytes, &why) != regfile::ReadResult::Ok) {
    // A missing file leaves why empty, so a generic reason is used.
    if (why.empty()) why = "cannot open " + regFile;
    if (error) *error = why;
    return Fail(why);
  }
  std::vector<Op> ops;
  if (!ParseReg(bytes, &ops, &why)) {
    why = regFile + ": " + why;
    if (error) *error = why;
    return Fail(why);
  }
  bool ok = Modify(m_file, [&](Node& root, bool* mod) {
    ApplyOps(root, ops);
    *mod = true;
    return true;
  });
  // Modify's reason is in t_lastError.
  if (!ok && error) *error = t_lastError;
  return ok;
}

// An empty key exports the whole store; otherwise only that key and its subtree are written, using
// stored spellings.
bool Registry::Export(const std::string& regFile, std::u16string_view key) const {
  Path p;
  if (!key.empty() && !SplitKey(key, &p)) return false;
  auto t = Load(m_file);
  if (!t) return false;
  if (!key.empty() && !Find(*t, p)) return Fail("no such key");
  std::string why;
  if (!regfile::ReplaceAtomically(regFile, Serialize(*t, key.empty() ? nullptr : &p), &why)) return Fail(why);
  return true;
}

}  // namespace krv
