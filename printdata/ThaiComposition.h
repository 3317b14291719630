// ThaiComposition.h — Thai text laid out in three print lines per source line (marks above the
// letters, the letters, marks below), for printers that do not stack Thai marks themselves.
//
// The result carries the translator's Thai markers: 08 between the lines of a group, 09 around
// a group without Thai, 07 after a group; with the Thai firmware (THAIFW) the lines are tagged
// 0B 0B 01 / 02 / 03 instead.
//
// Attribute sequences (alignment, size, scale, bold, underline, reverse, colour, font) are
// remembered per line, the last of each kind, so that a line continued after a wrap prints
// with the same attributes; feeds, cuts, bitmaps, barcodes and logos are sent once only.
//
// Threading: none; the caller owns the state (it lives in the print-settings state, under the
// print-settings lock).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace krvpd {

struct CThaiComposeSettings {
  int m_nPage = 34;        // printer code page: 23, 31, 34, 35 or 39
  int m_nColumnLimit = 42; // columns per print line
  bool m_bThaiFw = false;  // THAIFW: the printer's Thai firmware markers
  int m_nType = 0;         // registry Type: 1 doubles every width scale
};

// What lasts between calls: the character width and the attribute sequences of the source
// line still being printed (emptied at its line feed).
struct CThaiComposeState {
  static constexpr int kKinds = 9;
  int m_nWidth = 1;
  std::array<std::array<std::string, kKinds>, 3> m_remembered;  // upper, middle, lower
};

// Composes text (bytes of the Thai page) into out (replaced). Text after the last line feed is
// sent at the end as a group, as at the column limit.
void ComposeThaiText(std::string_view text, const CThaiComposeSettings& settings, CThaiComposeState& state,
                     std::string& out);

}  // namespace krvpd
