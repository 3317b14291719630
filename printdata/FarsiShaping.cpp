// FarsiShaping.cpp — Farsi contextual forms and visual order.
#include "printdata/FarsiShaping.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <vector>

#include "printdata/PrintDataConverter.h"

namespace krvpd {

namespace {

// Glyph by context: ends a word after a non-joining byte, ends a word after a joining letter,
// inside a word after a non-joining byte, inside a word after a joining letter.
struct ShapeRow {
  uint8_t byte;
  uint8_t forms[4];
};

constexpr ShapeRow kShapeRows[] = {
    {0x90, {0x90, 0x91, 0x90, 0x91}}, {0x93, {0x92, 0x92, 0x93, 0x93}}, {0x95, {0x94, 0x94, 0x95, 0x95}},
    {0x97, {0x96, 0x96, 0x97, 0x97}}, {0x99, {0x98, 0x98, 0x99, 0x99}}, {0x9A, {0x9A, 0x9A, 0x9B, 0x9B}},
    {0x9C, {0x9C, 0x9C, 0x9D, 0x9D}}, {0x9E, {0x9E, 0x9E, 0x9F, 0x9F}}, {0xA0, {0xA0, 0xA0, 0xA1, 0xA1}},
    {0xA7, {0xA7, 0xA7, 0xA8, 0xA8}}, {0xA9, {0xA9, 0xA9, 0xAA, 0xAA}}, {0xAB, {0xAB, 0xAB, 0xAC, 0xAC}},
    {0xAD, {0xAD, 0xAD, 0xAE, 0xAE}}, {0xE1, {0xE1, 0xE2, 0xE4, 0xE3}}, {0xE5, {0xE5, 0xE6, 0xE8, 0xE7}},
    {0xE9, {0xE9, 0xE9, 0xEA, 0xEA}}, {0xEB, {0xEB, 0xEB, 0xEC, 0xEC}}, {0xED, {0xED, 0xED, 0xEE, 0xEE}},
    {0xEF, {0xEF, 0xEF, 0xF0, 0xF0}}, {0xF3, {0xF1, 0xF1, 0xF3, 0xF3}}, {0xF4, {0xF4, 0xF4, 0xF5, 0xF5}},
    {0xF7, {0xF6, 0xF6, 0xF7, 0xF7}}, {0xF9, {0xF9, 0xF9, 0xFB, 0xFA}}, {0xFA, {0xF9, 0xF9, 0xFB, 0xFA}},
    {0xFB, {0xF9, 0xF9, 0xFB, 0xFA}}, {0xFC, {0xFC, 0xFD, 0xFE, 0xFE}},
};

struct FarsiTables {
  std::array<const ShapeRow*, 256> rows{};
  std::array<bool, 256> joining{};
  FarsiTables() {
    for (const ShapeRow& r : kShapeRows) rows[r.byte] = &r;
    // Letters that join the letter after them; lam (F3) and peh (95) among them.
    for (uint8_t b : {0x8E, 0x93, 0x95, 0x97, 0x99, 0x9A, 0x9C, 0x9E, 0xA0, 0xA7, 0xA9, 0xAB, 0xAD, 0xAF, 0xE0,
                      0xE1, 0xE5, 0xE9, 0xEB, 0xED, 0xEF, 0xF1, 0xF3, 0xF4, 0xF7, 0xF9, 0xFC})
      joining[b] = true;
  }
};

const FarsiTables& Tables() {
  static const FarsiTables t;
  return t;
}

bool IsAsciiDigit(unsigned u) { return u >= 0x30 && u <= 0x39; }
bool IsLatin(unsigned u) { return (u >= 0x41 && u <= 0x5A) || (u >= 0x61 && u <= 0x7A); }
bool IsFarsiDigitOrSign(unsigned u) { return u >= 0x80 && u <= 0x8A; }
bool IsLtrNeighbour(unsigned u) { return IsAsciiDigit(u) || IsLatin(u) || IsFarsiDigitOrSign(u); }

// Units: a value below 256 is a byte; 256 + k stands for escape sequence k, which takes part
// in the reordering as one neutral unit.
using Unit = uint32_t;

// Buffers reused from line to line.
struct Scratch {
  std::vector<size_t> text;
  std::vector<uint8_t> marked;  // bytes, not bits: read and written once per unit
  std::vector<std::string_view> sequences;
  std::vector<Unit> units;
  std::vector<Unit> shaped;
  std::vector<uint8_t> visual;
};

void Shape(const std::vector<Unit>& in, std::vector<Unit>& out, std::vector<size_t>& text) {
  const FarsiTables& t = Tables();
  // Context is read among the text bytes only: a sequence inside a word leaves its letters
  // joined.
  text.clear();
  for (size_t i = 0; i < in.size(); ++i)
    if (in[i] < 256) text.push_back(i);
  out = in;
  for (size_t k = 0; k < text.size(); ++k) {
    const uint8_t b = static_cast<uint8_t>(in[text[k]]);
    const ShapeRow* r = t.rows[b];
    if (!r) continue;
    const bool endsWord = k + 1 == text.size() || in[text[k + 1]] == 0x20 || in[text[k + 1]] == 0x0A;
    const bool afterJoining = k > 0 && t.joining[static_cast<uint8_t>(in[text[k - 1]])];
    out[text[k]] = r->forms[(endsWord ? 0 : 2) + (afterJoining ? 1 : 0)];
  }
}

// What a byte may be in the visual reordering: always kept left to right, or a space, plus
// sign or punctuation that is when its neighbours say so (checked in Reorder); other bytes
// never are.
enum : uint8_t { kRoleNone, kRoleLtr, kRoleMaybe };

const std::array<uint8_t, 256>& Roles() {
  static const std::array<uint8_t, 256> roles = [] {
    std::array<uint8_t, 256> r{};
    for (unsigned c = 0; c < 256; ++c) {
      if (IsAsciiDigit(c) || IsLatin(c) || c == 0x25 || IsFarsiDigitOrSign(c)) r[c] = kRoleLtr;
      else if (c == 0x20 || c == 0x2B || c == 0x2C || c == 0x2D || c == 0x2E || c == 0x2F || c == 0x3A ||
               c == 0x28 || c == 0x29 || c == 0x40)
        r[c] = kRoleMaybe;
    }
    return r;
  }();
  return roles;
}

void Reorder(std::vector<Unit>& u, std::vector<uint8_t>& marked) {
  const size_t n = u.size();
  if (n == 0) return;
  marked.assign(n, 0);
  const std::array<uint8_t, 256>& role = Roles();
  for (size_t i = 0; i < n; ++i) {
    const Unit c = u[i];
    const uint8_t r = c < 256 ? role[c] : static_cast<uint8_t>(kRoleNone);
    if (r == kRoleNone) continue;
    const bool inner = i > 0 && i + 1 < n;
    const Unit before = i > 0 ? u[i - 1] : 0xFFFF;
    const Unit after = i + 1 < n ? u[i + 1] : 0xFFFF;
    if (r == kRoleLtr) {
      marked[i] = true;
    } else if (c == 0x20 && i > 0 && (before == 0x2E || IsFarsiDigitOrSign(before))) {
      marked[i] = true;
    } else if (c == 0x2B && inner && IsAsciiDigit(after)) {
      marked[i] = true;
    } else if ((c == 0x2C || c == 0x2D || c == 0x2E || c == 0x2F || c == 0x3A || c == 0x28 || c == 0x29 ||
                c == 0x40) &&
               inner && (IsLtrNeighbour(before) || IsLtrNeighbour(after) || after == 0x2B)) {
      marked[i] = true;
    }
  }
  for (size_t i = 0; i < n;) {
    if (!marked[i]) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && marked[j]) ++j;
    std::reverse(u.begin() + static_cast<long>(i), u.begin() + static_cast<long>(j));
    i = j;
  }
  std::reverse(u.begin(), u.end());
  for (size_t i = 0; i + 1 < n; ++i) {
    if ((IsAsciiDigit(u[i]) || IsLatin(u[i])) && u[i + 1] == 0x2E) {
      std::rotate(u.begin(), u.begin() + static_cast<long>(i), u.end());
      break;
    }
  }
  for (Unit& c : u)
    if (c == 0x8A) c = 0x89;
}

std::vector<Unit> Units(std::string_view s) {
  std::vector<Unit> u(s.size());
  for (size_t i = 0; i < s.size(); ++i) u[i] = static_cast<uint8_t>(s[i]);
  return u;
}

std::string Bytes(const std::vector<Unit>& u) {
  std::string s(u.size(), '\0');
  for (size_t i = 0; i < u.size(); ++i) s[i] = static_cast<char>(u[i]);
  return s;
}

// Length of the escape sequence at line[i] (ESC |), its data included; 0 when there is none.
size_t SequenceAt(std::string_view line, size_t i) {
  if (static_cast<uint8_t>(line[i]) != 0x1B || i + 1 >= line.size() || line[i + 1] != '|') return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(line.data());
  const CEscSequence seq = ParseEscSequence(p, line.size(), i);
  if (!seq.m_bValid) return 0;
  if (!seq.m_bComplete) return line.size() - i;
  size_t len = seq.m_nLength;
  if (seq.m_command == 'E' || seq.m_command == 'R')
    len += std::min<size_t>(static_cast<size_t>(std::max(seq.m_nNumber, 0)), line.size() - i - len);
  return len;
}

// Per byte, for the lines without escape sequences: every contextual form (a byte without
// forms keeps itself) and what the marks of the reordering ask of it.
enum : uint8_t {
  kFlagLtr = 1,         // always kept left to right (value 1: it is the mark itself)
  kFlagSpace = 2,       // a space: kept after "." or a Farsi digit or sign
  kFlagPlus = 4,        // "+": kept before an ASCII digit
  kFlagPunct = 8,       // , - . / : ( ) @: kept beside a left-to-right neighbour or before "+"
  kFlagDigit = 16,      // ASCII digit
  kFlagNeighbour = 32,  // ASCII digit, Latin letter, Farsi digit or sign
  kFlagAfterDot = 64,   // "." or a Farsi digit or sign
};

struct ByteTables {
  uint8_t form[256][4];
  uint8_t wordEnd[256] = {};
  uint8_t flags[256] = {};
  ByteTables() {
    const FarsiTables& t = Tables();
    for (unsigned b = 0; b < 256; ++b)
      for (int f = 0; f < 4; ++f) form[b][f] = t.rows[b] ? t.rows[b]->forms[f] : static_cast<uint8_t>(b);
    wordEnd[0x20] = wordEnd[0x0A] = 1;
    const std::array<uint8_t, 256>& role = Roles();
    for (unsigned c = 0; c < 256; ++c) {
      uint8_t f = 0;
      if (role[c] == kRoleLtr) f |= kFlagLtr;
      if (c == 0x20) f |= kFlagSpace;
      if (c == 0x2B) f |= kFlagPlus;
      if (role[c] == kRoleMaybe && c != 0x20 && c != 0x2B) f |= kFlagPunct;
      if (IsAsciiDigit(c)) f |= kFlagDigit;
      if (IsLtrNeighbour(c)) f |= kFlagNeighbour;
      if (c == 0x2E || IsFarsiDigitOrSign(c)) f |= kFlagAfterDot;
      flags[c] = f;
    }
  }
};

const ByteTables& ByteTablesOf() {
  static const ByteTables tables;
  return tables;
}

// A line without escape sequences, shaped and reordered on its bytes: the visual order
// written reading the line from its end (a run of bytes kept left to right copied as it
// stands, every other byte shaped on the way), then the output from the rotation point on.
// A kept byte is never a letter with forms.
void ProcessBytes(std::string_view line, std::string& out, Scratch& sc) {
  const size_t n = line.size();
  if (n == 0) return;
  const FarsiTables& t = Tables();
  const ByteTables& bt = ByteTablesOf();
  const auto* in = reinterpret_cast<const uint8_t*>(line.data());
  auto kept = [&](size_t i) -> bool {
    const uint8_t f = bt.flags[in[i]];
    if (f == 0) return false;
    if (f & kFlagLtr) return true;
    const bool inner = i > 0 && i + 1 < n;
    const uint8_t before = i > 0 ? in[i - 1] : 0;
    const uint8_t after = i + 1 < n ? in[i + 1] : 0;
    if (f & kFlagSpace) return i > 0 && (bt.flags[before] & kFlagAfterDot) != 0;
    if (f & kFlagPlus) return inner && (bt.flags[after] & kFlagDigit) != 0;
    if (f & kFlagPunct) return inner && (((bt.flags[before] | bt.flags[after]) & kFlagNeighbour) != 0 || after == 0x2B);
    return false;
  };
  sc.visual.resize(n);
  uint8_t* visual = sc.visual.data();
  size_t w = 0;
  for (size_t i = n; i-- > 0;) {
    if (kept(i)) {
      size_t from = i;
      while (from > 0 && kept(from - 1)) --from;
      std::memcpy(visual + w, in + from, i + 1 - from);
      w += i + 1 - from;
      i = from;
      continue;
    }
    const uint8_t before = i > 0 ? in[i - 1] : 0;
    const uint8_t after = i + 1 < n ? in[i + 1] : 0x20;
    visual[w++] = bt.form[in[i]][(bt.wordEnd[after] ? 0 : 2) + t.joining[before]];
  }
  size_t rotate = 0;
  for (size_t i = 0; i + 1 < n; ++i) {
    if ((IsAsciiDigit(visual[i]) || IsLatin(visual[i])) && visual[i + 1] == 0x2E) {
      rotate = i;
      break;
    }
  }
  const size_t old = out.size();
  out.resize(old + n);
  char* o = out.data() + old;
  std::memcpy(o, visual + rotate, n - rotate);
  std::memcpy(o + (n - rotate), visual, rotate);
  for (char* p = o; (p = static_cast<char*>(std::memchr(p, 0x8A, static_cast<size_t>(o + n - p)))) != nullptr;)
    *p++ = static_cast<char>(0x89);
}

void ProcessLine(std::string_view line, std::string& out, Scratch& sc) {
  // Escape sequences at the start of the line stay in front.
  size_t lead = 0;
  while (lead < line.size()) {
    const size_t len = SequenceAt(line, lead);
    if (len == 0) break;
    lead += len;
  }
  out.append(line.substr(0, lead));
  const std::string_view rest = line.substr(lead);
  if (std::memchr(rest.data(), 0x1B, rest.size()) == nullptr) {
    ProcessBytes(rest, out, sc);
    return;
  }
  std::vector<std::string_view>& sequences = sc.sequences;
  std::vector<Unit>& units = sc.units;
  sequences.clear();
  units.clear();
  for (size_t i = lead; i < line.size();) {
    const size_t len = SequenceAt(line, i);
    if (len > 0) {
      units.push_back(256 + static_cast<Unit>(sequences.size()));
      sequences.push_back(line.substr(i, len));
      i += len;
    } else {
      units.push_back(static_cast<uint8_t>(line[i]));
      ++i;
    }
  }
  std::vector<Unit>& shaped = sc.shaped;
  Shape(units, shaped, sc.text);
  Reorder(shaped, sc.marked);
  // Runs of bytes are written through a pointer; a sequence is appended whole.
  size_t k = 0;
  while (k < shaped.size()) {
    size_t j = k;
    while (j < shaped.size() && shaped[j] < 256) ++j;
    if (j > k) {
      const size_t old = out.size();
      out.resize(old + (j - k));
      char* w = out.data() + old;
      for (; k < j; ++k) *w++ = static_cast<char>(shaped[k]);
    }
    if (k < shaped.size()) out.append(sequences[shaped[k++] - 256]);
  }
}

}  // namespace

std::string ShapeFarsiLine(std::string_view line) {
  std::vector<Unit> out;
  std::vector<size_t> text;
  Shape(Units(line), out, text);
  return Bytes(out);
}

std::string ReorderFarsiLine(std::string_view line) {
  std::vector<Unit> u = Units(line);
  std::vector<uint8_t> marked;
  Reorder(u, marked);
  return Bytes(u);
}

std::string ConvertFarsiText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  Scratch sc;
  size_t start = 0;
  while (start < bytes.size()) {
    const size_t lf = bytes.find('\n', start);
    const size_t end = lf == std::string_view::npos ? bytes.size() : lf;
    ProcessLine(bytes.substr(start, end - start), out, sc);
    if (lf == std::string_view::npos) break;
    out.push_back('\n');
    start = lf + 1;
  }
  return out;
}

}  // namespace krvpd
