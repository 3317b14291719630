// LocalPortEnv.h — what the serial and parallel port tests stand on: a temporary OPOS_ROOT
// with its dosdevices folder, a pty whose slave plays the port (the test holds the master,
// reads what the port writes and can hang the line up), and a recorder of power changes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "port/SerialTermios.h"

class TempConfigRoot {
 public:
  TempConfigRoot() {
    char templ[] = "/tmp/krv_localport_XXXXXX";
    const char* dir = ::mkdtemp(templ);
    m_path = dir ? dir : "";
    const char* old = ::getenv("OPOS_ROOT");
    if (old) m_old = old, m_hadOld = true;
    ::setenv("OPOS_ROOT", m_path.c_str(), 1);
    std::filesystem::create_directories(m_path + "/dosdevices");
  }
  ~TempConfigRoot() {
    if (m_hadOld) ::setenv("OPOS_ROOT", m_old.c_str(), 1);
    else ::unsetenv("OPOS_ROOT");
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  const std::string& Path() const { return m_path; }
  std::string Dos(const std::string& name) const { return m_path + "/dosdevices/" + name; }
  void Link(const std::string& name, const std::string& target) const {
    ::unlink(Dos(name).c_str());
    std::filesystem::create_symlink(target, Dos(name));
  }
  // Written whole and renamed into place: a reader never sees half a file.
  void WriteFile(const std::string& name, const std::string& text) const {
    std::string tmp = Dos(name) + ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary);
      f << text;
    }
    std::filesystem::rename(tmp, Dos(name));
  }
  void Remove(const std::string& name) const { ::unlink(Dos(name).c_str()); }

 private:
  std::string m_path, m_old;
  bool m_hadOld = false;
};

inline bool WaitUntil(const std::function<bool()>& pred, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A raw pty: the port opens the slave; a thread reads everything the port writes.
class TestPty {
 public:
  using Bytes = std::vector<uint8_t>;
  explicit TestPty(bool reading = true) {
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    ::grantpt(m_master);
    ::unlockpt(m_master);
    char name[128] = {};
    ::ptsname_r(m_master, name, sizeof name);
    m_slavePath = name;
    m_heldSlave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    termios t{};
    ::tcgetattr(m_heldSlave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(m_heldSlave, TCSANOW, &t);
    m_reading = reading;
    ::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK);
    m_thread = std::thread([this] { Loop(); });
  }
  ~TestPty() {
    m_stop = true;
    char c = 1;
    (void)!::write(m_wake[1], &c, 1);
    m_thread.join();
    HangUp();
    ::close(m_wake[0]);
    ::close(m_wake[1]);
  }
  const std::string& SlavePath() const { return m_slavePath; }
  void Send(const Bytes& bytes) {
    std::lock_guard<std::mutex> lock(m_fdMutex);
    if (m_master >= 0) (void)!::write(m_master, bytes.data(), bytes.size());
  }
  Bytes Received() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received.size();
  }
  void SetReading(bool on) { m_reading = on; }
  // Fills what the pty buffers towards the master through the slave held here, so that the
  // port's next write finds no room (reading must be off).
  void Fill() {
    std::lock_guard<std::mutex> lock(m_fdMutex);
    uint8_t junk[64] = {};
    // The pty moves what it buffered on to the master's side a moment later: fill until a
    // pause frees no more room.
    for (int quiet = 0; quiet < 3;) {
      bool took = false;
      while (::write(m_heldSlave, junk, sizeof junk) > 0) took = true;
      quiet = took ? 0 : quiet + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  }
  // Closes both ends held here: the port's slave descriptor hangs up.
  void HangUp() {
    std::lock_guard<std::mutex> lock(m_fdMutex);
    if (m_master >= 0) ::close(m_master);
    if (m_heldSlave >= 0) ::close(m_heldSlave);
    m_master = m_heldSlave = -1;
  }
  // The settings the port made on the line (read through the master).
  krv::port::LineSettings Settings() const {
    krv::port::LineSettings s;
    std::lock_guard<std::mutex> lock(m_fdMutex);
    krv::port::GetLineSettings(m_master, &s);
    return s;
  }

 private:
  void Loop() {
    uint8_t buf[4096];
    while (!m_stop) {
      int fd;
      {
        std::lock_guard<std::mutex> lock(m_fdMutex);
        fd = m_master;
      }
      pollfd p[2] = {{m_wake[0], POLLIN, 0}, {fd, static_cast<short>(m_reading ? POLLIN : 0), 0}};
      if (::poll(p, fd >= 0 ? 2 : 1, 10) <= 0) continue;
      if (p[0].revents) continue;
      if (fd >= 0 && (p[1].revents & POLLIN)) {
        std::lock_guard<std::mutex> fl(m_fdMutex);
        if (m_master != fd) continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_received.insert(m_received.end(), buf, buf + n);
        }
      }
    }
  }
  mutable std::mutex m_fdMutex;  // guards m_master and m_heldSlave
  int m_master = -1;
  int m_heldSlave = -1;
  std::string m_slavePath;
  int m_wake[2] = {-1, -1};
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_reading{true};
  mutable std::mutex m_mutex;  // guards m_received
  Bytes m_received;
  std::thread m_thread;
};

struct PowerEvents {
  std::mutex mutex;
  std::vector<bool> heard;
  static void Receive(bool online, void* ctx) {
    auto* self = static_cast<PowerEvents*>(ctx);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->heard.push_back(online);
  }
  std::vector<bool> Heard() {
    std::lock_guard<std::mutex> lock(mutex);
    return heard;
  }
  size_t Count(bool online) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (bool b : heard) n += b == online;
    return n;
  }
};
