// PosBarcode.h — barcode and two-dimensional symbol generation.
//
// CPosBarcode holds one one-dimensional barcode (printer symbology code, data bytes, module
// width, height, HRI position and font) and appends its commands. COPOSBarcode takes the OPOS
// request (symbology, alignment, text position, widths), maps it to the printer's barcode or
// GS ( k symbol commands, chooses the module width, checks the data and builds everything into
// the builder's queue. A build that fails leaves only the alignment command in the queue.
//
// The data are bytes and reach the printer as they are: callers convert text once (binary
// conversion or code page) before handing it over.
//
// Not synchronised: one thread at a time, like every builder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "printdata/KRVDeviceLanguage.h"

namespace krvpd {

// OPOS symbologies the generator supports.
constexpr int kSymUpcA = 101, kSymUpcE = 102, kSymEan8 = 103, kSymEan13 = 104, kSymItf = 106,
              kSymCodabar = 107, kSymCode39 = 108, kSymCode93 = 109, kSymCode128 = 110,
              kSymCode128Parsed = 123, kSymGs1DataBar = 131, kSymGs1DataBarExpanded = 132,
              kSymGs1DataBarStacked = 133, kSymGs1DataBarExpandedStacked = 134, kSymPdf417 = 201,
              kSymMaxiCode = 202, kSymDataMatrix = 203, kSymQrCode = 204, kSymAztec = 206, kSymOther = 501;

// Largest data of one GS ( k store command: the two-byte length counts 3 more bytes.
constexpr size_t kMax2DData = 65532;

// Rewrites Code 128 data with explicit code-set switches ("{A", "{B", "{C"; digit pairs packed
// into one byte in set C). "{" followed by 1-4, "S" or "{" is one unit copied unchanged.
// False (out empty) for a lone "{", a byte above 7F, or a rewritten length above 255.
bool RewriteCode128(const uint8_t* data, size_t length, std::string& out);

// Module width (2..6) whose symbol width fits width dots best for code and data; 0 when
// Codabar data fail the width rules; 2 when nothing fits or the code has no width formula.
int ChooseModuleWidth(int code, const uint8_t* data, size_t length, int width);

// True when the data are valid for the printer symbology code (65-73, 75, 78).
bool CheckBarcodeData(int code, const uint8_t* data, size_t length);

class CPosBarcode : public CKRVPosEmul {
 public:
  int m_nCode = 0;           // GS k symbology m (65-73, 75, 78)
  std::string m_data;        // the barcode data, as bytes
  int m_nModuleWidth = 2;    // dots, 1-8
  int m_nHeight = 162;       // dots, 1-255
  int m_nHriPosition = 0;    // 0 none, 1 above, 2 below, 3 both (or "0"-"3")
  int m_nHriFont = 0;        // 0 font A, 1 font B (or "0", "1")

  // Appends the length byte and the rewritten Code 128 data; false (nothing appended) when
  // the data cannot be rewritten.
  bool MakeCode128Data();

 protected:
  // Checks the parameters and the data and appends height, module width, HRI position and
  // font, the symbology and the data. False with nothing appended when anything is refused.
  bool MakeLinear();
};

class COPOSBarcode : public CPosBarcode {
 public:
  // QR module size (0: derived from the width) and QR error level (0-3).
  void SetQrOptions(int moduleSize, int eccLevel);
  // 0 when the symbology is supported, 106 otherwise.
  int SetRequest(bool mobile, int symbology, int alignment, int textPosition, int recLineChars, int fontAChars,
                 int lineWidth);
  // Builds the symbol into the queue: 0 on success, 106 on failure (only the alignment is
  // then in the queue).
  int MakeBarcode(const uint8_t* data, size_t length, int symbology, int height, int width, bool pageMode);
  int MakeBarcode(const std::string& data, int symbology, int height, int width, bool pageMode) {
    return MakeBarcode(reinterpret_cast<const uint8_t*>(data.data()), data.size(), symbology, height, width,
                       pageMode);
  }

  int ModuleSizeUsed() const { return m_nModuleWidth; }

 private:
  bool MakePdf417(const uint8_t* data, size_t length);
  bool MakeQrCode(const uint8_t* data, size_t length, int width);
  bool MakeMaxiCode(const uint8_t* data, size_t length);
  bool MakeDataMatrix(const uint8_t* data, size_t length);
  bool MakeStackedDataBar(const uint8_t* data, size_t length);
  bool MakeComposite(int type, const uint8_t* data, size_t length);
  bool MakeAztec(const uint8_t* data, size_t length);

  bool m_bMobile = false;
  int m_nSymbology = 0;
  int m_nAlignment = -2;
  int m_nTextPosition = -13;
  int m_nRecLineChars = 0;
  int m_nFontAChars = 0;
  int m_nLineWidth = 0;
  int m_nQrModuleSize = 0;
  int m_nQrEccLevel = 3;
};

}  // namespace krvpd
