/*
 * Simulates the printer's magnetic card reader. Answer replies to the reader functions carried in
 * 08 4D 53 commands. Script carries out the "card" scripting commands: it stores a master key,
 * sentinels and a forced failure, or turns a swipe or raw hex into byte chunks. BuildSwipe formats
 * track text in one of two ways: as a plain framed record, or as sentinel-wrapped tracks filtered
 * by switch 7 when switch 8 asks for encryption or sentinel mode 2. The attach function must run
 * before an encrypted swipe or a running-key request, because it creates the random running key; a
 * running-key request also needs a master key loaded by key-file.
 */
#include "tools/vprinter/CardReader.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <fstream>
#include <sstream>

namespace krv::vprinter {
namespace {

// Function codes compared against byte 5 of a reader command; the sentinel query also takes its
// track from byte 6.
constexpr uint8_t kFnAttach = 0x30, kFnMaster = 0x31, kFnRunning = 0x32, kFnSentinels = 0x34;

// Used for key material and key-file text; unlike a plain memset, OPENSSL_cleanse is not dropped
// as a dead store.
void Wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

// Whitespace anywhere between digits is allowed, e.g. "0A 1b\n2C" gives {0x0A, 0x1B, 0x2C}; an odd
// digit count or any non-hex character fails. Empty or all-blank text succeeds with an empty out,
// so callers check emptiness themselves.
bool ParseHex(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  std::string digits;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  if (digits.size() % 2) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    if (!std::isxdigit(static_cast<unsigned char>(digits[i])) || !std::isxdigit(static_cast<unsigned char>(digits[i + 1])))
      return false;
    // Both characters were checked as hex digits just above, so stoul always parses them.
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return true;
}

// Tracks of the memory switch 7 code (its bits 8..5).
void TracksOf(uint8_t switch7, bool used[3]) {
  // Only the high nibble matters: switch7 0x50 gives code 5, tracks 1 and 2. Codes 0 and 8..15
  // leave every track unused, so a sentinel-format swipe then fails.
  int code = switch7 >> 4;
  used[0] = used[1] = used[2] = false;
  switch (code) {
    case 1: case 7: used[0] = used[1] = used[2] = true; break;
    case 2: used[0] = true; break;
    case 3: used[1] = true; break;
    case 4: used[2] = true; break;
    case 5: used[0] = used[1] = true; break;
    case 6: used[1] = used[2] = true; break;
    default: break;
  }
}

// Bit 7 of switch 8 turns encryption on; encryption also forces the sentinel format in BuildSwipe.
bool Encrypting(uint8_t switch8) { return (switch8 & 0x80) != 0; }
// Bits 6 and 5 of switch 8 form the mode 0..3, e.g. 0x40 gives 2 and 0x60 gives 3.
int SentinelMode(uint8_t switch8) { return ((switch8 >> 5) & 2) | ((switch8 >> 5) & 1); }

}  // namespace

CardReader::CardReader() {
  // The reader's own sentinels; ISO-like but distinct per track and multi-byte.
  for (int t = 0; t < 3; ++t) {
    // Each default sentinel is three bytes, e.g. track 2 starts with 1E 53 32 and ends with 1E 45
    // 32.
    m_start[t] = std::string("\x1E") + "S" + static_cast<char>('1' + t);
    m_end[t] = std::string("\x1E") + "E" + static_cast<char>('1' + t);
  }
}

// Clears both keys; the sentinel and fail strings hold no key material.
CardReader::~CardReader() {
  Wipe(m_master, sizeof(m_master));
  Wipe(m_running, sizeof(m_running));
}

// Triple-DES in ECB mode with padding off. The input is first zero-filled to a multiple of 8, so a
// 19-byte track gives 24 bytes of cipher text. The call fails if any OpenSSL step fails or if
// fewer bytes come out than went in.
bool CardReader::Encrypt(const uint8_t key[24], const std::vector<uint8_t>& plain, std::vector<uint8_t>& out) const {
  std::vector<uint8_t> work(plain);
  work.resize((work.size() + 7) / 8 * 8, 0);
  out.assign(work.size(), 0);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = ctx && EVP_EncryptInit_ex2(ctx, EVP_des_ede3_ecb(), key, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_EncryptUpdate(ctx, out.data(), &n, work.data(), static_cast<int>(work.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // The zero-filled copy still holds the plain text, so it is cleared before returning.
  Wipe(work.data(), work.size());
  return ok && static_cast<size_t>(n) == out.size();
}

// The check value is the first three bytes of one all-zero 8-byte block encrypted under key.
bool CardReader::KeyCheck(const uint8_t key[24], uint8_t kcv[3]) const {
  std::vector<uint8_t> zero(8, 0), out;
  if (!Encrypt(key, zero, out)) return false;
  for (int i = 0; i < 3; ++i) kcv[i] = out[i];
  return true;
}

// Bytes 0..4 are the command header, byte 5 the function and byte 6 its parameter m; shorter
// commands and unknown functions get no reply. Each reply starts 37 81 and the function code,
// which the sentinel query replaces with the track digit.
std::vector<uint8_t> CardReader::Answer(const std::vector<uint8_t>& c, uint8_t switch7, uint8_t switch8) {
  if (c.size() < 7) return {};
  const uint8_t fn = c[5], m = c[6];
  std::vector<uint8_t> reply = {0x37, 0x81, fn};
  switch (fn) {
    case kFnSentinels: {
      // The forced "sentinels" failure sends no reply at all; m must be the character '1', '2' or
      // '3'.
      if (m_fail == "sentinels" || m < '1' || m > '3') return {};
      reply[2] = m;
      const int t = m - '1';
      // Layout is start, 1F, end, 00; with the defaults, track 1 answers 37 81 31 1E 53 31 1F 1E
      // 45 31 00.
      reply.insert(reply.end(), m_start[t].begin(), m_start[t].end());
      reply.push_back(0x1F);
      reply.insert(reply.end(), m_end[t].begin(), m_end[t].end());
      reply.push_back(0x00);
      return reply;
    }
    case kFnAttach:
      // The forced failure answers '1' without touching the running key, so any earlier attach
      // stays in effect.
      if (m_fail == "attach") {
        reply.push_back('1');
        return reply;
      }
      // Each attach draws a new 24-byte running key. If RAND_bytes fails, the reply is '1' and
      // m_bRunning becomes false, so later encrypted swipes are refused.
      m_bRunning = RAND_bytes(m_running, sizeof(m_running)) == 1;
      reply.push_back(m_bRunning ? '0' : '1');
      return reply;
    case kFnMaster: {
      uint8_t kcv[3] = {0, 0, 0};
      // Without a master key the check value stays 00 00 00; the forced failure flips bits of the
      // first byte so the host sees a mismatch.
      if (m_bMaster) KeyCheck(m_master, kcv);
      if (m_fail == "master") kcv[0] ^= 0x5A;
      reply.insert(reply.end(), kcv, kcv + 3);
      return reply;
    }
    case kFnRunning: {
      if (!m_bMaster || !m_bRunning) return {};
      // The 24-byte running key is already a multiple of 8, so it wraps to exactly 24 bytes. Its
      // own check value follows, letting the host verify the unwrapped key.
      std::vector<uint8_t> key(m_running, m_running + 24), wrapped;
      uint8_t kcv[3];
      bool ok = Encrypt(m_master, key, wrapped) && KeyCheck(m_running, kcv);
      Wipe(key.data(), key.size());
      if (!ok) return {};
      // The forced failure corrupts only the check value; the wrapped key itself is sent intact.
      if (m_fail == "running") kcv[2] ^= 0xA5;
      reply.insert(reply.end(), wrapped.begin(), wrapped.end());
      reply.insert(reply.end(), kcv, kcv + 3);
      return reply;
    }
    default:
      return {};
  }
}

// Uses the plain format unless switch 8 selects encryption or sentinel mode 2. Modes 0, 1 and 3
// without encryption all take the plain path.
bool CardReader::BuildSwipe(const std::string tracks[3], uint8_t switch7, uint8_t switch8, std::vector<uint8_t>& out,
                            std::string& error) const {
  out.clear();
  const bool sentinelFormat = Encrypting(switch8) || SentinelMode(switch8) == 2;
  if (!sentinelFormat) {
    // One bit per present track; tracks 1 and 2 give mask 3, letter 'C'. Mask 5 and mask 0 have no
    // letter and fail.
    int mask = (tracks[0].empty() ? 0 : 1) | (tracks[1].empty() ? 0 : 2) | (tracks[2].empty() ? 0 : 4);
    const char* letters = "\0ABCD\0EF";  // by mask; 5 (tracks 1 and 3) has no letter
    char letter = mask >= 1 && mask <= 7 ? letters[mask] : 0;
    if (letter == 0) {
      error = "error: no plain swipe letter for these tracks";
      return false;
    }
    out = {0x02, static_cast<uint8_t>(letter)};
    const int count = (mask & 1) + ((mask >> 1) & 1) + ((mask >> 2) & 1);
    // A single track is followed by three '0' characters after the letter, two or three tracks by
    // four; e.g. track 2 alone gives 02 'B' "000".
    out.insert(out.end(), count == 1 ? 3 : 4, '0');
    bool first = true;
    for (int t = 0; t < 3; ++t) {
      if (tracks[t].empty()) continue;
      // Present tracks are joined by 1C with no separator before the first; the record ends with
      // 03 0D 0A.
      if (!first) out.push_back(0x1C);
      first = false;
      out.insert(out.end(), tracks[t].begin(), tracks[t].end());
    }
    out.insert(out.end(), {0x03, 0x0D, 0x0A});
    return true;
  }
  bool used[3];
  TracksOf(switch7, used);
  for (int t = 0; t < 3; ++t) {
    // Tracks that switch 7 does not enable are dropped without an error; only when none remain
    // does the swipe fail.
    if (tracks[t].empty() || !used[t]) continue;
    std::vector<uint8_t> data(tracks[t].begin(), tracks[t].end());
    // Only the track data is encrypted, zero-filled to a multiple of 8 bytes; the sentinels and
    // the CR LF around it stay in clear.
    if (Encrypting(switch8)) {
      if (!m_bRunning) {
        error = "error: the reader is not attached (no running key)";
        return false;
      }
      std::vector<uint8_t> cipher;
      Encrypt(m_running, data, cipher);
      data.swap(cipher);
    }
    out.insert(out.end(), m_start[t].begin(), m_start[t].end());
    out.insert(out.end(), data.begin(), data.end());
    out.insert(out.end(), m_end[t].begin(), m_end[t].end());
    out.insert(out.end(), {0x0D, 0x0A});
  }
  if (out.empty()) {
    error = "error: no track of the swipe is read by this reader";
    return false;
  }
  return true;
}

std::string CardReader::Script(const std::string& args, uint8_t switch7, uint8_t switch8,
                               std::vector<std::vector<uint8_t>>& chunks, bool& statusFirst, uint32_t& pauseMs) {
  // Each call first clears chunks and statusFirst and sets pauseMs to 30, so these defaults hold
  // for every subcommand, including those that send nothing.
  std::istringstream in(args);
  std::string sub;
  in >> sub;
  chunks.clear();
  statusFirst = false;
  pauseMs = 30;
  if (sub == "key-file") {
    std::string path;
    // The path is the rest of the line after leading blanks, so it may contain spaces.
    std::getline(in >> std::ws, path);
    std::ifstream f(path);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> key;
    // Exactly 24 bytes (48 digits, whitespace allowed) are accepted. A missing file reads as empty
    // text and fails here too.
    if (!ParseHex(text, key) || key.size() != 24) {
      Wipe(text.data(), text.size());
      return "error: the key file does not hold 48 hexadecimal digits";
    }
    // Only the master key is replaced; an existing running key and the attached state are kept.
    std::copy(key.begin(), key.end(), m_master);
    Wipe(key.data(), key.size());
    Wipe(text.data(), text.size());
    m_bMaster = true;
    return "ok";
  }
  if (sub == "sentinels") {
    int track = 0;
    std::string s, e;
    in >> track >> s >> e;
    // Each sentinel must be 1..12 bytes of hex; only the named track's pair changes.
    std::vector<uint8_t> sb, eb;
    if (track < 1 || track > 3 || !ParseHex(s, sb) || !ParseHex(e, eb) || sb.empty() || eb.empty() || sb.size() > 12 ||
        eb.size() > 12)
      return "error: card sentinels N START_HEX END_HEX (1-12 bytes each)";
    m_start[track - 1].assign(sb.begin(), sb.end());
    m_end[track - 1].assign(eb.begin(), eb.end());
    return "ok";
  }
  if (sub == "fail") {
    std::string what;
    in >> what;
    if (what != "none" && what != "attach" && what != "master" && what != "running" && what != "sentinels")
      return "error: card fail none|attach|master|running|sentinels";
    // Only one failure is forced at a time; "none" clears it.
    m_fail = what;
    return "ok";
  }
  if (sub == "config") {
    bool used[3];
    TracksOf(switch7, used);
    std::ostringstream o;
    // E.g. switch7 0x50 and switch8 0x80 give "tracks 12, encryption 1, sentinel mode 0, ...".
    o << "tracks " << (used[0] ? "1" : "") << (used[1] ? "2" : "") << (used[2] ? "3" : "") << ", encryption "
      << (Encrypting(switch8) ? 1 : 0) << ", sentinel mode " << SentinelMode(switch8) << ", master key "
      << (m_bMaster ? "set" : "none") << ", attached " << (m_bRunning ? "yes" : "no");
    return o.str();
  }
  if (sub != "swipe" && sub != "raw") return "error: unknown card command \"" + sub + "\"";
  std::string body;
  in >> body;
  int pieces = 1;
  std::string opt;
  // Later options override earlier ones. A non-numeric chunks= value reads as 0 and is rejected
  // below, while a non-numeric pause= becomes 0 ms.
  while (in >> opt) {
    if (opt.rfind("chunks=", 0) == 0) {
      pieces = std::atoi(opt.c_str() + 7);
    } else if (opt.rfind("pause=", 0) == 0) {
      pauseMs = static_cast<uint32_t>(std::atoi(opt.c_str() + 6));
    } else if (opt == "status") {
      statusFirst = true;
    } else {
      return "error: unknown option \"" + opt + "\"";
    }
  }
  if (pieces < 1 || pieces > 4096) return "error: chunks=1..4096";
  std::vector<uint8_t> bytes;
  if (sub == "raw") {
    if (!ParseHex(body, bytes) || bytes.empty()) return "error: card raw HEX";
  } else {
    // Splits on '|' into at most three tracks: "A||C" gives "A", "", "C", and "A" alone leaves
    // tracks 2 and 3 empty. Anything after a third bar is dropped.
    std::string tracks[3];
    size_t at = 0;
    for (int t = 0; t < 3; ++t) {
      size_t bar = body.find('|', at);
      tracks[t] = body.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
      if (bar == std::string::npos) break;
      at = bar + 1;
    }
    std::string error;
    if (!BuildSwipe(tracks, switch7, switch8, bytes, error)) return error;
  }
  // Chunk size is rounded up: 10 bytes in 4 pieces gives 3, 3, 3, 1. Three bytes asked for in 4
  // pieces give only 3 one-byte chunks.
  const size_t per = (bytes.size() + static_cast<size_t>(pieces) - 1) / static_cast<size_t>(pieces);
  for (size_t i = 0; i < bytes.size(); i += per)
    chunks.emplace_back(bytes.begin() + static_cast<long>(i), bytes.begin() + static_cast<long>(std::min(bytes.size(), i + per)));
  return "ok";
}

std::string CardReader::Help() {
  return "  card swipe T1|T2|T3 [chunks=N] [pause=MS] [status]   swipe a card (empty track: absent);\n"
         "                              plain or sentinel format by memory switches 7/8\n"
         "  card raw HEX [chunks=N] [pause=MS] [status]   send bytes as the reader would\n"
         "  card key-file PATH          the reader's master key (48 hexadecimal digits)\n"
         "  card sentinels N START END  track N's sentinels (hex, 1-12 bytes each)\n"
         "  card fail none|attach|master|running|sentinels   answer that step wrongly\n"
         "  card config                 show the reader's configuration\n";
}

}  // namespace krv::vprinter
