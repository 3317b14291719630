// Linux half of the serial port: the device node, termios, modem lines, gated writes, reopening
// and the Bluetooth device toggle.
#include "port/PortCom.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/KRVLog.h"
#include "platform/Registry.h"
#include "platform/Sync.h"
#include "port/SerialTermios.h"

extern char** environ;

namespace {

constexpr uint8_t kXon = 0x11;
constexpr uint8_t kXoff = 0x13;
constexpr int kReadWaitMs = 100;      // a read step waits this long for input
constexpr int kWriteSliceMs = 50;     // a writer holds the descriptor at most this long at once
constexpr uint32_t kBlockLineMs = 20; // line time of one block under a gate
constexpr uint32_t kBluetoothOnlineWaitMs = 5000;

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

uint32_t ToWindowsMask(int lines) {
  uint32_t m = 0;
  if (lines & TIOCM_CTS) m |= kModemCts;
  if (lines & TIOCM_DSR) m |= kModemDsr;
  if (lines & TIOCM_RI) m |= kModemRing;
  if (lines & TIOCM_CD) m |= kModemRlsd;
  return m;
}

std::string LinesFilePath(const std::string& deviceName) {
  return krv::ConfigRoot() + "/dosdevices/" + Lower(deviceName) + ".lines";
}

// Reads a comn.lines file: 1 parsed, 0 absent, -1 present but unreadable or invalid.
int ReadLinesFile(const std::string& path, uint32_t* mask) {
  char text[CPortCom::kLinesFileMax + 1];
  size_t length = 0;
  const int found = krv::port::ReadPortStateFile(path, text, sizeof(text), &length);
  if (found <= 0) return found;
  return ParseModemLines(text, length, mask) ? 1 : -1;
}

}  // namespace

CPortCom::~CPortCom() {
  Quit();
  WakeIo();
  Join();
  m_device.Close();
}

bool CPortCom::OpenPort() {
  if (!m_bValid) {
    KRV_TRACE_ERROR(m_portId, "Invalid port name : %@", m_portName);
    return false;
  }
  CPortInterface::OpenPort();
  m_bXoffHold = false;
  m_bReopen = false;
  m_bLinesOk = true;
  m_lastReportedPower = kPowerUnknown;
  m_bModemKnown = false;
  m_bNoLinesLogged = false;
  m_bLinesFailLogged = false;
  if (!OpenPortSerial()) return false;
  StartReadThread();
  CheckConnectionMode();
  return true;
}

bool CPortCom::OpenPortSerial() {
  if (m_device.IsOpen()) return m_open.load();
  const std::string path = krv::ResolvePortDevice(m_desc.deviceName);
  krv::port::OpenError why = krv::port::OpenError::None;
  int err = 0;
  int fd = krv::port::OpenPortDevice(path, m_portId, KindText(), &why, &err);
  if (fd < 0) {
    KRV_TRACE_ERROR(m_portId, "-(%s) : port is INVALID_HANDLE_VALUE, GetLastError(%d)", KindText(), err);
    return false;
  }
  krv::port::LineSettings want;
  want.baud = m_desc.baud;
  want.dataBits = m_desc.dataBits;
  want.parity = m_desc.parity;
  want.stopBits = m_desc.stopBits == 2 ? 2 : 1;
  want.clocal = true;
  int modemSet = 0, modemClear = 0;
  switch (m_desc.flowControl) {
    case kFlowHardware:
      want.rtscts = m_hardwareMode != 1;
      if (m_hardwareMode == 0) modemSet = TIOCM_DTR | TIOCM_RTS;
      else if (m_hardwareMode == 1) modemSet = TIOCM_DTR, modemClear = TIOCM_RTS;
      else modemSet = TIOCM_RTS, modemClear = TIOCM_DTR;
      KRV_TRACE_INFO(m_portId, "flowControl DTR/DSR");
      break;
    case kFlowSoftware:
      want.ixoff = true;
      modemClear = TIOCM_DTR | TIOCM_RTS;
      KRV_TRACE_INFO(m_portId, "flowControl Xon/Xoff");
      break;
    default:
      modemClear = TIOCM_DTR | TIOCM_RTS;
      KRV_TRACE_INFO(m_portId, "flowControl is None");
      break;
  }
  if (!krv::port::SetLineSettings(fd, want, &err)) {
    KRV_TRACE_ERROR(m_portId, "-(%s) : fail to SetCommState=%d", KindText(), err);
    ::close(fd);
    return false;
  }
  krv::port::LineSettings got;
  if (!krv::port::GetLineSettings(fd, &got, &err)) {
    KRV_TRACE_ERROR(m_portId, "-(%s) : fail to GetCommState", KindText());
    ::close(fd);
    return false;
  }
  // Every setting the device did not take is logged; without the baud rate nothing would work.
  if (got.baud != want.baud) {
    KRV_TRACE_ERROR(m_portId, "-(%s) : baud rate %d not taken (%d)", KindText(), want.baud, got.baud);
    ::close(fd);
    return false;
  }
  if (got.dataBits != want.dataBits)
    KRV_TRACE_ERROR(m_portId, "(%s) : data bits %d not taken (%d)", KindText(), want.dataBits, got.dataBits);
  if (got.parity != want.parity)
    KRV_TRACE_ERROR(m_portId, "(%s) : parity %d not taken (%d)", KindText(), want.parity, got.parity);
  if (got.stopBits != want.stopBits)
    KRV_TRACE_ERROR(m_portId, "(%s) : stop bits %d not taken (%d)", KindText(), want.stopBits, got.stopBits);
  if (got.rtscts != want.rtscts)
    KRV_TRACE_ERROR(m_portId, "(%s) : RTS/CTS flow control %d not taken", KindText(), want.rtscts ? 1 : 0);
  if (got.ixoff != want.ixoff)
    KRV_TRACE_ERROR(m_portId, "(%s) : XON/XOFF input flow control %d not taken", KindText(), want.ixoff ? 1 : 0);
  m_lineBaud = got.baud;
  m_lineBits = krv::port::BitsPerCharacter(got);
  if (modemSet && ::ioctl(fd, TIOCMBIS, &modemSet) != 0 && errno != ENOTTY && errno != EINVAL)
    KRV_TRACE_ERROR(m_portId, "(%s) : cannot raise DTR/RTS, errno=%d", KindText(), errno);
  if (modemClear && ::ioctl(fd, TIOCMBIC, &modemClear) != 0 && errno != ENOTTY && errno != EINVAL)
    KRV_TRACE_ERROR(m_portId, "(%s) : cannot drop DTR/RTS, errno=%d", KindText(), errno);
  krv::port::FlushOutput(fd);
  krv::port::FlushInput(fd);
  m_device.Set(fd);
  m_bXoffHold = false;

  // A printer that is not there fails the open; a Bluetooth link may take a moment.
  bool online = CheckModemStatus(fd);
  if (!online && IsBluetooth()) {
    uint64_t start = krv::TickMs();
    while (!online && krv::TickMs() - start < kBluetoothOnlineWaitMs) {
      if (m_device.Sleep(100)) break;
      online = CheckModemStatus(fd);
    }
  }
  if (!online) {
    KRV_TRACE_ERROR(m_portId, "-(%s) : printer off-line", KindText());
    m_device.Close();
    return false;
  }
  m_open = true;
  SetPowerState(kPowerOnline);
  KRV_TRACE_INFO(m_portId, "-(%s) success", KindText());
  return true;
}

bool CPortCom::ReadModemLines(int fd, uint32_t* mask, bool* noLines) {
  *noLines = false;
  uint32_t fromFile = 0;
  int r = ReadLinesFile(LinesFilePath(m_desc.deviceName), &fromFile);
  if (r == 1) {
    m_bLinesFailLogged = false;
    *mask = fromFile;
    return true;
  }
  if (r < 0) {
    if (!m_bLinesFailLogged) KRV_TRACE_ERROR(m_portId, "fail GetCommModemStatus : %s", LinesFilePath(m_desc.deviceName).c_str());
    m_bLinesFailLogged = true;
    return false;
  }
  int lines = 0;
  if (::ioctl(fd, TIOCMGET, &lines) != 0) {
    if (errno == ENOTTY || errno == EINVAL) {
      // A pty or a bridge has no modem lines: nothing says the printer is off.
      if (!m_bNoLinesLogged) KRV_TRACE_INFO(m_portId, "no modem lines (errno=%d) : on-line", errno);
      m_bNoLinesLogged = true;
      *noLines = true;
      return true;
    }
    KRV_TRACE_ERROR(m_portId, "fail GetCommModemStatus");
    return false;
  }
  *mask = ToWindowsMask(lines);
  return true;
}

bool CPortCom::CheckModemStatus(int fd) {
  bool online = true;
  if (m_desc.flowControl == kFlowHardware) {
    uint32_t mask = 0;
    bool noLines = false;
    if (!ReadModemLines(fd, &mask, &noLines)) {
      online = false;
    } else if (!noLines) {
      if (!m_bModemKnown || mask != m_lastModemStatus) {
        KRV_TRACE_INFO(m_portId, "change GetCommModemStatus : dwMask=%d", mask);
        m_lastModemStatus = mask;
        m_bModemKnown = true;
      }
      if (m_bCheckCts && !(mask & kModemCts)) online = false;
      if (m_bCheckDsr && !(mask & kModemDsr)) online = false;
    }
  } else if (m_desc.flowControl == kFlowSoftware) {
    online = !m_bXoffHold.load();
  }
  m_bLinesOk = online;
  return online;
}

void CPortCom::ReportPower(bool online) {
  if (online) {
    SetPowerState(kPowerOnline);
    if (m_lastReportedPower != kPowerOnline) {
      KRV_TRACE_INFO(m_portId, "Serial On-line signal");
      m_lastReportedPower = kPowerOnline;
      FirePowerStatus(true);
    }
  } else {
    // No purge here: with DTR/DSR flow a low DSR is the printer's normal "busy", and what the
    // writer already handed over must still reach it.
    SetPowerState(kPowerOffline);
    if (m_lastReportedPower != kPowerOffline) {
      KRV_TRACE_INFO(m_portId, "Serial Off-line signal");
      m_lastReportedPower = kPowerOffline;
      FirePowerStatus(false);
    }
  }
}

void CPortCom::HangUp(const char* why) {
  KRV_TRACE_ERROR(m_portId, "(%s) : %s, closing for reopen", KindText(), why);
  m_open = false;
  m_bReopen = true;
  m_nextReopen = krv::TickMs() + m_reopenInterval.load();
  ReportPower(false);
  m_device.Close();  // waits for a writer's slice to end
}

int CPortCom::ReadPort(uint8_t* buffer, uint32_t length) {
  if (IsTerminating()) return 0;
  if (!m_device.IsOpen()) {
    if (!m_bReopen.load()) return 0;
    uint64_t now = krv::TickMs();
    if (now < m_nextReopen) {
      InterruptibleSleep(static_cast<uint32_t>(std::min<uint64_t>(m_nextReopen - now, m_reopenInterval.load())));
      return 0;
    }
    bool ok = IsBluetooth() ? OpenPortBluetooth() : OpenPortSerial();
    if (ok) {
      m_bReopen = false;
      KRV_TRACE_INFO(m_portId, "retry :Success");
      ReportPower(true);
      InterruptibleSleep(1000);
    } else {
      KRV_TRACE_INFO(m_portId, "failed. sleep time");
      m_nextReopen = krv::TickMs() + m_reopenInterval.load();
    }
    return 0;
  }
  int n = 0;
  bool hungUp = false;
  {
    krv::port::CPortDevice::Use use = m_device.Acquire();
    if (!use) return 0;
    short revents = 0;
    krv::port::PollResult r = m_device.Poll(use, POLLIN, kReadWaitMs, &revents);
    if (r == krv::port::PollResult::Woken) return 0;
    if (r == krv::port::PollResult::Closed || r == krv::port::PollResult::Error) {
      hungUp = true;
    } else if (r == krv::port::PollResult::Ready) {
      ssize_t got = ::read(use.fd(), buffer, length);
      if (got > 0) {
        n = static_cast<int>(got);
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        hungUp = true;
      }
    }
    if (n > 0 && m_desc.flowControl == kFlowSoftware) {
      // The printer's XOFF/XON are flow control, not data.
      int kept = 0;
      for (int i = 0; i < n; ++i) {
        if (buffer[i] == kXoff) {
          m_bXoffHold = true;
        } else if (buffer[i] == kXon) {
          m_bXoffHold = false;
        } else {
          buffer[kept++] = buffer[i];
        }
      }
      std::memset(buffer + kept, 0, static_cast<size_t>(n - kept));
      n = kept;
    }
    if (!hungUp) {
      bool online = CheckModemStatus(use.fd());
      ReportPower(online);
      if (!online && IsBluetooth()) hungUp = true;
    }
  }
  if (hungUp) {
    HangUp(m_bLinesOk.load() || !IsBluetooth() ? "hang-up" : "off-line");
  }
  return n;
}

uint32_t CPortCom::ReadPortAvailable() {
  krv::port::CPortDevice::Use use = m_device.Acquire();
  if (!use) return 0;
  int n = 0;
  if (::ioctl(use.fd(), FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<uint32_t>(n);
}

bool CPortCom::GateOpen() const {
  if (m_desc.flowControl == kFlowSoftware) return !m_bXoffHold.load();
  if (m_desc.flowControl == kFlowHardware) return m_bLinesOk.load();
  return true;
}

uint32_t CPortCom::BlockBytes() const {
  uint64_t perSecond = m_lineBaud.load() / static_cast<uint32_t>(std::max(m_lineBits.load(), 1));
  return static_cast<uint32_t>(std::max<uint64_t>(1, perSecond * kBlockLineMs / 1000));
}

int CPortCom::WritePort(const uint8_t* data, uint32_t length, uint32_t sleepAfterMs) {
  KRV_TRACE_DEBUG(m_portId, "+(dwWritten : %d, afterSleep : %d)", length, sleepAfterMs);
  if (!m_open.load() || data == nullptr || length == 0) {
    KRV_TRACE_ERROR(m_portId, "-fail to invalid parameters");
    return -1;
  }
  const uint64_t start = krv::TickMs();
  const uint64_t deadline = start + static_cast<uint64_t>(length) * m_writeMultiplier + m_writeConstant;
  const bool gated = m_desc.flowControl != kFlowNone;
  const uint32_t block = gated ? BlockBytes() : length;
  const double bytesPerMs = static_cast<double>(m_lineBaud.load()) / std::max(m_lineBits.load(), 1) / 1000.0;
  uint64_t paceBase = start;  // line schedule under a gate: at most one block ahead of it
  uint64_t paceBytes = 0;
  uint32_t written = 0;
  while (written < length) {
    if (!m_open.load()) {
      KRV_TRACE_ERROR(m_portId, "GetLastError() : %d", ECANCELED);
      return -1;
    }
    uint64_t now = krv::TickMs();
    if (now >= deadline) {
      KRV_TRACE_ERROR(m_portId, "write timeout (%d/%d)", written, length);
      return -1;
    }
    if (gated) {
      if (!GateOpen()) {
        // Wait for the printer without holding the descriptor; the schedule starts again.
        if (m_device.Sleep(10)) continue;
        paceBase = krv::TickMs();
        paceBytes = 0;
        continue;
      }
      double credit = static_cast<double>(now - paceBase) * bytesPerMs - static_cast<double>(paceBytes) + block;
      if (credit > 2.0 * block) {  // never more than one block ahead after an idle moment
        paceBase = now;
        paceBytes = 0;
        credit = block;
      }
      if (credit < block) {
        int waitMs = static_cast<int>((block - credit) / bytesPerMs) + 1;
        m_device.Sleep(std::min(waitMs, 10));
        continue;
      }
    }
    uint32_t chunk = std::min(block, length - written);
    bool failed = false;
    int error = 0;
    {
      krv::port::CPortDevice::Use use = m_device.Acquire();
      if (!use) return -1;
      if (gated) {
        int queued = krv::port::OutputQueued(use.fd());
        if (queued >= static_cast<int>(block)) {
          // The driver still holds a block: wait for the line.
          m_device.Poll(use, 0, 5);
          continue;
        }
      }
      int sliceMs = static_cast<int>(std::min<uint64_t>(kWriteSliceMs, deadline - now));
      short revents = 0;
      krv::port::PollResult r = m_device.Poll(use, POLLOUT, std::max(sliceMs, 1), &revents);
      if (r == krv::port::PollResult::Woken) continue;  // the open flag says whether to go on
      if (r == krv::port::PollResult::Closed || r == krv::port::PollResult::Error) {
        failed = true;
        error = EIO;
      } else if (r == krv::port::PollResult::Ready) {
        ssize_t n = ::write(use.fd(), data + written, chunk);
        if (n > 0) {
          krvtrace::Binary(m_portId, data + written, static_cast<size_t>(n));
          written += static_cast<uint32_t>(n);
          paceBytes += static_cast<uint64_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          failed = true;
          error = errno;
        }
      }
    }
    if (failed) {
      KRV_TRACE_ERROR(m_portId, "GetLastError() : %d", error);
      return -1;
    }
  }
  uint32_t pause = sleepAfterMs > 0 ? sleepAfterMs : m_sleepAfterWrite.load();
  if (pause > 0) m_device.Sleep(static_cast<int>(pause));
  return static_cast<int>(written);
}

void CPortCom::ClosePort() {
  m_open = false;
  m_device.Wake();
  StopReadThread();
  m_open = false;  // a reopen the read thread finished just before it stopped counts for nothing
  {
    // A writer still inside WritePort leaves at once (woken, open flag clear).
    std::lock_guard<std::mutex> lock(m_writeMutex);
  }
  m_device.ClearWake();
  {
    krv::port::CPortDevice::Use use = m_device.Acquire();
    if (use) {
      // What write() only queued still goes out, within the write deadline; then the rest of
      // both directions is discarded.
      int queued = krv::port::OutputQueued(use.fd());
      uint64_t limit = krv::TickMs() + static_cast<uint64_t>(std::max(queued, 0)) * m_writeMultiplier + m_writeConstant;
      while (queued > 0 && krv::TickMs() < limit) {
        krv::SleepMs(10);
        queued = krv::port::OutputQueued(use.fd());
      }
      KRV_TRACE_INFO(m_portId, "call PurgeComm and CancelIo");
      // Output is discarded only when it could not drain in time. A drained line has nothing
      // left to discard, and some devices (a pty) report an empty queue while the bytes still
      // wait on the other side, where a flush would throw them away.
      if (queued > 0) krv::port::FlushOutput(use.fd());
      krv::port::FlushInput(use.fd());
    }
  }
  m_device.Close();
  m_bReopen = false;
  SetPowerState(kPowerUnknown);
  KRV_TRACE_INFO(m_portId, "-Success");
  std::lock_guard<std::mutex> lock(m_parserMutex);
  m_parser.reset();
}

bool CPortCom::OpenPortBluetooth() {
  if (m_bDeviceToggle) {
    KRV_TRACE_INFO(m_portId, "Switching Device State");
    // The binding exists while its node does: release it then, bind it again otherwise.
    const std::string node = krv::ResolvePortDevice(m_desc.deviceName);
    struct stat st {};
    bool present = !node.empty() && ::stat(node.c_str(), &st) == 0;
    RunDevToggle(present ? 0 : 1);
  }
  return OpenPortSerial();
}

void CPortCom::RunDevToggle(int state) {
  const std::string tool = krvtrace::ModuleFolder().ToUtf8() + "/krv-devtoggle";
  if (::access(tool.c_str(), X_OK) != 0) {
    KRV_TRACE_ERROR(m_portId, "no exist DevToggle execute file.");
    return;
  }
  // The name was validated by the description parser ("COM" and digits); it goes to the tool
  // as one argument, never through a shell.
  std::string name = m_desc.deviceName;
  std::string stateText = state ? "1" : "0";
  char* argv[] = {const_cast<char*>(tool.c_str()), name.data(), stateText.data(), nullptr};
  // Its whole environment is the configuration root it reads the port's link from.
  std::string root = "OPOS_ROOT=" + krv::ConfigRoot();
  char* envRoot[] = {root.data(), nullptr};
  pid_t pid = 0;
  int r = ::posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv, envRoot);
  if (r != 0) {
    KRV_TRACE_ERROR(m_portId, "DevToggle not started, errno=%d", r);
    return;
  }
  uint64_t start = krv::TickMs();
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (krv::TickMs() - start >= kDevToggleTimeoutMs) {
      KRV_TRACE_ERROR(m_portId, "DevToggle did not end in %d ms", kDevToggleTimeoutMs);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    krv::SleepMs(20);
  }
  KRV_TRACE_INFO(m_portId, "DevToggle %s %d : exit %d", name.c_str(), state, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}
