// PrintBarCode.cpp — the PrintBarCode entry point: argument checks, the INF overrides of width
// and height, the symbol building and the dispatch.
#include <cstring>
#include <string>

#include "platform/Bstr.h"
#include "platform/CodePage.h"
#include "posprinter/OposConst.h"
#include "posprinter/POSPrinter.h"
#include "printdata/PosBarcode.h"
#include "printdata/PrintDataConverter.h"

using namespace opos;

namespace {

constexpr int32_t kStationReceipt = 2;
constexpr int32_t kRotateNormal = 1;
constexpr int32_t kExtendedTooBig = 206;  // ResultCodeExtended of a width or height beyond the printer's
constexpr int kMaxBarcodeHeight = 255;

// Maps the barcode alignment to the value kept in the translator state: -2 gives centre, -3 gives
// right, and -1 or anything else gives left.
uint8_t RememberedAlignment(int32_t alignment) {
  switch (alignment) {
    case -2: return krvpd::kRememberCentre;
    case -3: return krvpd::kRememberRight;
    default: return krvpd::kRememberLeft;
  }
}

}  // namespace

// Checks run in order: preconditions; receipt station with barcode capability and no special
// rotation; non-empty data; conversion; width; height; alignment; text position. The wide text is
// zeroed right after conversion. Every later return wipes the converted bytes.
int32_t CPOSPrinter::PrintBarCode(int32_t station, BSTR data, int32_t symbology, int32_t height, int32_t width,
                                  int32_t alignment, int32_t textPosition) {
  std::u16string text = krv::BstrToU16(data);
  m_log.Info("m_ctlPosPrinter1.PrintBarCode(%d, \"%s\", %d, %d, %d, %d, %d);", station,
             m_bEncLog ? XStringW() : XStringW(text), symbology, height, width, alignment, textPosition);
  if (!APS_CheckPreconditions(kNeedClaim | kNeedEnable | kNeedIdle)) {
    m_log.Error("APS_CheckPreconditions error in PrintBarCode.");
    return m_resultCode;
  }
  m_resultCodeExtended = 0;
  if (station != kStationReceipt || m_config.capRecBarCode == 0 || m_rotateSpecial != kRotateNormal) {
    m_log.Error("-PrintBarCode < m_CapRecBarCode : %d, Station : %d,  m_RotateSpecial : %d >", m_config.capRecBarCode,
                station, m_rotateSpecial);
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  if (text.empty()) {
    m_log.Error("-PrintBarCode : Data empty!!");
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  // The symbol data as bytes, converted once: decoded BinaryConversion bytes as they are, text
  // in the ANSI code page.
  std::string bytes;
  const bool converted =
      m_binaryConversion != 0 ? FromBinaryConversion(text, bytes) : krv::WideToMultiByte(krv::kCpAcp, text, bytes);
  std::fill(text.begin(), text.end(), u'\0');
  auto wipe = [&bytes] {
    if (!bytes.empty()) std::memset(bytes.data(), 0, bytes.size());
    bytes.clear();
  };
  if (!converted) {
    m_log.Error("-PrintBarCode : BinaryConversion error");
    wipe();
    return m_resultCode = OPOS_E_ILLEGAL;
  }

  // A positive INF barWidth replaces the caller's width before the line-width check, so the INF
  // value is the one checked.
  if (m_config.barWidth > 0) {
    m_log.Info("Barcode Width changed from inf=%d", m_config.barWidth);
    width = m_config.barWidth;
  }
  const int32_t lineWidthUnits = MapDotsToUnits(m_mapMode, m_config.recLineWidth, m_config.dpiWidth);
  // The width is compared in map-mode units against the receipt line width.
  if (width > lineWidthUnits) {
    m_log.Error("-PrintBarCode : Width is toobig(%d/%d)", width, lineWidthUnits);
    wipe();
    m_resultCodeExtended = kExtendedTooBig;
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  // Zero or negative widths reach MakeBarcode unconverted.
  long long widthDots = width > 0 ? krvpd::MapModeToDots(m_mapMode, width) : width;

  // The height is checked before the INF override, so a caller's zero or negative height fails
  // even when barHigh is set.
  if (height <= 0) {
    m_log.Error("-PrintBarCode : Invalid Height(%d)", height);
    wipe();
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  if (m_config.barHigh > 0) {
    m_log.Info("Barcode height changed from inf=%d", m_config.barHigh);
    height = m_config.barHigh;
  }
  const long long heightDots = krvpd::MapModeToDots(m_mapMode, height);
  // The 255-dot limit applies after the INF override and the conversion to dots, and exceeding it
  // sets extended code 206.
  if (heightDots > kMaxBarcodeHeight) {
    m_log.Error("-PrintBarCode : Height is toobig(%d/255)", static_cast<int>(heightDots));
    wipe();
    m_resultCodeExtended = kExtendedTooBig;
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  if (alignment != -1 && alignment != -2 && alignment != -3) {
    m_log.Error("-PrintBarCode : Invalid Alignment(%d)", alignment);
    wipe();
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  if (textPosition != -11 && textPosition != -12 && textPosition != -13) {
    m_log.Error("-PrintBarCode : Invalid TextPosition(%d)", textPosition);
    wipe();
    return m_resultCode = OPOS_E_ILLEGAL;
  }

  krvpd::COPOSBarcode barcode;
  bool pageMode = false;
  {
    // The translator's page-mode flag and line settings are copied under the settings lock, so the
    // barcode is built for page mode while a page is being collected.
    CMutexExLock settingsLock(m_printSettings.Mutex());
    const krvpd::CPrintDataConfig& cfg = m_printSettings.Config();
    pageMode = m_printSettings.State().m_bPageMode;
    barcode.SetQrOptions(cfg.m_nQrModuleSize, cfg.m_nQrEccLevel);
    // A symbology that SetRequest refuses fails here, with the data wiped before returning.
    if (barcode.SetRequest(cfg.m_bRecMobile, symbology, alignment, textPosition,
                           m_printSettings.State().m_nRecLineChars, cfg.m_nFontAChars, cfg.m_nRecLineWidth) != 0) {
      m_log.Error("-PrintBarCode : not supported barcode symbology(%d)", symbology);
      wipe();
      return m_resultCode = OPOS_E_ILLEGAL;
    }
  }
  // The barcode is built outside the settings lock from the values taken under it, and the data
  // bytes are wiped whether it succeeds or not.
  const int rc = barcode.MakeBarcode(bytes, symbology, static_cast<int>(heightDots), static_cast<int>(widthDots), pageMode);
  wipe();
  if (rc != 0) {
    m_log.Error("-PrintBarCode : fail to Make barcode");
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  CKRVQueue buffer;
  buffer.AppendQueue(barcode.GetQueue());
  // The barcode goes through the same dispatch as text, so it lands in a page, a transaction or
  // the async queue, or is written at once.
  P_PrintOrEnqueue(m_bAsyncMode, buffer);
  {
    CMutexExLock settingsLock(m_printSettings.Mutex());
    // The alignment is recorded after dispatch, under the settings lock.
    m_printSettings.State().m_alignment = RememberedAlignment(alignment);
  }
  m_log.Info("-PrintBarCode = %d", static_cast<int>(m_resultCode));
  return m_resultCode;
}
