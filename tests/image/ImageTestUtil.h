// ImageTestUtil.h — helpers of the image tests: loading fixtures into a facade, LZMA-Alone
// decoding for comparisons.
#pragma once

#include <lzma.h>

#include "ImageFixtures.h"
#include "printdata/PosImageFacade.h"

namespace imgtest {

inline Bytes Of(const CKRVQueue& q) { return Bytes(q.GetData(), q.GetData() + q.GetLength()); }
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

inline bool LoadPicture(CKRVImage& img, const Rgba& pic) {
  const Bytes f = WritePng(pic, PngKind::Rgba);
  return img.LoadMemory(f.data(), static_cast<uint32_t>(f.size()));
}

// Decodes one LZMA-Alone block (13-byte header, stream with or without end marker).
inline bool LzmaAloneDecode(const uint8_t* p, size_t n, Bytes& out) {
  if (n < 13) return false;
  uint64_t size = 0;
  for (int i = 0; i < 8; ++i) size |= static_cast<uint64_t>(p[5 + i]) << (8 * i);
  if (size > (64u << 20)) return false;
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&s, UINT64_MAX) != LZMA_OK) return false;
  out.assign(size, 0);
  s.next_in = p;
  s.avail_in = n;
  s.next_out = out.data();
  s.avail_out = out.size();
  lzma_ret r = LZMA_OK;
  while (r == LZMA_OK && s.avail_out > 0) r = lzma_code(&s, LZMA_FINISH);
  const bool ok = (r == LZMA_OK || r == LZMA_STREAM_END) && s.avail_out == 0;
  lzma_end(&s);
  return ok;
}

}  // namespace imgtest
