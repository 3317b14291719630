// fuzz-libs: krv_port krv_common krv_platform
// Arbitrary text as a serial port description and as a parallel one: the parsers must accept
// only what their rules allow and never read outside the text. What is accepted is checked
// against the rules again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "port/PortCom.h"
#include "port/PortLpt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  ComDescription d;
  if (ParseComDescription(text, &d)) {
    if (d.deviceName.size() < 4 || d.deviceName.size() > 6 || d.deviceName.compare(0, 3, "COM") != 0) std::abort();
    if (d.baud < 1 || d.baud > 0x7FFFFFFFu) std::abort();
    if (d.dataBits < 5 || d.dataBits > 8 || d.parity < 0 || d.parity > 4) std::abort();
    if (d.stopBits < 0 || d.stopBits > 2 || d.flowControl < 0 || d.flowControl > 2) std::abort();
  }
  std::string lpt = ParseLptDescription(text);
  if (!lpt.empty() && (lpt.size() < 4 || lpt.size() > 6 || lpt.compare(0, 3, "LPT") != 0)) std::abort();
  return 0;
}
