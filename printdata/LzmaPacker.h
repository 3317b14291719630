// LzmaPacker.h — LZMA-Alone packing of image bands.
//
// Output format: a 13-byte header (properties byte for lc 3, lp 0, pb 2; dictionary size 1 MiB,
// four bytes; unpacked size, eight bytes; all least significant byte first) followed by the raw
// LZMA stream of preset 5 without end marker (the header states the size). One packer keeps its
// encoder state and is reused for all bands of a picture.
//
// Not synchronised: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "common/KRVQueue.h"

class CLzmaPacker {
 public:
  static constexpr uint32_t kDictionarySize = 1u << 20;
  static constexpr int kPreset = 5;
  static constexpr uint32_t kHeaderSize = 13;

  CLzmaPacker();
  ~CLzmaPacker();
  CLzmaPacker(const CLzmaPacker&) = delete;
  CLzmaPacker& operator=(const CLzmaPacker&) = delete;

  // Packs n bytes (a null head of headLen bytes is allowed) into out (appended). The block is
  // head followed by body. Returns the packed length, 0 on failure (out unchanged).
  uint32_t Pack(const uint8_t* head, uint32_t headLen, const uint8_t* body, uint32_t bodyLen, CKRVQueue& out);

  // The worst case of a packed block for n input bytes.
  static uint32_t Bound(uint32_t n);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};
