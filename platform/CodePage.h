// CodePage.h — Windows code-page conversions with Windows semantics.
//
// Unmappable characters become "?" (never a failed whole string); bytes that Windows maps
// and glibc refuses map as on Windows; output is precomposed. Supported pages: 437, 737,
// 775, 850, 852, 855, 857, 858, 860, 861, 862, 863, 864, 865, 866, 869, 874, 932, 936, 949,
// 950, 1250–1258, plus 65001 (UTF-8) and 0 (CP_ACP, the configured ANSI code page).
// Conversions use precomputed tables: no per-call iconv_open. Thread-safe.
//
// Details: the tables are generated at build time from iconv. Bytes 0x80..0x9F that 874 and
// 1250..1258 leave unassigned map to the C1 control of the same value, as on Windows. Windows'
// "best fit" is not used: a character the page does not hold, a surrogate pair included,
// becomes one "?". On 1255 and 1258 a base character followed by combining marks decodes to
// the precomposed character, and a precomposed character encodes as base + mark bytes. On
// the double-byte pages (932, 936, 949, 950) an unassigned pair decodes to one "?" (both
// bytes consumed when the second can be a trail byte, else only the lead byte), and a lead
// byte at the end of the input to "?". Invalid UTF-8 decodes to U+FFFD per maximal invalid
// subsequence; an unpaired surrogate encodes to UTF-8 as U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace krv {

constexpr unsigned kCpAcp = 0;
constexpr unsigned kCpUtf8 = 65001;

bool IsCodePageSupported(unsigned codePage);

// UTF-16 → bytes of codePage. Returns false (out untouched) only for an unsupported page.
bool WideToMultiByte(unsigned codePage, std::u16string_view in, std::string& out);
// bytes of codePage → UTF-16. Returns false only for an unsupported page.
bool MultiByteToWide(unsigned codePage, std::string_view in, std::u16string& out);

// The process's ANSI code page (what CP_ACP means). Default 1252; the services set it from
// the registry value "AnsiCodePage" of their ServiceInfo key.
unsigned AnsiCodePage();
void SetAnsiCodePage(unsigned codePage);

}  // namespace krv
