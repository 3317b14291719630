// PosBarcode.cpp — barcode requests to printer commands.
#include "printdata/PosBarcode.h"

#include <cstring>

#include "common/KRVLog.h"
#include "printdata/PrintSettings.h"

namespace krvpd {
namespace {

// The limit follows from the single length byte written before linear data (a uint8_t count).
constexpr size_t kMaxLinearData = 255;

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
bool IsUpper(uint8_t c) { return c >= 'A' && c <= 'Z'; }

// Returns true for n == 0. Callers rely on earlier length checks to refuse empty data.
bool AllDigits(const uint8_t* d, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!IsDigit(d[i])) return false;
  return true;
}

// The c != 0 test matters because strchr also finds the terminating NUL, which would make 0 match
// every set.
bool OneOf(uint8_t c, const char* set) { return c != 0 && std::strchr(set, c) != nullptr; }

// Narrow and wide element widths in millimetres for module widths 2..6.
constexpr double kNarrow[] = {0.282, 0.423, 0.564, 0.706, 0.847};
// Both tables are indexed by module width minus 2, so width 2 uses index 0 and width 6 uses index
// 4.
constexpr double kWide[] = {0.706, 1.129, 1.411, 1.834, 2.258};

// Symbol width in dots of code with n data characters at module width i (2..6); -1 when the
// code has no width formula.
long long SymbolWidth(int code, const uint8_t* d, long long n, int i) {
  const double b = kNarrow[i - 2], w = kWide[i - 2];
  switch (code) {
    case 65: case 67: case 68: return i * (7 * n + 29);
    case 66: return i * (7 * (n / 2) + 29);
    case 72: return i * (9 * n + 37);
    case 73: return i * (11 * n + 35);
    case 69: return static_cast<long long>((3 * w + 6 * b) * static_cast<double>(n + 1) / 0.141);
    case 70: return static_cast<long long>((6 * b + w + (2 * w + 3 * b) * static_cast<double>(n)) / 0.141) + 18;
    // Characters outside "+./:" use the (2w + 5b) width. The k count separates them from those
    // characters, which use (3w + 4b).
    case 71: {
      long long k = 0;
      for (long long j = 0; j < n; ++j)
        if (!OneOf(d[j], "+./:")) ++k;
      return static_cast<long long>(((2 * w + 5 * b) * static_cast<double>(k) +
                                     (3 * w + 4 * b) * static_cast<double>(n - k)) /
                                    0.141);
    }
    default: return -1;
  }
}

// Accepts both the numeric values 0-3 and the ASCII digits '0'-'3'; the font check works the same
// way.
bool ValidHriPosition(int n) { return (n >= 0 && n <= 3) || (n >= '0' && n <= '3'); }
bool ValidHriFont(int n) { return n == 0 || n == 1 || n == '0' || n == '1'; }

}  // namespace

// Example: "1234A" becomes '{','C',12,34,'{','B','A', which is 7 bytes. The first two digit pairs
// are packed in set C. The letter leaves C and switches to B.
bool RewriteCode128(const uint8_t* d, size_t n, std::string& out) {
  out.clear();
  if (n > 0) out.reserve(n + 8);
  int current = 0;          // code set written last: 0 none yet, 'A', 'B', 'C'
  int chosen = 0;           // set the application chose with "{A"/"{B"/"{C", 0 none
  auto switchTo = [&](char set) {
    out.push_back('{');
    out.push_back(set);
    current = set;
  };
  size_t i = 0;
  while (i < n) {
    const uint8_t c = d[i];
    if (c > 0x7F) return out.clear(), false;  // a single code-128 character is 7 bits
    if (c == '{') {
      // next is 0 when "{" is the last byte. OneOf(0, ...) is false, so a trailing "{" is refused.
      const uint8_t next = i + 1 < n ? d[i + 1] : 0;
      if (next == 'A' || next == 'B' || next == 'C') {
        out.push_back('{');
        out.push_back(static_cast<char>(next));
        // Once the application chooses A or B, digit pairs are no longer packed into C. Choosing C
        // keeps packing allowed.
        current = chosen = next;
        i += 2;
        continue;
      }
      if (!OneOf(next, "1234S{")) return out.clear(), false;  // a lone "{"
      // Function codes, shift and the escaped "{" stay one unit. Only FNC1 exists in set C.
      if (current == 0 || (current == 'C' && next != '1')) {
        if (current == 'C') chosen = 0;
        switchTo('B');
      }
      out.push_back('{');
      out.push_back(static_cast<char>(next));
      i += 2;
      continue;
    }
    // A single digit with no partner, such as the last byte of "123", is not packed and falls
    // through as a set-B character.
    if (i + 1 < n && IsDigit(c) && IsDigit(d[i + 1]) && (chosen == 0 || chosen == 'C')) {
      if (current != 'C') switchTo('C');
      out.push_back(static_cast<char>((c - '0') * 10 + (d[i + 1] - '0')));
      i += 2;
      continue;
    }
    if (current == 'C') chosen = 0;
    // When chosen is A or B, current already equals it, so no switch is written. Only a fresh
    // start or leaving set C writes "{B".
    if (current == 'C' || (current == 0 && chosen == 0)) switchTo('B');
    out.push_back(static_cast<char>(c));
    ++i;
  }
  // The limit applies to the rewritten length, switches included. Data of 255 bytes or fewer can
  // still be refused here.
  if (out.size() > kMaxLinearData) return out.clear(), false;
  return true;
}

// Symbol width grows with i, so the loop stops at the first width that does not fit. The smallest
// gap is therefore the largest module width that fits. Example: code 65, 11 digits, width 576
// gives 212, 318, 424, 530, then 636 > 576, so the result is 5. If even width 2 does not fit, best
// stays 2.
int ChooseModuleWidth(int code, const uint8_t* d, size_t n, int width) {
  if (code == 71) {
    // Codabar: start character a letter, every character from the set the widths know.
    if (n == 0 || !IsUpper(d[0])) return 0;
    for (size_t j = 0; j < n; ++j)
      if (!IsDigit(d[j]) && !OneOf(d[j], "ABCD$-+./:")) return 0;
  }
  int best = 2;
  long long bestGap = -1;
  for (int i = 2; i <= 6; ++i) {
    const long long s = SymbolWidth(code, d, static_cast<long long>(n), i);
    if (s < 0 || s > width) break;
    const long long gap = width - s;
    if (bestGap < 0 || gap < bestGap) {
      bestGap = gap;
      best = i;
    }
  }
  return best;
}

// n == 0 is refused first, so d[0] is safe to read below. Lengths for 65-68 are fixed; the others
// are capped at 255 so the count byte holds them.
bool CheckBarcodeData(int code, const uint8_t* d, size_t n) {
  if (n == 0) return false;
  switch (code) {
    case 65: return (n == 11 || n == 12) && AllDigits(d, n);
    case 66: return (n == 11 || n == 12) && d[0] == '0' && AllDigits(d, n);
    case 67: return (n == 12 || n == 13) && AllDigits(d, n);
    case 68: return (n == 7 || n == 8) && AllDigits(d, n);
    case 69:
      if (n > kMaxLinearData) return false;
      for (size_t i = 0; i < n; ++i)
        if (!IsUpper(d[i]) && !IsDigit(d[i]) && !OneOf(d[i], " $%+-./")) return false;
      return true;
    case 70: return n <= kMaxLinearData && n % 2 == 0 && AllDigits(d, n);
    case 71:
      if (n > kMaxLinearData || !IsUpper(d[0])) return false;
      for (size_t i = 0; i < n; ++i)
        if (!IsDigit(d[i]) && !OneOf(d[i], "$*+-./:ABCDEMT")) return false;
      return true;
    case 72:
      if (n > kMaxLinearData) return false;
      for (size_t i = 0; i < n; ++i)
        if (d[i] > 0x7F) return false;
      return true;
    case 73: return n >= 2 && n <= kMaxLinearData;
    case 75:
    case 78: return n <= kMaxLinearData;
    default: return false;
  }
}

// --- CPosBarcode ----------------------------------------------------------------------------------
bool CPosBarcode::MakeCode128Data() {
  std::string rewritten;
  // This rewrites m_data again. MakeLinear has already tested the same bytes, so the rewrite gives
  // the same result there.
  if (!RewriteCode128(reinterpret_cast<const uint8_t*>(m_data.data()), m_data.size(), rewritten)) {
    KRV_TRACE_ERROR(krvtrace::kGeneralChannel, "CPosBarcode::MakeCode128Data: data refused (%d bytes)",
                    static_cast<int>(m_data.size()));
    return false;
  }
  krvtrace::HexDump("CPosBarcode::MakeCode128Data", rewritten.data(), rewritten.size());
  // The cast cannot truncate because RewriteCode128 refuses results above 255 bytes.
  const uint8_t count = static_cast<uint8_t>(rewritten.size());
  AppendRaw(&count, 1);
  AppendRaw(rewritten.data(), static_cast<uint32_t>(rewritten.size()));
  // The temporary copy of the data is zeroed before the string is destroyed.
  std::memset(rewritten.data(), 0, rewritten.size());
  return true;
}

bool CPosBarcode::MakeLinear() {
  // A module width of 0, which ChooseModuleWidth returns for refused Codabar data, makes the build
  // fail here before anything is appended.
  if (m_nModuleWidth < 1 || m_nModuleWidth > 8 || m_nHeight < 1 || m_nHeight > 255 ||
      !ValidHriPosition(m_nHriPosition) || !ValidHriFont(m_nHriFont))
    return false;
  const auto* d = reinterpret_cast<const uint8_t*>(m_data.data());
  if (!CheckBarcodeData(m_nCode, d, m_data.size())) return false;
  // Code 128 is rewritten before anything is appended, so a refusal leaves nothing behind.
  std::string rewritten;
  // Code 128 is sent as GS k code 73 with the count byte and the rewritten bytes, not the raw
  // data.
  if (m_nCode == 73 && !RewriteCode128(d, m_data.size(), rewritten)) return false;
  SetBarcodeHeight(m_nHeight);
  SetBarcodeModuleWidth(m_nModuleWidth);
  SetHriPosition(m_nHriPosition);
  SetHriFont(m_nHriFont);
  SelectBarcode(m_nCode);
  if (m_nCode == 73) return MakeCode128Data();
  // For codes 65-68 the fixed lengths are at most 13. For the others CheckBarcodeData caps n at
  // 255, so the count fits one byte.
  const uint8_t count = static_cast<uint8_t>(m_data.size());
  AppendRaw(&count, 1);
  AppendRaw(m_data.data(), static_cast<uint32_t>(m_data.size()));
  return true;
}

// --- COPOSBarcode ---------------------------------------------------------------------------------
void COPOSBarcode::SetQrOptions(int moduleSize, int eccLevel) {
  // The options are only stored. MakeQrCode reads them on the next QR or "other" build.
  m_nQrModuleSize = moduleSize;
  m_nQrEccLevel = eccLevel;
}

int COPOSBarcode::SetRequest(bool mobile, int symbology, int alignment, int textPosition, int recLineChars,
                             int fontAChars, int lineWidth) {
  // All request fields are stored even when the symbology is then refused.
  m_bMobile = mobile;
  m_nSymbology = symbology;
  m_nAlignment = alignment;
  m_nTextPosition = textPosition;
  m_nRecLineChars = recLineChars;
  m_nFontAChars = fontAChars;
  m_nLineWidth = lineWidth;
  switch (symbology) {
    case kSymUpcA: case kSymUpcE: case kSymEan8: case kSymEan13: case kSymItf: case kSymCodabar:
    case kSymCode39: case kSymCode93: case kSymCode128: case kSymCode128Parsed: case kSymGs1DataBar:
    case kSymGs1DataBarExpanded: case kSymGs1DataBarStacked: case kSymGs1DataBarExpandedStacked:
    case kSymPdf417: case kSymMaxiCode: case kSymDataMatrix: case kSymQrCode: case kSymAztec: case kSymOther:
      return kResultSuccess;
    default:
      return kResultIllegal;
  }
}

int COPOSBarcode::MakeBarcode(const uint8_t* data, size_t length, int symbology, int height, int width,
                              bool pageMode) {
  // Page mode sets the stored alignment to -1, which maps to 0 like any value other than -2 (→ 1)
  // and -3 (→ 2). The change persists for later builds.
  if (pageMode) m_nAlignment = -1;
  const int align = m_nAlignment == -2 ? 1 : m_nAlignment == -3 ? 2 : 0;
  SetAlign(align);
  // Null data become empty data, which every builder and CheckBarcodeData refuse.
  if (data == nullptr) length = 0;

  int code = 0;
  bool ok = false;
  // Linear symbologies only set code and are built below. Two-dimensional ones call their builder
  // directly and set ok.
  switch (symbology) {
    case kSymUpcA: code = 65; break;
    case kSymUpcE: code = 66; break;
    case kSymEan8: code = 68; break;
    case kSymEan13: code = 67; break;
    case kSymItf: code = 70; break;
    case kSymCodabar: code = 71; break;
    case kSymCode39: code = 69; break;
    case kSymCode93: code = 72; break;
    case kSymCode128: case kSymCode128Parsed: code = 73; break;
    case kSymGs1DataBar: case kSymGs1DataBarExpanded:
      // On mobile, GS1 DataBar is sent as a composite of type '2'. Otherwise it is GS k code 75 or
      // 78.
      if (m_bMobile) ok = MakeComposite('2', data, length);
      else code = symbology == kSymGs1DataBar ? 75 : 78;
      break;
    case kSymGs1DataBarStacked: case kSymGs1DataBarExpandedStacked:
      ok = m_bMobile ? MakeComposite('5', data, length) : MakeStackedDataBar(data, length);
      break;
    case kSymPdf417: ok = MakePdf417(data, length); break;
    case kSymMaxiCode: ok = MakeMaxiCode(data, length); break;
    case kSymDataMatrix: ok = MakeDataMatrix(data, length); break;
    case kSymQrCode: case kSymOther: ok = MakeQrCode(data, length, width); break;
    // Aztec is only built on mobile; elsewhere ok stays false.
    case kSymAztec: ok = m_bMobile && MakeAztec(data, length); break;
    default: break;
  }
  if (code != 0) {
    m_nCode = code;
    m_data.assign(reinterpret_cast<const char*>(data), length);
    m_nHeight = height;
    // DataBar always uses module width 2. Other codes take the best width for the requested dot
    // width.
    m_nModuleWidth = (code == 75 || code == 78) ? 2 : ChooseModuleWidth(code, data, length, width);
    // Maps text positions -11..-14 to HRI 0..3. The default -13 gives 2, which means below. Other
    // values give numbers ValidHriPosition refuses.
    m_nHriPosition = -m_nTextPosition - 11;
    // Font B (1) is chosen when font A fits fewer characters than the receipt line.
    m_nHriFont = m_nFontAChars < m_nRecLineChars ? 1 : 0;
    ok = MakeLinear();
    // The data are wiped and cleared whether or not the build succeeded.
    std::memset(m_data.data(), 0, m_data.size());
    m_data.clear();
  }
  if (!ok) {
    KRV_TRACE_ERROR(krvtrace::kGeneralChannel, "COPOSBarcode::MakeBarcode: symbology %d refused", symbology);
    return kResultIllegal;
  }
  return kResultSuccess;
}

bool COPOSBarcode::MakePdf417(const uint8_t* d, size_t n) {
  // The parameters are fixed, so the checks below depend only on n and the mobile flag.
  const int columns = 0, rows = 0, moduleWidth = 3, rowHeight = 3, level = '0';
  // Mobile allows module widths 2-3; otherwise 1-4.
  const bool widthOk = m_bMobile ? (moduleWidth >= 2 && moduleWidth <= 3) : (moduleWidth >= 1 && moduleWidth <= 4);
  if (n == 0 || n > kMax2DData || columns > 30 || !(rows == 0 || (rows >= 3 && rows <= 90)) || !widthOk ||
      rowHeight < 2 || rowHeight > 8 || level < '0' || level > '8')
    return false;
  m_nModuleWidth = moduleWidth;
  SetPdf417Columns(columns);
  SetPdf417Rows(rows);
  SetPdf417ModuleWidth(moduleWidth);
  SetPdf417RowHeight(rowHeight);
  SetPdf417ErrorLevel(level);
  // 0x30 selects PDF417 in Print2DSymbol. A non-zero result counts as success.
  return Print2DSymbol(0x30, d, static_cast<uint32_t>(n)) != 0;
}

bool COPOSBarcode::MakeQrCode(const uint8_t* d, size_t n, int width) {
  const int model = '2';
  int size = m_nQrModuleSize;
  if (size == 0) {
    // Example: width 576 gives 576 / 37 + 1 = 16, clamped to 8. Width 200 gives 5 + 1 = 6. Widths
    // below 37 give 1, raised to 2.
    size = width / 37 + 1;
    if (size > 8) size = 8;
    if (size < 2) size = 2;
  }
  // m_nQrEccLevel 0-3 maps to '0'-'3'. Any other value fails the level check below.
  const int level = '0' + m_nQrEccLevel;
  if (n == 0 || n > kMax2DData || model < '1' || model > '2' || size < 1 || size > 8 || level < '0' || level > '3')
    return false;
  m_nModuleWidth = size;
  SetQrModel(model);
  SetQrModuleSize(size);
  SetQrErrorLevel(level);
  return Print2DSymbol(0x31, d, static_cast<uint32_t>(n)) != 0;
}

bool COPOSBarcode::MakeMaxiCode(const uint8_t* d, size_t n) {
  const int mode = '2';
  if (n == 0 || n > kMax2DData || mode < '2' || mode > '4') return false;
  SetMaxiCodeMode(mode);
  return Print2DSymbol(0x32, d, static_cast<uint32_t>(n)) != 0;
}

bool COPOSBarcode::MakeDataMatrix(const uint8_t* d, size_t n) {
  const int size = 3;
  if (n == 0 || n > kMax2DData) return false;
  m_nModuleWidth = size;
  if (m_bMobile) {
    // Mobile uses a module width of 2-7 with symbol 0x33. Otherwise the module size goes with
    // symbol 0x3D.
    if (size < 2 || size > 7) return false;
    SetMatrixModuleWidth(size);
    return Print2DSymbol(0x33, d, static_cast<uint32_t>(n)) != 0;
  }
  if (size < 2) return false;
  SetMatrixModuleSize(size);
  return Print2DSymbol(0x3D, d, static_cast<uint32_t>(n)) != 0;
}

bool COPOSBarcode::MakeStackedDataBar(const uint8_t* d, size_t n) {
  const int width = 2;
  // The data limit is one byte lower than for the other symbols.
  if (n == 0 || n > kMax2DData - 1 || width < 1 || width > 8) return false;
  m_nModuleWidth = width;
  SetMatrixModuleWidth(width);
  return PrintStackedDataBar(d, static_cast<uint32_t>(n)) != 0;
}

bool COPOSBarcode::MakeComposite(int type, const uint8_t* d, size_t n) {
  const int w = 2, h = 2, hri = 2;
  if (n == 0 || n > kMax2DData || w < 1 || w > 8 || h < 1 || h > 8) return false;
  m_nModuleWidth = w;
  // Width and height are both fixed at 2, and the HRI setting at 2.
  SetCompositeSize(w, h);
  SetCompositeHri(hri);
  return PrintComposite(type, d, static_cast<uint32_t>(n)) != 0;
}

bool COPOSBarcode::MakeAztec(const uint8_t* d, size_t n) {
  const int size = 2, level = '1', mode = 0;
  // Fixed size 2, error level '1' and mode 0 always pass the range checks, so only n can refuse
  // the symbol.
  if (n == 0 || n > kMax2DData || mode > 2 || size < 1 || size > 8 || level < '0' || level > '3') return false;
  m_nModuleWidth = size;
  SetAztecModuleSize(size);
  SetAztecErrorLevel(level);
  SetAztecMode(mode);
  return Print2DSymbol(0x35, d, static_cast<uint32_t>(n)) != 0;
}

}  // namespace krvpd
