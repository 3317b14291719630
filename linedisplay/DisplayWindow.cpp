// DisplayWindow.cpp — window records, text splitting and storing, buffer scrolling and frames.
#include "linedisplay/DisplayWindow.h"

#include <algorithm>
#include <cstring>

namespace krvdisp {

// Only the sizes are clamped to 1..512, so every buffer has at least one row and one column, which
// the (R − 1) × C and C − 1 counts of ScrollBuffer rely on. The viewport origin is kept as given.
// For example rows 0 and columns 600 give a 1 × 512 buffer.
CDisplayWindow::CDisplayWindow(int number, int vpRow, int vpColumn, int vpHeight, int vpWidth, int rows, int columns)
    : m_nNumber(number),
      m_nVpRow(vpRow),
      m_nVpColumn(vpColumn),
      m_nVpHeight(std::clamp(vpHeight, 1, kMaxWindowSide)),
      m_nVpWidth(std::clamp(vpWidth, 1, kMaxWindowSide)),
      m_nRows(std::clamp(rows, 1, kMaxWindowSide)),
      m_nColumns(std::clamp(columns, 1, kMaxWindowSide)),
      m_chars(static_cast<size_t>(m_nRows) * m_nColumns, kBlankChar),
      m_attrs(static_cast<size_t>(m_nRows) * m_nColumns, kAttrNormal) {
  // The saved properties start with the clamped size, not the requested one.
  props.rows = m_nRows;
  props.columns = m_nColumns;
}

void CDisplayWindow::Fill(uint8_t ch, uint8_t attr) {
  std::fill(m_chars.begin(), m_chars.end(), ch);
  std::fill(m_attrs.begin(), m_attrs.end(), attr);
}

void CDisplayWindow::Put(int row, int column, const uint8_t* bytes, size_t length, uint8_t attr) {
  // A negative row or column writes nothing.
  if (row < 0 || column < 0) return;
  size_t pos = static_cast<size_t>(row) * m_nColumns + static_cast<size_t>(column);
  // A column at or past the last column moves the start to column 0 of the next row, whatever the
  // overshoot: with 4 columns, (1, 6) starts at cell 8, which is (2, 0). Writing then runs on
  // through the following rows and stops at the end of the plane, so a row at or past Rows()
  // stores nothing.
  if (column >= m_nColumns) pos = static_cast<size_t>(row + 1) * m_nColumns;  // past the line: next line
  const size_t cells = m_chars.size();
  for (size_t i = 0; i < length && pos < cells; ++i, ++pos) {
    m_chars[pos] = bytes[i];
    m_attrs[pos] = attr;
  }
}

void CDisplayWindow::ScrollBuffer(int direction) {
  const size_t R = static_cast<size_t>(m_nRows);
  const size_t C = static_cast<size_t>(m_nColumns);
  uint8_t* ch = m_chars.data();
  uint8_t* at = m_attrs.data();
  switch (direction) {
    // Vacated cells get 7F. A row scrolled in vertically gets attribute 0 (blank), while a column
    // scrolled in sideways gets attribute 1 (normal). With one row the move length is zero and the
    // scroll only blanks that row; one column does the same for left and right.
    case kScrollUp:
      // memmove, because the source and destination ranges overlap.
      std::memmove(ch, ch + C, (R - 1) * C);
      std::memmove(at, at + C, (R - 1) * C);
      std::memset(ch + (R - 1) * C, kBlankChar, C);
      std::memset(at + (R - 1) * C, kAttrBlank, C);
      break;
    case kScrollDown:
      std::memmove(ch + C, ch, (R - 1) * C);
      std::memmove(at + C, at, (R - 1) * C);
      std::memset(ch, kBlankChar, C);
      std::memset(at, kAttrBlank, C);
      break;
    case kScrollLeft:
      for (size_t r = 0; r < R; ++r) {
        std::memmove(ch + r * C, ch + r * C + 1, C - 1);
        std::memmove(at + r * C, at + r * C + 1, C - 1);
        ch[r * C + C - 1] = kBlankChar;
        at[r * C + C - 1] = kAttrNormal;
      }
      break;
    default:  // right
      for (size_t r = 0; r < R; ++r) {
        std::memmove(ch + r * C + 1, ch + r * C, C - 1);
        std::memmove(at + r * C + 1, at + r * C, C - 1);
        ch[r * C] = kBlankChar;
        at[r * C] = kAttrNormal;
      }
      break;
  }
}

void CDisplayWindow::ViewportCells(CellBlock& out) const {
  const int h = std::min(m_nVpHeight, m_nRows);
  const int w = std::min(m_nVpWidth, m_nColumns);
  // The block always has the viewport's size; where the viewport is larger than the buffer, the
  // cells beyond the buffer stay 7F with attribute 0. Each copied row starts at out.width, the
  // viewport width, in the block and at Index(r, 0) in the buffer.
  out.Reset(m_nVpHeight, m_nVpWidth, kBlankChar, kAttrBlank);
  for (int r = 0; r < h; ++r) {
    std::memcpy(&out.chars[static_cast<size_t>(r) * out.width], &m_chars[Index(r, 0)], static_cast<size_t>(w));
    std::memcpy(&out.attrs[static_cast<size_t>(r) * out.width], &m_attrs[Index(r, 0)], static_cast<size_t>(w));
  }
}

bool CDisplayWindow::MarqueeFrame(int type, int format, int step, CellBlock& out) const {
  if (type == kMarqueeNone) {
    ViewportCells(out);
    return true;
  }
  // Up, down and init draw no frame here.
  if (type != kMarqueeLeft && type != kMarqueeRight) return false;
  const int V = m_nVpWidth;
  const int H = std::min(m_nVpHeight, m_nRows);
  const int W = m_nColumns;
  // Steps past the buffer width are held at W, so they repeat the last frame.
  const int s = std::clamp(step, 0, W);
  out.Reset(m_nVpHeight, V, kBlankChar, kAttrBlank);
  // place drops any cell whose frame column or buffer column falls outside its range, which bounds
  // both loops below.
  auto place = [&](int r, int frameColumn, int cell) {
    if (frameColumn < 0 || frameColumn >= V || cell < 0 || cell >= W) return;
    out.chars[static_cast<size_t>(r) * V + frameColumn] = m_chars[Index(r, cell)];
    out.attrs[static_cast<size_t>(r) * V + frameColumn] = m_attrs[Index(r, cell)];
  };
  // The frame shows count = min(s, V) cells starting at buffer column start. In format 0 they sit
  // at the right edge, so text enters from the right: with V 4, W 10, s 2, frame columns 2 and 3
  // show cells 0 and 1; at s 6, columns 0..3 show cells 2..5. Format 1 places them from column 0
  // instead.
  if (type == kMarqueeLeft) {
    const int start = s > V ? s - V : 0;
    const int count = s > V ? V : s;
    const int first = format == 1 ? 0 : V - count;
    for (int r = 0; r < H; ++r)
      for (int k = 0; k < count; ++k) place(r, first + k, start + k);
  } else {
    // Buffer columns are walked backwards from d and frame columns backwards from first, so text
    // enters from the left: with V 4, W 10, s 2 in format 0, cells 9 and 8 go to columns 1 and 0;
    // at s 6, d is 7 and cells 7..4 fill columns 3..0. Format 1 anchors the run at column V − 1.
    const int d = s > V ? W + V - s - 1 : W - 1;
    const int count = s > V ? V : s;
    int e = d - count;
    if (e < -1) e = 0;
    const int first = format == 1 ? V - 1 : count - 1;
    for (int r = 0; r < H; ++r)
      for (int cell = d, col = first; cell > e; --cell, --col) place(r, col, cell);
  }
  return true;
}

TextItems SplitText(const uint8_t* text, size_t length, int attribute, int row, int column, int rows, int columns) {
  TextItems items;
  // A window with no rows or no columns gets no items.
  if (rows < 1 || columns < 1) return items;
  std::vector<uint8_t> segment;
  // Each item takes the row and column where its segment started. An empty segment yields no item,
  // so consecutive breaks produce no empty items.
  auto emit = [&] {
    if (segment.empty()) return;
    CTextItem item;
    item.nRow = row;
    item.nColumn = column;
    item.nAttribute = attribute;
    item.data.swap(segment);
    items.push_back(std::move(item));
    segment.clear();
  };
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b = text[i];
    if (b == 0x0A) {
      emit();  // the next segment starts at the same column
      ++row;
    } else if (b == 0x0D) {
      emit();
      ++row;
      column = 0;
    } else {
      // The wrap is tested before the byte is added, so the byte that would land past the last
      // column starts the next row: with 4 columns from column 2, "ABC" gives "AB" at column 2 and
      // "C" at column 0 of the next row.
      if (column + static_cast<int>(segment.size()) >= columns) {  // wrap
        emit();
        column = 0;
        ++row;
      }
      segment.push_back(b);
    }
    // The marker is pushed before the segment that crossed the last row is emitted, so storing
    // scrolls first and that segment then lands on the last row. Each line feed, return or wrap
    // past the last row adds one marker.
    if (row >= rows) {
      CTextItem marker;
      marker.nAttribute = kScrollMarker;
      items.push_back(std::move(marker));
      row = rows - 1;
    }
  }
  emit();
  return items;
}

void StoreText(CDisplayWindow& window, const TextItems& items, int cursorUpdate, int& cursorRow, int& cursorColumn) {
  const int R = window.Rows();
  const int C = window.Columns();
  for (const CTextItem& item : items) {
    if (item.IsScrollMarker()) {
      // The text moved past the last line: one scroll, which also is the one a text ending in
      // the bottom-right cell left pending.
      window.ScrollBuffer(kScrollUp);
      window.bBottomRight = false;
      continue;
    }
    // A pending bottom-right scroll runs before this item is written.
    if (window.bBottomRight) window.ScrollBuffer(kScrollUp);
    window.Put(item.nRow, item.nColumn, item.data.data(), item.data.size(), item.CellAttribute());
    const int end = item.nColumn + static_cast<int>(item.data.size());
    if (cursorUpdate != 0) {
      // The cursor goes to the cell after the item's last byte, carrying whole rows: with 20
      // columns, 5 bytes at (1, 15) end at 20, giving (2, 0). Markers never move it.
      cursorRow = item.nRow + end / C;
      cursorColumn = end % C;
    }
    // Set only when the item ends exactly at the last column of the last row; any other item
    // clears it.
    window.bBottomRight = end == C && item.nRow + 1 == R;
  }
}

bool WindowGeometryValid(int vpRow, int vpColumn, int vpHeight, int vpWidth, int rows, int columns, int deviceRows,
                         int deviceColumns) {
  if (vpRow < 0 || vpColumn < 0 || vpHeight < 1 || vpWidth < 1) return false;
  if (rows < 1 || columns < 1 || rows > kMaxWindowSide || columns > kMaxWindowSide) return false;
  // The viewport must lie wholly inside the device.
  if (vpRow + vpHeight > deviceRows || vpColumn + vpWidth > deviceColumns) return false;
  if (rows < vpHeight || columns < vpWidth) return false;
  // The window may exceed its viewport in height or in width, not both: with a 2 × 20 viewport, 2
  // × 40 and 4 × 20 pass but 4 × 40 fails.
  if (rows > vpHeight && columns > vpWidth) return false;
  return true;
}

}  // namespace krvdisp
