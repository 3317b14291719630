// SymbolEngine.cpp — barcodes and 2D symbols of the virtual printer, drawn with libzint.
#include "tools/vprinter/SymbolEngine.h"

#include "tools/vprinter/Paper.h"

#include <zint.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace krv::vprinter {
namespace {

// Prefix byte of every command that Handles accepts.
constexpr uint8_t GS = 0x1D;
constexpr int kMaxSymbolRows = 8192;  // taller pictures are refused (a printer's buffer would be)

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
bool AllDigits(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return IsDigit(static_cast<uint8_t>(c)); });
}

// Check digit of a UPC/EAN number (without its check digit).
char CheckDigit(const std::string& digits) {
  // Weights alternate 3 and 1, starting from the rightmost digit. For "1234567": 21+6+15+4+9+2+3 =
  // 60, so the check digit is (10 − 0) % 10 = '0', giving "12345670".
  int sum = 0;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) sum += (digits[n - 1 - i] - '0') * (i % 2 == 0 ? 3 : 1);
  return static_cast<char>('0' + (10 - sum % 10) % 10);
}

// Refused marks data or settings that the checks reject. NotDrawn marks cases this engine leaves
// undrawn, such as unsupported classes or rasterising failures. PrintSymbol gives each kind its
// own placeholder wording.
SymbolOutcome Refused(const std::string& what, const std::string& reason) {
  SymbolOutcome o;
  o.kind = SymbolOutcome::Kind::Refused;
  o.what = what;
  o.reason = reason;
  return o;
}

SymbolOutcome NotDrawn(const std::string& what, const std::string& reason) {
  SymbolOutcome o = Refused(what, reason);
  o.kind = SymbolOutcome::Kind::NotDrawn;
  return o;
}

// Lets ZintPtr free the symbol with ZBarcode_Delete on every return path.
struct ZintDeleter {
  void operator()(zint_symbol* s) const { ZBarcode_Delete(s); }
};
using ZintPtr = std::unique_ptr<zint_symbol, ZintDeleter>;

// The scale is module / 2, so module 3 gives 1.5, which means 3 pixels per module. Zint's
// human-readable text is not drawn, because PrintSymbol prints the HRI as placeholder lines. A
// null from ZBarcode_Create is returned as is, and Render turns it into NotDrawn.
ZintPtr NewSymbol(int symbology, int module) {
  ZintPtr s(ZBarcode_Create());
  if (!s) return s;
  s->symbology = symbology;
  s->scale = static_cast<float>(module) / 2.0f;  // a raster module is 2 x scale pixels
  s->show_hrt = 0;
  return s;
}

// Encodes and rasterises. linearHeight > 0: one-row symbol whose first raster row is repeated
// linearHeight times. Fills o (Drawn) or returns a refusal.
SymbolOutcome Render(zint_symbol* s, const std::string& what, const std::string& data, int linearHeight,
                     int paperWidth) {
  if (!s) return NotDrawn(what, "symbol library unavailable");
  int rc = ZBarcode_Encode(s, reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  // Return codes below ZINT_ERROR are warnings and do not stop the render. An encode error refuses
  // the data; a buffer error only reports the symbol as not drawn.
  if (rc >= ZINT_ERROR) return Refused(what, std::string("data not encodable: ") + s->errtxt);
  rc = ZBarcode_Buffer(s, 0);
  if (rc >= ZINT_ERROR || s->bitmap == nullptr) return NotDrawn(what, std::string("not drawn: ") + s->errtxt);
  const int w = s->bitmap_width, h = s->bitmap_height;
  if (w <= 0 || h <= 0) return NotDrawn(what, "empty picture");
  if (w > paperWidth) return Refused(what, "wider than the paper (" + std::to_string(w) + " dots)");
  // With linearHeight set, every output row copies bitmap row 0. A one-row barcode therefore takes
  // the engine's height, not zint's.
  const int rows = linearHeight > 0 ? linearHeight : h;
  if (rows > kMaxSymbolRows) return Refused(what, "taller than the printer takes");
  SymbolOutcome o;
  o.kind = SymbolOutcome::Kind::Drawn;
  o.what = what;
  o.width = w;
  o.height = rows;
  o.pixels.resize(static_cast<size_t>(w) * rows);
  for (int y = 0; y < rows; ++y) {
    const int sy = linearHeight > 0 ? 0 : y;
    for (int x = 0; x < w; ++x)
      o.pixels[static_cast<size_t>(y) * w + x] = s->bitmap[(static_cast<size_t>(sy) * w + x) * 3] < 128 ? 255 : 0;
  }
  // Zint's own text; several callers overwrite or clear it.
  o.hri = reinterpret_cast<const char*>(s->text);
  return o;
}

// GS1 DataBar data as the printer takes them: 13 digits (14 with the check digit) for the
// omnidirectional forms, an element string with bracketed AIs for the expanded forms.
bool DataBarForm(const std::string& data, bool& expanded, std::string& forZint, std::string& reason) {
  // Fourteen digits must end in the check digit of the first 13, and that digit is dropped before
  // zint sees the data. Data beginning with '(' or '[' is passed unchanged as the expanded form.
  if ((data.size() == 13 || data.size() == 14) && AllDigits(data)) {
    if (data.size() == 14 && data[13] != CheckDigit(data.substr(0, 13))) {
      reason = "check digit wrong";
      return false;
    }
    expanded = false;
    forZint = data.substr(0, 13);
    return true;
  }
  if (!data.empty() && (data[0] == '(' || data[0] == '[')) {
    expanded = true;
    forZint = data;
    return true;
  }
  reason = "not GS1 DataBar data (13 digits or AIs in brackets)";
  return false;
}

// The stacked forms pass linearHeight 0 and keep zint's rows. The text is the expanded element
// string with brackets turned into parentheses, or the 13 digits plus their check digit. The HRI
// is cleared; Linear sets it from the text.
SymbolOutcome DataBar(const std::string& data, bool stacked, int module, int linearHeight, int paperWidth,
                      const char* what) {
  bool expanded = false;
  std::string forZint, reason;
  if (!DataBarForm(data, expanded, forZint, reason)) return Refused(what, reason);
  const int sym = stacked ? (expanded ? BARCODE_DBAR_EXPSTK : BARCODE_DBAR_OMNSTK)
                          : (expanded ? BARCODE_DBAR_EXP : BARCODE_DBAR_OMN);
  ZintPtr s = NewSymbol(sym, module);
  // Only data in parentheses selects GS1PARENS_MODE; square-bracket AIs use zint's default GS1
  // form.
  if (s && expanded) s->input_mode = GS1_MODE | (forZint[0] == '(' ? GS1PARENS_MODE : 0);
  SymbolOutcome o = Render(s.get(), what, forZint, stacked ? 0 : linearHeight, paperWidth);
  if (o.kind == SymbolOutcome::Kind::Drawn) {
    if (expanded) {
      o.text = forZint;
      for (char& c : o.text) c = c == '[' ? '(' : c == ']' ? ')' : c;
    } else {
      o.text = forZint + CheckDigit(forZint);
    }
    o.hri.clear();
  }
  return o;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool CSymbolEngine::DecodeCode128(const uint8_t* d, size_t n, std::string& text, std::string& reason) {
  // Code set escapes: {A, {B and {C select a set, {{ is a literal brace (set B only), {S shifts
  // one following byte to the other set, and {1..{4 are function characters. In set C each byte is
  // a value 0..99 written as two digits: byte 5 gives "05" and byte 12 gives "12".
  text.clear();
  if (n < 2 || d[0] != '{' || (d[1] != 'A' && d[1] != 'B' && d[1] != 'C')) {
    reason = "Code 128 data must begin with a code set ({A, {B or {C)";
    return false;
  }
  char set = 0;
  for (size_t i = 0; i < n;) {
    const uint8_t c = d[i];
    if (c == '{') {
      if (i + 1 >= n) {
        reason = "Code 128 data end in a lone {";
        return false;
      }
      const uint8_t e = d[i + 1];
      i += 2;
      if (e == 'A' || e == 'B' || e == 'C') {
        set = static_cast<char>(e);
      } else if (e == '{') {
        if (set != 'B') {
          reason = "{ exists only in code set B";
          return false;
        }
        text.push_back('{');
      } else if (e == 'S') {
        if (set == 'C' || i >= n) {
          reason = "shift outside code sets A and B";
          return false;
        }
        const uint8_t x = d[i++];
        // Set A covers 00–5F and set B 20–7F; a shift must name a character of the other set.
        const bool inA = x < 0x60, inB = x >= 0x20 && x < 0x80;
        if ((set == 'A' && !inB) || (set == 'B' && !inA)) {
          reason = "shifted character outside the other code set";
          return false;
        }
        text.push_back(static_cast<char>(x));
      } else if (e >= '1' && e <= '4') {
        reason = "function characters are not drawn";
        return false;
      } else {
        reason = "unknown code 128 escape";
        return false;
      }
      continue;
    }
    ++i;
    if (set == 'C') {
      if (c > 99) {
        reason = "code set C value above 99";
        return false;
      }
      text.push_back(static_cast<char>('0' + c / 10));
      text.push_back(static_cast<char>('0' + c % 10));
    } else if (set == 'A' ? c < 0x60 : (c >= 0x20 && c < 0x80)) {
      text.push_back(static_cast<char>(c));
    } else {
      reason = std::string("character outside code set ") + set;
      return false;
    }
  }
  return true;
}

// a is the number system 0, five manufacturer digits m and five product digits p. The four
// zero-suppression patterns are tried in order and the first match wins. For "01210000345": m =
// "12100", p = "00345", six = "12" + "345" + '1', so e = "0123451". A twelfth digit is never read
// here.
bool CSymbolEngine::SuppressUpcA(const std::string& a, std::string& e) {
  if ((a.size() != 11 && a.size() != 12) || !AllDigits(a) || a[0] != '0') return false;
  const std::string m = a.substr(1, 5), p = a.substr(6, 5);
  std::string six;
  if ((m.substr(2) == "000" || m.substr(2) == "100" || m.substr(2) == "200") && p.substr(0, 2) == "00")
    six = m.substr(0, 2) + p.substr(2, 3) + m[2];
  else if (m.substr(3) == "00" && p.substr(0, 3) == "000")
    six = m.substr(0, 3) + p.substr(3, 2) + "3";
  else if (m[4] == '0' && p.substr(0, 4) == "0000")
    six = m.substr(0, 4) + p[4] + "4";
  else if (m[4] != '0' && p.substr(0, 4) == "0000" && p[4] >= '5')
    six = m + p[4];
  else
    return false;
  e = "0" + six;
  return true;
}

// Sets height 162, module 3, no HRI and font 0, and forgets all 2D settings and stored data;
// m_mobile and m_paperWidth are kept.
void CSymbolEngine::Reset() {
  m_height = 162;
  m_moduleWidth = 3;
  m_hriPosition = 0;
  m_hriFont = 0;
  m_settings.clear();
  m_stored.clear();
}

// Accepts GS h, GS w, GS H, GS f, GS k and GS ( k.
bool CSymbolEngine::Handles(const uint8_t* c, size_t n) {
  if (n < 2 || c[0] != GS) return false;
  switch (c[1]) {
    case 0x68: case 0x77: case 0x48: case 0x66: case 0x6B: return true;
    case 0x28: return n >= 3 && c[2] == 0x6B;
    default: return false;
  }
}

// Returns byte i of the last parameters stored for cn/fn, or fallback when none were stored or
// they are too short.
int CSymbolEngine::Setting(int cn, int fn, int fallback, size_t i) const {
  auto a = m_settings.find(cn);
  if (a == m_settings.end()) return fallback;
  auto b = a->second.find(fn);
  if (b == a->second.end() || b->second.size() <= i) return fallback;
  return b->second[i];
}

SymbolOutcome CSymbolEngine::Execute(const uint8_t* c, size_t n) {
  SymbolOutcome none;
  if (!Handles(c, n) || n < 3) return none;
  switch (c[1]) {
    // A height of 0 leaves the height unchanged; a module width outside 1..6 is ignored.
    case 0x68: if (c[2] >= 1) m_height = c[2]; return none;
    case 0x77: if (c[2] >= 1 && c[2] <= 6) m_moduleWidth = c[2]; return none;
    // Accepts binary 0..3 and ASCII '0'..'3' alike: '2' (0x32) becomes 2.
    case 0x48: m_hriPosition = c[2] >= '0' ? c[2] - '0' : c[2]; return none;
    case 0x66: m_hriFont = c[2] >= '0' ? c[2] - '0' : c[2]; return none;
    case 0x6B: {
      const uint8_t m = c[2];
      // Function A symbologies 0..6 become function B's 65..71. The data runs to the NUL or to the
      // end of the command. In function B the length byte c[3] is clipped to the bytes present.
      if (m <= 6) {  // NUL-terminated form
        size_t end = 3;
        while (end < n && c[end] != 0) ++end;
        return Linear(static_cast<uint8_t>(m + 65), c + 3, end - 3);
      }
      if (n < 4) return none;
      const size_t len = std::min<size_t>(c[3], n - 4);
      return Linear(m, c + 4, len);
    }
    default: break;
  }
  // GS ( k pL pH cn fn [parameters]
  if (n < 7) return none;
  const int cn = c[5], fn = c[6];
  // pL and pH give the little-endian count of bytes after them, cn and fn included. end = 5 + p is
  // clipped to n and is at least 7. For example, pL 3 gives end 8, with one parameter byte at
  // c[7].
  const size_t p = c[3] | (static_cast<size_t>(c[4]) << 8);
  const size_t end = std::min(n, 5 + std::max<size_t>(p, 2));
  if (fn == 0x50) {  // store: cn 50 30 data
    // Stored data begins after cn, fn and the byte at c[7]. With p = 3 nothing is stored, and a
    // later print is refused.
    const size_t from = std::min<size_t>(8, end);
    m_stored[cn].assign(c + from, c + end);
    return none;
  }
  if (fn == 0x51) return Print2D(static_cast<uint8_t>(cn));
  // SetCompositeSize carries its second size behind a length of 3.
  const size_t paramEnd = (cn == 0x34 && fn == 0x42) ? n : end;
  // Each call replaces the whole parameter list of cn/fn; with fewer than one parameter byte the
  // list is empty.
  m_settings[cn][fn].assign(c + 7, c + std::max<size_t>(paramEnd, 7));
  return none;
}

SymbolOutcome CSymbolEngine::Linear(uint8_t m, const uint8_t* d, size_t n) {
  std::string data(reinterpret_cast<const char*>(d), n);
  int sym = 0;
  // forZint is what zint encodes; text is the full number or data kept in the outcome for HRI and
  // Describe.
  std::string what, forZint = data, text = data;
  switch (m) {
    case 65:
      what = "UPC-A";
      // A given check digit must match. Zint gets 11 digits and adds its own check digit.
      if ((n != 11 && n != 12) || !AllDigits(data)) return Refused(what, "UPC-A takes 11 or 12 digits");
      if (n == 12 && data[11] != CheckDigit(data.substr(0, 11))) return Refused(what, "check digit wrong");
      sym = BARCODE_UPCA;
      forZint = data.substr(0, 11);
      text = forZint + CheckDigit(forZint);
      break;
    case 66: {
      what = "UPC-E";
      if (!AllDigits(data) || n < 6) return Refused(what, "UPC-E takes digits");
      std::string seven;
      // The UPC-A forms are zero-suppressed to seven digits. The six- or seven-digit forms are
      // taken as the UPC-E body, and six digits get number system 0 in front.
      if (n == 11 || n == 12) {
        if (data[0] != '0') return Refused(what, "UPC-E numbers begin with 0");
        if (n == 12 && data[11] != CheckDigit(data.substr(0, 11))) return Refused(what, "check digit wrong");
        if (!SuppressUpcA(data.substr(0, 11), seven)) return Refused(what, "number cannot be zero-suppressed");
        text = seven + CheckDigit(data.substr(0, 11));
      } else if (n == 6 || n == 7) {
        seven = n == 6 ? "0" + data : data;
        if (seven[0] != '0') return Refused(what, "UPC-E numbers begin with 0");
        text.clear();  // the check digit comes from zint's expansion below
      } else {
        return Refused(what, "UPC-E takes 6, 7, 11 or 12 digits");
      }
      sym = BARCODE_UPCE;
      forZint = seven;
      break;
    }
    case 67:
      what = "EAN-13";
      if ((n != 12 && n != 13) || !AllDigits(data)) return Refused(what, "EAN-13 takes 12 or 13 digits");
      if (n == 13 && data[12] != CheckDigit(data.substr(0, 12))) return Refused(what, "check digit wrong");
      sym = BARCODE_EANX;
      forZint = data.substr(0, 12);
      text = forZint + CheckDigit(forZint);
      break;
    case 68:
      what = "EAN-8";
      if ((n != 7 && n != 8) || !AllDigits(data)) return Refused(what, "EAN-8 takes 7 or 8 digits");
      if (n == 8 && data[7] != CheckDigit(data.substr(0, 7))) return Refused(what, "check digit wrong");
      sym = BARCODE_EANX;
      forZint = data.substr(0, 7);
      text = forZint + CheckDigit(forZint);
      break;
    case 69:
      what = "Code 39";
      // Star delimiters are stripped only when both ends have one, so "**" leaves no data and is
      // refused.
      if (n >= 2 && data.front() == '*' && data.back() == '*') forZint = text = data.substr(1, n - 2);
      if (forZint.empty()) return Refused(what, "no data");
      for (char ch : forZint)
        if (!(IsDigit(static_cast<uint8_t>(ch)) || (ch >= 'A' && ch <= 'Z') || std::strchr(" $%+-./", ch)))
          return Refused(what, "character outside Code 39");
      sym = BARCODE_CODE39;
      break;
    case 70:
      what = "Interleaved 2 of 5";
      if (n == 0 || n % 2 != 0 || !AllDigits(data)) return Refused(what, "an even number of digits");
      sym = BARCODE_C25INTER;
      break;
    case 71:
      what = "Codabar";
      if (n < 2) return Refused(what, "start and stop characters missing");
      // Lower-case a–d become A–D anywhere, so only the start and stop positions can then pass.
      for (char& ch : forZint)
        if (ch >= 'a' && ch <= 'd') ch = static_cast<char>(ch - 'a' + 'A');
      if (!std::strchr("ABCD", forZint.front()) || !std::strchr("ABCD", forZint.back()))
        return Refused(what, "start and stop characters are A-D");
      for (size_t i = 1; i + 1 < forZint.size(); ++i)
        if (!IsDigit(static_cast<uint8_t>(forZint[i])) && !std::strchr("$-:/.+", forZint[i]))
          return Refused(what, "character outside Codabar");
      text = forZint;
      sym = BARCODE_CODABAR;
      break;
    case 72:
      what = "Code 93";
      if (n == 0) return Refused(what, "no data");
      for (char ch : data)
        if (static_cast<uint8_t>(ch) > 0x7F) return Refused(what, "character above 7F");
      sym = BARCODE_CODE93;
      break;
    case 73: {
      what = "Code 128";
      std::string reason;
      // The outcome kind depends on comparing the reason text. Changing that message in
      // DecodeCode128 turns the function-character case into a refusal.
      if (!DecodeCode128(d, n, text, reason)) {
        return reason == "function characters are not drawn" ? NotDrawn(what, reason) : Refused(what, reason);
      }
      if (text.empty()) return Refused(what, "no data");
      sym = BARCODE_CODE128;
      forZint = text;
      break;
    }
    case 75:
    case 78: {
      const char* name = m == 75 ? "GS1 DataBar" : "GS1 DataBar Expanded";
      bool expanded = false;
      std::string form, reason;
      if (!DataBarForm(data, expanded, form, reason)) return Refused(name, reason);
      // 65 + 10 must have the digit form and 65 + 13 the bracketed form, even though DataBarForm
      // accepts either.
      if (expanded != (m == 78)) return Refused(name, m == 75 ? "takes 13 digits" : "takes AIs in brackets");
      SymbolOutcome o = DataBar(data, false, m_moduleWidth, m_height, m_paperWidth, name);
      if (o.kind == SymbolOutcome::Kind::Drawn) {
        o.hri = o.text;
        o.hriPosition = m_hriPosition;
        o.hriFont = m_hriFont;
      }
      return o;
    }
    default:
      return NotDrawn("barcode " + std::to_string(m), "symbology not drawn");
  }
  ZintPtr s = NewSymbol(sym, m_moduleWidth);
  SymbolOutcome o = Render(s.get(), what, forZint, m_height, m_paperWidth);
  if (o.kind != SymbolOutcome::Kind::Drawn) return o;
  o.text = text;
  // For six- or seven-digit UPC-E the text is still empty, so it takes zint's HRI.
  if (m == 66 && o.text.empty()) o.text = o.hri;  // zint's HRI of UPC-E holds all eight digits
  // For these symbologies the HRI is the decoded data; UPC and EAN keep zint's text.
  if (m == 72 || m == 73 || m == 69 || m == 70 || m == 71) o.hri = text;
  o.hriPosition = m_hriPosition;
  o.hriFont = m_hriFont;
  return o;
}

SymbolOutcome CSymbolEngine::Print2D(uint8_t cn) {
  auto it = m_stored.find(cn);
  // In mobile mode class 0x33 is Data Matrix; otherwise it is stacked GS1 DataBar.
  const bool stackedDataBar = cn == 0x33 && !m_mobile;
  const char* what = cn == 0x30 ? "PDF417" : cn == 0x31 ? "QR Code" : cn == 0x32 ? "MaxiCode"
                     : cn == 0x33 ? (m_mobile ? "Data Matrix" : "GS1 DataBar Stacked")
                     : cn == 0x34 ? "GS1 DataBar composite" : cn == 0x35 ? "Aztec" : cn == 0x3D ? "Data Matrix"
                                                                                               : "2D symbol";
  if (it == m_stored.end() || it->second.empty()) return Refused(what, "no symbol data stored");
  std::string data(it->second.begin(), it->second.end());
  ZintPtr s;
  switch (cn) {
    case 0x30: {
      // Columns must be 0..30 and rows 0 or 3..90. Module and row height must be 2..8. The error
      // level is read from byte 1 as ASCII '0'..'8'.
      const int columns = Setting(0x30, 0x41, 0), rows = Setting(0x30, 0x42, 0), module = Setting(0x30, 0x43, 3),
                rowHeight = Setting(0x30, 0x44, 3), level = Setting(0x30, 0x45, '1', 1);
      if (columns > 30 || (rows != 0 && (rows < 3 || rows > 90)) || module < 2 || module > 8 || rowHeight < 2 ||
          rowHeight > 8 || level < '0' || level > '8')
        return Refused(what, "settings out of range");
      s = NewSymbol(BARCODE_PDF417, module);
      s->option_1 = level - '0';
      s->option_2 = columns;
      s->option_3 = rows;
      break;
    }
    case 0x31: {
      const int model = Setting(0x31, 0x41, '2'), module = Setting(0x31, 0x43, 3), level = Setting(0x31, 0x45, '0');
      if (model != '1' && model != '2') return Refused(what, "unknown model");
      if (module < 1 || module > 16 || level < '0' || level > '3') return Refused(what, "settings out of range");
      if (model == '1') return NotDrawn(what, "model 1 is not drawn");
      s = NewSymbol(BARCODE_QRCODE, module);
      // ASCII level '0'..'3' becomes zint's option_1 1..4. DATA_MODE encodes the stored bytes as
      // given.
      s->option_1 = level - '0' + 1;
      s->input_mode = DATA_MODE;
      break;
    }
    case 0x32: {
      const int mode = Setting(0x32, 0x41, '2');
      if (mode < '2' || mode > '6') return Refused(what, "mode out of range");
      s = NewSymbol(BARCODE_MAXICODE, 2);
      s->option_1 = mode - '0';
      if (mode == '2' || mode == '3') {
        // Structured carrier message: [)>RS01GSyy] postcode GS country GS service GS rest.
        std::string body = data, header;
        // The nine header bytes are "[)>", RS, "01", GS and two more bytes. They are kept and put
        // back in front of the secondary data.
        if (body.rfind("[)>\x1e" "01\x1d", 0) == 0 && body.size() >= 9) {
          header = body.substr(0, 9);
          body = body.substr(9);
        }
        // a, b and c are the first three GS separators, which close the postcode, the country and
        // the service.
        const size_t a = body.find('\x1d'), b = a == std::string::npos ? a : body.find('\x1d', a + 1),
                     c = b == std::string::npos ? b : body.find('\x1d', b + 1);
        if (c == std::string::npos) return Refused(what, "mode 2/3 data lack the postcode, country and service");
        std::string postcode = body.substr(0, a), country = body.substr(a + 1, b - a - 1),
                    service = body.substr(b + 1, c - b - 1);
        if (postcode.empty() || country.size() != 3 || service.size() != 3 || !AllDigits(country) ||
            !AllDigits(service) || (mode == '2' && (!AllDigits(postcode) || postcode.size() > 9)) ||
            postcode.size() > 9)
          return Refused(what, "postcode, country or service malformed");
        // A mode 2 postcode is padded to 9 characters; a mode 3 postcode is padded or cut to 6.
        // For mode 3, "B1050", "056", "999" gives the primary "B1050 056999".
        if (mode == '2' && postcode.size() < 9) postcode.resize(9, ' ');
        if (mode == '3') postcode.resize(6, ' ');
        const std::string primary = postcode + country + service;
        std::snprintf(s->primary, sizeof s->primary, "%s", primary.c_str());
        data = header + body.substr(c + 1);
        // When nothing is left after the primary message, the secondary data is a single space.
        if (data.empty()) data = " ";
      }
      break;
    }
    case 0x33:
      if (stackedDataBar) {
        // A leading 'H' is dropped; the data are non-empty here because empty data were refused
        // above.
        if (data[0] == 0x48) data.erase(0, 1);
        const int module = Setting(0x33, 0x43, 2);
        if (module < 1 || module > 8) return Refused(what, "module width out of range");
        return DataBar(data, true, module, 0, m_paperWidth, what);
      }
      [[fallthrough]];
    case 0x3D: {
      const int module = Setting(cn, 0x43, 3);
      // The module size must be 2..7 for class 0x33 and 2..16 for 0x3D. Only square symbols are
      // made.
      if (module < (cn == 0x33 ? 2 : 2) || module > (cn == 0x33 ? 7 : 16)) return Refused(what, "module size out of range");
      s = NewSymbol(BARCODE_DATAMATRIX, module);
      s->option_3 = DM_SQUARE;
      break;
    }
    case 0x34: {
      // fn 42 carries two sizes; only byte 0 is passed on as the module width, while byte 1 is
      // range-checked. Type '2' draws plain DataBar and '5' the stacked form.
      const int w = Setting(0x34, 0x42, 2, 0), type = Setting(0x34, 0x41, '2');
      if (w < 1 || w > 8 || Setting(0x34, 0x42, 2, 1) < 1 || Setting(0x34, 0x42, 2, 1) > 8)
        return Refused(what, "sizes out of range");
      if (type != '2' && type != '5') return NotDrawn(what, "linear component type not drawn");
      return DataBar(data, type == '5', w, 0, m_paperWidth, what);
    }
    case 0x35: {
      const int module = Setting(0x35, 0x41, 3), level = Setting(0x35, 0x42, '1'), mode = Setting(0x35, 0x43, 0);
      if (module < 1 || module > 16 || level < '0' || level > '3' || mode > 2) return Refused(what, "settings out of range");
      s = NewSymbol(BARCODE_AZTEC, module);
      s->option_1 = level - '0' + 1;
      break;
    }
    default:
      return NotDrawn(what, "symbol class not drawn");
  }
  SymbolOutcome o = Render(s.get(), what, data, 0, m_paperWidth);
  if (o.kind == SymbolOutcome::Kind::Drawn) {
    // The outcome text is the stored bytes, not the rewritten MaxiCode data, and the HRI is
    // cleared, so 2D symbols never print HRI.
    o.text.assign(it->second.begin(), it->second.end());
    o.hri.clear();
  }
  return o;
}

void PrintSymbol(CPaper& paper, const SymbolOutcome& o) {
  switch (o.kind) {
    case SymbolOutcome::Kind::Drawn: {
      // HRI position 1 prints above, 2 below and 3 both; any font other than 1 prints as font 0.
      const bool above = o.hriPosition == 1 || o.hriPosition == 3, below = o.hriPosition == 2 || o.hriPosition == 3;
      const uint8_t font = o.hriFont == 1 ? 1 : 0;
      if (above && !o.hri.empty()) paper.Placeholder(o.hri, false, font);
      paper.Image(o.width, o.height, o.pixels);
      if (below && !o.hri.empty()) paper.Placeholder(o.hri, false, font);
      break;
    }
    case SymbolOutcome::Kind::Refused: paper.Placeholder("[refused " + o.what + ": " + o.reason + "]"); break;
    case SymbolOutcome::Kind::NotDrawn: paper.Placeholder("[" + o.what + ": " + o.reason + "]"); break;
    default: break;
  }
}

std::string CSymbolEngine::Describe(const SymbolOutcome& o) {
  std::string printable;
  // Bytes outside 20..7E show as '.', and text over 40 characters is cut and followed by "...".
  for (char c : o.text) printable += (static_cast<uint8_t>(c) >= 0x20 && static_cast<uint8_t>(c) < 0x7F) ? c : '.';
  if (printable.size() > 40) printable = printable.substr(0, 40) + "...";
  switch (o.kind) {
    case SymbolOutcome::Kind::Drawn: return "drawn: " + o.what + " \"" + printable + "\"";
    case SymbolOutcome::Kind::Refused: return "refused: " + o.what + ": " + o.reason;
    case SymbolOutcome::Kind::NotDrawn: return "not drawn: " + o.what + ": " + o.reason;
    default: return "";
  }
}

}  // namespace krv::vprinter
