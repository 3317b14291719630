// CipherKey.h — the deployment's Triple DES key: one file "<OPOS_ROOT>/tdes.key" holding the
// 48 hexadecimal digits of K1, K2 and K3 (white space ignored). The services only read it;
// receipt-install writes it. The key is used for the enciphered monitor-log lines and as the
// card reader's master key. Nothing here ever puts key digits into a log or an error text.
//
// A key file is refused when it is not a regular file (a symbolic link is refused too), when
// others may read it, or when anyone but its owner may write it (group or other write bits).
//
// Threading: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace krvkey {

enum class KeyStatus { Ok, Missing, Unsafe, Malformed, AllZero };

// "<OPOS_ROOT>/tdes.key".
std::string KeyFilePath();
// Short English reason for a status (no key material), e.g. "key file missing".
const char* KeyStatusText(KeyStatus status);

// Reads and checks the key file; on Ok key holds the 24 bytes. key is zero-filled otherwise.
KeyStatus LoadKey(uint8_t key[24]);
// Checks the text of a key file (48 hex digits, white space ignored) into 24 bytes.
KeyStatus ParseKeyText(const std::string& text, uint8_t key[24]);

// Installs the key file from source (its text checked first) as "<OPOS_ROOT>/tdes.key", mode
// 0640, replacing an older one atomically. false with a reason in error.
bool InstallKeyFile(const std::string& source, std::string& error);

}  // namespace krvkey
