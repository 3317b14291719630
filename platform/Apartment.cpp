// Apartment.cpp — the queue, the pump, windows, timers and the default apartment.
#include "platform/Apartment.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace krv {
namespace {

constexpr uint64_t kNever = UINT64_MAX;
constexpr uint32_t kPollMs = 5;             // how often a pumping wait rechecks its condition
constexpr uint32_t kStopWaitMs = 5000;      // how long process exit waits for the default thread

uint64_t NowMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint64_t DeadlineAfter(uint32_t timeoutMs) {
  return timeoutMs == kInfinite ? kNever : NowMs() + timeoutMs;
}

std::chrono::steady_clock::time_point ToTimePoint(uint64_t ms) {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms));
}

struct WindowEntry {
  WindowHandle handle = 0;
  std::weak_ptr<Apartment> apartment;
  MessageHandler handler;  // set at creation, never changed
  // Set on the owner thread under the apartment's queue lock; read without it at dispatch.
  std::atomic<bool> destroyed{false};
};

// A synchronous call waiting for the owner thread.
struct InvokeCall {
  const std::function<void()>* fn = nullptr;
  std::shared_ptr<Apartment> callerApartment;  // woken when done: its owner pumps meanwhile
  std::mutex mutex;                            // guards done and error (leaf lock)
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
};

struct Item {
  enum Kind : uint8_t { kTask, kMessage, kTimerTick, kCall };
  Kind kind = kTask;
  std::function<void()> task;             // kTask
  std::shared_ptr<WindowEntry> window;    // kMessage, kTimerTick
  uint32_t msg = 0;
  uintptr_t wParam = 0;                   // kTimerTick: the timer id
  intptr_t lParam = 0;
  std::shared_ptr<InvokeCall> call;       // kCall
};

struct Timer {
  std::shared_ptr<WindowEntry> window;
  uint32_t intervalMs = 0;
  uint64_t dueMs = 0;
  bool pending = false;  // a tick is queued and not handled yet
};

using TimerKey = std::pair<WindowHandle, uintptr_t>;

// Process-wide table of windows. Leaked on purpose: it must outlive every static destructor
// that may still destroy a window.
struct WindowRegistry {
  std::mutex mutex;  // guards windows and lastHandle; taken before any apartment's lock
  std::unordered_map<WindowHandle, std::shared_ptr<WindowEntry>> windows;
  WindowHandle lastHandle = 0x10000;
};

WindowRegistry& Registry() {
  static WindowRegistry* registry = new WindowRegistry;
  return *registry;
}

std::shared_ptr<WindowEntry> FindWindow(WindowHandle window) {
  WindowRegistry& reg = Registry();
  std::lock_guard<std::mutex> g(reg.mutex);
  auto it = reg.windows.find(window);
  return it == reg.windows.end() ? nullptr : it->second;
}

}  // namespace

struct Apartment::Impl {
  std::atomic<std::thread::id> owner{};
  std::weak_ptr<Apartment> self;

  std::mutex mutex;  // guards everything below; after the registry lock, before a call's lock
  std::condition_variable cv;  // the owner waits here for work, a due timer or Wake
  std::deque<Item> queue;
  std::map<TimerKey, Timer> timers;
  std::unordered_set<WindowHandle> windows;  // windows created here, dropped at Close
  bool closed = false;
  bool wake = false;
  bool stopRequested = false;  // default apartment: leave the thread's loop
  bool loopEnded = false;      // default apartment: the thread has closed the apartment
  std::shared_ptr<const Apartment::WakeHook> wakeHook;  // the owner's event loop, or null

  // Tells the owner's event loop that work arrived. Called without the lock.
  void CallWakeHook() {
    std::shared_ptr<const Apartment::WakeHook> hook;
    {
      std::lock_guard<std::mutex> g(mutex);
      if (closed) return;
      hook = wakeHook;
    }
    if (hook) (*hook)();
  }

  // Queues the ticks of due timers. Called with mutex held.
  void QueueDueTimersLocked(uint64_t now) {
    for (auto& [key, t] : timers) {
      if (t.pending || t.dueMs > now) continue;
      Item item;
      item.kind = Item::kTimerTick;
      item.window = t.window;
      item.msg = kWmTimer;
      item.wParam = key.second;
      queue.push_back(std::move(item));
      t.pending = true;
      t.dueMs += t.intervalMs;
      if (t.dueMs <= now) t.dueMs = now + t.intervalMs;  // late: no burst of ticks
    }
  }

  uint64_t NextTimerDueLocked() const {
    uint64_t next = kNever;
    for (const auto& [key, t] : timers)
      if (!t.pending && t.dueMs < next) next = t.dueMs;
    return next;
  }

  // Waits until there is work, Wake() was called, the apartment closed, the deadline passed,
  // or (withStop) a stop was requested.
  void WaitForWork(uint64_t deadline, bool withStop) {
    std::unique_lock<std::mutex> l(mutex);
    for (;;) {
      uint64_t now = NowMs();
      QueueDueTimersLocked(now);
      if (!queue.empty() || closed || (withStop && stopRequested)) return;
      if (wake) {
        wake = false;
        return;
      }
      if (now >= deadline) return;
      uint64_t until = std::min(deadline, NextTimerDueLocked());
      if (until == kNever) {
        cv.wait(l);
      } else {
        cv.wait_until(l, ToTimePoint(until));
      }
    }
  }

  // Handles up to maxItems queued items, one at a time, outside the lock. Returns how many.
  size_t DispatchPending(size_t maxItems) {
    size_t handled = 0;
    while (handled < maxItems) {
      Item item;
      {
        std::lock_guard<std::mutex> g(mutex);
        QueueDueTimersLocked(NowMs());
        if (closed || queue.empty()) break;
        item = std::move(queue.front());
        queue.pop_front();
      }
      Dispatch(item);
      ++handled;
    }
    return handled;
  }

  size_t QueueSize() {
    std::lock_guard<std::mutex> g(mutex);
    QueueDueTimersLocked(NowMs());
    return queue.size();
  }

  void Dispatch(Item& item) {
    switch (item.kind) {
      case Item::kTask:
        item.task();
        break;
      case Item::kMessage:
        if (!item.window->destroyed.load()) item.window->handler(item.msg, item.wParam, item.lParam);
        break;
      case Item::kTimerTick: {
        {
          std::lock_guard<std::mutex> g(mutex);
          auto it = timers.find(TimerKey(item.window->handle, item.wParam));
          if (it == timers.end() || it->second.window != item.window) return;  // killed meanwhile
          it->second.pending = false;
        }
        if (!item.window->destroyed.load()) item.window->handler(kWmTimer, item.wParam, 0);
        break;
      }
      case Item::kCall:
        RunCall(*item.call);
        break;
    }
  }

  static void RunCall(InvokeCall& call) {
    std::exception_ptr error;
    try {
      (*call.fn)();
    } catch (...) {
      error = std::current_exception();
    }
    std::shared_ptr<Apartment> caller = call.callerApartment;
    {
      std::lock_guard<std::mutex> g(call.mutex);
      call.error = error;
      call.done = true;
    }
    call.cv.notify_all();
    if (caller) caller->Wake();
  }

  // Marks the window destroyed and drops what is pending for it. Owner thread (or closed).
  void DropWindow(const std::shared_ptr<WindowEntry>& entry) {
    std::deque<Item> dropped;
    std::vector<Timer> droppedTimers;
    {
      std::lock_guard<std::mutex> g(mutex);
      entry->destroyed = true;
      windows.erase(entry->handle);
      for (auto it = queue.begin(); it != queue.end();) {
        if (it->window == entry) {
          dropped.push_back(std::move(*it));
          it = queue.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = timers.begin(); it != timers.end();) {
        if (it->first.first == entry->handle) {
          droppedTimers.push_back(std::move(it->second));
          it = timers.erase(it);
        } else {
          ++it;
        }
      }
    }
    // dropped items are destroyed here, outside the lock
  }

  // Ends the apartment on its owner thread: runs waiting calls, drops the rest.
  void CloseOnOwner() {
    std::deque<Item> items;
    std::map<TimerKey, Timer> oldTimers;
    std::unordered_set<WindowHandle> oldWindows;
    {
      std::lock_guard<std::mutex> g(mutex);
      if (closed) return;
      closed = true;
      items.swap(queue);
      oldTimers.swap(timers);
      oldWindows.swap(windows);
    }
    cv.notify_all();
    std::vector<std::shared_ptr<WindowEntry>> entries;
    {
      WindowRegistry& reg = Registry();
      std::lock_guard<std::mutex> g(reg.mutex);
      for (WindowHandle h : oldWindows) {
        auto it = reg.windows.find(h);
        if (it == reg.windows.end()) continue;
        entries.push_back(it->second);
        reg.windows.erase(it);
      }
    }
    for (auto& e : entries) e->destroyed = true;
    for (Item& item : items)
      if (item.kind == Item::kCall) RunCall(*item.call);
  }
};

namespace {

// The apartment the thread owns. A thread that made itself an apartment closes it when it ends.
struct ThreadBinding {
  std::shared_ptr<Apartment> apartment;
  bool closeAtThreadExit = false;
  ~ThreadBinding() {
    std::shared_ptr<Apartment> apt = std::move(apartment);
    if (apt && closeAtThreadExit) apt->Close();
  }
};

thread_local ThreadBinding t_binding;

// The default apartment. Leaked on purpose: callers that run after process exit stopped it
// still find a (closed) apartment, whose Invoke runs calls directly.
std::shared_ptr<Apartment>* g_default = nullptr;
Apartment::Impl* g_defaultImpl = nullptr;
std::thread* g_defaultThread = nullptr;
std::once_flag g_defaultOnce;
std::atomic<bool> g_exiting{false};  // set when process exit has stopped the default apartment

// Stops the default apartment at process exit. Constructed when this library is loaded, so it is
// destroyed after the statics of the modules that use it.
struct DefaultApartmentStopper {
  ~DefaultApartmentStopper() {
    g_exiting = true;
    if (!g_defaultImpl) return;
    Apartment::Impl* impl = g_defaultImpl;
    bool ended;
    {
      std::unique_lock<std::mutex> l(impl->mutex);
      impl->stopRequested = true;
      impl->cv.notify_all();
      if (impl->owner.load() == std::this_thread::get_id()) {
        // exit() from a handler: the loop cannot end while we are inside it.
        l.unlock();
        g_defaultThread->detach();
        return;
      }
      ended = impl->cv.wait_for(l, std::chrono::milliseconds(kStopWaitMs), [impl] { return impl->loopEnded; });
    }
    if (ended) {
      g_defaultThread->join();
    } else {
      g_defaultThread->detach();  // a handler never returned; the process ends around it
    }
  }
};

DefaultApartmentStopper g_defaultStopper;

}  // namespace

// ---------------------------------------------------------------------------------------------

Apartment::Apartment(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Apartment::~Apartment() = default;

std::shared_ptr<Apartment> Apartment::Default() {
  std::call_once(g_defaultOnce, [] {
    auto impl = std::make_shared<Impl>();
    std::shared_ptr<Apartment> apt(new Apartment(impl));
    impl->self = apt;
    g_default = new std::shared_ptr<Apartment>(apt);
    if (g_exiting.load()) {
      impl->closed = true;  // first asked for during process exit: no thread to run it any more
      return;
    }
    g_defaultImpl = impl.get();
    // Nothing can reach the apartment before Default() returns, so the owner id is set in time.
    g_defaultThread = new std::thread([apt, impl] {
      t_binding.apartment = apt;
      for (;;) {
        impl->WaitForWork(kNever, true);
        {
          std::lock_guard<std::mutex> g(impl->mutex);
          if (impl->stopRequested) break;
        }
        impl->DispatchPending(impl->QueueSize());
      }
      impl->CloseOnOwner();
      t_binding.apartment.reset();
      {
        std::lock_guard<std::mutex> g(impl->mutex);
        impl->loopEnded = true;
      }
      impl->cv.notify_all();
    });
    impl->owner = g_defaultThread->get_id();
  });
  return *g_default;
}

std::shared_ptr<Apartment> Apartment::CreateForCurrentThread() {
  if (t_binding.apartment) return t_binding.apartment;
  auto impl = std::make_shared<Impl>();
  impl->owner = std::this_thread::get_id();
  std::shared_ptr<Apartment> apt(new Apartment(impl));
  impl->self = apt;
  t_binding.apartment = apt;
  t_binding.closeAtThreadExit = true;
  return apt;
}

std::shared_ptr<Apartment> Apartment::Current() { return t_binding.apartment; }

std::shared_ptr<Apartment> Apartment::CurrentOrDefault() {
  std::shared_ptr<Apartment> apt = Current();
  return apt ? apt : Default();
}

bool Apartment::IsOwnerThread() const { return m_impl->owner.load() == std::this_thread::get_id(); }

bool Apartment::IsClosed() const {
  std::lock_guard<std::mutex> g(m_impl->mutex);
  return m_impl->closed;
}

size_t Apartment::PendingCount() const {
  std::lock_guard<std::mutex> g(m_impl->mutex);
  return m_impl->queue.size();
}

bool Apartment::Post(std::function<void()> fn) {
  Item item;
  item.kind = Item::kTask;
  item.task = std::move(fn);
  {
    std::lock_guard<std::mutex> g(m_impl->mutex);
    if (m_impl->closed) return false;  // item (and fn) destroyed on return, outside the lock
    m_impl->queue.push_back(std::move(item));
  }
  m_impl->cv.notify_all();
  m_impl->CallWakeHook();
  return true;
}

void Apartment::InvokeErased(const std::function<void()>& fn) {
  if (IsOwnerThread()) {
    fn();
    return;
  }
  auto call = std::make_shared<InvokeCall>();
  call->fn = &fn;
  std::shared_ptr<Apartment> caller = Current();
  if (caller && caller->m_impl != m_impl && !caller->IsClosed()) call->callerApartment = caller;
  {
    std::unique_lock<std::mutex> l(m_impl->mutex);
    if (m_impl->closed) {
      l.unlock();
      fn();  // no thread runs this apartment any more
      return;
    }
    Item item;
    item.kind = Item::kCall;
    item.call = call;
    m_impl->queue.push_back(std::move(item));
  }
  m_impl->cv.notify_all();
  m_impl->CallWakeHook();
  auto isDone = [&call] {
    std::lock_guard<std::mutex> g(call->mutex);
    return call->done;
  };
  if (call->callerApartment) {
    // Keep our own apartment running while we wait, so a call back into it cannot deadlock.
    call->callerApartment->PumpUntil(isDone, kInfinite);
  } else {
    std::unique_lock<std::mutex> l(call->mutex);
    call->cv.wait(l, [&call] { return call->done; });
  }
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> g(call->mutex);
    error = call->error;
  }
  call->callerApartment.reset();
  if (error) std::rethrow_exception(error);
}

bool Apartment::Pump(uint32_t timeoutMs) {
  if (!IsOwnerThread()) return false;
  uint64_t deadline = DeadlineAfter(timeoutMs);
  for (;;) {
    size_t pending = m_impl->QueueSize();
    if (pending > 0 && m_impl->DispatchPending(pending) > 0) return true;
    if (NowMs() >= deadline || IsClosed()) return false;
    m_impl->WaitForWork(deadline, false);
  }
}

bool Apartment::PumpUntil(const std::function<bool()>& done, uint32_t timeoutMs) {
  uint64_t deadline = DeadlineAfter(timeoutMs);
  bool owner = IsOwnerThread();
  for (;;) {
    if (done()) return true;
    if (owner && m_impl->DispatchPending(1) > 0) continue;
    uint64_t now = NowMs();
    if (now >= deadline) return done();
    uint64_t slice = std::min<uint64_t>(deadline, now + kPollMs);
    if (owner && !IsClosed()) {
      m_impl->WaitForWork(slice, false);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(slice - now));
    }
  }
}

bool Apartment::WaitPumping(const std::function<bool()>& done, uint32_t timeoutMs) {
  std::shared_ptr<Apartment> apt = Current();
  if (apt) return apt->PumpUntil(done, timeoutMs);
  uint64_t deadline = DeadlineAfter(timeoutMs);
  for (;;) {
    if (done()) return true;
    uint64_t now = NowMs();
    if (now >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint64_t>(kPollMs, deadline - now)));
  }
}

void Apartment::Wake() {
  {
    std::lock_guard<std::mutex> g(m_impl->mutex);
    m_impl->wake = true;
  }
  m_impl->cv.notify_all();
  m_impl->CallWakeHook();
}

void Apartment::SetWakeHook(WakeHook hook) {
  std::shared_ptr<const WakeHook> next;
  if (hook) next = std::make_shared<const WakeHook>(std::move(hook));
  {
    std::lock_guard<std::mutex> g(m_impl->mutex);
    m_impl->wakeHook.swap(next);
  }
  // the old hook is released here, outside the lock; work already queued needs a first pump
  m_impl->CallWakeHook();
}

uint32_t Apartment::PumpReady() {
  if (!IsOwnerThread()) return kInfinite;
  size_t pending = m_impl->QueueSize();
  if (pending > 0) m_impl->DispatchPending(pending);
  std::lock_guard<std::mutex> g(m_impl->mutex);
  if (m_impl->closed) return kInfinite;
  uint64_t next = m_impl->NextTimerDueLocked();
  if (next == kNever) return kInfinite;
  uint64_t now = NowMs();
  if (next <= now) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(next - now, kInfinite - 1));
}

bool Apartment::Close() {
  if (!IsOwnerThread()) return false;
  m_impl->CloseOnOwner();
  if (t_binding.apartment.get() == this) {
    std::shared_ptr<Apartment> keep = std::move(t_binding.apartment);  // released after return
    t_binding.closeAtThreadExit = false;
  }
  return true;
}

WindowHandle Apartment::CreateWindow(MessageHandler handler) {
  auto entry = std::make_shared<WindowEntry>();
  entry->apartment = m_impl->self;
  entry->handler = std::move(handler);
  WindowRegistry& reg = Registry();
  std::lock_guard<std::mutex> g(reg.mutex);
  entry->handle = ++reg.lastHandle;
  {
    std::lock_guard<std::mutex> ga(m_impl->mutex);
    if (m_impl->closed) return 0;
    m_impl->windows.insert(entry->handle);
  }
  reg.windows.emplace(entry->handle, entry);
  return entry->handle;
}

bool Apartment::DestroyWindow(WindowHandle window) {
  std::shared_ptr<WindowEntry> entry = FindWindow(window);
  if (!entry) return false;
  std::shared_ptr<Apartment> apt = entry->apartment.lock();
  auto drop = [&] {
    {
      WindowRegistry& reg = Registry();
      std::lock_guard<std::mutex> g(reg.mutex);
      reg.windows.erase(window);
    }
    if (apt) {
      apt->m_impl->DropWindow(entry);
    } else {
      entry->destroyed = true;
    }
  };
  if (apt) {
    apt->Invoke(drop);  // on the owner thread: not while one of its handlers runs elsewhere
  } else {
    drop();
  }
  return true;
}

bool Apartment::PostMessage(WindowHandle window, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  std::shared_ptr<WindowEntry> entry = FindWindow(window);
  if (!entry) return false;
  std::shared_ptr<Apartment> apt = entry->apartment.lock();
  if (!apt) return false;
  Impl& impl = *apt->m_impl;
  {
    std::lock_guard<std::mutex> g(impl.mutex);
    if (impl.closed || entry->destroyed.load()) return false;
    Item item;
    item.kind = Item::kMessage;
    item.window = entry;
    item.msg = msg;
    item.wParam = wParam;
    item.lParam = lParam;
    impl.queue.push_back(std::move(item));
  }
  impl.cv.notify_all();
  impl.CallWakeHook();
  return true;
}

bool Apartment::IsWindow(WindowHandle window) { return FindWindow(window) != nullptr; }

std::shared_ptr<Apartment> Apartment::WindowApartment(WindowHandle window) {
  std::shared_ptr<WindowEntry> entry = FindWindow(window);
  return entry ? entry->apartment.lock() : nullptr;
}

bool Apartment::SetTimer(WindowHandle window, uintptr_t id, uint32_t intervalMs) {
  std::shared_ptr<WindowEntry> entry = FindWindow(window);
  if (!entry) return false;
  std::shared_ptr<Apartment> apt = entry->apartment.lock();
  if (!apt) return false;
  Impl& impl = *apt->m_impl;
  if (intervalMs == 0) intervalMs = 1;
  {
    std::lock_guard<std::mutex> g(impl.mutex);
    if (impl.closed || entry->destroyed.load()) return false;
    Timer& t = impl.timers[TimerKey(window, id)];
    t.window = entry;
    t.intervalMs = intervalMs;
    t.dueMs = NowMs() + intervalMs;
  }
  impl.cv.notify_all();  // the owner may be waiting for a later deadline
  impl.CallWakeHook();   // its event loop must arm a timer for the new deadline
  return true;
}

bool Apartment::KillTimer(WindowHandle window, uintptr_t id) {
  std::shared_ptr<WindowEntry> entry = FindWindow(window);
  if (!entry) return false;
  std::shared_ptr<Apartment> apt = entry->apartment.lock();
  if (!apt) return false;
  Impl& impl = *apt->m_impl;
  std::deque<Item> droppedTicks;  // destroyed after the lock is released
  Timer oldTimer;
  {
    std::lock_guard<std::mutex> g(impl.mutex);
    auto it = impl.timers.find(TimerKey(window, id));
    if (it == impl.timers.end()) return false;
    oldTimer = std::move(it->second);
    impl.timers.erase(it);
    for (auto q = impl.queue.begin(); q != impl.queue.end();) {
      if (q->kind == Item::kTimerTick && q->window == entry && q->wParam == id) {
        droppedTicks.push_back(std::move(*q));
        q = impl.queue.erase(q);
      } else {
        ++q;
      }
    }
  }
  return true;
}

}  // namespace krv
