// PortDevice.h — the device descriptor of a local port (serial, Bluetooth serial, USB printer,
// parallel) and how it is opened and closed. Every local port uses these; none opens its node
// by other means.
//
// Opening (OpenPortDevice): read/write, non-blocking, close-on-exec, no controlling terminal,
// and exclusive: flock(LOCK_EX|LOCK_NB) on the descriptor (which also keeps out a second
// descriptor of this very process, for example the other service library) plus TIOCEXCL on a
// terminal (which root ignores, so the lock is what counts). A node someone else holds fails
// with the log line "-(<kind>) : <path> in use".
//
// Lifecycle (CPortDevice): the descriptor lives beside a wake descriptor that exists as long
// as the object. Every wait on the device (the read thread's read step, a writer waiting for
// room) polls both, so a close request ends every wait at once. Closing a port is always:
//   1. clear the port's open flag (new writes fail),
//   2. Wake() (every poll returns),
//   3. stop and join the read thread,
//   4. Close() (takes the descriptor lock exclusively, so no thread uses the number any more
//      when it is closed and the system may hand it out again).
// Threading: Use() takes the descriptor lock shared for as long as the returned guard lives;
// Set/Close take it exclusively. A thread that holds a Use must not call Set or Close.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

namespace krv::port {

// What an open attempt found.
enum class OpenError { None, InUse, NotFound, Denied, Other };

// Opens path for a port (see top). Returns the descriptor, or -1 with the reason in *error
// and errno's value in *sysError; "in use" is logged on the port's channel with kind ("Serial",
// "Bluetooth", "USB", "LPT").
int OpenPortDevice(const std::string& path, int portId, const char* kind, OpenError* error = nullptr,
                   int* sysError = nullptr);

// Reads a small state file the administrator or a test writes beside the port links
// (dosdevices/comN.lines, lptN.status): a regular file, not followed through a link, at most
// capacity bytes (a longer file counts as unreadable). Returns 1 with the bytes in text and
// *length, 0 when the file does not exist, -1 when it exists but cannot be read or is too long.
int ReadPortStateFile(const std::string& path, char* text, size_t capacity, size_t* length);

// Result of CPortDevice::Poll.
enum class PollResult { Ready, Timeout, Woken, Closed, Error };

class CPortDevice {
 public:
  CPortDevice();
  ~CPortDevice();  // closes both descriptors; the caller has joined every user
  CPortDevice(const CPortDevice&) = delete;
  CPortDevice& operator=(const CPortDevice&) = delete;

  // A shared use of the descriptor: fd is -1 when none is open.
  class Use {
   public:
    explicit Use(const CPortDevice& d) : m_lock(d.m_mutex), m_fd(d.m_fd) {}
    int fd() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }

   private:
    std::shared_lock<std::shared_mutex> m_lock;
    int m_fd;
  };
  Use Acquire() const { return Use(*this); }

  // Installs a freshly opened descriptor (closing one still held) and clears a pending wake.
  void Set(int fd);
  // Closes the descriptor (exclusive: waits for every Use to end).
  void Close();
  bool IsOpen() const;

  // Waits on the descriptor of use (events as for poll) and the wake descriptor. revents gets
  // what the device reported (also with Closed, for POLLHUP/POLLERR).
  PollResult Poll(const Use& use, short events, int timeoutMs, short* revents = nullptr) const;
  // Interruptible pause: true when woken before ms passed.
  bool Sleep(int ms) const;
  // Wakes every Poll and Sleep, now and until ClearWake (or Set).
  void Wake();
  void ClearWake();

 private:
  mutable std::shared_mutex m_mutex;  // guards m_fd: shared while used, exclusive to change
  int m_fd = -1;
  int m_wakeFd = -1;  // eventfd; lives as long as the object
};

}  // namespace krv::port
