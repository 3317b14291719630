// Paper.h — what the virtual printer has put on its paper roll.
//
// The print engine feeds printable text and layout commands into a CPaper, which keeps the
// line buffer and the print state (font, size, style, alignment, spacing) the way the printer
// does and turns every printed line, feed and cut into a PaperItem. RenderPaperPng draws the
// items as a PNG picture. A CPaper is not thread-safe: the virtual printer guards it with its
// state mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/vprinter/PrinterCodePages.h"

namespace krv::vprinter {

struct TextStyle {
  uint8_t font = 0;        // 0 font A (12x24), 1 font B (9x17), 2 font C (9x24)
  bool bold = false;
  uint8_t underline = 0;   // 0 none, 1 one dot, 2 two dots
  uint8_t widthMul = 1;
  uint8_t heightMul = 1;
  bool reverse = false;
  uint8_t charSpacing = 0; // extra dots right of each character (before the width multiplier)
  bool rotate90 = false;   // ESC V: each character turned 90 degrees clockwise in its cell
  bool operator==(const TextStyle&) const = default;
};

struct PaperGlyph {
  char32_t cp = U' ';
  TextStyle style;
  int x = 0;               // left edge in dots from the line's left margin
  bool combining = false;  // a Thai or Khmer mark drawn over the previous cell
  bool subscript = false;  // a Khmer consonant after COENG: drawn small under the previous cell
  bool wide = false;       // a double-byte character: two cells
};

// Thai vowels and tone marks printed above or below the previous letter.
bool IsThaiCombining(char32_t cp);
// Khmer vowel signs and signs printed above or below the previous letter (COENG apart).
bool IsKhmerCombining(char32_t cp);
// Khmer consonants, which COENG (U+17D2) turns into the subscript of the letter before.
bool IsKhmerConsonant(char32_t cp);
// Characters of the double-byte fonts, printed two cells wide.
bool IsWideChar(char32_t cp);

struct PaperItem {
  enum class Kind { Line, Feed, Cut, Image, Page };
  Kind kind = Kind::Line;
  // Line
  std::vector<PaperGlyph> glyphs;
  int align = 0;           // 0 left, 1 centre, 2 right
  int leftMargin = 0;
  int areaWidth = 0;
  int spacing = 30;        // line pitch in dots (the line is at least as high as its glyphs)
  bool upsideDown = false;
  // Feed: dots; Cut: partial
  int dots = 0;
  bool partial = false;
  // Image: one byte per dot (0 white, 255 black), width x height
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
  // Line or picture in page mode: top row set by GS $ (dots from the print area's top); -1
  // follows the item before.
  int pageY = -1;
  // Picture in page mode: left edge set by ESC $ (dots from the print area's left edge).
  int pageX = 0;
  // Page (ESC L ... FF): the lines, feeds and pictures of the page, laid out in its print area
  // (width x height dots in the print direction's frame) and turned by direction (ESC T 0..3:
  // 0 as is, 1 a quarter turn anticlockwise, 2 half a turn, 3 a quarter turn clockwise). The
  // turned print area lies originX dots from the paper's left edge and originY dots below the
  // page's top (ESC W). Alignment has no effect on a page: its items start at their positions.
  std::vector<PaperItem> children;
  int direction = 0;
  int originX = 0, originY = 0;
};

// Cell size of a font in dots.
void FontCell(uint8_t font, int& width, int& height);

class CPaper {
 public:
  explicit CPaper(uint32_t widthDots);

  // ESC @: print state back to its defaults (nothing printed is lost, the line buffer is dropped).
  void Initialize();

  // Print state.
  void SetAlign(int align);
  void SetLineSpacing(int dots);
  void SetDefaultLineSpacing();
  void SetPrintMode(uint8_t mode);      // ESC !
  void SetCharSize(uint8_t size);       // GS !
  void SetUnderline(uint8_t n);
  void SetBold(bool on);
  void SetReverse(bool on);
  void SetUpsideDown(bool on);
  void SetCharSpacing(uint8_t dots);
  void SetFont(uint8_t font);           // ESC M / maker's font C
  void SetCodePage(uint8_t n);          // ESC t
  void SetUtf8(bool utf8);
  void SetMultiByteFont(uint8_t n);     // 08 53 46 n
  void SetLeftMargin(int dots);
  void SetAreaWidth(int dots);
  void SetAbsolutePosition(int dots);
  void SetRelativePosition(int dots);

  // Text into the line buffer; returns the number of lines printed by wrapping.
  int AddText(const uint8_t* bytes, size_t length);
  void Tab();
  // LF / ESC d / ESC J: prints the line buffer; returns true when the line held text.
  bool PrintLine();
  void FeedLines(int lines);
  void FeedDots(int dots);
  void Cut(bool partial, int feedDots = 0);
  // Page mode (PaperPage.cpp). While a page is open, printed items collect on the page; FF
  // prints it and returns to standard mode, ESC FF prints it and keeps it, ESC S drops it.
  void BeginPage();
  void SetPageArea(int x, int yHalfDots, int width, int heightHalfDots);  // ESC W
  void SetPageDirection(int direction);
  void SetPageVerticalPosition(int halfDots);
  void PrintPage(bool keep);
  void EndPage();
  bool InPage() const { return m_inPage; }
  void SetRotate90(bool on) { m_rotate90 = on; }

  // A picture, one byte per dot (hook for raster images and barcodes).
  void Image(int width, int height, std::vector<uint8_t> pixels);
  // A placeholder line for what the picture does not draw (refused symbols, stored images):
  // the ASCII text in reverse font B, at the current alignment. Not counted as text. With
  // reverse false and a font, the same serves for a barcode's human-readable line.
  void Placeholder(const std::string& text, bool reverse = true, uint8_t font = 1);

  bool LineBufferEmpty() const { return m_line.empty(); }
  // Raw bytes of every text line printed since the last call.
  std::vector<std::string> TakePrintedLines() { return std::exchange(m_printed, {}); }
  // Raw bytes of the line buffer, and of the last line printed.
  const std::string& LastLineText() const { return m_lastLineText; }
  const std::vector<PaperItem>& Items() const { return m_items; }
  uint32_t WidthDots() const { return m_width; }
  void Clear() {
    m_items.clear();
    m_pageStart = 0;
  }
  // Keeps at most maxItems of the newest items (a long run keeps the end of the roll).
  void Trim(size_t maxItems) {
    if (m_items.size() > maxItems) {
      const size_t drop = m_items.size() - maxItems;
      m_items.erase(m_items.begin(), m_items.begin() + static_cast<long>(drop));
      m_pageStart = m_pageStart > drop ? m_pageStart - drop : 0;
    }
  }

 private:
  TextStyle EffectiveStyle() const;
  int CellAdvance(const TextStyle& s) const;
  void AppendCodePoint(char32_t cp);

  uint32_t m_width;
  std::vector<PaperItem> m_items;
  std::vector<PaperGlyph> m_line;
  std::string m_lineText;       // raw bytes of the line buffer
  std::string m_lastLineText;
  std::vector<std::string> m_printed;
  int m_x = 0;                  // next glyph position in the line buffer
  bool m_coeng = false;         // a Khmer COENG was stacked: the next consonant goes under
  // print state
  int m_align = 0;
  int m_spacing = 30;
  uint8_t m_mode = 0;           // ESC ! bits
  uint8_t m_size = 0;           // GS ! value
  uint8_t m_underline = 0;
  bool m_bold = false;
  bool m_reverse = false;
  bool m_upsideDown = false;
  uint8_t m_charSpacing = 0;
  uint8_t m_font = 0;
  int m_leftMargin = 0;
  int m_areaWidth = 0;          // 0: to the right edge
  CTextDecoder m_decoder;       // bytes → characters (page, double-byte font or UTF-8)
  bool m_rotate90 = false;
  // page mode
  bool m_inPage = false;
  size_t m_pageStart = 0;       // first item of the open page in m_items
  std::vector<PaperItem> m_keptPage;  // what ESC FF printed, printed again with the page's new items
  int m_pageX = 0, m_pageY = 0;           // print area origin on the page, dots
  int m_pageWidth = 0, m_pageHeight = 0;  // dots
  int m_pageDirection = 0;
  int m_pendingPageY = -1;
};


// Writes the paper as an 8-bit grey PNG of exactly widthDots columns. False with a reason when
// the fonts or the PNG library are missing or the file cannot be written.
bool RenderPaperPng(const std::vector<PaperItem>& items, uint32_t widthDots, const std::string& fontDir,
                    const std::string& path, std::string* error);

}  // namespace krv::vprinter
