// PrintSettings.cpp — the plain-data implementation of the translator's settings.
#include "printdata/PrintSettings.h"

namespace krvpd {

bool CPrintDataSettings::GetStoredBitmap(int n, CStoredBitmap& out) const {
  if (n < 1 || n > kBitmapSlots || !m_bBitmapStored[n - 1]) return false;
  out.m_pCommands = &m_bitmapCommands[n - 1];
  out.m_pImage = &m_bitmapImages[n - 1];
  return true;
}

void CPrintDataSettings::StoreBitmap(int n, const CKRVQueue& commands, const CKRVQueue& image) {
  if (n < 1 || n > kBitmapSlots) return;
  m_bitmapCommands[n - 1] = commands;
  m_bitmapImages[n - 1] = image;
  m_bBitmapStored[n - 1] = true;
}

void CPrintDataSettings::ClearBitmap(int n) {
  if (n < 1 || n > kBitmapSlots) return;
  m_bitmapCommands[n - 1].Clear();
  m_bitmapImages[n - 1].Clear();
  m_bBitmapStored[n - 1] = false;
}

}  // namespace krvpd
