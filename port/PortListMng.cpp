#include "port/PortListMng.h"

#include <algorithm>

#include "common/KRVLog.h"
#include "port/DriverHelper.h"
#include "port/PortInterface.h"
#include "port/PortCom.h"
#include "port/PortLpt.h"
#include "port/PortNet.h"
#include "port/PortUsb.h"

namespace {

std::mutex g_instanceMutex;  // guards g_instance
std::shared_ptr<CPortListMng> g_instance;

const char* KindName(uint32_t portType) {
  switch (portType) {
    case kPortWiPRN: return "WiPRN";
    case kPortNetPRN: return "NetPRN";
    case kPortBtPRN: return "BtPRN";
    case kPortBlePRN: return "BlePRN";
    case kPortUsbPRN: return "UsbPRN";
    case kPortComPRN: return "ComPRN";
    case kPortLptPRN: return "LptPRN";
    default: return "PRN";
  }
}

// "PortNet", "PortCom", "PortUsb", "PortLpt", or "Port" when kind and description do not fit.
const char* LogName(uint32_t portType, const XStringW& portName) {
  switch (portType) {
    case kPortWiPRN:
    case kPortNetPRN:
      return "PortNet";
    case kPortBtPRN:
    case kPortComPRN:
      return portName.Find(u"COM") >= 0 ? "PortCom" : "Port";
    case kPortUsbPRN:
      return "PortUsb";
    case kPortLptPRN:
      return portName.Find(u"LPT") >= 0 ? "PortLpt" : "Port";
    default:
      return "Port";
  }
}

bool IsNetworkKind(uint32_t portType) { return portType == kPortWiPRN || portType == kPortNetPRN; }

// Whether a listed port is the physical port a description names: network ports by address
// and TCP port ("10.0.0.5" and "10.0.0.5:9100" are one printer, "10.0.0.5:9101" another),
// all others by their description.
bool SamePort(const CPortInterface& port, uint32_t portType, const XStringW& portName) {
  if (IsNetworkKind(portType) && IsNetworkKind(port.GetPortType())) {
    XStringW key = CPortNet::EndpointKey(portName);
    if (!key.IsEmpty()) return key == CPortNet::EndpointKey(port.GetPortName());
  }
  return port.GetPortName() == portName;
}

bool MovesDriverPort(const CPortInterface& port) {
  const XStringW& name = port.GetPortName();
  return (port.GetMoveDriverPort() && name.StartsWith(u"COM")) || name.StartsWith(u"LPT");
}

}  // namespace

std::shared_ptr<CPortListMng> CPortListMng::Instance() {
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  if (!g_instance) g_instance = std::make_shared<CPortListMng>();
  return g_instance;
}

void CPortListMng::ReleaseIfEmpty() {
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  if (g_instance && g_instance->GetPortCount() == 0) g_instance.reset();
}

CPortListMng::CPortListMng() = default;

CPortListMng::~CPortListMng() {
  std::vector<std::shared_ptr<CPortInterface>> ports;
  {
    std::lock_guard<std::mutex> lock(m_listMutex);
    ports.swap(m_ports);
  }
  for (auto& port : ports) {
    port->ClosePort();
    krvtrace::RemoveChannel(port->GetPortId() + krvtrace::kBinaryChannelOffset);
    krvtrace::RemoveChannel(port->GetPortId());
  }
}

int CPortListMng::GetPortCount() const {
  std::lock_guard<std::mutex> lock(m_listMutex);
  return static_cast<int>(m_ports.size());
}

std::shared_ptr<CPortInterface> CPortListMng::Find(int portId) const {
  std::lock_guard<std::mutex> lock(m_listMutex);
  for (const auto& port : m_ports) {
    if (port->GetPortId() == portId) return port;
  }
  return nullptr;
}

std::shared_ptr<CPortInterface> CPortListMng::FindLogged(int portId, const char* operation) const {
  std::shared_ptr<CPortInterface> port = Find(portId);
  if (!port) KRV_TRACE_ERROR(krvtrace::kGeneralChannel, "%s : pPortInterface is NULL", operation);
  return port;
}

void CPortListMng::SetTraceLevel(int level) {
  std::lock_guard<std::mutex> lock(m_listMutex);
  m_traceLevel = std::clamp(level, 0, 2);
}

void CPortListMng::SetBinaryTrace(bool on) {
  std::lock_guard<std::mutex> lock(m_listMutex);
  m_bBinaryTrace = on;
}

void CPortListMng::SetEncryptedLog(bool on) {
  std::lock_guard<std::mutex> lock(m_listMutex);
  m_bEncryptedLog = on;
}

void CPortListMng::SetLogFolder(const XStringW& folder) {
  std::lock_guard<std::mutex> lock(m_listMutex);
  m_logFolder = folder;
}

int CPortListMng::Create(uint32_t portType, const XStringW& portName, int deviceType) {
  if (portName.IsEmpty()) {
    KRV_TRACE_ERROR(krvtrace::kGeneralChannel, "strPort is empty or invalid string.");
    return 0;
  }
  bool binaryMarker = krvtrace::MarkerExists("trace.bin");
  std::unique_lock<std::mutex> lock(m_listMutex);

  for (auto& port : m_ports) {
    if (SamePort(*port, portType, portName)) {
      ++port->m_refCount;
      if (port->GetPhysicalPortName().IsEmpty()) port->CreateDeviceOption(portType, portName);
      int id = port->GetPortId();
      KRV_TRACE_INFO(id, "+<portType : %d, portName : %@, deviceType : %d>", portType, portName, deviceType);
      KRV_TRACE_INFO(id, "-existing id used <%d>", id);
      return id;
    }
  }

  const char* logName = LogName(portType, portName);
  if (XStringA(logName) == "Port") {
    KRV_TRACE_ERROR(krvtrace::kGeneralChannel, "strPort is empty or invalid string.");
    return 0;
  }
  std::shared_ptr<CPortInterface> port;
  switch (portType) {
    case kPortWiPRN:
    case kPortNetPRN:
      port = std::make_shared<CPortNet>(portType);
      break;
    case kPortBtPRN:
    case kPortComPRN:
      port = std::make_shared<CPortCom>(portType);
      break;
    case kPortLptPRN:
      port = std::make_shared<CPortLpt>(portType);
      break;
    case kPortUsbPRN:
      port = std::make_shared<CPortUsb>(portType);
      break;
    default:
      KRV_TRACE_ERROR(krvtrace::kGeneralChannel, "pPortInterface is NULL");
      return 0;
  }
  int id = m_nextPortId++;
  int level = m_traceLevel;
  if (level > 0) {
    if (krvtrace::MarkerExists("trace.txt")) level = std::min(level + 1, 2);
    krvtrace::RegisterChannel(id, level, XStringW::FromUtf8(logName), m_logFolder);
  }
  KRV_TRACE_INFO(id, "+<portType : %d, portName : %@, deviceType : %d>", portType, portName, deviceType);
  port->m_refCount = 1;
  port->SetPortName(portName);
  port->SetPortId(id);
  port->CreateDeviceOption(portType, portName);  // a rejected description still leaves the port listed
  port->m_openCount = 0;
  port->m_bBinaryTrace = !m_bEncryptedLog && (m_bBinaryTrace || binaryMarker);
  m_ports.insert(m_ports.begin(), port);
  KRV_TRACE_INFO(id, "- new created id : %d", id);
  return id;
}

int CPortListMng::Remove(int portId, int deviceId) {
  std::shared_ptr<CPortInterface> port = FindLogged(portId, "Remove");
  if (!port) return 0;
  std::unique_lock<std::mutex> openLock(port->m_openMutex);
  std::unique_lock<std::mutex> lock(m_listMutex);
  if (port->m_refCount > 1) {
    int remain = --port->m_refCount;
    KRV_TRACE_INFO(portId, "-<deviceId=%d> : partial remove. remain port count:%d", deviceId, remain);
    return remain;
  }
  port->m_refCount = 0;
  m_ports.erase(std::remove(m_ports.begin(), m_ports.end(), port), m_ports.end());
  lock.unlock();
  KRV_TRACE_INFO(portId, "All Remove. delete port.");
  if (port->m_openCount > 0 || port->IsOpen()) {
    // Callers close before they remove; a port still open is closed here so nothing of it runs on.
    port->ClosePort();
    port->m_openCount = 0;
  }
  openLock.unlock();
  krvtrace::RemoveChannel(portId + krvtrace::kBinaryChannelOffset);
  krvtrace::RemoveChannel(portId);
  return 0;
}

int CPortListMng::OpenPort(int portId, int deviceId) {
  std::shared_ptr<CPortInterface> port = FindLogged(portId, "OpenPort");
  if (!port) return 0;
  std::lock_guard<std::mutex> openLock(port->m_openMutex);
  KRV_TRACE_INFO(portId, "+(portId : %d, deviceId : %d)", portId, deviceId);
  if (port->m_openCount >= 1) {
    int count = ++port->m_openCount;
    port->SetUseDevice(deviceId, true);
    KRV_TRACE_INFO(portId, "- already opend port : %d", count);
    return count;
  }
  bool moved = false;
  if (MovesDriverPort(*port)) moved = CDriverHelper::Instance().MoveDriverPort(portId, port->GetPhysicalPortName());
  bool ok = port->OpenPort() && port->IsConnected();
  if (ok) {
    port->m_openCount = 1;
    port->SetUseDevice(deviceId, true);
    bool binary;
    int level;
    {
      std::lock_guard<std::mutex> lock(m_listMutex);
      binary = port->m_bBinaryTrace;
      level = m_traceLevel;
    }
    if (binary) {
      std::lock_guard<std::mutex> lock(m_listMutex);
      krvtrace::RegisterChannel(portId + krvtrace::kBinaryChannelOffset, level > 0 ? level : 1,
                                XStringW::FromUtf8(KindName(port->GetPortType())), m_logFolder);
    }
    KRV_TRACE_INFO(portId, "-success portId : %d, deviceId : %d)", portId, deviceId);
    return 1;
  }
  port->ClosePort();
  if (moved) CDriverHelper::Instance().RestoreDriverPort(portId, port->GetPhysicalPortName());
  KRV_TRACE_ERROR(portId, "- fail portId : %d, deviceId : %d)", portId, deviceId);
  return 0;
}

int CPortListMng::ClosePort(int portId, int deviceId) {
  std::shared_ptr<CPortInterface> port = FindLogged(portId, "ClosePort");
  if (!port) return -1;
  std::lock_guard<std::mutex> openLock(port->m_openMutex);
  KRV_TRACE_INFO(portId, "+<portId : %d, deviceId : %d>", portId, deviceId);
  port->SetUseDevice(deviceId, false);
  if (port->m_openCount > 1) {
    int remain = --port->m_openCount;
    KRV_TRACE_INFO(portId, "-success, but use port another device : %d", remain);
    return remain;
  }
  port->ClosePort();
  port->m_openCount = 0;
  if (MovesDriverPort(*port)) CDriverHelper::Instance().RestoreDriverPort(portId, port->GetPhysicalPortName());
  KRV_TRACE_INFO(portId, "- success <portId : %d, deviceId : %d>", portId, deviceId);
  krvtrace::RemoveChannel(portId + krvtrace::kBinaryChannelOffset);
  return 0;
}

uint32_t CPortListMng::Read(int portId, CKRVQueue& queue, uint32_t requested, uint32_t timeoutMs, int deviceId) {
  std::shared_ptr<CPortInterface> port = FindLogged(portId, "Read");
  if (!port) return 0;
  uint32_t n = port->Read(queue, timeoutMs, requested, deviceId);
  KRV_TRACE_DEBUG(portId, "-<portId : %d, deviceId : %d, request : %d, ret : %d>", portId, deviceId, requested, n);
  return n;
}

uint32_t CPortListMng::Read(int portId, int deviceId, uint8_t* buffer, uint32_t requested, uint32_t timeoutMs) {
  std::shared_ptr<CPortInterface> port = FindLogged(portId, "Read");
  if (!port) return 0;
  uint32_t n = port->Read(buffer, requested, timeoutMs, deviceId);
  KRV_TRACE_DEBUG(portId, "-<portId : %d, deviceId : %d, request : %d, ret : %d>", portId, deviceId, requested, n);
  return n;
}

uint32_t CPortListMng::ReadAvailable(int portId, int deviceId) {
  std::shared_ptr<CPortInterface> port = FindLogged(portId, "ReadAvailable");
  if (!port) return 0;
  uint32_t n = port->GetUseReadThread() ? port->DataAvailable(deviceId) : port->ReadPortAvailable();
  KRV_TRACE_DEBUG(portId, "-<portId : %d, Available : %d>", portId, n);
  return n;
}

uint32_t CPortListMng::Write(int portId, const uint8_t* data, uint32_t length) {
  std::shared_ptr<CPortInterface> port = FindLogged(portId, "Write");
  if (!port) return 0;
  uint32_t n = port->Write(data, length);
  if (n != length) KRV_TRACE_ERROR(portId, "-<portId : %d, (%d/%d)>", portId, n, length);
  return n;
}

void CPortListMng::WriteLock(int portId, bool locked) {
  std::shared_ptr<CPortInterface> port = FindLogged(portId, "WriteLock");
  if (!port) return;
  port->WriteLock(locked);
  KRV_TRACE_DEBUG(portId, "-<isWriteLock : %d, portId : %d>", locked ? 1 : 0, portId);
}

void CPortListMng::Clear(int portId, int deviceId) {
  std::shared_ptr<CPortInterface> port = FindLogged(portId, "Clear");
  if (!port) return;
  port->ClearData(deviceId);
  KRV_TRACE_DEBUG(portId, "-<portId : %d, deviceId : %d>", portId, deviceId);
}

bool CPortListMng::IsConnected(int portId) {
  std::shared_ptr<CPortInterface> port = FindLogged(portId, "IsConnected");
  if (!port) return false;
  bool connected = port->IsConnected();
  KRV_TRACE_DEBUG(portId, "-<portId : %d, isConnected : %d>", portId, connected ? 1 : 0);
  return connected;
}

bool CPortListMng::ExistPortId(int portId) { return Find(portId) != nullptr; }

bool CPortListMng::GetUseReadThread(int portId) {
  std::shared_ptr<CPortInterface> port = FindLogged(portId, "GetUseReadThread");
  return port && port->GetUseReadThread();
}

void CPortListMng::SetAsbMode(int portId, bool enabled, int deviceId, KRVStatusReceiver receiver, void* context) {
  std::shared_ptr<CPortInterface> port = FindLogged(portId, "SetAsbMode");
  if (!port) return;
  std::shared_ptr<CKRVParser> parser = port->GetParser();
  if (parser) parser->SetASB(enabled, deviceId, receiver, context);
  KRV_TRACE_INFO(portId, "-<enabled : %d, portId : %d, deviceId : %d>", enabled ? 1 : 0, portId, deviceId);
}

bool CPortListMng::SetDataReceiver(int portId, int deviceId, KRVDataReceiverCtx receiver, void* context) {
  std::shared_ptr<CPortInterface> port = FindLogged(portId, "SetDataReceiver");
  if (!port || !port->GetUseReadThread()) return false;
  std::shared_ptr<CKRVParser> parser = port->GetParser();
  bool ok = parser && parser->SetDataReceiver(deviceId, receiver, context);
  KRV_TRACE_INFO(portId, "-<portId : %d, deviceId : %d>", portId, deviceId);
  return ok;
}

void CPortListMng::SetPowerStatusReceiver(int portId, int deviceId, KRVPowerStatusReceiverCtx receiver, void* context) {
  std::shared_ptr<CPortInterface> port = FindLogged(portId, "SetPowerStatusReceiver");
  if (!port) return;
  std::shared_ptr<CKRVParser> parser = port->GetParser();
  if (parser) parser->SetPowerStatusReceiver(deviceId, receiver, context);
  KRV_TRACE_INFO(portId, "-<portId : %d, deviceId : %d>", portId, deviceId);
}

void CPortListMng::SetSerialOption(int portId, uint32_t value) {
  std::shared_ptr<CPortInterface> port = FindLogged(portId, "SetSerialOption");
  if (port) port->SetSerialOption(value);
}

void CPortListMng::SetFlowControl(int portId, uint32_t mode) {
  std::shared_ptr<CPortInterface> port = FindLogged(portId, "SetFlowControl");
  if (port) port->SetFlowControl(mode);
}

void CPortListMng::SetNetworkConnectionTimeout(int portId, uint32_t connectTimeout, uint32_t pingTimeout,
                                               uint32_t pingCount) {
  std::shared_ptr<CPortInterface> port = FindLogged(portId, "SetNetworkConnectionTimeout");
  if (!port) return;
  port->SetNetworkConnectionTimeout(connectTimeout, pingTimeout, pingCount);
  KRV_TRACE_INFO(portId, "-<connectTimeout : %d, pingTimeout : %d, pingCount : %d>", connectTimeout, pingTimeout,
                 pingCount);
}

void CPortListMng::SetNetworkReadTimeout(int portId, uint32_t readTimeout) {
  std::shared_ptr<CPortInterface> port = FindLogged(portId, "SetNetworkReadTimeout");
  if (!port) return;
  port->SetNetworkReadTimeout(readTimeout);
  KRV_TRACE_INFO(portId, "-<readTimeout : %d>", readTimeout);
}

void CPortListMng::SetNetworkWriteTimeout(int portId, uint32_t writeWait, uint32_t wouldBlockTimeout) {
  std::shared_ptr<CPortInterface> port = FindLogged(portId, "SetNetworkWriteTimeout");
  if (!port) return;
  port->SetNetworkWriteTimeout(writeWait, wouldBlockTimeout);
  KRV_TRACE_INFO(portId, "-<writeWait : %d, wouldBlockTimeout : %d>", writeWait, wouldBlockTimeout);
}

void CPortListMng::SetPingCheck(int portId, bool on) {
  std::shared_ptr<CPortInterface> port = FindLogged(portId, "SetPingCheck");
  if (port) port->SetPingCheck(on ? 1 : 0);
}

void CPortListMng::SetParserKind(int portId, int kind) {
  std::shared_ptr<CPortInterface> port = FindLogged(portId, "SetParserKind");
  if (port) port->SetParserKind(kind);
}

void CPortListMng::SetSleepAfterWrite(int portId, uint32_t ms) {
  std::shared_ptr<CPortInterface> port = FindLogged(portId, "SetSleepAfterWrite");
  if (port) port->SetSleepAfterWrite(ms);
}
