// DisplayScreen.h — the customer display's command decoder and screen.
//
// A DisplayScreen takes the bytes a display receives, in chunks of any size (a command may be
// split across chunks), decodes its command language and keeps what the display shows: the
// character cells with their reverse state, the cursor, the write mode, window areas, the
// selection state, blinking, brightness, the 20 descriptor lamps, code table, international
// set, user-defined glyphs, stored bitmaps and a dot layer on which bitmaps are shown. Every
// decoded command is kept in a listing (time, name, bytes); unknown bytes are listed as such
// and a command still incomplete when the stream ends is listed as truncated.
//
// Display model:
// - Text goes to the cursor. In overwrite mode (1F 01) the cursor moves on after each
//   character; past the last column it wraps to the first column of the next row, past the
//   last row to the top row (inside the active window area, if one is set).
// - In horizontal scroll mode (1F 03) a character in the last column stays there; the next
//   character scrolls the row one cell left and is written into the last column.
// - 0D moves to the first column, 0A to the next row (the top row after the last), 08 one
//   column left, 0B to the top-left cell. 7F is stored like any character and drawn blank.
// - 1F 24 x y positions in screen coordinates (from 1); positions off the screen are ignored.
// - 0C clears the active window area (else the screen), with the dots beneath it, and homes
//   the cursor there. 1B 49 03 x y n draws stored bitmap n at dot x, y (clipped).
// - 1B 3D n: the display takes bytes while bit 1 of n is set (it starts selected); while
//   deselected only 1B 3D is carried out, all else is listed as ignored.
// - 1B 40 clears the screen and glyphs, cancels window areas and resets modes and attributes;
//   stored bitmaps and the dot layer stay.
//
// Threading: not thread-safe; the owner serialises access (VirtualDisplay holds a mutex).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace krv::vdisplay {

// Limits of the display's geometry.
constexpr int kMaxRows = 16;
constexpr int kMaxColumns = 80;
constexpr int kMaxDotsX = 2040;
constexpr int kMaxDotsY = 255;
constexpr int kLamps = 20;
constexpr int kWindowAreas = 4;

struct Cell {
  uint8_t ch = 0x20;
  bool reverse = false;
};

struct Area {
  bool defined = false;
  int x1 = 1, y1 = 1, x2 = 1, y2 = 1;  // columns and rows from 1, inclusive
};

struct Bitmap {
  int bytesPerRow = 0;
  int rows = 0;
  std::vector<uint8_t> data;  // rows × bytesPerRow, bit 7 leftmost
};

// One decoded command of the listing.
struct Command {
  uint64_t timeMs = 0;
  std::string name;            // "text", "cursor", "unknown", "truncated", ...
  std::string detail;          // parameters or the text
  std::vector<uint8_t> bytes;  // the bytes as received
};

class DisplayScreen {
 public:
  DisplayScreen(int rows = 2, int columns = 20, int dotsX = 0, int dotsY = 0);

  int Rows() const { return m_rows; }
  int Columns() const { return m_columns; }
  int DotsX() const { return m_dotsX; }
  int DotsY() const { return m_dotsY; }

  // Decodes received bytes; an incomplete command waits for the next chunk.
  void Feed(const uint8_t* bytes, size_t length, uint64_t timeMs);
  // The stream ended (connection closed): a pending incomplete command is listed as truncated.
  void EndOfStream(uint64_t timeMs);
  // Back to the power-on state (screen, modes, glyphs, bitmaps, dots); the listing stays.
  void PowerOn();
  void ClearListing();

  // The screen as text, one line per row between bars; bytes outside 20..7E as \xHH.
  std::string ScreenText() const;
  // The state, one "name: value" line each.
  std::string StateText() const;
  // The listing, one command per line: time, name, detail, bytes.
  std::string Listing() const;

  const Cell& At(int row, int column) const { return m_cells[static_cast<size_t>(row * m_columns + column)]; }
  int CursorRow() const { return m_curRow; }        // from 0
  int CursorColumn() const { return m_curCol; }     // from 0
  bool CursorShown() const { return m_cursorShown; }
  bool ScrollMode() const { return m_scrollMode; }
  bool Selected() const { return m_selected; }
  int Blink() const { return m_blink; }
  int Brightness() const { return m_brightness; }
  bool Lamp(int n) const { return n >= 1 && n <= kLamps && m_lamps[static_cast<size_t>(n - 1)]; }
  int CodeTable() const { return m_codeTable; }
  int InternationalSet() const { return m_intlSet; }
  int ActiveArea() const { return m_activeArea; }   // 0: none
  const Area& AreaAt(int n) const { return m_areas[static_cast<size_t>(n - 1)]; }
  // Glyph column bytes of a user-defined character (bit 6 top row .. bit 0 row 7); empty if none.
  const std::vector<uint8_t>* Glyph(uint8_t ch) const;
  const std::map<int, Bitmap>& Bitmaps() const { return m_bitmaps; }
  bool Dot(int x, int y) const { return m_dots[static_cast<size_t>(y * m_dotsX + x)] != 0; }
  const std::vector<Command>& Commands() const { return m_commands; }
  uint64_t UnknownBytes() const { return m_unknownBytes; }

 private:
  // The length of the command starting at p, 0 when it needs more bytes than n.
  static size_t CommandLength(const uint8_t* p, size_t n);
  void Execute(const uint8_t* c, size_t n, uint64_t timeMs);
  void List(uint64_t timeMs, std::string name, std::string detail, const uint8_t* c, size_t n);
  void PutChar(uint8_t ch);
  void Bounds(int& top, int& left, int& bottom, int& right) const;  // active area, from 0
  void ClearArea();
  void ResetModes();

  int m_rows, m_columns, m_dotsX, m_dotsY;
  std::vector<Cell> m_cells;
  int m_curRow = 0, m_curCol = 0;
  bool m_full = false;            // scroll mode: a character sits in the last column
  bool m_cursorShown = true;
  bool m_scrollMode = false;
  bool m_selected = true;
  bool m_reverse = false;
  int m_blink = 0;
  int m_brightness = 4;
  std::array<bool, kLamps> m_lamps{};
  int m_codeTable = 0;
  int m_intlSet = 0;
  std::array<Area, kWindowAreas> m_areas{};
  int m_activeArea = 0;
  std::map<uint8_t, std::vector<uint8_t>> m_glyphs;
  std::map<int, Bitmap> m_bitmaps;
  std::vector<uint8_t> m_dots;

  std::vector<uint8_t> m_pending;  // bytes of an incomplete command
  std::vector<Command> m_commands;
  size_t m_listedBytes = 0;        // bytes held by m_commands (bounded)
  uint64_t m_unknownBytes = 0;
};

// "\xHH" for bytes outside 20..7E (and the backslash), the byte otherwise.
std::string Printable(const uint8_t* bytes, size_t length);

}  // namespace krv::vdisplay
