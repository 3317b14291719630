// Linux half of the parallel port: /dev/lpN, its status register, bounded writes, idle probes.
#include "port/PortLpt.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/lp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/KRVLog.h"
#include "platform/Registry.h"
#include "platform/Sync.h"
#include "port/PortDevice.h"

namespace {

// The upper bound of one read call, whatever room the caller's buffer has.
constexpr uint32_t kMaxReadBytes = 20;

std::string StatusFilePath(const std::string& deviceName) {
  std::string lower;
  for (char c : deviceName) lower.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  // Lower-cases the name, so "LPT1" looks for <config root>/dosdevices/lpt1.status.
  return krv::ConfigRoot() + "/dosdevices/" + lower + ".status";
}

// 1 parsed, 0 absent, -1 present but unreadable or invalid.
int ReadStatusFile(const std::string& path, uint8_t* status) {
  // Seventeen bytes: one more than the longest text ParseLptStatusText accepts.
  char text[17];
  size_t length = 0;
  const int found = krv::port::ReadPortStateFile(path, text, sizeof(text), &length);
  // Absent (0) and read errors (negative) pass through unchanged; only a file that is present gets
  // parsed.
  if (found <= 0) return found;
  return ParseLptStatusText(text, length, status) ? 1 : -1;
}

}  // namespace

CPortLpt::~CPortLpt() {
  // Quit, wake and join come before the close, so the descriptor goes only after the read thread
  // has ended.
  Quit();
  WakeIo();
  Join();
  m_device.Close();
}

bool CPortLpt::CheckDeviceIoControl(int fd) {
  uint8_t status = 0;
  // The status file, when present, takes precedence over the driver's register.
  int r = ReadStatusFile(StatusFilePath(m_deviceName), &status);
  // A file that exists but does not parse counts as off-line, with no fallback to LPGETSTATUS.
  if (r < 0) {
    KRV_TRACE_ERROR(m_portId, "status file unreadable : %s", StatusFilePath(m_deviceName).c_str());
    return false;
  }
  if (r == 0) {
    int raw = 0;
    if (::ioctl(fd, LPGETSTATUS, &raw) != 0) {
      // ENOTTY or EINVAL means the node has no status register. The port counts as online, and
      // this is logged once per open because OpenPort resets m_bNoStatusLogged.
      if (errno == ENOTTY || errno == EINVAL) {
        if (!m_bNoStatusLogged) KRV_TRACE_INFO(m_portId, "no status register (errno=%d) : on-line", errno);
        m_bNoStatusLogged = true;
        return true;
      }
      KRV_TRACE_ERROR(m_portId, "LPGETSTATUS failed, errno=%d", errno);
      return false;
    }
    status = static_cast<uint8_t>(raw);
  }
  // Logs only changes, so a steady status polled by the read thread does not flood the trace.
  if (status != m_lastStatus) {
    KRV_TRACE_INFO(m_portId, "LPT Status : %02x \n", status);
    m_lastStatus = status;
  }
  return LptStatusOnline(status);
}

bool CPortLpt::OpenPort() {
  if (!m_bValid) {
    KRV_TRACE_ERROR(m_portId, "Invalid port name : %@", m_portName);
    return false;
  }
  CPortInterface::OpenPort();
  // Per-open state is reset, so the first ReadPort compares against the unknown state and reports
  // the first state it checks.
  m_lastReportedPower = kPowerUnknown;
  m_bNoStatusLogged = false;
  m_lastStatus = 0x80;
  krv::port::OpenError why = krv::port::OpenError::None;
  int err = 0;
  int fd = krv::port::OpenPortDevice(krv::ResolvePortDevice(m_deviceName), m_portId, "LPT", &why, &err);
  if (fd < 0) {
    KRV_TRACE_ERROR(m_portId, "-port is INVALID_HANDLE_VALUE, GetLastError(%d)", err);
    // lp refuses a printer that is off-line, out of paper or in error at open already.
    if (err == EIO || err == ENOSPC) KRV_TRACE_ERROR(m_portId, "CheckDeviceIoControl result OFFLINE");
    return false;
  }
  m_device.Set(fd);
  // A printer that is off-line at open fails the open, and the descriptor is closed again at once.
  if (!CheckDeviceIoControl(fd)) {
    KRV_TRACE_ERROR(m_portId, "CheckDeviceIoControl result OFFLINE");
    m_device.Close();
    return false;
  }
  // m_open is set before the read thread starts, because ReadPort reads nothing while it is false.
  m_open = true;
  SetPowerState(kPowerOnline);
  StartReadThread();
  CheckConnectionMode();
  KRV_TRACE_INFO(m_portId, "-Success");
  return true;
}

void CPortLpt::ClosePort() {
  // Order matters. Clearing m_open and waking make a writer leave its retry loop, the read thread
  // is joined, and taking m_writeMutex waits for any writer still holding it. Only then is the
  // descriptor closed.
  m_open = false;
  m_device.Wake();
  StopReadThread();
  {
    std::lock_guard<std::mutex> lock(m_writeMutex);  // a writer leaves at once (woken)
  }
  m_device.Close();
  SetPowerState(kPowerUnknown);
  KRV_TRACE_INFO(m_portId, "-Success");
  // The parser goes last, under its own mutex.
  std::lock_guard<std::mutex> lock(m_parserMutex);
  m_parser.reset();
}

int CPortLpt::ReadPort(uint8_t* buffer, uint32_t length) {
  if (IsTerminating()) {
    KRV_TRACE_DEBUG(m_portId, "1st flag.");
    return 0;
  }
  krv::port::CPortDevice::Use use = m_device.Acquire();
  if (!use) {
    KRV_TRACE_DEBUG(m_portId, "m_hPort is NULL");
    return 0;
  }
  // The power state is checked on every pass of the read thread, even when closed, and each change
  // fires one notification.
  int power = CheckDeviceIoControl(use.fd()) ? kPowerOnline : kPowerOffline;
  SetPowerState(power);
  if (power != m_lastReportedPower) {
    KRV_TRACE_INFO(m_portId, "LPT Power Status Changed : %d", power);
    m_lastReportedPower = power;
    FirePowerStatus(power == kPowerOnline);
  }
  if (!m_open.load()) {
    KRV_TRACE_DEBUG(m_portId, "m_bOpen is FALSE");
    return 0;
  }
  // A request of 256 bytes reads at most 20.
  uint32_t want = std::min(length, kMaxReadBytes);
  ssize_t n = ::read(use.fd(), buffer, want);
  if (n > 0) return static_cast<int>(n);
  KRV_TRACE_DEBUG(m_portId, "************ ReadFile data length zero. *********************");
  uint64_t now = krv::TickMs();
  // Probes at most once per kProbeIntervalMs (1000 ms). m_lastProbe moves only when a probe was
  // written, so a failed or skipped probe is tried again on the next idle pass.
  if (!IsTerminating() && now - m_lastProbe >= kProbeIntervalMs && m_bNullByteProbe.load()) {
    int fd = use.fd();
    // Checked and written under the writers' lock: a probe never lands inside a write.
    if (ProbeIfLineFree([&] {
          static const uint8_t kNul = 0x00;
          ssize_t w = ::write(fd, &kNul, 1);
          if (w == 1) {
            krvtrace::Binary(m_portId, &kNul, 1);
            KRV_TRACE_DEBUG(m_portId, "NULL byte write");
          }
          return w == 1;
        })) {
      m_lastProbe = now;
    }
  }
  return 0;
}

bool CPortLpt::WriteNullByte() {
  // Unlike the read-thread probe, this one acquires the descriptor itself and writes no binary
  // trace.
  if (!m_bNullByteProbe.load()) return false;
  return ProbeIfLineFree([&] {
    krv::port::CPortDevice::Use use = m_device.Acquire();
    if (!use) return false;
    static const uint8_t kNul = 0x00;
    bool ok = ::write(use.fd(), &kNul, 1) == 1;
    if (ok) KRV_TRACE_DEBUG(m_portId, "NULL byte write");
    return ok;
  });
}

int CPortLpt::WritePort(const uint8_t* data, uint32_t length, uint32_t sleepAfterMs) {
  KRV_TRACE_DEBUG(m_portId, "+(dwWritten : %d, afterSleep : %d)", length, sleepAfterMs);
  if (!m_open.load() || data == nullptr || length == 0) {
    KRV_TRACE_ERROR(m_portId, "-fail to invalid parameters");
    return -1;
  }
  // One millisecond per byte plus three seconds, counted from the first attempt and not renewed by
  // partial progress. For example, 2000 bytes get 5000 ms.
  const uint64_t deadline = krv::TickMs() + static_cast<uint64_t>(length) * m_writeMultiplier + m_writeConstant;
  uint32_t written = 0;
  while (written < length) {
    // Rechecked on each pass, so ClosePort ends a busy wait after at most one retry.
    if (!m_open.load()) return -1;
    int error = 0;
    {
      krv::port::CPortDevice::Use use = m_device.Acquire();
      if (!use) return -1;
      // A partial write advances written and loops again at once, without sleeping.
      ssize_t n = ::write(use.fd(), data + written, length - written);
      if (n > 0) {
        krvtrace::Binary(m_portId, data + written, static_cast<size_t>(n));
        written += static_cast<uint32_t>(n);
        continue;
      }
      // EAGAIN (printer busy), EINTR and a zero-byte write leave error at 0 and are retried.
      if (n < 0 && errno != EAGAIN && errno != EINTR) error = errno;
    }
    if (error != 0) {
      KRV_TRACE_ERROR(m_portId, "GetLastError() : %d", error);
      return -1;
    }
    // The printer is busy; lp cannot be polled, so look again shortly, within the deadline.
    if (krv::TickMs() >= deadline) {
      KRV_TRACE_ERROR(m_portId, "-(%d/%d)", written, length);
      return -1;
    }
    m_device.Sleep(static_cast<int>(kBusyRetryMs));
  }
  KRV_TRACE_DEBUG(m_portId, "-(%d/%d)", written, length);
  // An explicit sleepAfterMs wins, otherwise the configured pause is used; zero means no pause.
  uint32_t pause = sleepAfterMs > 0 ? sleepAfterMs : m_sleepAfterWrite.load();
  if (pause > 0) m_device.Sleep(static_cast<int>(pause));
  // Reached only with every byte written, so the result equals length.
  return static_cast<int>(written);
}
