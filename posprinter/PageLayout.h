// PageLayout.h — the POSPrinter's page-mode and rotation state: the page-mode flag and buffer,
// the page and print areas in dots, the page positions, the rotation mode with the sideways
// text and the rotation buffer, and the NV image present flags.
//
// Threading: used only on the entry-point thread (the methods and the print calls), except the
// NV flags, which ClaimDevice fills before the status receiver runs. The bitmap slots and the
// logo texts live in the translator's settings, under its mutex, because the connection
// worker reads bitmap 1 from there.
#pragma once

#include <cstdint>
#include <string>

#include "common/KRVQueue.h"
#include "common/XString.h"

struct CPageLayout {
  // Rotation (RotatePrint): 1 normal, 257 right 90, 258 left 90, 259 upside down.
  int32_t m_rotation = 1;
  int32_t m_sidewaysRotation = 1;  // the mode the sideways text was collected in
  std::string m_sideways;          // PrintNormal text collected while printing sideways
  CKRVQueue m_rotationBuffer;      // page setup, converted sideways text, upside-down data

  // Page mode.
  bool m_bActive = false;
  CKRVQueue m_buffer;              // page content and page-mode setting commands
  int64_t m_areaWidth = 0;         // PageModeArea in dots
  int64_t m_areaHeight = 0;        // PageModeArea height in dots x 2
  int64_t m_printX = 0, m_printY = 0, m_printWidth = 0, m_printHeight = 0;  // dots (y, height x 2)
  int64_t m_horizontalDots = 0;
  int64_t m_verticalDots = 0;      // x 2

  // NV images the printer holds under key 20 (20 + n), n = 1..20.
  bool m_nvPresent[20] = {};

  void ClearSideways() {
    if (!m_sideways.empty()) krv::SecureWipe(m_sideways.data(), m_sideways.size());
    m_sideways.clear();
  }
};
