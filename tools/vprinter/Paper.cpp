// Paper.cpp — line buffer and print state of the virtual printer.
#include "tools/vprinter/Paper.h"

#include <algorithm>

namespace krv::vprinter {
namespace {

// Upper halves of the two code pages the printer shows faithfully; other pages print as
// Latin-1, which is right for their ASCII half.
const char16_t kCp437[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};
const char16_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                  0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char32_t FromCodePage(uint8_t table, uint8_t b) {
  if (b < 0x80) return b;
  if (table == 0) return kCp437[b - 0x80];
  if (table == 16 && b < 0xA0) return kCp1252High[b - 0x80];
  return b;
}

}  // namespace

void FontCell(uint8_t font, int& width, int& height) {
  switch (font) {
    case 1: width = 9; height = 17; break;
    case 2: width = 9; height = 24; break;
    default: width = 12; height = 24; break;
  }
}

CPaper::CPaper(uint32_t widthDots) : m_width(widthDots ? widthDots : 576) {}

void CPaper::Initialize() {
  m_line.clear();
  m_lineText.clear();
  m_pendingUtf8.clear();
  m_x = 0;
  m_align = 0;
  m_spacing = 30;
  m_mode = m_size = m_underline = m_charSpacing = m_font = m_codePage = 0;
  m_bold = m_reverse = m_upsideDown = false;
  m_leftMargin = m_areaWidth = 0;
}

void CPaper::SetAlign(int align) { m_align = (align == 1 || align == 49) ? 1 : (align == 2 || align == 50) ? 2 : 0; }
void CPaper::SetLineSpacing(int dots) { m_spacing = dots; }
void CPaper::SetDefaultLineSpacing() { m_spacing = 30; }
void CPaper::SetPrintMode(uint8_t mode) {
  m_mode = mode;
  m_font = (mode & 1) ? 1 : 0;
  m_bold = (mode & 8) != 0;
  m_underline = (mode & 128) ? 1 : 0;
  m_size = 0;  // the size bits of the mode take over from GS !
}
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
void CPaper::SetCodePage(uint8_t n) { m_codePage = n; }
void CPaper::SetUtf8(bool utf8) { m_utf8 = utf8; }
void CPaper::SetLeftMargin(int dots) { m_leftMargin = std::clamp(dots, 0, static_cast<int>(m_width) - 1); }
void CPaper::SetAreaWidth(int dots) { m_areaWidth = std::max(0, dots); }
void CPaper::SetAbsolutePosition(int dots) {
  int usable = (m_areaWidth ? m_areaWidth : static_cast<int>(m_width) - m_leftMargin);
  if (dots >= 0 && dots < usable) m_x = dots;
}
void CPaper::SetRelativePosition(int dots) {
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
  s.widthMul = static_cast<uint8_t>(m_size ? ((m_size >> 4) & 7) + 1 : (m_mode & 32) ? 2 : 1);
  s.heightMul = static_cast<uint8_t>(m_size ? (m_size & 7) + 1 : (m_mode & 16) ? 2 : 1);
  return s;
}

int CPaper::CellAdvance(const TextStyle& s) const {
  int w, h;
  FontCell(s.font, w, h);
  return (w + s.charSpacing) * s.widthMul;
}

void CPaper::AppendCodePoint(char32_t cp) {
  TextStyle s = EffectiveStyle();
  int advance = CellAdvance(s);
  int usable = m_areaWidth ? std::min<int>(m_areaWidth, m_width - m_leftMargin) : static_cast<int>(m_width) - m_leftMargin;
  if (m_x + advance > usable && !m_line.empty()) PrintLine();  // the printer wraps a full line
  m_line.push_back(PaperGlyph{cp, s, m_x});
  m_x += advance;
}

int CPaper::AddText(const uint8_t* bytes, size_t length) {
  size_t before = m_items.size();
  for (size_t i = 0; i < length; ++i) {
    uint8_t b = bytes[i];
    m_lineText.push_back(static_cast<char>(b));
    if (!m_utf8 || (b < 0x80 && m_pendingUtf8.empty())) {
      AppendCodePoint(m_utf8 ? b : FromCodePage(m_codePage, b));
      continue;
    }
    m_pendingUtf8.push_back(static_cast<char>(b));
    auto lead = static_cast<uint8_t>(m_pendingUtf8[0]);
    size_t need = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
    if (m_pendingUtf8.size() < need) continue;
    char32_t cp = need == 1 ? U'?' : (lead & (0x7F >> need));
    for (size_t k = 1; k < need; ++k) cp = (cp << 6) | (static_cast<uint8_t>(m_pendingUtf8[k]) & 0x3F);
    m_pendingUtf8.clear();
    AppendCodePoint(cp);
  }
  size_t lines = 0;
  for (size_t k = before; k < m_items.size(); ++k)
    if (m_items[k].kind == PaperItem::Kind::Line) ++lines;
  return static_cast<int>(lines);
}

void CPaper::Tab() {
  TextStyle s = EffectiveStyle();
  int advance = CellAdvance(s);
  int stop = advance * 8;
  int next = (m_x / stop + 1) * stop;
  SetAbsolutePosition(next);
}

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
  m_items.push_back(std::move(item));
}

void CPaper::Placeholder(const std::string& text) {
  if (!m_line.empty()) PrintLine();
  PaperItem item;
  item.kind = PaperItem::Kind::Line;
  item.align = m_align;
  item.leftMargin = m_leftMargin;
  item.areaWidth = m_areaWidth;
  item.spacing = 24;
  TextStyle s;
  s.font = 1;
  s.reverse = true;
  int w, h;
  FontCell(1, w, h);
  int x = 0;
  for (char c : text) {
    if (x + w > static_cast<int>(m_width) - m_leftMargin) break;
    item.glyphs.push_back(PaperGlyph{static_cast<unsigned char>(c) < 0x80 ? static_cast<char32_t>(c) : U'?', s, x});
    x += w;
  }
  m_items.push_back(std::move(item));
}

}  // namespace krv::vprinter
