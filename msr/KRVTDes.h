// KRVTDes.h — Triple DES (E(K1), D(K2), E(K3) per 8-byte block, electronic codebook, no
// padding beyond zero bytes up to a whole block) over OpenSSL's EVP "DES-EDE3-ECB".
//
// Threading: as CKRVCipher.
#pragma once

#include "msr/KRVCipher.h"

class CKRVTDes : public CKRVCipher {
 public:
  static constexpr uint32_t kBlock = 8;
  static constexpr uint32_t kKeyLength = 24;

  CKRVTDes() = default;
  ~CKRVTDes() override;

  int SetMode(int mode) override;
  int UseDefaultKey() override;
  // Copies 24 bytes when length >= 24 (shorter input is ignored). 1 when the key is valid.
  int SetKey(const uint8_t* key, uint32_t length) override;
  // 48 or 49 characters; spaces removed, the rest must be exactly 48 hexadecimal digits;
  // otherwise (right length, wrong content) the key becomes all zeros, which is refused.
  // Another length leaves the key as it was. 1 when a valid key is now set.
  int SetKeyText(const XStringW& text) override;
  uint32_t EncryptText(const char16_t* text, uint8_t* out) override;
  uint32_t Encrypt(const XStringW& text, uint8_t* out) override;
  uint32_t EncryptBytes(const uint8_t* data, uint32_t length, uint8_t* out) override;
  // Decryption: the length must be a multiple of 8; otherwise nothing is written and the
  // remainder (length % 8) is returned.
  uint32_t DecryptToBytes(const uint8_t* data, uint32_t length, uint8_t* out) override;
  uint32_t DecryptToText(const uint8_t* data, uint32_t length, XStringW& text) override;
  uint32_t DecryptBytes(const uint8_t* data, uint32_t length, uint8_t* out) override;
  bool HasValidKey() const override;

  // Key check value: the first three bytes of the encryption of one zero block; false
  // without a valid key.
  bool KeyCheckValue(uint8_t kcv[3]);

 private:
  bool Run(bool encrypt, const uint8_t* in, uint32_t length, uint8_t* out);
  void ClearKey();

  uint32_t m_keyLength = kKeyLength;
  uint8_t m_key[kKeyLength] = {};  // K1, K2, K3
};

// Sets odd parity on every byte of a DES key (the low bit completes the parity).
void SetOddParity(uint8_t* key, uint32_t length);
