// RefusingService.cpp — a small service object for the device-test tests: it opens and claims,
// but refuses DeviceEnabled (ResultCode 111), so the setup's test must stop before the health
// check. Every call is appended to "$OPOS_ROOT/refusing-service.log".
#include <fstream>
#include <string>

#include "platform/Bstr.h"
#include "platform/ComServer.h"
#include "platform/Dispatch.h"
#include "platform/Registry.h"

namespace {

// kFailure is stored when DeviceEnabled is set on a claimed device, and kNotClaimed when it is set
// before ClaimDevice.
constexpr LONG kFailure = 111, kNotClaimed = 103;

class CRefusingService : public CDispatchImpl<CRefusingService> {
 public:
  // The table is built once, on first call, in a function-local static and maps each exposed
  // method name to its member function.
  static const CDispatchTable<CRefusingService>& DispatchTable() {
    static const CDispatchTable<CRefusingService> table = [] {
      CDispatchTable<CRefusingService> t(1);
      t.Method(u"GetPropertyNumber", &CRefusingService::GetPropertyNumber)
          .Method(u"SetPropertyNumber", &CRefusingService::SetPropertyNumber)
          .Method(u"GetPropertyString", &CRefusingService::GetPropertyString)
          .Method(u"SetPropertyString", &CRefusingService::SetPropertyString)
          .Method(u"OpenService", &CRefusingService::OpenService)
          .Method(u"Close", &CRefusingService::Close)
          .Method(u"ClaimDevice", &CRefusingService::ClaimDevice)
          .Method(u"ReleaseDevice", &CRefusingService::ReleaseDevice)
          .Method(u"CheckHealth", &CRefusingService::CheckHealth);
      return t;
    }();
    return table;
  }

  // Each lifecycle call succeeds, appends its name to the log and resets m_rc to 0 through Note.
  LONG OpenService(BSTR, BSTR, IDispatch*) { return Note("OpenService", 0); }
  LONG Close() { return Note("Close", 0); }
  LONG ClaimDevice(LONG) {
    m_claimed = true;
    return Note("ClaimDevice", 0);
  }
  LONG ReleaseDevice() {
    m_claimed = false;
    return Note("ReleaseDevice", 0);
  }
  LONG CheckHealth(LONG) { return Note("CheckHealth", 0); }
  // Index 1 reads the claim flag as 0 or 1, and index 6 reads the m_rc left by the most recent
  // call. Any index not listed reads 0.
  LONG GetPropertyNumber(LONG index) {
    switch (index) {
      case 1: return m_claimed;
      case 3: return 0;  // DeviceEnabled never becomes true
      case 6: return m_rc;
      case 8: return 1014001;
      default: return 0;
    }
  }
  // Setting index 3 always fails whatever the value: after ClaimDevice it stores 111, before it
  // 103, and logs e.g. "SetDeviceEnabled 1" for a value of 1. Every other index just clears m_rc.
  void SetPropertyNumber(LONG index, LONG value) {
    if (index == 3) {
      m_rc = m_claimed ? kFailure : kNotClaimed;
      Note("SetDeviceEnabled " + std::to_string(value), m_rc);
      return;
    }
    m_rc = 0;
  }
  BSTR GetPropertyString(LONG) { return krv::BstrFrom(u""); }
  void SetPropertyString(LONG, BSTR) { m_rc = 0; }

 private:
  // The log is reopened in append mode on every call, so entries pile up in order. Note returns rc
  // after storing it, so a call's return value and a later read of index 6 agree.
  LONG Note(const std::string& what, LONG rc) {
    std::ofstream(krv::ConfigRoot() + "/refusing-service.log", std::ios::app) << what << "\n";
    return m_rc = rc;
  }
  bool m_claimed = false;
  LONG m_rc = 0;
};

constexpr CLSID kClsidRefusing = MakeGuid(0x2C6E91A4, 0x7B3D, 0x4F20, 0x8E, 0x51, 0x13, 0x9A, 0x64, 0x0D, 0x22, 0x01);

// This one-entry array is what all four exported functions below register, unregister and create
// objects from.
const krv::ComClassInfo kClasses[] = {
    {kClsidRefusing, u"KrvTest.RefusingService.1", u"Service object that refuses to enable",
     &krv::CreateObject<CRefusingService>},
};

}  // namespace

KRV_COM_EXPORT HRESULT DllGetClassObject(REFCLSID c, REFIID i, void** p) {
  return krv::ServerGetClassObject(kClasses, c, i, p);
}
KRV_COM_EXPORT HRESULT DllCanUnloadNow() { return krv::ServerCanUnloadNow(); }
KRV_COM_EXPORT HRESULT DllRegisterServer() { return krv::ServerRegister(kClasses); }
KRV_COM_EXPORT HRESULT DllUnregisterServer() { return krv::ServerUnregister(kClasses); }
