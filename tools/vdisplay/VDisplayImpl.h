// VDisplayImpl.h — the virtual display's shared state (VirtualDisplay.cpp, VirtualDisplay_linux.cpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tools/vdisplay/VirtualDisplay.h"

namespace krv::vdisplay {

struct VirtualDisplay::Impl {
  explicit Impl(const Options& o) : opt(o), screen(o.rows, o.columns, o.dotsX, o.dotsY) {}

  const Options opt;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  // m_mutex guards everything below it; m_cv is notified on every change.
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cv;
  DisplayScreen screen;
  bool running = false;
  bool stopping = false;
  uint16_t boundPort = 0;
  std::string lastError;
  std::string ptyPath;  // the slave's path on a pseudo-terminal
  bool connected = false;
  uint64_t connections = 0;
  uint64_t bytesReceived = 0;
  bool refuse = false;
  bool away = false;
  bool reading = true;
  int dropRequest = 0;  // 1 close, 2 reset: for the network thread
  uint64_t requestsPosted = 0, requestsDone = 0;

  // Network thread only (and Start/Stop while it does not run).
  std::thread netThread;
  int listenFd = -1, clientFd = -1, wakeRead = -1, wakeWrite = -1;
  int ptySlaveFd = -1;      // held so the master never sees a hang-up
  std::string shownLines;   // last contents written to the lines file

  uint64_t NowMs() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  }
  // Sets a request under m_mutex, wakes the network thread and waits (bounded) until it acted.
  template <class F> void Post(F&& set) {
    std::unique_lock<std::mutex> lk(m_mutex);
    set();
    uint64_t ticket = ++requestsPosted;
    if (!running) {
      requestsDone = ticket;
      return;
    }
    lk.unlock();
    Wake();
    lk.lock();
    m_cv.wait_for(lk, std::chrono::seconds(2), [&] { return !running || requestsDone >= ticket; });
  }

  // Socket half (VirtualDisplay_linux.cpp).
  bool StartNet(std::string& error);
  void StopNet();
  void NetLoop();
  void Wake();
  void DropClient(bool abortive);
  bool StartPty(std::string& error);
  void UpdateLinesFile(bool away);
};

}  // namespace krv::vdisplay
