// OposWrappers.h — the setup program's view of the four control objects it tests devices
// through: COPOSPOSPrinter, COPOSCashDrawer, COPOSLineDisplay, COPOSMSR.
//
// A wrapper is bound to one control object's IDispatch (COposControl::GetIDispatch of the
// control the dialog owns) and makes each operation one IDispatch::Invoke with the control
// object's fixed dispatch identifier: Open 37, ClaimDevice 32, DeviceEnabled 17 (get and put),
// CheckHealth 31, ReleaseDevice 38, Close 35; property 20 (PowerNotify, put) for the printer,
// the display and the card reader; 105 (ErrorString, get) and 106 (FlagWhenIdle, put) for the
// printer. Every operation says whether its Invoke succeeded: a method gives its OPOS result
// code, or nothing when the call itself failed (no control object, an exception, a result of
// the wrong type).
//
// Threading: a wrapper is used on the thread of the dialog that owns it; the control object
// forwards the calls to its apartment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Dispatch.h"

namespace krv::setup {

class COPOSControlWrapper {
 public:
  explicit COPOSControlWrapper(IDispatch* control = nullptr) { Bind(control); }
  virtual ~COPOSControlWrapper() = default;
  COPOSControlWrapper(const COPOSControlWrapper&) = delete;
  COPOSControlWrapper& operator=(const COPOSControlWrapper&) = delete;

  // Binds to a control object (a new reference is taken); null unbinds.
  void Bind(IDispatch* control);
  IDispatch* Control() const { return m_control.Get(); }

  std::optional<LONG> Open(std::u16string_view deviceName);
  std::optional<LONG> ClaimDevice(LONG timeoutMs);
  std::optional<bool> GetDeviceEnabled();
  bool SetDeviceEnabled(bool enabled);
  std::optional<LONG> CheckHealth(LONG level);
  std::optional<LONG> ReleaseDevice();
  std::optional<LONG> Close();

 protected:
  std::optional<LONG> CallMethod(DISPID id, std::vector<CVariant> args);
  bool PutProperty(DISPID id, const CVariant& value);
  std::optional<CVariant> GetProperty(DISPID id);

 private:
  CDispatchDriver m_control;
};

class COPOSPOSPrinter : public COPOSControlWrapper {
 public:
  using COPOSControlWrapper::COPOSControlWrapper;
  bool SetPowerNotify(LONG value);           // property 20
  std::optional<std::u16string> GetErrorString();  // property 105
  bool SetFlagWhenIdle(bool value);          // property 106
};

class COPOSCashDrawer : public COPOSControlWrapper {
 public:
  using COPOSControlWrapper::COPOSControlWrapper;
};

class COPOSLineDisplay : public COPOSControlWrapper {
 public:
  using COPOSControlWrapper::COPOSControlWrapper;
  bool SetPowerNotify(LONG value);  // property 20
};

class COPOSMSR : public COPOSControlWrapper {
 public:
  using COPOSControlWrapper::COPOSControlWrapper;
  bool SetPowerNotify(LONG value);  // property 20
};

}  // namespace krv::setup
