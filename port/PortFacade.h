// PortFacade.h — the small handle through which a service talks to the port manager for one
// port id, and the request/response transaction WriteRead.
//
// Threading: a facade belongs to one service; its calls may come from the service's threads
// (the manager and the port lock themselves). Exchanges on a shared port are serialised by the
// caller's connection lock, not here.
#pragma once

#include <atomic>
#include <cstdint>

#include "port/KRVParser.h"

// Framings of WriteRead.
enum : int {
  kFramingNone = 0,
  kFramingHub1 = 1,
  kFramingHub2 = 2,
  kFramingEscEquals = 3,
  kFramingUnitSeparator = 4,
  kFramingStxBcd = 10,
};

class CPortFacade {
 public:
  CPortFacade();
  ~CPortFacade();
  CPortFacade(const CPortFacade&) = delete;
  CPortFacade& operator=(const CPortFacade&) = delete;

  bool AttachPort(int portId);
  int GetPortId() const { return m_portId; }
  bool IsValid() const { return m_bValid; }

  uint32_t Write(const uint8_t* data, uint32_t length);
  uint32_t Read(uint8_t* buffer, uint32_t requested, uint32_t timeoutMs, int deviceId);
  void Clear(int deviceId);
  uint32_t ReadAvailable(int deviceId);
  uint32_t WaitReadAvailable(uint32_t timeoutMs, uint32_t count, int deviceId);
  void WriteLock(bool locked);
  bool SetDataReceiver(int deviceId, KRVDataReceiverCtx receiver, void* context);
  void SetPowerStatusReceiver(int deviceId, KRVPowerStatusReceiverCtx receiver, void* context);
  void SetAsbMode(bool enabled, int deviceId, KRVStatusReceiver receiver, void* context);
  void SetNetworkConnectionTimeout(uint32_t connectTimeout, uint32_t pingTimeout, uint32_t pingCount);
  void SetNetworkReadTimeout(uint32_t readTimeout);

  // Sends request (framed) and collects the reply into output, at most outputCapacity bytes:
  // after an optional start sequence (bytes before it are dropped), until the end sequence,
  // or expected bytes (expected <= 0: not given), or the first fetch when neither is given,
  // or timeoutMs. Returns the bytes stored, -1 when the request could not be framed or
  // written or there is no output buffer.
  int WriteRead(int framing, const uint8_t* request, uint32_t requestLength, uint32_t timeoutMs, int expected,
                const uint8_t* start, uint32_t startLength, const uint8_t* end, uint32_t endLength, uint8_t* output,
                uint32_t outputCapacity, int deviceId);
  int WriteRead(int framing, const uint8_t* request, uint32_t requestLength, uint32_t timeoutMs, int expected,
                uint8_t* output, uint32_t outputCapacity, int deviceId) {
    return WriteRead(framing, request, requestLength, timeoutMs, expected, nullptr, 0, nullptr, 0, output,
                     outputCapacity, deviceId);
  }

  // Builds the framed request; false when the length cannot be encoded in the framing.
  static bool Frame(int framing, const uint8_t* request, uint32_t length, CKRVQueue& out);

 private:
  // Atomics: another owner of a shared connection attaches again (opening the port for itself)
  // while this facade's owners write and read.
  std::atomic<int> m_portId{0};
  std::atomic<bool> m_bValid{false};
};
