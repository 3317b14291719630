/*
 * Builds the key file's path under the configuration root, gives each key status a short reason,
 * and turns the text of a key file into 24 key bytes, which the loading and installing code
 * reuses.
 */
#include "msr/CipherKey.h"

#include <cctype>

#include "common/XString.h"
#include "platform/Registry.h"

namespace krvkey {

std::string KeyFilePath() { return krv::ConfigRoot() + "/tdes.key"; }

const char* KeyStatusText(KeyStatus status) {
  switch (status) {
    case KeyStatus::Ok: return "key loaded";
    case KeyStatus::Missing: return "key file missing or unreadable";
    case KeyStatus::Unsafe: return "key file refused: readable by others or writable by others than its owner";
    case KeyStatus::Malformed: return "key file does not hold 48 hexadecimal digits";
    case KeyStatus::AllZero: return "key file holds an all-zero key";
  }
  return "key error";
}

KeyStatus ParseKeyText(const std::string& text, uint8_t key[24]) {
  uint32_t digits = 0;
  uint8_t work[24] = {};
  KeyStatus status = KeyStatus::Ok;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (std::isspace(c)) continue;
    // Each character that is not white space maps to its value 0 to 15, in either case; any other
    // character gives -1.
    int v = std::isdigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    // A bad character or a 49th digit ends the scan as Malformed.
    if (v < 0 || digits >= 48) {
      status = KeyStatus::Malformed;
      break;
    }
    // Two digits fill one byte, high nibble first: the digits 'A' then '5' leave 0xA5 in work[0].
    work[digits / 2] = static_cast<uint8_t>(work[digits / 2] << 4 | v);
    ++digits;
  }
  if (status == KeyStatus::Ok && digits != 48) status = KeyStatus::Malformed;
  if (status == KeyStatus::Ok) {
    bool zero = true;
    for (uint8_t b : work) zero = zero && b == 0;
    if (zero) status = KeyStatus::AllZero;
  }
  // key gets the parsed bytes only on Ok and is zero-filled on any other status.
  for (int i = 0; i < 24; ++i) key[i] = status == KeyStatus::Ok ? work[i] : 0;
  krv::SecureWipe(work, sizeof(work));
  return status;
}

}  // namespace krvkey
