// fuzz-libs: krv_vprinter
// The virtual printer's picture decoding on an arbitrary command stream: every complete command
// goes through the picture decoder as the print engine hands it over.
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "tools/vprinter/EscPosDecoder.h"
#include "tools/vprinter/PictureDecoder.h"

using namespace krv::vprinter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CPaper paper(576);
  CPictureDecoder pictures;
  std::set<std::pair<uint8_t, uint8_t>> keys;
  size_t pos = 0;
  while (pos < size) {
    Command c;
    if (DecodeCommand(data + pos, size - pos, true, c) == DecodeStatus::NeedMore || c.length == 0) break;
    std::vector<uint8_t> bytes(data + pos, data + pos + c.length);
    pictures.BeforeCommand(c, paper);
    pictures.Handle(c, bytes, paper, keys);
    pos += c.length;
  }
  return 0;
}
