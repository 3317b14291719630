// PictureDecoder.h — the virtual printer's picture commands: raster images (GS v 0), the
// graphics buffer (GS ( L), compressed raster bands with their run-length code (08 C R, also
// the four grey planes), LZMA-packed images (08 C L), column bit images (ESC *) in two colours
// (ESC r), downloaded images (GS * / GS /) and NV graphics (GS 8 L, printed by GS ( L 45).
//
// Every decoded picture is kept as packed planes (what tests compare with the conversion that
// made it) and drawn on the paper: first colour black, second colour grey, sixteen grey levels
// as sixteen shades. Sizes are bounded: no decoded picture above kMaxDots dots, no LZMA block
// that unpacks beyond kMaxUnpacked bytes; a picture beyond them, or one whose data do not
// match its header, is counted as malformed and draws nothing.
//
// Not thread-safe: the virtual printer calls it under its state mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/vprinter/EscPosDecoder.h"
#include "tools/vprinter/Paper.h"

namespace krv::vprinter {

// One picture as the printer decoded it.
struct DecodedPicture {
  std::string command;      // "GS v 0", "GS ( L", "08 C R", "08 C R grey", "08 C L", "ESC *", "GS *", "GS 8 L"
  int width = 0;            // dots
  int height = 0;           // rows
  int planes = 1;           // colour planes (grey: 4, bit 3 − j of the level in plane j)
  int bytesPerRow = 0;      // ceil(width / 8)
  std::vector<uint8_t> bits;  // planes × height × bytesPerRow, most significant bit leftmost
  uint8_t key1 = 0, key2 = 0;  // NV graphics key

  const uint8_t* Row(int plane, int y) const {
    return bits.data() + (static_cast<size_t>(plane) * height + y) * bytesPerRow;
  }
};

class CPictureDecoder {
 public:
  static constexpr uint64_t kMaxDots = 64ull << 20;        // 64 megadots per picture
  static constexpr uint64_t kMaxUnpacked = 16ull << 20;    // LZMA block contents
  static constexpr size_t kMaxKept = 4096;                 // decoded pictures kept for tests
  static constexpr size_t kMaxKeptBytes = 64u << 20;       // and their bits at most
  static constexpr size_t kMaxStored = 64;                 // NV graphics kept by key

  // True for the commands this decoder handles (held whole by the engine up to its limit).
  static bool IsPictureCommand(Op op);

  // Handles one complete command before the engine's own handling. Returns true when the
  // command was a picture command (the engine then does nothing more with it).
  bool Handle(const Command& c, const std::vector<uint8_t>& bytes, CPaper& paper,
              std::set<std::pair<uint8_t, uint8_t>>& nvKeys);
  // Called for every command before Handle: a column image line waiting for its second colour
  // is printed when anything but a column image, CR or ESC r follows.
  void BeforeCommand(const Command& c, CPaper& paper);

  // Scripting: an NV image stored under a key without a download (blank, w × h dots), removed.
  void PreloadNv(uint8_t k1, uint8_t k2, int width, int height);
  void RemoveNv(uint8_t k1, uint8_t k2);

  const std::vector<DecodedPicture>& Pictures() const { return m_pictures; }
  uint64_t Malformed() const { return m_malformed; }
  void Clear();

 private:
  void Keep(DecodedPicture p);
  void Draw(const DecodedPicture& p, CPaper& paper, bool grey16) const;
  void FlushColumns(CPaper& paper);
  bool Bad(const char* what);

  std::vector<DecodedPicture> m_pictures;
  size_t m_keptBytes = 0;
  uint64_t m_malformed = 0;
  int m_printColour = 0;                      // ESC r
  // Graphics buffer: planes stored by colour ('1'..'4') until printed.
  std::map<int, DecodedPicture> m_graphics;
  // Compressed grey planes of the band being received (4..7).
  std::map<int, DecodedPicture> m_greyPlanes;
  // Column image line: up to two colours of 8 or 24 rows, overprinted until a feed.
  DecodedPicture m_columns;
  bool m_columnsPending = false;
  int m_feedCredit = 0;  // rows of the column line just printed: its feed moves past them
  DecodedPicture m_download;
  bool m_haveDownload = false;
  std::map<std::pair<uint8_t, uint8_t>, DecodedPicture> m_nv;
};

}  // namespace krv::vprinter
