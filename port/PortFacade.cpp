#include "port/PortFacade.h"

#include <atomic>
#include <vector>

#include "common/KRVLog.h"
#include "platform/Sync.h"
#include "port/PortListMng.h"

namespace {

std::atomic<int> g_liveFacades{0};

constexpr uint8_t kHubOpen[] = {'K', 'R', 'V', 0x00, 0x00, 0x02, 0x70, 0x0A};
constexpr uint8_t kHubClose[] = {'K', 'R', 'V', 0x00, 0x00, 0x02, 0x71, 0x0A};
constexpr uint32_t kMaxFetch = 4096;

}  // namespace

CPortFacade::CPortFacade() { ++g_liveFacades; }

CPortFacade::~CPortFacade() {
  if (--g_liveFacades == 0) CPortListMng::ReleaseIfEmpty();
}

bool CPortFacade::AttachPort(int portId) {
  auto mng = CPortListMng::Instance();
  if (!mng->ExistPortId(portId)) return false;
  m_portId = portId;
  m_bValid = mng->IsConnected(portId);
  return true;
}

uint32_t CPortFacade::Write(const uint8_t* data, uint32_t length) {
  if (!m_bValid) return 0;
  return CPortListMng::Instance()->Write(m_portId, data, length);
}

uint32_t CPortFacade::Read(uint8_t* buffer, uint32_t requested, uint32_t timeoutMs, int deviceId) {
  if (!m_bValid) return 0;
  return CPortListMng::Instance()->Read(m_portId, deviceId, buffer, requested, timeoutMs);
}

void CPortFacade::Clear(int deviceId) {
  if (m_bValid) CPortListMng::Instance()->Clear(m_portId, deviceId);
}

uint32_t CPortFacade::ReadAvailable(int deviceId) {
  if (!m_bValid) return 0;
  return CPortListMng::Instance()->ReadAvailable(m_portId, deviceId);
}

uint32_t CPortFacade::WaitReadAvailable(uint32_t timeoutMs, uint32_t count, int deviceId) {
  if (!m_bValid) return 0;
  uint64_t start = krv::TickMs();
  uint32_t pause = timeoutMs <= 500 ? timeoutMs / 10 : 50;
  uint32_t available = 0;
  for (;;) {
    available = ReadAvailable(deviceId);
    if ((count > 0 && available >= count) || krv::TickMs() - start >= timeoutMs) break;
    krv::SleepMs(pause ? pause : 1);
  }
  return available;
}

void CPortFacade::WriteLock(bool locked) {
  if (m_bValid) CPortListMng::Instance()->WriteLock(m_portId, locked);
}

bool CPortFacade::SetDataReceiver(int deviceId, KRVDataReceiverCtx receiver, void* context) {
  if (!m_bValid) return false;
  return CPortListMng::Instance()->SetDataReceiver(m_portId, deviceId, receiver, context);
}

void CPortFacade::SetPowerStatusReceiver(int deviceId, KRVPowerStatusReceiverCtx receiver, void* context) {
  if (m_bValid) CPortListMng::Instance()->SetPowerStatusReceiver(m_portId, deviceId, receiver, context);
}

void CPortFacade::SetAsbMode(bool enabled, int deviceId, KRVStatusReceiver receiver, void* context) {
  if (m_bValid) CPortListMng::Instance()->SetAsbMode(m_portId, enabled, deviceId, receiver, context);
}

void CPortFacade::SetNetworkConnectionTimeout(uint32_t connectTimeout, uint32_t pingTimeout, uint32_t pingCount) {
  if (m_bValid) CPortListMng::Instance()->SetNetworkConnectionTimeout(m_portId, connectTimeout, pingTimeout, pingCount);
}

void CPortFacade::SetNetworkReadTimeout(uint32_t readTimeout) {
  if (m_bValid) CPortListMng::Instance()->SetNetworkReadTimeout(m_portId, readTimeout);
}

bool CPortFacade::Frame(int framing, const uint8_t* request, uint32_t length, CKRVQueue& out) {
  switch (framing) {
    case kFramingNone:
      out.Append(request, length);
      return true;
    case kFramingHub1:
    case kFramingHub2: {
      if (length > 0xFFFF) return false;
      const uint8_t header[] = {'K', 'R', 'V', 0x0A, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
      out.Append(kHubOpen, sizeof(kHubOpen));
      out.Append(header, sizeof(header));
      out.Append(request, length);
      out.Append(kHubClose, sizeof(kHubClose));
      return true;
    }
    case kFramingEscEquals: {
      const uint8_t head[] = {0x1B, 0x3D, 0x20};
      const uint8_t tail[] = {0x1B, 0x3D, 0x30};
      out.Append(head, sizeof(head));
      out.Append(request, length);
      out.Append(tail, sizeof(tail));
      return true;
    }
    case kFramingUnitSeparator: {
      if (length > 0xFFFF) return false;
      const uint8_t head[] = {0x1F, 0x54, 0x00, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
      out.Append(head, sizeof(head));
      out.Append(request, length);
      return true;
    }
    case kFramingStxBcd: {
      if (length > 9999) return false;  // four decimal digits
      uint32_t hi = length / 100, lo = length % 100;
      const uint8_t head[] = {0x02, 0x00, static_cast<uint8_t>((hi / 10) << 4 | (hi % 10)),
                              static_cast<uint8_t>((lo / 10) << 4 | (lo % 10))};
      uint32_t first = out.GetLength();
      out.Append(head, sizeof(head));
      out.Append(request, length);
      uint8_t check = 0;
      for (uint32_t i = first; i < out.GetLength(); ++i) check ^= out[i];
      out.AppendByte(check);
      return true;
    }
    default:
      return false;
  }
}

int CPortFacade::WriteRead(int framing, const uint8_t* request, uint32_t requestLength, uint32_t timeoutMs,
                           int expected, const uint8_t* start, uint32_t startLength, const uint8_t* end,
                           uint32_t endLength, uint8_t* output, uint32_t outputCapacity, int deviceId) {
  if (!m_bValid) return 0;
  if (output == nullptr || outputCapacity == 0) {
    KRV_TRACE_ERROR(m_portId, "WriteRead : no output buffer");
    return -1;
  }
  if (start == nullptr) startLength = 0;
  if (end == nullptr) endLength = 0;
  if (framing == kFramingHub1 || framing == kFramingHub2) deviceId = 10;
  auto mng = CPortListMng::Instance();
  mng->Clear(m_portId, deviceId);

  if (request != nullptr && requestLength > 0) {
    CKRVQueue framed(requestLength + 32);
    if (!Frame(framing, request, requestLength, framed)) {
      KRV_TRACE_ERROR(m_portId, "WriteRead : length %d cannot be sent with framing %d", requestLength, framing);
      return -1;
    }
    if (mng->Write(m_portId, framed.GetData(), framed.GetLength()) == 0) return -1;
  }

  const bool useReadThread = mng->GetUseReadThread(m_portId);
  const bool bounded = startLength > 0 || endLength > 0 || expected > 0;
  std::vector<uint8_t> fetched;
  uint32_t stored = 0, startMatched = 0, endMatched = 0;
  bool done = false;
  uint64_t begin = krv::TickMs();
  while (!done && krv::TickMs() - begin < timeoutMs) {
    uint32_t wanted = expected > 0 ? static_cast<uint32_t>(expected) : 1;
    uint32_t count = 0;
    if (useReadThread) {
      count = WaitReadAvailable(10, wanted, deviceId);
      if (count == 0) {
        krv::SleepMs(10);
        continue;
      }
    } else {
      count = wanted;
    }
    if (count > kMaxFetch) count = kMaxFetch;
    fetched.assign(count, 0);
    uint32_t got = mng->Read(m_portId, deviceId, fetched.data(), count, useReadThread ? 10 : 50);
    if (got == 0) continue;
    for (uint32_t i = 0; i < got && !done; ++i) {
      uint8_t b = fetched[i];
      if (startMatched < startLength) {
        if (b == start[startMatched]) {
          if (stored < outputCapacity) output[stored++] = b;
          ++startMatched;
        }
        continue;
      }
      if (stored >= outputCapacity) {
        KRV_TRACE_ERROR(m_portId, "WriteRead : output full (%d bytes)", outputCapacity);
        done = true;
        break;
      }
      output[stored++] = b;
      if (endLength > 0) {
        if (b == end[endMatched]) {
          ++endMatched;
        } else {
          endMatched = b == end[0] ? 1 : 0;
        }
        if (endMatched == endLength) {
          if (expected <= 0 || stored >= static_cast<uint32_t>(expected)) {
            done = true;
          } else {
            endMatched = 0;
          }
        }
      } else if (expected > 0 && stored >= static_cast<uint32_t>(expected)) {
        // Whatever else came with this fetch belongs to the reply too.
        for (uint32_t k = i + 1; k < got && stored < outputCapacity; ++k) output[stored++] = fetched[k];
        done = true;
      }
    }
    if (!bounded) done = true;  // the first fetch is the reply
  }
  krv::SecureWipe(fetched.data(), fetched.size());
  mng->Clear(m_portId, deviceId);
  return static_cast<int>(stored);
}
