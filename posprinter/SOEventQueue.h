// SOEventQueue.h — a service object's event list and its delivery: the list and its mutex, the
// not-empty event, the three freeze gates (application FreezeEvents, control object
// COFreezeEvents, the service's own internal freeze), the event thread and the hidden event
// window on the apartment of the thread that opened the service. Every service object
// (printer, cash drawer, line display) owns one and supplies what differs between them: the
// delivery callback that logs and fires an event to the control object, and the out-of-date
// filter that decides whether a queued StatusUpdate is still current when its turn comes.
//
// Life: Start at OpenService, RequestStop + JoinThread + DestroyWindow at Close, the
// destructor for whatever is left (a thread that outlived its stop wait is joined there).
//
// Threading:
//   - Push, Count, DeleteQueued and the gate setters may be called from any thread (the port's
//     read thread queues status events, the print thread completions and errors).
//   - The event thread takes the head of the list under Mutex() once all three gates and the
//     not-empty event are set, posts it to the event window and waits until the window has
//     delivered it; so events reach the application one at a time and in queue order.
//   - The event window runs the filter and the delivery callback on the opener's apartment
//     thread, outside every lock of this class. The callbacks may call back into the service
//     (Close included): the owner given to Start is held for the duration of a delivery.
// Locks: Mutex() guards the list; the owner may guard a few values of its own with it (the
// printer's State), and it is never held while an event is delivered.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "platform/Apartment.h"
#include "platform/ComBase.h"
#include "platform/Sync.h"
#include "platform/XThread.h"
#include "posprinter/OPOSEvent.h"
#include "posprinter/SOLog.h"

class CSOEventQueue {
 public:
  // Delivers one event to the control object; current is the filter's verdict (an event that
  // is not current is only logged as out of date). Runs on the event window's thread.
  using DeliverFn = std::function<void(COPOSEvent& event, bool current)>;
  // The out-of-date filter: whether the event still describes the device's state.
  using CurrentFn = std::function<bool(const COPOSEvent& event)>;
  // Any other message of the event window (timers a service runs on it), on its thread.
  using MessageFn = std::function<void(uint32_t msg, uintptr_t wParam, intptr_t lParam)>;

  // log: the owner's log ("End EventThread." is written to it).
  explicit CSOEventQueue(const CSOLog& log);
  ~CSOEventQueue();
  CSOEventQueue(const CSOEventQueue&) = delete;
  CSOEventQueue& operator=(const CSOEventQueue&) = delete;

  // Creates the event window on the calling thread's apartment (the default apartment when the
  // thread has none) and starts the event thread. Gates: application and control object open,
  // internal freeze as given. owner (may be null) is kept alive while an event is delivered.
  // False when no window could be created (nothing is started then).
  bool Start(IUnknown* owner, DeliverFn deliver, CurrentFn isCurrent, bool internallyFrozen);
  // Asks the event thread to leave and opens every gate, so that it does at once.
  void RequestStop();
  // Waits up to waitMs for the event thread; true when it has ended (or never ran). A thread
  // that does not end in time is left to finish and joined by the destructor.
  bool JoinThread(uint32_t waitMs);
  // Destroys the event window: no event is delivered any more once this returns.
  void DestroyWindow();
  bool IsStarted() const { return m_window != 0; }
  // The event window (0 before Start and after DestroyWindow): services run timers on it.
  krv::WindowHandle Window() const { return m_window; }
  // Handler of the window's other messages; set before Start.
  void SetMessageHandler(MessageFn fn) { m_onMessage = std::move(fn); }

  // Appends an event (ownership passes) and wakes the event thread.
  void Push(COPOSEvent* event);
  size_t Count();
  // Nothing queued and nothing being delivered.
  bool IsIdle();
  // Whether a gate holds events back now.
  bool IsFrozen() const {
    return !m_appFreezeGate.IsSet() || !m_coFreezeGate.IsSet() || !m_internalFreezeGate.IsSet();
  }
  // Under the mutex: clears the not-empty event and deletes every queued event (not the one
  // being delivered); onDrop sees each before it goes. Returns how many were deleted.
  size_t DeleteQueued(const std::function<void(const COPOSEvent&)>& onDrop = {});

  void SetAppFreeze(bool freeze) { Gate(m_appFreezeGate, freeze); }
  void SetCOFreeze(bool freeze) { Gate(m_coFreezeGate, freeze); }
  void SetInternalFreeze(bool freeze) { Gate(m_internalFreezeGate, freeze); }
  bool IsInternallyFrozen() const { return !m_internalFreezeGate.IsSet(); }

  CMutexEx& Mutex() { return m_mutex; }

 private:
  static void Gate(CEventEx& gate, bool freeze) {
    if (freeze)
      gate.Reset();
    else
      gate.Set();
  }
  void ThreadProc();
  void OnWindowEvent(COPOSEvent* event);

  const CSOLog& m_log;
  IUnknown* m_owner = nullptr;
  DeliverFn m_deliver;
  CurrentFn m_isCurrent;
  MessageFn m_onMessage;

  CMutexEx m_mutex;                            // guards m_events
  std::deque<COPOSEvent*> m_events;
  std::atomic<COPOSEvent*> m_inFlight{nullptr};  // posted to the window, not yet delivered
  CEventEx m_notEmpty{true, false};
  CEventEx m_threadEnded{true, false};
  CEventEx m_appFreezeGate{true, true};        // clear while FreezeEvents is true
  CEventEx m_coFreezeGate{true, true};         // clear while COFreezeEvents is true
  CEventEx m_internalFreezeGate{true, false};  // clear while the service holds events back
  CEventEx m_fired{true, false};               // the window has delivered the event in flight
  std::atomic<bool> m_bStop{false};
  krv::WindowHandle m_window = 0;
  std::unique_ptr<XThread> m_thread;
};
