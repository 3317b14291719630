// DisplayWindow.h — the line display's windows: the record of one window with its screen
// buffer, the text items that carry text to a window, and the pure operations on them
// (splitting text into items, storing items, scrolling a buffer, the cells of a viewport and of
// a marquee frame). Nothing here writes to the device; the byte form of a redraw is built by
// the text output of CLineDisplay (LineDisplayText.cpp).
//
// Screen buffer: a character plane and an attribute plane of rows × columns cells each; the cell
// at row r, column c is byte r × columns + c of each plane. A window is at most 512 × 512 cells.
// 7F is the blank character; attributes are 0 blank (cleared or scrolled in), 1 normal, 2 reverse.
//
// Threading: a window is shared (std::shared_ptr) by the window list, the current-window
// pointer, the text items queued for it and the marquee step, so destroying a window never
// frees a buffer another thread is still writing. Its buffer, cursor and bottom-right flag are
// guarded by Mutex(): the output thread stores text there while the application's thread may
// scroll, redraw or clear the same window. The geometry (number, viewport, size) never changes
// after construction and is read without the lock. Lock order: the text-queue lock, then a
// window's mutex; no other lock is taken while a window's mutex is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace krvdisp {

constexpr int kMaxWindowSide = 512;
constexpr uint8_t kBlankChar = 0x7F;
constexpr uint8_t kAttrBlank = 0;
constexpr uint8_t kAttrNormal = 1;
constexpr uint8_t kAttrReverse = 2;
// The attribute of a scroll marker in the text queue.
constexpr int kScrollMarker = 100;

// Directions of ScrollBuffer, ScrollText and MarqueeType.
enum ScrollDirection : int { kScrollUp = 1, kScrollDown = 2, kScrollLeft = 3, kScrollRight = 4 };
// MarqueeType values.
enum MarqueeType : int { kMarqueeNone = 0, kMarqueeUp = 1, kMarqueeDown = 2, kMarqueeLeft = 3, kMarqueeRight = 4, kMarqueeInit = 5 };

// The properties that describe the current window and are saved in its record when another
// window becomes current.
struct WindowProps {
  int rows = 0;
  int columns = 0;
  int cursorType = 0;
  int cursorRow = 0;
  int cursorColumn = 0;
  int cursorUpdate = 1;
  int marqueeType = 0;
  int marqueeFormat = 0;
  int marqueeUnitWait = 0;
  int marqueeRepeatWait = 0;
  int interCharacterWait = 0;
};

class CDisplayWindow;

// One piece of text for one window (or a scroll marker: attribute kScrollMarker, no data).
struct CTextItem {
  int nRow = 0;
  int nColumn = 0;
  int nAttribute = 0;
  std::vector<uint8_t> data;
  std::shared_ptr<CDisplayWindow> window;  // the window the text belongs to (set when queued)
  bool bScrolled = false;                  // a marker whose scroll is done (its redraw failed)

  bool IsScrollMarker() const { return nAttribute == kScrollMarker; }
  // The attribute value stored in the buffer for this item's text.
  uint8_t CellAttribute() const { return (nAttribute & 2) != 0 ? kAttrReverse : kAttrNormal; }
};
using TextItems = std::vector<CTextItem>;

// A viewport-sized block of cells (frames and redraws build only this, never a whole plane).
struct CellBlock {
  int height = 0;
  int width = 0;
  std::vector<uint8_t> chars;
  std::vector<uint8_t> attrs;

  void Reset(int h, int w, uint8_t ch, uint8_t attr) {
    height = h;
    width = w;
    chars.assign(static_cast<size_t>(h) * w, ch);
    attrs.assign(static_cast<size_t>(h) * w, attr);
  }
  uint8_t Char(int r, int c) const { return chars[static_cast<size_t>(r) * width + c]; }
  uint8_t Attr(int r, int c) const { return attrs[static_cast<size_t>(r) * width + c]; }
};

class CDisplayWindow {
 public:
  // A window of rows × columns cells (each 1..512) shown in a viewport of vpHeight × vpWidth
  // device cells from (vpRow, vpColumn). The buffer is filled with 7F and attribute 1.
  CDisplayWindow(int number, int vpRow, int vpColumn, int vpHeight, int vpWidth, int rows, int columns);
  CDisplayWindow(const CDisplayWindow&) = delete;
  CDisplayWindow& operator=(const CDisplayWindow&) = delete;

  int Number() const { return m_nNumber; }
  int ViewportRow() const { return m_nVpRow; }
  int ViewportColumn() const { return m_nVpColumn; }
  int ViewportHeight() const { return m_nVpHeight; }
  int ViewportWidth() const { return m_nVpWidth; }
  int Rows() const { return m_nRows; }
  int Columns() const { return m_nColumns; }

  std::mutex& Mutex() const { return m_mutex; }

  // --- under Mutex() -----------------------------------------------------------------------
  void Fill(uint8_t ch, uint8_t attr);
  // Copies bytes into the buffer from (row, column) on, continuing on the next rows; cells
  // outside the window are dropped.
  void Put(int row, int column, const uint8_t* bytes, size_t length, uint8_t attr);
  // Shifts the buffer by one line or cell (ScrollDirection; any other value scrolls right).
  void ScrollBuffer(int direction);
  // The top-left viewport-sized part of the buffer.
  void ViewportCells(CellBlock& out) const;
  // One marquee frame of the window at step s (MarqueeType 3 left, 4 right; format 0 walk,
  // 1 place; type 0 is the viewport as it stands). False for the types that draw no frame.
  bool MarqueeFrame(int type, int format, int step, CellBlock& out) const;
  uint8_t Char(int r, int c) const { return m_chars[Index(r, c)]; }
  uint8_t Attr(int r, int c) const { return m_attrs[Index(r, c)]; }

  // Saved properties while the window is not current; cursor of a window written by the
  // output thread.
  WindowProps props;
  // The last text stored ended in the last cell of the last line: the next store scrolls first.
  bool bBottomRight = false;
  // −1 while no marquee runs, else the frames shown since the last restart. Written on the
  // event window's thread and by the MarqueeType setter (same thread).
  std::atomic<int> nMarqueeStep{-1};
  // Period of the running marquee's timer (MarqueeUnitWait when it started, at least 10 ms).
  std::atomic<uint32_t> nMarqueePeriodMs{0};

 private:
  size_t Index(int r, int c) const { return static_cast<size_t>(r) * m_nColumns + c; }

  const int m_nNumber;
  const int m_nVpRow, m_nVpColumn, m_nVpHeight, m_nVpWidth;
  const int m_nRows, m_nColumns;
  mutable std::mutex m_mutex;
  std::vector<uint8_t> m_chars;  // rows × columns
  std::vector<uint8_t> m_attrs;
};

using WindowPtr = std::shared_ptr<CDisplayWindow>;

// Splits text into items starting at (row, column) of a window of rows × columns: line feed,
// carriage return, wrap at the last column, and a scroll marker whenever the text moves past
// the last row (the row then stays on the last line). Every item carries the attribute.
TextItems SplitText(const uint8_t* text, size_t length, int attribute, int row, int column, int rows, int columns);

// Stores items into the window's buffer (under its mutex) in order: a pending bottom-right
// scroll first, then the bytes; scroll markers (length 0) only trigger the pending scroll.
// With cursorUpdate nonzero the cursor (cursorRow, cursorColumn) follows each item.
void StoreText(CDisplayWindow& window, const TextItems& items, int cursorUpdate, int& cursorRow, int& cursorColumn);

// Checks of createWindow's arguments against the device: sizes 1..512, viewport at least one
// cell and inside DeviceRows × DeviceColumns, window at least as big as its viewport and bigger
// in at most one direction.
bool WindowGeometryValid(int vpRow, int vpColumn, int vpHeight, int vpWidth, int rows, int columns, int deviceRows,
                         int deviceColumns);

}  // namespace krvdisp
