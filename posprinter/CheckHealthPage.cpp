// CheckHealthPage.cpp — the test page of CheckHealth(2).
#include "posprinter/CheckHealthPage.h"

#include "common/XString.h"

namespace krvchk {

// For example, width 10 and "hello big world" cut at the space at index 9, giving "hello
// big\r\nworld". A space at index 0 would make an empty line, so the text is hard-cut at w
// instead.
std::u16string BreakLines(std::u16string_view text, int32_t width) {
  if (width <= 0) return std::u16string(text);
  const size_t w = static_cast<size_t>(width);
  std::u16string out;
  while (text.size() > w) {
    // The last space within the first w + 1 characters ends the line (the space is dropped).
    size_t cut = text.substr(0, w + 1).rfind(u' ');
    if (cut == std::u16string_view::npos || cut == 0) {
      out.append(text.substr(0, w));
      text.remove_prefix(w);
    } else {
      out.append(text.substr(0, cut));
      text.remove_prefix(cut + 1);
    }
    out += u"\r\n";
  }
  out.append(text);
  return out;
}

std::u16string BuildTestPage(const TestPageFacts& f) {
  // A negative or zero recLineChars gives an empty rule and no line breaking. Only the service
  // description is wrapped.
  const std::u16string rule(static_cast<size_t>(f.recLineChars > 0 ? f.recLineChars : 0), u'-');
  const unsigned v = static_cast<unsigned>(f.serviceObjectVersion);
  const std::u16string version =
      XStringW::Formatted("Version %u.%u.%u", v / 1000000, (v / 1000) % 1000, v % 1000).ToStd();
  std::u16string page;
  page += u"\n" + rule + u"\n";
  page += u"\x1b|rC\x1b|cA" + BreakLines(f.serviceObjectDescription, f.recLineChars) + u"\n";
  page += u"\x1b|N\x1b|cA\x1b|uC" + f.deviceDescription + u"\n";
  page += u"\x1b|N\x1b|cA\x1b|2C" + f.deviceName + u"\n";
  page += u"\x1b|N\x1b|rvC\x1b|cA" + version + u"\n";
  page += u"\x1b|N" + rule;
  page += u"\n\x1b|fP";
  return page;
}

}  // namespace krvchk
