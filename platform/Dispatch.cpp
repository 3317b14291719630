// Dispatch.cpp — name folding, argument helpers and the calling side of IDispatch.
#include "platform/Dispatch.h"

namespace krv {

namespace {
char16_t Fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }
}  // namespace

bool DispNameEquals(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

std::u16string DispNameKey(std::u16string_view name) {
  std::u16string k(name);
  for (auto& c : k) c = Fold(c);
  return k;
}

const VARIANT& DispDeref(const VARIANT& v) {
  if (v.vt == (VT_BYREF | VT_VARIANT) && v.pvarVal) return *v.pvarVal;
  return v;
}

HRESULT DispArg<IDispatch*>::Load(VARIANT& v) {
  const VARIANT& d = DispDeref(v);
  switch (d.vt) {
    case VT_EMPTY:
    case VT_NULL: value = nullptr; return S_OK;
    case VT_DISPATCH: value = d.pdispVal; return S_OK;
    case VT_BYREF | VT_DISPATCH: value = d.byref ? *static_cast<IDispatch**>(d.byref) : nullptr; return S_OK;
    case VT_UNKNOWN:
      value = nullptr;
      if (!d.punkVal) return S_OK;
      if (FAILED(QueryInterfaceAs<IDispatch>(d.punkVal, &held))) return DISP_E_TYPEMISMATCH;
      value = held.Get();
      return S_OK;
    default: return DISP_E_TYPEMISMATCH;
  }
}

}  // namespace krv

void CDispatchDriver::AttachDispatch(IDispatch* d, bool addRef) {
  if (d && addRef) d->AddRef();
  ReleaseDispatch();
  m_disp = d;
}

IDispatch* CDispatchDriver::DetachDispatch() {
  IDispatch* d = m_disp;
  m_disp = nullptr;
  return d;
}

void CDispatchDriver::ReleaseDispatch() {
  if (m_disp) {
    IDispatch* d = m_disp;
    m_disp = nullptr;
    d->Release();
  }
}

DISPID CDispatchDriver::GetIdOfName(std::u16string_view name) const {
  if (!m_disp) return DISPID_UNKNOWN;
  std::u16string n(name);
  const OLECHAR* names[1] = {n.c_str()};
  DISPID id = DISPID_UNKNOWN;
  if (FAILED(m_disp->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id))) return DISPID_UNKNOWN;
  return id;
}

HRESULT CDispatchDriver::Invoke(DISPID id, WORD flags, std::vector<CVariant>& args, VARIANT* result) const {
  if (!m_disp) return E_POINTER;
  // DISPPARAMS take the last argument first. The reversed array is a shallow view of args
  // (same BSTRs and by-reference pointers): the callee's write-backs land in the caller's storage.
  std::vector<VARIANT> rev(args.size());
  for (size_t i = 0; i < args.size(); ++i) rev[args.size() - 1 - i] = args[i];
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS p{rev.empty() ? nullptr : rev.data(), nullptr, static_cast<UINT>(rev.size()), 0};
  if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
    p.rgdispidNamedArgs = &named;
    p.cNamedArgs = 1;
  }
  if (result) VariantClear(result);
  UINT argErr = 0;
  HRESULT hr = m_disp->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &p, result, nullptr, &argErr);
  // A callee that changes a by-value argument in place (it may, e.g. VariantChangeType on it)
  // leaves its new contents in rev; give them back to args so they are freed exactly once.
  for (size_t i = 0; i < args.size(); ++i) static_cast<VARIANT&>(args[i]) = rev[args.size() - 1 - i];
  return hr;
}

HRESULT CDispatchDriver::CallByName(std::u16string_view name, std::vector<CVariant> args, VARIANT* result) const {
  const DISPID id = GetIdOfName(name);
  if (id == DISPID_UNKNOWN) return DISP_E_UNKNOWNNAME;
  return Invoke(id, DISPATCH_METHOD, args, result);
}

HRESULT CDispatchDriver::GetProperty(DISPID id, VARIANT* result) const {
  std::vector<CVariant> none;
  return Invoke(id, DISPATCH_PROPERTYGET, none, result);
}

HRESULT CDispatchDriver::SetProperty(DISPID id, const VARIANT& value) const {
  std::vector<CVariant> one;
  one.emplace_back(value);
  return Invoke(id, DISPATCH_PROPERTYPUT, one, nullptr);
}
