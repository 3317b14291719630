// KRVDeviceLanguage.h — the printer command builders.
//
// A builder owns one output queue and offers one append operation per printer command. Every
// operation writes the command's exact bytes behind what the queue holds and returns the number
// of bytes it appended (0 when it refused the arguments). Builders decide nothing: which command
// to send, and when, belongs to the callers (print-data translation, barcodes, images).
//
// Parameter conventions:
//   * a one-byte parameter is the low 8 bits of the argument, unchecked;
//   * a two-byte field is written low byte first. A value that does not fit 0..65535 is never
//     truncated: the operation appends nothing, returns 0 and logs the refusal. The same holds
//     for the three- and four-byte length fields.
//
// Builders are not synchronised: one thread at a time.
#pragma once

#include <cstdint>

#include "common/KRVQueue.h"
#include "common/XString.h"

class CKRVDeviceLanguage {
 public:
  CKRVDeviceLanguage() = default;  // queue of 64 bytes
  // A queue of `capacity` bytes: a caller that knows roughly how much it builds sizes it once.
  explicit CKRVDeviceLanguage(uint32_t capacity) : m_data(capacity) {}
  virtual ~CKRVDeviceLanguage();
  CKRVDeviceLanguage(const CKRVDeviceLanguage&) = delete;
  CKRVDeviceLanguage& operator=(const CKRVDeviceLanguage&) = delete;

  CKRVData& GetQueue() { return m_data; }
  const CKRVData& GetQueue() const { return m_data; }
  const uint8_t* GetData() const { return m_data.GetData(); }
  uint32_t GetLength() const { return m_data.GetLength(); }

  // Appends n bytes to q, growing its capacity geometrically so that many small appends stay
  // linear in time. Returns n, or 0 when the queue cannot hold n more bytes. What fits the
  // capacity is copied inline.
  static uint32_t AppendGrowing(CKRVQueue& q, const void* bytes, uint32_t n) {
    if (n != 0 && n <= q.GetCapacity() - q.GetLength()) return q.Append(bytes, n);
    return AppendGrowingSlow(q, bytes, n);
  }

  // --- text attributes and layout ------------------------------------------------------------
  uint32_t SetAlign(int n);             // 1B 61 n
  uint32_t SetLineSpacing(int n);       // 1B 33 n
  uint32_t SetPrintMode(int n);         // 1B 21 n
  uint32_t SetCharSize(int n);          // 1D 21 n
  uint32_t SetUnderline(int n);         // 1B 2D n
  uint32_t SetBold(int n);              // 1B 45 n
  uint32_t SetReverse(int n);           // 1D 42 n
  uint32_t SetUpsideDown(int n);        // 1B 7B n
  uint32_t SetCharSpacing(int n);       // 1B 20 n
  uint32_t SetPrintColor(int n);        // 1B 72 n
  uint32_t SetCharColor(int n);         // 1D 28 4E 02 00 30 n
  uint32_t SetCodePage(int n);          // 1B 74 n
  uint32_t SetInternationalSet(int n);  // 1B 52 n
  uint32_t SetMultiByteFont(int n);     // 08 53 46 n
  uint32_t SetFontC(int n);             // 08 4D 00 n
  uint32_t SetThaiMode(int n);          // 1F 1F 09 n
  uint32_t SetAbsolutePosition(int n) {  // 1B 24 nL nH
    if (n < 0 || n > 0xFFFF) return RefusePosition(n);
    const uint8_t cmd[] = {0x1B, 0x24, static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)};
    return Put(cmd, sizeof cmd);
  }

  // --- paper movement and cutting -------------------------------------------------------------
  uint32_t CarriageReturn();            // 0D
  uint32_t LineFeed() {                 // 0A
    const uint8_t lf = 0x0A;
    return Put(&lf, 1);
  }
  uint32_t FormFeed();                  // 0C
  uint32_t FeedDots(int n) {            // 1B 4A n
    const uint8_t cmd[] = {0x1B, 0x4A, static_cast<uint8_t>(n & 0xFF)};
    return Put(cmd, sizeof cmd);
  }
  uint32_t FeedLines(int n);            // 1B 64 n
  uint32_t PartialCut(int ignored = 0); // 1D 56 01
  uint32_t FeedAndCut(int n);           // 1D 56 42 n
  uint32_t Eject(int mode);             // 1D 65 (05 | 03) 00

  // --- page mode ------------------------------------------------------------------------------
  uint32_t SelectPageMode();                                  // 1B 4C
  uint32_t SetPageArea(int x, int y, int dx, int dy);         // 1B 57 xL xH yL yH dxL dxH dyL dyH
  uint32_t SetPageDirection(int n);                           // 1B 54 n
  uint32_t SetPageVerticalPosition(int n);                    // 1D 24 nL nH

  // --- one-dimensional barcodes ---------------------------------------------------------------
  uint32_t SetBarcodeHeight(int n);       // 1D 68 n
  uint32_t SetBarcodeModuleWidth(int n);  // 1D 77 n
  uint32_t SetHriPosition(int n);         // 1D 48 n
  uint32_t SetHriFont(int n);             // 1D 66 n
  uint32_t SelectBarcode(int m);          // 1D 6B m

  // --- two-dimensional symbols (GS ( k) --------------------------------------------------------
  uint32_t SetPdf417Columns(int n);
  uint32_t SetPdf417Rows(int n);
  uint32_t SetPdf417ModuleWidth(int n);
  uint32_t SetPdf417RowHeight(int n);
  uint32_t SetPdf417ErrorLevel(int n);
  uint32_t SetQrModel(int n);
  uint32_t SetQrModuleSize(int n);
  uint32_t SetQrErrorLevel(int n);
  uint32_t SetMaxiCodeMode(int n);
  uint32_t SetMatrixModuleWidth(int n);
  uint32_t SetMatrixModuleSize(int n);
  uint32_t SetCompositeSize(int w, int h);
  uint32_t SetCompositeHri(int n);
  uint32_t SetAztecModuleSize(int n);
  uint32_t SetAztecErrorLevel(int n);
  uint32_t SetAztecMode(int n);
  // The data is converted to the ANSI code page first; the length fields count those bytes.
  uint32_t Print2DSymbol(int cn, const XStringW& data);
  uint32_t PrintStackedDataBar(const XStringW& data);
  uint32_t PrintComposite(int t, const XStringW& data);
  // The same with data bytes sent as they are.
  uint32_t Print2DSymbol(int cn, const uint8_t* data, uint32_t n);
  uint32_t PrintStackedDataBar(const uint8_t* data, uint32_t n);
  uint32_t PrintComposite(int t, const uint8_t* data, uint32_t n);

  // --- bit images and graphics ----------------------------------------------------------------
  uint32_t BitImageColumns(int n);                         // 1B 2A 00 n 00, n < 256
  uint32_t DefineDownloadImage(int x, int y);              // 1D 2A x y
  uint32_t PrintDownloadImage(int m);                      // 1D 2F m
  uint32_t RasterImage(int rows, int bytesPerRow);         // 1D 76 30 00 xL xH yL yH
  static uint32_t RasterImageHeader(uint8_t out[8], int rows, int bytesPerRow);  // same bytes, into out
  uint32_t StoreGraphics(int rows, int bytesPerRow, int colour);
  uint32_t PrintStoredGraphics();                          // 1D 28 4C 02 00 30 32
  uint32_t CompressedRasterHeader(int rows, int bytesPerRow, int colour);
  uint32_t CompressedRasterEnd();                          // 08 43 52 FF 00
  uint32_t LzmaImageHeader(uint32_t n);                    // 08 43 4C 00 00 s0 s1 s2
  uint32_t DefineNvGraphics(const XStringW& key, int colours, int rows, int bytesPerRow);
  uint32_t PrintNvGraphics(const XStringW& key);
  uint32_t PrintNvGraphics(uint8_t k1, uint8_t k2);
  uint32_t DeleteNvGraphics(int k1, int k2);

  // --- raw data -------------------------------------------------------------------------------
  uint32_t AppendRaw(const void* bytes, uint32_t n) { return bytes == nullptr ? 0 : AppendGrowing(m_data, bytes, n); }
  uint32_t AppendQueue(const CKRVQueue& queue) { return AppendGrowing(m_data, queue.GetData(), queue.GetLength()); }
  uint32_t AppendText(const char* text);
  uint32_t AppendText(const XStringA& text);

 protected:
  uint32_t Put(const uint8_t* bytes, uint32_t n) { return AppendGrowing(m_data, bytes, n); }
  uint32_t Put2DParam(int cn, int fn, int n);  // 1D 28 6B 03 00 cn fn n

 private:
  static uint32_t AppendGrowingSlow(CKRVQueue& q, const void* bytes, uint32_t n);
  static uint32_t RefusePosition(int n);  // logs the refusal, returns 0

  CKRVData m_data;  // the output; wiped and freed with the builder
};

// The common base of the concrete builders.
class CKRVPosEmul : public CKRVDeviceLanguage {
 public:
  using CKRVDeviceLanguage::CKRVDeviceLanguage;
};

// The builder the print pipeline creates for each conversion.
class COPOSCommand : public CKRVPosEmul {
 public:
  using CKRVPosEmul::CKRVPosEmul;
};

namespace krvpd {
// The key code of a wide key text: its first two characters (low byte), 0 for a missing one.
void NvKeyCode(const XStringW& key, uint8_t& k1, uint8_t& k2);
}  // namespace krvpd
