// XThread.h — the system's worker-thread class.
//
// A thread runs either a loop (Run() every interval ms, until Quit) or a procedure once.
// No thread is ever killed: Quit sets the terminate flag and signals the stop event, which
// every wait inside the thread must include (InterruptibleSleep, StopEvent()).
// Join(timeout) may give up; the owner may then Detach(): the thread goes on until it ends,
// counted by LiveDetachedThreads() (a module with detached threads must not be unloaded).
// The destructor quits and joins without limit whatever happened before, so a thread never
// outlives the object whose members it uses.
//
// Threading: Start/Quit/Join/Detach from the owner's thread; Quit, IsTerminating and
// InterruptibleSleep from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include <string>
#include "platform/Sync.h"

class XThread {
 public:
  enum State { kCreated = 0, kRunning = 1, kSuspended = 2, kStopped = 3 };

  XThread();
  virtual ~XThread();
  XThread(const XThread&) = delete;
  XThread& operator=(const XThread&) = delete;

  // Loop mode: calls Run() until Quit, waiting intervalMs on the stop event between steps.
  bool Start(const std::string& name, uint32_t intervalMs);  // name in UTF-8
  // Procedure mode: runs proc once on the new thread. proc should poll IsTerminating()
  // and include StopEvent() in its waits.
  bool StartProc(const std::string& name, std::function<void()> proc);

  void Quit();                                  // terminate flag + stop event
  bool Join(uint32_t timeoutMs = krv::kInfinite);  // true when the thread has ended (or none)
  bool QuitAndJoin(uint32_t timeoutMs = krv::kInfinite) { Quit(); return Join(timeoutMs); }
  void Detach();  // stop waiting for a thread that did not end in time

  bool IsTerminating() const { return m_bTerminateThread.load(); }
  bool IsRunning() const;
  bool IsCurrentThread() const;
  int GetState() const { return m_state.load(); }
  const std::string& GetName() const { return m_name; }
  uint32_t GetInterval() const { return m_interval; }
  void SetInterval(uint32_t ms) { m_interval = ms; }
  CEventEx& StopEvent() { return m_stopEvent; }

  // Sleeps up to ms; returns true as soon as the terminate flag is set.
  bool InterruptibleSleep(uint32_t ms);

  // Threads detached after a stop timeout that are still running, process-wide.
  static int LiveDetachedThreads();

 protected:
  virtual void Run() {}
  // Called from Run(): the loop calls Run() again at once instead of waiting its interval
  // (a step that found work, such as a read that brought data, expects more to follow).
  void RunAgainAtOnce() { m_bRunAgain = true; }

  std::atomic<bool> m_bTerminateThread{false};

 private:
  void Launch(std::function<void()> body);
  void Reap();

  std::string m_name;
  CEventEx m_stopEvent{true, false};
  CEventEx m_doneEvent{true, false};
  std::atomic<int> m_state{kCreated};
  uint32_t m_interval = 100;
  std::thread m_thread;
  // 0 attached, 1 detached, 2 ended: decides once who counts the detached thread down.
  std::atomic<int> m_detachState{0};
  std::atomic<std::thread::id> m_threadId{};
  bool m_bRunAgain = false;  // loop thread only
};
