#include "port/KRVParser.h"

#include <cstring>
#include <vector>

#include "common/KRVLog.h"

namespace {

constexpr uint32_t kQueueLockMs = 10000;

// Accepted byte values of an automatic status report, by position.
bool FitsAsb(uint32_t pos, uint8_t b) {
  switch (pos) {
    case 0:
      switch (b) {
        case 0x10: case 0x14: case 0x18: case 0x1C: case 0x30: case 0x34:
        case 0x38: case 0x3C: case 0x54: case 0x58: case 0x5C:
          return true;
        default:
          return false;
      }
    case 1:
      switch (b) {
        case 0x00: case 0x01: case 0x02: case 0x04: case 0x08: case 0x20: case 0x40: case 0x60:
          return true;
        default:
          return false;
      }
    case 2:
      return b == 0x00 || b == 0x03 || b == 0x0C || b == 0x0F || b == 0x80;
    case 3:
      return b == 0x00 || b == 0x0F || b == 0x4F;
    default:
      return false;
  }
}

// Accepted byte values of a four-byte status reply, by position.
bool FitsReply(uint32_t pos, uint8_t b) {
  switch (pos) {
    case 0:
      return b == 0x35;
    case 1:
      switch (b) {
        case 0x40: case 0x41: case 0x42: case 0x44: case 0x48: case 0x4C: case 0x60:
          return true;
        default:
          return false;
      }
    case 2:
      return b == 0x40 || b == 0x41 || b == 0x42;
    case 3:
      return b == 0x00;
    default:
      return false;
  }
}

enum PendingKind { kNone = 0, kAsb = 1, kReply = 2 };

// Keeps at most maxBytes in q by dropping the oldest bytes; returns how many were dropped.
uint32_t TrimFront(CKRVQueue& q, uint32_t maxBytes) {
  if (q.GetLength() <= maxBytes) return 0;
  uint32_t drop = q.GetLength() - maxBytes;
  uint8_t scratch[512];
  uint32_t left = drop;
  while (left > 0) {
    uint32_t n = left < sizeof(scratch) ? left : static_cast<uint32_t>(sizeof(scratch));
    q.Take(scratch, n);
    left -= n;
  }
  krv::SecureWipe(scratch, sizeof(scratch));
  return drop;
}

}  // namespace

struct CKRVParser::Device {
  // Created on first use: most of the 256 slots never see a byte.
  std::unique_ptr<CKRVQueue> data;
  std::unique_ptr<CKRVQueue> status;
  CKRVQueue& Data() {
    if (!data) data = std::make_unique<CKRVQueue>(8);
    return *data;
  }
  CKRVQueue& Status() {
    if (!status) status = std::make_unique<CKRVQueue>(4);
    return *status;
  }
  bool inUse = false;
  bool asb = false;
  KRVStatusReceiver statusReceiver = nullptr;
  void* statusContext = nullptr;
  KRVDataReceiver dataReceiver = nullptr;
  KRVDataReceiverCtx dataReceiverCtx = nullptr;
  void* dataContext = nullptr;
  KRVPowerStatusReceiver powerReceiver = nullptr;
  KRVPowerStatusReceiverCtx powerReceiverCtx = nullptr;
  void* powerContext = nullptr;
  // Status separation state.
  uint8_t pending[8] = {};
  uint32_t pendingLength = 0;
  int pendingKind = kNone;
  uint64_t pendingSince = 0;
};

CKRVParser::CKRVParser(int portId, bool hubMode)
    : m_portId(portId), m_bHubMode(hubMode), m_devices(new Device[kDeviceCount]) {}

CKRVParser::~CKRVParser() = default;

bool CKRVParser::SetDataReceiver(int deviceId, KRVDataReceiverCtx receiver, void* context) {
  if (!ValidDevice(deviceId)) {
    KRV_TRACE_ERROR(m_portId, "over deviceId : %d", deviceId);
    return false;
  }
  std::lock_guard<std::recursive_mutex> lock(m_callMutex);
  Device& d = m_devices[deviceId];
  d.dataReceiverCtx = receiver;
  d.dataContext = receiver ? context : nullptr;
  return true;
}

bool CKRVParser::SetDataReceiver(int deviceId, KRVDataReceiver receiver) {
  if (!ValidDevice(deviceId)) {
    KRV_TRACE_ERROR(m_portId, "over deviceId : %d", deviceId);
    return false;
  }
  std::lock_guard<std::recursive_mutex> lock(m_callMutex);
  m_devices[deviceId].dataReceiver = receiver;
  return true;
}

bool CKRVParser::SetPowerStatusReceiver(int deviceId, KRVPowerStatusReceiverCtx receiver, void* context) {
  if (!ValidDevice(deviceId)) {
    KRV_TRACE_ERROR(m_portId, "over deviceId : %d", deviceId);
    return false;
  }
  std::lock_guard<std::recursive_mutex> lock(m_callMutex);
  Device& d = m_devices[deviceId];
  d.powerReceiverCtx = receiver;
  d.powerContext = receiver ? context : nullptr;
  return true;
}

bool CKRVParser::SetPowerStatusReceiver(int deviceId, KRVPowerStatusReceiver receiver) {
  if (!ValidDevice(deviceId)) {
    KRV_TRACE_ERROR(m_portId, "over deviceId : %d", deviceId);
    return false;
  }
  std::lock_guard<std::recursive_mutex> lock(m_callMutex);
  m_devices[deviceId].powerReceiver = receiver;
  return true;
}

bool CKRVParser::SetASB(bool enabled, int deviceId, KRVStatusReceiver receiver, void* context) {
  if (!ValidDevice(deviceId)) {
    KRV_TRACE_ERROR(m_portId, "over deviceId : %d", deviceId);
    return false;
  }
  std::lock_guard<std::recursive_mutex> lock(m_callMutex);
  Device& d = m_devices[deviceId];
  d.asb = enabled;
  d.statusReceiver = enabled ? receiver : nullptr;
  d.statusContext = enabled ? context : nullptr;
  if (!enabled && d.pendingLength > 0) {
    // Candidate bytes of a report that will never be completed are ordinary data.
    uint8_t held[8];
    uint32_t n = d.pendingLength;
    std::memcpy(held, d.pending, n);
    d.pendingLength = 0;
    d.pendingKind = kNone;
    EnqueueData(deviceId, held, n);
  }
  return true;
}

void CKRVParser::SetUseDevice(int deviceId, bool inUse) {
  if (!ValidDevice(deviceId)) {
    KRV_TRACE_ERROR(m_portId, "over deviceId : %d", deviceId);
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(m_callMutex);
  m_devices[deviceId].inUse = inUse;
}

bool CKRVParser::IsUseDevice(int deviceId) const {
  if (!ValidDevice(deviceId)) return false;
  std::lock_guard<std::recursive_mutex> lock(m_callMutex);
  return m_devices[deviceId].inUse;
}

void CKRVParser::FirePowerStatusReceiver(bool online) {
  std::lock_guard<std::recursive_mutex> lock(m_callMutex);
  for (int i = 0; i < kDeviceCount; ++i) {
    Device& d = m_devices[i];
    if (d.powerReceiver) {
      KRV_TRACE_INFO(m_portId, "Fire PowerStatusEvent=%d", online ? 1 : 0);
      d.powerReceiver(online);
    }
    if (d.powerReceiverCtx) {
      KRV_TRACE_INFO(m_portId, "Fire PowerStatusEvent=%d with Ctx", online ? 1 : 0);
      d.powerReceiverCtx(online, d.powerContext);
    }
  }
}

uint32_t CKRVParser::DataAvailable(int deviceId) {
  if (!ValidDevice(deviceId)) return 0;
  CMutexExLock lock(m_queueMutex, kQueueLockMs);
  if (!lock) return 0;
  const Device& d = m_devices[deviceId];
  return d.data ? d.data->GetLength() : 0;
}

uint32_t CKRVParser::TakeData(int deviceId, CKRVQueue& target, uint32_t maxBytes) {
  if (!ValidDevice(deviceId) || maxBytes == 0) return 0;
  CMutexExLock lock(m_queueMutex, kQueueLockMs);
  if (!lock) {
    KRV_TRACE_ERROR(m_portId, "queue lock timeout");
    return 0;
  }
  if (!m_devices[deviceId].data) return 0;
  CKRVQueue& q = *m_devices[deviceId].data;
  uint32_t n = q.GetLength() < maxBytes ? q.GetLength() : maxBytes;
  if (n == 0) return 0;
  target.Append(q.GetData(), n);
  if (n == q.GetLength()) {
    q.Clear();  // wipes
  } else {
    std::vector<uint8_t> scratch(n);
    q.Take(scratch.data(), n);
    krv::SecureWipe(scratch.data(), n);
  }
  return n;
}

void CKRVParser::ClearData(int deviceId) {
  if (!ValidDevice(deviceId)) return;
  CMutexExLock lock(m_queueMutex, kQueueLockMs);
  if (!lock) return;
  if (m_devices[deviceId].data) m_devices[deviceId].data->Clear();
}

bool CKRVParser::TakeStatus(int deviceId, uint8_t status[4]) {
  if (!ValidDevice(deviceId)) return false;
  CMutexExLock lock(m_queueMutex, kQueueLockMs);
  if (!lock) return false;
  if (!m_devices[deviceId].status) return false;
  CKRVQueue& q = *m_devices[deviceId].status;
  if (q.GetLength() < 4) return false;
  q.Take(status, 4);
  return true;
}

void CKRVParser::EnqueueStatus(int deviceId, const uint8_t* s) {
  if (!ValidDevice(deviceId)) return;
  std::lock_guard<std::recursive_mutex> lock(m_callMutex);
  Device& d = m_devices[deviceId];
  if (d.statusReceiver) {
    KRV_TRACE_INFO(m_portId, "Fire StatusEvent : deviceId=%d (%02x %02x %02x %02x)", deviceId, s[0], s[1], s[2], s[3]);
    d.statusReceiver(s, d.statusContext);
    return;
  }
  KRV_TRACE_INFO(m_portId, "Enqueue Status : deviceId=%d (%02x %02x %02x %02x)", deviceId, s[0], s[1], s[2], s[3]);
  CMutexExLock qlock(m_queueMutex, kQueueLockMs);
  if (!qlock) return;
  d.Status().Append(s, 4);
  if (uint32_t dropped = TrimFront(d.Status(), kMaxStatusQueue)) {
    KRV_TRACE_ERROR(m_portId, "status queue full : deviceId=%d, dropped %d bytes", deviceId, dropped);
  }
}

void CKRVParser::EnqueueData(int deviceId, const uint8_t* bytes, uint32_t length) {
  if (length == 0 || bytes == nullptr || !ValidDevice(deviceId)) return;
  std::lock_guard<std::recursive_mutex> lock(m_callMutex);
  Device& d = m_devices[deviceId];
  bool hasReceiver = d.dataReceiver || d.dataReceiverCtx;
  if (!hasReceiver || (m_bHubMode && (deviceId == 255 || deviceId == 0))) {
    KRV_TRACE_DEBUG(m_portId, "input Queue Data : deviceId=%d, len=%d", deviceId, length);
    CMutexExLock qlock(m_queueMutex, kQueueLockMs);
    if (!qlock) {
      KRV_TRACE_ERROR(m_portId, "queue lock timeout, %d bytes lost", length);
      return;
    }
    d.Data().Append(bytes, length);
    if (uint32_t dropped = TrimFront(d.Data(), kMaxDataQueue)) {
      KRV_TRACE_ERROR(m_portId, "data queue full : deviceId=%d, dropped %d oldest bytes", deviceId, dropped);
    }
    return;
  }
  KRV_TRACE_DEBUG(m_portId, "Fire DataEvent(deviceId : %d, len : %d)", deviceId, length);
  if (d.dataReceiverCtx) {
    d.dataReceiverCtx(bytes, length, d.dataContext);
  } else {
    d.dataReceiver(bytes, length);
  }
}

void CKRVParser::SeparateStatus(int deviceId, const uint8_t* p, uint32_t n) {
  if (!ValidDevice(deviceId)) return;
  std::lock_guard<std::recursive_mutex> lock(m_callMutex);
  Device& d = m_devices[deviceId];
  std::vector<uint8_t> work;
  work.reserve(n);
  uint32_t i = 0;
  while (i < n) {
    uint8_t b = p[i];
    // A card-reader reply ("7!" ... with a zero eleventh byte) is data as a whole.
    if (d.pendingLength == 0 && b == '7' && n - i >= 11 && p[i + 1] == '!' && p[i + 10] == 0x00) {
      work.insert(work.end(), p + i, p + i + 11);
      i += 11;
      continue;
    }
    uint32_t pos = d.pendingLength;
    bool fitsAsb = d.pendingKind != kReply && FitsAsb(pos, b);
    bool fitsReply = !fitsAsb && d.pendingKind != kAsb && FitsReply(pos, b);
    if (fitsAsb || fitsReply) {
      if (pos == 0) d.pendingSince = krv::TickMs();
      d.pending[pos] = b;
      d.pendingLength = pos + 1;
      d.pendingKind = fitsAsb ? kAsb : kReply;
      ++i;
      if (d.pendingLength == 4) {
        uint8_t report[4];
        std::memcpy(report, d.pending, 4);
        d.pendingLength = 0;
        d.pendingKind = kNone;
        EnqueueStatus(deviceId, report);
      }
      continue;
    }
    if (d.pendingLength > 0) {
      // The candidate broke: what it held is data; look at this byte again from the start.
      work.insert(work.end(), d.pending, d.pending + d.pendingLength);
      d.pendingLength = 0;
      d.pendingKind = kNone;
      continue;
    }
    work.push_back(b);
    ++i;
  }
  EnqueueData(deviceId, work.data(), static_cast<uint32_t>(work.size()));
  krv::SecureWipe(work.data(), work.size());
}

void CKRVParser::ReleaseStalePending(uint32_t holdMs) {
  std::lock_guard<std::recursive_mutex> lock(m_callMutex);
  uint64_t now = krv::TickMs();
  for (int id = 0; id < kDeviceCount; ++id) {
    Device& d = m_devices[id];
    if (d.pendingLength == 0 || now - d.pendingSince < holdMs) continue;
    uint8_t held[8];
    uint32_t len = d.pendingLength;
    std::memcpy(held, d.pending, len);
    d.pendingLength = 0;
    d.pendingKind = kNone;
    KRV_TRACE_DEBUG(m_portId, "no status report followed : deviceId=%d, %d bytes are data", id, len);
    EnqueueData(id, held, len);
  }
}

bool CKRVParser::HasPending() const {
  std::lock_guard<std::recursive_mutex> lock(m_callMutex);
  for (int id = 0; id < kDeviceCount; ++id) {
    if (m_devices[id].pendingLength > 0) return true;
  }
  return false;
}

// --- CPrinterParser ----------------------------------------------------------------------

CPrinterParser::CPrinterParser(int portId) : CKRVParser(portId, false) {}

void CPrinterParser::Input(const uint8_t* bytes, uint32_t length) {
  if (bytes == nullptr || length == 0) return;
  std::lock_guard<std::recursive_mutex> lock(m_callMutex);
  for (int id = 0; id < kDeviceCount; ++id) {
    Device& d = m_devices[id];
    if (!d.inUse) continue;
    if (d.asb) {
      SeparateStatus(id, bytes, length);
    } else {
      EnqueueData(id, bytes, length);
    }
  }
}

// --- CNetHubParser -----------------------------------------------------------------------

CNetHubParser::CNetHubParser(int portId) : CKRVParser(portId, true), m_hubState(new HubState[kDeviceCount]) {
  for (int id = 0; id < kDeviceCount; ++id) m_devices[id].inUse = true;
}

CNetHubParser::~CNetHubParser() = default;

void CNetHubParser::SetPnpReceiver(KRVPnpReceiver receiver, void* context) {
  std::lock_guard<std::recursive_mutex> lock(m_callMutex);
  m_pnpReceiver = receiver;
  m_pnpContext = receiver ? context : nullptr;
}

bool CNetHubParser::SetHubStateReceiver(int channel, KRVHubStateReceiver receiver, void* context) {
  if (!ValidDevice(channel)) {
    KRV_TRACE_ERROR(m_portId, "over deviceId : %d", channel);
    return false;
  }
  std::lock_guard<std::recursive_mutex> lock(m_callMutex);
  m_hubState[channel].receiver = receiver;
  m_hubState[channel].context = receiver ? context : nullptr;
  return true;
}

uint32_t CNetHubParser::PendingBytes() const {
  std::lock_guard<std::recursive_mutex> lock(m_callMutex);
  return m_reassembly.GetLength();
}

void CNetHubParser::Input(const uint8_t* bytes, uint32_t length) {
  if (bytes == nullptr || length == 0) return;
  std::lock_guard<std::recursive_mutex> lock(m_callMutex);
  m_reassembly.Append(bytes, length);
  const uint8_t* buf = m_reassembly.GetData();
  const uint32_t size = m_reassembly.GetLength();
  static const uint8_t kMagic[3] = {'K', 'R', 'V'};

  uint32_t pos = 0;
  uint32_t skipped = 0;
  while (pos < size) {
    // Resynchronise one byte at a time, so that a header starting inside a broken one is found.
    uint32_t avail = size - pos;
    uint32_t check = avail < 3 ? avail : 3;
    bool magic = true;
    for (uint32_t k = 0; k < check; ++k) {
      if (buf[pos + k] != kMagic[k]) {
        magic = false;
        break;
      }
    }
    if (!magic) {
      ++pos;
      ++skipped;
      continue;
    }
    if (avail < kHeaderSize) break;  // header not complete yet
    uint32_t payloadLength = (static_cast<uint32_t>(buf[pos + 4]) << 8) | buf[pos + 5];
    if (avail - kHeaderSize < payloadLength) {
      KRV_TRACE_DEBUG(m_portId, "Invalid length : %d (%d)", payloadLength, avail - kHeaderSize);
      break;  // keep the packet for the next chunk
    }
    Packet(buf[pos + 3], buf + pos + kHeaderSize, payloadLength);
    pos += kHeaderSize + payloadLength;
  }
  if (skipped > 0) KRV_TRACE_DEBUG(m_portId, "skipped %d bytes outside packets", skipped);

  // Drop what was parsed or skipped; keep an incomplete packet.
  uint32_t consumed = pos < size ? pos : size;
  if (consumed == m_reassembly.GetLength()) {
    m_reassembly.Clear();
  } else if (consumed > 0) {
    std::vector<uint8_t> scratch(consumed);
    m_reassembly.Take(scratch.data(), consumed);
    krv::SecureWipe(scratch.data(), scratch.size());
  }
}

void CNetHubParser::Packet(uint8_t channel, const uint8_t* payload, uint32_t length) {
  if (channel == 255) {
    KRV_TRACE_INFO(m_portId, "Fire Pnp Event");
    if (m_pnpReceiver) m_pnpReceiver(payload, length, m_pnpContext);
    return;
  }
  if (channel == 0) {
    ControlPacket(payload, length);
    return;
  }
  if (channel >= 10 && channel <= 19 && m_devices[channel].asb) {
    SeparateStatus(channel, payload, length);
    return;
  }
  EnqueueData(channel, payload, length);
}

void CNetHubParser::ControlPacket(const uint8_t* payload, uint32_t length) {
  if (length == 0) {
    KRV_TRACE_ERROR(m_portId, "empty control packet");
    return;
  }
  const uint8_t kind = payload[0];
  if ((kind == 0x74 || kind == 0x75 || kind == 0x73) && length < 3) {
    KRV_TRACE_ERROR(m_portId, "short control packet 0x%02x : len=%d", kind, length);
    return;
  }
  switch (kind) {
    case 0x74: {
      int code;
      switch (payload[2]) {
        case 0: code = 1200; break;
        case 1: code = 1201; break;
        case 2: code = 1202; break;
        case 4:
        case 6: code = 1203; break;
        default: code = 1204; break;
      }
      FireHubState(payload[1], 0x74, 0, code);
      break;
    }
    case 0x75:
      FireHubState(0, 0x75, payload[1], payload[2]);
      break;
    case 0x73:
      EnqueueData(payload[1], payload + 3, length - 3);
      break;
    default:
      EnqueueData(0, payload, length);
      break;
  }
}

void CNetHubParser::FireHubState(int channel, int kind, int value, int code) {
  HubState& h = m_hubState[channel & 0xFF];
  KRV_TRACE_INFO(m_portId, "Fire HubState : channel=%d (0x%02x, %d, %d)", channel, kind, value, code);
  if (h.receiver) h.receiver(kind, value, code, h.context);
}
