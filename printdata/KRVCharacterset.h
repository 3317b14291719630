// KRVCharacterset.h — conversion of Unicode print text into the bytes of a printer code page.
//
// One converter class per character set the printers hold. Converters of the pages the system
// knows use the platform's code-page conversion (krv::WideToMultiByte: "?" for what the page
// lacks, no best fit); the others look every UTF-16 unit up in a table of their own. Tables are
// built once per page on first use and then only read: every thread shares them, and a
// conversion allocates nothing per character.
//
// CharacterSet values without a page of their own (32, 48, 255, 998 and an unresolved 999)
// send U+0000–U+00FF as that byte and "?" for anything else.
//
// Threading: a converter object belongs to one call; the shared tables are immutable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace krvpd {

class IPrintSettings;

// A run of bytes mapping to consecutive characters (printer page data).
struct PrinterPageRange {
  uint8_t first;
  uint8_t last;
  char16_t ch;
};

// Unicode → byte, read-only once built. Two levels (high byte → row of 256) so that a lookup
// is two loads without a test and the table holds only the rows in use.
class CCharsetTable {
 public:
  static constexpr int16_t kNone = -1;

  // The byte of ch, or kNone.
  int Lookup(char16_t ch) const { return m_rows[ch >> 8][ch & 0xFF]; }

  // Building (only before the table is shared). A later Set of the same character replaces
  // the earlier one; Remove takes a character out.
  void Set(char16_t ch, uint8_t byte);
  void Remove(char16_t ch);
  // Fills from a byte → character array (0xFFFF: no character) from byte 0 upwards, so that a
  // character standing at two bytes keeps the higher.
  void SetFromDecode(const char16_t (&decode)[256]);
  // ASCII for 00–7F, then the ranges in order.
  void SetFromRanges(const PrinterPageRange* ranges, size_t count);

  CCharsetTable();
  CCharsetTable(const CCharsetTable&) = delete;
  CCharsetTable& operator=(const CCharsetTable&) = delete;
  ~CCharsetTable();

 private:
  // A row not in use points at one shared row of kNone, so that a lookup never tests for it.
  const int16_t* m_rows[256];
};

class CKRVCharacterset {
 public:
  explicit CKRVCharacterset(int codePage) : m_nCodePage(codePage) {}
  virtual ~CKRVCharacterset() = default;

  // Binds the converter to its shared table (built on first use).
  virtual void BuildTable() {}

  // Converts text into out (replaced). substitute is written for a character the page lacks;
  // log, when given, receives the converter's log lines.
  void Convert(std::u16string_view text, char substitute, std::string& out, IPrintSettings* log = nullptr);

  int CodePage() const { return m_nCodePage; }
  const CCharsetTable* Table() const { return m_pTable; }

 protected:
  // Unicode → bytes. The base uses the system conversion of the code page.
  virtual void ConvertUni2Codepage(std::u16string_view in, std::string& out);
  // Post-processes the bytes into the result. The base moves them unchanged.
  virtual void ConvertCodepage(std::string& bytes, std::string& result);

  void Log(const char* format, unsigned value);

  int m_nCodePage;
  char m_substitute = '?';
  const CCharsetTable* m_pTable = nullptr;
  IPrintSettings* m_pLog = nullptr;
};

// Converters of the system's code pages (CP437 … CP874, Windows1250 … Windows1258).
template <int N>
class CSystemCharacterset : public CKRVCharacterset {
 public:
  CSystemCharacterset() : CKRVCharacterset(N) {}
};
using CP437 = CSystemCharacterset<437>;
using CP737 = CSystemCharacterset<737>;
using CP775 = CSystemCharacterset<775>;
using CP850 = CSystemCharacterset<850>;
using CP852 = CSystemCharacterset<852>;
using CP855 = CSystemCharacterset<855>;
using CP857 = CSystemCharacterset<857>;
using CP858 = CSystemCharacterset<858>;
using CP860 = CSystemCharacterset<860>;
using CP862 = CSystemCharacterset<862>;
using CP863 = CSystemCharacterset<863>;
using CP865 = CSystemCharacterset<865>;
using CP866 = CSystemCharacterset<866>;
using CP874 = CSystemCharacterset<874>;
using Windows1250 = CSystemCharacterset<1250>;
using Windows1251 = CSystemCharacterset<1251>;
using Windows1252 = CSystemCharacterset<1252>;
using Windows1253 = CSystemCharacterset<1253>;
using Windows1254 = CSystemCharacterset<1254>;
using Windows1255 = CSystemCharacterset<1255>;
using Windows1257 = CSystemCharacterset<1257>;
using Windows1258 = CSystemCharacterset<1258>;

// One byte per UTF-16 unit through the class's table.
class CTableCharacterset : public CKRVCharacterset {
 public:
  using CKRVCharacterset::CKRVCharacterset;

 protected:
  void ConvertUni2Codepage(std::u16string_view in, std::string& out) override;
};

#define KRV_TABLE_CHARSET(Name, Number)             \
  class Name : public CTableCharacterset {          \
   public:                                          \
    Name() : CTableCharacterset(Number) {}          \
    void BuildTable() override;                     \
  };
KRV_TABLE_CHARSET(KATAKANA, 1)
KRV_TABLE_CHARSET(Thai42, 23)
KRV_TABLE_CHARSET(Thai14, 31)
KRV_TABLE_CHARSET(Thai11, 34)
KRV_TABLE_CHARSET(Thai18, 35)
KRV_TABLE_CHARSET(Thai16, 39)
KRV_TABLE_CHARSET(Khmer, 42)
KRV_TABLE_CHARSET(TCVN3, 49)
KRV_TABLE_CHARSET(TCVN3_CAPITAL, 50)
KRV_TABLE_CHARSET(CP912, 52)
KRV_TABLE_CHARSET(CP928, 928)
#undef KRV_TABLE_CHARSET

// Farsi: the table, then the Farsi line processing.
class Farsi : public CTableCharacterset {
 public:
  Farsi() : CTableCharacterset(27) {}
  void BuildTable() override;

 protected:
  void ConvertCodepage(std::string& bytes, std::string& result) override;
};

// VISCII: the table, with a base letter and a following combining mark composed first.
class VISCII : public CTableCharacterset {
 public:
  VISCII() : CTableCharacterset(51) {}
  void BuildTable() override;

 protected:
  void ConvertUni2Codepage(std::u16string_view in, std::string& out) override;
};

// Arabic (864 and 1256) through the IBM 864 table: presentation forms as the page has them,
// each base letter at the byte of its isolated form; then the Arabic word processing.
class Arabic : public CKRVCharacterset {
 public:
  explicit Arabic(int codePage) : CKRVCharacterset(codePage) {}
  void BuildTable() override;

 protected:
  void ConvertUni2Codepage(std::u16string_view in, std::string& out) override;
  void ConvertCodepage(std::string& bytes, std::string& result) override;
};

// CharacterSet values no table belongs to: U+0000–U+00FF as that byte, "?" otherwise.
class CLatin1Characterset : public CKRVCharacterset {
 public:
  explicit CLatin1Characterset(int codePage) : CKRVCharacterset(codePage) {}

 protected:
  void ConvertUni2Codepage(std::u16string_view in, std::string& out) override;
};

// CharacterSet 101: page-874 bytes 80–FF to the printer's Thai page, each replaced byte
// logged as "Mapping Character : 0x%x -> 0x%x".
void ApplyThaiMapping(std::string& bytes, IPrintSettings* log);

// True when no conversion table belongs to the CharacterSet (the Latin-1 pass-through).
bool IsCharacterSetWithoutTable(int characterSet);

// A new converter for the CharacterSet, its table built. Never null.
CKRVCharacterset* CreateCharacterset(int characterSet);

// Converts text through the CharacterSet's converter (created and destroyed inside).
std::string ConvertToPrinterBytes(std::u16string_view text, int characterSet, char substitute,
                                  IPrintSettings* log = nullptr);

// The shared table of a table page (1, 23, 27, 31, 34, 35, 39, 42, 49–52, 864, 928, 1256);
// null for other values. For tests and tools.
const CCharsetTable* CharsetTableFor(int characterSet);

// The printer page selection for a CharacterSet.
struct CCodePageSelection {
  int result = 0;             // 0, or 106 for a value without a printer page
  int resolvedSet = 0;        // 999 replaced by the ANSI page's set when it has one
  int printerCodePage = 0;    // n of ESC t n, or of the double-byte font selection
  bool multiByte = false;     // MULTILANG: a double-byte font selection goes with it
  bool ansiReplaced = false;  // 999 was resolved through the ANSI code page
};

// Resolves requested (999 through ansiCodePage) and finds the printer page. currentPage is
// kept for an unresolved 999; oldestFamily moves 858 to page 11; multiLang selects the
// double-byte fonts 4, 1, 3, 2 for 932, 936, 949, 950.
CCodePageSelection SelectPrinterCodePage(int requested, unsigned ansiCodePage, int currentPage, bool oldestFamily,
                                         bool multiLang);

}  // namespace krvpd
