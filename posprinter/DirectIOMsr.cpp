// DirectIOMsr.cpp — the card-reader commands of DirectIO (read all tracks, read one track,
// discard input, initialise the reader).
#include "posprinter/DirectIO.h"
#include "posprinter/OposConst.h"
#include "posprinter/POSPrinter.h"

using namespace opos;

int32_t CPOSPrinter::P_DirectIOMsr(int32_t command, int32_t* pData, BSTR* pString) {
  (void)pData;
  (void)pString;
  m_log.Error("-DirectIO : card reader command %d not available", command);
  return OPOS_E_ILLEGAL;
}
