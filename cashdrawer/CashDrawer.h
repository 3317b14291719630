// CashDrawer.h — the CashDrawer service object: a drawer on the drawer-kick connector of a
// printer. It has no port of its own: it joins the shared connection of its printer's port with
// owner bit 2 (or creates it when the printer is not open), kicks the drawer through the
// printer and learns whether it is open from bit 2 of the printer's automatic status reports.
//
// Threading: the control object calls every entry point on the thread that opened the service
// (apartment model). Other threads:
//   - the port's read thread calls OnAutoStatus (through the shared connection) while the
//     drawer is enabled, and the connection's power window calls OnPowerStatus; neither blocks
//     nor writes to the port. After a reconnect the automatic-status command is written again
//     by a short-lived worker (m_reEnableThread), joined at disable and Close;
//   - the event queue's thread hands queued StatusUpdate events to the event window, which
//     fires them on the opener's apartment thread.
// The values the status receiver writes (DrawerOpened, PowerState, last reported states) are
// atomics. The connection lock is taken for every write to the port (enable, OpenDrawer, the
// re-enable after a reconnect); no lock of this object is held while an event is fired.
//
// Lifetime: the connection holds a plain pointer to the drawer while it is registered (enable
// to disable, failed enable, Close); every path that leaves the enabled state unregisters it
// first, which waits for a receiver call in progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/XString.h"
#include "platform/Dispatch.h"
#include "platform/XThread.h"
#include "posprinter/PrinterConfig.h"
#include "posprinter/SOEventQueue.h"
#include "posprinter/SOLog.h"
#include "posprinter/State.h"

class CCashDrawer : public CDispatchImpl<CCashDrawer>, public IStatusSink {
 public:
  static const CDispatchTable<CCashDrawer>& DispatchTable();

  CCashDrawer();
  ~CCashDrawer() override;

  // ---- entry points (table order) ----
  int32_t COFreezeEvents(bool freeze);
  int32_t CheckHealth(int32_t level);
  int32_t ClaimDevice(int32_t timeout);
  int32_t Close();
  int32_t DirectIO(int32_t command, int32_t* pData, BSTR* pString);
  int32_t GetPropertyNumber(int32_t index);
  BSTR GetPropertyString(int32_t index);
  int32_t OpenDrawer();
  int32_t OpenService(BSTR deviceClass, BSTR deviceName, IDispatch* dispatch);
  int32_t ReleaseDevice();
  void SetPropertyNumber(int32_t index, int32_t value);
  void SetPropertyString(int32_t index, BSTR value);
  int32_t WaitForDrawerClose(int32_t beepTimeout, int32_t beepFrequency, int32_t beepDuration, int32_t beepDelay);
  int32_t ResetStatistics(BSTR statistics);
  int32_t RetrieveStatistics(BSTR* pStatistics);
  int32_t UpdateStatistics(BSTR statistics);
  int32_t CompareFirmwareVersion(BSTR fileName, int32_t* pResult);
  int32_t UpdateFirmware(BSTR fileName);

  // ---- status receiver ----
  void OnAutoStatus(const uint8_t status[4]) override;  // port read thread
  void OnPowerStatus(bool online) override;             // power window
  // One status byte (the first byte of a report, or 08 for a lost connection).
  void DrawerStatus(uint8_t status);

  // Observers for tests.
  uint32_t PortId() const { return m_dwID; }
  size_t QueuedEventCount() { return m_eventQueue.Count(); }
  const CCashDrawerConfig& Config() const { return m_config; }

  // The eight bytes OpenDrawer writes for the configuration (pulse, then all automatic status
  // on). Times are clamped to what the commands can carry.
  static void BuildDrawerKick(const CCashDrawerConfig& config, uint8_t out[8]);

 private:
  enum : int { kNeedEnable = 2 };
  bool APS_CheckPreconditions(int bits);
  int32_t DoDeviceEnabled(bool enable);
  int32_t DoFreezeEvents(bool freeze);
  int32_t DoPowerNotify(int32_t value);
  // Leaves the enabled connection state: the drawer is unregistered (waiting for a receiver
  // call in progress) and the connection closed for bit 2.
  void LeaveConnection(CState& st);
  // Writes 1D 61 0F under the connection lock; true when all three bytes went out.
  bool WriteAutoStatusOn(CState& st);
  void StopReEnable();
  // Pumps the apartment for up to ms while the drawer stays open. Returns 0 to go on, or the
  // result the wait ends with (closed, disabled). The result is returned by value: a handler
  // that closes the service may run on another thread and write ResultCode meanwhile.
  int32_t PumpWhileWaiting(uint32_t ms);
  void FireEvent(COPOSEvent& event, bool current);
  bool IsEventCurrent(const COPOSEvent& event);
  void RunCheckHealthDialog();
  void ResetLastReported();

  CSOLog m_log;
  CCashDrawerConfig m_config;
  uint32_t m_dwID = 0;
  std::atomic<bool> m_bStop{false};
  CDispatchDriver m_controlObject;
  DISPID m_dispidDirectIO = DISPID_UNKNOWN, m_dispidStatusUpdate = DISPID_UNKNOWN;
  std::atomic<int32_t> m_resultCode{0};
  std::atomic<int32_t> m_resultCodeExtended{0};
  std::atomic<bool> m_bClaimed{false};
  std::atomic<bool> m_bDeviceEnabled{false};
  std::atomic<int32_t> m_powerNotify{0};
  std::atomic<int32_t> m_state{1};
  std::atomic<bool> m_bFreezeEvents{false};
  std::atomic<int32_t> m_powerState{2000};
  bool m_bCOFreezeEvents = false;
  XStringW m_checkHealthText;
  XStringW m_deviceName;
  std::atomic<bool> m_bDrawerOpened{false};
  int32_t m_capPowerReporting = 0;
  std::atomic<int32_t> m_lastPower{-1}, m_lastDrawer{-1};

  // Event list, gates, thread and window (shared machinery with the printer).
  CSOEventQueue m_eventQueue{m_log};

  // Re-enable of automatic status after a reconnect (power window → worker).
  std::mutex m_reEnableMutex;  // guards m_reEnableThread
  std::unique_ptr<XThread> m_reEnableThread;
};
