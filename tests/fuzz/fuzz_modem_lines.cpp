// fuzz-libs: krv_port krv_common krv_platform
// Arbitrary bytes as the text of a comN.lines file and of an lptN.status file: never a read
// outside the text, only known line bits in an accepted mask.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "port/PortCom.h"
#include "port/PortLpt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  uint32_t mask = 0;
  if (ParseModemLines(text, size, &mask)) {
    if (size > CPortCom::kLinesFileMax) std::abort();
    if (mask & ~uint32_t{kModemCts | kModemDsr | kModemRing | kModemRlsd}) std::abort();
  }
  uint8_t status = 0;
  if (ParseLptStatusText(text, size, &status)) {
    volatile bool online = LptStatusOnline(status);
    (void)online;
  }
  return 0;
}
