// PrintDataLog.cpp — how print data appear in the monitor log.
#include "posprinter/POSPrinter.h"

XStringW CPOSPrinter::LogTextOfPrintData(std::u16string_view data) const {
  // With EncLog the data never reach the log in the clear.
  if (m_bEncLog) return XStringW();
  return XStringW(data);
}
