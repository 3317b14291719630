#include "platform/Sync.h"

#include <chrono>
#include <thread>

namespace krv {

uint64_t TickMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void SleepMs(uint32_t ms) {
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace krv

// A WaitAny caller: woken by any of the events it registered with.
struct CEventEx::Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool woken = false;
  void Wake() {
    std::lock_guard<std::mutex> g(mutex);
    woken = true;
    cv.notify_all();
  }
};

CEventEx::CEventEx(bool manualReset, bool initialState) : m_manualReset(manualReset), m_signalled(initialState) {}

CEventEx::~CEventEx() = default;

void CEventEx::Set() {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    m_signalled = true;
    waiters = m_waiters;
  }
  if (m_manualReset) m_cv.notify_all();
  else m_cv.notify_one();
  for (auto& w : waiters) w->Wake();
}

void CEventEx::Reset() {
  std::lock_guard<std::mutex> g(m_mutex);
  m_signalled = false;
}

bool CEventEx::IsSet() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_signalled;
}

bool CEventEx::TryConsumeLocked() {
  if (!m_signalled) return false;
  if (!m_manualReset) m_signalled = false;
  return true;
}

bool CEventEx::Wait(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> g(m_mutex);
  if (timeoutMs == krv::kInfinite) {
    m_cv.wait(g, [this] { return m_signalled; });
    return TryConsumeLocked();
  }
  if (!m_cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return m_signalled; })) return false;
  return TryConsumeLocked();
}

int CEventEx::WaitAny(std::initializer_list<CEventEx*> events, uint32_t timeoutMs) {
  return WaitAny(std::vector<CEventEx*>(events), timeoutMs);
}

int CEventEx::WaitAny(const std::vector<CEventEx*>& events, uint32_t timeoutMs) {
  auto waiter = std::make_shared<Waiter>();
  for (CEventEx* e : events) {
    std::lock_guard<std::mutex> g(e->m_mutex);
    e->m_waiters.push_back(waiter);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int result = -1;
  for (;;) {
    for (size_t i = 0; i < events.size(); ++i) {
      std::lock_guard<std::mutex> g(events[i]->m_mutex);
      if (events[i]->TryConsumeLocked()) {
        result = static_cast<int>(i);
        break;
      }
    }
    if (result >= 0) break;
    std::unique_lock<std::mutex> g(waiter->mutex);
    if (!waiter->woken) {
      if (timeoutMs == krv::kInfinite) {
        waiter->cv.wait(g, [&] { return waiter->woken; });
      } else if (!waiter->cv.wait_until(g, deadline, [&] { return waiter->woken; })) {
        break;
      }
    }
    waiter->woken = false;
  }
  for (CEventEx* e : events) {
    std::lock_guard<std::mutex> g(e->m_mutex);
    auto& v = e->m_waiters;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (*it == waiter) {
        v.erase(it);
        break;
      }
    }
  }
  return result;
}

bool CMutexEx::Lock(uint32_t timeoutMs) {
  if (timeoutMs == krv::kInfinite) {
    m_mutex.lock();
    return true;
  }
  if (timeoutMs == 0) return m_mutex.try_lock();
  // A system-clock deadline goes through pthread_mutex_timedlock, which ThreadSanitizer
  // understands (the steady-clock form uses pthread_mutex_clocklock, which it does not).
  return m_mutex.try_lock_until(std::chrono::system_clock::now() + std::chrono::milliseconds(timeoutMs));
}

void CMutexEx::Unlock() { m_mutex.unlock(); }
