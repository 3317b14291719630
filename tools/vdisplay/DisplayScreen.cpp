// DisplayScreen.cpp — decoding the display command language into the screen model.
#include "tools/vdisplay/DisplayScreen.h"

#include <algorithm>
#include <cstdio>

namespace krv::vdisplay {
namespace {

// Once the running byte total exceeds this limit, List drops the older half of the listing.
constexpr size_t kListingLimitBytes = 16u << 20;  // bytes kept in the listing; oldest go first

// Formats bytes as upper-case hex pairs separated by single spaces, e.g. {0x1B, 0x40} gives "1B
// 40". t holds a space, two digits and the terminating NUL.
std::string Hex(const uint8_t* b, size_t n) {
  std::string s;
  char t[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(t, sizeof t, i ? " %02X" : "%02X", b[i]);
    s += t;
  }
  return s;
}

std::string Num(int v) { return std::to_string(v); }

}  // namespace

// The backslash is escaped as well, so a literal backslash cannot be mistaken for the start of an
// escape: "A\B" becomes "A\x5CB".
std::string Printable(const uint8_t* bytes, size_t length) {
  std::string s;
  char t[8];
  for (size_t i = 0; i < length; ++i) {
    uint8_t b = bytes[i];
    if (b >= 0x20 && b <= 0x7E && b != '\\') {
      s += static_cast<char>(b);
    } else {
      std::snprintf(t, sizeof t, "\\x%02X", b);
      s += t;
    }
  }
  return s;
}

// Members initialise in declaration order, so the dot sizes can use the already clamped m_rows and
// m_columns. With the defaults 2 x 20 and no dot sizes given, the dot layer is 120 x 16.
DisplayScreen::DisplayScreen(int rows, int columns, int dotsX, int dotsY)
    : m_rows(std::clamp(rows, 1, kMaxRows)),
      m_columns(std::clamp(columns, 1, kMaxColumns)),
      m_dotsX(std::clamp(dotsX > 0 ? dotsX : m_columns * 6, 1, kMaxDotsX)),
      m_dotsY(std::clamp(dotsY > 0 ? dotsY : m_rows * 8, 1, kMaxDotsY)) {
  PowerOn();
}

// Resets the cursor, modes, attributes and window areas only. Cells, lamps, glyphs, bitmaps and
// dots are left to the callers, PowerOn and 1B 40, which each decide what else to clear.
void DisplayScreen::ResetModes() {
  m_curRow = m_curCol = 0;
  m_full = false;
  m_cursorShown = true;
  m_scrollMode = false;
  m_selected = true;
  m_reverse = false;
  m_blink = 0;
  m_brightness = 4;
  m_codeTable = 0;
  m_intlSet = 0;
  m_areas = {};
  m_activeArea = 0;
}

void DisplayScreen::PowerOn() {
  m_cells.assign(static_cast<size_t>(m_rows * m_columns), Cell{});
  ResetModes();
  m_lamps = {};
  m_glyphs.clear();
  m_bitmaps.clear();
  m_dots.assign(static_cast<size_t>(m_dotsX * m_dotsY), 0);
  // Drops any half-received command, so the next Feed starts decoding at a fresh command boundary.
  m_pending.clear();
}

void DisplayScreen::ClearListing() {
  m_commands.clear();
  m_listedBytes = 0;
}

const std::vector<uint8_t>* DisplayScreen::Glyph(uint8_t ch) const {
  auto it = m_glyphs.find(ch);
  return it == m_glyphs.end() ? nullptr : &it->second;
}

// Window areas are stored from 1 and inclusive, while Bounds returns 0-based inclusive edges. For
// example, area 2,1-5,2 gives top 0, left 1, bottom 1, right 4.
void DisplayScreen::Bounds(int& top, int& left, int& bottom, int& right) const {
  top = 0, left = 0, bottom = m_rows - 1, right = m_columns - 1;
  if (m_activeArea) {
    const Area& a = AreaAt(m_activeArea);
    top = a.y1 - 1, left = a.x1 - 1, bottom = a.y2 - 1, right = a.x2 - 1;
  }
}

void DisplayScreen::ClearArea() {
  int top, left, bottom, right;
  Bounds(top, left, bottom, right);
  for (int r = top; r <= bottom; ++r)
    for (int c = left; c <= right; ++c) m_cells[static_cast<size_t>(r * m_columns + c)] = Cell{};
  // The dots under the area are found by scaling proportionally. With 20 columns and 120 dots,
  // columns 1..4 give dx1 = 1*120/20 = 6 and dx2 = 5*120/20 = 30, so dots 6..29 are cleared.
  int dx1 = left * m_dotsX / m_columns, dx2 = (right + 1) * m_dotsX / m_columns;
  int dy1 = top * m_dotsY / m_rows, dy2 = (bottom + 1) * m_dotsY / m_rows;
  for (int y = dy1; y < dy2; ++y)
    for (int x = dx1; x < dx2; ++x) m_dots[static_cast<size_t>(y * m_dotsX + x)] = 0;
  m_curRow = top, m_curCol = left, m_full = false;
}

void DisplayScreen::PutChar(uint8_t ch) {
  int top, left, bottom, right;
  Bounds(top, left, bottom, right);
  // This happens, for example, after 1F 24 places the cursor outside the active area or after a
  // window is set.
  if (m_curRow < top || m_curRow > bottom || m_curCol < left || m_curCol > right) {
    m_curRow = top, m_curCol = left, m_full = false;  // the cursor left the area: start it over
  }
  // Only the current row's cells between left and right shift one place left, so the new character
  // lands in the freed last column.
  if (m_scrollMode && m_full && m_curCol == right) {
    for (int c = left; c < right; ++c)
      m_cells[static_cast<size_t>(m_curRow * m_columns + c)] = m_cells[static_cast<size_t>(m_curRow * m_columns + c + 1)];
  }
  m_cells[static_cast<size_t>(m_curRow * m_columns + m_curCol)] = Cell{ch, m_reverse};
  if (m_curCol < right) {
    ++m_curCol;
    m_full = false;
  } else if (m_scrollMode) {
    m_full = true;
  } else {
    m_curCol = left;
    // Wrapping past the bottom row returns to the top row without moving any existing text.
    m_curRow = m_curRow < bottom ? m_curRow + 1 : top;
    m_full = false;
  }
}

// Feed treats a result of 0 as "wait for more bytes". Unknown ESC and 1F second bytes count as
// 2-byte commands, so decoding never stalls on them.
size_t DisplayScreen::CommandLength(const uint8_t* p, size_t n) {
  if (n == 0) return 0;
  uint8_t b = p[0];
  if (b == 0x1B) {
    if (n < 2) return 0;
    switch (p[1]) {
      case 0x40: return 2;
      case 0x3D: case 0x74: case 0x52: return n >= 3 ? 3 : 0;
      case 0x23: return n >= 4 ? 4 : 0;
      case 0x57:
        if (n < 4) return 0;
        // 1B 57 a 01 x1 y1 x2 y2 is 8 bytes. Any other fourth byte, whether the cancel value 0 or
        // an invalid one, ends the command at 4 bytes.
        return p[3] == 0x01 ? (n >= 8 ? 8 : 0) : 4;
      case 0x26: {
        if (n < 6) return 0;
        // A refused glyph header consumes only its 6 bytes; whatever glyph data follows is then
        // decoded as text or as further commands.
        if (p[2] != 0x01 || p[3] > p[4] || p[5] < 1 || p[5] > 8) return 6;  // refused: header only
        // The header 1B 26 01 c1 c2 w is followed by w bytes for each code from c1 to c2. With c1
        // = 0x41, c2 = 0x42 and w = 5, the command is 6 + 2*5 = 16 bytes.
        size_t need = 6 + static_cast<size_t>(p[4] - p[3] + 1) * p[5];
        return n >= need ? need : 0;
      }
      case 0x49:
        if (n < 3) return 0;
        if (p[2] == 0x00) {
          if (n < 6) return 0;
          // The header 1B 49 00 num bpr rows is followed by bpr*rows data bytes; bpr = 2 and rows
          // = 8 gives 22 bytes.
          size_t need = 6 + static_cast<size_t>(p[4]) * p[5];
          return n >= need ? need : 0;
        }
        if (p[2] == 0x03) return n >= 6 ? 6 : 0;
        return 3;
      default: return 2;
    }
  }
  if (b == 0x1F) {
    if (n < 2) return 0;
    switch (p[1]) {
      case 0x01: case 0x03: return 2;
      case 0x45: case 0x72: case 0x43: case 0x58: return n >= 3 ? 3 : 0;
      case 0x24: case 0x23: return n >= 4 ? 4 : 0;
      default: return 2;
    }
  }
  if (b < 0x20) return 1;
  size_t i = 1;
  while (i < n && p[i] >= 0x20) ++i;  // a run of characters
  return i;
}

// Text entries with the same timestamp are merged, so a string split across Feed chunks is listed
// once, and its detail is rebuilt from all of its bytes.
void DisplayScreen::List(uint64_t timeMs, std::string name, std::string detail, const uint8_t* c, size_t n) {
  if (!m_commands.empty() && name == "text" && m_commands.back().name == "text" && m_commands.back().timeMs == timeMs) {
    Command& last = m_commands.back();
    last.bytes.insert(last.bytes.end(), c, c + n);
    last.detail = "\"" + Printable(last.bytes.data(), last.bytes.size()) + "\"";
    m_listedBytes += n;
  } else {
    m_commands.push_back(Command{timeMs, std::move(name), std::move(detail), std::vector<uint8_t>(c, c + n)});
    // Each new entry is charged 64 bytes for its own overhead, which also bounds a stream made of
    // many tiny commands.
    m_listedBytes += n + 64;
  }
  if (m_listedBytes > kListingLimitBytes) {
    // Drops the oldest half plus one entry. The subtraction is clamped with min so m_listedBytes
    // cannot wrap below zero.
    size_t drop = m_commands.size() / 2 + 1;
    for (size_t i = 0; i < drop && i < m_commands.size(); ++i) m_listedBytes -= std::min(m_listedBytes, m_commands[i].bytes.size() + 64);
    m_commands.erase(m_commands.begin(), m_commands.begin() + static_cast<ptrdiff_t>(std::min(drop, m_commands.size())));
  }
}

// Feed executes every complete command in m_pending. For example, a chunk "1F 24 05" waits until
// the next chunk "01" completes the 4-byte cursor command.
void DisplayScreen::Feed(const uint8_t* bytes, size_t length, uint64_t timeMs) {
  m_pending.insert(m_pending.end(), bytes, bytes + length);
  size_t done = 0;
  for (;;) {
    size_t len = CommandLength(m_pending.data() + done, m_pending.size() - done);
    if (len == 0) break;
    Execute(m_pending.data() + done, len, timeMs);
    done += len;
  }
  // The executed prefix is erased in one step after the loop, so the buffer is shifted once per
  // Feed rather than once per command.
  m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<ptrdiff_t>(done));
}

void DisplayScreen::EndOfStream(uint64_t timeMs) {
  if (m_pending.empty()) return;
  List(timeMs, "truncated", Num(static_cast<int>(m_pending.size())) + " bytes", m_pending.data(), m_pending.size());
  m_pending.clear();
}

void DisplayScreen::Execute(const uint8_t* c, size_t n, uint64_t t) {
  // While deselected, only a complete 3-byte 1B 3D is carried out. Text and all other commands are
  // listed as ignored and leave the screen unchanged.
  if (!m_selected && !(n == 3 && c[0] == 0x1B && c[1] == 0x3D)) {
    List(t, "ignored", "display not selected", c, n);
    return;
  }
  uint8_t b = c[0];
  if (b >= 0x20) {
    for (size_t i = 0; i < n; ++i) PutChar(c[i]);
    List(t, "text", "\"" + Printable(c, n) + "\"", c, n);
    return;
  }
  if (b == 0x1B) {
    switch (c[1]) {
      case 0x40:
        // Unlike PowerOn, this keeps the lamps as well as the bitmaps and dots, since ResetModes
        // does not touch m_lamps.
        m_cells.assign(m_cells.size(), Cell{});
        ResetModes();
        m_glyphs.clear();
        return List(t, "initialize", "", c, n);
      case 0x3D:
        // Only bit 1 (value 2) counts: n = 2 or 3 selects the display, while n = 1 deselects it.
        m_selected = (c[2] & 0x02) != 0;
        return List(t, "select", Num(c[2]) + (m_selected ? " (display selected)" : " (display deselected)"), c, n);
      case 0x74:
        m_codeTable = c[2];
        return List(t, "code-table", Num(c[2]), c, n);
      case 0x52:
        if (c[2] > 15) return List(t, "bad-international", Num(c[2]) + " (0..15)", c, n);
        m_intlSet = c[2];
        return List(t, "international", Num(c[2]), c, n);
      case 0x23:
        return List(t, "esc-hash", Num(c[2]) + " " + Num(c[3]), c, n);
      case 0x57: {
        int a = c[2];
        // Any fourth byte other than 0 or 1 took only 4 bytes in CommandLength, so a bad window
        // command consumes just its header.
        if (a < 1 || a > kWindowAreas || (c[3] != 0 && c[3] != 1))
          return List(t, "bad-window", Num(a) + " " + Num(c[3]), c, n);
        if (c[3] == 0) {
          m_areas[static_cast<size_t>(a - 1)] = Area{};
          // Cancelling the active area sends later writing back to the whole screen.
          if (m_activeArea == a) m_activeArea = 0;
          return List(t, "window-cancel", Num(a), c, n);
        }
        int x1 = c[4], y1 = c[5], x2 = c[6], y2 = c[7];
        std::string d = Num(a) + " " + Num(x1) + "," + Num(y1) + "-" + Num(x2) + "," + Num(y2);
        if (x1 < 1 || y1 < 1 || x2 > m_columns || y2 > m_rows || x1 > x2 || y1 > y2)
          return List(t, "bad-window", d + " (off the screen)", c, n);
        m_areas[static_cast<size_t>(a - 1)] = Area{true, x1, y1, x2, y2};
        m_activeArea = a;
        // A newly defined area becomes active, and the cursor moves to its top-left cell.
        m_curRow = y1 - 1, m_curCol = x1 - 1, m_full = false;
        return List(t, "window", d, c, n);
      }
      case 0x26: {
        if (c[2] != 0x01 || c[3] > c[4] || c[5] < 1 || c[5] > 8)
          return List(t, "bad-glyph", Hex(c + 2, 4), c, n);
        int w = c[5];
        for (int ch = c[3]; ch <= c[4]; ++ch) {
          // The glyphs follow the header back to back: the glyph for code ch starts (ch - c[3]) *
          // w bytes after it.
          const uint8_t* d = c + 6 + static_cast<size_t>(ch - c[3]) * static_cast<size_t>(w);
          m_glyphs[static_cast<uint8_t>(ch)] = std::vector<uint8_t>(d, d + w);
        }
        return List(t, "glyph", Num(c[3]) + (c[4] != c[3] ? "-" + Num(c[4]) : "") + " width " + Num(w), c, n);
      }
      case 0x49:
        if (c[2] == 0x00) {
          int num = c[3], bpr = c[4], rows = c[5];
          std::string d = Num(num) + " " + Num(bpr * 8) + "x" + Num(rows);
          if (bpr == 0 || rows == 0) return List(t, "bad-bitmap", d + " (empty)", c, n);
          // CommandLength guaranteed exactly bpr*rows data bytes after the 6-byte header. Defining
          // the same number again replaces the stored bitmap.
          m_bitmaps[num] = Bitmap{bpr, rows, std::vector<uint8_t>(c + 6, c + n)};
          return List(t, "bitmap-define", d, c, n);
        }
        if (c[2] == 0x03) {
          int x = c[3], y = c[4], num = c[5];
          std::string d = Num(num) + " at " + Num(x) + "," + Num(y);
          auto it = m_bitmaps.find(num);
          if (it == m_bitmaps.end()) return List(t, "bad-bitmap-show", d + " (not stored)", c, n);
          const Bitmap& bm = it->second;
          // Drawing is clipped at the right and bottom of the dot layer. Zero bits are written
          // too, so the bitmap clears the dots beneath it rather than being merged with them.
          for (int r = 0; r < bm.rows && y + r < m_dotsY; ++r)
            for (int px = 0; px < bm.bytesPerRow * 8 && x + px < m_dotsX; ++px) {
              uint8_t byte = bm.data[static_cast<size_t>(r * bm.bytesPerRow + px / 8)];
              m_dots[static_cast<size_t>((y + r) * m_dotsX + x + px)] = (byte >> (7 - px % 8)) & 1;
            }
          return List(t, "bitmap-show", d, c, n);
        }
        m_unknownBytes += n;
        return List(t, "unknown", "1B 49 " + Hex(c + 2, 1), c, n);
      default:
        m_unknownBytes += n;
        return List(t, "unknown", "", c, n);
    }
  }
  if (b == 0x1F) {
    switch (c[1]) {
      case 0x01:
        m_scrollMode = false;
        m_full = false;
        return List(t, "overwrite-mode", "", c, n);
      case 0x03:
        m_scrollMode = true;
        return List(t, "scroll-mode", "", c, n);
      case 0x45:
        m_blink = c[2];
        return List(t, "blink", Num(c[2]), c, n);
      case 0x72:
        if (c[2] > 1) return List(t, "bad-reverse", Num(c[2]), c, n);
        m_reverse = c[2] == 1;
        return List(t, "reverse", Num(c[2]), c, n);
      case 0x43:
        if (c[2] > 1) return List(t, "bad-cursor-display", Num(c[2]), c, n);
        m_cursorShown = c[2] == 1;
        return List(t, "cursor-display", Num(c[2]), c, n);
      case 0x58:
        if (c[2] > 4) return List(t, "bad-brightness", Num(c[2]) + " (0..4)", c, n);
        m_brightness = c[2];
        return List(t, "brightness", Num(c[2]), c, n);
      case 0x24: {
        int x = c[2], y = c[3];
        std::string d = Num(x) + "," + Num(y);
        if (x < 1 || y < 1 || x > m_columns || y > m_rows) return List(t, "bad-cursor", d + " (off the screen)", c, n);
        // Positions are checked against the whole screen even while an area is active; if the
        // cursor lands outside the area, PutChar sends it back to the area's top-left cell.
        m_curCol = x - 1, m_curRow = y - 1, m_full = false;
        return List(t, "cursor", d, c, n);
      }
      case 0x23: {
        // s selects the state (0 off, 1 on) and lamp is a number from 1 to kLamps.
        int s = c[2], lamp = c[3];
        std::string d = Num(lamp) + (s ? " on" : " off");
        if (s > 1 || lamp < 1 || lamp > kLamps) return List(t, "bad-lamp", Num(s) + " " + Num(lamp), c, n);
        m_lamps[static_cast<size_t>(lamp - 1)] = s == 1;
        return List(t, "lamp", d, c, n);
      }
      default:
        m_unknownBytes += n;
        return List(t, "unknown", "", c, n);
    }
  }
  // The remaining commands are single control bytes, and they act within the active area's edges.
  int top, left, bottom, right;
  Bounds(top, left, bottom, right);
  switch (b) {
    case 0x0C:
      ClearArea();
      return List(t, "clear", m_activeArea ? "window " + Num(m_activeArea) : "", c, n);
    case 0x0D:
      m_curCol = left, m_full = false;
      return List(t, "CR", "", c, n);
    case 0x0A:
      // LF never scrolls; past the bottom row it returns to the top row.
      m_curRow = m_curRow < bottom ? m_curRow + 1 : top, m_full = false;
      return List(t, "LF", "", c, n);
    case 0x08:
      // Backspace stops at the left edge instead of wrapping to the previous row.
      if (m_curCol > left) --m_curCol;
      m_full = false;
      return List(t, "BS", "", c, n);
    case 0x0B:
      m_curRow = top, m_curCol = left, m_full = false;
      return List(t, "home", "", c, n);
    default:
      m_unknownBytes += n;
      return List(t, "unknown", "", c, n);
  }
}

std::string DisplayScreen::ScreenText() const {
  std::string s = "+" + std::string(static_cast<size_t>(m_columns), '-') + "+\n";
  std::string out = s;
  for (int r = 0; r < m_rows; ++r) {
    out += "|";
    for (int c = 0; c < m_columns; ++c) {
      uint8_t ch = At(r, c).ch;
      out += Printable(&ch, 1);
    }
    out += "|\n";
  }
  return out + s;
}

std::string DisplayScreen::StateText() const {
  std::string s;
  s += "size: " + Num(m_rows) + "x" + Num(m_columns) + " dots " + Num(m_dotsX) + "x" + Num(m_dotsY) + "\n";
  s += "cursor: " + Num(m_curRow + 1) + "," + Num(m_curCol + 1) + (m_cursorShown ? " shown" : " hidden") + "\n";
  s += std::string("mode: ") + (m_scrollMode ? "scroll" : "overwrite") + "\n";
  s += std::string("selected: ") + (m_selected ? "yes" : "no") + "\n";
  std::string rev;
  // Adjacent reverse cells in a row are merged into one range, so row 1 columns 3 to 5 are listed
  // as " 1,3-5".
  for (int r = 0; r < m_rows; ++r)
    for (int c = 0; c < m_columns; ++c) {
      if (!At(r, c).reverse) continue;
      int e = c;
      while (e + 1 < m_columns && At(r, e + 1).reverse) ++e;
      rev += " " + Num(r + 1) + "," + Num(c + 1) + (e > c ? "-" + Num(e + 1) : "");
      c = e;
    }
  s += "reverse cells:" + (rev.empty() ? std::string(" none") : rev) + "\n";
  s += std::string("reverse: ") + (m_reverse ? "on" : "off") + "\n";
  std::string areas;
  for (int a = 1; a <= kWindowAreas; ++a) {
    const Area& w = AreaAt(a);
    if (w.defined) areas += " " + Num(a) + "=" + Num(w.x1) + "," + Num(w.y1) + "-" + Num(w.x2) + "," + Num(w.y2);
  }
  s += "window areas:" + (areas.empty() ? std::string(" none") : areas) + "\n";
  s += "active window: " + Num(m_activeArea) + "\n";
  s += "blink: " + Num(m_blink) + "\n";
  s += "brightness: " + Num(m_brightness) + "\n";
  std::string lamps;
  for (int i = 1; i <= kLamps; ++i)
    if (Lamp(i)) lamps += " " + Num(i);
  s += "lamps on:" + (lamps.empty() ? std::string(" none") : lamps) + "\n";
  s += "code table: " + Num(m_codeTable) + "\n";
  s += "international: " + Num(m_intlSet) + "\n";
  std::string glyphs;
  for (const auto& [ch, cols] : m_glyphs) glyphs += " " + Num(ch) + "=" + Hex(cols.data(), cols.size());
  s += "glyphs:" + (glyphs.empty() ? std::string(" none") : glyphs) + "\n";
  std::string bitmaps;
  for (const auto& [num, bm] : m_bitmaps) bitmaps += " " + Num(num) + "=" + Num(bm.bytesPerRow * 8) + "x" + Num(bm.rows);
  s += "bitmaps:" + (bitmaps.empty() ? std::string(" none") : bitmaps) + "\n";
  // Execute stores only 0 or 1 in m_dots, so counting ones gives the number of lit dots.
  s += "dots set: " + Num(static_cast<int>(std::count(m_dots.begin(), m_dots.end(), 1))) + "\n";
  s += "unknown bytes: " + std::to_string(m_unknownBytes) + "\n";
  s += "pending bytes: " + Num(static_cast<int>(m_pending.size())) + "\n";
  return s;
}

std::string DisplayScreen::Listing() const {
  std::string s;
  char t[32];
  for (const Command& c : m_commands) {
    std::snprintf(t, sizeof t, "%8llu ms  ", static_cast<unsigned long long>(c.timeMs));
    s += t + c.name;
    if (!c.detail.empty()) s += " " + c.detail;
    // Only the first 32 bytes are shown, and " ..." marks that the command had more.
    s += "  [" + Hex(c.bytes.data(), std::min<size_t>(c.bytes.size(), 32)) + (c.bytes.size() > 32 ? " ..." : "") + "]\n";
  }
  return s;
}

}  // namespace krv::vdisplay
