#include "msr/LogCipher.h"

#include <vector>

#include "msr/KRVCipher.h"

namespace krvmsr {

// Enciphers text for the log under the default key: each UTF-16 code unit becomes two bytes, low
// byte first, and each cipher byte becomes two upper-case hex digits; without a key the marker
// text is returned.
XStringW EncipherForLog(std::u16string_view text, bool* keyMissing) {
  if (keyMissing) *keyMissing = false;
  std::unique_ptr<CKRVCipher> cipher = CreateCipher(u"TripleDes");
  if (!cipher || cipher->UseDefaultKey() != 1) {
    if (keyMissing) *keyMissing = true;
    return XStringW(kNoLogKey);
  }
  std::vector<uint8_t> plain(text.size() * 2);
  for (size_t i = 0; i < text.size(); ++i) {
    plain[2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
    plain[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
  const uint32_t n = static_cast<uint32_t>(plain.size());
  // The first call only returns the padded size, e.g. "AB" is 4 bytes, padded to 8, giving 16
  // digits; empty text gives an empty string.
  std::vector<uint8_t> out(cipher->EncryptBytes(plain.data(), n, nullptr));
  uint32_t written = out.empty() ? 0 : cipher->EncryptBytes(plain.data(), n, out.data());
  krv::SecureWipe(plain.data(), plain.size());
  std::u16string hex(2 * static_cast<size_t>(written), u'0');
  static const char16_t kDigits[] = u"0123456789ABCDEF";
  for (uint32_t i = 0; i < written; ++i) {
    hex[2 * i] = kDigits[out[i] >> 4];
    hex[2 * i + 1] = kDigits[out[i] & 0x0F];
  }
  return XStringW(hex);
}

}  // namespace krvmsr
