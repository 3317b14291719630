#include "port/DriverHelper.h"

#include "common/KRVLog.h"

CDriverHelper& CDriverHelper::Instance() {
  static CDriverHelper helper;
  return helper;
}

bool CDriverHelper::MoveDriverPort(int portId, const XStringW& physicalPortName) {
  KRV_TRACE_INFO(portId, "moveDriverPort : no printer queues to move for %@", physicalPortName);
  return true;
}

bool CDriverHelper::RestoreDriverPort(int portId, const XStringW& physicalPortName) {
  KRV_TRACE_INFO(portId, "restoreDriverPort : no printer queues to restore for %@", physicalPortName);
  return true;
}
