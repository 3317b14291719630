// LzmaPacker.cpp — LZMA-Alone blocks through liblzma's raw LZMA1 encoder.
#include "printdata/LzmaPacker.h"

#include <lzma.h>

#include <algorithm>
#include <cstring>

#include "common/KRVLog.h"
#include "printdata/KRVBitmap.h"
#include "printdata/KRVDeviceLanguage.h"

struct CLzmaPacker::Impl {
  lzma_stream strm = LZMA_STREAM_INIT;
  lzma_options_lzma options{};
  krvimg::Bytes buffer;  // header and packed stream of one block
  bool ready = false;

  ~Impl() { lzma_end(&strm); }
};

CLzmaPacker::CLzmaPacker() : m_impl(std::make_unique<Impl>()) {
  Impl& d = *m_impl;
  // lzma_lzma_preset returns false (0) on success. Only then are the options overridden and the
  // packer marked ready; otherwise every Pack returns 0.
  if (lzma_lzma_preset(&d.options, kPreset) == 0) {
    d.options.dict_size = kDictionarySize;
    d.options.lc = 3;
    d.options.lp = 0;
    d.options.pb = 2;
    d.options.ext_flags = 0;  // no end marker: the header states the size
    d.ready = true;
  }
}

CLzmaPacker::~CLzmaPacker() = default;

// Worst case is the 13-byte header, the input, half the input again and 4096 bytes of slack. For n
// = 1000 that is 13 + 1000 + 500 + 4096 = 5609.
uint32_t CLzmaPacker::Bound(uint32_t n) { return kHeaderSize + n + n / 2 + 4096; }

uint32_t CLzmaPacker::Pack(const uint8_t* head, uint32_t headLen, const uint8_t* body, uint32_t bodyLen,
                           CKRVQueue& out) {
  Impl& d = *m_impl;
  if (!d.ready || (head == nullptr && headLen) || (body == nullptr && bodyLen)) return 0;
  const uint64_t total = static_cast<uint64_t>(headLen) + bodyLen;
  // Capping the total at 0x3FFFFFFF keeps Bound within uint32_t: 1.5 × 0x3FFFFFFF plus 4109 is
  // about 1.61e9.
  if (total > 0x3FFFFFFFu) return 0;

  // One encoder for every block: re-initialising the same stream reuses its memory.
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &d.options}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_raw_encoder(&d.strm, filters) != LZMA_OK) return 0;

  try {
    d.buffer.resize(Bound(static_cast<uint32_t>(total)));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  uint8_t* h = d.buffer.data();
  // Properties byte (pb × 5 + lp) × 9 + lc, dictionary size, unpacked size.
  h[0] = static_cast<uint8_t>((d.options.pb * 5 + d.options.lp) * 9 + d.options.lc);
  // kDictionarySize is 1 << 20, so bytes 1..4 are 00 00 10 00, least significant first.
  for (int i = 0; i < 4; ++i) h[1 + i] = static_cast<uint8_t>(kDictionarySize >> (8 * i));
  for (int i = 0; i < 8; ++i) h[5 + i] = static_cast<uint8_t>(total >> (8 * i));

  d.strm.next_out = h + kHeaderSize;
  d.strm.avail_out = d.buffer.size() - kHeaderSize;
  lzma_ret ret = LZMA_OK;
  // The head is fed with LZMA_RUN so that head and body form one continuous stream with a single
  // unpacked size.
  if (headLen) {
    d.strm.next_in = head;
    d.strm.avail_in = headLen;
    while (d.strm.avail_in && ret == LZMA_OK) ret = lzma_code(&d.strm, LZMA_RUN);
  }
  if (ret == LZMA_OK) {
    d.strm.next_in = body;
    d.strm.avail_in = bodyLen;
    // LZMA_FINISH is repeated until the encoder reports LZMA_STREAM_END. If the output space runs
    // out first, the loop stops on LZMA_OK and the block is refused below.
    do {
      ret = lzma_code(&d.strm, LZMA_FINISH);
    } while (ret == LZMA_OK && d.strm.avail_out != 0);
  }
  if (ret != LZMA_STREAM_END) {
    KRV_TRACE_ERROR(krvtrace::kGeneralChannel, "LZMA packing of %u bytes failed (%d)", static_cast<uint32_t>(total),
                    static_cast<int>(ret));
    return 0;
  }
  // next_out - h counts both the header and the packed stream.
  const uint32_t packed = static_cast<uint32_t>(d.strm.next_out - h);
  if (CKRVDeviceLanguage::AppendGrowing(out, h, packed) != packed) return 0;
  return packed;
}
