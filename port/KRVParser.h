// KRVParser.h — the inbound stream parsers of a port.
//
// Every chunk a port's read thread receives goes to Input(). The parser decides for which
// device ids the bytes are meant, separates four-byte automatic status reports from reply
// data, and hands each part to a receiver the service registered or to a per-device queue
// that readers drain later.
//   CPrinterParser  a printer attached directly: every device id in use sees the whole stream.
//   CNetHubParser   a printer behind the network hub: the stream is cut into "KRV" packets
//                   that name their channel (= device id).
//
// Threading: Input() and every receiver run on the port's read thread. Setters may be called
// from any thread; when a setter returns, the receiver it replaced is no longer running and
// will not be called again (setters wait for a receiver call in progress, unless called from
// inside a receiver). A receiver must therefore not wait for a thread that is changing
// receivers of the same port, and must not read from or close the same port.
// The data and status queues are shared with readers and locked by the queue lock.
// Lock order: m_callMutex, then m_queueMutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "common/KRVQueue.h"
#include "platform/Sync.h"

// Receivers, all called on the port's read thread.
using KRVDataReceiver = void (*)(const uint8_t* bytes, uint32_t length);
using KRVDataReceiverCtx = void (*)(const uint8_t* bytes, uint32_t length, void* context);
using KRVStatusReceiver = void (*)(const uint8_t* status, void* context);  // four bytes
using KRVPowerStatusReceiver = void (*)(bool online);
using KRVPowerStatusReceiverCtx = void (*)(bool online, void* context);
// Hub notices: (0x74, 0, code) for channel states, (0x75, byte 1, byte 2) for hub notices.
using KRVHubStateReceiver = void (*)(int kind, int value, int code, void* context);
using KRVPnpReceiver = void (*)(const uint8_t* bytes, uint32_t length, void* context);

class CKRVParser {
 public:
  static constexpr int kDeviceCount = 256;
  // Largest number of bytes a device's data queue keeps; older bytes are dropped (and logged)
  // when nobody reads the queue.
  static constexpr uint32_t kMaxDataQueue = 64 * 1024;
  static constexpr uint32_t kMaxStatusQueue = 64 * 4;
  // A candidate status report that is not completed within this time is handed on as data.
  static constexpr uint32_t kStatusHoldMs = 50;

  CKRVParser(int portId, bool hubMode);
  virtual ~CKRVParser();
  CKRVParser(const CKRVParser&) = delete;
  CKRVParser& operator=(const CKRVParser&) = delete;

  virtual void Input(const uint8_t* bytes, uint32_t length) {}

  bool IsHubMode() const { return m_bHubMode; }
  int GetPortId() const { return m_portId; }

  bool SetDataReceiver(int deviceId, KRVDataReceiverCtx receiver, void* context);
  bool SetDataReceiver(int deviceId, KRVDataReceiver receiver);
  bool SetPowerStatusReceiver(int deviceId, KRVPowerStatusReceiverCtx receiver, void* context);
  bool SetPowerStatusReceiver(int deviceId, KRVPowerStatusReceiver receiver);
  bool SetASB(bool enabled, int deviceId, KRVStatusReceiver receiver, void* context);
  void SetUseDevice(int deviceId, bool inUse);
  bool IsUseDevice(int deviceId) const;

  void FirePowerStatusReceiver(bool online);

  // Data queue of a device (queue lock, waiting at most 10 s).
  uint32_t DataAvailable(int deviceId);
  uint32_t TakeData(int deviceId, CKRVQueue& target, uint32_t maxBytes);
  void ClearData(int deviceId);
  // Oldest queued status report of a device (for devices without a status receiver).
  bool TakeStatus(int deviceId, uint8_t status[4]);

  // A reply byte may look like the start of a status report (a completion reply 0x30 does).
  // The read thread reads on at once while candidate bytes are held, so the rest of a report
  // split across reads completes it; when a read step then brings nothing, the read thread
  // calls this, and candidates held longer than holdMs are handed on as data.
  void ReleaseStalePending(uint32_t holdMs);
  bool HasPending() const;

 protected:
  struct Device;

  void EnqueueStatus(int deviceId, const uint8_t* status);
  void EnqueueData(int deviceId, const uint8_t* bytes, uint32_t length);
  // Splits a chunk into status reports and data for one device; state kept across chunks.
  void SeparateStatus(int deviceId, const uint8_t* bytes, uint32_t length);
  bool ValidDevice(int deviceId) const { return deviceId >= 0 && deviceId < kDeviceCount; }

  const int m_portId;
  const bool m_bHubMode;

  // Guards every receiver field, flag and status-separation state of m_devices; held while
  // Input runs, so receivers are called under it (recursive: a receiver may change receivers).
  mutable std::recursive_mutex m_callMutex;
  // Guards the data and status queues of m_devices. Taken after m_callMutex, never before.
  CMutexEx m_queueMutex;
  std::unique_ptr<Device[]> m_devices;
};

class CPrinterParser : public CKRVParser {
 public:
  explicit CPrinterParser(int portId);
  void Input(const uint8_t* bytes, uint32_t length) override;
};

class CNetHubParser : public CKRVParser {
 public:
  // Largest packet payload a header can announce; the reassembly buffer never holds more
  // than one such packet plus one chunk.
  static constexpr uint32_t kHeaderSize = 6;

  explicit CNetHubParser(int portId);
  ~CNetHubParser() override;
  void Input(const uint8_t* bytes, uint32_t length) override;

  void SetPnpReceiver(KRVPnpReceiver receiver, void* context);
  // channel 0 receives hub notices (0x75); channels 1-254 their channel states (0x74).
  bool SetHubStateReceiver(int channel, KRVHubStateReceiver receiver, void* context);

  // Bytes kept for the next chunk (an incomplete packet).
  uint32_t PendingBytes() const;

 private:
  void Packet(uint8_t channel, const uint8_t* payload, uint32_t length);
  void ControlPacket(const uint8_t* payload, uint32_t length);
  void FireHubState(int channel, int kind, int value, int code);

  // All below guarded by m_callMutex.
  CKRVQueue m_reassembly{64};
  KRVPnpReceiver m_pnpReceiver = nullptr;
  void* m_pnpContext = nullptr;
  struct HubState {
    KRVHubStateReceiver receiver = nullptr;
    void* context = nullptr;
  };
  std::unique_ptr<HubState[]> m_hubState;
};
