// PrinterCodePages.h — how the virtual printer reads text bytes: by the code page ESC t
// selected, by the double-byte font of 08 53 46 n, or as UTF-8.
//
// Every printer page number has its own table here: the published pages come from the
// iconv-generated tables, the printers' own pages from the printer page data file. Nothing
// is shaped or reordered: a byte is the glyph the printer would print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace krv::vprinter {

// The character of byte b in printer page n (b < 0x80 is ASCII); U+FFFD when the page has
// none at that byte.
char32_t PrinterPageChar(uint8_t page, uint8_t b);

// True for the page numbers the printer holds a table for.
bool IsKnownPrinterPage(uint8_t page);

// Stateful text reader: keeps a double-byte lead byte or a UTF-8 sequence cut between runs.
class CTextDecoder {
 public:
  void SetPage(uint8_t page) { m_page = page; }
  // 08 53 46 n: 0 off, 1 GBK, 2 Big5, 3 UHC, 4 Shift-JIS.
  void SetMultiByteFont(uint8_t font);
  void SetUtf8(bool utf8) { m_utf8 = utf8; }
  void Reset();  // ESC @: page 0, no double-byte font, nothing pending
  bool MultiByte() const { return m_dbcs != 0; }

  // Feeds one byte; appends the characters it completes to out.
  void Feed(uint8_t b, std::u32string& out);

 private:
  uint8_t m_page = 0;
  unsigned m_dbcs = 0;  // Windows code page of the double-byte font, or 0
  bool m_utf8 = false;
  std::string m_pending;
};

// The bytes as UTF-8 text, decoded with a fresh reader's state copied from decoder.
std::string DecodedUtf8(const CTextDecoder& decoder, const uint8_t* bytes, size_t length);

}  // namespace krv::vprinter
