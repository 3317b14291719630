// BinaryConversion.cpp — OPOS BinaryConversion decoding.
#include "posprinter/BinaryConversion.h"

#include <algorithm>

namespace {

constexpr int kBcNibble = 1;
constexpr int kBcDecimal = 2;

}  // namespace

bool DecodeBinaryConversion(int mode, std::u16string_view in, std::string& out) {
  out.clear();
  const size_t n = in.size();
  if (mode == kBcNibble) {
    // Two characters per byte: the low four bits of each, high nibble first. An odd last
    // character is dropped.
    out.reserve(n / 2);
    for (size_t i = 0; i + 1 < n; i += 2) out.push_back(static_cast<char>(((in[i] & 0x0F) << 4) | (in[i + 1] & 0x0F)));
    return true;
  }
  if (mode == kBcDecimal) {
    // Three characters per byte: the low four bits of each as hundreds, tens and units. A
    // remainder of one or two characters is dropped.
    out.reserve(n / 3);
    for (size_t i = 0; i + 2 < n; i += 3) {
      const int v = (in[i] & 0x0F) * 100 + (in[i + 1] & 0x0F) * 10 + (in[i + 2] & 0x0F);
      // A group above 255 names no byte: the data is refused rather than cut to its low byte.
      if (v > 255) {
        std::fill(out.begin(), out.end(), '\0');
        out.clear();
        return false;
      }
      out.push_back(static_cast<char>(v));
    }
    return true;
  }
  return false;
}
