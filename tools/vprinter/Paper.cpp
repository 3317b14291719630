// Paper.cpp — line buffer and print state of the virtual printer.
#include "tools/vprinter/Paper.h"

#include <algorithm>

namespace krv::vprinter {

// Any font number other than 1 or 2 gets the 12x24 cell of font A.
void FontCell(uint8_t font, int& width, int& height) {
  switch (font) {
    case 1: width = 9; height = 17; break;
    case 2: width = 9; height = 24; break;
    default: width = 12; height = 24; break;
  }
}

// A width of 0 falls back to 576 dots, so the margin and wrap arithmetic never works on an empty
// width.
CPaper::CPaper(uint32_t widthDots) : m_width(widthDots ? widthDots : 576) {}

// Drops the unprinted buffer and its raw bytes but keeps the printed items. The page fields,
// m_rotate90 and m_coeng are not touched here.
void CPaper::Initialize() {
  m_line.clear();
  m_lineText.clear();
  m_decoder.Reset();
  m_x = 0;
  m_align = 0;
  m_spacing = 30;
  m_mode = m_size = m_underline = m_charSpacing = m_font = 0;
  m_bold = m_reverse = m_upsideDown = false;
  m_leftMargin = m_areaWidth = 0;
}

// Both the binary and the ASCII digit forms are accepted: 1 or 49 centres, 2 or 50 aligns right,
// and any other value aligns left.
void CPaper::SetAlign(int align) { m_align = (align == 1 || align == 49) ? 1 : (align == 2 || align == 50) ? 2 : 0; }
void CPaper::SetLineSpacing(int dots) { m_spacing = dots; }
void CPaper::SetDefaultLineSpacing() { m_spacing = 30; }
// Bit 0 selects font B, bit 3 bold and bit 7 one-dot underline. Bits 4 and 5 stay in m_mode for
// EffectiveStyle.
void CPaper::SetPrintMode(uint8_t mode) {
  m_mode = mode;
  m_font = (mode & 1) ? 1 : 0;
  m_bold = (mode & 8) != 0;
  m_underline = (mode & 128) ? 1 : 0;
  m_size = 0;  // the size bits of the mode take over from GS !
}
// Clears the ESC ! double height and width bits, so the two commands never combine their sizes.
void CPaper::SetCharSize(uint8_t size) {
  m_size = size;
  m_mode &= static_cast<uint8_t>(~(16 | 32));
}
void CPaper::SetUnderline(uint8_t n) { m_underline = (n == 1 || n == 49) ? 1 : (n == 2 || n == 50) ? 2 : 0; }
void CPaper::SetBold(bool on) { m_bold = on; }
void CPaper::SetReverse(bool on) { m_reverse = on; }
void CPaper::SetUpsideDown(bool on) { m_upsideDown = on; }
void CPaper::SetCharSpacing(uint8_t dots) { m_charSpacing = dots; }
void CPaper::SetFont(uint8_t font) {
  if (font == 48) font = 0;
  if (font == 49) font = 1;
  if (font == 50) font = 2;
  m_font = font <= 2 ? font : 0;
}
void CPaper::SetCodePage(uint8_t n) { m_decoder.SetPage(n); }
void CPaper::SetUtf8(bool utf8) { m_decoder.SetUtf8(utf8); }
void CPaper::SetMultiByteFont(uint8_t n) { m_decoder.SetMultiByteFont(n); }
// Keeps the margin inside the paper: with 576 dots it lies in 0..575.
void CPaper::SetLeftMargin(int dots) { m_leftMargin = std::clamp(dots, 0, static_cast<int>(m_width) - 1); }
void CPaper::SetAreaWidth(int dots) { m_areaWidth = std::max(0, dots); }
void CPaper::SetAbsolutePosition(int dots) {
  // On a page the position counts from the print area's left edge.
  int usable = m_inPage ? m_pageWidth : (m_areaWidth ? m_areaWidth : static_cast<int>(m_width) - m_leftMargin);
  // A position outside [0, usable) is ignored and m_x stays. With 576 dots and no margin, 576 is
  // refused but 575 is taken.
  if (dots >= 0 && dots < usable) m_x = dots;
}
void CPaper::SetRelativePosition(int dots) {
  // The offset is read as signed 16 bits: 65526 becomes -10 and moves the position 10 dots left.
  int16_t rel = static_cast<int16_t>(dots);
  SetAbsolutePosition(m_x + rel);
}

TextStyle CPaper::EffectiveStyle() const {
  TextStyle s;
  s.font = m_font;
  s.bold = m_bold;
  s.underline = m_underline;
  s.reverse = m_reverse;
  s.charSpacing = m_charSpacing;
  s.rotate90 = m_rotate90;
  // The high nibble sets the width and the low nibble the height, using 3 bits each. For example,
  // m_size 0x11 gives 2x2 and 0x70 gives width 8. Only when m_size is 0 do the ESC ! bits 32 and
  // 16 double the width and height.
  s.widthMul = static_cast<uint8_t>(m_size ? ((m_size >> 4) & 7) + 1 : (m_mode & 32) ? 2 : 1);
  s.heightMul = static_cast<uint8_t>(m_size ? (m_size & 7) + 1 : (m_mode & 16) ? 2 : 1);
  return s;
}

int CPaper::CellAdvance(const TextStyle& s) const {
  int w, h;
  FontCell(s.font, w, h);
  // Font A with 2 dots of spacing at double width advances (12+2)*2 = 28 dots.
  return (w + s.charSpacing) * s.widthMul;
}

bool IsThaiCombining(char32_t cp) {
  return cp == 0x0E31 || (cp >= 0x0E34 && cp <= 0x0E3A) || (cp >= 0x0E47 && cp <= 0x0E4E);
}

bool IsKhmerCombining(char32_t cp) {
  return cp == 0x17B4 || cp == 0x17B5 || (cp >= 0x17B7 && cp <= 0x17BD) || cp == 0x17C6 ||
         (cp >= 0x17C9 && cp <= 0x17D3 && cp != 0x17D2) || cp == 0x17DD;
}

bool IsKhmerConsonant(char32_t cp) { return cp >= 0x1780 && cp <= 0x17A2; }

bool IsWideChar(char32_t cp) {
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF && cp != 0x303F) ||
         (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
         (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6);
}

void CPaper::AppendCodePoint(char32_t cp) {
  TextStyle s = EffectiveStyle();
  // The COENG flag is read and cleared at once, so only the very next code point can become a
  // subscript.
  const bool coeng = m_coeng;
  m_coeng = false;
  // On an empty line a mark or COENG has no letter to stack on, so it takes a cell of its own.
  if (!m_line.empty()) {
    // The printer stacks marks on the letter before them, and a consonant after COENG under
    // it: no cell of their own.
    if (cp == 0x17D2) {
      m_coeng = true;
      return;
    }
    if (IsThaiCombining(cp) || IsKhmerCombining(cp) || (coeng && IsKhmerConsonant(cp))) {
      PaperGlyph g{cp, s, m_line.back().x};
      g.combining = true;
      g.subscript = coeng && IsKhmerConsonant(cp);
      m_line.push_back(g);
      return;
    }
  }
  // With font A and 576 usable dots, 48 cells fit. The 49th prints the line first and then lands
  // at x 0. A glyph wider than the line is still placed when the line is empty.
  int advance = CellAdvance(s);
  const bool wide = m_decoder.MultiByte() && IsWideChar(cp);
  if (wide) advance *= 2;
  int usable = m_areaWidth ? std::min<int>(m_areaWidth, m_width - m_leftMargin) : static_cast<int>(m_width) - m_leftMargin;
  if (m_x + advance > usable && !m_line.empty()) PrintLine();  // the printer wraps a full line
  PaperGlyph g{cp, s, m_x};
  g.wide = wide;
  m_line.push_back(g);
  m_x += advance;
}

// Bytes are decoded one at a time, so a multi-byte sequence can span calls. The result counts only
// the Line items that wrapping added during this call.
int CPaper::AddText(const uint8_t* bytes, size_t length) {
  size_t before = m_items.size();
  std::u32string chars;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b = bytes[i];
    m_lineText.push_back(static_cast<char>(b));
    chars.clear();
    m_decoder.Feed(b, chars);
    for (char32_t cp : chars) AppendCodePoint(cp);
  }
  size_t lines = 0;
  for (size_t k = before; k < m_items.size(); ++k)
    if (m_items[k].kind == PaperItem::Kind::Line) ++lines;
  return static_cast<int>(lines);
}

void CPaper::Tab() {
  TextStyle s = EffectiveStyle();
  int advance = CellAdvance(s);
  // Tab stops fall every 8 cells: 96 dots in plain font A, so m_x 100 moves to 192. A stop beyond
  // the usable width is ignored.
  int stop = advance * 8;
  int next = (m_x / stop + 1) * stop;
  SetAbsolutePosition(next);
}

// Alignment, margins and spacing are taken when the line prints, not when its text arrived. An
// empty buffer still yields a blank Line item, but it is not added to m_printed.
bool CPaper::PrintLine() {
  PaperItem item;
  item.kind = PaperItem::Kind::Line;
  item.glyphs = std::move(m_line);
  item.align = m_align;
  item.leftMargin = m_leftMargin;
  item.areaWidth = m_areaWidth;
  item.spacing = m_spacing;
  item.upsideDown = m_upsideDown;
  if (m_inPage) {
    // The pending GS $ position is used by this one item only; the items after it follow on.
    item.pageY = m_pendingPageY;
    m_pendingPageY = -1;
  }
  bool hadText = !item.glyphs.empty();
  m_items.push_back(std::move(item));
  m_line.clear();
  if (hadText) m_printed.push_back(m_lineText);
  m_lastLineText = std::move(m_lineText);
  m_lineText.clear();
  m_x = 0;
  return hadText;
}

void CPaper::FeedLines(int lines) {
  bool first = true;
  // A pending line counts as one of the lines. With spacing 30, feeding 3 lines over pending text
  // prints the line and then feeds 60 dots.
  if (!m_line.empty()) {
    PrintLine();
    first = false;
    --lines;
  }
  (void)first;
  if (lines > 0) FeedDots(lines * m_spacing);
}

void CPaper::FeedDots(int dots) {
  if (!m_line.empty()) {
    // The comma operator prints the line first and then refers to its new item. Zero spacing lets
    // the feed amount alone set the distance.
    PaperItem& line = (PrintLine(), m_items.back());
    line.spacing = 0;  // the feed amount replaces the line pitch
  }
  if (dots <= 0) return;
  PaperItem item;
  item.kind = PaperItem::Kind::Feed;
  item.dots = dots;
  m_items.push_back(std::move(item));
}

void CPaper::Cut(bool partial, int feedDots) {
  // The pending line and the feed come before the cut, so they land above it.
  if (!m_line.empty()) PrintLine();
  if (feedDots > 0) FeedDots(feedDots);
  PaperItem item;
  item.kind = PaperItem::Kind::Cut;
  item.partial = partial;
  m_items.push_back(std::move(item));
}

void CPaper::Image(int width, int height, std::vector<uint8_t> pixels) {
  if (!m_line.empty()) PrintLine();
  PaperItem item;
  item.kind = PaperItem::Kind::Image;
  item.width = width;
  item.height = height;
  item.align = m_align;
  item.pixels = std::move(pixels);
  // On a page the picture consumes the print position, and the next text starts at x 0.
  if (m_inPage) {
    // A picture on a page starts at the print position (ESC $, GS $).
    item.pageX = m_x;
    item.pageY = m_pendingPageY;
    m_pendingPageY = -1;
    m_x = 0;
  }
  m_items.push_back(std::move(item));
}

void CPaper::Placeholder(const std::string& text, bool reverse, uint8_t font) {
  if (!m_line.empty()) PrintLine();
  PaperItem item;
  item.kind = PaperItem::Kind::Line;
  item.align = m_align;
  item.leftMargin = m_leftMargin;
  item.areaWidth = m_areaWidth;
  item.spacing = 24;
  TextStyle s;
  s.font = font;
  s.reverse = reverse;
  int w, h;
  FontCell(font, w, h);
  int x = 0;
  for (char c : text) {
    // Clipping uses the paper width minus the margin and ignores m_areaWidth. Font B fits 64
    // characters in 576 dots. Bytes of 0x80 and above print as '?'.
    if (x + w > static_cast<int>(m_width) - m_leftMargin) break;
    item.glyphs.push_back(PaperGlyph{static_cast<unsigned char>(c) < 0x80 ? static_cast<char32_t>(c) : U'?', s, x});
    x += w;
  }
  m_items.push_back(std::move(item));
}

}  // namespace krv::vprinter
