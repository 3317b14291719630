/*
 * Triple DES in electronic codebook mode for CKRVTDes, run through OpenSSL's EVP interface.
 * SetKey, SetKeyText and UseDefaultKey fill m_key, and HasValidKey (mode 0 and not all zeros)
 * gates every encryption and decryption. EncryptBytes zero-pads its input to whole 8-byte blocks,
 * and Run then works on a parity-adjusted copy of the key in one EVP context with padding off.
 * Scratch plain text, key copies and the output of a failed run are wiped with SecureWipe.
 */
#include "msr/KRVTDes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <vector>

#include "msr/CipherKey.h"
#include "platform/CodePage.h"

namespace {

// "DES-EDE3-ECB" of the default provider. Not cached in a static of ours: this library is
// unloaded with the service library, and a fetched cipher kept past that would be lost.
const EVP_CIPHER* Ede3Ecb() { return EVP_des_ede3_ecb(); }

// ORs every byte together instead of returning at the first nonzero one, so all n bytes are always
// read; n of zero counts as all zero.
bool AllZero(const uint8_t* p, uint32_t n) {
  uint8_t acc = 0;
  for (uint32_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

}  // namespace

// Keeps the upper seven bits and sets the low bit only when they hold an even number of ones, e.g.
// 0x06 (two ones) becomes 0x07 and 0x02 stays 0x02.
void SetOddParity(uint8_t* key, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    uint8_t b = key[i] & 0xFE;
    int ones = __builtin_popcount(b);
    key[i] = static_cast<uint8_t>(b | ((ones & 1) ? 0 : 1));
  }
}

CKRVTDes::~CKRVTDes() { ClearKey(); }

void CKRVTDes::ClearKey() { krv::SecureWipe(m_key, sizeof(m_key)); }

// Always reports success; mode 0 restores the 24-byte key length, and any other mode makes
// HasValidKey refuse the key.
int CKRVTDes::SetMode(int mode) {
  m_mode = mode;
  if (mode == 0) m_keyLength = kKeyLength;
  return 1;
}

bool CKRVTDes::HasValidKey() const { return m_mode == 0 && !AllZero(m_key, sizeof(m_key)); }

int CKRVTDes::UseDefaultKey() {
  krvkey::KeyStatus status = krvkey::LoadKey(m_defaultKey);
  if (status != krvkey::KeyStatus::Ok) {
    ClearKey();
    return 0;
  }
  return SetKey(m_defaultKey, sizeof(m_defaultKey));
}

int CKRVTDes::SetKey(const uint8_t* key, uint32_t length) {
  // Null or short input leaves the old key in place and only reports whether it is valid; longer
  // input is cut to its first 24 bytes.
  if (key == nullptr || length < m_keyLength) return HasValidKey() ? 1 : 0;
  for (uint32_t i = 0; i < kKeyLength; ++i) m_key[i] = key[i];
  return HasValidKey() ? 1 : 0;
}

int CKRVTDes::SetKeyText(const XStringW& text) {
  // The length test counts raw characters, spaces included: 48 or 49 pass since 49 / 2 is 24,
  // anything else keeps the current key.
  if (static_cast<uint32_t>(text.GetLength()) / 2 != m_keyLength) return HasValidKey() ? 1 : 0;
  uint8_t work[kKeyLength] = {};
  uint32_t digits = 0;
  bool ok = true;
  for (int i = 0; i < text.GetLength(); ++i) {
    char16_t c = text.GetAt(i);
    if (c == u' ') continue;
    int v = (c >= u'0' && c <= u'9') ? c - u'0' : (c >= u'a' && c <= u'f') ? c - u'a' + 10
            : (c >= u'A' && c <= u'F') ? c - u'A' + 10 : -1;
    if (v < 0 || digits >= 2 * kKeyLength) {
      ok = false;
      break;
    }
    // Each digit shifts into byte digits / 2, so "3F" yields 0x03 and then 0x3F in that byte.
    work[digits / 2] = static_cast<uint8_t>(work[digits / 2] << 4 | v);
    ++digits;
  }
  // A bad digit or a wrong digit count zeroes the work buffer, so the stored key becomes all zeros
  // and HasValidKey rejects it.
  if (!ok || digits != 2 * kKeyLength) krv::SecureWipe(work, sizeof(work));
  for (uint32_t i = 0; i < kKeyLength; ++i) m_key[i] = work[i];
  krv::SecureWipe(work, sizeof(work));
  return HasValidKey() ? 1 : 0;
}

bool CKRVTDes::Run(bool encrypt, const uint8_t* in, uint32_t length, uint8_t* out) {
  const EVP_CIPHER* cipher = Ede3Ecb();
  if (cipher == nullptr) return false;
  uint8_t key[kKeyLength];
  // Parity is set on a copy, so m_key keeps the exact bytes that were given.
  for (uint32_t i = 0; i < kKeyLength; ++i) key[i] = m_key[i];
  SetOddParity(key, kKeyLength);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = ctx != nullptr && EVP_CipherInit_ex2(ctx, cipher, key, nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  krv::SecureWipe(key, sizeof(key));
  int written = 0;
  ok = ok && EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(length)) == 1 &&
       static_cast<uint32_t>(written) == length;
  EVP_CIPHER_CTX_free(ctx);  // clears the key schedule
  // The calling thread may be a long-lived service thread that rarely enciphers: OpenSSL's
  // per-thread state (its error queue) is given back now instead of at that thread's end.
  OPENSSL_thread_stop();
  return ok;
}

uint32_t CKRVTDes::EncryptBytes(const uint8_t* data, uint32_t length, uint8_t* out) {
  // Capping the length keeps length + 7 from wrapping when rounding up; a null out turns the call
  // into a size query, e.g. 13 bytes report 16.
  if (!HasValidKey() || length > 0xFFFFFFF0u) return 0;
  const uint32_t outLength = (length + kBlock - 1) / kBlock * kBlock;
  if (out == nullptr || outLength == 0) return outLength;
  if (data == nullptr) return 0;
  std::vector<uint8_t> work(outLength, 0);
  for (uint32_t i = 0; i < length; ++i) work[i] = data[i];
  bool ok = Run(true, work.data(), outLength, out);
  krv::SecureWipe(work.data(), work.size());
  if (!ok) {
    krv::SecureWipe(out, outLength);
    return 0;
  }
  return outLength;
}

uint32_t CKRVTDes::EncryptText(const char16_t* text, uint8_t* out) {
  if (text == nullptr) return 0;
  std::u16string_view view(text);
  std::string bytes;
  krv::WideToMultiByte(krv::kCpAcp, view, bytes);
  uint32_t n = EncryptBytes(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()), out);
  krv::SecureWipe(bytes.data(), bytes.size());
  return n;
}

uint32_t CKRVTDes::Encrypt(const XStringW& text, uint8_t* out) { return EncryptText(text.GetBuffer(), out); }

uint32_t CKRVTDes::DecryptBytes(const uint8_t* data, uint32_t length, uint8_t* out) {
  // The remainder is returned before any key check, e.g. 20 bytes give 4 and nothing is written.
  if (length % kBlock != 0) return length % kBlock;
  if (!HasValidKey() || data == nullptr || out == nullptr || length == 0) return 0;
  if (!Run(false, data, length, out)) {
    krv::SecureWipe(out, length);
    return 0;
  }
  return length;
}

uint32_t CKRVTDes::DecryptToBytes(const uint8_t* data, uint32_t length, uint8_t* out) {
  return DecryptBytes(data, length, out);
}

uint32_t CKRVTDes::DecryptToText(const uint8_t* data, uint32_t length, XStringW& text) {
  if (length % kBlock != 0) return length % kBlock;
  std::vector<uint8_t> plain(length, 0);
  uint32_t n = DecryptBytes(data, length, plain.data());
  if (n == length && n > 0) {
    size_t end = 0;
    while (end < n && plain[end] != 0) ++end;
    std::u16string wide;
    krv::MultiByteToWide(krv::kCpAcp, std::string_view(reinterpret_cast<const char*>(plain.data()), end), wide);
    text = XStringW(wide);
    krv::SecureWipe(wide.data(), wide.size() * sizeof(char16_t));
  }
  krv::SecureWipe(plain.data(), plain.size());
  return n;
}

bool CKRVTDes::KeyCheckValue(uint8_t kcv[3]) {
  uint8_t zero[kBlock] = {}, out[kBlock] = {};
  if (EncryptBytes(zero, kBlock, out) != kBlock) return false;
  for (int i = 0; i < 3; ++i) kcv[i] = out[i];
  krv::SecureWipe(out, sizeof(out));
  return true;
}
