// PortInterface.h — the abstract base of every physical connection to a device.
//
// A port owns a read thread that pulls bytes from the device (ReadPort) and feeds them to the
// port's parser, the common write path (chunking and retry on a busy device), the common read
// path (waiting on the parser's queue for one device id with a timeout), the power state and
// a lock flag for writers. Ports are created, shared and destroyed by the port manager only.
//
// Threading: Write, Read, WriteLock and the setters come from service threads; Run (and
// through it ReadPort, the parser and the receivers) from the port's read thread; OpenPort and
// ClosePort from the manager, one at a time per port (m_openMutex in the manager's callers).
//   m_writeMutex serialises writers: one Write (all its chunks) at a time. The read thread only
//     try-locks it before a liveness probe, so no probe ever slips between the chunks of a write.
//   m_parserMutex guards the m_parser pointer; users take a shared_ptr copy, so a parser
//     replaced or deleted while a reader waits stays alive until the reader lets go.
// Flags shared by both sides are atomics. Lock order: m_writeMutex, then a subclass's
// handle lock, then m_parserMutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/KRVQueue.h"
#include "common/XString.h"
#include "platform/XThread.h"
#include "port/KRVParser.h"

// Port kinds.
enum : uint32_t {
  kPortWiPRN = 1,
  kPortNetPRN = 2,
  kPortBtPRN = 4,
  kPortBlePRN = 8,
  kPortUsbPRN = 16,
  kPortComPRN = 32,
  kPortLptPRN = 64,
};

// Power states of a connection (OPOS values).
enum : int {
  kPowerUnknown = 2000,
  kPowerOnline = 2001,
  kPowerOffline = 2003,
};

// Parser kinds.
enum : int {
  kParserPrinter = 0,
  kParserHub = 1,
  kParserPrinterDetectHub = 2,
};

class CPortInterface : public XThread {
 public:
  static constexpr uint32_t kReadBufferSize = 4096;

  explicit CPortInterface(uint32_t portType);
  ~CPortInterface() override;

  // --- operations a port kind overrides ------------------------------------------------------
  virtual void SetPingCheck(uint32_t on) {}
  virtual void SetNetworkConnectionTimeout(uint32_t connectTimeout, uint32_t pingTimeout, uint32_t pingCount) {}
  virtual void SetNetworkWriteTimeout(uint32_t writeWait, uint32_t wouldBlockTimeout) {}
  virtual void SetNetworkReadTimeout(uint32_t readTimeout) {}
  virtual void SetSerialOption(uint32_t value) {}
  virtual void SetFlowControl(uint32_t mode) {}
  virtual void SetSerialLines(uint32_t first, uint32_t second) {}
  // Base: creates the parser by parser kind. Subclasses call it first, then open the device,
  // start the read thread and run CheckConnectionMode.
  virtual bool OpenPort();
  // Base: stops the read thread and deletes the parser.
  virtual void ClosePort();
  virtual bool CreateDeviceOption(uint32_t portType, const XStringW& portName) { return true; }
  // Reads what the device has, at most length bytes; returns the count.
  virtual int ReadPort(uint8_t* buffer, uint32_t length) { return 0; }
  virtual uint32_t ReadPortAvailable() { return 0; }
  // Writes one block: the count written, 0 when the device is busy and the block is to be
  // offered again, -1 for failure (also when the port is closed).
  virtual int WritePort(const uint8_t* data, uint32_t length, uint32_t sleepAfterMs) { return -1; }

  // --- common paths ---------------------------------------------------------------------------
  uint32_t Write(const uint8_t* data, uint32_t length);
  uint32_t Read(CKRVQueue& queue, uint32_t timeoutMs, uint32_t requested, int deviceId);
  uint32_t ReadQueue(CKRVQueue& queue, uint32_t requested, uint32_t timeoutMs, int deviceId);
  // Buffer form: buffer must hold requested bytes.
  uint32_t Read(uint8_t* buffer, uint32_t requested, uint32_t timeoutMs, int deviceId);
  uint32_t DataAvailable(int deviceId);
  void ClearData(int deviceId);

  bool IsConnected() const { return m_powerState.load() == kPowerOnline; }
  int GetPowerState() const { return m_powerState.load(); }
  bool IsOpen() const { return m_open.load(); }
  void WriteLock(bool locked);
  bool IsWriteLocked() const { return m_bWriteLock.load(); }
  void StartReadThread();
  void StopReadThread();
  bool CheckConnectionMode();
  void SetUseDevice(int deviceId, bool inUse);
  bool InterruptibleSleepMs(uint32_t ms) { return InterruptibleSleep(ms); }

  std::shared_ptr<CKRVParser> GetParser() const;

  // --- fields the manager uses ----------------------------------------------------------------
  uint32_t GetPortType() const { return m_portType; }
  int GetPortId() const { return m_portId; }
  void SetPortId(int id) { m_portId = id; }
  const XStringW& GetPortName() const { return m_portName; }
  void SetPortName(const XStringW& name) { m_portName = name; }
  const XStringW& GetPhysicalPortName() const { return m_physicalPortName; }
  int m_refCount = 0;   // Create calls sharing this port (manager's list lock)
  int m_openCount = 0;  // devices with the port open (manager's per-port open lock)
  bool m_bBinaryTrace = false;  // raw bytes written go to a binary trace (fixed at creation)
  std::mutex m_openMutex;  // serialises the manager's OpenPort/ClosePort/Remove for this port

  bool GetMoveDriverPort() const { return m_bMoveDriverPort; }
  bool GetUseReadThread() const { return m_bUseReadThread; }
  void SetUseReadThread(bool use) { m_bUseReadThread = use; }
  int GetParserKind() const { return m_parserKind.load(); }
  void SetParserKind(int kind) { m_parserKind = kind; }
  uint32_t GetWriteChunkSize() const { return m_writeChunkSize; }
  void SetWriteChunkSize(uint32_t size) { m_writeChunkSize = size ? size : 4096; }
  void SetSleepAfterWrite(uint32_t ms) { m_sleepAfterWrite = ms; }
  void SetNullByteProbing(bool on) { m_bNullByteProbe = on; }

 protected:
  void Run() override;
  // Wakes blocking waits of the read thread and of writers (StopReadThread, ClosePort).
  virtual void WakeIo() {}
  void SetPowerState(int state) { m_powerState = state; }
  void FirePowerStatus(bool online);
  // Sends a liveness probe only when no write is running and no writer holds the line.
  template <typename F>
  bool ProbeIfLineFree(F&& probe);

  const uint32_t m_portType;
  int m_portId = 0;
  XStringW m_portName;          // set once by the manager before the port is shared
  XStringW m_physicalPortName;  // set by CreateDeviceOption before the port is opened
  bool m_bMoveDriverPort = true;
  uint32_t m_writeChunkSize = 4096;
  std::atomic<bool> m_open{false};
  std::atomic<int> m_powerState{kPowerUnknown};
  std::atomic<bool> m_bWriteLock{false};
  std::atomic<bool> m_bWriting{false};
  uint32_t m_readInterval = 100;
  bool m_bUseReadThread = true;
  bool m_bOverlapped = true;
  std::atomic<bool> m_bNullByteProbe{true};
  std::atomic<uint32_t> m_sleepAfterWrite{0};
  std::atomic<int> m_parserKind{kParserPrinter};

  std::mutex m_writeMutex;  // one Write at a time; probes try-lock it (see top)
  mutable std::mutex m_parserMutex;  // guards m_parser (the pointer, not the parser)
  std::shared_ptr<CKRVParser> m_parser;
};

template <typename F>
bool CPortInterface::ProbeIfLineFree(F&& probe) {
  std::unique_lock<std::mutex> lock(m_writeMutex, std::try_to_lock);
  if (!lock.owns_lock() || m_bWriting.load() || m_bWriteLock.load()) return false;
  return probe();
}
