// ArabicShaping.cpp — Arabic contextual forms and visual order.
#include "printdata/ArabicShaping.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace krvpd {

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kSpace = 0x20;
constexpr uint8_t kLf = 0x0A;
constexpr uint8_t kLam = 0xE1;
constexpr uint8_t kAlef = 0xC7;
constexpr uint8_t kAlefHamzaAbove = 0xC3;
constexpr uint8_t kLamAlef = 0x9D;
constexpr uint8_t kLamAlefHamza = 0x99;

// ---------------------------------------------------------------------------------------------
// Print path tables

enum Form { kInitial, kMedial, kFinal, kIsolated };

struct FormRow {
  uint8_t byte;
  uint8_t forms[4];  // initial, medial, final, isolated
};

constexpr FormRow kFormRows[] = {
    {0x99, {0x99, 0x9A, 0x9A, 0x99}}, {0x9D, {0x9D, 0x9E, 0x9E, 0x9D}}, {0xC2, {0xC2, 0xA2, 0xA2, 0xC2}},
    {0xC3, {0xC3, 0xA5, 0xA5, 0xC3}}, {0xC7, {0xC7, 0xA8, 0xA8, 0xC7}}, {0xC8, {0xC8, 0xC8, 0xA9, 0xA9}},
    {0xCA, {0xCA, 0xCA, 0xAA, 0xAA}}, {0xCB, {0xCB, 0xCB, 0xAB, 0xAB}}, {0xCC, {0xCC, 0xCC, 0xAD, 0xAD}},
    {0xCD, {0xCD, 0xCD, 0xAE, 0xAE}}, {0xCE, {0xCE, 0xCE, 0xAF, 0xAF}}, {0xCF, {0xCF, 0xCF, 0xCF, 0xCF}},
    {0xD0, {0xD0, 0xD0, 0xD0, 0xD0}}, {0xD1, {0xD1, 0xD1, 0xD1, 0xD1}}, {0xD2, {0xD2, 0xD2, 0xD2, 0xD2}},
    {0xD3, {0xD3, 0xD3, 0xBC, 0xBC}}, {0xD4, {0xD4, 0xD4, 0xBD, 0xBD}}, {0xD5, {0xD5, 0xD5, 0xBE, 0xBE}},
    {0xD6, {0xD6, 0xD6, 0xEB, 0xEB}}, {0xD8, {0xD7, 0xD7, 0xD7, 0xD7}}, {0xD9, {0xD8, 0xD8, 0xD8, 0xD8}},
    {0xDA, {0xD9, 0xEC, 0xC5, 0xDF}}, {0xDB, {0xDA, 0xF7, 0xED, 0xEE}}, {0xDD, {0xE1, 0xE1, 0xBA, 0xBA}},
    {0xDE, {0xE2, 0xE2, 0xF8, 0xF8}}, {0xDF, {0xE3, 0xE3, 0xFC, 0xFC}}, {0xE1, {0xE4, 0xE4, 0xFB, 0xFB}},
    {0xE3, {0xE5, 0xE5, 0xEF, 0xEF}}, {0xE4, {0xE6, 0xE6, 0xF2, 0xF2}}, {0xE5, {0xE7, 0xF4, 0xF3, 0xF3}},
    {0xE6, {0xE8, 0xE8, 0xE8, 0xE8}}, {0xEC, {0xE9, 0xE9, 0xF5, 0xE9}}, {0xED, {0xEA, 0xEA, 0xF6, 0xFD}},
};

struct FormTable {
  std::array<std::array<uint8_t, 4>, 256> forms{};
  std::array<bool, 256> has{};
  std::array<bool, 256> nonJoining{};
  FormTable() {
    for (const FormRow& r : kFormRows) {
      has[r.byte] = true;
      for (int f = 0; f < 4; ++f) forms[r.byte][f] = r.forms[f];
    }
    // Letters that never join the letter after them (logical order): alefs, waws, dal, thal,
    // reh, zain, teh marbuta, hamza and the lam-alef ligatures.
    for (uint8_t b : {0xC2, 0xC3, 0xC4, 0xC5, 0xC7, 0xE6, 0xCF, 0xD0, 0xD1, 0xD2, 0xC9, 0xC1, 0x99, 0x9D})
      nonJoining[b] = true;
  }
};

const FormTable& Forms() {
  static const FormTable table;
  return table;
}

bool IsArabicDigit(uint8_t b) { return b >= 0xB0 && b <= 0xB9; }
bool IsArabicByte(uint8_t b) { return b >= 0x80 && !IsArabicDigit(b); }
bool IsLatin(uint8_t b) { return (b >= 0x41 && b <= 0x5A) || (b >= 0x61 && b <= 0x7A); }
bool IsAsciiDigit(uint8_t b) { return b >= 0x30 && b <= 0x39; }
bool IsNeutral(uint8_t b) { return b < 0x80 && !IsLatin(b) && !IsAsciiDigit(b); }
// A byte that decides the direction of the neutral bytes before it.
bool IsDeciding(uint8_t b) { return b >= 0x80 || IsLatin(b); }

uint8_t At(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

void AppendPage(std::string& out, uint8_t page) {
  out.push_back(static_cast<char>(kEsc));
  out.push_back('t');
  out.push_back(static_cast<char>(page));
}

// Removes every complete ESC t n of the application's text.
std::string DropEscT(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (At(text, i) == kEsc && i + 2 < text.size() && text[i + 1] == 't') {
      i += 3;
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

// The Arabic-digit runs of text, each preceded by ESC t 22 when MIXED1256 is set; the
// stretches between them are appended whole.
void AppendWithDigitPages(std::string& out, std::string_view text, const CArabicSettings& s) {
  if (!s.m_bMixed1256) {
    out.append(text);
    return;
  }
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!IsArabicDigit(At(text, i)) || (i > 0 && IsArabicDigit(At(text, i - 1)))) continue;
    out.append(text.substr(from, i - from));
    AppendPage(out, kPage864);
    from = i;
  }
  out.append(text.substr(from));
}

// The run's contextual printer bytes appended to out.
// Reversed reads the run from its end, as the run reversed would read, without a copy.
template <bool Reversed>
void AppendShapedAs(std::string& out, std::string_view stored, const CArabicSettings& s) {
  const size_t n = stored.size();
  const auto* base = reinterpret_cast<const uint8_t*>(stored.data());
  auto at = [base, n](size_t i) -> uint8_t { return Reversed ? base[n - 1 - i] : base[i]; };
  if (!s.m_bVariableArabic) {
    if (!Reversed) {
      out.append(stored);
    } else {
      out.append(stored.rbegin(), stored.rend());
    }
    return;
  }
  const FormTable& t = Forms();
  // Written through a pointer into room made beforehand (at most one page switch before every
  // byte and one at the start), then cut to what was written.
  const size_t old = out.size();
  out.resize(old + (s.m_bMixed1256 ? 4 * n + 3 : n));
  char* w = out.data() + old;
  auto page3 = [&w](uint8_t p) {
    *w++ = static_cast<char>(kEsc);
    *w++ = 't';
    *w++ = static_cast<char>(p);
  };
  uint8_t page = 0;
  if (s.m_bMixed1256) {
    page = s.m_nCharacterSet == 864 ? kPage864 : kPage1256;
    page3(page);
  }
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = at(i);
    if (b == kSpace) {
      *w++ = ' ';
      continue;
    }
    const bool wordStart = i == 0 || at(i - 1) == kSpace;
    const bool last = i + 1 == n;
    Form form;
    if (last && wordStart) {
      form = kIsolated;
    } else if (!last && t.nonJoining[at(i + 1)]) {
      form = wordStart ? kIsolated : kInitial;
    } else if (wordStart) {
      form = kFinal;
    } else if (last || at(i + 1) == kSpace || at(i + 1) == 0xA0) {
      form = kInitial;
    } else {
      form = kMedial;
    }
    const bool shaped = t.has[b];
    if (s.m_bMixed1256) {
      // Contextual glyphs and the Arabic-Indic digits exist in page 22 only.
      const uint8_t want = shaped || IsArabicDigit(b) ? kPage864 : kPage1256;
      if (want != page) {
        page3(want);
        page = want;
      }
    }
    *w++ = static_cast<char>(shaped ? t.forms[b][form] : b);
  }
  out.resize(static_cast<size_t>(w - out.data()));
}

void AppendShaped(std::string& out, std::string_view run, const CArabicSettings& s) {
  AppendShapedAs<false>(out, run, s);
}

// Buffers reused from line to line, so that a long text costs no allocation per line.
struct Scratch {
  std::vector<std::pair<size_t, size_t>> words;
  std::vector<uint8_t> after;
  // The body: chunks put in front (kept in the order they were put, read backwards) and the
  // bytes put after.
  std::vector<std::string> front;
  size_t frontUsed = 0;
  std::string back;
  std::string run;

  void ResetBody() {
    frontUsed = 0;
    back.clear();
  }
  std::string& NewFront() {
    if (frontUsed == front.size()) front.emplace_back();
    std::string& c = front[frontUsed++];
    c.clear();
    return c;
  }
  void AppendBody(std::string& out) const {
    for (size_t k = frontUsed; k-- > 0;) out += front[k];
    out += back;
  }
};

// The run reversed (REVERSE_ARABIC) and shaped, onto out.
void AppendRun(std::string& out, std::string_view run, const CArabicSettings& s) {
  if (s.m_bReverseArabic) AppendShapedAs<true>(out, run, s);
  else AppendShapedAs<false>(out, run, s);
}

// The lead of a line: its longest beginning made of bytes below 80 and Arabic digits.
size_t LeadLength(std::string_view line) {
  size_t j = 0;
  while (j < line.size() && (At(line, j) < 0x80 || IsArabicDigit(At(line, j)))) ++j;
  return j;
}

// Word-processor body of line[begin, end). wordOrder selects the rules of the word-order
// variant (D starts set, lookahead limited to the word, neutral runs placed by their own test
// with nextWordsArabic telling what the following words decide).
void ProcessBody(std::string_view line, size_t begin, size_t end, const CArabicSettings& s, bool wordOrder,
                 bool nextWordsArabic, Scratch& sc, std::string& out) {
  // What the text from a position on decides: its first Latin letter, Arabic digit or Arabic
  // byte. Positions are asked in increasing order, so one forward scan serves them all.
  size_t decidingAt = begin;
  bool decidingKnown = false;
  auto decidingByte = [&](size_t from) -> int {
    if (!decidingKnown || from > decidingAt) {
      decidingAt = from;
      while (decidingAt < end && !IsDeciding(At(line, decidingAt))) ++decidingAt;
      decidingKnown = true;
    }
    return decidingAt < end ? At(line, decidingAt) : -1;
  };
  // Reading on from i, the first strong byte is Arabic.
  auto strongAt = [&](size_t i) {
    const int b = decidingByte(i);
    return b >= 0 && IsArabicByte(static_cast<uint8_t>(b));
  };
  // Word order: 0 none or an Arabic digit, 1 Latin, 2 Arabic byte.
  auto deciderAt = [&](size_t i) -> uint8_t {
    const int b = decidingByte(i);
    if (b < 0 || IsArabicDigit(static_cast<uint8_t>(b))) return 0;
    return IsLatin(static_cast<uint8_t>(b)) ? 1 : 2;
  };

  sc.ResetBody();
  sc.run.clear();
  bool d = wordOrder;
  auto target = [&](bool front) -> std::string& { return front ? sc.NewFront() : sc.back; };
  auto closeRun = [&]() {
    if (sc.run.empty()) return;
    AppendRun(target(d), sc.run, s);
    sc.run.clear();
  };

  size_t i = begin;
  while (i < end) {
    const uint8_t b = At(line, i);
    if (IsArabicDigit(b)) {
      size_t j = i;
      while (j < end && IsArabicDigit(At(line, j))) ++j;
      d = strongAt(j);
      std::string& chunk = target(d);
      if (s.m_bMixed1256) AppendPage(chunk, kPage864);
      chunk.append(line.substr(i, j - i));
      i = j;
    } else if (b >= 0x80) {
      // The stretch of Arabic bytes onto the run, lam and alef joined into their ligature.
      size_t j = i;
      while (j < end && IsArabicByte(At(line, j))) ++j;
      const size_t old = sc.run.size();
      sc.run.resize(old + (j - i));
      char* w = sc.run.data() + old;
      while (i < j) {
        const uint8_t c = At(line, i);
        if (c == kLam && i + 1 < j && At(line, i + 1) == kAlef) {
          *w++ = static_cast<char>(kLamAlef);
          i += 2;
        } else if (c == kLam && i + 1 < j && At(line, i + 1) == kAlefHamzaAbove) {
          *w++ = static_cast<char>(kLamAlefHamza);
          i += 2;
        } else {
          *w++ = static_cast<char>(c);
          ++i;
        }
      }
      sc.run.resize(static_cast<size_t>(w - sc.run.data()));
    } else {
      closeRun();
      size_t j = i;
      if (IsLatin(b)) {
        while (j < end && At(line, j) < 0x80) ++j;
        sc.back.append(line.substr(i, j - i));
      } else if (IsAsciiDigit(b)) {
        while (j < end && IsAsciiDigit(At(line, j))) ++j;
        d = strongAt(j);
        target(d).append(line.substr(i, j - i));
      } else {
        while (j < end && IsNeutral(At(line, j))) ++j;
        bool front;
        if (wordOrder) {
          const uint8_t decider = deciderAt(j);
          front = decider == 2 || (decider == 0 && nextWordsArabic);
        } else {
          d = strongAt(j);
          front = d;
        }
        std::string& chunk = target(front);
        const std::string_view part = line.substr(i, j - i);
        if (front) chunk.append(part.rbegin(), part.rend());
        else chunk.append(part);
      }
      i = j;
    }
  }
  closeRun();
  sc.AppendBody(out);
}

void AppendRunLine(std::string& out, std::string_view line, const CArabicSettings& s, Scratch& sc) {
  sc.run.clear();
  for (size_t i = 0; i < line.size(); ++i) {
    const uint8_t b = At(line, i);
    if (b >= 0x80) {
      sc.run.push_back(static_cast<char>(b));
    } else if (b == kSpace && !(i + 1 < line.size() && At(line, i + 1) == kSpace) && !sc.run.empty()) {
      sc.run.push_back(' ');
    } else {
      if (!sc.run.empty()) AppendRun(out, sc.run, s);
      sc.run.clear();
      out.push_back(static_cast<char>(b));
    }
  }
  if (!sc.run.empty()) AppendRun(out, sc.run, s);
}

void AppendWordLine(std::string& out, std::string_view line, const CArabicSettings& s, Scratch& sc) {
  const size_t lead = LeadLength(line);
  AppendWithDigitPages(out, line.substr(0, lead), s);
  if (lead < line.size()) ProcessBody(line, lead, line.size(), s, false, false, sc, out);
}

void AppendWordOrderLine(std::string& out, std::string_view line, const CArabicSettings& s, Scratch& sc) {
  const size_t lead = LeadLength(line);
  AppendWithDigitPages(out, line.substr(0, lead), s);
  if (lead == line.size()) return;
  // Words of the rest, split at every space.
  auto& words = sc.words;
  words.clear();
  size_t start = lead;
  for (size_t i = lead; i <= line.size(); ++i) {
    if (i == line.size() || At(line, i) == kSpace) {
      words.emplace_back(start, i);
      start = i + 1;
    }
  }
  // after[k]: the words after word k decide for Arabic (each from its start: the first Latin
  // letter, Arabic byte or Arabic digit; a digit or nothing passes on to the next word).
  auto& after = sc.after;
  after.assign(words.size() + 1, 0);
  uint8_t decided = 0;  // 0 none, 1 Latin, 2 Arabic
  for (size_t k = words.size(); k-- > 0;) {
    after[k] = decided == 2;
    uint8_t own = 0;
    for (size_t i = words[k].first; i < words[k].second; ++i) {
      const uint8_t b = At(line, i);
      if (IsLatin(b)) own = 1;
      else if (IsArabicByte(b)) own = 2;
      else if (!IsArabicDigit(b)) continue;
      break;
    }
    if (own != 0) decided = own;
  }
  for (size_t k = 0; k < words.size(); ++k) {
    if (k > 0) out.push_back(' ');
    ProcessBody(line, words[k].first, words[k].second, s, true, after[k] != 0, sc, out);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Print path

std::string ReverseArabic(std::string_view run, const CArabicSettings& s) {
  std::string out(run);
  if (s.m_bReverseArabic) std::reverse(out.begin(), out.end());
  return out;
}

std::string ShapeArabic(std::string_view run, const CArabicSettings& s) {
  std::string out;
  AppendShaped(out, run, s);
  return out;
}

std::string ProcessArabicRunLine(std::string_view line, const CArabicSettings& s) {
  std::string out;
  Scratch sc;
  AppendRunLine(out, line, s, sc);
  return out;
}

std::string ProcessArabicWordLine(std::string_view line, const CArabicSettings& s) {
  std::string out;
  Scratch sc;
  AppendWordLine(out, line, s, sc);
  return out;
}

std::string ProcessArabicWordOrderLine(std::string_view line, const CArabicSettings& s) {
  std::string out;
  Scratch sc;
  AppendWordOrderLine(out, line, s, sc);
  return out;
}

std::string ConvertArabicLines(std::string_view text, const CArabicSettings& s, bool* emittedPageSwitch) {
  std::string dropped;
  if (s.m_bIgnoreEscT) {
    dropped = DropEscT(text);
    text = dropped;
  }
  std::string out;
  out.reserve(text.size() + text.size() / 4 + 16);
  Scratch sc;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(start, end - start);
    if (!s.m_bNewProcess) AppendRunLine(out, line, s, sc);
    else if (s.m_bReverseWordOrder) AppendWordOrderLine(out, line, s, sc);
    else AppendWordLine(out, line, s, sc);
    start = end;
  }
  // Every ESC t left in the result is the shaping's own when the application's were dropped.
  if (emittedPageSwitch) *emittedPageSwitch = s.m_bIgnoreEscT || s.m_bMixed1256;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Converter path

namespace {

// Stand-in for alef with hamza below while words are shaped and reordered. The converter
// drops NUL, so the byte is free inside its output.
constexpr uint8_t kAlefHamzaBelowToken = 0x00;
constexpr char kAlefHamzaBelowIn[] = {0x16, 0x74, 0x1B, static_cast<char>(0xC5), 0x28, 0x74, 0x1B};
constexpr char kAlefHamzaBelowOut[] = {0x1B, 0x74, 0x28, static_cast<char>(0xC5), 0x1B, 0x74, 0x16};

struct PositionRow {
  uint8_t byte;
  int16_t first, last, other;  // -1: dropped
};

constexpr PositionRow kPositionRows[] = {
    {0x99, 0x99, 0x9A, 0x9A}, {0x9D, 0x9D, 0x9E, 0x9E}, {0xA9, 0xC8, 0xA9, 0xC8}, {0xAA, 0xCA, 0xAA, 0xCA},
    {0xAB, 0xCB, 0xAB, 0xCB}, {0xAD, 0xCC, 0xAD, 0xCC}, {0xAE, 0xCD, 0xAE, 0xCD}, {0xAF, 0xCE, 0xAF, 0xCE},
    {0xBA, 0xE1, 0xBA, 0xE1}, {0xBC, 0xD3, 0xBC, 0xD3}, {0xBD, 0xD4, 0xBD, 0xD4}, {0xBE, 0xD5, 0xBE, 0xD5},
    {0xC2, 0xC2, 0xA2, 0xA2}, {0xC3, 0xC3, 0xA5, 0xA5}, {0xC7, 0xC7, 0xA8, 0xA8}, {0xC9, -1, 0xC9, 0xC9},
    {0xDF, 0xD9, 0xC5, 0xEC}, {0xE9, -1, 0xF5, 0xF5}, {0xEB, 0xD6, 0xEB, 0xD6}, {0xEE, 0xDA, 0xF7, 0xED},
    {0xEF, 0xE5, 0xEF, 0xE5}, {0xF2, 0xE6, 0xF2, 0xE6}, {0xF3, 0xE7, 0xF3, 0xF4}, {0xF8, 0xE2, 0xF8, 0xE2},
    {0xF9, 0xF9, 0xFA, 0xFA}, {0xFB, 0xE4, 0xFB, 0xE4}, {0xFC, 0xE3, 0xFC, 0xE3}, {0xFD, 0xEA, 0xF6, 0xEA},
};

struct PositionTable {
  std::array<const PositionRow*, 256> rows{};
  PositionTable() {
    for (const PositionRow& r : kPositionRows) rows[r.byte] = &r;
  }
};

const PositionTable& Positions() {
  static const PositionTable table;
  return table;
}

bool IsRtlWordByte(uint8_t b) { return b >= 0x80 || (b >= 0x21 && b <= 0x3F) || b == kAlefHamzaBelowToken; }
bool IsDigitByte(uint8_t b) { return IsAsciiDigit(b) || IsArabicDigit(b); }

bool IsArabicWord(std::string_view w) {
  return std::all_of(w.begin(), w.end(), [](char c) { return IsRtlWordByte(static_cast<uint8_t>(c)); });
}

}  // namespace

std::string ConvertArabicWord(std::string_view word, ArabicLogFn log, void* context) {
  const PositionTable& t = Positions();
  std::string out;
  out.reserve(word.size());
  for (size_t i = 0; i < word.size(); ++i) {
    const uint8_t b = At(word, i);
    const PositionRow* r = t.rows[b];
    if (!r) {
      out.push_back(static_cast<char>(b));
      continue;
    }
    // A letter alone is already in its isolated form.
    if (word.size() == 1) {
      out.push_back(static_cast<char>(b));
      continue;
    }
    const int16_t v = i == 0 ? r->first : (i + 1 == word.size() ? r->last : r->other);
    if (v < 0) {
      if (log) {
        char line[48];
        std::snprintf(line, sizeof line, "mismatch 0x%02X, begin", b);
        log(context, line);
      }
      continue;
    }
    out.push_back(static_cast<char>(v));
  }
  return out;
}

std::string ConvertArabicLine(std::string_view line, ArabicLogFn log, void* context) {
  std::string out;
  out.reserve(line.size());
  size_t i = 0;
  while (i < line.size()) {
    // A word and the spaces after it; the spaces take no letter position.
    size_t j = i;
    while (j < line.size() && At(line, j) != kSpace) ++j;
    out += ConvertArabicWord(line.substr(i, j - i), log, context);
    while (j < line.size() && At(line, j) == kSpace) out.push_back(line[j++]);
    i = j;
  }
  return out;
}

std::string ReorderArabicLine(std::string_view line) {
  std::vector<std::string_view> words;
  size_t start = 0;
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || At(line, i) == kSpace) {
      words.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  std::string out, group;
  out.reserve(line.size() + 2);
  bool f = false;
  auto flushGroup = [&]() {
    std::reverse(group.begin(), group.end());
    out += group;
    group.clear();
  };
  for (size_t k = 0; k < words.size(); ++k) {
    const std::string_view w = words[k];
    const bool last = k + 1 == words.size();
    if (IsArabicWord(w)) {
      f = true;
      if (!group.empty()) group.push_back(' ');
      const bool digits = !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
        return IsDigitByte(static_cast<uint8_t>(c));
      });
      if (digits) group.append(w.rbegin(), w.rend());
      else group.append(w);
    } else if (!last && f) {
      if (!group.empty()) group.push_back(' ');
      group.append(w.rbegin(), w.rend());
      group.push_back(' ');
    } else {
      if (last) f = false;
      if (!group.empty()) {
        flushGroup();
        out.push_back(' ');
        f = false;
      }
      out.append(w);
      if (!last) out.push_back(' ');
    }
  }
  if (!group.empty()) {
    flushGroup();
    if (f) out.push_back(' ');
  }
  return out;
}

std::string ConvertArabicClassText(std::string_view bytes, ArabicLogFn log, void* context) {
  // Alef with hamza below becomes one stand-in byte, so that shaping and reordering move it
  // as one glyph; its page switches are written whole afterwards.
  std::string text;
  text.reserve(bytes.size());
  const std::string_view seq(kAlefHamzaBelowIn, sizeof kAlefHamzaBelowIn);
  for (size_t i = 0; i < bytes.size();) {
    if (bytes.substr(i, seq.size()) == seq) {
      text.push_back(static_cast<char>(kAlefHamzaBelowToken));
      i += seq.size();
    } else {
      if (bytes[i] != 0) text.push_back(bytes[i]);
      ++i;
    }
  }
  std::string out;
  out.reserve(text.size() + text.size() / 4 + 16);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const size_t next = end == std::string::npos ? text.size() : end + 1;
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    const bool blank = std::all_of(line.begin(), line.end(), [](char c) {
      return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
    });
    std::string done = blank ? std::string(line) : ReorderArabicLine(ConvertArabicLine(line, log, context));
    if (log && !blank) log(context, "Arabic::ConvertCodepage : line shaped and reordered");
    for (char c : done) {
      if (static_cast<uint8_t>(c) == kAlefHamzaBelowToken) out.append(kAlefHamzaBelowOut, sizeof kAlefHamzaBelowOut);
      else out.push_back(c);
    }
    out.push_back('\n');
    start = next;
  }
  return out;
}

}  // namespace krvpd
