#include "msr/KRVMSRParser.h"

#include <cstring>

#include "common/KRVLog.h"
#include "msr/KRVTDes.h"
#include "platform/CodePage.h"
#include "port/PortListMng.h"

namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kFs = 0x1C;
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kLf = 0x0A;
constexpr uint32_t kPlainMinimum = 11;

constexpr uint8_t kTrackUsedQuery[] = {0x1D, 0x28, 0x45, 0x02, 0x00, 0x04, 0x07};
constexpr uint8_t kOptionQuery[] = {0x1D, 0x28, 0x45, 0x02, 0x00, 0x04, 0x08};
constexpr uint8_t kMemorySwitchReply[] = {0x37, 0x21};
constexpr uint8_t kReaderReply[] = {0x37, 0x81};

// Reader functions of the attach (docs/CARD_READER.md): 08 4D 53 02 00 fn m.
constexpr uint8_t kFnAttach = 0x30;
constexpr uint8_t kFnMasterKey = 0x31;
constexpr uint8_t kFnRunningKey = 0x32;
constexpr uint8_t kFnSentinels = 0x34;

// Tracks per code of the tracks-used reply.
void TracksOfCode(int code, bool used[3]) {
  used[0] = used[1] = used[2] = false;
  switch (code) {
    case 1:
    case 7: used[0] = used[1] = used[2] = true; break;
    case 2: used[0] = true; break;
    case 3: used[1] = true; break;
    case 4: used[2] = true; break;
    case 5: used[0] = used[1] = true; break;
    case 6: used[1] = used[2] = true; break;
    default: break;
  }
}

// Tracks present per letter of a plain swipe (mask 1, 2, 4); 0 for an unknown letter.
int PresentMask(uint8_t letter) {
  switch (letter) {
    case 'A': return 1;
    case 'B': return 2;
    case 'C': return 3;
    case 'D': return 4;
    case 'E': return 6;
    case 'F': return 7;
    default: return 0;
  }
}

bool IsDigit01(uint8_t b) { return b == '0' || b == '1'; }

// First position of needle in hay[from, to), or to.
uint32_t FindBytes(const uint8_t* hay, uint32_t from, uint32_t to, const std::string& needle) {
  const uint32_t n = static_cast<uint32_t>(needle.size());
  if (n == 0 || to < n) return to;
  for (uint32_t i = from; i + n <= to; ++i) {
    if (std::memcmp(hay + i, needle.data(), n) == 0) return i;
  }
  return to;
}

void WipeString(std::string& s) {
  krv::SecureWipe(s.data(), s.size());
  s.clear();
}

}  // namespace

CKRVMSRParser::CKRVMSRParser() = default;

CKRVMSRParser::~CKRVMSRParser() { Reset(); }

void CKRVMSRParser::Receive(const uint8_t* bytes, uint32_t length, void* context) {
  static_cast<CKRVMSRParser*>(context)->InputData(bytes, length);
}

void CKRVMSRParser::Reset() {
  // The receiver goes first: when SetDataReceiver returns, no call is running any more.
  if (m_bReceiver) CPortFacade::SetDataReceiver(m_deviceId, nullptr, nullptr);
  m_bReceiver = false;
  if (m_bOpened) CPortListMng::Instance()->ClosePort(GetPortId(), m_deviceId);
  m_bOpened = false;
  m_trackCode = 0;
  m_encryptionMode = 0;
  m_sentinelMode = 0;
  for (int t = 0; t < 3; ++t) {
    m_bTrackUsed[t] = false;
    m_bSentinelsRead[t] = false;
    WipeString(m_start[t]);
    WipeString(m_end[t]);
  }
  ClearBuffer();  // no receiver runs any more: the buffer is ours
  std::lock_guard<std::mutex> lock(m_mutex);
  for (int t = 0; t < 3; ++t) {
    WipeString(m_track[t]);
    m_bPending[t] = false;
  }
  m_runningKey.ClearKey();
  m_bDataReady = false;
  m_swipes = 0;
}

int CKRVMSRParser::Query(const uint8_t* request, uint32_t length, const uint8_t* start, uint32_t startLength,
                         int expected, bool endAtNul, uint8_t* out, uint32_t capacity) {
  static const uint8_t nul = 0x00;
  return WriteRead(kFramingNone, request, length, kQueryTimeoutMs, expected, start, startLength, endAtNul ? &nul : nullptr,
                   endAtNul ? 1 : 0, out, capacity, m_deviceId);
}

bool CKRVMSRParser::ReadTrackUsed() {
  uint8_t reply[64] = {};
  int n = Query(kTrackUsedQuery, sizeof(kTrackUsedQuery), kMemorySwitchReply, 2, 11, true, reply, sizeof(reply));
  bool ok = n > 10 && reply[n - 1] == 0x00 && IsDigit01(reply[2]) && IsDigit01(reply[3]) && IsDigit01(reply[4]) &&
            IsDigit01(reply[5]);
  if (!ok) {
    KRV_TRACE_ERROR(m_logId, "ReadTrackUsed : short or malformed reply (%d bytes)", n);
    return false;
  }
  m_trackCode = 8 * (reply[2] - '0') + 4 * (reply[3] - '0') + 2 * (reply[4] - '0') + (reply[5] - '0');
  TracksOfCode(m_trackCode, m_bTrackUsed);
  KRV_TRACE_INFO(m_logId, "ReadTrackUsed : code %d", m_trackCode);
  if (m_trackCode == 8) {
    KRV_TRACE_ERROR(m_logId, "ReadTrackUsed : the card reader is not usable (code 8)");
    return false;
  }
  return true;
}

bool CKRVMSRParser::ReadOptions() {
  uint8_t reply[64] = {};
  int n = Query(kOptionQuery, sizeof(kOptionQuery), kMemorySwitchReply, 2, 11, true, reply, sizeof(reply));
  bool ok = n > 10 && reply[n - 1] == 0x00 && IsDigit01(reply[2]) && IsDigit01(reply[3]) && IsDigit01(reply[4]);
  if (!ok) {
    KRV_TRACE_ERROR(m_logId, "ParseMSROption : short or malformed reply (%d bytes)", n);
    return false;
  }
  m_encryptionMode = reply[2] - '0';
  m_sentinelMode = 2 * (reply[3] - '0') + (reply[4] - '0');
  KRV_TRACE_INFO(m_logId, "ParseMSROption : encryption %d, sentinel mode %d", m_encryptionMode, m_sentinelMode);
  return true;
}

bool CKRVMSRParser::Attach() {
  // 1. Attach: the reader (re)initialises and makes a fresh running key.
  const uint8_t attach[] = {0x08, 0x4D, 0x53, 0x02, 0x00, kFnAttach, '1'};
  const uint8_t attachStart[] = {0x37, 0x81, kFnAttach};
  uint8_t reply[64] = {};
  int n = Query(attach, sizeof(attach), attachStart, 3, 4, false, reply, sizeof(reply));
  if (n != 4 || reply[3] != '0') {
    KRV_TRACE_ERROR(m_logId, "MSRAttach : the reader did not attach (%d bytes, state %d)", n, n == 4 ? reply[3] : -1);
    return false;
  }

  // 2. Master key: the reader proves it holds our key by its key check value.
  CKRVTDes master;
  if (master.UseDefaultKey() != 1) {
    KRV_TRACE_ERROR(m_logId, "MSRMasterKey : no valid master key (key file missing, unsafe or malformed)");
    return false;
  }
  const uint8_t masterReq[] = {0x08, 0x4D, 0x53, 0x02, 0x00, kFnMasterKey, '1'};
  const uint8_t masterStart[] = {0x37, 0x81, kFnMasterKey};
  n = Query(masterReq, sizeof(masterReq), masterStart, 3, 6, false, reply, sizeof(reply));
  uint8_t kcv[3] = {};
  bool match = n == 6 && master.KeyCheckValue(kcv) && std::memcmp(kcv, reply + 3, 3) == 0;
  krv::SecureWipe(kcv, sizeof(kcv));
  if (!match) {
    KRV_TRACE_ERROR(m_logId, "MSRMasterKey : the reader's key check value does not match (%d bytes)", n);
    krv::SecureWipe(reply, sizeof(reply));
    return false;
  }

  // 3. Running key: enciphered under the master key, with its own check value.
  const uint8_t runningReq[] = {0x08, 0x4D, 0x53, 0x02, 0x00, kFnRunningKey, '1'};
  const uint8_t runningStart[] = {0x37, 0x81, kFnRunningKey};
  n = Query(runningReq, sizeof(runningReq), runningStart, 3, 30, false, reply, sizeof(reply));
  uint8_t key[24] = {};
  bool ok = n == 30 && master.DecryptBytes(reply + 3, 24, key) == 24;
  if (ok) {
    CKRVTDes running;
    ok = running.SetKey(key, 24) == 1 && running.KeyCheckValue(kcv) && std::memcmp(kcv, reply + 27, 3) == 0;
  }
  if (ok) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ok = m_runningKey.SetKey(key);
  }
  krv::SecureWipe(key, sizeof(key));
  krv::SecureWipe(kcv, sizeof(kcv));
  krv::SecureWipe(reply, sizeof(reply));
  if (!ok) {
    KRV_TRACE_ERROR(m_logId, "MSRRunningKey : no valid running key from the reader (%d bytes)", n);
    return false;
  }
  KRV_TRACE_INFO(m_logId, "MSRAttach : attached, running key accepted");
  return true;
}

bool CKRVMSRParser::ReadSentinels(int track) {
  const uint8_t digit = static_cast<uint8_t>('0' + track);
  const uint8_t request[] = {0x08, 0x4D, 0x53, 0x02, 0x00, kFnSentinels, digit};
  uint8_t reply[64] = {};
  int n = Query(request, sizeof(request), kReaderReply, 2, 0, true, reply, sizeof(reply));
  // 37 81 digit start... 1F end... 00
  uint32_t sep = 0;
  bool ok = n >= 7 && reply[2] == digit && reply[n - 1] == 0x00;
  if (ok) {
    for (uint32_t i = 3; i + 1 < static_cast<uint32_t>(n); ++i) {
      if (reply[i] == 0x1F) {
        sep = i;
        break;
      }
    }
    const uint32_t startLength = sep > 3 ? sep - 3 : 0;
    const uint32_t endLength = sep ? static_cast<uint32_t>(n) - 1 - (sep + 1) : 0;
    ok = sep != 0 && startLength >= 1 && startLength <= kMaxSentinel && endLength >= 1 && endLength <= kMaxSentinel;
    if (ok) {
      m_start[track - 1].assign(reinterpret_cast<const char*>(reply + 3), startLength);
      m_end[track - 1].assign(reinterpret_cast<const char*>(reply + sep + 1), endLength);
      m_end[track - 1] += "\r\n";
      m_bSentinelsRead[track - 1] = true;
    }
  }
  if (!ok) {
    KRV_TRACE_ERROR(m_logId, "ParseMSRSentinelChars : short or malformed reply for track %d (%d bytes)", track, n);
    return false;
  }
  return true;
}

bool CKRVMSRParser::Init(int portId, bool readConfiguration, int deviceId, int option) {
  Reset();
  m_logId = portId;
  KRV_TRACE_INFO(m_logId, "+(portId : %d, deviceId : %d, option : %d)", portId, deviceId, option);
  if (!AttachPort(portId)) {
    KRV_TRACE_ERROR(m_logId, "unknown port id %d", portId);
    return false;
  }
  if (deviceId <= 0 || deviceId >= 256) {
    KRV_TRACE_ERROR(m_logId, "invalid device id %d", deviceId);
    return false;
  }
  m_deviceId = deviceId;
  m_option = option;
  if (!IsValid()) {
    KRV_TRACE_ERROR(m_logId, "no connect msr");
    return false;
  }
  if (CPortListMng::Instance()->OpenPort(portId, deviceId) <= 0) {
    KRV_TRACE_ERROR(m_logId, "no connect msr");
    return false;
  }
  m_bOpened = true;
  if (readConfiguration) {
    bool ok = ReadTrackUsed() && ReadOptions() && (m_encryptionMode != 1 || Attach());
    if (ok && SentinelFormat()) {
      for (int t = 1; t <= 3 && ok; ++t) {
        if (m_bTrackUsed[t - 1]) ok = ReadSentinels(t);
      }
    }
    if (!ok) {
      Reset();
      return false;
    }
  }
  ClearBuffer();  // the receiver is not registered yet
  CPortFacade::Clear(m_deviceId);
  if (!CPortFacade::SetDataReceiver(m_deviceId, &CKRVMSRParser::Receive, this)) {
    KRV_TRACE_ERROR(m_logId, "cannot register the data receiver of device %d", m_deviceId);
    Reset();
    return false;
  }
  m_bReceiver = true;
  KRV_TRACE_INFO(m_logId, "msr init success");
  return true;
}

void CKRVMSRParser::Configure(const Config& config) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_trackCode = 0;
  for (int t = 0; t < 3; ++t) {
    m_bTrackUsed[t] = config.tracks[t];
    m_start[t] = config.start[t].substr(0, kMaxSentinel);
    m_end[t] = config.end[t].substr(0, kMaxSentinel) + "\r\n";
    m_bSentinelsRead[t] = !config.start[t].empty() && !config.end[t].empty();
  }
  m_encryptionMode = config.encryptionMode;
  m_sentinelMode = config.sentinelMode;
  m_runningKey.ClearKey();
  if (config.runningKey) m_runningKey.SetKey(config.runningKey);
  ClearBuffer();
}

void CKRVMSRParser::InputData(const uint8_t* bytes, uint32_t length) {
  if (bytes == nullptr || length == 0) return;
  // No lock here: the buffer is the read thread's; a completed block takes the lock to hand
  // its tracks over (ProcessPlain, ProcessSentinel).
  // A reader that sends byte by byte: a byte other than LF past the header scans nothing.
  if (length == 1 && m_length < kMaxBuffer && bytes[0] != kLf && !m_bEndOpen && (m_checked >= 2 || SentinelFormat())) {
    m_buffer[m_length++] = bytes[0];
    m_staged.store(m_length, std::memory_order_relaxed);
    return;
  }
  if (m_length + length > kMaxBuffer) {
    KRV_TRACE_ERROR(m_logId, "InputData : receive buffer full, %d bytes discarded", m_length);
    ClearBuffer();
    if (length > kMaxBuffer) {
      KRV_TRACE_ERROR(m_logId, "InputData : chunk of %d bytes discarded", length);
      return;
    }
  }
  // Copy and look for LF in one pass for short chunks (the library calls cost more than the
  // bytes there); long chunks take the library's vector code.
  bool lf = false;
  if (length <= 16) {
    uint8_t* dst = m_buffer + m_length;
    for (uint32_t i = 0; i < length; ++i) {
      dst[i] = bytes[i];
      lf |= bytes[i] == kLf;
    }
  } else {
    std::memcpy(m_buffer + m_length, bytes, length);
    lf = std::memchr(bytes, kLf, length) != nullptr;
  }
  m_length += length;
  // Every block ends in CR LF: a chunk without LF completes nothing. The plain format first
  // checks the header (junk before STX, the letter), so it skips the scan only after that;
  // the sentinel format skips it at once (it only acts at a CR LF), unless an enciphered
  // track's end waits for the bytes behind it. Skipped bytes are scanned with the chunk that
  // brings the LF (m_checked stays where it is).
  if (lf || m_bEndOpen || (!SentinelFormat() && m_checked < 2)) {
    if (SentinelFormat())
      CheckSentinel();
    else
      CheckPlain();
  }
  m_staged.store(m_length, std::memory_order_relaxed);
}

void CKRVMSRParser::ClearBuffer() {
  krv::SecureWipe(m_buffer, m_length);
  m_length = 0;
  m_checked = 0;
  m_bEndOpen = false;
  m_staged.store(0, std::memory_order_relaxed);
}

void CKRVMSRParser::Discard(uint32_t count) {
  if (count == 0) return;
  if (count > m_length) count = m_length;
  std::memmove(m_buffer, m_buffer + count, m_length - count);
  // The bytes freed at the end leave no copy behind.
  krv::SecureWipe(m_buffer + (m_length - count), count);
  m_length -= count;
  m_checked = 0;
  m_bEndOpen = false;
}

void CKRVMSRParser::CheckPlain() {
  for (;;) {
    const uint8_t* p = m_buffer;
    const uint32_t n = m_length;
    if (n == 0) {
      m_checked = 0;
      return;
    }
    if (m_checked < 2) {
      // Skip what comes before the next STX (status reports, replies, a broken swipe).
      uint32_t stx = 0;
      while (stx < n && p[stx] != kStx) ++stx;
      if (stx > 0) {
        KRV_TRACE_ERROR(m_logId, "Invalid Header data (%d bytes skipped)", stx);
        Discard(stx);
        continue;
      }
      if (n < 2) return;
      if (PresentMask(p[1]) == 0) {
        KRV_TRACE_ERROR(m_logId, "Not defined MSR Data for track configuration");
        Discard(1);
        continue;
      }
      m_checked = 2;
      m_newerStart = 0;
    }
    // The swipe ends at ETX CR LF; a later STX with a letter starts a newer swipe. Bytes
    // scanned before are not scanned again (a terminator may straddle the old end).
    uint32_t end = 0;
    for (uint32_t i = m_checked > 4 ? m_checked - 2 : 2; i + 2 < n; ++i) {
      if (p[i] == kStx && PresentMask(p[i + 1]) != 0) m_newerStart = i;
      if (p[i] == kEtx && p[i + 1] == kCr && p[i + 2] == kLf) {
        end = i + 3;
        break;
      }
    }
    const uint32_t start = m_newerStart;
    if (end == 0) {
      m_checked = n;
      return;  // wait for more
    }
    if (start > 0) {
      KRV_TRACE_ERROR(m_logId, "Invalid MSR data : incomplete swipe of %d bytes discarded", start);
      Discard(start);
      continue;
    }
    // Processed in place, then removed (and wiped) from the buffer.
    ProcessPlain(p, end);
    Discard(end);
  }
}

void CKRVMSRParser::ProcessPlain(const uint8_t* block, uint32_t length) {
  const int mask = PresentMask(block[1]);
  const int count = (mask & 1) + ((mask >> 1) & 1) + ((mask >> 2) & 1);
  const uint32_t offset = count == 1 ? 5 : 6;
  if (length < kPlainMinimum || offset > length - 3) {
    KRV_TRACE_ERROR(m_logId, "Invalid MSR data : swipe of %d bytes too short", length);
    return;
  }
  // Fields from offset up to the ETX, separated by FS.
  std::pair<uint32_t, uint32_t> fields[3];
  int found = 0;
  const uint32_t stop = length - 3;
  uint32_t begin = offset;
  for (uint32_t i = offset; i <= stop; ++i) {
    if (i == stop || block[i] == kFs) {
      if (found < 3) fields[found] = {begin, i - begin};
      ++found;
      begin = i + 1;
    }
  }
  if (found != count) {
    KRV_TRACE_ERROR(m_logId, "Invalid MSR data : %d fields for %d tracks", found, count);
    return;
  }
  for (int k = 0; k < found; ++k) {
    if (fields[k].second > kMaxField) {
      KRV_TRACE_ERROR(m_logId, "Invalid MSR data : field of %d bytes", fields[k].second);
      return;
    }
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  size_t k = 0;
  for (int t = 0; t < 3; ++t) {
    WipeString(m_track[t]);
    m_bPending[t] = false;
    if (!(mask & (1 << t))) continue;
    uint32_t from = fields[k].first, len = fields[k].second;
    ++k;
    if (m_sentinelMode == 1 && len >= 2 && (block[from] == '%' || block[from] == ';') && block[from + len - 1] == '?') {
      ++from;
      len -= 2;
    }
    StoreTrack(t, block + from, len);
  }
  ++m_swipes;
  UpdateReady();
  KRV_TRACE_INFO(m_logId, "MSR swipe : tracks mask %d", mask);
}

bool CKRVMSRParser::FindTrack(int t, const uint8_t* block, uint32_t length, uint32_t& from, uint32_t& count) const {
  if (!m_bTrackUsed[t] || !m_bSentinelsRead[t]) return false;
  const std::string& start = m_start[t];
  const std::string& end = m_end[t];
  const uint32_t s = FindBytes(block, 0, length, start);
  if (s == length) return false;
  from = s + static_cast<uint32_t>(start.size());
  uint32_t first = length;
  for (uint32_t e = FindBytes(block, from, length, end); e < length; e = FindBytes(block, e + 1, length, end)) {
    if (first == length) first = e;
    if (m_encryptionMode != 1 || (e - from) % 8 == 0) {
      count = e - from;
      return true;
    }
  }
  if (first == length) return false;
  count = first - from;
  return true;
}

void CKRVMSRParser::CheckSentinel() {
  for (;;) {
    const uint8_t* p = m_buffer;
    const uint32_t n = m_length;
    // The first CR LF that ends some used track's end sentinel closes a block; a CR LF that
    // ends none (cipher text may hold one) keeps the bytes.
    uint32_t blockEnd = 0;
    bool orphan = false;  // an end sentinel without its start sentinel before it
    bool undecided = false;  // an end after a part block, and too few bytes behind it yet
    m_bEndOpen = false;
    for (uint32_t e = m_checked > 0 ? m_checked - 1 : 0; e + 1 < n && blockEnd == 0; ++e) {
      if (p[e] != kCr || p[e + 1] != kLf) continue;
      for (int t = 0; t < 3; ++t) {
        if (!m_bTrackUsed[t] || !m_bSentinelsRead[t]) continue;
        const std::string& end = m_end[t];
        const uint32_t endLength = static_cast<uint32_t>(end.size());
        if (e + 2 < endLength || std::memcmp(p + e + 2 - endLength, end.data(), endLength) != 0) continue;
        uint32_t from = 0, count = 0;
        if (!FindTrack(t, p, e + 2, from, count)) {
          orphan = true;
          continue;
        }
        // Enciphered data are whole blocks, so an end sentinel and CR LF after a part block
        // are cipher text, whatever the chunks: the track goes on. Only a reader that cut its
        // last block ends a track there, and then the next block's start sentinel follows;
        // until enough bytes are here to tell, nothing is decided.
        if (m_encryptionMode == 1 && (e + 2 - endLength - from) % 8 != 0) {
          const int next = NextBlockAt(p, e + 2, n);
          if (next < 0) {
            undecided = true;
            break;
          }
          if (next == 0) continue;
        }
        blockEnd = e + 2;
        break;
      }
      if (undecided) {
        m_checked = e + 1;  // the next scan starts at this CR LF again
        m_bEndOpen = true;
        return;
      }
      if (blockEnd == 0 && orphan) {
        KRV_TRACE_ERROR(m_logId, "Invalid MSR data : end sentinel without start, %d bytes discarded", e + 2);
        Discard(e + 2);
        break;
      }
    }
    if (orphan && blockEnd == 0) continue;
    if (blockEnd == 0) {
      m_checked = n;  // the CR LF seen so far close nothing, now or later
      return;
    }
    ProcessSentinel(p, blockEnd);
    Discard(blockEnd);
  }
}

int CKRVMSRParser::NextBlockAt(const uint8_t* p, uint32_t at, uint32_t n) const {
  if (at >= n) return -1;
  bool partial = false;
  for (int t = 0; t < 3; ++t) {
    if (!m_bTrackUsed[t] || !m_bSentinelsRead[t]) continue;
    const std::string& start = m_start[t];
    const uint32_t have = n - at < start.size() ? n - at : static_cast<uint32_t>(start.size());
    if (std::memcmp(p + at, start.data(), have) != 0) continue;
    if (have == start.size()) return 1;
    partial = true;
  }
  return partial ? -1 : 0;
}

void CKRVMSRParser::ProcessSentinel(const uint8_t* block, uint32_t length) {
  std::lock_guard<std::mutex> lock(m_mutex);  // the running key and the tracks
  bool any = false;
  for (int t = 0; t < 3; ++t) {
    uint32_t from = 0, count = 0;
    if (!FindTrack(t, block, length, from, count)) continue;
    if (m_encryptionMode == 1) {
      if (!m_runningKey.HasKey()) {
        KRV_TRACE_ERROR(m_logId, "MSR track %d : no running key, track discarded", t + 1);
        continue;
      }
      // A zero-padded copy of whole blocks; the text ends at the first zero byte.
      // (count < kMaxBuffer: the block came from the receive buffer.)
      uint8_t work[kMaxBuffer + 8] = {};
      const uint32_t workLength = (count + 7) / 8 * 8;
      std::memcpy(work, block + from, count);
      for (uint32_t b = 0; b < workLength; b += 8) m_runningKey.DecryptBlock(work + b);
      uint32_t textLength = 0;
      while (textLength < workLength && work[textLength] != 0) ++textLength;
      if (textLength > kMaxField) {
        KRV_TRACE_ERROR(m_logId, "MSR track %d : %d bytes, discarded", t + 1, textLength);
      } else {
        StoreTrack(t, work, textLength);
        any = true;
      }
      krv::SecureWipe(work, workLength);
    } else {
      if (count > kMaxField) {
        KRV_TRACE_ERROR(m_logId, "MSR track %d : %d bytes, discarded", t + 1, count);
        continue;
      }
      StoreTrack(t, block + from, count);
      any = true;
    }
  }
  if (any) {
    ++m_swipes;
    UpdateReady();
    KRV_TRACE_INFO(m_logId, "MSR swipe : pending mask %d",
                   (m_bPending[0] ? 1 : 0) | (m_bPending[1] ? 2 : 0) | (m_bPending[2] ? 4 : 0));
  } else {
    KRV_TRACE_ERROR(m_logId, "Invalid MSR data : block of %d bytes without a track", length);
  }
}

void CKRVMSRParser::StoreTrack(int t, const uint8_t* bytes, uint32_t length) {
  WipeString(m_track[t]);
  m_track[t].reserve(kMaxField);  // one allocation, wiped when released
  m_track[t].assign(reinterpret_cast<const char*>(bytes), length);
  m_bPending[t] = true;
}

void CKRVMSRParser::UpdateReady() {
  const bool ready = m_bPending[0] || m_bPending[1] || m_bPending[2];
  if (m_bDataReady.load(std::memory_order_relaxed) != ready) m_bDataReady.store(ready, std::memory_order_release);
}

int CKRVMSRParser::PendingMask() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return (m_bPending[0] ? 1 : 0) | (m_bPending[1] ? 2 : 0) | (m_bPending[2] ? 4 : 0);
}

bool CKRVMSRParser::TakeTrack(int track, std::string& out) {
  WipeString(out);
  if (track < 1 || track > 3) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_bPending[track - 1]) return false;
  out.reserve(m_track[track - 1].size());
  out = m_track[track - 1];
  WipeString(m_track[track - 1]);
  m_bPending[track - 1] = false;
  UpdateReady();
  return true;
}

XStringW CKRVMSRParser::TakeTrackText(int track) {
  std::string bytes;
  if (!TakeTrack(track, bytes)) return XStringW();
  std::u16string text;
  krv::MultiByteToWide(krv::kCpAcp, bytes, text);
  WipeString(bytes);
  XStringW result(text);
  krv::SecureWipe(text.data(), text.size() * sizeof(char16_t));
  return result;
}

void CKRVMSRParser::ClearInput() {
  // The staged bytes belong to the read thread: the receiver comes off the port for the wipe
  // (when the setter returns, no call is running and none starts), and goes back afterwards.
  const bool detach = m_bReceiver;
  if (detach && !CPortFacade::SetDataReceiver(m_deviceId, nullptr, nullptr)) {
    // The port or its reader is gone: nobody calls the receiver any more.
    KRV_TRACE_ERROR(m_logId, "ClearInput : the data receiver of device %d could not be removed", m_deviceId);
  }
  ClearBuffer();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int t = 0; t < 3; ++t) {
      WipeString(m_track[t]);
      m_bPending[t] = false;
    }
    UpdateReady();
  }
  if (detach) {
    if (!CPortFacade::SetDataReceiver(m_deviceId, &CKRVMSRParser::Receive, this)) {
      KRV_TRACE_ERROR(m_logId, "ClearInput : cannot register the data receiver of device %d again", m_deviceId);
      m_bReceiver = false;
    }
    // Bytes that arrived without a receiver went to the port's queue of the device: wiped.
    CPortFacade::Clear(m_deviceId);
  }
}
