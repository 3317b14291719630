// PortListMng.h — the process-wide port manager.
//
// Services name a port by kind and description, get a port id, and from then on call the
// manager with that id and their own device id. One physical port serves several devices: the
// reference count counts Create calls for the same description, the open count counts
// OpenPort calls not yet matched by ClosePort; the port is closed with its last device and
// deleted with its last reference. An unknown port id is always harmless.
//
// Threading: every operation may be called from any thread.
//   m_listMutex guards m_ports, m_nextPortId and the trace settings. It is held only to look a
//     port up, add or take it out, never during I/O: each operation works on a shared_ptr copy,
//     so a port removed while another thread still uses it lives until that use ends.
//   Each port's m_openMutex serialises open, close and removal of that port.
// Lock order: a port's m_openMutex, then m_listMutex (never the other way round).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/KRVQueue.h"
#include "common/XString.h"
#include "port/KRVParser.h"

class CPortInterface;

class CPortListMng {
 public:
  static constexpr int kFirstPortId = 100;

  // The process's manager, created on first use.
  static std::shared_ptr<CPortListMng> Instance();
  // Forgets the process's manager when it holds no ports (the next Instance starts afresh).
  static void ReleaseIfEmpty();

  CPortListMng();
  ~CPortListMng();
  CPortListMng(const CPortListMng&) = delete;
  CPortListMng& operator=(const CPortListMng&) = delete;

  int Create(uint32_t portType, const XStringW& portName, int deviceType);
  int Remove(int portId, int deviceId);
  int OpenPort(int portId, int deviceId);
  int ClosePort(int portId, int deviceId);
  uint32_t Read(int portId, CKRVQueue& queue, uint32_t requested, uint32_t timeoutMs, int deviceId);
  uint32_t Read(int portId, int deviceId, uint8_t* buffer, uint32_t requested, uint32_t timeoutMs);
  uint32_t ReadAvailable(int portId, int deviceId);
  uint32_t Write(int portId, const uint8_t* data, uint32_t length);
  void WriteLock(int portId, bool locked);
  void Clear(int portId, int deviceId);
  bool IsConnected(int portId);
  bool ExistPortId(int portId);
  bool GetUseReadThread(int portId);
  void SetAsbMode(int portId, bool enabled, int deviceId, KRVStatusReceiver receiver, void* context);
  bool SetDataReceiver(int portId, int deviceId, KRVDataReceiverCtx receiver, void* context);
  void SetPowerStatusReceiver(int portId, int deviceId, KRVPowerStatusReceiverCtx receiver, void* context);
  void SetNetworkConnectionTimeout(int portId, uint32_t connectTimeout, uint32_t pingTimeout, uint32_t pingCount);
  void SetNetworkReadTimeout(int portId, uint32_t readTimeout);
  void SetNetworkWriteTimeout(int portId, uint32_t writeWait, uint32_t wouldBlockTimeout);
  void SetPingCheck(int portId, bool on);
  void SetParserKind(int portId, int kind);
  // Serial ports: the Bluetooth device toggle (1 on), the hardware flow mode (0 CTS and DSR,
  // 1 DTR/DSR, 2 RTS/CTS); other kinds ignore them.
  void SetSerialOption(int portId, uint32_t value);
  void SetFlowControl(int portId, uint32_t mode);
  void SetSleepAfterWrite(int portId, uint32_t ms);

  // Trace settings for ports created from now on.
  void SetTraceLevel(int level);
  void SetBinaryTrace(bool on);
  void SetLogFolder(const XStringW& folder);
  // Log encryption: ports created from now on get no binary trace, whatever SetBinaryTrace or
  // the "trace.bin" marker say (the raw bytes would hold the print data in the clear).
  void SetEncryptedLog(bool on);

  int GetPortCount() const;

 private:
  std::shared_ptr<CPortInterface> Find(int portId) const;
  std::shared_ptr<CPortInterface> FindLogged(int portId, const char* operation) const;

  mutable std::mutex m_listMutex;  // guards the members below (see top)
  std::vector<std::shared_ptr<CPortInterface>> m_ports;  // newest first
  int m_nextPortId = kFirstPortId;
  int m_traceLevel = 0;
  bool m_bBinaryTrace = false;
  bool m_bEncryptedLog = false;
  XStringW m_logFolder;
};
