// PortUsb.h — the port for printers attached by USB (kind UsbPRN), through the kernel's usblp
// driver: the printer's node "/dev/usb/lpN" reads, writes and polls like the other local ports.
//
// The description is resolved to a device path (RegistUsb.h) at creation, and again at
// OpenPort when no device matched then. Every open looks the path up in sysfs again and opens
// the node found now (lp0 may come back as lp1). A per-port observer (CUsbObserver) notices
// when the printer is unplugged or plugged in again: the descriptor is closed or reopened and
// the power state reported to the devices on the port. A write or read that finds the printer
// gone (ENODEV, ENXIO, EIO, ESHUTDOWN, a hang-up) closes the descriptor and reports offline
// from the read thread.
//
// Threading: OpenPort/ClosePort from the manager; WritePort from writers (serialised by the
// base's m_writeMutex); ReadPort on the read thread; ChangeConnectState on the observer's
// thread, outside the observer's lock.
//   m_stateMutex serialises what opens or closes the descriptor (OpenPortUSB, the observer's
//     reaction, a writer's close-and-reopen, ClosePort's close) and guards m_node.
//   m_reportMutex guards m_lastReported, so each change of the power state is reported once,
//     whoever notices it first.
//   The descriptor itself lives in a CPortDevice (shared use, exclusive close, wake).
// Lock order: base m_writeMutex, then m_stateMutex, then the descriptor lock, then
// m_reportMutex, then base m_parserMutex. ClosePort holds none of them while it unregisters
// from the observer (which waits for a running callback).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "port/PortInterface.h"

namespace krv::port {
class CPortDevice;
}
class CUsbObserver;

class CPortUsb : public CPortInterface {
 public:
  // Longest wait of one read step for data.
  static constexpr int kReadPollMs = 2000;

  explicit CPortUsb(uint32_t portType);
  ~CPortUsb() override;

  bool CreateDeviceOption(uint32_t portType, const XStringW& portName) override;
  bool OpenPort() override;
  void ClosePort() override;
  int ReadPort(uint8_t* buffer, uint32_t length) override;
  int WritePort(const uint8_t* data, uint32_t length, uint32_t sleepAfterMs) override;

  // The node opened now (empty when closed).
  std::string GetNode() const;
  // Write deadline of a block: length x 50 + 5000 ms.
  static uint64_t WriteDeadlineMs(uint32_t length) { return static_cast<uint64_t>(length) * 50 + 5000; }

 protected:
  void WakeIo() override;

 private:
  bool ResolvePath();
  bool OpenPortUSB();  // caller holds m_stateMutex
  bool ChangeConnectState(bool present);
  // The printer vanished under a read or write: close, and report offline (read thread) or
  // leave that to the read thread (writers).
  void Unplugged(const char* where, bool fromReadThread);
  void ReportPower(bool online);

  std::unique_ptr<krv::port::CPortDevice> m_device;
  std::unique_ptr<CUsbObserver> m_observer;
  mutable std::mutex m_stateMutex;  // see top
  std::string m_node;               // m_stateMutex
  std::atomic<int> m_watchId{0};    // set by open/close, read by the read thread and writers
  std::mutex m_reportMutex;         // guards m_lastReported
  int m_lastReported = kPowerUnknown;
  std::atomic<bool> m_bOfflineToFire{false};
};
