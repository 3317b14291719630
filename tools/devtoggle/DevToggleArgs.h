// DevToggleArgs.h — what krv-devtoggle accepts, apart from the tool so it can be tested.
#pragma once

#include <string>

namespace krv::devtoggle {

// "COM" with 1 to 3 digits naming 1..256 (no leading zero) → its number; else 0.
int ParsePortName(const std::string& text);
// "0" or "1" → 0 or 1; else -1.
int ParseState(const std::string& text);
// A link target that is exactly "/dev/rfcomm<K>", K 0..255 without leading zeros → K; else -1.
int RfcommIndexOf(const std::string& target);

}  // namespace krv::devtoggle
