// OposWrappers.cpp — see OposWrappers.h.
#include "setup/model/OposWrappers.h"

#include "control/OposProperties.h"
#include "platform/Bstr.h"

namespace krv::setup {

using namespace krv::opos;

void COPOSControlWrapper::Bind(IDispatch* control) {
  // The previous reference is released first, so rebinding drops the old control; a null control
  // leaves the wrapper unbound.
  m_control.ReleaseDispatch();
  if (control) m_control.AttachDispatch(control);
}

std::optional<LONG> COPOSControlWrapper::CallMethod(DISPID id, std::vector<CVariant> args) {
  // Unbound: no call is made.
  if (!m_control) return std::nullopt;
  CVariant result;
  if (FAILED(m_control.Invoke(id, DISPATCH_METHOD, args, &result))) return std::nullopt;
  // A result that is not already VT_I4 is coerced; one that cannot be coerced gives nullopt, like
  // a failed Invoke.
  if (result.vt != VT_I4 && FAILED(result.ChangeType(VT_I4))) return std::nullopt;
  return result.lVal;
}

bool COPOSControlWrapper::PutProperty(DISPID id, const CVariant& value) {
  if (!m_control) return false;
  return SUCCEEDED(m_control.SetProperty(id, value));
}

std::optional<CVariant> COPOSControlWrapper::GetProperty(DISPID id) {
  if (!m_control) return std::nullopt;
  CVariant result;
  // The value is returned as the control gives it, without coercion.
  if (FAILED(m_control.GetProperty(id, &result))) return std::nullopt;
  return result;
}

std::optional<LONG> COPOSControlWrapper::Open(std::u16string_view deviceName) {
  return CallMethod(DISPID_Open, {CVariant(deviceName)});
}

std::optional<LONG> COPOSControlWrapper::ClaimDevice(LONG timeoutMs) {
  // The timeout travels as a 32-bit integer argument.
  return CallMethod(DISPID_ClaimDevice, {CVariant(static_cast<int32_t>(timeoutMs))});
}

std::optional<bool> COPOSControlWrapper::GetDeviceEnabled() {
  std::optional<CVariant> v = GetProperty(DISPID_DeviceEnabled);
  // Coerced to VT_BOOL; any value other than VARIANT_FALSE reads as true.
  if (!v || (v->vt != VT_BOOL && FAILED(v->ChangeType(VT_BOOL)))) return std::nullopt;
  return v->boolVal != VARIANT_FALSE;
}

bool COPOSControlWrapper::SetDeviceEnabled(bool enabled) { return PutProperty(DISPID_DeviceEnabled, CVariant(enabled)); }

std::optional<LONG> COPOSControlWrapper::CheckHealth(LONG level) {
  return CallMethod(DISPID_CheckHealth, {CVariant(static_cast<int32_t>(level))});
}

// Takes no arguments, so an empty argument list is passed.
std::optional<LONG> COPOSControlWrapper::ReleaseDevice() { return CallMethod(DISPID_ReleaseDevice, {}); }

std::optional<LONG> COPOSControlWrapper::Close() { return CallMethod(DISPID_Close, {}); }

bool COPOSPOSPrinter::SetPowerNotify(LONG value) {
  return PutProperty(DISPID_PowerNotify, CVariant(static_cast<int32_t>(value)));
}

std::optional<std::u16string> COPOSPOSPrinter::GetErrorString() {
  std::optional<CVariant> v = GetProperty(DISPID_PtrErrorString);
  // Coerced to BSTR before conversion; a failed coercion gives nullopt.
  if (!v || (v->vt != VT_BSTR && FAILED(v->ChangeType(VT_BSTR)))) return std::nullopt;
  return BstrToU16(v->bstrVal);
}

bool COPOSPOSPrinter::SetFlagWhenIdle(bool value) { return PutProperty(DISPID_PtrFlagWhenIdle, CVariant(value)); }

bool COPOSLineDisplay::SetPowerNotify(LONG value) {
  return PutProperty(DISPID_PowerNotify, CVariant(static_cast<int32_t>(value)));
}

bool COPOSMSR::SetPowerNotify(LONG value) {
  return PutProperty(DISPID_PowerNotify, CVariant(static_cast<int32_t>(value)));
}

}  // namespace krv::setup
