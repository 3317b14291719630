// LogCipher.h — the enciphered form of print data in the monitor log: the data's UTF-16LE
// code units (no terminator), Triple DES ECB under the deployment key, zero-padded to whole
// blocks, written as upper-case hexadecimal (two digits per cipher byte, the whole cipher
// text). `openssl enc -d -des-ede3 -nopad -K <key>` on those bytes gives the data back,
// followed by up to seven zero bytes.
//
// Threading: any thread.
#pragma once

#include <string_view>

#include "common/XString.h"

namespace krvmsr {

// Stands in the log line when no valid key is available.
inline constexpr char16_t kNoLogKey[] = u"[no log key]";

// The hexadecimal cipher text of text; kNoLogKey (and keyMissing true) without a valid key.
XStringW EncipherForLog(std::u16string_view text, bool* keyMissing = nullptr);

}  // namespace krvmsr
