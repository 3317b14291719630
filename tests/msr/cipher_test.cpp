// Triple DES ciphers: NIST vectors through both implementations, padding, key texts, the key
// file and its permissions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "MsrTestUtil.h"
#include "msr/CipherKey.h"
#include "msr/KRVCipher.h"
#include "msr/KRVTDes.h"
#include "msr/TDesSPP.h"

namespace {

// One known-answer case from a response file; encrypt is taken from the section ([ENCRYPT] or
// [DECRYPT]) it appeared in.
struct Vector {
  std::string file;
  int count = 0;
  bool encrypt = true;
  std::vector<uint8_t> key, plain, cipher;
};

// Collects "NAME = value" lines into f and turns them into a Vector whenever a COUNT line, a blank
// or comment line, a section header or the end of the file flushes them. A file that fails to open
// yields no lines and so an empty result.
std::vector<Vector> LoadVectors(const std::string& name) {
  std::vector<Vector> out;
  std::ifstream in(std::string(KRV_TDES_VECTOR_DIR) + "/" + name);
  std::string line;
  bool encrypt = true;
  Vector v;
  std::map<std::string, std::string> f;
  // Only a field set with both PLAINTEXT and CIPHERTEXT becomes a Vector; otherwise flush just
  // clears f, as happens after a header's own fields.
  auto flush = [&] {
    if (f.count("PLAINTEXT") && f.count("CIPHERTEXT")) {
      v = Vector{};
      v.file = name;
      v.count = std::stoi(f["COUNT"]);
      v.encrypt = encrypt;
      // A single KEYs value is repeated three times, so 8 bytes become the 24-byte form with K1 =
      // K2 = K3. Otherwise the three parts are joined in order.
      std::string key = f.count("KEYs") ? f["KEYs"] + f["KEYs"] + f["KEYs"] : f["KEY1"] + f["KEY2"] + f["KEY3"];
      v.key = FromHex(key);
      v.plain = FromHex(f["PLAINTEXT"]);
      v.cipher = FromHex(f["CIPHERTEXT"]);
      out.push_back(v);
    }
    f.clear();
  };
  while (std::getline(in, line)) {
    // Strips the CR of CRLF files so the header and field comparisons still match.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "[ENCRYPT]" || line == "[DECRYPT]") {
      flush();
      encrypt = line == "[ENCRYPT]";
      continue;
    }
    if (line.empty() || line[0] == '#') {
      flush();
      continue;
    }
    auto eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    // A new COUNT flushes the previous record first, so records not separated by blank lines are
    // not merged into one.
    if (line.compare(0, 5, "COUNT") == 0) flush();
    f[line.substr(0, eq)] = line.substr(eq + 3);
  }
  flush();
  return out;
}

class NistVectors : public ::testing::TestWithParam<const char*> {};

TEST_P(NistVectors, BothImplementationsMatchEveryVector) {
  std::vector<Vector> vectors = LoadVectors(GetParam());
  // Ten or fewer vectors means the file was absent or unreadable, not that the ciphers passed.
  ASSERT_GT(vectors.size(), 10u) << "NIST vectors missing in " << KRV_TDES_VECTOR_DIR
                                 << " (install python3-cryptography-vectors)";
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.file + " COUNT " + std::to_string(v.count) + (v.encrypt ? " encrypt" : " decrypt"));
    CKRVTDes tdes;
    // SetKey returns 1 when it accepts the 24 key bytes. EncryptBytes and DecryptBytes return the
    // byte count, which matches the input because the vector lengths are whole blocks.
    ASSERT_EQ(tdes.SetKey(v.key.data(), static_cast<uint32_t>(v.key.size())), 1);
    std::vector<uint8_t> out(v.plain.size());
    if (v.encrypt) {
      ASSERT_EQ(tdes.EncryptBytes(v.plain.data(), static_cast<uint32_t>(v.plain.size()), out.data()), v.plain.size());
      EXPECT_EQ(out, v.cipher);
    } else {
      ASSERT_EQ(tdes.DecryptBytes(v.cipher.data(), static_cast<uint32_t>(v.cipher.size()), out.data()), v.cipher.size());
      EXPECT_EQ(out, v.plain);
    }
    // CTDesSPP works in place on one 8-byte block at a time, so the buffer is walked in steps of
    // 8; in ECB mode each block is independent, so this must match the whole-buffer result.
    CTDesSPP spp;
    ASSERT_TRUE(spp.SetKey(v.key.data()));
    std::vector<uint8_t> work = v.encrypt ? v.plain : v.cipher;
    for (size_t i = 0; i < work.size(); i += 8) {
      if (v.encrypt)
        spp.EncryptBlock(work.data() + i);
      else
        spp.DecryptBlock(work.data() + i);
    }
    EXPECT_EQ(work, v.encrypt ? v.cipher : v.plain);
  }
}

// Each file name becomes a separate test instance.
INSTANTIATE_TEST_SUITE_P(TripleDesEcb, NistVectors,
                         ::testing::Values("TECBMMT1.rsp", "TECBMMT2.rsp", "TECBMMT3.rsp", "TECBinvperm.rsp",
                                           "TECBpermop.rsp", "TECBsubtab.rsp", "TECBvarkey.rsp", "TECBvartext.rsp"));

std::vector<uint8_t> KeyBytes() { return FromHex(kTestKeyHex); }

// The lookup ignores case; unknown and empty names give nullptr.
TEST(Cipher, FactoryByNameIgnoresCase) {
  EXPECT_NE(CreateCipher(u"TRIPLEDES"), nullptr);
  EXPECT_NE(CreateCipher(u"tripledes"), nullptr);
  EXPECT_EQ(CreateCipher(u"Blowfish"), nullptr);
  EXPECT_EQ(CreateCipher(u""), nullptr);
}

// With K1 = K2 = K3 the encrypt-decrypt-encrypt steps of Triple DES cancel to one DES encryption,
// so the single-DES known answer must hold for both implementations.
TEST(Cipher, EqualKeysGiveSingleDes) {
  // The classic single-DES example: key 133457799BBCDFF1, 0123456789ABCDEF -> 85E813540F0AB405.
  std::vector<uint8_t> key = FromHex("133457799BBCDFF1133457799BBCDFF1133457799BBCDFF1");
  std::vector<uint8_t> plain = FromHex("0123456789ABCDEF"), out(8);
  CKRVTDes tdes;
  ASSERT_EQ(tdes.SetKey(key.data(), 24), 1);
  ASSERT_EQ(tdes.EncryptBytes(plain.data(), 8, out.data()), 8u);
  EXPECT_EQ(ToHex(out.data(), 8), "85E813540F0AB405");
  CTDesSPP spp;
  ASSERT_TRUE(spp.SetKey(key.data()));
  spp.EncryptBlock(plain.data());
  EXPECT_EQ(ToHex(plain.data(), 8), "85E813540F0AB405");
}

TEST(Cipher, PadsToWholeBlocksWithZeros) {
  std::vector<uint8_t> key = KeyBytes();
  CKRVTDes tdes;
  ASSERT_EQ(tdes.SetKey(key.data(), 24), 1);
  const uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // A null output only asks for the length: 10 bytes round up to 16, and 0 stays 0.
  EXPECT_EQ(tdes.EncryptBytes(data, 10, nullptr), 16u);
  EXPECT_EQ(tdes.EncryptBytes(data, 0, nullptr), 0u);
  uint8_t out[16], back[16];
  ASSERT_EQ(tdes.EncryptBytes(data, 10, out), 16u);
  ASSERT_EQ(tdes.DecryptBytes(out, 16, back), 16u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(back[i], data[i]);
  // Bytes 10 to 15 come back as the zero padding added on encryption.
  for (int i = 10; i < 16; ++i) EXPECT_EQ(back[i], 0) << i;
  ASSERT_EQ(tdes.EncryptBytes(data, 16, out), 16u);
  EXPECT_EQ(tdes.DecryptBytes(out, 13, back), 5u) << "a length not a multiple of 8 is refused";
  // The self-contained decryption reverses EncryptBytes block by block.
  CTDesSPP spp;
  ASSERT_TRUE(spp.SetKey(key.data()));
  // out still holds the 16-byte ciphertext from the encryption above, since the refused
  // DecryptBytes wrote only to back. A whole 16 bytes needs no padding, so decrypting in place
  // gives data exactly.
  for (int b = 0; b < 2; ++b) spp.DecryptBlock(out + 8 * b);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 16), std::vector<uint8_t>(data, data + 16));
}

TEST(Cipher, KeyTexts) {
  const std::string good = kTestKeyHex;
  // 16 digits, a space and 32 digits: 49 characters.
  std::string spaced = good.substr(0, 16) + " " + good.substr(16);
  std::string lower = good;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  std::string bad = good;
  bad[5] = 'G';
  // Each case starts from the good key, so a text that leaves the key unchanged is recognised by
  // encrypting exactly like expected.
  struct Case {
    const char* name;
    std::string text;
    bool validAfterGoodKey;  // starting from a valid key
    bool sameAsGood;         // encrypts as the good key
  } cases[] = {
      {"48 digits", good, true, true},
      {"lower case", lower, true, true},
      {"49 with one space", spaced, true, true},
      {"47 characters: unchanged", good.substr(0, 47), true, true},
      {"50 characters: unchanged", good + "00", true, true},
      {"48 with a non-digit: all zero", bad, false, false},
      {"49 without a space: all zero", good + "0", false, false},
      {"all zero digits", std::string(48, '0'), false, false},
  };
  // One block encrypted under the good key gives expected, the value every accepted case is
  // measured against.
  const uint8_t block[8] = {'P', 'R', 'I', 'N', 'T', 0, 0, 0};
  CKRVTDes reference;
  ASSERT_EQ(reference.SetKeyText(XStringW::FromUtf8(good)), 1);
  uint8_t expected[8];
  ASSERT_EQ(reference.EncryptBytes(block, 8, expected), 8u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CKRVTDes tdes;
    ASSERT_EQ(tdes.SetKeyText(XStringW::FromUtf8(good)), 1);
    EXPECT_EQ(tdes.SetKeyText(XStringW::FromUtf8(c.text)), c.validAfterGoodKey ? 1 : 0);
    uint8_t out[8] = {};
    uint32_t n = tdes.EncryptBytes(block, 8, out);
    // After a refused text the cipher has no usable key: both the real call and the length-only
    // call with nullptr return 0.
    if (!c.validAfterGoodKey) {
      EXPECT_EQ(n, 0u) << "a cipher without a valid key refuses";
      EXPECT_EQ(tdes.EncryptBytes(block, 8, nullptr), 0u);
    } else {
      ASSERT_EQ(n, 8u);
      EXPECT_EQ(std::memcmp(out, expected, 8) == 0, c.sameAsGood);
    }
  }
  CKRVTDes none;
  EXPECT_FALSE(none.HasValidKey());
  uint8_t out[8];
  EXPECT_EQ(none.EncryptBytes(block, 8, out), 0u) << "no key set";
  // Ten bytes is short of the 24 a key needs, so SetKey returns 0.
  const uint8_t shortKey[10] = {1};
  EXPECT_EQ(none.SetKey(shortKey, 10), 0) << "shorter key input is ignored";
}

// UseDefaultKey reads tdes.key under the OPOS_ROOT that MsrTempRoot sets. Equal 3-byte check
// values from it and from a SetKeyText reference show the same key was loaded, without comparing
// raw key bytes.
TEST(KeyFile, DefaultKeyComesFromTheKeyFileOnly) {
  MsrTempRoot root;
  CKRVTDes tdes;
  EXPECT_EQ(tdes.UseDefaultKey(), 0) << "no key file, no key";
  uint8_t kcv[3];
  EXPECT_FALSE(tdes.KeyCheckValue(kcv));
  root.WriteKey(kTestKeyHex, 0600);
  EXPECT_EQ(tdes.UseDefaultKey(), 1);
  CKRVTDes reference;
  reference.SetKeyText(XStringW::FromUtf8(kTestKeyHex));
  uint8_t a[3], b[3];
  ASSERT_TRUE(tdes.KeyCheckValue(a));
  ASSERT_TRUE(reference.KeyCheckValue(b));
  EXPECT_EQ(0, std::memcmp(a, b, 3));
}

// By these cases, group read access is allowed, but group write and any access for others give
// Unsafe. The content must be 48 hex digits that are not all zero, though line breaks between them
// are accepted.
TEST(KeyFile, RefusedWhenOthersMayReadOrWriteIt) {
  struct Case {
    const char* name;
    mode_t mode;
    std::string text;
    krvkey::KeyStatus status;
  } cases[] = {
      {"owner only", 0600, kTestKeyHex, krvkey::KeyStatus::Ok},
      {"group may read", 0640, kTestKeyHex, krvkey::KeyStatus::Ok},
      {"others may read", 0644, kTestKeyHex, krvkey::KeyStatus::Unsafe},
      {"group may write", 0660, kTestKeyHex, krvkey::KeyStatus::Unsafe},
      {"others may write", 0602, kTestKeyHex, krvkey::KeyStatus::Unsafe},
      {"47 digits", 0600, kTestKeyHex.substr(1), krvkey::KeyStatus::Malformed},
      {"a non-digit", 0600, "X" + kTestKeyHex.substr(1), krvkey::KeyStatus::Malformed},
      {"all zero", 0600, std::string(48, '0'), krvkey::KeyStatus::AllZero},
      {"spread over lines", 0600, kTestKeyHex.substr(0, 16) + "\n" + kTestKeyHex.substr(16), krvkey::KeyStatus::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case keeps the file modes independent and removes the file afterwards.
    MsrTempRoot root;
    root.Write("tdes.key", c.text, c.mode);
    uint8_t key[24];
    EXPECT_EQ(krvkey::LoadKey(key), c.status);
    CKRVTDes tdes;
    // UseDefaultKey accepts the file only when LoadKey reports Ok.
    EXPECT_EQ(tdes.UseDefaultKey(), c.status == krvkey::KeyStatus::Ok ? 1 : 0);
  }
  MsrTempRoot root;
  root.Write("real.key", kTestKeyHex, 0600);
  // Even though the target is a valid 0600 key file, reaching it through a symbolic link makes
  // LoadKey return Unsafe.
  ASSERT_EQ(::symlink(root.Path("real.key").c_str(), root.Path("tdes.key").c_str()), 0);
  uint8_t key[24];
  EXPECT_EQ(krvkey::LoadKey(key), krvkey::KeyStatus::Unsafe) << "a symbolic link is refused";
}

// The source is 0600, yet the installed copy must have mode 0640; the loaded bytes must then read
// back as the same hex text.
TEST(KeyFile, InstallWritesMode0640AndNeverEchoesTheKey) {
  MsrTempRoot root;
  root.Write("source.key", kTestKeyHex + "\n", 0600);
  std::string error;
  ASSERT_TRUE(krvkey::InstallKeyFile(root.Path("source.key"), error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(krvkey::KeyFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  uint8_t key[24];
  EXPECT_EQ(krvkey::LoadKey(key), krvkey::KeyStatus::Ok);
  EXPECT_EQ(ToHex(key, 24), kTestKeyHex);

  // 40 valid digits followed by two non-hex characters make an invalid source.
  root.Write("bad.key", kTestKeyHex.substr(0, 40) + "ZZ", 0600);
  error.clear();
  EXPECT_FALSE(krvkey::InstallKeyFile(root.Path("bad.key"), error));
  EXPECT_FALSE(error.empty());
  // The error text must not contain even the first 8 digits of the key.
  EXPECT_EQ(error.find(kTestKeyHex.substr(0, 8)), std::string::npos);
  EXPECT_EQ(krvkey::LoadKey(key), krvkey::KeyStatus::Ok) << "a refused source leaves the installed key";
}

}  // namespace
