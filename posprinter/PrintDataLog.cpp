// PrintDataLog.cpp — how print data appear in the monitor log.
#include "msr/LogCipher.h"
#include "posprinter/POSPrinter.h"

XStringW CPOSPrinter::LogTextOfPrintData(std::u16string_view data) const {
  if (!m_bEncLog) return XStringW(data);
  // With EncLog the data reach the log only as cipher text (krvmsr::EncipherForLog); without
  // a valid key a placeholder stands there and the call goes on.
  if (!m_log.IsOn()) return XStringW();
  bool keyMissing = false;
  XStringW text = krvmsr::EncipherForLog(data, &keyMissing);
  if (keyMissing) m_log.Error("no valid log key, print data left out of the log");
  return text;
}
