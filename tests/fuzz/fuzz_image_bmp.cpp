// fuzz-libs: krv_printdata krv_common
// Bmp pictures from untrusted bytes: the decoder behind the format's signature, then (for a
// small picture) every conversion, chosen with an automatic threshold and a dithering method.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "printdata/ImageDecoder.h"
#include "printdata/PosImageFacade.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t kMagic[] = {'B', 'M'};
  std::vector<uint8_t> file(kMagic, kMagic + sizeof kMagic);
  file.insert(file.end(), data, data + size);
  CPosImageFacade f;
  if (!f.LoadMemory(file.data(), static_cast<uint32_t>(file.size()))) return 0;
  if (static_cast<int64_t>(f.GetWidth()) * f.GetHeight() > 256 * 256) return 0;
  XImageParams p;
  const uint8_t pick = size ? data[size - 1] : 0;
  p.threshold = (pick & 1) ? -1 : 127;
  p.dithering = (pick >> 1) % 9 - 1;
  p.splitCount = (pick >> 4) * 3;
  switch (pick % 5) {
    case 0: f.MakeGraphics(p); break;
    case 1: f.MakeRLE(p); break;
    case 2: f.MakeGrayscale(p); break;
    case 3: f.MakeColumnImage(p); break;
    default: f.MakeNvImage(XStringW(u" !"), p, true); break;
  }
  return 0;
}
