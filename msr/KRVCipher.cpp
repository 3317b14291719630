/*
 * Wipes the stored deployment key when a cipher is destroyed, and makes a cipher by name.
 */
#include "msr/KRVCipher.h"

#include "msr/KRVTDes.h"

CKRVCipher::~CKRVCipher() { krv::SecureWipe(m_defaultKey, sizeof(m_defaultKey)); }

std::unique_ptr<CKRVCipher> CreateCipher(const XStringW& name) {
  if (name.CompareNoCase(u"TripleDes") != 0) return nullptr;
  auto cipher = std::make_unique<CKRVTDes>();
  cipher->SetMode(0);
  return cipher;
}
