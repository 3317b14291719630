// Sync.h — events, a recursive timed mutex and the millisecond tick.
//
// Stand-ins for the Windows kernel objects the services were designed around:
//   CEventEx   manual- or auto-reset event; Wait and WaitAny take a timeout in ms
//              (kInfinite waits without limit).
//   CMutexEx   recursive mutex with a timed Lock, as a Windows mutex behaves.
// All of them may be used from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

namespace krv {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// Milliseconds from a monotonic clock (never goes back, 64-bit: never wraps).
uint64_t TickMs();
// Sleeps for ms milliseconds (0 yields).
void SleepMs(uint32_t ms);

}  // namespace krv

class CEventEx {
 public:
  explicit CEventEx(bool manualReset = true, bool initialState = false);
  ~CEventEx();
  CEventEx(const CEventEx&) = delete;
  CEventEx& operator=(const CEventEx&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;
  // True when signalled within timeoutMs. An auto-reset event is reset by a successful wait.
  bool Wait(uint32_t timeoutMs = krv::kInfinite);

  // Waits until one of the events is signalled; returns its index, or -1 on timeout.
  // With several signalled, the lowest index wins (and only that one is consumed).
  static int WaitAny(std::initializer_list<CEventEx*> events, uint32_t timeoutMs);
  static int WaitAny(const std::vector<CEventEx*>& events, uint32_t timeoutMs);

 private:
  struct Waiter;
  bool TryConsumeLocked();
  mutable std::mutex m_mutex;  // guards m_signalled and m_waiters
  std::condition_variable m_cv;
  bool m_manualReset;
  bool m_signalled;
  std::vector<std::shared_ptr<Waiter>> m_waiters;  // WaitAny callers to wake on Set
};

class CMutexEx {
 public:
  CMutexEx() = default;
  CMutexEx(const CMutexEx&) = delete;
  CMutexEx& operator=(const CMutexEx&) = delete;

  // True when the mutex is held by the caller within timeoutMs (recursive).
  bool Lock(uint32_t timeoutMs = krv::kInfinite);
  void Unlock();
  // Standard Lockable names, so std::lock_guard / std::unique_lock work.
  void lock() { Lock(krv::kInfinite); }
  void unlock() { Unlock(); }
  bool try_lock() { return Lock(0); }

 private:
  std::recursive_timed_mutex m_mutex;
};

// Holds a CMutexEx for a scope when the timed Lock succeeded.
class CMutexExLock {
 public:
  CMutexExLock(CMutexEx& m, uint32_t timeoutMs = krv::kInfinite) : m_mutex(m), m_locked(m.Lock(timeoutMs)) {}
  ~CMutexExLock() { if (m_locked) m_mutex.Unlock(); }
  CMutexExLock(const CMutexExLock&) = delete;
  CMutexExLock& operator=(const CMutexExLock&) = delete;
  bool Locked() const { return m_locked; }
  explicit operator bool() const { return m_locked; }

 private:
  CMutexEx& m_mutex;
  bool m_locked;
};
