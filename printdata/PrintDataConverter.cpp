// PrintDataConverter.cpp — the OPOS print-data translator.
#include "printdata/PrintDataConverter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace krvpd {

namespace {

constexpr uint8_t LF = 0x0A;
constexpr uint8_t VT = 0x0B;
constexpr uint8_t CR = 0x0D;
constexpr uint8_t DLE = 0x10;
constexpr uint8_t DC4 = 0x14;
constexpr uint8_t ESC = 0x1B;
constexpr uint8_t SP = 0x20;

constexpr uint8_t kModeFontB = 0x01;
constexpr uint8_t kModeBold = 0x08;
constexpr uint8_t kModeDoubleHeight = 0x10;
constexpr uint8_t kModeDoubleWidth = 0x20;
constexpr uint8_t kModeUnderline = 0x80;
constexpr int kFontC = 0x43;

constexpr int kLineBufferSize = 128;

inline bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
inline bool IsLower(uint8_t c) { return c >= 'a' && c <= 'z'; }
inline bool IsUpper(uint8_t c) { return c >= 'A' && c <= 'Z'; }

// Code pages that make ThaiMarkers and ApplyPrintState treat the printer as Thai.
bool IsThaiPage(int codePage) {
  return codePage == 23 || codePage == 31 || codePage == 34 || codePage == 35 || codePage == 39;
}

bool IsDoubleByteSet(int characterSet) {
  return characterSet == 932 || characterSet == 936 || characterSet == 949 || characterSet == 950;
}

// Lead bytes of a two-byte character: 81..9F and E0..FC for 932, 81..FE for every other set.
bool IsLeadByte(int characterSet, uint8_t b) {
  if (characterSet == 932) return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
  return b >= 0x81 && b <= 0xFE;
}

// OPOS alignment code (-1, -2, -3, or its one-byte form 255, 254, 253) to the ESC a value.
int AlignFromOpos(int code) {
  // Both forms are accepted: 254 becomes −2 and maps to 1, 253 becomes −3 and maps to 2. Anything
  // else, including −1, maps to 0.
  if (code > 127 && code < 256) code -= 256;
  switch (code) {
    case -2: return 1;
    case -3: return 2;
    default: return 0;
  }
}

// Reads decimal digits at text[pos], saturating; advances pos.
int ReadNumber(const uint8_t* text, size_t length, size_t& pos, bool* any = nullptr) {
  // Saturation check: n × 10 + d is taken only if it cannot exceed kMaxEscNumber, otherwise n
  // sticks at kMaxEscNumber. The digits are still consumed, so pos ends behind them. With no
  // digits, 0 is returned and *any is false.
  int n = 0;
  bool seen = false;
  while (pos < length && IsDigit(text[pos])) {
    const int d = text[pos] - '0';
    n = (n > (kMaxEscNumber - d) / 10) ? kMaxEscNumber : n * 10 + d;
    seen = true;
    ++pos;
  }
  if (any != nullptr) *any = seen;
  return n;
}

}  // namespace

// pos is at the ESC. The shape read is an optional '!', digits, up to two lower-case letters and
// one command byte. For example, ESC|2C gives number 2, command 'C' and length 4. Two letters not
// followed by an upper-case byte are invalid but complete. Running out of text before the command
// gives valid but incomplete, with a length reaching the end.
CEscSequence ParseEscSequence(const uint8_t* text, size_t length, size_t pos) {
  CEscSequence seq;
  size_t p = pos + 2;  // behind ESC |
  if (p < length && text[p] == '!') {
    seq.m_bOff = true;
    ++p;
  }
  seq.m_nNumber = ReadNumber(text, length, p, &seq.m_bHasNumber);
  while (seq.m_nLetters < 2 && p < length && IsLower(text[p])) {
    seq.m_letters[seq.m_nLetters++] = static_cast<char>(text[p]);
    ++p;
  }
  if (seq.m_nLetters == 2 && (p >= length || !IsUpper(text[p]))) {
    seq.m_bValid = false;
    seq.m_bComplete = true;
    return seq;
  }
  seq.m_bValid = true;
  if (p >= length) {
    seq.m_bComplete = false;
    seq.m_nLength = length - pos;
    return seq;
  }
  seq.m_bComplete = true;
  seq.m_command = text[p];
  seq.m_nLength = p + 1 - pos;
  return seq;
}

// Rounded conversion to dots. For example, 1440 twips gives (1440 × 208 + 720) / 1440 = 208 dots,
// and 100 (0.01 mm) gives 22070 / 2540 = 8 dots.
long long MapModeToDots(int mapMode, long long value) {
  switch (mapMode) {
    case 2: return (value * 208 + 720) / 1440;   // twips
    case 3: return (value * 208 + 500) / 1000;   // 0.001 inch
    case 4: return (value * 208 + 1270) / 2540;  // 0.01 mm
    default: return value;                       // dots
  }
}

// A byte the walk prints as it stands: none of the markers and control bytes it acts on.
constexpr bool IsPlainTextByte(uint8_t b) {
  return b >= 0x20 || !(b == kMarkLineStart || b == kMarkThaiLine || b == kMarkThaiUpper || b == kMarkThaiLower ||
                        b == LF || b == VT || b == CR || b == ESC || b == DLE);
}

struct PlainTextBytes {
  bool plain[256] = {};
  constexpr PlainTextBytes() {
    for (unsigned b = 0; b < 256; ++b) plain[b] = IsPlainTextByte(static_cast<uint8_t>(b));
  }
};
// A lookup table filled at compile time, so the byte-by-byte scan in PlainTextEnd is one array
// read per byte.
constexpr PlainTextBytes kPlainText;

// The end of the plain text run from text[i]. Eight bytes without a byte below 20 (where all
// the bytes the walk acts on lie) are passed at once.
size_t PlainTextEnd(const uint8_t* text, size_t i, size_t len) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  for (;;) {
    while (i + 8 <= len) {
      uint64_t x;
      std::memcpy(&x, text + i, 8);
      // The test is nonzero exactly when some byte of the eight is below 20. When it fires, the
      // bytes are checked one by one; if none of them is a byte the walk acts on, the fast loop
      // resumes after them.
      if (((x - kOnes * 0x20) & ~x & (kOnes * 0x80)) != 0) break;
      i += 8;
    }
    const size_t stop = std::min(len, i + 8);
    for (; i < stop; ++i)
      if (!kPlainText.plain[text[i]]) return i;
    if (i >= len) return len;
  }
}

// --- one conversion --------------------------------------------------------------------------------
struct CPrintDataConverter::Walk {
  enum class Flushed { Empty, Blank, Text };

  // printHead holds only for unrotated text; rotated text never defers line feeds.
  Walk(CPrintDataConverter& c, const uint8_t* t, size_t n, bool rot)
      : conv(c), cfg(c.m_settings.Config()), st(c.m_settings.State()), cmd(CommandRoom(n)), line(kLineBufferSize),
        text(t), len(n), rotated(rot), printHead(cfg.m_bPrintHead && !rot) {}

  // Room for the text and its commands at once: the command buffer then rarely grows (each
  // growth allocates, copies and wipes the old buffer).
  static uint32_t CommandRoom(size_t length) {
    return static_cast<uint32_t>(std::min<size_t>(length + length / 4 + 256, 0x10000000u));
  }

  CPrintDataConverter& conv;
  const CPrintDataConfig& cfg;
  CPrintDataState& st;
  COPOSCommand cmd;
  CKRVQueue line;
  const uint8_t* text;
  size_t len;
  size_t i = 0;
  bool rotated;
  bool printHead;

  // startMode is the mode a conversion starts from, with the font B bit when FontBActive. mode is
  // the mode wanted for the next text, and lastMode the mode last sent. Resend sends mode only
  // when the two differ.
  uint8_t startMode = 0;
  uint8_t mode = 0;
  uint8_t lastMode = 0;
  uint8_t size = 0;
  bool resendSize = false;
  bool textSinceLineFeed = false;  // PRINTHEAD: non-blank text went out since the last line feed

  bool ThaiMarkers() const { return !cfg.m_bThaiFw && IsThaiPage(cfg.m_nPrinterCodePage); }
  // Whether the step at text[j] (or the end of the walk) flushes the line before it appends
  // anything to the commands.
  bool FlushesFirst(size_t j) const {
    if (j >= len) return true;
    switch (text[j]) {
      case kMarkLineStart:
      case kMarkThaiLine:
      case LF:
      case CR:
      case ESC:
        return true;
      case kMarkThaiUpper:
        return ThaiMarkers();
      default:
        return false;  // 09, VT and DLE send commands ahead of the buffered text
    }
  }
  bool TwoColorColumnKind() const { return cfg.m_nTwoColorKind == 1 || cfg.m_nTwoColorKind == 3; }
  // Line spacing is sent doubled and clamped to a byte: 30 gives 60, and 200 gives 255.
  int SpacingUnits() const { return std::clamp(st.m_nLineSpacing * 2, 0, 255); }
  void Fail(int code) { st.m_nResultCode = code; }

  void Run();
  Flushed Flush();
  void SendMode();
  void Resend();
  void TextByte(uint8_t b);
  void OnLineFeed();
  void OnCarriageReturn();
  void OnEscape();
  void Alignment(const CEscSequence& seq);
  void Character(const CEscSequence& seq);
  void Feed(const CEscSequence& seq);
  void Logo(const CEscSequence& seq);
  void Normal();
  void Bitmap(int n);
  void Cut(const CEscSequence& seq);
  void FeedCutLines();
  void CutPause();
  void Barcode(int n);
  void Font(int n);
  void FeedDotsSplit(long long units);
  void FeedLinesSplit(long long lines);
};

// Returns what the flush did so that line feeds can tell a blank line from a printed one. Under
// PRINTHEAD a line of only spaces is dropped (Blank), and only real text marks textSinceLineFeed.
CPrintDataConverter::Walk::Flushed CPrintDataConverter::Walk::Flush() {
  if (line.IsEmpty()) return Flushed::Empty;
  Flushed result = Flushed::Text;
  if (printHead) {
    result = conv.FlushDeferredLines(cmd, line) ? Flushed::Text : Flushed::Blank;
    if (result == Flushed::Text) textSinceLineFeed = true;
  } else {
    cmd.AppendQueue(line);
  }
  line.Clear();
  return result;
}

void CPrintDataConverter::Walk::SendMode() {
  cmd.SetPrintMode(mode);
  if (st.m_bFontC && (mode & kModeFontB)) cmd.SetFontC(kFontC);
  lastMode = mode;
}

// A size set by ESC|hC or ESC|vC is sent again before the next text, since the text follows later
// commands.
void CPrintDataConverter::Walk::Resend() {
  if (mode != lastMode) SendMode();
  if (resendSize) {
    cmd.SetCharSize(size);
    resendSize = false;
  }
}

void CPrintDataConverter::Walk::TextByte(uint8_t b) {
  Resend();
  CKRVDeviceLanguage::AppendGrowing(line, &b, 1);
}

// Under PRINTHEAD, a feed after a blank or empty line is only counted. FlushDeferredLines emits
// the counted feeds before the next non-blank line, and Cut discards them, so blank lines before a
// cut never feed paper.
void CPrintDataConverter::Walk::OnLineFeed() {
  ++i;
  const Flushed flushed = Flush();
  if (printHead) {
    const bool blank = flushed == Flushed::Blank || (flushed == Flushed::Empty && !textSinceLineFeed);
    textSinceLineFeed = false;
    if (blank) {
      ++st.m_nDeferredLineFeeds;
      return;
    }
  }
  Resend();
  if (rotated) {
    // Rotated text feeds 30 units instead of a line feed.
    cmd.FeedDots(30);
  } else {
    cmd.LineFeed();
  }
}

void CPrintDataConverter::Walk::OnCarriageReturn() {
  ++i;
  const Flushed flushed = Flush();
  // Under PRINTHEAD, a CR after a blank line is counted like a line feed, and a directly following
  // LF is consumed with it so that CR LF counts once.
  if (printHead && (flushed == Flushed::Blank || (flushed == Flushed::Empty && !textSinceLineFeed))) {
    ++st.m_nDeferredLineFeeds;
    textSinceLineFeed = false;
    if (i < len && text[i] == LF) ++i;
    return;
  }
  Resend();
  cmd.CarriageReturn();
  // Auto line feed is added only when the CR is not already followed by an LF, so CR LF never
  // feeds twice.
  if (cfg.m_bAutoLf && (i >= len || text[i] != LF)) {
    conv.Log("Add AUTOLineFeed");
    if (rotated) {
      cmd.FeedDots(30);
    } else {
      cmd.LineFeed();
    }
    textSinceLineFeed = false;
  }
}

void CPrintDataConverter::Walk::Run() {
  while (i < len) {
    const uint8_t b = text[i];
    // Rotated text knows only LF, CR and ESC| sequences; markers, VT, DLE and the other ESC forms
    // print as text.
    if (rotated) {
      if (b == LF) {
        OnLineFeed();
      } else if (b == CR) {
        OnCarriageReturn();
      } else if (b == ESC) {
        Flush();
        if (i + 1 < len && text[i + 1] == '|') {
          OnEscape();
        } else {
          TextByte(b);
          ++i;
        }
      } else {
        TextByte(b);
        ++i;
      }
      continue;
    }
    switch (b) {
      case kMarkLineStart:
        Flush();
        // kMarkLineStart is put in by WrapLeftMargin at each line start; here it becomes a move to
        // the left margin.
        if (cfg.m_nLeftMargin > 0) cmd.SetAbsolutePosition(cfg.m_nLeftMargin);
        ++i;
        break;
      case kMarkThaiLine:
        Flush();
        Resend();
        if (cfg.m_bThaiFw) {
          cmd.LineFeed();
        } else {
          cmd.FeedDots(5);
          cmd.SetAbsolutePosition(0);
        }
        ++i;
        break;
      case kMarkThaiUpper:
        if (ThaiMarkers()) {
          Flush();
          cmd.FeedDots(5);
        } else {
          TextByte(b);
        }
        ++i;
        break;
      case kMarkThaiLower:
        if (ThaiMarkers()) {
          cmd.FeedDots(8);
        } else {
          TextByte(b);
        }
        ++i;
        break;
      case LF:
        OnLineFeed();
        break;
      case VT:
        // Thai firmware markers go out at once, ahead of the buffered text.
        if (i + 2 < len && text[i + 1] == VT && text[i + 2] >= 1 && text[i + 2] <= 3) {
          cmd.AppendRaw(text + i, 3);
          i += 3;
        } else {
          cmd.AppendRaw(text + i, 1);
          ++i;
        }
        break;
      case CR:
        OnCarriageReturn();
        break;
      case ESC:
        // ESC R n goes into the line rather than the commands, so it stays in order with the text
        // around it.
        if (i + 2 < len && text[i + 1] == 'R') {
          Flush();
          CKRVDeviceLanguage::AppendGrowing(line, text + i, 3);
          i += 3;
        } else if (cfg.m_bIgnoreEscT && !st.m_bOwnCodePageCommands && i + 2 < len && text[i + 1] == 't') {
          Flush();
          i += 3;
        } else if (i + 1 < len && text[i + 1] == '|') {
          Flush();
          OnEscape();
        } else {
          Flush();
          TextByte(b);
          ++i;
        }
        break;
      case DLE:
        // DLE DC4 with a third byte other than 1 sends the pending mode and skips two bytes; the
        // third byte is handled by the loop as any other byte.
        if (i + 2 < len && text[i + 1] == DC4 && text[i + 2] != 1) {
          Resend();
          i += 2;  // the byte behind is handled on its own
        } else {
          TextByte(b);
          ++i;
        }
        break;
      default: {
        // A run of plain text goes into the line at once: the mode and size are sent before
        // its first byte, as before every text byte.
        const size_t j = PlainTextEnd(text, i + 1, len);
        Resend();
        if (line.IsEmpty() && !printHead && FlushesFirst(j)) {
          // The byte behind the run flushes the line before it sends anything: the run goes
          // straight to the commands, where that flush would put it.
          cmd.AppendRaw(text + i, static_cast<uint32_t>(j - i));
        } else {
          CKRVDeviceLanguage::AppendGrowing(line, text + i, static_cast<uint32_t>(j - i));
        }
        i = j;
        break;
      }
    }
  }
}

// An invalid sequence outputs its ESC as text, and the walk goes on from the '|', which then
// prints. An incomplete one ends the walk with a failure, since its command byte never came.
void CPrintDataConverter::Walk::OnEscape() {
  const CEscSequence seq = ParseEscSequence(text, len, i);
  if (!seq.m_bValid) {
    // Two lower-case letters without a command: the ESC prints as text, the rest follows.
    Fail(kResultFailure);
    TextByte(ESC);
    ++i;
    return;
  }
  if (!seq.m_bComplete) {
    Fail(kResultFailure);
    i = len;
    return;
  }
  i += seq.m_nLength;
  switch (seq.m_command) {
    case 'A': Alignment(seq); break;
    case 'B': Bitmap(seq.m_nNumber); break;
    case 'C': Character(seq); break;
    case 'E': {
      // ESC|nE passes the next n bytes on raw, limited to the bytes left, so a too-large n takes
      // the rest of the text.
      const size_t take = std::min<size_t>(static_cast<size_t>(seq.m_nNumber), len - i);
      if (take > 0) cmd.AppendRaw(text + i, static_cast<uint32_t>(take));
      i += take;
      break;
    }
    case 'F': Feed(seq); break;
    case 'L': Logo(seq); break;
    case 'N': Normal(); break;
    case 'P': Cut(seq); break;
    case 'R': Barcode(seq.m_nNumber); break;
    case 'T':
      if (seq.m_nLetters == 1 && seq.m_letters[0] == 'f' && seq.m_nNumber <= 2) {
        Font(seq.m_nNumber);
      } else {
        Fail(kResultIllegal);
      }
      break;
    default:
      Fail(kResultFailure);
      break;
  }
}

void CPrintDataConverter::Walk::Alignment(const CEscSequence& seq) {
  if (seq.m_nLetters != 1) {
    Fail(kResultFailure);
    return;
  }
  switch (seq.m_letters[0]) {
    case 'c':
      cmd.SetAlign(1);
      st.m_alignment = kRememberCentre;
      break;
    case 'l':
      cmd.SetAlign(0);
      st.m_alignment = kRememberLeft;
      break;
    case 'r':
      cmd.SetAlign(2);
      st.m_alignment = kRememberRight;
      break;
    default:
      Fail(kResultFailure);
      return;
  }
  if (seq.m_bHasNumber) Fail(kResultFailure);
}

void CPrintDataConverter::Walk::Character(const CEscSequence& seq) {
  const int n = seq.m_nNumber;
  // ESC|nC: n = 2 sets double width, 3 double height and 4 both, while 1 clears both; other values
  // are illegal.
  if (seq.m_nLetters == 0) {
    if (n < 1 || n > 4) {
      Fail(kResultIllegal);
      return;
    }
    mode &= static_cast<uint8_t>(~(kModeDoubleHeight | kModeDoubleWidth));
    if (n == 2 || n == 4) mode |= kModeDoubleWidth;
    if (n == 3 || n == 4) mode |= kModeDoubleHeight;
    if (mode != lastMode) SendMode();
    return;
  }
  const char first = seq.m_letters[0];
  const char second = seq.m_letters[1];
  if (first == 'f' || first == 'i' || first == 's' || first == 't') {
    Fail(kResultIllegal);
    return;
  }
  // Bold and underline are sent at once, and mode and lastMode are both updated, so Resend does
  // not repeat them. ESC|bC takes effect only without a number (n is 0 then).
  if (first == 'b' && second == 0) {
    if (seq.m_bOff) {
      if (mode & kModeBold) {
        mode &= static_cast<uint8_t>(~kModeBold);
        lastMode &= static_cast<uint8_t>(~kModeBold);
        cmd.SetBold(0);
      }
    } else if (n == 0 && !(mode & kModeBold)) {
      mode |= kModeBold;
      lastMode |= kModeBold;
      cmd.SetBold(1);
    }
    return;
  }
  if (first == 'u' && second == 0) {
    if (seq.m_bOff) {
      if (mode & kModeUnderline) {
        mode &= static_cast<uint8_t>(~kModeUnderline);
        lastMode &= static_cast<uint8_t>(~kModeUnderline);
        cmd.SetUnderline(0);
      }
    } else if (n > 4) {
      Fail(kResultIllegal);
    } else if (!(mode & kModeUnderline)) {
      mode |= kModeUnderline;
      lastMode |= kModeUnderline;
      cmd.SetUnderline(1);
    }
    return;
  }
  if (first == 'r' && second == 0) {
    if (cfg.m_bCapRecColor) {
      st.m_bColorSelected = true;
      if (cfg.m_nTwoColorKind == 2) {
        cmd.SetCharColor(0x32);
      } else if (TwoColorColumnKind()) {
        cmd.SetPrintColor(1);
      }
    }
    return;
  }
  if (first == 'r' && second == 'v') {
    cmd.SetReverse(seq.m_bOff ? 0 : 1);
    st.m_bReverse = !seq.m_bOff;
    return;
  }
  if ((first == 'h' || first == 'v') && second == 0) {
    if (n < 1 || n > 8) {
      Fail(kResultIllegal);
      return;
    }
    // On kind 1 printers the size becomes the double width or height flag of the print mode,
    // whatever n is.
    if (cfg.m_nTwoColorKind == 1) {
      mode |= (first == 'h') ? kModeDoubleWidth : kModeDoubleHeight;
      SendMode();
      return;
    }
    // The width factor goes into the high nibble and the height into the low nibble, both less
    // one. For example, ESC|3hC then ESC|2vC gives 0x21.
    if (first == 'h') {
      size = static_cast<uint8_t>((size & 0x0F) | ((n - 1) << 4));
    } else {
      size = static_cast<uint8_t>((size & 0xF0) | (n - 1));
    }
    cmd.SetCharSize(size);
    resendSize = true;
    return;
  }
  if (first == 'r') return;  // other colour-family sequences are ignored
  Fail(kResultFailure);
}

// Feeds are split into steps of at most 255 after capping at kMaxFeedUnits. For example, 600 units
// go out as 255, 255, 90.
void CPrintDataConverter::Walk::FeedDotsSplit(long long units) {
  units = std::min<long long>(units, kMaxFeedUnits);
  while (units > 255) {
    cmd.FeedDots(255);
    units -= 255;
  }
  if (units > 0) cmd.FeedDots(static_cast<int>(units));
}

void CPrintDataConverter::Walk::FeedLinesSplit(long long lines) {
  lines = std::min<long long>(lines, kMaxFeedUnits);
  while (lines > 255) {
    cmd.FeedLines(255);
    lines -= 255;
  }
  if (lines > 0) cmd.FeedLines(static_cast<int>(lines));
}

void CPrintDataConverter::Walk::Feed(const CEscSequence& seq) {
  // A missing or zero count feeds one. For example, ESC|100uF in map mode 4 is 8 dots, so 16 feed
  // units.
  const long long n = std::max(seq.m_nNumber, 1);
  if (seq.m_nLetters == 1 && seq.m_letters[0] == 'l') {
    FeedLinesSplit(n);
  } else if (seq.m_nLetters == 1 && seq.m_letters[0] == 'u') {
    FeedDotsSplit(MapModeToDots(cfg.m_nMapMode, n) * 2);  // the feed unit is half a dot
  } else {
    Fail(kResultFailure);
  }
}

void CPrintDataConverter::Walk::Logo(const CEscSequence& seq) {
  if (seq.m_nLetters != 1 || (seq.m_letters[0] != 't' && seq.m_letters[0] != 'b') || seq.m_bHasNumber) {
    Fail(kResultFailure);
    return;
  }
  // A logo naming a logo would print itself again and again: inside a logo it does nothing.
  if (conv.m_nLogoDepth > 0) return;
  const XStringA& logo = seq.m_letters[0] == 't' ? cfg.m_topLogoText : cfg.m_bottomLogoText;
  if (logo.IsEmpty()) return;
  // The logo is print data: its escape sequences (a stored bitmap, alignment, ...) become
  // printer commands. A failure inside it is the call's failure.
  const int before = st.m_nResultCode;
  CKRVQueue converted;
  ++conv.m_nLogoDepth;
  const int rc = conv.Convert(reinterpret_cast<const uint8_t*>(logo.GetBuffer()),
                              static_cast<size_t>(logo.GetByteLength()), converted, rotated);
  --conv.m_nLogoDepth;
  st.m_nResultCode = rc != kResultSuccess ? rc : before;
  if (!converted.IsEmpty()) cmd.AppendQueue(converted);
}

// ESC|N goes back to the state at the start of the conversion: the alignment and colour of
// ApplyPrintState, the start mode, size 0 and no reverse.
void CPrintDataConverter::Walk::Normal() {
  conv.ApplyPrintState(cmd);
  mode = startMode;
  lastMode = startMode;
  size = 0;
  if (st.m_bReverse) {
    cmd.SetReverse(0);
    st.m_bReverse = false;
  }
}

void CPrintDataConverter::Walk::Bitmap(int n) {
  // Under PRINTHEAD, stored bitmaps are not printed here.
  if (printHead) return;
  CStoredBitmap bitmap;
  // n must be a slot number. A missing bitmap is allowed only when NV images are used, since the
  // printer then holds the image under the key 0x20, 0x20 + n.
  const bool inRange = n >= 1 && n <= kBitmapSlots;
  const bool stored = inRange && conv.m_settings.GetStoredBitmap(n, bitmap);
  if (!inRange || (!stored && !cfg.m_bUseNVImage)) {
    Fail(kResultFailure);
    return;
  }
  if (n == 1 && cfg.m_bBitmap1Downloaded && stored) {
    if (bitmap.m_pCommands) cmd.AppendQueue(*bitmap.m_pCommands);
    cmd.PrintDownloadImage(0);
  } else if (cfg.m_bUseNVImage) {
    cmd.SetAlign(AlignFromOpos(cfg.m_nNVImageAlignment));
    if (stored && bitmap.m_pCommands) cmd.AppendQueue(*bitmap.m_pCommands);
    cmd.PrintNvGraphics(0x20, static_cast<uint8_t>(0x20 + n));
  } else {
    if (bitmap.m_pCommands) cmd.AppendQueue(*bitmap.m_pCommands);
    if (bitmap.m_pImage) cmd.AppendQueue(*bitmap.m_pImage);
  }
  // Every bitmap path leaves the alignment left, and on column-colour printers it sends the line
  // spacing again.
  cmd.SetAlign(0);
  st.m_alignment = kRememberLeft;
  if (TwoColorColumnKind()) cmd.SetLineSpacing(SpacingUnits());
}

void CPrintDataConverter::Walk::FeedCutLines() {
  if (cfg.m_nFeedCut <= 0) return;
  conv.LogFeedCut();
  for (int k = 0; k < cfg.m_nFeedCut; ++k) cmd.LineFeed();
}

void CPrintDataConverter::Walk::CutPause() {
  const uint64_t now = conv.m_settings.TickMs();
  // The release bytes go out only when more than m_nPauseTime ms have passed since the last ones.
  // For example, with a pause of 1000, last 5000 and now 5800, only the form feed is sent.
  if (now - st.m_qwLastPauseTick > static_cast<uint64_t>(std::max(cfg.m_nPauseTime, 0))) {
    static const uint8_t kRelease[] = {0x10, 0x05, 0x08, 0x01};
    cmd.AppendRaw(kRelease, sizeof kRelease);
    conv.Log("Add CutPause releaseCommand");
    st.m_qwLastPauseTick = now;
  }
  cmd.FormFeed();
  conv.Log("Cut Pause");
}

void CPrintDataConverter::Walk::Cut(const CEscSequence& seq) {
  const bool feedCut = seq.m_nLetters == 1 && seq.m_letters[0] == 'f';
  // Only ESC|P or ESC|fP is accepted, with at most 100 as the number, and only when the printer
  // can cut or pause.
  if ((seq.m_nLetters > 0 && !feedCut) || seq.m_nNumber > 100) {
    Fail(kResultFailure);
    return;
  }
  if (!cfg.m_bCapRecPapercut && !cfg.m_bCutPause) {
    Fail(kResultFailure);
    return;
  }
  // Rotated text prints no logos and keeps no deferred feeds; it only feeds and cuts.
  if (rotated) {
    FeedCutLines();
    if (feedCut || (!cfg.m_bCutPause && cfg.m_nCapRecMarkFeed == 1)) {
      cmd.FeedAndCut(0);
    } else if (cfg.m_bCutPause) {
      CutPause();
    } else {
      cmd.PartialCut();
    }
    return;
  }
  // Order for a feed cut: feed lines, bottom logo, cut, then the top logo of the next receipt
  // unless it is printed immediately.
  if (feedCut) {
    FeedCutLines();
    if (st.m_bBottomLogoPending) {
      conv.AppendLogo(cmd, cfg.m_bottomLogo);
      st.m_bBottomLogoPending = false;
    }
    cmd.FeedAndCut(0);
    if (st.m_bTopLogoPending && !cfg.m_bPrintLogoImmediately) {
      conv.AppendLogo(cmd, cfg.m_topLogo);
      st.m_bTopLogoPending = false;
    }
    if (cfg.m_bPresenter) cmd.Eject(cfg.m_bFullEject ? 1 : 0);
  } else {
    if (printHead) {
      // Under PRINTHEAD the counted blank lines are dropped. Paper is fed by the head distance
      // less its offset, then bitmap 1 prints, if stored, ahead of the cut.
      st.m_nDeferredLineFeeds = 0;
      if (cfg.m_nHeadDistance > cfg.m_nHeadOffset) {
        FeedDotsSplit(static_cast<long long>(cfg.m_nHeadDistance) - cfg.m_nHeadOffset);
      }
      CStoredBitmap bitmap;
      if (conv.m_settings.GetStoredBitmap(1, bitmap)) {
        if (bitmap.m_pCommands) cmd.AppendQueue(*bitmap.m_pCommands);
        if (bitmap.m_pImage) cmd.AppendQueue(*bitmap.m_pImage);
      }
      cmd.SetAlign(0);
      st.m_alignment = kRememberLeft;
      if (TwoColorColumnKind()) cmd.SetLineSpacing(SpacingUnits());
    } else {
      FeedCutLines();
    }
    if (cfg.m_bCutPause) {
      CutPause();
    } else if (cfg.m_nCapRecMarkFeed == 1) {
      if (cfg.m_bBlackMarkModel) {
        if (cfg.m_bBlackMarkMode) {
          cmd.FormFeed();
        } else {
          cmd.PartialCut();
        }
        if (cfg.m_bPresenter) cmd.Eject(cfg.m_bFullEject ? 1 : 0);
      } else {
        cmd.FeedAndCut(0);
      }
    } else {
      if (st.m_bBottomLogoPending) {
        conv.AppendLogo(cmd, cfg.m_bottomLogo);
        st.m_bBottomLogoPending = false;
        for (int k = 0; k < cfg.m_nRecLinesToPaperCut; ++k) cmd.LineFeed();
      }
      cmd.PartialCut();
      if (st.m_bTopLogoPending && !cfg.m_bPrintLogoImmediately) {
        conv.AppendLogo(cmd, cfg.m_topLogo);
        st.m_bTopLogoPending = false;
      }
    }
    conv.Log("Cutting");
  }
  // The logos come round again with the next cut (or, printed immediately, the next print).
  if (cfg.m_bottomLogo.m_bConfigured) st.m_bBottomLogoPending = true;
  if (cfg.m_topLogo.m_bConfigured) st.m_bTopLogoPending = true;
}

void CPrintDataConverter::Walk::Barcode(int n) {
  // The n bytes behind ESC|nR are the barcode block, clamped to the bytes left, and the walk goes
  // on behind them.
  const size_t blockLength = std::min<size_t>(static_cast<size_t>(std::max(n, 0)), len - i);
  const uint8_t* block = text + i;
  i += blockLength;

  CBarcodeRequest request;
  request.m_bMobile = cfg.m_bRecMobile;
  request.m_nRecLineChars = st.m_nRecLineChars;
  request.m_nFontAChars = cfg.m_nFontAChars;
  request.m_nLineWidth = cfg.m_nRecLineWidth;
  request.m_bPageMode = st.m_bPageMode;
  size_t j = 0;
  // The block is read as key and value pairs. For example, s104h50w2a-2d12345e gives symbology
  // 104, height 50, width 2, alignment −2 and data 12345. The trailing 'e' is cut off the data.
  while (j < blockLength) {
    const uint8_t key = block[j++];
    switch (key) {
      case 's': request.m_nSymbology = ReadNumber(block, blockLength, j); break;
      case 'h': request.m_nHeight = ReadNumber(block, blockLength, j); break;
      case 'w': request.m_nWidth = ReadNumber(block, blockLength, j); break;
      case 'a':
      case 't':
        if (j < blockLength && block[j] == '-') {
          ++j;
          const int value = -ReadNumber(block, blockLength, j);
          (key == 'a' ? request.m_nAlignment : request.m_nTextPosition) = value;
        } else {
          ++j;  // any other form is skipped with its next character
        }
        break;
      case 'd': {
        size_t end = blockLength;
        if (end > j && block[end - 1] == 'e') --end;
        request.m_pData = block + j;
        request.m_nDataLength = static_cast<uint32_t>(end - j);
        j = blockLength;
        break;
      }
      case 'e': j = blockLength; break;
      default: break;
    }
  }
  // When MakeBarcode returns false, only the alignment of the request is sent.
  if (!conv.m_settings.MakeBarcode(request, cmd.GetQueue())) cmd.SetAlign(AlignFromOpos(request.m_nAlignment));
}

void CPrintDataConverter::Walk::Font(int n) {
  switch (n) {
    case 0:
      st.m_nRecLineChars = cfg.m_nFontAChars;
      st.m_bFontC = false;
      cmd.SetPrintMode(0);
      lastMode = 0;
      st.m_nLineHeight = cfg.m_nFontAHeight;
      st.m_nLineSpacing = cfg.m_nDefaultSpacing;
      break;
    case 1:
      st.m_nRecLineChars = cfg.m_nFontBChars;
      st.m_bFontC = false;
      cmd.SetPrintMode(kModeFontB);
      lastMode = kModeFontB;
      st.m_nLineHeight = cfg.m_nFontBHeight;
      st.m_nLineSpacing = cfg.m_nFontBHeight + 4;
      break;
    default:
      st.m_nRecLineChars = cfg.m_nFontBChars;
      st.m_bFontC = true;
      cmd.SetFontC(kFontC);
      st.m_nLineHeight = cfg.m_nFontAHeight;
      st.m_nLineSpacing = cfg.m_nDefaultSpacing;
      break;
  }
  // The font B bit of mode follows FontBActive, which reads the line characters just set, so mode
  // and lastMode agree for font B.
  mode = static_cast<uint8_t>((mode & ~kModeFontB) | (conv.FontBActive() ? kModeFontB : 0));
  st.m_bLineSpacingChanged = true;
  conv.m_settings.OnLineMetricsChanged();
}

// --- the converter ---------------------------------------------------------------------------------------
bool CPrintDataConverter::FontBActive() {
  // Font B counts as active when the receipt line holds more characters than font A allows, or
  // when the config reports font B.
  const CPrintDataConfig& cfg = m_settings.Config();
  return cfg.m_nFontAChars < m_settings.State().m_nRecLineChars || cfg.m_bFontBReported;
}

void CPrintDataConverter::Log(const char* line) {
  if (m_settings.LogEnabled()) m_settings.Log(XStringW::FromUtf8(line));
}

void CPrintDataConverter::LogFeedCut() {
  if (m_settings.LogEnabled()) m_settings.Log(XStringW::Formatted("m_nFeedCut=%d", m_settings.Config().m_nFeedCut));
}

int CPrintDataConverter::ConvertPrintData(const char* text, CKRVQueue& out) {
  size_t n = 0;
  // A null pointer is converted as empty text.
  if (text != nullptr)
    while (text[n] != 0) ++n;
  return Convert(reinterpret_cast<const uint8_t*>(text), n, out, false);
}

int CPrintDataConverter::ConvertPrintData(const XStringA& text, CKRVQueue& out) {
  return Convert(reinterpret_cast<const uint8_t*>(text.GetBuffer()), static_cast<size_t>(text.GetByteLength()), out,
                 false);
}

int CPrintDataConverter::ConvertPrintData(const uint8_t* text, size_t length, CKRVQueue& out) {
  return Convert(text, length, out, false);
}

int CPrintDataConverter::ConvertRotatedData(const char* text, CKRVQueue& out) {
  size_t n = 0;
  if (text != nullptr)
    while (text[n] != 0) ++n;
  return Convert(reinterpret_cast<const uint8_t*>(text), n, out, true);
}

int CPrintDataConverter::ConvertRotatedData(const uint8_t* text, size_t length, CKRVQueue& out) {
  return Convert(text, length, out, true);
}

// Entry for every conversion. The text is wrapped to the left margin first (unrotated only), then
// the remembered print state is sent, the walk runs, the last line is flushed and reverse printing
// is turned off.
int CPrintDataConverter::Convert(const uint8_t* text, size_t length, CKRVQueue& out, bool rotated) {
  const CPrintDataConfig& cfg = m_settings.Config();
  CPrintDataState& st = m_settings.State();
  if (text == nullptr) length = 0;

  XStringA wrapped;
  if (!rotated && cfg.m_nLeftMargin > 0) {
    wrapped = WrapLeftMargin(text, length);
    text = reinterpret_cast<const uint8_t*>(wrapped.GetBuffer());
    length = static_cast<size_t>(wrapped.GetByteLength());
  }

  // This makes ApplyPrintState check the upside-down setting on every conversion.
  st.m_bRotationChanged = true;
  Walk walk(*this, text, length, rotated);
  ApplyPrintState(walk.cmd);
  st.m_nResultCode = kResultSuccess;
  walk.startMode = FontBActive() ? kModeFontB : 0;
  walk.mode = walk.lastMode = walk.startMode;

  walk.Run();

  walk.Flush();
  if (st.m_bReverse) {
    walk.cmd.SetReverse(0);
    st.m_bReverse = false;
  }
  CKRVQueue& built = walk.cmd.GetQueue();
  // Output already in out is kept, and the new commands follow it.
  if (out.IsEmpty()) {
    // Nothing to keep in front: the built buffer becomes the output (no copy; the output's
    // former buffer is wiped and freed).
    out = std::move(built);
  } else {
    CKRVDeviceLanguage::AppendGrowing(out, built.GetData(), built.GetLength());
  }
  // The own-code-page flag is cleared at the end, so it can stop ESC t being dropped only within a
  // single conversion.
  st.m_bOwnCodePageCommands = false;
  return st.m_nResultCode;
}

void CPrintDataConverter::ApplyPrintState(CKRVDeviceLanguage& builder) {
  const CPrintDataConfig& cfg = m_settings.Config();
  CPrintDataState& st = m_settings.State();

  // Only state that differs from what was remembered is sent, and each flag is cleared once its
  // command is built.
  if (st.m_alignment != kRememberLeft) {
    builder.SetAlign(0);
    st.m_alignment = kRememberLeft;
  }
  if (cfg.m_bCapRecColor && st.m_bColorSelected) {
    if (cfg.m_nTwoColorKind == 2) {
      builder.SetCharColor(0x31);
    } else if (cfg.m_nTwoColorKind == 1 || cfg.m_nTwoColorKind == 3) {
      builder.SetPrintColor(0);
    }
    st.m_bColorSelected = false;
  }
  if (st.m_bCodePageChanged) {
    if (cfg.m_nCharacterSet != 997) {
      if (cfg.m_bMultiLang && st.m_bMultiBytePending) {
        if (IsDoubleByteSet(cfg.m_nCharacterSet)) {
          builder.SetMultiByteFont(cfg.m_nPrinterCodePage);
        } else {
          builder.SetMultiByteFont(0);
          builder.SetCodePage(cfg.m_nPrinterCodePage);
        }
        st.m_bMultiBytePending = false;
      } else {
        builder.SetCodePage(cfg.m_nPrinterCodePage);
      }
    }
    st.m_bCodePageChanged = false;
    if (cfg.m_bRecMobile && !cfg.m_bThaiModeExcluded && IsThaiPage(cfg.m_nPrinterCodePage)) {
      builder.SetThaiMode(cfg.m_bThai3Pass ? 0 : (cfg.m_bUniShape ? 2 : 1));
    }
  }
  if (st.m_bInternationalChanged) {
    builder.SetInternationalSet(cfg.m_nInternationalCharSet);
    st.m_bInternationalChanged = false;
  }
  if (cfg.m_bCapRecRotate180 && st.m_bRotationChanged) {
    const int upsideDown = cfg.m_nRotatePrint == kRotate180 ? 1 : 0;
    if (st.m_nUpsideDown != upsideDown) {
      builder.SetUpsideDown(upsideDown);
      st.m_nUpsideDown = upsideDown;
    }
    st.m_bRotationChanged = false;
  }
  const bool fontB = FontBActive();
  builder.SetPrintMode(fontB ? kModeFontB : 0);
  if (st.m_bFontC && fontB) builder.SetFontC(kFontC);
  // The same doubling and 0..255 clamp as SpacingUnits in the walk.
  if (st.m_bLineSpacingChanged) {
    builder.SetLineSpacing(std::clamp(st.m_nLineSpacing * 2, 0, 255));
    st.m_bLineSpacingChanged = false;
  }
  if (!IsThaiPage(cfg.m_nPrinterCodePage) && cfg.m_nCharSpace != 0) builder.SetCharSpacing(cfg.m_nCharSpace);
}

bool CPrintDataConverter::FlushDeferredLines(CKRVDeviceLanguage& builder, const CKRVQueue& line) {
  const uint8_t* bytes = line.GetData();
  const uint32_t n = line.GetLength();
  bool blank = true;
  // A line of only spaces is blank: nothing is sent and the deferred feed count is kept.
  for (uint32_t k = 0; k < n && blank; ++k) blank = bytes[k] == SP;
  if (blank) return false;
  CPrintDataState& st = m_settings.State();
  for (int k = 0; k < st.m_nDeferredLineFeeds; ++k) builder.LineFeed();
  st.m_nDeferredLineFeeds = 0;
  builder.AppendQueue(line);
  return true;
}

void CPrintDataConverter::AppendLogo(CKRVDeviceLanguage& builder, const CLogoConfig& logo) {
  builder.SetAlign(AlignFromOpos(logo.m_nAlignment));
  builder.PrintNvGraphics(logo.m_imageAddress);
  // The alignment remembered in the state is sent again after the logo, mapped through
  // AlignFromOpos.
  builder.SetAlign(AlignFromOpos(m_settings.State().m_alignment));
}

XStringA CPrintDataConverter::WrapLeftMargin(const XStringA& text) {
  return WrapLeftMargin(reinterpret_cast<const uint8_t*>(text.GetBuffer()), static_cast<size_t>(text.GetByteLength()));
}

XStringA CPrintDataConverter::WrapLeftMargin(const uint8_t* text, size_t length) {
  const CPrintDataConfig& cfg = m_settings.Config();
  if (text == nullptr) length = 0;

  const bool fontB = FontBActive();
  const int perLine = fontB ? cfg.m_nFontBChars : cfg.m_nFontAChars;
  const int charWidth = fontB ? cfg.m_nFontBWidth : cfg.m_nFontAWidth;
  const int margin = std::max(cfg.m_nLeftMargin, 0);
  // Without a character width or a usable column the text cannot be wrapped: every line still
  // starts at the margin, and the printer wraps what does not fit.
  const int usable = charWidth > 0 ? perLine - (margin + charWidth - 1) / charWidth : 0;
  const bool wrap = usable >= 1;
  const bool thaiMarkers = !cfg.m_bThaiFw && IsThaiPage(cfg.m_nPrinterCodePage);
  const bool doubleByte = cfg.m_bMultiLang && IsDoubleByteSet(cfg.m_nCharacterSet);

  CKRVQueue out(static_cast<uint32_t>(std::min<size_t>(length + length / 8 + 16, 0x7FFFFFF0u)));
  auto put = [&out](const void* p, size_t n) {
    CKRVDeviceLanguage::AppendGrowing(out, p, static_cast<uint32_t>(n));
  };
  bool lineStart = true;
  auto startLine = [&]() {
    if (lineStart) {
      const uint8_t mark = kMarkLineStart;
      put(&mark, 1);
      lineStart = false;
    }
  };

  int factor = 1;
  int column = 0;
  size_t i = 0;
  while (i < length) {
    const uint8_t b = text[i];
    if (b == LF) {
      startLine();
      put(&b, 1);
      column = 0;
      lineStart = true;
      ++i;
      continue;
    }
    if (b == CR) {
      startLine();
      put(&b, 1);
      ++i;
      continue;
    }
    // Sequences are copied as they stand and take no columns. ESC|B, ESC|F and ESC|P start a new
    // line, and ESC|C and ESC|N change the width factor of the text that follows.
    if (b == ESC && i + 1 < length && text[i + 1] == '|') {
      const CEscSequence seq = ParseEscSequence(text, length, i);
      // An incomplete sequence ends the text: it is copied to the end and wrapping stops.
      if (seq.m_bValid && !seq.m_bComplete) {
        startLine();
        put(text + i, length - i);
        break;
      }
      if (seq.m_bValid) {
        startLine();
        put(text + i, seq.m_nLength);
        i += seq.m_nLength;
        const int n = seq.m_nNumber;
        switch (seq.m_command) {
          case 'B':
          case 'F':
          case 'P':
            lineStart = true;
            column = 0;
            break;
          case 'C':
            if (seq.m_nLetters == 0) {
              if (n == 2 || n == 4) factor = 2;
              if (n == 1 || n == 3) factor = 1;
            } else if (seq.m_nLetters == 1 && seq.m_letters[0] == 'h' && n >= 1 && n <= 8) {
              factor = cfg.m_nTwoColorKind == 1 ? 2 : n;
            }
            break;
          case 'N':
            factor = 1;
            break;
          case 'E':
          case 'R': {
            // Raw bytes and barcode blocks are data, never text to wrap.
            const size_t take = std::min<size_t>(static_cast<size_t>(n), length - i);
            put(text + i, take);
            i += take;
            break;
          }
          default:
            break;
        }
        continue;
      }
      // A malformed sequence: its ESC prints as text.
    }
    // Thai markers restart the column count, as the walk moves to a new line for them.
    if (thaiMarkers && (b == kMarkThaiLine || b == kMarkThaiUpper || b == kMarkThaiLower)) {
      startLine();
      put(&b, 1);
      column = 0;
      ++i;
      continue;
    }
    int columns = factor;
    size_t bytes = 1;
    // A lead byte and its trail take two bytes and twice the factor in columns. A lead byte at the
    // very end counts as one byte.
    if (doubleByte && IsLeadByte(cfg.m_nCharacterSet, b) && i + 1 < length) {
      columns = 2 * factor;
      bytes = 2;
    }
    if (wrap && column > 0 && column + columns > usable) {
      static const uint8_t kSpaces[16] = {SP, SP, SP, SP, SP, SP, SP, SP, SP, SP, SP, SP, SP, SP, SP, SP};
      // The rest of the line is padded with spaces of the current width, then a line feed is
      // added. For example, with factor 2, column 37 and 39 usable, one space is padded.
      int spaces = (usable - column) / factor;
      while (spaces > 0) {
        const int chunk = std::min(spaces, 16);
        put(kSpaces, static_cast<size_t>(chunk));
        spaces -= chunk;
      }
      const uint8_t lf = LF;
      put(&lf, 1);
      column = 0;
      lineStart = true;
    }
    startLine();
    put(text + i, bytes);
    column += columns;
    i += bytes;
  }
  return XStringA(reinterpret_cast<const char*>(out.GetData()), static_cast<int>(out.GetLength()));
}

}  // namespace krvpd
