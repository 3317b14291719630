// Linux half of the USB port: the usblp node's descriptor, reads, writes, unplugging.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "common/KRVLog.h"
#include "platform/Sync.h"
#include "port/FindUsbList.h"
#include "port/PortDevice.h"
#include "port/PortUsb.h"
#include "port/RegistUsb.h"
#include "port/UsbObserver.h"

namespace {

// What usblp (and a pty standing in for it) answers once the printer is gone.
bool IsUnplugError(int error) { return error == ENODEV || error == ENXIO || error == EIO || error == ESHUTDOWN; }

}  // namespace

// Looks the path up in sysfs (never by opening a device) and opens the node found now.
bool CPortUsb::OpenPortUSB() {
  if (m_device->IsOpen()) {
    KRV_TRACE_INFO(m_portId, "port handle is not NULL. close and reopen.");
    m_device->Close();
  }
  m_node.clear();
  CRegistUsb list;
  list.Enumerate(*CFindUsbList::Instance(), SUsbRoots::FromEnvironment(), m_portId);
  const SUsbDevice* device = m_physicalPortName.IsEmpty() ? nullptr : list.FindPath(m_physicalPortName.ToUtf8());
  if (device == nullptr || device->node.empty()) {
    KRV_TRACE_ERROR(m_portId, "-port is INVALID_HANDLE_VALUE, GetLastError(%d)", ENOENT);
    return false;
  }
  if (!device->ieee1284.empty()) KRV_TRACE_INFO(m_portId, "ieee1284_id : %s", device->ieee1284.c_str());
  krv::port::OpenError error;
  int sysError = 0;
  int fd = krv::port::OpenPortDevice(device->node, m_portId, "USB", &error, &sysError);
  if (fd < 0) {
    KRV_TRACE_ERROR(m_portId, "-port is INVALID_HANDLE_VALUE, GetLastError(%d)", sysError);
    return false;
  }
  m_device->Set(fd);
  m_node = device->node;
  KRV_TRACE_INFO(m_portId, "-success %s", m_node.c_str());
  return true;
}

void CPortUsb::Unplugged(const char* where, bool fromReadThread) {
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    if (!m_device->IsOpen() && m_powerState.load() != kPowerOnline) {
      // Already handled (by the observer or the other side).
    } else {
      KRV_TRACE_ERROR(m_portId, "disconnect in %s", where);
      m_device->Wake();
      m_device->Close();
      m_node.clear();
      m_powerState = kPowerOffline;
    }
  }
  // The observer offers the printer's return from here on.
  if (m_watchId != 0) m_observer->SetPresence(m_watchId, false);
  if (fromReadThread)
    ReportPower(false);
  else
    m_bOfflineToFire = true;  // the read thread reports it
}

int CPortUsb::ReadPort(uint8_t* buffer, uint32_t length) {
  if (IsTerminating()) return 0;
  if (m_bOfflineToFire.exchange(false)) ReportPower(false);
  if (!m_open.load() || m_powerState.load() != kPowerOnline) return 0;
  int unplugError = 0;
  {
    krv::port::CPortDevice::Use use = m_device->Acquire();
    if (!use) return 0;
    short revents = 0;
    krv::port::PollResult r = m_device->Poll(use, POLLIN, kReadPollMs, &revents);
    if (r == krv::port::PollResult::Timeout || r == krv::port::PollResult::Woken) return 0;
    if (r == krv::port::PollResult::Ready) {
      ssize_t n = ::read(use.fd(), buffer, length);
      if (n > 0) {
        KRV_TRACE_DEBUG(m_portId, "********** read bytes :%d", static_cast<int>(n));
        return static_cast<int>(n);
      }
      // 0: the printer sent an empty packet, unless the node has hung up (a gone printer
      // otherwise fails with an error).
      if (n == 0 && (revents & (POLLHUP | POLLERR))) {
        unplugError = EIO;
      } else if (n == 0 || errno == EAGAIN || errno == EINTR) {
        return 0;
      } else {
        unplugError = errno;
        if (!IsUnplugError(errno)) {
          KRV_TRACE_ERROR(m_portId, "read error %d", errno);
          return 0;
        }
      }
    } else {
      unplugError = EIO;  // hang-up or error on the node
    }
  }
  if (IsTerminating()) return 0;
  KRV_TRACE_ERROR(m_portId, "read : device gone (%d)", unplugError);
  Unplugged("read", true);
  return 0;
}

int CPortUsb::WritePort(const uint8_t* data, uint32_t length, uint32_t sleepAfterMs) {
  if (!m_open.load() || data == nullptr || length == 0) {
    KRV_TRACE_ERROR(m_portId, "-fail to invalid parameters");
    return -1;
  }
  const uint64_t deadline = WriteDeadlineMs(length);
  const uint64_t start = krv::TickMs();
  uint32_t written = 0;
  int failure = 0;  // errno of a failed write
  bool timedOut = false, woken = false;
  {
    krv::port::CPortDevice::Use use = m_device->Acquire();
    if (!use) {
      failure = ENODEV;
    } else {
      KRV_TRACE_DEBUG(m_portId, "call WriteFile");
      while (written < length) {
        ssize_t n = ::write(use.fd(), data + written, length - written);
        if (n > 0) {
          written += static_cast<uint32_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
          failure = errno;
          KRV_TRACE_ERROR(m_portId, "GetLastError() : %d", failure);
          break;
        }
        uint64_t elapsed = krv::TickMs() - start;
        if (elapsed >= deadline) {
          timedOut = true;
          break;
        }
        KRV_TRACE_DEBUG(m_portId, " ERROR_IO_PENDING");
        krv::port::PollResult r = m_device->Poll(use, POLLOUT, static_cast<int>(deadline - elapsed));
        if (r == krv::port::PollResult::Woken) {
          woken = true;
          break;
        }
        if (r == krv::port::PollResult::Closed || r == krv::port::PollResult::Error) {
          failure = EIO;
          break;
        }
      }
    }
  }
  if (written > 0) krvtrace::Binary(m_portId, data, written);
  if (timedOut) {
    KRV_TRACE_ERROR(m_portId, "timeout error");
    return -1;
  }
  if (woken) {
    KRV_TRACE_ERROR(m_portId, "write cancelled (%d/%d)", written, length);
    return -1;
  }
  if (failure != 0) {
    if (!IsUnplugError(failure) || !m_open.load()) return -1;
    // The printer went away (or came back as another node): close and open once; the write
    // itself fails either way.
    KRV_TRACE_ERROR(m_portId, "Failed GetLastError %d trying close/open", failure);
    bool reopened;
    {
      std::lock_guard<std::mutex> lock(m_stateMutex);
      reopened = m_open.load() && OpenPortUSB();
      if (reopened) m_powerState = kPowerOnline;
    }
    if (!reopened) Unplugged("write", false);
    return -1;
  }
  KRV_TRACE_DEBUG(m_portId, "-USB Write(dwWrittenResult : %d)", written);
  uint32_t pause = sleepAfterMs > 0 ? sleepAfterMs : m_sleepAfterWrite.load();
  if (written > 0 && pause > 0) krv::SleepMs(pause);
  return static_cast<int>(written);
}
