// CheckHealthPage.h — the test page of CheckHealth(2), as OPOS-escaped print data.
#pragma once

#include <cstdint>
#include <string>

namespace krvchk {

struct TestPageFacts {
  int32_t recLineChars = 0;
  std::u16string serviceObjectDescription;
  std::u16string deviceDescription;
  std::u16string deviceName;
  int32_t serviceObjectVersion = 0;
};

// Breaks text into lines of at most width characters, at the last space that keeps a line
// within the width, or at the width when a line has no such space; lines joined with CR LF.
std::u16string BreakLines(std::u16string_view text, int32_t width);

// The page: a rule, the service description, the device description, the device name and the
// version, each on its own line and centred, a rule, and a cut.
std::u16string BuildTestPage(const TestPageFacts& facts);

}  // namespace krvchk
