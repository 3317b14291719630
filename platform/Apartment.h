// Apartment.h — message queues run by one owner thread: hidden windows, posted messages,
// timers and message loops.
//
// An apartment is a FIFO queue of work (posted tasks, window messages, timer ticks and
// synchronous calls) that only its owner thread executes, when it pumps. Everything that
// would be a hidden window on Windows (the event window of a service object, the power window
// of a shared connection) is a "window" here: a handle whose messages are delivered to its
// handler on the owner thread of the apartment it was created in.
//
// By default a process has one apartment, Default(): started on first use, run by its own
// thread, stopped at process exit. Control objects open their service objects there, so the
// application's calls (Invoke) and the events of every device run on that thread, one at a
// time and in order. An application may instead make its own thread an apartment
// (CreateForCurrentThread) and call Pump() regularly, or, when that thread runs an event loop
// of its own (a GUI toolkit's), set a wake hook and let that loop call PumpReady() whenever the
// hook asks for it: the apartment is then pumped without polling, also inside the loop's nested
// modal loops.
//
// The code lives in a small shared library (krv_apartment) so that every module of a process
// (the application, the control objects and each dlopen'ed service library) sees the same
// apartments, the same Current() binding and the same window handles.
//
// Threading:
//   - Post, Invoke, PostMessage, SetTimer, KillTimer, DestroyWindow, Wake and Current may be
//     called from any thread.
//   - SetWakeHook may be called from any thread; the hook is called on the thread that queued
//     the work, outside every lock of this module.
//   - Pump, PumpReady and PumpUntil pump only on the owner thread. PumpUntil on another thread waits for
//     its condition without pumping; Pump on another thread returns false at once.
//   - Handlers run on the owner thread, never under a lock of this module, one at a time.
//     A handler may call Invoke, Post, PostMessage, DestroyWindow and the timer calls, and may
//     pump (PumpUntil): messages handled inside such a wait run re-entrantly, as on Windows,
//     so an object that pumps while waiting must be consistent at that point.
//   - Invoke from the owner thread runs the call directly. From another thread it queues the
//     call and waits; a caller that owns an apartment itself pumps its own apartment while it
//     waits, so two apartments calling each other do not deadlock. Invoke deadlocks only when
//     the owner thread blocks without pumping on something the caller holds.
//   - After the apartment is closed (its owner thread ended, or the process is exiting) no
//     thread runs it any more: Post and PostMessage return false and Invoke runs the call on
//     the calling thread, so teardown code keeps working.
//   - Handlers must not throw. An exception thrown by an Invoke'd call is rethrown to its
//     caller.
//
// Lock order: the window registry lock, then an apartment's queue lock, then a call's
// completion lock. No lock is held while a handler runs or while a thread waits for another
// apartment. No thread is ever killed: the default apartment's thread is asked to stop at
// process exit and joined (given up after a few seconds when a handler never returns).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/Sync.h"

#define KRV_APARTMENT_API __attribute__((visibility("default")))

namespace krv {

// Message numbers, as the handlers of former window procedures expect them.
constexpr uint32_t kWmCommand = 0x0111;  // wParam: low word command id; lParam: argument
constexpr uint32_t kWmTimer = 0x0113;    // wParam: timer id
constexpr uint32_t kWmUser = 0x0400;

// A window handle; 0 is "no window". Handles are never reused within a process.
using WindowHandle = uint64_t;
using MessageHandler = std::function<void(uint32_t msg, uintptr_t wParam, intptr_t lParam)>;

class KRV_APARTMENT_API Apartment {
 public:
  struct Impl;

  ~Apartment();
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;

  // The process's own apartment, run by a dedicated thread (started on first use).
  static std::shared_ptr<Apartment> Default();
  // Makes the calling thread an apartment (or returns the one it already owns). The thread
  // must pump it. It is closed when the thread ends or calls Close().
  static std::shared_ptr<Apartment> CreateForCurrentThread();
  // The apartment the calling thread owns, or null.
  static std::shared_ptr<Apartment> Current();
  // Current(), else Default(): where an object created on this thread lives.
  static std::shared_ptr<Apartment> CurrentOrDefault();

  bool IsOwnerThread() const;
  bool IsClosed() const;
  // Work queued and not yet handled (diagnostics).
  size_t PendingCount() const;

  // Queues fn for the owner thread. False (fn dropped) when the apartment is closed.
  bool Post(std::function<void()> fn);

  // Runs f on the owner thread and returns its result (see Threading above).
  template <class F>
  auto Invoke(F&& f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      InvokeErased([&f] { f(); });
    } else {
      std::optional<R> result;
      InvokeErased([&f, &result] { result.emplace(f()); });
      return std::move(*result);
    }
  }

  // Handles the queued work; waits up to timeoutMs (kInfinite: without limit) for some when
  // there is none. True when something was handled. Owner thread only.
  bool Pump(uint32_t timeoutMs);
  // A wait that pumps: handles messages until done() is true or timeoutMs passes. done() is
  // checked before and after each message, on Wake(), and at least every few milliseconds.
  // Returns done()'s last value.
  bool PumpUntil(const std::function<bool()>& done, uint32_t timeoutMs);
  // The same for an event (an auto-reset event is consumed when it ends the wait).
  bool PumpUntil(CEventEx& ev, uint32_t timeoutMs) {
    return PumpUntil([&ev] { return ev.Wait(0); }, timeoutMs);
  }
  // A pumping wait on the calling thread: pumps its apartment when it owns one, else just waits.
  static bool WaitPumping(const std::function<bool()>& done, uint32_t timeoutMs);
  // Makes a PumpUntil of the owner recheck its condition now (and calls the wake hook).
  void Wake();

  // Event-loop integration. The hook is called whenever work arrives for the apartment (a post,
  // a message, a queued Invoke, a timer set or restarted, Wake()), on the thread that queued
  // it. It must only schedule a call of PumpReady() on the owner thread (post an event to the
  // owner's loop) and return; it must not pump. Several wakes may be folded into one PumpReady.
  // One hook per apartment; an empty function removes it.
  using WakeHook = std::function<void()>;
  void SetWakeHook(WakeHook hook);
  // Owner thread: handles what is queued now (due timer ticks included) without waiting, and
  // returns the milliseconds until the next timer is due (kInfinite when none is set): the
  // event loop arms a one-shot timer for that long and calls PumpReady again when it fires.
  // Work queued by the handlers themselves is left for the next call (its hook call has been
  // made), so the owner's own loop gets its turn in between. kInfinite on another thread.
  uint32_t PumpReady();

  // Ends the apartment; owner thread only (false elsewhere). Calls waiting in Invoke are run
  // now, on this thread; posted messages, timers and windows are dropped.
  bool Close();

  // Windows. The handler runs on this apartment's owner thread.
  WindowHandle CreateWindow(MessageHandler handler);
  // Drops the messages and timers still pending for the window; its handler is not called
  // again once this returns (a call of the handler further up the owner's stack completes).
  // Runs on the window's owner thread (through Invoke). False for an unknown handle.
  static bool DestroyWindow(WindowHandle window);
  // False when the window does not exist (any more) or its apartment is closed.
  static bool PostMessage(WindowHandle window, uint32_t msg, uintptr_t wParam, intptr_t lParam);
  static bool IsWindow(WindowHandle window);
  // The apartment a window lives in, or null.
  static std::shared_ptr<Apartment> WindowApartment(WindowHandle window);

  // Periodic timer: every intervalMs a kWmTimer message with wParam = id reaches the window
  // (at most one tick is pending per timer; a late pump does not get a burst). Setting an
  // existing (window, id) timer restarts it with the new interval.
  static bool SetTimer(WindowHandle window, uintptr_t id, uint32_t intervalMs);
  // Stops the timer and drops its pending tick. False when there was no such timer.
  static bool KillTimer(WindowHandle window, uintptr_t id);

 private:
  explicit Apartment(std::shared_ptr<Impl> impl);
  void InvokeErased(const std::function<void()>& fn);

  std::shared_ptr<Impl> m_impl;  // queue, timers and owner; shared with the window registry
};

}  // namespace krv
