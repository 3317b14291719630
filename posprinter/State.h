// State.h — the shared device connection: one per physical port name and process, shared by
// the logical devices (printer, cash drawer, line display, ...) that use that port.
//
// The connection table (krvstate::) keeps one entry per port name with the owner mask of the
// device classes that have it open (1 POSPrinter, 2 CashDrawer, 4 LineDisplay, 8 MSR,
// 16 SmartCardRW, 32 label printer; a class's bit is also its device id on the port).
//   CreateOrJoin  OpenService: a new entry, or the existing one for the same port name (exact
//                 comparison). A class that already owns the entry is refused (0). A joining
//                 device reuses the entry's port as it is.
//   Find          the connection of a port id.
//   RemoveOwner   Close (and a failed OpenService): the owner leaves; the entry and its port
//                 go when the last owner has left.
// CState::Open / Close open and close the port for one owner (ClaimDevice / ReleaseDevice).
// The line display (owner bit 4) only writes: its open registers the power-status receiver
// alone, and its close only closes the port for it (no automatic-status command, no pause).
//
// Threading: the table has its own lock (g_tableMutex in State.cpp; it is never held while
// calling into a service object). The connection lock (Lock/Unlock, a recursive timed mutex)
// serialises request/response exchanges between all owners. The status receivers run on the
// port's read thread: m_sinkMutex guards the registered sinks, and clearing a sink waits until
// a receiver call in progress has returned, so a sink is never called after it was cleared.
// Lock order: the table lock, then the connection's m_openMutex, then m_sinkMutex. The
// connection lock is independent: never wait for it while holding m_sinkMutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/XString.h"
#include "platform/Sync.h"
#include "posprinter/PortConfig.h"
#include "posprinter/SOLog.h"

class CPortFacade;

// What a service object receives from its connection, on the port's read thread.
class IStatusSink {
 public:
  // One automatic status report (four bytes).
  virtual void OnAutoStatus(const uint8_t status[4]) = 0;
  // The port was connected (true) or lost (false).
  virtual void OnPowerStatus(bool online) = 0;

 protected:
  ~IStatusSink() = default;
};

class CStateCommon {
 public:
  CStateCommon();
  virtual ~CStateCommon();
  CStateCommon(const CStateCommon&) = delete;
  CStateCommon& operator=(const CStateCommon&) = delete;

  // Opens the port for the owner and adds its bit to the open mask.
  virtual bool Open(uint8_t ownerBit);

  // ---- port operations, always with the caller's owner bit as device id ----
  int Write(const uint8_t* data, uint32_t length);
  int Read(uint8_t* buffer, uint32_t length, uint32_t timeoutMs, int deviceId);
  // Request/response exchange: writes request (when given), then collects a reply of expected
  // bytes (-1: any) or, with a start/end sequence, the bytes between them; at most capacity
  // bytes are stored in out. Returns the bytes stored, -1 when nothing could be written.
  int WriteRead(const uint8_t* request, uint32_t requestLength, uint32_t timeoutMs, int expected,
                const uint8_t* start, uint32_t startLength, const uint8_t* end, uint32_t endLength, uint8_t* out,
                uint32_t capacity, int deviceId);
  int WaitReadAvailable(uint32_t timeoutMs, int count, int deviceId);
  void Clear(int deviceId);
  bool IsConnected() const;
  // Tells the port that a writer holds the line (a network port pauses its keep-alive probes).
  void WriteLock(bool locked);

  // The connection lock. Lock gives false when it was not obtained within timeoutMs.
  bool Lock(uint32_t timeoutMs);
  void Unlock();
  int LockHolders() const { return m_lockHolders.load(); }

  uint8_t OpenMask() const { return m_openMask.load(); }
  uint32_t PortId() const { return m_portId; }
  int PortKind() const { return m_portKind; }
  const XStringW& Description() const { return m_description; }

 protected:
  friend struct StateTableAccess;
  std::atomic<uint8_t> m_openMask{0};           // owners that have the port open
  std::unique_ptr<CPortFacade> m_facade;        // bound to m_portId
  uint32_t m_portId = 0;
  int m_portKind = 0;                           // port kind given to the port manager
  XStringW m_description;                       // port description given to the port manager
  CMutexEx m_lock;                              // the connection lock
  std::atomic<int> m_lockHolders{0};
  std::mutex m_openMutex;                       // guards open/close of the port and m_openMask changes
};

class CState : public CStateCommon {
 public:
  // What the port hands back to the static receivers: the connection and the owner.
  struct ReceiverContext {
    CState* state;
    uint8_t ownerBit;
  };

  CState();
  ~CState() override;

  // The base open, then the status and power-status receivers for the owner's device id.
  bool Open(uint8_t ownerBit) override;
  // Closes the port for the owner. The last owner to close first switches automatic status
  // off (1D 61 00). True when the port was really closed.
  virtual bool Close(uint8_t ownerBit);

  // Registers the service object that receives the owner's status reports (null clears; a
  // clear waits for a receiver call in progress).
  void SetSink(uint8_t ownerBit, IStatusSink* sink);
  IStatusSink* GetSink(uint8_t ownerBit) const;

  // Configuration of the printer / drawer that uses the entry (Bluetooth pause on close).
  void SetBluetoothPause(uint8_t ownerBit, bool bluetooth);

  // Called by the port's read thread (through the static receivers in State.cpp).
  void DeliverStatus(uint8_t ownerBit, const uint8_t status[4]);
  // The power-status receiver: posts the new state to the power window.
  void PostPower(bool online);

  // The power window ("CMyWnd", control id 1122): created with the entry on the creating
  // thread's apartment; hands connect/disconnect to the printer and the drawer, once per change.
  bool CreatePowerWindow();
  uint64_t PowerWindow() const { return m_powerWindow; }

 private:
  mutable std::mutex m_sinkMutex;  // guards m_printer, m_drawer, m_display; held while a receiver runs
  IStatusSink* m_printer = nullptr;
  IStatusSink* m_drawer = nullptr;
  IStatusSink* m_display = nullptr;  // the claiming line display (power status only)
  std::atomic<bool> m_printerBluetooth{false};
  std::atomic<bool> m_drawerBluetooth{false};
  ReceiverContext m_contexts[6];  // one per owner bit, handed to the port as receiver context
  uint64_t m_powerWindow = 0;     // apartment window handle
  int m_lastPowerState = -1;      // power window thread only: 1 connected, 0 lost
};

namespace krvstate {

// Joins or creates the connection for cfg's port name; returns its port id, 0 on failure
// (the class already owns the entry, or the port could not be created).
uint32_t CreateOrJoin(const XStringW& logName, const SPortConfig& cfg, uint8_t ownerBit, const CSOLog& log);
// The connection of a port id, or null.
std::shared_ptr<CState> Find(uint32_t portId);
// The owner leaves the connection; true when the entry left the table.
bool RemoveOwner(uint32_t portId, uint8_t ownerBit);
// The owner mask of the entry bound to portId (0 when none).
uint8_t OwnerMask(uint32_t portId);
// Number of entries in the table.
int EntryCount();

}  // namespace krvstate
