#include "platform/XThread.h"

#include <dlfcn.h>
#include <pthread.h>

#include <mutex>

namespace {
std::atomic<int> g_liveDetached{0};

// A detached thread still runs code of the module that holds this file after it has counted
// itself out. Pin that module (no unmapping at its last dlclose) once any thread was
// detached, so unloading a server can never pull code from under such a thread.
void PinThisModule() {
  static std::once_flag once;
  std::call_once(once, [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&PinThisModule), &info) != 0 && info.dli_fname != nullptr) {
      dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
  });
}
}  // namespace

XThread::XThread() = default;

XThread::~XThread() {
  Quit();
  Reap();
}

void XThread::Reap() {
  if (m_thread.joinable()) {
    if (m_thread.get_id() == std::this_thread::get_id()) {
      m_thread.detach();  // destroyed from its own thread: nothing left to wait for
    } else {
      m_thread.join();
    }
  }
}

bool XThread::Start(const std::string& name, uint32_t intervalMs) {
  m_interval = intervalMs;
  m_name = name;
  Launch([this] {
    while (!m_bTerminateThread.load()) {
      m_bRunAgain = false;
      Run();
      if (m_bRunAgain) continue;
      if (m_stopEvent.Wait(m_interval)) break;
    }
  });
  return true;
}

bool XThread::StartProc(const std::string& name, std::function<void()> proc) {
  m_name = name;
  Launch(std::move(proc));
  return true;
}

void XThread::Launch(std::function<void()> body) {
  Reap();  // a former run that has ended
  m_stopEvent.Reset();
  m_doneEvent.Reset();
  m_bTerminateThread = false;
  m_detachState = 0;
  m_state = kRunning;
  std::string threadName = m_name.substr(0, 15);
  m_thread = std::thread([this, body = std::move(body), threadName] {
    m_threadId = std::this_thread::get_id();
    pthread_setname_np(pthread_self(), threadName.c_str());
    body();
    m_state = kStopped;
    if (m_detachState.exchange(2) == 1) --g_liveDetached;
    m_doneEvent.Set();
  });
}

void XThread::Quit() {
  m_bTerminateThread = true;
  m_stopEvent.Set();
}

bool XThread::Join(uint32_t timeoutMs) {
  if (!m_thread.joinable()) return true;
  if (IsCurrentThread()) return true;
  if (!m_doneEvent.Wait(timeoutMs)) return false;
  m_thread.join();
  return true;
}

void XThread::Detach() {
  if (!m_thread.joinable()) return;
  PinThisModule();
  int expected = 0;
  ++g_liveDetached;
  if (!m_detachState.compare_exchange_strong(expected, 1)) --g_liveDetached;  // already ended
}

bool XThread::IsRunning() const { return m_state.load() == kRunning; }

bool XThread::IsCurrentThread() const { return m_threadId.load() == std::this_thread::get_id() && m_thread.joinable(); }

bool XThread::InterruptibleSleep(uint32_t ms) {
  if (m_bTerminateThread.load()) return true;
  m_stopEvent.Wait(ms);
  return m_bTerminateThread.load();
}

int XThread::LiveDetachedThreads() { return g_liveDetached.load(); }
