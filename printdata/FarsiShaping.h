// FarsiShaping.h — contextual forms and visual order of text in the printer's Farsi page.
//
// Pure functions over bytes of the Farsi page. The line processing keeps blank lines and each
// line's own line feed; OPOS escape sequences (ESC | …) leading a line stay in front, others
// move with the text as one unit, never reversed.
//
// Threading: none; constant tables only.
#pragma once

#include <string>
#include <string_view>

namespace krvpd {

// Each byte replaced by its contextual glyph; same length.
std::string ShapeFarsiLine(std::string_view line);
// A shaped line in visual order; same length.
std::string ReorderFarsiLine(std::string_view line);
// The Farsi converter's line processing: every line shaped and reordered, escape sequences
// kept whole.
std::string ConvertFarsiText(std::string_view bytes);

}  // namespace krvpd
