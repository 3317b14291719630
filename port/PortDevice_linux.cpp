// Linux half of the local ports' device descriptor: exclusive open, wake descriptor, poll.
#include "port/PortDevice.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "common/KRVLog.h"

namespace krv::port {

int ReadPortStateFile(const std::string& path, char* text, size_t capacity, size_t* length) {
  *length = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // One byte beyond the capacity is read so that a file too long is told from one that fits.
  char extra = 0;
  while (ok) {
    char* at = *length < capacity ? text + *length : &extra;
    const size_t room = *length < capacity ? capacity - *length : 1;
    ssize_t n = ::read(fd, at, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (at == &extra) {
      ok = false;
      break;
    }
    *length += static_cast<size_t>(n);
  }
  ::close(fd);
  return ok ? 1 : -1;
}

int OpenPortDevice(const std::string& path, int portId, const char* kind, OpenError* error, int* sysError) {
  auto fail = [&](OpenError e, int err) {
    if (error) *error = e;
    if (sysError) *sysError = err;
    if (e == OpenError::InUse) KRV_TRACE_ERROR(portId, "-(%s) : %s in use", kind, path.c_str());
    return -1;
  };
  if (path.empty()) return fail(OpenError::NotFound, ENOENT);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    // A terminal held with TIOCEXCL refuses every other opener but root.
    if (err == EBUSY) return fail(OpenError::InUse, err);
    if (err == ENOENT || err == ENODEV || err == ENXIO) return fail(OpenError::NotFound, err);
    if (err == EACCES || err == EPERM) return fail(OpenError::Denied, err);
    return fail(OpenError::Other, err);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    return fail(err == EWOULDBLOCK ? OpenError::InUse : OpenError::Other, err);
  }
  if (::isatty(fd) && ::ioctl(fd, TIOCEXCL) != 0) {
    KRV_TRACE_INFO(portId, "(%s) : TIOCEXCL not taken, errno=%d", kind, errno);
  }
  if (error) *error = OpenError::None;
  if (sysError) *sysError = 0;
  return fd;
}

CPortDevice::CPortDevice() { m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

CPortDevice::~CPortDevice() {
  Close();
  if (m_wakeFd >= 0) ::close(m_wakeFd);
}

void CPortDevice::Set(int fd) {
  ClearWake();
  int old;
  {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    old = m_fd;
    m_fd = fd;
  }
  if (old >= 0 && old != fd) ::close(old);
}

void CPortDevice::Close() {
  int old;
  {
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    old = m_fd;
    m_fd = -1;
  }
  if (old >= 0) {
    ::ioctl(old, TIOCNXCL);  // harmless on other nodes
    ::close(old);  // also drops the flock
  }
}

bool CPortDevice::IsOpen() const {
  std::shared_lock<std::shared_mutex> lock(m_mutex);
  return m_fd >= 0;
}

PollResult CPortDevice::Poll(const Use& use, short events, int timeoutMs, short* revents) const {
  if (revents) *revents = 0;
  if (use.fd() < 0) return PollResult::Closed;
  for (;;) {
    pollfd fds[2] = {{use.fd(), events, 0}, {m_wakeFd, POLLIN, 0}};
    int r = ::poll(fds, 2, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return PollResult::Error;
    if (fds[1].revents & POLLIN) return PollResult::Woken;
    if (r == 0) return PollResult::Timeout;
    if (revents) *revents = fds[0].revents;
    if (fds[0].revents & POLLNVAL) return PollResult::Error;
    if ((fds[0].revents & (POLLHUP | POLLERR)) && !(fds[0].revents & events)) return PollResult::Closed;
    return PollResult::Ready;
  }
}

bool CPortDevice::Sleep(int ms) const {
  for (;;) {
    pollfd fd{m_wakeFd, POLLIN, 0};
    int r = ::poll(&fd, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

void CPortDevice::Wake() {
  uint64_t one = 1;
  ssize_t r = ::write(m_wakeFd, &one, sizeof(one));
  (void)r;
}

void CPortDevice::ClearWake() {
  uint64_t value;
  while (::read(m_wakeFd, &value, sizeof(value)) > 0) {
  }
}

}  // namespace krv::port
