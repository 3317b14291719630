#include "port/PortInterface.h"

#include <cstring>
#include <string>

#include "common/KRVLog.h"
#include "platform/Sync.h"

namespace {
constexpr uint32_t kBusyRetryMs = 50;

uint32_t PollPause(uint32_t timeoutMs) { return timeoutMs <= 1000 ? timeoutMs / 10 : 100; }
}  // namespace

CPortInterface::CPortInterface(uint32_t portType) : m_portType(portType) {}

CPortInterface::~CPortInterface() {
  // The manager closes a port before deleting it; a thread still running is ended here so it
  // never outlives the members it uses.
  QuitAndJoin();
  std::lock_guard<std::mutex> lock(m_parserMutex);
  m_parser.reset();
}

bool CPortInterface::OpenPort() {
  std::shared_ptr<CKRVParser> parser;
  if (m_parserKind.load() == kParserHub) {
    parser = std::make_shared<CNetHubParser>(m_portId);
  } else {
    parser = std::make_shared<CPrinterParser>(m_portId);
  }
  std::lock_guard<std::mutex> lock(m_parserMutex);
  m_parser = std::move(parser);
  return true;
}

void CPortInterface::ClosePort() {
  StopReadThread();
  std::lock_guard<std::mutex> lock(m_parserMutex);
  m_parser.reset();
}

std::shared_ptr<CKRVParser> CPortInterface::GetParser() const {
  std::lock_guard<std::mutex> lock(m_parserMutex);
  return m_parser;
}

void CPortInterface::Run() {
  uint8_t buffer[kReadBufferSize];
  for (;;) {
    std::memset(buffer, 0, sizeof(buffer));
    int n = ReadPort(buffer, sizeof(buffer));
    std::shared_ptr<CKRVParser> parser = GetParser();
    if (!parser) break;
    if (n > 0) {
      parser->Input(buffer, static_cast<uint32_t>(n));
      krv::SecureWipe(buffer, static_cast<size_t>(n));
      // The rest of a status report split across reads follows at once: read on.
      if (parser->HasPending() && !IsTerminating()) continue;
      // Data came: the next reply (a completion answer, the rest of a query's reply) is
      // likely on its way, so read again without waiting the loop interval. The port's own
      // read waits for data with its read timeout, so this never spins while the line is idle.
      RunAgainAtOnce();
      break;
    }
    parser->ReleaseStalePending(CKRVParser::kStatusHoldMs);
    break;
  }
}

void CPortInterface::FirePowerStatus(bool online) {
  std::shared_ptr<CKRVParser> parser = GetParser();
  if (parser) parser->FirePowerStatusReceiver(online);
}

uint32_t CPortInterface::Write(const uint8_t* data, uint32_t length) {
  if (!m_open.load() || data == nullptr || length == 0) {
    KRV_TRACE_ERROR(m_portId, "-fail to invalid parameters");
    return 0;
  }
  std::lock_guard<std::mutex> lock(m_writeMutex);
  m_bWriting = true;
  uint32_t written = 0;
  while (written < length) {
    uint32_t chunk = length - written;
    if (chunk > m_writeChunkSize) chunk = m_writeChunkSize;
    int r = WritePort(data + written, chunk, 0);
    if (r == static_cast<int>(chunk)) {
      written += chunk;
      continue;
    }
    if (r >= 0 && static_cast<uint32_t>(r) < chunk) {
      // The device is busy. What it took of the chunk is never offered again; the rest is
      // offered until it is taken, a write fails or the port is closed.
      written += static_cast<uint32_t>(r);
      KRV_TRACE_INFO(m_portId, "Write buffer full continue (%d/%d)", written, length);
      krv::SleepMs(kBusyRetryMs);
      continue;
    }
    if (r == -1) {
      KRV_TRACE_ERROR(m_portId, "Return -1, Fail(%d/%d)", written, length);
      break;
    }
    KRV_TRACE_ERROR(m_portId, "Fail(%d/%d)", written, length);
    break;
  }
  m_bWriting = false;
  return written;
}

uint32_t CPortInterface::Read(CKRVQueue& queue, uint32_t timeoutMs, uint32_t requested, int deviceId) {
  KRV_TRACE_DEBUG(m_portId, "+(reqReadLen : %d, timeout: %d)", requested, timeoutMs);
  if (!m_open.load() || requested == 0) {
    KRV_TRACE_ERROR(m_portId, "-fail to invalid parameters");
    return 0;
  }
  if (!m_bUseReadThread) {
    std::shared_ptr<CKRVParser> parser = GetParser();
    uint8_t buffer[kReadBufferSize];
    uint32_t total = 0;
    uint64_t start = krv::TickMs();
    for (;;) {
      // Never ask for more than the buffer holds, whatever the caller requested.
      uint32_t want = requested - total;
      if (want > sizeof(buffer)) want = sizeof(buffer);
      std::memset(buffer, 0, sizeof(buffer));
      int n = ReadPort(buffer, want);
      if (n > 0) {
        if (parser) parser->Input(buffer, static_cast<uint32_t>(n));
        total += static_cast<uint32_t>(n);
      }
      if (total >= requested || krv::TickMs() - start >= timeoutMs) break;
      krv::SleepMs(PollPause(timeoutMs));
    }
    krv::SecureWipe(buffer, sizeof(buffer));
    // Polling has ended: candidate status bytes nothing completed are reply data.
    if (parser) parser->ReleaseStalePending(0);
    if (total == 0) return 0;
    requested = total;
  }
  return ReadQueue(queue, requested, timeoutMs, deviceId);
}

uint32_t CPortInterface::ReadQueue(CKRVQueue& queue, uint32_t requested, uint32_t timeoutMs, int deviceId) {
  std::shared_ptr<CKRVParser> parser = GetParser();
  if (!parser) {
    KRV_TRACE_ERROR(m_portId, "-fail (%d/%d)", 0, requested);
    return 0;
  }
  uint64_t start = krv::TickMs();
  if (parser->DataAvailable(deviceId) < requested) krv::SleepMs(30);
  uint32_t delivered = 0;
  while (delivered < requested) {
    uint32_t got = parser->TakeData(deviceId, queue, requested - delivered);
    delivered += got;
    if (delivered >= requested) break;
    if (krv::TickMs() - start >= timeoutMs) break;
    if (got == 0) {
      krv::SleepMs(PollPause(timeoutMs));
    }
  }
  if (delivered < requested) KRV_TRACE_ERROR(m_portId, "-fail (%d/%d)", delivered, requested);
  return delivered;
}

uint32_t CPortInterface::Read(uint8_t* buffer, uint32_t requested, uint32_t timeoutMs, int deviceId) {
  if (buffer == nullptr) {
    KRV_TRACE_ERROR(m_portId, "-fail to invalid parameters");
    return 0;
  }
  CKRVQueue queue(requested ? requested : 8);
  uint32_t n = Read(queue, timeoutMs, requested, deviceId);
  if (n > requested) n = requested;
  if (n > queue.GetLength()) n = queue.GetLength();
  if (n > 0) std::memcpy(buffer, queue.GetData(), n);
  return n;
}

uint32_t CPortInterface::DataAvailable(int deviceId) {
  std::shared_ptr<CKRVParser> parser = GetParser();
  if (!parser) return 0;
  return parser->DataAvailable(deviceId);
}

void CPortInterface::ClearData(int deviceId) {
  std::shared_ptr<CKRVParser> parser = GetParser();
  if (parser) parser->ClearData(deviceId);
}

void CPortInterface::WriteLock(bool locked) {
  if (!m_open.load()) {
    KRV_TRACE_ERROR(m_portId, "-m_open is FALSE");
    return;
  }
  m_bWriteLock = locked;
}

void CPortInterface::StartReadThread() {
  if (!m_bUseReadThread) return;
  Start("PortReadThread " + std::to_string(m_portId), m_readInterval);
}

void CPortInterface::StopReadThread() {
  if (!m_bUseReadThread) return;
  KRV_TRACE_INFO(m_portId, "stopReadThread : set to m_bTerminateThread flag");
  Quit();
  WakeIo();
  Join();
}

void CPortInterface::SetUseDevice(int deviceId, bool inUse) {
  if (m_parserKind.load() != kParserPrinter) return;
  std::shared_ptr<CKRVParser> parser = GetParser();
  if (parser) parser->SetUseDevice(deviceId, inUse);
}

bool CPortInterface::CheckConnectionMode() {
  if (m_parserKind.load() != kParserPrinterDetectHub) return false;
  KRV_TRACE_INFO(m_portId, "start");
  std::shared_ptr<CKRVParser> parser = GetParser();
  if (!parser) return false;
  bool wasInUse = parser->IsUseDevice(0);
  parser->SetUseDevice(0, true);
  static const uint8_t kQuery[3] = {0x1D, 0x49, 0x04};
  uint8_t reply[6] = {};
  uint32_t n = 0;
  if (Write(kQuery, sizeof(kQuery)) == sizeof(kQuery)) n = Read(reply, sizeof(reply), 300, 0);
  parser->SetUseDevice(0, wasInUse);
  if (n >= 5 && reply[0] == 0x5F && (reply[4] & 0x10) != 0) {
    KRV_TRACE_INFO(m_portId, "network hub detected");
    m_parserKind = kParserHub;
    std::lock_guard<std::mutex> lock(m_parserMutex);
    m_parser = std::make_shared<CNetHubParser>(m_portId);
    return true;
  }
  return false;
}
