/*
 * Checks the port name, the state and the rfcomm link target for krv-devtoggle, returning 0 or -1
 * on any malformed input instead of throwing.
 */
#include "tools/devtoggle/DevToggleArgs.h"

namespace krv::devtoggle {
namespace {

// 1 to 3 decimal digits without a leading zero (a lone "0" only when allowZero).
int SmallNumber(const std::string& digits, bool allowZero) {
  if (digits.empty() || digits.size() > 3) return -1;
  // A leading zero is refused, so "COM01" or "/dev/rfcomm07" fail, while a lone "0" passes only
  // with allowZero.
  if (digits[0] == '0' && !(allowZero && digits.size() == 1)) return -1;
  int v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

int ParsePortName(const std::string& text) {
  if (text.compare(0, 3, "COM") != 0) return 0;
  // "COM" alone leaves no digits and fails; three digits allow up to 999, so the range check
  // rejects COM257 and COM999.
  int n = SmallNumber(text.substr(3), false);
  return n >= 1 && n <= 256 ? n : 0;
}

int ParseState(const std::string& text) {
  if (text == "0") return 0;
  if (text == "1") return 1;
  return -1;
}

int RfcommIndexOf(const std::string& target) {
  static const std::string kPrefix = "/dev/rfcomm";
  if (target.compare(0, kPrefix.size(), kPrefix) != 0) return -1;
  int k = SmallNumber(target.substr(kPrefix.size()), true);
  return k >= 0 && k <= 255 ? k : -1;
}

}  // namespace krv::devtoggle
