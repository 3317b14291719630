#include "port/PortUnsupported.h"

#include "common/KRVLog.h"

CPortUnsupported::CPortUnsupported(uint32_t portType) : CPortInterface(portType) {
  m_bUseReadThread = false;
  m_readInterval = portType == kPortLptPRN ? 300 : 100;
}

bool CPortUnsupported::CreateDeviceOption(uint32_t portType, const XStringW& portName) {
  m_physicalPortName = portName;
  return true;
}

bool CPortUnsupported::OpenPort() {
  KRV_TRACE_ERROR(m_portId, "not supported : portType=%d, %@", m_portType, m_portName);
  return false;
}
