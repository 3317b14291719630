// ThaiComposition.cpp — Thai three-line composition.
#include "printdata/ThaiComposition.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "printdata/PrintDataConverter.h"

namespace krvpd {

namespace {

// Control bytes that Step handles apart from cells: LF sends the group at a line feed, CR resets
// the column, ESC starts a sequence when '|' follows it, and VT opens each Thai-firmware line tag.
constexpr uint8_t kLf = 0x0A;
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kVt = 0x0B;

// A base letter takes the middle line, and above or below marks stack on it in the upper or lower
// line; kOther is the zero value every byte starts with and is laid out as a plain cell.
enum ThaiClass : uint8_t { kOther, kAbove, kBelow, kBase };

struct Range {
  uint8_t from, to;
};

// One of the three lines of a group: an append-only byte buffer kept across groups, with an
// inline push (the composition appends byte by byte).
class Line {
 public:
  // Grow at least doubles the buffer, so appending byte by byte costs amortised constant time.
  void push_back(char c) {
    if (m_n == m_buf.size()) Grow(1);
    m_buf[m_n++] = c;
  }
  void append(const char* p, size_t n) {
    if (m_n + n > m_buf.size()) Grow(n);
    std::memcpy(m_buf.data() + m_n, p, n);
    m_n += n;
  }
  void append(std::string_view v) { append(v.data(), v.size()); }
  void fill(char c, size_t n) {
    if (m_n + n > m_buf.size()) Grow(n);
    std::memset(m_buf.data() + m_n, c, n);
    m_n += n;
  }
  Line& operator+=(std::string_view v) {
    append(v);
    return *this;
  }
  void clear() { m_n = 0; }
  size_t size() const { return m_n; }
  bool empty() const { return m_n == 0; }
  char operator[](size_t i) const { return m_buf[i]; }
  operator std::string_view() const { return {m_buf.data(), m_n}; }

 private:
  // m_buf's size is the capacity and m_n the bytes in use, and clear() keeps the memory so the
  // next group reuses it. Example: capacity 100, 100 in use, 10 more wanted grows to max(200, 174)
  // = 200.
  void Grow(size_t more) { m_buf.resize(std::max(m_buf.size() * 2, m_n + more + 64)); }
  std::string m_buf;
  size_t m_n = 0;
};

// Tables for one printer page: cls classifies every byte, and combine gives the single glyph that
// stands for a first above mark followed by a second one.
struct PageClasses {
  ThaiClass cls[256] = {};
  uint8_t combine[256][5] = {};  // first mark × second mark E8..EC → glyph (0: none)
};

// Ranges are inclusive, and a later call overwrites an earlier one for the same byte; bytes named
// by no call stay kOther.
void Mark(PageClasses& p, std::initializer_list<Range> ranges, ThaiClass c) {
  for (const Range& r : ranges)
    for (int b = r.from; b <= r.to; ++b) p.cls[b] = c;
}

// Fills combine[first] from slot 0 in order, slot k standing for second mark E8+k; at most five
// glyphs fit, and unfilled slots stay 0, meaning no combined glyph.
void Combine(PageClasses& p, uint8_t first, std::initializer_list<uint8_t> glyphs) {
  int k = 0;
  for (uint8_t g : glyphs) p.combine[first][k++] = g;
}

PageClasses Build(int page) {
  PageClasses p;
  switch (page) {
    case 23:
      Mark(p, {{0x9C, 0x9E}, {0xD9, 0xEF}}, kAbove);
      Mark(p, {{0xD7, 0xD8}}, kBelow);
      Mark(p, {{0x90, 0x9B}, {0x9F, 0x9F}, {0xA1, 0xCE}, {0xD0, 0xD6}}, kBase);
      Combine(p, 0xD9, {0xEE, 0xEF, 0xF0, 0xF1, 0xF2});
      Combine(p, 0xDA, {0xF3, 0xF4, 0xF5, 0xF6});
      Combine(p, 0xDB, {0xF7, 0xF8, 0xF9, 0xFA});
      Combine(p, 0xDC, {0xFB, 0xFC, 0xFD, 0xFE});
      Combine(p, 0xDD, {0xEA, 0xEB, 0xEC, 0xED});
      break;
    case 34:
      Mark(p, {{0x80, 0x98}, {0xD1, 0xD1}, {0xD4, 0xD7}, {0xE7, 0xEE}, {0xFC, 0xFE}}, kAbove);
      Mark(p, {{0xD8, 0xDA}}, kBelow);
      Mark(p, {{0xA0, 0xD0}, {0xD2, 0xD2}, {0xE0, 0xE6}, {0xF0, 0xFB}}, kBase);
      Combine(p, 0xD1, {0x80, 0x81, 0x82, 0x83});
      Combine(p, 0xD4, {0x84, 0x85, 0x86, 0x87, 0x88});
      Combine(p, 0xD5, {0x89, 0x8A, 0x8B, 0x8C});
      Combine(p, 0xD6, {0x8D, 0x8E, 0x8F, 0x90});
      Combine(p, 0xD7, {0x91, 0x92, 0x93, 0x94});
      Combine(p, 0xD8, {0x95, 0x96, 0x97, 0x98});
      break;
    // Pages 31, 35 and 39 share the below and base ranges and the combinations and differ only in
    // their above ranges; page 39 also makes 90, 91 and EE base letters.
    default:  // 31, 35, 39
      if (page == 31) Mark(p, {{0x8C, 0x9E}, {0xD1, 0xD1}, {0xD4, 0xD7}, {0xDB, 0xDE}, {0xE7, 0xEE}, {0xFB, 0xFF}}, kAbove);
      if (page == 35) Mark(p, {{0x90, 0x9E}, {0xD1, 0xD1}, {0xD4, 0xD7}, {0xDB, 0xDE}, {0xE7, 0xEE}, {0xFB, 0xFE}}, kAbove);
      if (page == 39) Mark(p, {{0x92, 0x9E}, {0xD1, 0xD1}, {0xD4, 0xD7}, {0xDB, 0xDE}, {0xE7, 0xED}, {0xFB, 0xFE}}, kAbove);
      Mark(p, {{0xD8, 0xDA}}, kBelow);
      Mark(p, {{0x9F, 0x9F}, {0xA1, 0xD0}, {0xE0, 0xE6}, {0xF0, 0xFA}}, kBase);
      if (page == 39) Mark(p, {{0x90, 0x91}, {0xEE, 0xEE}}, kBase);
      Combine(p, 0xD1, {0x92, 0x93, 0x94, 0x95});
      Combine(p, 0xD4, {0x96, 0x97, 0x98, 0x99, 0x9A});
      Combine(p, 0xD5, {0x9B, 0x9C, 0x9D, 0x9E});
      Combine(p, 0xD6, {0xDB, 0xDC, 0xDD, 0xDE});
      Combine(p, 0xD7, {0xFB, 0xFC, 0xFD, 0xFE});
      break;
  }
  return p;
}

const PageClasses& Classes(int page) {
  // Each table is built on the first call, once for the process; any page other than 23, 31, 35
  // and 39 gets page 34's table.
  static const PageClasses k23 = Build(23), k31 = Build(31), k34 = Build(34), k35 = Build(35), k39 = Build(39);
  switch (page) {
    case 23: return k23;
    case 31: return k31;
    case 35: return k35;
    case 39: return k39;
    default: return k34;
  }
}

// Kinds of remembered attribute sequences, and the lines each goes into.
enum Kind { kAlign, kBold, kColour, kReverse, kSize, kScaleH, kScaleV, kUnderline, kFont, kNone };

// The sequence rebuilt from its parts: numbers saturate, so a remembered sequence stays short
// however many digits the text gave it.
std::string Canonical(const CEscSequence& seq) {
  // Example: an off sequence with number 2, letters "rv" and command C becomes ESC | ! 2 r v C.
  std::string s = "\x1b|";
  if (seq.m_bOff) s.push_back('!');
  if (seq.m_bHasNumber) s += std::to_string(seq.m_nNumber);
  s.append(seq.m_letters, static_cast<size_t>(seq.m_nLetters));
  s.push_back(static_cast<char>(seq.m_command));
  return s;
}

// Exact comparison, so "r" does not match a sequence whose letters are "rv".
bool Letters(const CEscSequence& seq, const char* want) {
  return std::string_view(seq.m_letters, static_cast<size_t>(seq.m_nLetters)) == want;
}

class Composer {
 public:
  // m_remembered starts true when an earlier call left attribute sequences in the state, so the
  // first group already begins with them.
  Composer(const CThaiComposeSettings& s, CThaiComposeState& st, std::string& out)
      : m_s(s), m_st(st), m_out(out), m_cls(Classes(s.m_nPage)) {
    for (const auto& line : m_st.m_remembered)
      for (const std::string& seq : line)
        if (!seq.empty()) m_remembered = true;
    StartGroup();
  }

  // Each Step consumes at least one byte and returns the index after what it used, so the loop
  // always ends.
  void Run(std::string_view text) {
    m_text = reinterpret_cast<const uint8_t*>(text.data());
    m_n = text.size();
    size_t i = 0;
    while (i < m_n) i = Step(i);
    // Text after the last line feed goes out now, as at the column limit.
    if (HasContent()) SendAtLimit();
  }

 private:
  // Reads past the end give 0 and kOther, so lookahead at the last bytes needs no bounds checks.
  uint8_t At(size_t i) const { return i < m_n ? m_text[i] : 0; }
  ThaiClass Cls(size_t i) const { return i < m_n ? m_cls.cls[m_text[i]] : kOther; }

  // Each line of a new group opens with that line's remembered sequences; m_prefix records their
  // length so HasContent counts only what the text added.
  void StartGroup() {
    for (int l = 0; l < 3; ++l) {
      m_line[l].clear();
      if (m_remembered)
        for (const std::string& seq : m_st.m_remembered[l]) m_line[l] += seq;
      m_prefix[l] = m_line[l].size();
    }
    m_col = 0;
    m_noThai = true;
    m_pendingUpper = m_pendingLower = false;
  }
  bool HasContent() const {
    return m_line[0].size() > m_prefix[0] || m_line[1].size() > m_prefix[1] || m_line[2].size() > m_prefix[2];
  }
  // Clears the remembered sequences in the shared state too, so neither later groups nor later
  // calls repeat them.
  void Forget() {
    if (!m_remembered) return;
    for (auto& line : m_st.m_remembered)
      for (std::string& seq : line) seq.clear();
    m_remembered = false;
  }
  // One cell across upper, middle and lower line; it does not move the column.
  void Put(char u, char m, char l) {
    m_line[0].push_back(u);
    m_line[1].push_back(m);
    m_line[2].push_back(l);
  }
  void Marker(uint8_t b) { m_out.push_back(static_cast<char>(b)); }
  // Thai-firmware tag: 0B 0B, then the line number 1, 2 or 3.
  void FwTag(uint8_t n) {
    Marker(kVt);
    Marker(kVt);
    Marker(n);
  }

  // The group is sent first when the next cell would pass the column limit.
  void Fit(int width) {
    // The first cell of a group never sends it, so a cell wider than the limit still goes in.
    // Example: limit 42, column 41, width 2: 43 passes 42, so the group is sent and the cell
    // starts at column 0.
    if (m_col > 0 && m_col + width > m_s.m_nColumnLimit) SendAtLimit();
  }

  // Each line is preceded by ESC|N when attributes are remembered, ahead of the remembered
  // sequences it begins with; they are not forgotten, so the continuation group starts with them
  // again, and only a line feed drops them.
  void SendAtLimit() {
    const bool reset = m_remembered;
    for (int l = 0; l < 3; ++l) {
      if (reset) m_out += "\x1b|N";
      m_out += m_line[l];
      Marker(l < 2 ? 0x08 : 0x07);
    }
    StartGroup();
  }

  void SendAtLineFeed() {
    auto onlyCr = [](const Line& s) { return s.size() == 1 && s[0] == '\r'; };
    // An empty group, or one whose middle or lower line is a lone carriage return, is sent as 07
    // alone.
    if ((m_line[0].empty() && m_line[1].empty() && m_line[2].empty()) || onlyCr(m_line[1]) || onlyCr(m_line[2])) {
      Marker(0x07);
    } else if (m_noThai) {
      Marker(0x09);
      m_out += m_line[1];
      Marker(0x09);
      Marker(0x07);
    } else if (m_s.m_bThaiFw) {
      m_out += m_line[0];
      FwTag(1);
      Marker(0x08);
      m_out += m_line[1];
      FwTag(2);
      Marker(0x08);
      m_out += m_line[2];
      FwTag(3);
    } else {
      for (int l = 0; l < 3; ++l) {
        m_out += m_line[l];
        Marker(l < 2 ? 0x08 : 0x07);
      }
    }
    // The line feed ends the source line, so its attributes are no longer repeated.
    Forget();
    StartGroup();
  }

  // Two above marks in a row are always consumed together: combine gives one glyph for them, and
  // without an entry page 34 keeps the first mark and other pages the second. Example: page 34, D1
  // then E8 gives 80.
  uint8_t AboveGlyph(size_t i, size_t& used) {
    const uint8_t first = m_text[i];
    used = 1;
    if (Cls(i + 1) != kAbove) return first;
    used = 2;
    const uint8_t second = m_text[i + 1];
    const uint8_t glyph = second >= 0xE8 && second <= 0xEC ? m_cls.combine[first][second - 0xE8] : 0;
    if (glyph != 0) return glyph;
    return m_s.m_nPage == 34 ? first : second;
  }

  // Line-wide attribute sequences go into all three lines; underline, font, unrecognised ones, and
  // E or R with their data go only into the middle line. Each kind is remembered per line in
  // canonical form, the last one winning.
  size_t Sequence(size_t i) {
    const CEscSequence seq = ParseEscSequence(m_text, m_n, i);
    // Returning 0 makes Step print the ESC as a cell; an incomplete sequence takes the rest of the
    // text unchanged into the middle line.
    if (!seq.m_bValid) return 0;
    if (!seq.m_bComplete) {
      m_line[1].append(reinterpret_cast<const char*>(m_text + i), m_n - i);
      return m_n - i;
    }
    size_t len = seq.m_nLength;
    const std::string_view raw(reinterpret_cast<const char*>(m_text + i), len);
    Kind kind = kNone;
    bool allLines = false;
    const int n = seq.m_nNumber;
    switch (seq.m_command) {
      case 'N':
        allLines = true;
        // After a reset the following cells are one column wide again.
        m_st.m_nWidth = 1;
        // ESC|N resets the attributes: nothing before it needs repeating.
        Forget();
        break;
      case 'A':
        allLines = true;
        kind = kAlign;
        break;
      case 'C':
        if (seq.m_nLetters == 0) {
          allLines = true;
          kind = kSize;
          // Sizes 1 and 3 give one-column cells, 2 and 4 two-column cells; other numbers leave the
          // width.
          if (n == 1 || n == 3) m_st.m_nWidth = 1;
          if (n == 2 || n == 4) m_st.m_nWidth = 2;
        } else if (Letters(seq, "b")) {
          allLines = true;
          kind = kBold;
        } else if (Letters(seq, "r")) {
          allLines = true;
          kind = kColour;
        } else if (Letters(seq, "rv")) {
          allLines = true;
          kind = kReverse;
        } else if (Letters(seq, "h")) {
          allLines = true;
          kind = kScaleH;
          // Scales 1 to 8 set the cell width to the scale, or to 2 for any of them when Type is 1.
          if (n >= 1 && n <= 8) m_st.m_nWidth = m_s.m_nType == 1 ? 2 : n;
        } else if (Letters(seq, "v")) {
          allLines = true;
          kind = kScaleV;
        } else if (Letters(seq, "u")) {
          kind = kUnderline;
        }
        break;
      case 'T':
        if (Letters(seq, "f")) kind = kFont;
        break;
      case 'E':
      case 'R':
        // Raw bytes and barcode blocks carry their data with them.
        len += std::min<size_t>(static_cast<size_t>(std::max(n, 0)), m_n - i - len);
        break;
      default:
        break;
    }
    // Example: E with number 5 and only 3 bytes after the sequence takes those 3; a negative
    // number adds none.
    const std::string_view whole(reinterpret_cast<const char*>(m_text + i), len);
    for (int l = 0; l < 3; ++l) {
      if (!allLines && l != 1) continue;
      // A line-wide sequence is copied without data bytes; what is remembered is the canonical
      // form, whatever digits the text used.
      m_line[l].append(allLines ? raw : whole);
      if (kind != kNone) {
        m_st.m_remembered[l][kind] = Canonical(seq);
        m_remembered = true;
      }
    }
    return len;
  }

  // m_nWidth is the columns one cell takes under the current size and scale, kept in the state
  // across calls.
  size_t Step(size_t i) {
    const uint8_t b = m_text[i];
    const int w = m_st.m_nWidth;
    if (b >= 0x80) {
      const ThaiClass c = m_cls.cls[b];
      // Every Thai byte marks its group as holding Thai (after a group sent at the limit has
      // made room for it).
      switch (c) {
        case kBase: {
          // A base letter with no mark after it is a plain cell.
          if (Cls(i + 1) != kBelow && Cls(i + 1) != kAbove) return PutCellRun(i, w);
          m_pendingUpper = m_pendingLower = false;
          Fit(w);
          m_noThai = false;
          const bool nextBelow = Cls(i + 1) == kBelow;
          // The upper slot is reserved when an above mark follows, directly or after a below mark;
          // the lower slot when a below mark follows. The mark fills a reserved slot, and any
          // other slot gets a space now.
          const bool reserveUpper = Cls(i + 1) == kAbove || (nextBelow && Cls(i + 2) == kAbove);
          m_line[1].push_back(static_cast<char>(b));
          if (!nextBelow) m_line[2].push_back(' ');
          // The column advances only when a cell's last part is placed: here, or by the mark that
          // completes the cell.
          if (!reserveUpper) {
            m_line[0].push_back(' ');
            if (!nextBelow) m_col += w;
          }
          m_pendingLower = nextBelow;
          m_pendingUpper = reserveUpper;
          return i + 1;
        }
        case kBelow:
          // The mark fills the lower slot its base letter reserved; the column advances here
          // unless an above mark still completes the cell.
          if (m_pendingLower) {
            m_pendingLower = false;
            m_noThai = false;
            m_line[2].push_back(static_cast<char>(b));
            if (Cls(i + 1) != kAbove) m_col += w;
          } else {
            // A mark after no base letter takes a cell of its own.
            m_pendingUpper = false;
            Fit(w);
            m_noThai = false;
            Put(' ', ' ', static_cast<char>(b));
            m_col += w;
          }
          return i + 1;
        case kAbove: {
          size_t used = 1;
          const uint8_t glyph = AboveGlyph(i, used);
          // The glyph fills the upper slot reserved by the base letter; otherwise it takes a cell
          // of its own with spaces on the lines below.
          if (m_pendingUpper) {
            m_pendingUpper = false;
            m_noThai = false;
            m_line[0].push_back(static_cast<char>(glyph));
          } else {
            m_pendingLower = false;
            Fit(w);
            m_noThai = false;
            Put(static_cast<char>(glyph), ' ', ' ');
          }
          m_col += w;
          return i + used;
        }
        case kOther:
          break;
      }
      m_pendingUpper = m_pendingLower = false;
      // A byte of no Thai class is a plain cell; FF falls through and is repeated on all three
      // lines.
      if (b != 0xFF) return PutCellRun(i, w);
    }
    m_pendingUpper = m_pendingLower = false;
    if (b == kLf) {
      SendAtLineFeed();
      return i + 1;
    }
    if (b == kCr) {
      // The carriage return goes into the middle line of a group without Thai and into the lower
      // line otherwise, and it restarts the column count.
      m_line[m_noThai ? 1 : 2].push_back('\r');
      m_col = 0;
      return i + 1;
    }
    if (b == kEsc) {
      if (At(i + 1) == '|') {
        const size_t len = Sequence(i);
        if (len > 0) return i + len;
      }
      // An ESC that starts no valid sequence takes a middle-line cell without a limit check or a
      // column move.
      Put(' ', static_cast<char>(kEsc), ' ');
      return i + 1;
    }
    if (b >= 0x20 && b < 0x7F) return PutCellRun(i, w);
    Fit(w);
    // Remaining control bytes and FF repeat on all three lines; only 7F reaches the else branch
    // and goes into the middle line alone.
    if (b < 0x20 || b == 0x20 || b == 0xFF) Put(static_cast<char>(b), static_cast<char>(b), static_cast<char>(b));
    else Put(' ', static_cast<char>(b), ' ');
    m_col += w;
    return i + 1;
  }

  // A byte that takes a cell of the middle line with spaces above and below: a space or
  // printable ASCII, a Thai letter no mark follows, a byte of no Thai class (FF apart).
  bool PlainCell(size_t j) const {
    const uint8_t b = m_text[j];
    if (b < 0x80) return b >= 0x20 && b < 0x7F;
    if (b == 0xFF) return false;
    const ThaiClass c = m_cls.cls[b];
    if (c == kOther) return true;
    if (c != kBase) return false;
    const ThaiClass next = Cls(j + 1);
    return next != kBelow && next != kAbove;
  }

  // A run of plain cells from text[i] (which is one). The cells that fit before the column
  // limit go in at once; the byte that would pass it is left to the next step, which sends
  // the group first. A byte from 80 up marks the group as holding Thai.
  size_t PutCellRun(size_t i, int w) {
    m_pendingUpper = m_pendingLower = false;
    Fit(w);
    // Cells that fit from the current column: the first always goes in.
    const long long room = static_cast<long long>(m_s.m_nColumnLimit) - m_col;
    // Cells that fit are room / width, at least one. Example: limit 42, column 30, width 2 gives
    // room 12 and 6 cells. With a width of 0 or less, only the text bounds the run when room is
    // not negative.
    const size_t cells = w <= 0 ? (room >= 0 ? m_n - i : 1) : room >= w ? static_cast<size_t>(room / w) : 1;
    const size_t stop = cells < m_n - i ? i + cells : m_n;
    size_t j = i + 1;
    bool thai = m_text[i] >= 0x80;
    while (j < stop && PlainCell(j)) thai |= m_text[j++] >= 0x80;
    if (thai) m_noThai = false;
    const size_t k = j - i;
    m_line[0].fill(' ', k);
    m_line[1].append(reinterpret_cast<const char*>(m_text + i), k);
    m_line[2].fill(' ', k);
    m_col += static_cast<int>(k) * w;
    return j;
  }

  const CThaiComposeSettings& m_s;
  CThaiComposeState& m_st;
  std::string& m_out;
  const PageClasses& m_cls;
  // The text being composed, set by Run and used only during it.
  const uint8_t* m_text = nullptr;
  size_t m_n = 0;
  Line m_line[3];
  // Length of the remembered prefix at the start of each line.
  size_t m_prefix[3] = {};
  int m_col = 0;
  // True while the group holds no Thai byte; a line feed then sends its middle line alone.
  bool m_noThai = true;
  // Set by a base letter whose upper or lower slot waits for a following mark; every other byte
  // clears them.
  bool m_pendingUpper = false;
  bool m_pendingLower = false;
  bool m_remembered = false;  // some attribute sequence is remembered (m_st.m_remembered)
};

}  // namespace

// Splits SARA AM first, then composes the result with a Composer that carries the state's width
// and remembered attributes.
void ComposeThaiText(std::string_view text, const CThaiComposeSettings& settings, CThaiComposeState& state,
                     std::string& out) {
  out.clear();
  // SARA AM is split into NIKHAHIT (above) and SARA AA (a letter of its own).
  const char am = settings.m_nPage == 23 ? '\xCF' : '\xD3';
  // Page 23 uses CF and DE CE, every other page D3 and ED D2; each am byte becomes two, so the
  // text grows by one byte per occurrence.
  const std::string_view parts = settings.m_nPage == 23 ? "\xDE\xCE" : "\xED\xD2";
  std::string split;
  // The reserve allows for one split in eight bytes; more splits only cost a reallocation.
  split.reserve(text.size() + text.size() / 8 + 16);
  for (size_t from = 0; from < text.size();) {
    const size_t at = text.find(am, from);
    if (at == std::string_view::npos) {
      split.append(text.substr(from));
      break;
    }
    split.append(text.substr(from, at - from));
    split.append(parts);
    from = at + 1;
  }
  // Three lines per cell plus markers, so about three times the split text.
  out.reserve(split.size() * 3 + 16);
  Composer(settings, state, out).Run(split);
}

}  // namespace krvpd
