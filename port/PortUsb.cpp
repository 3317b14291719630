#include "port/PortUsb.h"

#include "catalogue/KRVDeviceList.h"
#include "common/KRVLog.h"
#include "port/FindUsbList.h"
#include "port/PortDevice.h"
#include "port/RegistUsb.h"
#include "port/UsbObserver.h"

CPortUsb::CPortUsb(uint32_t portType)
    : CPortInterface(portType), m_device(new krv::port::CPortDevice), m_observer(new CUsbObserver) {
  m_readInterval = 100;
  m_bMoveDriverPort = false;
}

CPortUsb::~CPortUsb() {
  // The observer's thread goes first (it calls into this port), then the read thread, then
  // the descriptor.
  m_observer.reset();
  Quit();
  WakeIo();
  Join();
  m_device->Close();
}

void CPortUsb::WakeIo() { m_device->Wake(); }

std::string CPortUsb::GetNode() const {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  return m_node;
}

bool CPortUsb::CreateDeviceOption(uint32_t portType, const XStringW& portName) {
  if (portName.IsEmpty()) {
    KRV_TRACE_ERROR(m_portId, "Invalid port name : %@", portName);
    return false;
  }
  return ResolvePath();
}

// The description (the port name) to a device path, from the printers attached now.
bool CPortUsb::ResolvePath() {
  CRegistUsb list;
  list.Enumerate(*CFindUsbList::Instance(), SUsbRoots::FromEnvironment(), m_portId);
  krv::usb::UsbResolution r =
      krv::usb::ResolveDescription(m_portName.ToUtf8(), list, CKRVDeviceList::Instance(), m_portId);
  if (!r.valid) {
    KRV_TRACE_ERROR(m_portId, "Invalid port name : %@", m_portName);
    m_physicalPortName.Empty();
    return false;
  }
  m_physicalPortName = XStringW::FromUtf8(r.path);
  KRV_TRACE_INFO(m_portId, "m_physicalPortName:%@", m_physicalPortName);
  return true;
}

bool CPortUsb::OpenPort() {
  KRV_TRACE_INFO(m_portId, "+");
  CPortInterface::OpenPort();
  // No printer matched at creation: look again now.
  if (m_physicalPortName.IsEmpty()) ResolvePath();
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    if (!OpenPortUSB()) return false;
    m_open = true;
    m_powerState = kPowerOnline;
  }
  {
    std::lock_guard<std::mutex> lock(m_reportMutex);
    m_lastReported = kPowerOnline;
  }
  m_bOfflineToFire = false;
  m_watchId = m_observer->Register(m_physicalPortName.ToUtf8(), true,
                                   [this](bool present) { return ChangeConnectState(present); });
  StartReadThread();
  CheckConnectionMode();
  KRV_TRACE_INFO(m_portId, "-Success");
  return true;
}

void CPortUsb::ClosePort() {
  // Wake, join, close: no thread uses the descriptor when its number is given back.
  m_open = false;
  if (m_watchId != 0) {
    m_observer->Unregister(m_watchId);  // waits for a callback in flight
    m_watchId = 0;
  }
  KRV_TRACE_INFO(m_portId, "CancelIo");
  CPortInterface::ClosePort();  // wakes (WakeIo), stops and joins the read thread, drops the parser
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_device->Close();
    m_node.clear();
  }
  m_powerState = kPowerUnknown;
  KRV_TRACE_INFO(m_portId, "-Success");
}

// Observer thread: the printer's path appeared or disappeared.
bool CPortUsb::ChangeConnectState(bool present) {
  std::unique_lock<std::mutex> lock(m_stateMutex);
  if (!m_open.load()) return true;  // a closed port is never reopened from here
  const bool online = m_powerState.load() == kPowerOnline;
  if (present == online) return true;
  if (!present) {
    KRV_TRACE_INFO(m_portId, "********************************** usb disconnect");
    m_device->Wake();
    m_device->Close();
    m_node.clear();
    m_powerState = kPowerOffline;
    lock.unlock();
    ReportPower(false);
    return true;
  }
  KRV_TRACE_INFO(m_portId, "**********************************  usb connect");
  if (!OpenPortUSB()) return false;  // offered again at the next scan
  m_bOfflineToFire = false;
  m_powerState = kPowerOnline;
  lock.unlock();
  ReportPower(true);
  return true;
}

// Each change of the power state reaches the receivers once, whoever notices it.
// A report that comes late (the printer is already back, or gone again) is dropped.
void CPortUsb::ReportPower(bool online) {
  std::lock_guard<std::mutex> lock(m_reportMutex);
  int state = online ? kPowerOnline : kPowerOffline;
  if (m_lastReported == state || m_powerState.load() != state) return;
  m_lastReported = state;
  KRV_TRACE_INFO(m_portId, "USB Power Status Changed : %d", state);
  FirePowerStatus(online);
}
