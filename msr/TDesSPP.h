// TDesSPP.h — a self-contained Triple DES block cipher with its own DES (FIPS 46-3: initial
// and final permutation, sixteen rounds, the standard key schedule), used to decipher the
// card reader's track data. Decrypt: D(K3), E(K2), D(K1); Encrypt: E(K1), D(K2), E(K3).
//
// The key schedule is kept in the object and zero-filled when the key changes or the object
// goes. Threading: one object per thread at a time; the shared tables are built once,
// thread-safely, and only read afterwards.
#pragma once

#include <cstdint>

class CTDesSPP {
 public:
  CTDesSPP() = default;
  ~CTDesSPP();
  CTDesSPP(const CTDesSPP&) = delete;
  CTDesSPP& operator=(const CTDesSPP&) = delete;

  // 24 bytes K1, K2, K3. An all-zero key is refused (false, no key).
  bool SetKey(const uint8_t key[24]);
  void ClearKey();
  bool HasKey() const { return m_bKey; }

  // One 8-byte block in place; false (block untouched) without a key.
  bool DecryptBlock(uint8_t block[8]) const;
  bool EncryptBlock(uint8_t block[8]) const;

 private:
  uint64_t m_sub[3][16] = {};  // per key: sixteen 48-bit subkeys as eight 6-bit groups
  bool m_bKey = false;
};
