// KRVMSRParser.h — the card reader built into a printer: reads the reader's configuration
// (tracks, encryption, sentinels), attaches to an encrypting reader (see docs/CARD_READER.md),
// receives the swipes that arrive on the printer's connection under the reader's device id,
// splits them into track texts and keeps them until the service fetches them.
//
// Every byte the printer sends reaches the reader's device id, so status reports and replies
// to the printer's queries arrive here too: bytes in front of a swipe are skipped, malformed
// swipes are logged (never their content) and discarded, the receive buffer is capped.
// Track bytes, key bytes and every copy of them are zero-filled when released; no track or key
// byte ever goes to a log line.
//
// Threading: Init, ClearInput and the destructor run on the service's thread; InputData runs on
// the port's read thread (as the data receiver of the device id); the getters on any thread.
//  - The receive buffer (the staging buffer) and its scan state belong to the read thread
//    alone: a chunk is appended and scanned without any lock, so a swipe arriving byte by byte
//    costs no lock per byte. Only a completed block takes m_mutex, to hand its tracks over.
//  - m_mutex guards what is handed over: the track texts, the pending flags and the running
//    key; nothing under it blocks (no port I/O, no waits), so a plain mutex suffices.
//  - ClearInput wipes the staged bytes too, so nothing received before it returns is ever
//    delivered or left in memory: it takes the receiver off the port first (the port waits
//    for a call in progress and calls nobody afterwards), wipes the buffer and the tracks,
//    puts the receiver back and wipes what the port queued for the device meanwhile. The
//    tail of a swipe that was wiped half-received is junk before the next STX and skipped.
//  - Without a port (Configure), the caller feeds InputData and calls ClearInput on one thread.
// The configuration is written by Init before the receiver is registered and only read
// afterwards. The destructor removes the receiver first, then closes the device id.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/XString.h"
#include "msr/TDesSPP.h"
#include "port/PortFacade.h"

class CKRVMSRParser : public CPortFacade {
 public:
  static constexpr int kDeviceId = 8;
  static constexpr uint32_t kMaxBuffer = 1024;   // receive buffer cap
  static constexpr uint32_t kMaxField = 150;     // one track's bytes
  static constexpr uint32_t kMaxSentinel = 12;   // start or end sentinel, without CR LF
  static constexpr uint32_t kQueryTimeoutMs = 1500;

  CKRVMSRParser();
  ~CKRVMSRParser();

  // Reads the configuration (when readConfiguration), attaches to an encrypting reader and
  // registers the data receiver for deviceId on portId. false (state reset) on any failure.
  bool Init(int portId, bool readConfiguration, int deviceId, int option);

  // The data receiver: one chunk of bytes from the connection.
  void InputData(const uint8_t* bytes, uint32_t length);

  // The track's bytes (track 1..3) when a swipe set its pending flag: copies them into out,
  // empties the track and clears the flag. false (out empty) when the track is not pending.
  bool TakeTrack(int track, std::string& out);
  // The same as text (bytes read in the ANSI code page); empty when not pending.
  XStringW TakeTrackText(int track);
  bool IsDataReady() const { return m_bDataReady.load(std::memory_order_acquire); }
  // Pending flags as a mask (1 track 1, 2 track 2, 4 track 3).
  int PendingMask() const;
  // Discards (wipes) the receive buffer, the track texts and the pending flags.
  void ClearInput();
  // Bytes held in the receive buffer (a swipe not complete yet, or junk not skipped yet).
  uint32_t StagedBytes() const { return m_staged.load(std::memory_order_relaxed); }

  // Configuration as read by Init.
  int TrackCode() const { return m_trackCode; }
  bool TrackUsed(int track) const { return track >= 1 && track <= 3 && m_bTrackUsed[track - 1]; }
  int EncryptionMode() const { return m_encryptionMode; }
  int SentinelMode() const { return m_sentinelMode; }
  int Option() const { return m_option; }
  // Swipes (or sentinel-format track blocks) processed since Init.
  uint32_t SwipeCount() const { return m_swipes.load(); }

  // For tests and the fuzz target: the configuration of a reader without a port.
  struct Config {
    bool tracks[3] = {true, true, true};
    int encryptionMode = 0;
    int sentinelMode = 0;
    std::string start[3], end[3];  // sentinels without CR LF (sentinel format only)
    const uint8_t* runningKey = nullptr;  // 24 bytes, encryption mode 1
  };
  void Configure(const Config& config);

 private:
  static void Receive(const uint8_t* bytes, uint32_t length, void* context);
  void Reset();
  bool ReadTrackUsed();
  bool ReadOptions();
  bool Attach();
  bool ReadSentinels(int track);
  int Query(const uint8_t* request, uint32_t length, const uint8_t* start, uint32_t startLength, int expected,
            bool endAtNul, uint8_t* out, uint32_t capacity);

  bool SentinelFormat() const { return m_encryptionMode == 1 || m_sentinelMode == 2; }
  // Block checks, on the read thread without a lock; Process* take m_mutex to hand over.
  void CheckPlain();
  void CheckSentinel();
  void ProcessPlain(const uint8_t* block, uint32_t length);
  void ProcessSentinel(const uint8_t* block, uint32_t length);
  // Finds the track's data in block: the bytes after its start sentinel up to its end
  // sentinel + CR LF; an enciphered track prefers an end after whole blocks (a block ends
  // after a part block only where the reader cut its last block, see CheckSentinel).
  bool FindTrack(int t, const uint8_t* block, uint32_t length, uint32_t& from, uint32_t& count) const;
  // Whether a block starts at p[at] (some used track's start sentinel): 1 yes, 0 no, -1 not
  // known yet (the bytes up to n are a beginning of one, or there are none).
  int NextBlockAt(const uint8_t* p, uint32_t at, uint32_t n) const;
  void StoreTrack(int t, const uint8_t* bytes, uint32_t length);
  void Discard(uint32_t count);
  void ClearBuffer();
  void UpdateReady();

  int m_logId = 0;
  int m_deviceId = kDeviceId;
  int m_option = 0;
  bool m_bOpened = false;     // the device id holds the port open
  bool m_bReceiver = false;   // the data receiver is registered

  // Configuration (written by Init/Configure before the receiver runs).
  int m_trackCode = 0;
  bool m_bTrackUsed[3] = {false, false, false};
  int m_encryptionMode = 0;
  int m_sentinelMode = 0;
  bool m_bSentinelsRead[3] = {false, false, false};
  std::string m_start[3], m_end[3];  // m_end with CR LF appended

  // Staging buffer: the read thread's alone (see Threading above).
  uint8_t m_buffer[kMaxBuffer] = {};  // receive buffer, fixed: no allocation per chunk
  uint32_t m_length = 0;               // bytes in m_buffer; freed bytes are wiped
  uint32_t m_checked = 0;      // leading bytes of m_buffer already scanned for a block end
  uint32_t m_newerStart = 0;   // plain format: a later STX + letter seen while scanning
  bool m_bEndOpen = false;     // sentinel format: an end waits for the bytes behind it
  std::atomic<uint32_t> m_staged{0};  // m_length as others may read it

  mutable std::mutex m_mutex;  // guards the members below; taken after no other lock
  std::string m_track[3];
  bool m_bPending[3] = {false, false, false};
  CTDesSPP m_runningKey;
  std::atomic<bool> m_bDataReady{false};
  std::atomic<uint32_t> m_swipes{0};
};
