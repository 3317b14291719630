// fuzz-libs: krv_vprinter
// The virtual printer's command decoding and symbol drawing on arbitrary command streams: every
// GS k and GS ( k the decoder completes goes through the symbol engine and onto the paper.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tools/vprinter/EscPosDecoder.h"
#include "tools/vprinter/Paper.h"
#include "tools/vprinter/SymbolEngine.h"

using namespace krv::vprinter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  CSymbolEngine engine(data[0] & 1, 576);
  CPaper paper(576);
  size_t i = 1;
  while (i < size) {
    Command c;
    if (DecodeCommand(data + i, size - i, true, c) != DecodeStatus::Complete) break;
    const size_t len = c.length == 0 ? 1 : c.length;
    if (len > size - i) std::abort();
    if (CSymbolEngine::Handles(data + i, len)) {
      const SymbolOutcome o = engine.Execute(data + i, len);
      if (o.kind == SymbolOutcome::Kind::Drawn &&
          (o.width <= 0 || o.width > 576 || o.pixels.size() != static_cast<size_t>(o.width) * o.height))
        std::abort();
      PrintSymbol(paper, o);
    }
    if (c.op == Op::Initialize) engine.Reset();
    i += len;
  }
  return 0;
}
