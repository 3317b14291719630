// KRVDeviceLanguage.cpp — byte sequences of the printer command builders.
#include "printdata/KRVDeviceLanguage.h"

#include <algorithm>

#include "common/KRVLog.h"

namespace {

// These are the command prefixes used in the byte sequences below.
constexpr uint8_t ESC = 0x1B;
constexpr uint8_t GS = 0x1D;
constexpr uint8_t BS = 0x08;   // the maker's own command prefix
constexpr uint8_t US = 0x1F;

// This is the largest value a two-byte parameter can carry; such parameters go out low byte first.
constexpr int kMaxTwoByte = 0xFFFF;

// Lo and Hi split a value into its low and high bytes, so 300 gives 0x2C and 0x01. Bits above 16
// are dropped, so the multi-byte commands check FitsTwoBytes first.
inline uint8_t Lo(int n) { return static_cast<uint8_t>(n & 0xFF); }
inline uint8_t Hi(int n) { return static_cast<uint8_t>((n >> 8) & 0xFF); }
// The test takes long long so that sums such as count + 3 are checked without int overflow;
// negative values fail.
inline bool FitsTwoBytes(long long n) { return n >= 0 && n <= kMaxTwoByte; }

// Converts wide symbol data to the ANSI code page. Returns false when the conversion fails.
bool ToAnsi(const XStringW& data, const char*& bytes, int& count) {
  bytes = data.ToMultiByte(0);
  // A failed conversion yields count 0 and false, and each caller then queues nothing.
  if (bytes == nullptr) {
    count = 0;
    return false;
  }
  // count is taken from the conversion, not from the UTF-16 length of data.
  count = data.GetConvertedLength();
  return true;
}

}  // namespace

namespace krvpd {
// Each key code is the low byte of one UTF-16 unit, so "A1" gives 0x41 and 0x31. A key shorter
// than two units gives 0 for each missing code, and any units after the second are ignored.
void NvKeyCode(const XStringW& key, uint8_t& k1, uint8_t& k2) {
  const int len = key.GetLength();
  k1 = len > 0 ? static_cast<uint8_t>(key.GetAt(0) & 0xFF) : 0;
  k2 = len > 1 ? static_cast<uint8_t>(key.GetAt(1) & 0xFF) : 0;
}
}  // namespace krvpd

CKRVDeviceLanguage::~CKRVDeviceLanguage() = default;  // the queue wipes itself

// Adds n bytes to q, growing it when its capacity is short, and returns what Append returns. It
// returns 0 when nothing is added.
uint32_t CKRVDeviceLanguage::AppendGrowingSlow(CKRVQueue& q, const void* bytes, uint32_t n) {
  if (n == 0) return 0;
  const uint32_t len = q.GetLength();
  // The total length is capped at 0x7FFFFFFF. The test is written as a subtraction so that len + n
  // cannot wrap in 32 bits.
  if (n > 0x7FFFFFFFu - len) {
    KRV_TRACE_ERROR(krvtrace::kGeneralChannel, "queue full: %u + %u bytes", len, n);
    return 0;
  }
  if (q.GetCapacity() - len < n) {
    // The bytes may be the queue's own (a builder appending its own queue): growing moves them.
    const auto src = reinterpret_cast<uintptr_t>(bytes);
    const auto own = reinterpret_cast<uintptr_t>(q.GetData());
    // inside is true only when the source starts within the queue's current bytes. The offset lets
    // the pointer be rebuilt after Grow moves the data.
    const bool inside = own != 0 && src >= own && src - own < len;
    const uintptr_t offset = inside ? src - own : 0;
    // Grow by at least the current length: appends of lines or commands stay amortised O(1).
    q.Grow(std::max(n, len));
    if (inside) bytes = q.GetData() + offset;
  }
  return q.Append(bytes, n);
}

// --- text attributes and layout ---------------------------------------------------------------
#define KRV_PUT(...)                                   \
  do {                                                 \
    const uint8_t cmd_[] = {__VA_ARGS__};              \
    return Put(cmd_, static_cast<uint32_t>(sizeof cmd_)); \
  } while (0)

// Each builder queues a fixed sequence through KRV_PUT and returns Put's result. An int argument
// is cut to its low byte, so SetAlign(258) sends 0x02.
uint32_t CKRVDeviceLanguage::SetAlign(int n) { KRV_PUT(ESC, 0x61, Lo(n)); }
uint32_t CKRVDeviceLanguage::SetLineSpacing(int n) { KRV_PUT(ESC, 0x33, Lo(n)); }
uint32_t CKRVDeviceLanguage::SetPrintMode(int n) { KRV_PUT(ESC, 0x21, Lo(n)); }
uint32_t CKRVDeviceLanguage::SetCharSize(int n) { KRV_PUT(GS, 0x21, Lo(n)); }
uint32_t CKRVDeviceLanguage::SetUnderline(int n) { KRV_PUT(ESC, 0x2D, Lo(n)); }
uint32_t CKRVDeviceLanguage::SetBold(int n) { KRV_PUT(ESC, 0x45, Lo(n)); }
uint32_t CKRVDeviceLanguage::SetReverse(int n) { KRV_PUT(GS, 0x42, Lo(n)); }
uint32_t CKRVDeviceLanguage::SetUpsideDown(int n) { KRV_PUT(ESC, 0x7B, Lo(n)); }
uint32_t CKRVDeviceLanguage::SetCharSpacing(int n) { KRV_PUT(ESC, 0x20, Lo(n)); }
uint32_t CKRVDeviceLanguage::SetPrintColor(int n) { KRV_PUT(ESC, 0x72, Lo(n)); }
// The length bytes 02 00 cover the two bytes that follow them.
uint32_t CKRVDeviceLanguage::SetCharColor(int n) { KRV_PUT(GS, 0x28, 0x4E, 0x02, 0x00, 0x30, Lo(n)); }
uint32_t CKRVDeviceLanguage::SetCodePage(int n) { KRV_PUT(ESC, 0x74, Lo(n)); }
uint32_t CKRVDeviceLanguage::SetInternationalSet(int n) { KRV_PUT(ESC, 0x52, Lo(n)); }
uint32_t CKRVDeviceLanguage::SetMultiByteFont(int n) { KRV_PUT(BS, 0x53, 0x46, Lo(n)); }
uint32_t CKRVDeviceLanguage::SetFontC(int n) { KRV_PUT(BS, 0x4D, 0x00, Lo(n)); }
uint32_t CKRVDeviceLanguage::SetThaiMode(int n) { KRV_PUT(US, US, 0x09, Lo(n)); }

// Only the error is traced; nothing is queued and 0 is returned.
uint32_t CKRVDeviceLanguage::RefusePosition(int n) {
  KRV_TRACE_ERROR(krvtrace::kGeneralChannel, "SetAbsolutePosition: %d does not fit", n);
  return 0;
}

// --- paper movement and cutting -----------------------------------------------------------------
uint32_t CKRVDeviceLanguage::CarriageReturn() { KRV_PUT(0x0D); }
uint32_t CKRVDeviceLanguage::FormFeed() { KRV_PUT(0x0C); }
uint32_t CKRVDeviceLanguage::FeedLines(int n) { KRV_PUT(ESC, 0x64, Lo(n)); }
// The argument is not used, so the three bytes are always the same.
uint32_t CKRVDeviceLanguage::PartialCut(int) { KRV_PUT(GS, 0x56, 0x01); }
uint32_t CKRVDeviceLanguage::FeedAndCut(int n) { KRV_PUT(GS, 0x56, 0x42, Lo(n)); }
// Mode 1 sends 05, and every other mode sends 03.
uint32_t CKRVDeviceLanguage::Eject(int mode) { KRV_PUT(GS, 0x65, static_cast<uint8_t>(mode == 1 ? 0x05 : 0x03), 0x00); }

// --- page mode ----------------------------------------------------------------------------------
uint32_t CKRVDeviceLanguage::SelectPageMode() { KRV_PUT(ESC, 0x4C); }

// All four values must lie in 0–65535, or nothing is queued. Each value goes out low byte first.
uint32_t CKRVDeviceLanguage::SetPageArea(int x, int y, int dx, int dy) {
  if (!FitsTwoBytes(x) || !FitsTwoBytes(y) || !FitsTwoBytes(dx) || !FitsTwoBytes(dy)) {
    KRV_TRACE_ERROR(krvtrace::kGeneralChannel, "SetPageArea: %d,%d,%d,%d does not fit", x, y, dx, dy);
    return 0;
  }
  KRV_PUT(ESC, 0x57, Lo(x), Hi(x), Lo(y), Hi(y), Lo(dx), Hi(dx), Lo(dy), Hi(dy));
}

uint32_t CKRVDeviceLanguage::SetPageDirection(int n) { KRV_PUT(ESC, 0x54, Lo(n)); }

uint32_t CKRVDeviceLanguage::SetPageVerticalPosition(int n) {
  if (!FitsTwoBytes(n)) {
    KRV_TRACE_ERROR(krvtrace::kGeneralChannel, "SetPageVerticalPosition: %d does not fit", n);
    return 0;
  }
  // For example, 300 gives 1D 24 2C 01.
  KRV_PUT(GS, 0x24, Lo(n), Hi(n));
}

// --- one-dimensional barcodes -------------------------------------------------------------------
uint32_t CKRVDeviceLanguage::SetBarcodeHeight(int n) { KRV_PUT(GS, 0x68, Lo(n)); }
uint32_t CKRVDeviceLanguage::SetBarcodeModuleWidth(int n) { KRV_PUT(GS, 0x77, Lo(n)); }
uint32_t CKRVDeviceLanguage::SetHriPosition(int n) { KRV_PUT(GS, 0x48, Lo(n)); }
uint32_t CKRVDeviceLanguage::SetHriFont(int n) { KRV_PUT(GS, 0x66, Lo(n)); }
uint32_t CKRVDeviceLanguage::SelectBarcode(int m) { KRV_PUT(GS, 0x6B, Lo(m)); }

// --- two-dimensional symbols --------------------------------------------------------------------
uint32_t CKRVDeviceLanguage::Put2DParam(int cn, int fn, int n) {
  // The length bytes 03 00 cover cn, fn and n. For example, SetQrModuleSize(6) queues 1D 28 6B 03
  // 00 31 43 06.
  KRV_PUT(GS, 0x28, 0x6B, 0x03, 0x00, Lo(cn), Lo(fn), Lo(n));
}

uint32_t CKRVDeviceLanguage::SetPdf417Columns(int n) { return Put2DParam(0x30, 0x41, n); }
uint32_t CKRVDeviceLanguage::SetPdf417Rows(int n) { return Put2DParam(0x30, 0x42, n); }
uint32_t CKRVDeviceLanguage::SetPdf417ModuleWidth(int n) { return Put2DParam(0x30, 0x43, n); }
uint32_t CKRVDeviceLanguage::SetPdf417RowHeight(int n) { return Put2DParam(0x30, 0x44, n); }
// Unlike Put2DParam, the length here is 04 00, for the four bytes 30 45 30 n.
uint32_t CKRVDeviceLanguage::SetPdf417ErrorLevel(int n) { KRV_PUT(GS, 0x28, 0x6B, 0x04, 0x00, 0x30, 0x45, 0x30, Lo(n)); }
// The length is 04 00 here too, with a fixed 00 after the model.
uint32_t CKRVDeviceLanguage::SetQrModel(int n) { KRV_PUT(GS, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, Lo(n), 0x00); }
uint32_t CKRVDeviceLanguage::SetQrModuleSize(int n) { return Put2DParam(0x31, 0x43, n); }
uint32_t CKRVDeviceLanguage::SetQrErrorLevel(int n) { return Put2DParam(0x31, 0x45, n); }
uint32_t CKRVDeviceLanguage::SetMaxiCodeMode(int n) { return Put2DParam(0x32, 0x41, n); }
uint32_t CKRVDeviceLanguage::SetMatrixModuleWidth(int n) { return Put2DParam(0x33, 0x43, n); }
uint32_t CKRVDeviceLanguage::SetMatrixModuleSize(int n) { return Put2DParam(0x3D, 0x43, n); }
// Width and height go out together in one command of length 3.
uint32_t CKRVDeviceLanguage::SetCompositeSize(int w, int h) { KRV_PUT(GS, 0x28, 0x6B, 0x03, 0x00, 0x34, 0x42, Lo(w), Lo(h)); }
uint32_t CKRVDeviceLanguage::SetCompositeHri(int n) { return Put2DParam(0x34, 0x46, n); }
uint32_t CKRVDeviceLanguage::SetAztecModuleSize(int n) { return Put2DParam(0x35, 0x41, n); }
uint32_t CKRVDeviceLanguage::SetAztecErrorLevel(int n) { return Put2DParam(0x35, 0x42, n); }
uint32_t CKRVDeviceLanguage::SetAztecMode(int n) { return Put2DParam(0x35, 0x43, n); }

// The wide overloads convert the text first and delegate to the byte overloads; a failed
// conversion queues nothing.
uint32_t CKRVDeviceLanguage::Print2DSymbol(int cn, const XStringW& data) {
  const char* bytes = nullptr;
  int count = 0;
  if (!ToAnsi(data, bytes, count)) return 0;
  return Print2DSymbol(cn, reinterpret_cast<const uint8_t*>(bytes), static_cast<uint32_t>(count));
}

uint32_t CKRVDeviceLanguage::PrintStackedDataBar(const XStringW& data) {
  const char* bytes = nullptr;
  int count = 0;
  if (!ToAnsi(data, bytes, count)) return 0;
  return PrintStackedDataBar(reinterpret_cast<const uint8_t*>(bytes), static_cast<uint32_t>(count));
}

uint32_t CKRVDeviceLanguage::PrintComposite(int t, const XStringW& data) {
  const char* bytes = nullptr;
  int count = 0;
  if (!ToAnsi(data, bytes, count)) return 0;
  return PrintComposite(t, reinterpret_cast<const uint8_t*>(bytes), static_cast<uint32_t>(count));
}

uint32_t CKRVDeviceLanguage::Print2DSymbol(int cn, const uint8_t* bytes, uint32_t count) {
  // The stored length counts cn, 0x50 and 0x30 besides the data, so at most 65532 data bytes fit.
  if (!FitsTwoBytes(static_cast<long long>(count) + 3)) {
    KRV_TRACE_ERROR(krvtrace::kGeneralChannel, "Print2DSymbol: %d data bytes refused", static_cast<int>(count));
    return 0;
  }
  // For example, 10 data bytes give p = 13, sent as 0D 00.
  const int p = static_cast<int>(count) + 3;
  const uint8_t store[] = {GS, 0x28, 0x6B, Lo(p), Hi(p), Lo(cn), 0x50, 0x30};
  const uint8_t print[] = {GS, 0x28, 0x6B, 0x03, 0x00, Lo(cn), 0x51, 0x30};
  // The store header, the data and the print command are queued in that order, and the return
  // value sums all three appends.
  uint32_t n = Put(store, sizeof store);
  n += AppendRaw(bytes, count);
  n += Put(print, sizeof print);
  return n;
}

uint32_t CKRVDeviceLanguage::PrintStackedDataBar(const uint8_t* bytes, uint32_t count) {
  // Four fixed bytes (33 50 30 48) are counted with the data here, so at most 65531 data bytes
  // fit.
  if (!FitsTwoBytes(static_cast<long long>(count) + 4)) {
    KRV_TRACE_ERROR(krvtrace::kGeneralChannel, "PrintStackedDataBar: %d data bytes refused", static_cast<int>(count));
    return 0;
  }
  const int p = static_cast<int>(count) + 4;
  const uint8_t store[] = {GS, 0x28, 0x6B, Lo(p), Hi(p), 0x33, 0x50, 0x30, 0x48};
  const uint8_t print[] = {GS, 0x28, 0x6B, 0x03, 0x00, 0x33, 0x51, 0x30};
  uint32_t n = Put(store, sizeof store);
  n += AppendRaw(bytes, count);
  n += Put(print, sizeof print);
  return n;
}

uint32_t CKRVDeviceLanguage::PrintComposite(int t, const uint8_t* bytes, uint32_t count) {
  if (!FitsTwoBytes(static_cast<long long>(count) + 3)) {
    KRV_TRACE_ERROR(krvtrace::kGeneralChannel, "PrintComposite: %d data bytes refused", static_cast<int>(count));
    return 0;
  }
  const int p = static_cast<int>(count) + 3;
  const uint8_t type[] = {GS, 0x28, 0x6B, 0x03, 0x00, 0x34, 0x41, Lo(t)};
  const uint8_t store[] = {GS, 0x28, 0x6B, Lo(p), Hi(p), 0x34, 0x50, 0x30};
  const uint8_t print[] = {GS, 0x28, 0x6B, 0x03, 0x00, 0x34, 0x51, 0x30};
  // The type command comes first, followed by the same store, data and print order as
  // Print2DSymbol.
  uint32_t n = Put(type, sizeof type);
  n += Put(store, sizeof store);
  n += AppendRaw(bytes, count);
  n += Put(print, sizeof print);
  return n;
}

// --- bit images and graphics ----------------------------------------------------------------------
uint32_t CKRVDeviceLanguage::BitImageColumns(int n) {
  // Values outside 0–255 are refused rather than cut to a byte; the high column byte is always 0.
  if (n < 0 || n > 255) {
    KRV_TRACE_ERROR(krvtrace::kGeneralChannel, "BitImageColumns: %d columns refused", n);
    return 0;
  }
  KRV_PUT(ESC, 0x2A, 0x00, Lo(n), 0x00);
}

uint32_t CKRVDeviceLanguage::DefineDownloadImage(int x, int y) { KRV_PUT(GS, 0x2A, Lo(x), Lo(y)); }
uint32_t CKRVDeviceLanguage::PrintDownloadImage(int m) { KRV_PUT(GS, 0x2F, Lo(m)); }

// Writes the eight bytes into the caller's buffer and returns 8. When rows or bytesPerRow do not
// fit two bytes, it returns 0 and leaves out unchanged. The width in bytes goes out before the row
// count.
uint32_t CKRVDeviceLanguage::RasterImageHeader(uint8_t out[8], int rows, int bytesPerRow) {
  if (!FitsTwoBytes(rows) || !FitsTwoBytes(bytesPerRow)) {
    KRV_TRACE_ERROR(krvtrace::kGeneralChannel, "RasterImage: %d rows x %d bytes refused", rows, bytesPerRow);
    return 0;
  }
  const uint8_t cmd[] = {GS, 0x76, 0x30, 0x00, Lo(bytesPerRow), Hi(bytesPerRow), Lo(rows), Hi(rows)};
  std::copy(cmd, cmd + 8, out);
  return 8;
}

// The header is built through RasterImageHeader, so a refused size queues nothing.
uint32_t CKRVDeviceLanguage::RasterImage(int rows, int bytesPerRow) {
  uint8_t cmd[8];
  if (RasterImageHeader(cmd, rows, bytesPerRow) == 0) return 0;
  return Put(cmd, sizeof cmd);
}

uint32_t CKRVDeviceLanguage::StoreGraphics(int rows, int bytesPerRow, int colour) {
  // p and x are computed in long long, so large products are tested instead of overflowing. For
  // example, 100 rows of 48 bytes give p = 4800 (C0 12) and a width x of 384 (80 01).
  const long long p = static_cast<long long>(rows) * bytesPerRow;
  const long long x = static_cast<long long>(bytesPerRow) * 8;
  if (rows < 0 || bytesPerRow < 0 || !FitsTwoBytes(p) || !FitsTwoBytes(x)) {
    KRV_TRACE_ERROR(krvtrace::kGeneralChannel, "StoreGraphics: %d rows x %d bytes refused", rows, bytesPerRow);
    return 0;
  }
  const int pi = static_cast<int>(p), xi = static_cast<int>(x);
  KRV_PUT(GS, 0x28, 0x4C, Lo(pi), Hi(pi), 0x30, 0x70, 0x30, 0x01, 0x01, Lo(colour), Lo(xi), Hi(xi), Lo(rows),
          Hi(rows));
}

uint32_t CKRVDeviceLanguage::PrintStoredGraphics() { KRV_PUT(GS, 0x28, 0x4C, 0x02, 0x00, 0x30, 0x32); }

uint32_t CKRVDeviceLanguage::CompressedRasterHeader(int rows, int bytesPerRow, int colour) {
  // The width goes out as bytesPerRow * 8, so 48 bytes give 384. Rows and width must each fit two
  // bytes.
  const long long w = static_cast<long long>(bytesPerRow) * 8;
  if (!FitsTwoBytes(rows) || !FitsTwoBytes(w)) {
    KRV_TRACE_ERROR(krvtrace::kGeneralChannel, "CompressedRasterHeader: %d rows x %d bytes refused", rows,
                    bytesPerRow);
    return 0;
  }
  const int wi = static_cast<int>(w);
  KRV_PUT(BS, 0x43, 0x52, Lo(colour), 0x00, 0x00, 0x00, 0x00, Lo(wi), Hi(wi), Lo(rows), Hi(rows));
}

uint32_t CKRVDeviceLanguage::CompressedRasterEnd() { KRV_PUT(BS, 0x43, 0x52, 0xFF, 0x00); }

uint32_t CKRVDeviceLanguage::LzmaImageHeader(uint32_t n) {
  // n goes out in three bytes, low byte first, so it must fit 24 bits; 0x012345 gives 45 23 01.
  if (n > 0xFFFFFFu) {
    KRV_TRACE_ERROR(krvtrace::kGeneralChannel, "LzmaImageHeader: %u bytes refused", n);
    return 0;
  }
  KRV_PUT(BS, 0x43, 0x4C, 0x00, 0x00, static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>((n >> 8) & 0xFF),
          static_cast<uint8_t>((n >> 16) & 0xFF));
}

uint32_t CKRVDeviceLanguage::DefineNvGraphics(const XStringW& key, int colours, int rows, int bytesPerRow) {
  // p is the data size over all colours, sent in four bytes low first and limited to 32 bits. x is
  // the width, 8 per byte of a row.
  const long long p = static_cast<long long>(colours) * rows * bytesPerRow;
  const long long x = static_cast<long long>(bytesPerRow) * 8;
  if (colours < 0 || rows < 0 || bytesPerRow < 0 || p > 0xFFFFFFFFLL || !FitsTwoBytes(x) || !FitsTwoBytes(rows)) {
    KRV_TRACE_ERROR(krvtrace::kGeneralChannel, "DefineNvGraphics: %d x %d rows x %d bytes refused", colours, rows,
                    bytesPerRow);
    return 0;
  }
  // The first two units of the key become its two key codes through NvKeyCode.
  uint8_t k1 = 0, k2 = 0;
  krvpd::NvKeyCode(key, k1, k2);
  const uint32_t pu = static_cast<uint32_t>(p);
  const int xi = static_cast<int>(x);
  KRV_PUT(GS, 0x38, 0x4C, static_cast<uint8_t>(pu & 0xFF), static_cast<uint8_t>((pu >> 8) & 0xFF),
          static_cast<uint8_t>((pu >> 16) & 0xFF), static_cast<uint8_t>(pu >> 24), 0x30, 0x43, 0x34, k1, k2,
          Lo(colours), Lo(xi), Hi(xi), Lo(rows), Hi(rows));
}

// The key codes come from the same NvKeyCode that DefineNvGraphics uses, so the same key gives the
// same codes.
uint32_t CKRVDeviceLanguage::PrintNvGraphics(const XStringW& key) {
  uint8_t k1 = 0, k2 = 0;
  krvpd::NvKeyCode(key, k1, k2);
  return PrintNvGraphics(k1, k2);
}

uint32_t CKRVDeviceLanguage::PrintNvGraphics(uint8_t k1, uint8_t k2) {
  KRV_PUT(GS, 0x28, 0x4C, 0x06, 0x00, 0x30, 0x45, k1, k2, 0x01, 0x01);
}

// The key codes arrive as int and are cut to their low bytes.
uint32_t CKRVDeviceLanguage::DeleteNvGraphics(int k1, int k2) {
  KRV_PUT(GS, 0x28, 0x4C, 0x04, 0x00, 0x30, 0x42, Lo(k1), Lo(k2));
}

// --- raw data ---------------------------------------------------------------------------------------
uint32_t CKRVDeviceLanguage::AppendText(const char* text) {
  // A null pointer queues nothing. The length is counted up to the terminator, which is not
  // appended.
  if (text == nullptr) return 0;
  uint32_t n = 0;
  while (text[n] != 0) ++n;
  return AppendGrowing(m_data, text, n);
}

uint32_t CKRVDeviceLanguage::AppendText(const XStringA& text) {
  // The byte length, not the character count, decides how much is appended.
  return AppendGrowing(m_data, text.GetBuffer(), static_cast<uint32_t>(text.GetByteLength()));
}

#undef KRV_PUT
