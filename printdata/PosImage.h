// PosImage.h — image conversion: the pixel rules that decide which dots print, row packing,
// run-length coding and LZMA packing of bands. CPosImage is a command builder (its queue
// receives the commands) and a picture (CKRVImage).
//
// Pixel rules (after CKRVImage::Process; transparent pixels were laid over white and a pixel of
// alpha 0 never prints):
//   * one bit: a pixel prints when any of red, green, blue is below the threshold T;
//   * two colours: a printing pixel goes to plane 1 when red, green and blue are all 0, else to
//     plane 2;
//   * sixteen grey levels: Y = 0.299 R + 0.587 G + 0.114 B mapped to levels 0, 5..15; plane j
//     (0..3) takes bit 3 − j of the level;
//   * column colours: all channels ≥ T blank, all ≤ T first colour, else second colour.
// Row packing: ceil(width / 8) bytes per row, pixel x in bit 7 − x mod 8 of byte x / 8, unused
// bits 0.
//
// Not synchronised: one thread at a time.
#pragma once

#include <cstdint>

#include "common/KRVQueue.h"
#include "printdata/KRVDeviceLanguage.h"
#include "printdata/KRVImage.h"

class CLzmaPacker;

class CPosImage : public CKRVPosEmul, public CKRVImage {
 public:
  CPosImage() = default;
  ~CPosImage() override = default;

  // Level (0, 5..15) of a grey value Y given in thousandths (299 R + 587 G + 114 B).
  static int GrayLevel(int y1000);
  // One-bit rule for one opaque colour.
  static bool Prints(int r, int g, int b, int threshold) { return r < threshold || g < threshold || b < threshold; }

  // Packing of the current picture by each rule (PackOneBit: CKRVImage). False when there is
  // no picture.
  bool PackTwoColour(int threshold, XPackedImage& out) const;   // 2 planes
  bool PackGray16(XPackedImage& out) const;                     // 4 planes
  bool PackColumnColours(int threshold, XPackedImage& out) const;  // 2 planes: first, second colour

  // Run-length code: bytes other than 00 and FF are copied; a 00 or FF starts a run of equal
  // bytes (at most 255) written as the byte and the run length. Appends to out (reserving the
  // worst case, twice the input) and returns the coded length.
  static uint32_t RunLengthEncode(const uint8_t* src, uint32_t n, CKRVQueue& out);

  // Packs RasterImage(rows, bytesPerRow) followed by the band bytes with packer and appends the
  // packed block to out. Returns the packed length (0 on failure). Logged per band.
  static uint32_t CreateLzmaImageData(CLzmaPacker& packer, int rows, int bytesPerRow, const uint8_t* band,
                                      CKRVQueue& out);
};
