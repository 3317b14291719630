// TDesSPP.cpp — DES after FIPS 46-3, written from the standard's tables. The permutations
// are applied through byte tables and the S-boxes are combined with the P permutation
// (built once from the standard tables), so one round is eight lookups.
#include "msr/TDesSPP.h"

#include "common/XString.h"

namespace {

// Bit positions count from 1 = most significant bit, as in the standard.
constexpr uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                              35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                              46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The left rotation count of both key halves for each of the sixteen rounds, applied cumulatively
// in Schedule.
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2, 11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0, 6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7,  2,  13, 12, 0, 5,  10, 3, 13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5,  0,  14, 7,  11, 10, 4, 13, 1, 5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0, 5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7, 0,  9,  3,  4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0, 11, 1,  2,  12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5, 2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8,  11, 5, 6,  15,
     0,  3,  4,  7, 2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1, 3,  14,
     5,  2,  8,  4, 3,  15, 0,  6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6, 8,  5, 3,  15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9, 8,  6, 4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7, 1,  14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Lookup tables shared by every CTDesSPP; the constructor builds them once, through T(), and they
// are only read afterwards.
struct Tables {
  uint64_t ip[8][256];  // initial permutation by input byte (byte 0 = most significant)
  uint64_t fp[8][256];  // final permutation
  uint32_t sp[8][64];   // S-box j with P applied, indexed by its six input bits

  Tables() {
    uint8_t inverse[64];
    // For each output bit i, kIP names the input bit it takes; inverting that map gives the final
    // permutation, which undoes it.
    for (int i = 0; i < 64; ++i) inverse[kIP[i] - 1] = static_cast<uint8_t>(i + 1);
    BuildByteTable(ip, kIP);
    BuildByteTable(fp, inverse);
    for (int j = 0; j < 8; ++j) {
      for (int x = 0; x < 64; ++x) {
        // The row comes from the outer two of the six bits and the column from the middle four,
        // e.g. x = 33 (100001) gives row 3, column 0, entry 48.
        int row = ((x >> 4) & 2) | (x & 1);
        int col = (x >> 1) & 0xF;
        // The S-box's four output bits go to nibble j of the 32-bit word, counting from the most
        // significant end, before P moves them.
        uint32_t s = static_cast<uint32_t>(kS[j][row * 16 + col]) << (28 - 4 * j);
        uint32_t p = 0;
        for (int i = 0; i < 32; ++i) {
          // Output bit i + 1 takes input bit kP[i], both counted from 1 at the most significant
          // end.
          if (s & (1u << (31 - (kP[i] - 1)))) p |= 1u << (31 - i);
        }
        sp[j][x] = p;
      }
    }
  }

  // table[b][v]: the permutation of a 64-bit word whose only set bits are v in byte b.
  static void BuildByteTable(uint64_t (&table)[8][256], const uint8_t* perm) {
    // Bit permutations are linear, so the permutation of a whole word is the OR of one entry per
    // input byte: eight lookups in Permute instead of 64 bit moves.
    for (int b = 0; b < 8; ++b) {
      for (int v = 0; v < 256; ++v) {
        uint64_t in = static_cast<uint64_t>(v) << (56 - 8 * b);
        uint64_t out = 0;
        for (int i = 0; i < 64; ++i) {
          if (in & (1ull << (63 - (perm[i] - 1)))) out |= 1ull << (63 - i);
        }
        table[b][v] = out;
      }
    }
  }
};

// A function-local static, so the language guarantees a single thread-safe construction on the
// first call.
const Tables& T() {
  static const Tables tables;
  return tables;
}

inline uint64_t Permute(const uint64_t (&table)[8][256], uint64_t x) {
  uint64_t r = 0;
  for (int b = 0; b < 8; ++b) r |= table[b][(x >> (56 - 8 * b)) & 0xFF];
  return r;
}

// A k of zero is handled apart because shifting a 32-bit value by 32 is undefined.
inline uint32_t Rotl(uint32_t x, unsigned k) { return k == 0 ? x : (x << k) | (x >> (32 - k)); }

// Sixteen subkeys, each as eight 6-bit groups packed into one word (group j at bits 6j..6j+5
// counted from the least significant end, j = 0 the first group of the standard).
void Schedule(const uint8_t key[8], uint64_t sub[16]) {
  uint64_t k = 0;
  // The eight key bytes are read most significant first into k, so the standard's bit 1 is the top
  // bit.
  for (int i = 0; i < 8; ++i) k = k << 8 | key[i];
  uint32_t c = 0, d = 0;
  for (int i = 0; i < 28; ++i) {
    // Each kPC1 position counts from 1 at the top of the 64-bit key, hence the shift by 64 minus
    // it; C and D get 28 bits each.
    c = c << 1 | static_cast<uint32_t>((k >> (64 - kPC1[i])) & 1);
    d = d << 1 | static_cast<uint32_t>((k >> (64 - kPC1[28 + i])) & 1);
  }
  for (int r = 0; r < 16; ++r) {
    for (int s = 0; s < kShifts[r]; ++s) {
      // Rotates within 28 bits: bit 27 wraps to bit 0, and the mask drops what moved above bit 27.
      c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
      d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
    }
    uint64_t cd = static_cast<uint64_t>(c) << 28 | d;  // 56 bits, bit 1 at position 55
    uint64_t packed = 0;
    for (int j = 0; j < 8; ++j) {
      uint64_t six = 0;
      // kPC2 positions count from 1 at bit 55 of cd, hence 56 minus the position; group j lands at
      // bits 6j..6j+5, so F can pick it with a shift.
      for (int t = 0; t < 6; ++t) six = six << 1 | ((cd >> (56 - kPC2[6 * j + t])) & 1);
      packed |= six << (6 * j);
    }
    sub[r] = packed;
  }
  krv::SecureWipe(&k, sizeof(k));
  krv::SecureWipe(&c, sizeof(c));
  krv::SecureWipe(&d, sizeof(d));
}

inline uint32_t F(uint32_t r, uint64_t sub, const Tables& t) {
  uint32_t out = 0;
  for (int j = 0; j < 8; ++j) {
    // The expansion E is done by rotation: rotating left by 4j - 1 (mod 32) brings the standard's
    // bit 4j to the top, and the top six bits form the group, e.g. j = 0 rotates by 31, so bit 32
    // leads, followed by bits 1 to 5.
    uint32_t six = (Rotl(r, static_cast<unsigned>((4 * j + 31) % 32)) >> 26) & 0x3F;
    out |= t.sp[j][six ^ ((sub >> (6 * j)) & 0x3F)];
  }
  return out;
}

uint64_t Des(uint64_t block, const uint64_t sub[16], bool decrypt, const Tables& t) {
  uint64_t x = Permute(t.ip, block);
  uint32_t l = static_cast<uint32_t>(x >> 32), r = static_cast<uint32_t>(x);
  for (int i = 0; i < 16; ++i) {
    // Decryption runs the same rounds with the subkeys in reverse order.
    uint32_t next = l ^ F(r, sub[decrypt ? 15 - i : i], t);
    l = r;
    r = next;
  }
  // Swapping the halves back here undoes the swap of the last round, giving the standard's R16 L16
  // before the final permutation.
  return Permute(t.fp, static_cast<uint64_t>(r) << 32 | l);
}

// Most significant byte first, matching Store, so block byte 0 holds bits 1 to 8.
uint64_t Load(const uint8_t b[8]) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | b[i];
  return v;
}

void Store(uint64_t v, uint8_t b[8]) {
  for (int i = 7; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
}

}  // namespace

CTDesSPP::~CTDesSPP() { ClearKey(); }

void CTDesSPP::ClearKey() {
  krv::SecureWipe(m_sub, sizeof(m_sub));
  m_bKey = false;
}

bool CTDesSPP::SetKey(const uint8_t key[24]) {
  // Clearing first means a null or all-zero key leaves the object without any key.
  ClearKey();
  if (key == nullptr) return false;
  uint8_t acc = 0;
  for (int i = 0; i < 24; ++i) acc |= key[i];
  if (acc == 0) return false;
  // Calling T() builds the shared tables at key setup, not in the first block operation.
  T();
  for (int k = 0; k < 3; ++k) Schedule(key + 8 * k, m_sub[k]);
  m_bKey = true;
  return true;
}

bool CTDesSPP::DecryptBlock(uint8_t block[8]) const {
  if (!m_bKey) return false;
  const Tables& t = T();
  uint64_t v = Load(block);
  // The inverse of EncryptBlock: K3, K2, K1 in reverse order, with each DES step flipped.
  v = Des(v, m_sub[2], true, t);
  v = Des(v, m_sub[1], false, t);
  v = Des(v, m_sub[0], true, t);
  Store(v, block);
  krv::SecureWipe(&v, sizeof(v));
  return true;
}

bool CTDesSPP::EncryptBlock(uint8_t block[8]) const {
  if (!m_bKey) return false;
  const Tables& t = T();
  uint64_t v = Load(block);
  v = Des(v, m_sub[0], false, t);
  v = Des(v, m_sub[1], true, t);
  v = Des(v, m_sub[2], false, t);
  Store(v, block);
  krv::SecureWipe(&v, sizeof(v));
  return true;
}
