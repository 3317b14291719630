// PrintSettings.cpp — the plain-data implementation of the translator's settings.
#include "printdata/PrintSettings.h"

#include "printdata/PosBarcode.h"

namespace krvpd {

// Slot n lives at index n-1. The pointers handed out lead into this object's own queues, so a
// later StoreBitmap or ClearBitmap on the same slot changes what they see.
bool CPrintDataSettings::GetStoredBitmap(int n, CStoredBitmap& out) const {
  if (n < 1 || n > kBitmapSlots || !m_bBitmapStored[n - 1]) return false;
  out.m_pCommands = &m_bitmapCommands[n - 1];
  out.m_pImage = &m_bitmapImages[n - 1];
  return true;
}

// Always returns true, so the translator never takes its alignment-only path here. A symbol the
// generator cannot build shows only as little or no output in out.
bool CPrintDataSettings::MakeBarcode(const CBarcodeRequest& r, CKRVQueue& out) {
  COPOSBarcode barcode;
  barcode.SetQrOptions(m_config.m_nQrModuleSize, m_config.m_nQrEccLevel);
  // An unsupported symbology still builds its alignment: MakeBarcode refuses it.
  barcode.SetRequest(r.m_bMobile, r.m_nSymbology, r.m_nAlignment, r.m_nTextPosition, r.m_nRecLineChars,
                     r.m_nFontAChars, r.m_nLineWidth);
  barcode.MakeBarcode(r.m_pData, r.m_nDataLength, r.m_nSymbology, r.m_nHeight, r.m_nWidth, r.m_bPageMode);
  out.AppendQueue(barcode.GetQueue());
  return true;
}

void CPrintDataSettings::StoreBitmap(int n, const CKRVQueue& commands, const CKRVQueue& image) {
  // An n outside 1..20 is ignored silently, leaving every slot unchanged.
  if (n < 1 || n > kBitmapSlots) return;
  m_bitmapCommands[n - 1] = commands;
  m_bitmapImages[n - 1] = image;
  m_bBitmapStored[n - 1] = true;
}

void CPrintDataSettings::ClearBitmap(int n) {
  // Out-of-range n does nothing; otherwise both queues are emptied and the slot reads as not
  // stored.
  if (n < 1 || n > kBitmapSlots) return;
  m_bitmapCommands[n - 1].Clear();
  m_bitmapImages[n - 1].Clear();
  m_bBitmapStored[n - 1] = false;
}

}  // namespace krvpd
