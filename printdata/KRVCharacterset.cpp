// KRVCharacterset.cpp — the converters, their shared tables and the printer page selection.
#include "printdata/KRVCharacterset.h"

#include <cstring>
#include <memory>

#include "platform/CodePage.h"
#include "printdata/ComplexScript.h"
#include "printdata/PrintSettings.h"

namespace krvpd {

#include "PrinterPageData.inc"
#include "PrinterPageTables.inc"

// ---------------------------------------------------------------------------------------------
// CCharsetTable

namespace {

// A row of 256 kNone entries, built at compile time so that it exists before any table is
// constructed, including tables created inside function-local statics.
struct NoneRow {
  int16_t bytes[256];
  constexpr NoneRow() : bytes() {
    for (int16_t& b : bytes) b = CCharsetTable::kNone;
  }
};
// The one shared empty row. Every CCharsetTable row not yet written points here, and the
// destructor, Set and Remove compare row pointers against its address.
constexpr NoneRow kNoneRow;

}  // namespace

// Starts with every high byte on the shared empty row, so Lookup returns kNone for any character
// without allocating anything.
CCharsetTable::CCharsetTable() {
  for (const int16_t*& row : m_rows) row = kNoneRow.bytes;
}

// Frees only the rows that Set allocated; the shared row is static and must not be deleted.
CCharsetTable::~CCharsetTable() {
  for (const int16_t* row : m_rows)
    if (row != kNoneRow.bytes) delete[] row;
}

// The high byte selects the row and the low byte the slot, so U+0E01 goes to row 0x0E, slot 0x01.
// The first write into a row replaces the shared empty row with a fresh copy, so the shared row
// itself is never written.
void CCharsetTable::Set(char16_t ch, uint8_t byte) {
  const int16_t*& row = m_rows[ch >> 8];
  if (row == kNoneRow.bytes) {
    auto* fresh = new int16_t[256];
    for (int i = 0; i < 256; ++i) fresh[i] = kNone;
    row = fresh;
  }
  // The cast is valid because any row that reaches here was allocated by this table as non-const.
  const_cast<int16_t*>(row)[ch & 0xFF] = byte;
}

// There is nothing to clear while the character's row is still the shared empty row, and the check
// keeps that row from being written.
void CCharsetTable::Remove(char16_t ch) {
  if (m_rows[ch >> 8] != kNoneRow.bytes) const_cast<int16_t*>(m_rows[ch >> 8])[ch & 0xFF] = kNone;
}

// Entries of 0xFFFF are skipped and leave their byte unmapped. A character standing at two bytes
// takes the higher one because the later Set replaces the earlier.
void CCharsetTable::SetFromDecode(const char16_t (&decode)[256]) {
  for (unsigned b = 0; b < 256; ++b)
    if (decode[b] != 0xFFFF) Set(decode[b], static_cast<uint8_t>(b));
}

// b is unsigned rather than uint8_t, so a range ending at 0xFF stops after 0xFF instead of
// wrapping. A range {first A1, last A3, ch U+0E01} gives U+0E01→A1, U+0E02→A2 and U+0E03→A3; a
// range over 00–7F would replace the ASCII entries set first.
void CCharsetTable::SetFromRanges(const PrinterPageRange* ranges, size_t count) {
  for (unsigned b = 0; b < 0x80; ++b) Set(static_cast<char16_t>(b), static_cast<uint8_t>(b));
  for (size_t i = 0; i < count; ++i)
    for (unsigned b = ranges[i].first; b <= ranges[i].last; ++b)
      Set(static_cast<char16_t>(ranges[i].ch + (b - ranges[i].first)), static_cast<uint8_t>(b));
}

namespace {

// N is the length of the page array, so the caller passes the array itself and the count cannot
// disagree with it.
template <size_t N>
std::unique_ptr<CCharsetTable> FromRanges(const PrinterPageRange (&ranges)[N]) {
  auto t = std::make_unique<CCharsetTable>();
  t->SetFromRanges(ranges, N);
  return t;
}

// The capital of a Vietnamese lower-case letter, or 0 when ch is none.
char16_t VietnameseCapital(char16_t ch) {
  // Latin-1 lower case sits 0x20 above its capital (U+00E0 → U+00C0). U+00F7 lies inside that span
  // and is excluded.
  if (ch >= 0x00E0 && ch <= 0x00FE && ch != 0x00F7) return static_cast<char16_t>(ch - 0x20);
  switch (ch) {
    case 0x0103: case 0x0111: case 0x0129: case 0x0169: return static_cast<char16_t>(ch - 1);
    case 0x01A1: return 0x01A0;
    case 0x01B0: return 0x01AF;
    default: break;
  }
  // In U+1EA1–U+1EF9 each odd code is a lower-case letter directly after its capital, so U+1EA1
  // gives U+1EA0.
  if (ch >= 0x1EA1 && ch <= 0x1EF9 && (ch & 1)) return static_cast<char16_t>(ch - 1);
  return 0;
}

// TCVN3 holds the lower-case letters of TCVN 5712 above 7F; the capital table the capital of
// each at the same byte.
std::unique_ptr<CCharsetTable> BuildTcvn3(bool capitals) {
  // Bytes 00–7F are ASCII in both variants.
  auto t = std::make_unique<CCharsetTable>();
  for (unsigned b = 0; b < 0x80; ++b) t->Set(static_cast<char16_t>(b), static_cast<uint8_t>(b));
  for (unsigned b = 0x80; b < 0x100; ++b) {
    const char16_t ch = kPrinterPageTcvn5712[b];
    if (ch == 0xFFFF) continue;
    const char16_t capital = VietnameseCapital(ch);
    // A byte whose character has no capital here is left unmapped in both variants, not only in
    // the capital table.
    if (capital == 0) continue;
    t->Set(capitals ? capital : ch, static_cast<uint8_t>(b));
  }
  return t;
}

std::unique_ptr<CCharsetTable> BuildViscii() {
  auto t = std::make_unique<CCharsetTable>();
  t->SetFromDecode(kPrinterPageViscii);
  // VISCII places six capitals (Ẳ Ẵ Ẫ Ỷ Ỹ Ỵ) at control bytes the printer acts on; control
  // characters pass as themselves, as in every other page, and those capitals have no byte.
  for (unsigned b = 0; b < 0x20; ++b) {
    // The capital that SetFromDecode placed at this control byte is removed before the byte is
    // mapped to its own control character. The capital then has no byte, while the control code
    // passes through unchanged.
    if (kPrinterPageViscii[b] != b) t->Remove(kPrinterPageViscii[b]);
    t->Set(static_cast<char16_t>(b), static_cast<uint8_t>(b));
  }
  return t;
}

// Arabic letters: isolated presentation form and number of forms (1, 2 or 4).
struct ArabicLetter {
  char16_t letter;
  char16_t isolated;
  int forms;
};
// Each isolated form starts a block of consecutive presentation forms; forms says how many of them
// BuildArabic may try.
constexpr ArabicLetter kArabicLetters[] = {
    {0x0621, 0xFE80, 1}, {0x0622, 0xFE81, 2}, {0x0623, 0xFE83, 2}, {0x0624, 0xFE85, 2},
    {0x0626, 0xFE89, 4}, {0x0627, 0xFE8D, 2}, {0x0628, 0xFE8F, 4}, {0x0629, 0xFE93, 2},
    {0x062A, 0xFE95, 4}, {0x062B, 0xFE99, 4}, {0x062C, 0xFE9D, 4}, {0x062D, 0xFEA1, 4},
    {0x062E, 0xFEA5, 4}, {0x062F, 0xFEA9, 2}, {0x0630, 0xFEAB, 2}, {0x0631, 0xFEAD, 2},
    {0x0632, 0xFEAF, 2}, {0x0633, 0xFEB1, 4}, {0x0634, 0xFEB5, 4}, {0x0635, 0xFEB9, 4},
    {0x0636, 0xFEBD, 4}, {0x0637, 0xFEC1, 4}, {0x0638, 0xFEC5, 4}, {0x0639, 0xFEC9, 4},
    {0x063A, 0xFECD, 4}, {0x0641, 0xFED1, 4}, {0x0642, 0xFED5, 4}, {0x0643, 0xFED9, 4},
    {0x0644, 0xFEDD, 4}, {0x0645, 0xFEE1, 4}, {0x0646, 0xFEE5, 4}, {0x0647, 0xFEE9, 4},
    {0x0648, 0xFEED, 2}, {0x0649, 0xFEEF, 2}, {0x064A, 0xFEF1, 4},
};

// IBM 864 as published, the euro at A7, "%" at 25, and every base letter (U+0625 apart, which
// the converter writes as a page switch) at the byte of its isolated form, else of the form
// the page has.
std::unique_ptr<CCharsetTable> BuildArabic() {
  auto t = std::make_unique<CCharsetTable>();
  t->SetFromDecode(kPrinterPageIbm864);
  // These are set after the decode, so they replace whatever bytes the IBM 864 data gives the euro
  // and "%".
  t->Set(0x20AC, 0xA7);
  t->Set(u'%', 0x25);
  // Each letter takes the first form the page has, tried upward from the isolated one. For
  // example, U+0628 with 4 forms tries U+FE8F, U+FE90, U+FE91 and U+FE92 and stops at the first
  // that has a byte. When none of them has a byte, the letter stays unmapped.
  for (const ArabicLetter& l : kArabicLetters) {
    int byte = CCharsetTable::kNone;
    for (int f = 0; f < l.forms && byte == CCharsetTable::kNone; ++f)
      byte = t->Lookup(static_cast<char16_t>(l.isolated + f));
    if (byte != CCharsetTable::kNone) t->Set(l.letter, static_cast<uint8_t>(byte));
  }
  return t;
}

std::unique_ptr<CCharsetTable> BuildFarsi() {
  // The digits are set after the ranges, so they replace any bytes the ranges gave them. For
  // example, U+06F3 goes to 0x83.
  auto t = FromRanges(kPageFarsi);
  // Persian digits print as the page's digits.
  for (unsigned i = 0; i < 10; ++i) t->Set(static_cast<char16_t>(0x06F0 + i), static_cast<uint8_t>(0x80 + i));
  return t;
}

std::unique_ptr<CCharsetTable> BuildGreek() {
  auto t = std::make_unique<CCharsetTable>();
  t->SetFromDecode(kPrinterPageIso8859_7);
  // The euro is set after the decode, so it goes to A4 even if the ISO 8859-7 data places it
  // elsewhere.
  t->Set(0x20AC, 0xA4);
  return t;
}

std::unique_ptr<CCharsetTable> BuildLatin2() {
  auto t = std::make_unique<CCharsetTable>();
  t->SetFromDecode(kPrinterPageIso8859_2);
  return t;
}

// Each table is built by the first thread that asks and never changes afterwards.
#define KRV_SHARED_TABLE(Fn, Build)        \
  const CCharsetTable* Fn() {              \
    static const std::unique_ptr<CCharsetTable> table = Build; \
    return table.get();                    \
  }
// Thai18 and Thai16 (35 and 39) both bind to TableThai16, so only one table is built for the two.
KRV_SHARED_TABLE(TableKatakana, FromRanges(kPageKatakana))
KRV_SHARED_TABLE(TableThai11, FromRanges(kPageThai11))
KRV_SHARED_TABLE(TableThai14, FromRanges(kPageThai14))
KRV_SHARED_TABLE(TableThai16, FromRanges(kPageThai16))
KRV_SHARED_TABLE(TableThai42, FromRanges(kPageThai42))
KRV_SHARED_TABLE(TableKhmer, FromRanges(kPageKhmer))
KRV_SHARED_TABLE(TableFarsi, BuildFarsi())
KRV_SHARED_TABLE(TableTcvn3, BuildTcvn3(false))
KRV_SHARED_TABLE(TableTcvn3Capital, BuildTcvn3(true))
KRV_SHARED_TABLE(TableViscii, BuildViscii())
KRV_SHARED_TABLE(TableCp912, BuildLatin2())
KRV_SHARED_TABLE(TableCp928, BuildGreek())
KRV_SHARED_TABLE(TableArabic, BuildArabic())
#undef KRV_SHARED_TABLE

// Thai mapping of CharacterSet 101 (page 874 bytes to the printer's Thai page).
constexpr uint8_t kThaiMapFrom[] = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C,
                                    0x8D, 0x8E, 0x8F, 0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
                                    0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F, 0xDB, 0xDC, 0xDD, 0xDE, 0xFB, 0xFC, 0xFD,
                                    0xFE};
// Entry i here is the printer byte for entry i of kThaiMapFrom, so 0x81 becomes 0x80 and 0xDB
// becomes 0x8D. Bytes that are not listed keep their value.
constexpr uint8_t kThaiMapTo[] = {0xFF, 0x80, 0x81, 0x82, 0x83, 0xFF, 0x95, 0x96, 0x97, 0x98, 0xFF, 0x84, 0x85,
                                  0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0xFF, 0x8D, 0x8E, 0x8F, 0x90, 0xFF,
                                  0x91, 0x92, 0x93, 0x94, 0xFF, 0xFF, 0x8D, 0x8E, 0x8F, 0x90, 0x91, 0x92, 0x93,
                                  0x94};
// The two lists are paired by index, so their lengths must match.
static_assert(sizeof kThaiMapFrom == sizeof kThaiMapTo);

struct ThaiMap {
  uint8_t to[256];
  // The map starts as the identity and overwrites only the listed bytes. The result is a 256-entry
  // lookup that needs no search per byte.
  constexpr ThaiMap() : to() {
    for (unsigned b = 0; b < 256; ++b) to[b] = static_cast<uint8_t>(b);
    for (size_t i = 0; i < sizeof kThaiMapFrom; ++i) to[kThaiMapFrom[i]] = kThaiMapTo[i];
  }
};
constexpr ThaiMap kThaiMap;

// Formatting happens only when a log is present and enabled, so a converter without logging pays
// no formatting cost.
void LogLine(IPrintSettings* log, const char* format, unsigned a, unsigned b = 0) {
  if (log && log->LogEnabled()) log->Log(XStringW::Formatted(format, static_cast<int>(a), static_cast<int>(b)));
}

// CharacterSet 101: page 874, then the Thai mapping.
class CThaiMapped : public CKRVCharacterset {
 public:
  CThaiMapped() : CKRVCharacterset(101) {}

 protected:
  // The text goes to page 874 first; the Thai mapping then runs on those bytes in ConvertCodepage.
  void ConvertUni2Codepage(std::u16string_view in, std::string& out) override {
    krv::WideToMultiByte(874, in, out);
  }
  void ConvertCodepage(std::string& bytes, std::string& result) override {
    // The bytes are mapped in place and then handed over by swap, so no copy is made.
    ApplyThaiMapping(bytes, m_pLog);
    result.swap(bytes);
  }
};

// CharacterSet 997: UTF-8.
class CUtf8Characterset : public CKRVCharacterset {
 public:
  CUtf8Characterset() : CKRVCharacterset(997) {}

 protected:
  void ConvertUni2Codepage(std::u16string_view in, std::string& out) override {
    // This uses the system UTF-8 conversion, which can give several bytes per character. The base
    // ConvertCodepage passes the bytes through unchanged.
    krv::WideToMultiByte(krv::kCpUtf8, in, out);
  }
};

}  // namespace

// Walks the bytes once and rewrites only those the map changes, logging each rewrite. The string
// keeps its length.
void ApplyThaiMapping(std::string& bytes, IPrintSettings* log) {
  for (char& c : bytes) {
    const uint8_t from = static_cast<uint8_t>(c);
    const uint8_t to = kThaiMap.to[from];
    if (to == from) continue;
    LogLine(log, "Mapping Character : 0x%x -> 0x%x", from, to);
    c = static_cast<char>(to);
  }
}

// ---------------------------------------------------------------------------------------------
// Converters

void CKRVCharacterset::Convert(std::u16string_view text, char substitute, std::string& out, IPrintSettings* log) {
  // These are stored first because the virtual hooks read m_substitute and m_pLog.
  m_substitute = substitute;
  m_pLog = log;
  out.clear();
  // Empty text leaves out empty, and neither hook is called.
  if (text.empty()) return;
  std::string bytes;
  ConvertUni2Codepage(text, bytes);
  ConvertCodepage(bytes, out);
  // The intermediate buffer is zeroed before it is released, so converted print text does not stay
  // in freed memory. After a swap in ConvertCodepage it holds the cleared contents of out.
  if (!bytes.empty()) std::memset(bytes.data(), 0, bytes.size());
}

void CKRVCharacterset::ConvertUni2Codepage(std::u16string_view in, std::string& out) {
  if (!krv::WideToMultiByte(static_cast<unsigned>(m_nCodePage), in, out)) out.assign(in.size(), m_substitute);
}

void CKRVCharacterset::ConvertCodepage(std::string& bytes, std::string& result) { result.swap(bytes); }

void CKRVCharacterset::Log(const char* format, unsigned value) { LogLine(m_pLog, format, value); }

// The output has exactly one byte per UTF-16 unit, so out is sized once and written by index. The
// two halves of a surrogate pair are looked up separately and give two bytes.
void CTableCharacterset::ConvertUni2Codepage(std::u16string_view in, std::string& out) {
  const size_t n = in.size();
  out.resize(n);
  // m_pTable is set by BuildTable, which CreateCharacterset calls before any conversion can run.
  const CCharsetTable& table = *m_pTable;
  const char16_t* from = in.data();
  char* to = out.data();
  const char substitute = m_substitute;
  for (size_t i = 0; i < n; ++i) {
    const int b = table.Lookup(from[i]);
    to[i] = b == CCharsetTable::kNone ? substitute : static_cast<char>(b);
  }
}

// Each BuildTable only points at a shared table; the table itself is built once, inside its Table
// function.
void KATAKANA::BuildTable() { m_pTable = TableKatakana(); }
void Thai42::BuildTable() { m_pTable = TableThai42(); }
void Thai14::BuildTable() { m_pTable = TableThai14(); }
void Thai11::BuildTable() { m_pTable = TableThai11(); }
void Thai18::BuildTable() { m_pTable = TableThai16(); }
void Thai16::BuildTable() { m_pTable = TableThai16(); }
void Khmer::BuildTable() { m_pTable = TableKhmer(); }
void TCVN3::BuildTable() { m_pTable = TableTcvn3(); }
void TCVN3_CAPITAL::BuildTable() { m_pTable = TableTcvn3Capital(); }
void CP912::BuildTable() { m_pTable = TableCp912(); }
void CP928::BuildTable() { m_pTable = TableCp928(); }
void Farsi::BuildTable() { m_pTable = TableFarsi(); }
void VISCII::BuildTable() { m_pTable = TableViscii(); }
void Arabic::BuildTable() { m_pTable = TableArabic(); }

// The table pass comes from CTableCharacterset; the Farsi line processing then turns those bytes
// into the result.
void Farsi::ConvertCodepage(std::string& bytes, std::string& result) { ConvertFarsiLines(bytes, result, m_pLog); }

namespace {

// Canonical composition of a Vietnamese base letter and one of the five tone marks.
char16_t ComposeVietnamese(char16_t base, char16_t mark) {
  int m;
  switch (mark) {
    case 0x0300: m = 0; break;  // grave
    case 0x0301: m = 1; break;  // acute
    case 0x0303: m = 2; break;  // tilde
    case 0x0309: m = 3; break;  // hook above
    case 0x0323: m = 4; break;  // dot below
    default: return 0;
  }
  // Per base letter: grave, acute, tilde, hook above, dot below.
  struct Row {
    char16_t base;
    char16_t composed[5];
  };
  static constexpr Row kRows[] = {
      {u'A', {0x00C0, 0x00C1, 0x00C3, 0x1EA2, 0x1EA0}}, {u'a', {0x00E0, 0x00E1, 0x00E3, 0x1EA3, 0x1EA1}},
      {u'E', {0x00C8, 0x00C9, 0x1EBC, 0x1EBA, 0x1EB8}}, {u'e', {0x00E8, 0x00E9, 0x1EBD, 0x1EBB, 0x1EB9}},
      {u'I', {0x00CC, 0x00CD, 0x0128, 0x1EC8, 0x1ECA}}, {u'i', {0x00EC, 0x00ED, 0x0129, 0x1EC9, 0x1ECB}},
      {u'O', {0x00D2, 0x00D3, 0x00D5, 0x1ECE, 0x1ECC}}, {u'o', {0x00F2, 0x00F3, 0x00F5, 0x1ECF, 0x1ECD}},
      {u'U', {0x00D9, 0x00DA, 0x0168, 0x1EE6, 0x1EE4}}, {u'u', {0x00F9, 0x00FA, 0x0169, 0x1EE7, 0x1EE5}},
      {u'Y', {0x1EF2, 0x00DD, 0x1EF8, 0x1EF6, 0x1EF4}}, {u'y', {0x1EF3, 0x00FD, 0x1EF9, 0x1EF7, 0x1EF5}},
      {0x0102, {0x1EB0, 0x1EAE, 0x1EB4, 0x1EB2, 0x1EB6}}, {0x0103, {0x1EB1, 0x1EAF, 0x1EB5, 0x1EB3, 0x1EB7}},
      {0x00C2, {0x1EA6, 0x1EA4, 0x1EAA, 0x1EA8, 0x1EAC}}, {0x00E2, {0x1EA7, 0x1EA5, 0x1EAB, 0x1EA9, 0x1EAD}},
      {0x00CA, {0x1EC0, 0x1EBE, 0x1EC4, 0x1EC2, 0x1EC6}}, {0x00EA, {0x1EC1, 0x1EBF, 0x1EC5, 0x1EC3, 0x1EC7}},
      {0x00D4, {0x1ED2, 0x1ED0, 0x1ED6, 0x1ED4, 0x1ED8}}, {0x00F4, {0x1ED3, 0x1ED1, 0x1ED7, 0x1ED5, 0x1ED9}},
      {0x01A0, {0x1EDC, 0x1EDA, 0x1EE0, 0x1EDE, 0x1EE2}}, {0x01A1, {0x1EDD, 0x1EDB, 0x1EE1, 0x1EDF, 0x1EE3}},
      {0x01AF, {0x1EEA, 0x1EE8, 0x1EEE, 0x1EEC, 0x1EF0}}, {0x01B0, {0x1EEB, 0x1EE9, 0x1EEF, 0x1EED, 0x1EF1}},
  };
  // An unknown mark or a base that is not in kRows, such as 'b', gives 0. For example, 'a' with
  // U+0301 takes column 1 of the 'a' row, U+00E1.
  for (const Row& r : kRows)
    if (r.base == base) return r.composed[m];
  return 0;
}

}  // namespace

void VISCII::ConvertUni2Codepage(std::u16string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  const CCharsetTable& table = *m_pTable;
  for (size_t i = 0; i < in.size(); ++i) {
    int b = CCharsetTable::kNone;
    if (i + 1 < in.size()) {
      // A base letter and a following tone mark: the precomposed letter, when the page has it.
      const char16_t composed = ComposeVietnamese(in[i], in[i + 1]);
      // A pair is taken only when its composed letter has a byte. For example, 'a' plus U+0301
      // becomes the byte of U+00E1, and i skips the mark. Otherwise the base is looked up alone
      // and the mark on the next pass.
      if (composed != 0 && (b = table.Lookup(composed)) != CCharsetTable::kNone) ++i;
    }
    if (b == CCharsetTable::kNone) b = table.Lookup(in[i]);
    out.push_back(b == CCharsetTable::kNone ? m_substitute : static_cast<char>(b));
  }
}

void Arabic::ConvertUni2Codepage(std::u16string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  const CCharsetTable& table = *m_pTable;
  // The output can be shorter than the input (dropped characters) or longer (U+0625 gives seven
  // bytes).
  for (char16_t ch : in) {
    // These characters are logged and dropped without a substitute. U+0651 lies outside the ranges
    // and goes to the table lookup.
    if (ch == 0 || (ch >= 0x063B && ch <= 0x063F) || (ch >= 0x064B && ch <= 0x0650) ||
        (ch >= 0x0652 && ch <= 0x065F) || ch == 0x0670) {
      Log("passing char %04x", ch);
      continue;
    }
    if (ch == 0x0625) {
      // Alef with hamza below exists only in page 1256: the glyph between page switches,
      // written so that it reads ESC t 40, C5, ESC t 22 once the line is reversed.
      static const char kAlefHamzaBelow[] = {0x16, 0x74, 0x1B, static_cast<char>(0xC5), 0x28, 0x74, 0x1B};
      out.append(kAlefHamzaBelow, sizeof kAlefHamzaBelow);
      continue;
    }
    const int b = table.Lookup(ch);
    if (b == CCharsetTable::kNone) {
      // An unmapped character is logged and replaced by the substitute, one byte for one unit.
      Log("mismatch char %04x", ch);
      out.push_back(m_substitute);
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
}

// The bytes then pass through the Arabic class line processing, which produces the result.
void Arabic::ConvertCodepage(std::string& bytes, std::string& result) { ConvertArabicClassLines(bytes, result, m_pLog); }

void CLatin1Characterset::ConvertUni2Codepage(std::u16string_view in, std::string& out) {
  out.resize(in.size());
  // A unit at or below 0xFF is its own byte (U+00E9 → E9), and U+0100 or above becomes the
  // substitute. The output keeps one byte per unit.
  for (size_t i = 0; i < in.size(); ++i) out[i] = in[i] <= 0xFF ? static_cast<char>(in[i]) : m_substitute;
}

bool IsCharacterSetWithoutTable(int characterSet) {
  switch (characterSet) {
    // The table pages and the two converters with their own hooks, 101 and 997, count as having a
    // table.
    case 1: case 23: case 27: case 31: case 34: case 35: case 39: case 42: case 49: case 50: case 51: case 52:
    case 101: case 864: case 928: case 997: case 1256:
      return false;
    default:
      // Negative values are tested before the cast, which would otherwise turn them into large
      // unsigned code pages. The value kCpAcp also counts as having no table.
      return characterSet < 0 || !krv::IsCodePageSupported(static_cast<unsigned>(characterSet)) ||
             characterSet == static_cast<int>(krv::kCpAcp);
  }
}

// The caller owns the object and must delete it, as ConvertToPrinterBytes does through unique_ptr.
// A value without a case falls to the Latin-1 pass-through or to the base converter, which uses
// the system conversion of that number.
CKRVCharacterset* CreateCharacterset(int characterSet) {
  CKRVCharacterset* c = nullptr;
  switch (characterSet) {
    case 1: c = new KATAKANA; break;
    case 23: c = new Thai42; break;
    case 27: c = new Farsi; break;
    case 31: c = new Thai14; break;
    case 34: c = new Thai11; break;
    case 35: c = new Thai18; break;
    case 39: c = new Thai16; break;
    case 42: c = new Khmer; break;
    case 49: c = new TCVN3; break;
    case 50: c = new TCVN3_CAPITAL; break;
    case 51: c = new VISCII; break;
    case 52: c = new CP912; break;
    case 101: c = new CThaiMapped; break;
    case 437: c = new CP437; break;
    case 737: c = new CP737; break;
    case 775: c = new CP775; break;
    case 850: c = new CP850; break;
    case 852: c = new CP852; break;
    case 855: c = new CP855; break;
    case 857: c = new CP857; break;
    case 858: c = new CP858; break;
    case 860: c = new CP860; break;
    case 862: c = new CP862; break;
    case 863: c = new CP863; break;
    case 865: c = new CP865; break;
    case 866: c = new CP866; break;
    case 874: c = new CP874; break;
    case 928: c = new CP928; break;
    // 864 and 1256 share the Arabic converter, which keeps the number it is given.
    case 864: case 1256: c = new Arabic(characterSet); break;
    case 997: c = new CUtf8Characterset; break;
    case 1250: c = new Windows1250; break;
    case 1251: c = new Windows1251; break;
    case 1252: c = new Windows1252; break;
    case 1253: c = new Windows1253; break;
    case 1254: c = new Windows1254; break;
    case 1255: c = new Windows1255; break;
    case 1257: c = new Windows1257; break;
    case 1258: c = new Windows1258; break;
    default:
      c = IsCharacterSetWithoutTable(characterSet) ? new CLatin1Characterset(characterSet)
                                                   : new CKRVCharacterset(characterSet);
      break;
  }
  // BuildTable is virtual, so it runs here after construction. If it were called from a base
  // constructor, it would not reach the derived override and m_pTable would stay null.
  c->BuildTable();
  return c;
}

std::string ConvertToPrinterBytes(std::u16string_view text, int characterSet, char substitute, IPrintSettings* log) {
  // A converter is made for each call and destroyed on return; the shared table outlives it.
  std::unique_ptr<CKRVCharacterset> converter(CreateCharacterset(characterSet));
  std::string out;
  converter->Convert(text, substitute, out, log);
  return out;
}

// Returns the same tables the converters bind to in BuildTable; 35 and 39 both give the Thai16
// table.
const CCharsetTable* CharsetTableFor(int characterSet) {
  switch (characterSet) {
    case 1: return TableKatakana();
    case 23: return TableThai42();
    case 27: return TableFarsi();
    case 31: return TableThai14();
    case 34: return TableThai11();
    case 35: case 39: return TableThai16();
    case 42: return TableKhmer();
    case 49: return TableTcvn3();
    case 50: return TableTcvn3Capital();
    case 51: return TableViscii();
    case 52: return TableCp912();
    case 864: case 1256: return TableArabic();
    case 928: return TableCp928();
    default: return nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// Selection

CCodePageSelection SelectPrinterCodePage(int requested, unsigned ansiCodePage, int currentPage, bool oldestFamily,
                                         bool multiLang) {
  CCodePageSelection s;
  int set = requested;
  // 999 is replaced by the ANSI code page when that page is listed, while 874 and 932 map to the
  // sets 34 and 1. Any other ANSI page leaves set at 999.
  if (requested == 999) {
    switch (ansiCodePage) {
      case 437: case 737: case 775: case 850: case 852: case 855: case 857: case 858: case 860: case 862:
      case 863: case 864: case 865: case 866: case 928: case 1250: case 1251: case 1252: case 1253:
      case 1254: case 1255: case 1256: case 1257:
        set = static_cast<int>(ansiCodePage);
        break;
      case 874: set = 34; break;
      case 932: set = 1; break;
      default: break;
    }
    // This is set for every requested 999, whether or not the switch replaced set.
    s.ansiReplaced = true;
  }
  int page = -1;
  switch (set) {
    case 1: case 23: case 27: case 31: case 32: case 34: case 35: case 39: case 42: case 48: case 49: case 50:
    // These sets are their own printer page number.
    case 51: case 52: case 255: page = set; break;
    case 101: case 874: page = 34; break;
    case 437: page = 0; break;
    case 737: page = 29; break;
    case 775: page = 30; break;
    case 850: page = 2; break;
    case 852: page = 18; break;
    case 855: page = 36; break;
    case 857: page = 37; break;
    // For example, 858 gives page 11 when oldestFamily is set and page 19 otherwise.
    case 858: page = oldestFamily ? 11 : 19; break;
    case 860: page = 3; break;
    case 862: page = 21; break;
    case 863: page = 4; break;
    case 864: page = 22; break;
    case 865: page = 5; break;
    case 866: page = 17; break;
    case 928: page = 38; break;
    case 932: case 936: case 949: case 950: case 998: page = 0; break;
    // An unresolved 999 keeps currentPage, so a negative currentPage ends as result 106 below.
    case 999: page = currentPage; break;
    case 1250: page = 47; break;
    case 1251: page = 28; break;
    case 1252: page = 16; break;
    case 1253: page = 24; break;
    case 1254: page = 25; break;
    case 1255: page = 33; break;
    case 1256: page = 40; break;
    case 1257: page = 26; break;
    case 1258: page = 41; break;
    default: break;
  }
  // Any set without a case leaves page at -1. The result is then 106, and resolvedSet and
  // printerCodePage stay 0.
  if (page < 0) {
    s.result = 106;
    return s;
  }
  // multiByte is set for every set under multiLang, but only 932, 936, 949 and 950 change the page
  // to a font number. For example, 936 gives 1 here instead of the 0 chosen above.
  if (multiLang) {
    s.multiByte = true;
    switch (set) {
      case 932: page = 4; break;
      case 936: page = 1; break;
      case 949: page = 3; break;
      case 950: page = 2; break;
      default: break;
    }
  }
  s.resolvedSet = set;
  s.printerCodePage = page;
  return s;
}

}  // namespace krvpd
