// DriverHelper.h — moving system printer queues off a serial or parallel port while a service
// owns the port. There are no such queues to move here: both calls log and succeed.
//
// Threading: any thread.
#pragma once

#include "common/XString.h"

class CDriverHelper {
 public:
  static CDriverHelper& Instance();
  bool MoveDriverPort(int portId, const XStringW& physicalPortName);
  bool RestoreDriverPort(int portId, const XStringW& physicalPortName);

 private:
  CDriverHelper() = default;
};
