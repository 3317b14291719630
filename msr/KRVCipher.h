// KRVCipher.h — the cipher interface of the enciphered logs and the card reader's keys, and
// the factory that makes a cipher by name.
//
// A cipher refuses to work without a valid key: until a key is set, after a rejected key text
// and with an all-zero key, EncryptBytes (and the other operations) return 0 and write nothing.
// There is no built-in key: UseDefaultKey loads the deployment key file (CipherKey.h).
//
// Threading: a cipher object belongs to one thread at a time; separate objects may be used
// from any threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/XString.h"

class CKRVCipher {
 public:
  CKRVCipher() = default;
  virtual ~CKRVCipher();
  CKRVCipher(const CKRVCipher&) = delete;
  CKRVCipher& operator=(const CKRVCipher&) = delete;

  virtual int SetMode(int mode) { return 0; }
  // Loads the deployment key; 1 when a valid key is now set, 0 otherwise (key cleared).
  virtual int UseDefaultKey() { return 0; }
  virtual int SetKey(const uint8_t* key, uint32_t length) { return 0; }
  virtual int SetKeyText(const XStringW& text) { return 0; }
  // Wide text converted to the ANSI code page, then EncryptBytes.
  virtual uint32_t EncryptText(const char16_t* text, uint8_t* out) { return 0; }
  virtual uint32_t Encrypt(const XStringW& text, uint8_t* out) { return 0; }
  // ECB over length bytes zero-padded to whole blocks; out null: returns the output length.
  virtual uint32_t EncryptBytes(const uint8_t* data, uint32_t length, uint8_t* out) { return 0; }
  virtual uint32_t DecryptToBytes(const uint8_t* data, uint32_t length, uint8_t* out) { return 0; }
  virtual uint32_t DecryptToText(const uint8_t* data, uint32_t length, XStringW& text) { return 0; }
  virtual uint32_t DecryptBytes(const uint8_t* data, uint32_t length, uint8_t* out) { return 0; }
  virtual bool HasValidKey() const { return false; }

 protected:
  int m_mode = 0;
  // The deployment key as loaded by UseDefaultKey (zero-filled by the destructor).
  uint8_t m_defaultKey[24] = {};
};

// "TripleDes" (any case) gives a CKRVTDes in mode 0; any other name gives none.
std::unique_ptr<CKRVCipher> CreateCipher(const XStringW& name);
