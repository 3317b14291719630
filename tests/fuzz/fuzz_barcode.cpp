// fuzz-libs: krv_printdata krv_common krv_platform
// Barcode blocks (ESC|#R) of arbitrary content through the print-data translation into the
// barcode generator, and the generator on its own with arbitrary requests. A refused symbol
// leaves exactly its alignment command; a built one never carries a length field that lies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "printdata/PosBarcode.h"
#include "printdata/PrintDataConverter.h"

namespace {

constexpr int kSymbologies[] = {0,   101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 123, 131,
                                132, 133, 134, 201, 202, 203, 204, 206, 501, -1,  999};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const uint8_t f0 = data[0], f1 = data[1], f2 = data[2], f3 = data[3];
  const int symbology = kSymbologies[f1 % (sizeof kSymbologies / sizeof kSymbologies[0])];
  const int height = data[4] | ((f3 & 0x03) << 8);
  const int width = data[5] * 4;
  const uint8_t* rest = data + 6;
  const size_t restSize = size - 6;

  // 1. The generator on its own.
  krvpd::COPOSBarcode b;
  b.SetQrOptions(f2 & 0x0F, (f2 >> 4) & 0x07);
  b.SetRequest(f0 & 1, symbology, -1 - (f0 >> 1) % 4, -10 - (f0 >> 3) % 5, 42, (f0 & 0x80) ? 56 : 42, 512);
  const int rc = b.MakeBarcode(rest, restSize, symbology, height, width, f3 & 0x04);
  const CKRVData& q = b.GetQueue();
  if (q.GetLength() < 3 || q.GetData()[0] != 0x1B || q.GetData()[1] != 0x61) std::abort();
  if (rc != 0 && q.GetLength() != 3) std::abort();

  // 2. The same bytes as an ESC|#R block inside print data.
  krvpd::CPrintDataSettings s;
  s.m_config.m_bRecMobile = f0 & 1;
  s.m_config.m_nQrModuleSize = f2 & 0x0F;
  s.m_config.m_nQrEccLevel = (f2 >> 4) & 0x07;
  const size_t blockLength = (f3 & 0x08) ? restSize + (f3 >> 4) : restSize;  // may claim more than there is
  std::string text = "x\x1b|" + std::to_string(blockLength) + "R";
  text.append(reinterpret_cast<const char*>(rest), restSize);
  krvpd::CPrintDataConverter conv(s);
  CKRVQueue out;
  conv.ConvertPrintData(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out);
  return 0;
}
