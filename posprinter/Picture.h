// Picture.h — one picture loaded for PrintBitmap, PrintMemoryBitmap or SetBitmap, and its
// conversion into printer commands by the image layer of printdata/.
//
// Threading: an object is used by one thread at a time (the entry-point thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/KRVQueue.h"
#include "common/XString.h"
#include "posprinter/ImageRules.h"

struct SPictureSettings {
  int brightness = 0;
  int dithering = -1;   // the Dithering setting minus 1 (-1: none)
  int threshold = 127;  // -1: automatic
  int splitCount = 246; // band rows
};

class CPicture {
 public:
  CPicture();
  ~CPicture();
  CPicture(const CPicture&) = delete;
  CPicture& operator=(const CPicture&) = delete;

  // A relative path is taken from the service's own folder. False: not a picture.
  bool Load(const XStringW& path);
  bool LoadMemory(const uint8_t* bytes, size_t length);
  int64_t Width() const;
  int64_t Height() const;

  // Appends the picture in the format, widthDots wide (0: its own width). key is the NV key
  // code's second byte for PictureFormat::Nv. Returns the bytes appended.
  uint32_t Build(krvbmp::PictureFormat format, const SPictureSettings& settings, int64_t widthDots, uint8_t key,
                 CKRVQueue& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};
