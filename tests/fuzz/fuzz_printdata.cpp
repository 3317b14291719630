// fuzz-libs: krv_printdata krv_common krv_platform
// Print-data translation and the left-margin pass on arbitrary text under arbitrary settings.
// The first bytes choose the settings; the rest is the text.
#include <cstddef>
#include <cstdint>

#include "printdata/PrintDataConverter.h"

namespace {

class FuzzSettings : public krvpd::CPrintDataSettings {
 public:
  bool MakeBarcode(const krvpd::CBarcodeRequest& request, CKRVQueue& out) override {
    // Reads every data byte, so a block that reaches past the text is caught.
    uint8_t sum = 0;
    for (uint32_t i = 0; i < request.m_nDataLength; ++i) sum = static_cast<uint8_t>(sum + request.m_pData[i]);
    out.AppendByte(sum);
    return (sum & 1) != 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  FuzzSettings s;
  krvpd::CPrintDataConfig& c = s.m_config;
  const uint8_t f0 = data[0], f1 = data[1], f2 = data[2], f3 = data[3], f4 = data[4], f5 = data[5];
  c.m_bPrintHead = f0 & 0x01;
  c.m_bAutoLf = f0 & 0x02;
  c.m_bIgnoreEscT = f0 & 0x04;
  c.m_bThaiFw = f0 & 0x08;
  c.m_bMultiLang = f0 & 0x10;
  c.m_bCapRecPapercut = f0 & 0x20;
  c.m_bCutPause = f0 & 0x40;
  c.m_bUseNVImage = f0 & 0x80;
  c.m_nLeftMargin = (f1 & 0x80) ? 0 : f1 * 3;
  c.m_nTwoColorKind = f2 & 0x03;
  c.m_bCapRecColor = f2 & 0x04;
  c.m_nMapMode = 1 + ((f2 >> 3) & 0x03);
  c.m_nCapRecMarkFeed = (f2 >> 5) & 0x01;
  c.m_bBlackMarkModel = f2 & 0x40;
  c.m_bPresenter = f2 & 0x80;
  static const int kPages[] = {0, 16, 23, 31, 34, 35, 39, 2};
  static const int kSets[] = {437, 1252, 932, 936, 949, 950, 997, 874};
  c.m_nPrinterCodePage = kPages[f3 & 0x07];
  c.m_nCharacterSet = kSets[(f3 >> 3) & 0x07];
  c.m_bRecMobile = f3 & 0x40;
  c.m_bBitmap1Downloaded = f3 & 0x80;
  c.m_nFontAWidth = f4 & 0x0F;        // 0 included on purpose
  c.m_nFontBWidth = (f4 >> 4) & 0x0F;
  c.m_nFontAChars = f5 & 0x3F;
  c.m_nFontBChars = (f5 & 0x3F) + 10;
  c.m_nFeedCut = (f5 >> 6) & 0x03;
  c.m_nHeadDistance = f1 * 7;
  c.m_nRecLinesToPaperCut = f4 & 0x03;
  c.m_topLogoText = XStringA("TOP");
  c.m_topLogo.m_bConfigured = true;
  c.m_topLogo.m_imageAddress = W("01");
  c.m_bottomLogo.m_bConfigured = true;
  s.m_state.m_nRecLineChars = (f1 & 0x3F) + 1;
  s.m_state.m_bCodePageChanged = f2 & 0x10;
  s.m_state.m_bMultiBytePending = f2 & 0x20;
  s.m_state.m_bLineSpacingChanged = true;
  s.m_state.m_nLineSpacing = f5 * 2;
  CKRVQueue commands, image;
  commands.AppendByte(0x1B);
  image.AppendByte(0xAA);
  s.StoreBitmap(1, commands, image);
  s.StoreBitmap(2, commands, image);

  const uint8_t* text = data + 6;
  const size_t length = size - 6;
  krvpd::CPrintDataConverter converter(s);
  CKRVQueue out;
  int rc = converter.ConvertPrintData(text, length, out);
  if (rc != 0 && rc != 106 && rc != 111) __builtin_trap();
  rc = converter.ConvertPrintData(text, length, out);  // state carried over from the first call
  if (rc != 0 && rc != 106 && rc != 111) __builtin_trap();
  rc = converter.ConvertRotatedData(text, length, out);
  if (rc != 0 && rc != 106 && rc != 111) __builtin_trap();
  c.m_nLeftMargin = f1 * 3 + 1;
  const XStringA wrapped = converter.WrapLeftMargin(text, length);
  // Every input byte survives the wrap.
  if (static_cast<size_t>(wrapped.GetByteLength()) < length) __builtin_trap();
  return 0;
}
