// Dispatch.h — IDispatch (late-bound calls by name) and the helpers to implement and call it.
//
//   IDispatch           GetIDsOfNames (case-insensitive) + Invoke with DISPPARAMS.
//   CDispatchTable<T>   a table of names → DISPIDs → handlers; typed member functions are bound
//                       directly and their arguments unpacked from the VARIANTs.
//   CDispatchImpl<T>    IUnknown + IDispatch for a class T that provides its table; every
//                       instance holds a module lock for its lifetime (ComServer.h).
//   CDispatchDriver     the caller's side: look up a name once, invoke with arguments in
//                       declaration order (reversed into DISPPARAMS here).
//
// DISPPARAMS carry the arguments in reverse order: rgvarg[0] is the LAST argument. A property
// put passes the new value as rgvarg[0] with one named argument, DISPID_PROPERTYPUT.
//
// Binding typed handlers. A table entry made from a member function
//     LONG CPOSPrinter::DirectIO(LONG command, LONG* pData, BSTR* pString)
// unpacks: LONG/int16_t/bool from VT_I4/VT_I2/VT_BOOL/VT_BSTR (converted as VariantChangeType
// does); BSTR (borrowed for the call) from VT_BSTR or any convertible value; IDispatch* from
// VT_DISPATCH/VT_UNKNOWN/VT_EMPTY; LONG* / BSTR* / VARIANT_BOOL* point straight into the caller's
// by-reference storage (VT_BYREF | VT_I4 ...), so what the handler writes is written back — a
// by-value argument in that place gets a temporary that is discarded; VARIANT* passes the
// argument as it came. The return value (LONG, int16_t, bool, BSTR — ownership passes to the
// caller —, or void) becomes the result VARIANT. A wrong argument count gives
// DISP_E_BADPARAMCOUNT, an unconvertible argument DISP_E_TYPEMISMATCH with *puArgErr set to its
// rgvarg index.
//
// Threading: a CDispatchTable is immutable once built (build it in a function-local static);
// reference counts are atomic; what a handler may do concurrently is the object's own business.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/Bstr.h"
#include "platform/ComBase.h"
#include "platform/Variant.h"

// ---- IDispatch ----
constexpr WORD DISPATCH_METHOD = 0x1;
constexpr WORD DISPATCH_PROPERTYGET = 0x2;
constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;
constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_VALUE = 0;
constexpr DISPID DISPID_PROPERTYPUT = -3;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;

struct DISPPARAMS {
  VARIANTARG* rgvarg;          // arguments, LAST argument first
  DISPID* rgdispidNamedArgs;   // ids of the named arguments (the first cNamedArgs of rgvarg)
  UINT cArgs;
  UINT cNamedArgs;
};

struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  void* pvReserved;
  void* pfnDeferredFillIn;
  HRESULT scode;
};

class IDispatch : public IUnknown {
 public:
  // Type information is not offered: *pctinfo = 0.
  virtual HRESULT GetTypeInfoCount(UINT* pctinfo) = 0;
  // Names compare without regard to case. Only rgszNames[0] (the member) is resolved; further
  // names (parameter names) give DISP_E_UNKNOWNNAME with DISPID_UNKNOWN in their slots.
  virtual HRESULT GetIDsOfNames(REFIID riid, const OLECHAR* const* rgszNames, UINT cNames, LCID lcid,
                                DISPID* rgDispId) = 0;
  virtual HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                         VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;

 protected:
  ~IDispatch() = default;
};
template <> struct KrvIidOf<IDispatch> { static constexpr const IID& value = IID_IDispatch; };

namespace krv {

// Case-insensitive name comparison used for dispatch names (ASCII letters fold).
bool DispNameEquals(std::u16string_view a, std::u16string_view b);
// The folded key used for lookups.
std::u16string DispNameKey(std::u16string_view name);

// One argument (by-reference VT_VARIANT resolved) as seen by a handler.
const VARIANT& DispDeref(const VARIANT& v);

// ---- argument unpacking for typed handlers ----
template <class A, class = void> struct DispArg;  // specialisations below

template <> struct DispArg<int32_t> {
  int32_t value = 0;
  HRESULT Load(VARIANT& v) {
    const VARIANT& d = DispDeref(v);
    if (d.vt == VT_I4) { value = d.lVal; return S_OK; }
    CVariant t; HRESULT hr = VariantChangeType(&t, &d, 0, VT_I4);
    if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
    value = t.lVal; return S_OK;
  }
  int32_t Get() { return value; }
};
template <> struct DispArg<int16_t> {
  int16_t value = 0;
  HRESULT Load(VARIANT& v) {
    CVariant t; HRESULT hr = VariantChangeType(&t, &DispDeref(v), 0, VT_I2);
    if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
    value = t.iVal; return S_OK;
  }
  int16_t Get() { return value; }
};
template <> struct DispArg<bool> {
  bool value = false;
  HRESULT Load(VARIANT& v) {
    CVariant t; HRESULT hr = VariantChangeType(&t, &DispDeref(v), 0, VT_BOOL);
    if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
    value = t.boolVal != VARIANT_FALSE; return S_OK;
  }
  bool Get() { return value; }
};
template <> struct DispArg<BSTR> {  // borrowed for the duration of the call
  BSTR value = nullptr;
  CVariant temp;
  HRESULT Load(VARIANT& v) {
    const VARIANT& d = DispDeref(v);
    if (d.vt == VT_BSTR) { value = d.bstrVal; return S_OK; }
    if (d.vt == (VT_BYREF | VT_BSTR)) { value = d.pbstrVal ? *d.pbstrVal : nullptr; return S_OK; }
    if (FAILED(VariantChangeType(&temp, &d, 0, VT_BSTR))) return DISP_E_TYPEMISMATCH;
    value = temp.bstrVal; return S_OK;
  }
  BSTR Get() { return value; }
};
template <> struct DispArg<const OLECHAR*> : DispArg<BSTR> {
  const OLECHAR* Get() { return value; }
};
template <> struct DispArg<IDispatch*> {  // borrowed
  IDispatch* value = nullptr;
  CComPtr<IDispatch> held;
  HRESULT Load(VARIANT& v);
  IDispatch* Get() { return value; }
};
template <> struct DispArg<int32_t*> {
  int32_t* ptr = nullptr;
  int32_t local = 0;
  HRESULT Load(VARIANT& v) {
    if (v.vt == (VT_BYREF | VT_I4)) { ptr = v.plVal; return ptr ? S_OK : E_POINTER; }
    const VARIANT& d = DispDeref(v);
    if (&d != &v && d.vt == (VT_BYREF | VT_I4)) { ptr = d.plVal; return ptr ? S_OK : E_POINTER; }
    if (&d != &v && d.vt == VT_I4) { ptr = const_cast<int32_t*>(&d.lVal); return S_OK; }
    DispArg<int32_t> a; if (FAILED(a.Load(v))) return DISP_E_TYPEMISMATCH;
    local = a.value; ptr = &local; return S_OK;
  }
  int32_t* Get() { return ptr; }
};
template <> struct DispArg<VARIANT_BOOL*> {
  VARIANT_BOOL* ptr = nullptr;
  VARIANT_BOOL local = 0;
  HRESULT Load(VARIANT& v) {
    if (v.vt == (VT_BYREF | VT_BOOL)) { ptr = v.pboolVal; return ptr ? S_OK : E_POINTER; }
    DispArg<bool> a; if (FAILED(a.Load(v))) return DISP_E_TYPEMISMATCH;
    local = a.value ? VARIANT_TRUE : VARIANT_FALSE; ptr = &local; return S_OK;
  }
  VARIANT_BOOL* Get() { return ptr; }
};
template <> struct DispArg<BSTR*> {
  BSTR* ptr = nullptr;
  CBstr local;
  HRESULT Load(VARIANT& v) {
    if (v.vt == (VT_BYREF | VT_BSTR)) { ptr = v.pbstrVal; return ptr ? S_OK : E_POINTER; }
    const VARIANT& d = DispDeref(v);
    if (&d != &v && d.vt == VT_BSTR) { ptr = const_cast<BSTR*>(&d.bstrVal); return S_OK; }
    DispArg<BSTR> a; if (FAILED(a.Load(v))) return DISP_E_TYPEMISMATCH;
    local = CBstr(std::u16string_view(a.value ? a.value : u"", SysStringLen(a.value)));
    ptr = &local; return S_OK;
  }
  BSTR* Get() { return ptr; }
};
template <> struct DispArg<VARIANT*> {
  VARIANT* ptr = nullptr;
  HRESULT Load(VARIANT& v) { ptr = &v; return S_OK; }
  VARIANT* Get() { return ptr; }
};
template <> struct DispArg<const VARIANT&> {
  const VARIANT* ptr = nullptr;
  HRESULT Load(VARIANT& v) { ptr = &DispDeref(v); return S_OK; }
  const VARIANT& Get() { return *ptr; }
};
template <> struct DispArg<std::u16string> {
  std::u16string value;
  HRESULT Load(VARIANT& v) {
    DispArg<BSTR> a; HRESULT hr = a.Load(v);
    if (FAILED(hr)) return hr;
    value = krv::BstrToU16(a.value); return S_OK;
  }
  std::u16string Get() { return value; }
};
template <> struct DispArg<const std::u16string&> : DispArg<std::u16string> {
  const std::u16string& Get() { return value; }
};

// ---- result packing ----
inline void DispStoreResult(VARIANT* r, int32_t v) { if (r) { VariantClear(r); r->vt = VT_I4; r->lVal = v; } }
inline void DispStoreResult(VARIANT* r, int16_t v) { if (r) { VariantClear(r); r->vt = VT_I2; r->iVal = v; } }
inline void DispStoreResult(VARIANT* r, bool v) {
  if (r) { VariantClear(r); r->vt = VT_BOOL; r->boolVal = v ? VARIANT_TRUE : VARIANT_FALSE; }
}
inline void DispStoreResult(VARIANT* r, BSTR v) {  // takes ownership of v
  if (r) { VariantClear(r); r->vt = VT_BSTR; r->bstrVal = v; } else { SysFreeString(v); }
}
inline void DispStoreResult(VARIANT* r, const std::u16string& v) { DispStoreResult(r, krv::BstrFrom(v)); }

template <class... A, size_t... I>
HRESULT DispLoadArgs(std::tuple<DispArg<A>...>& args, DISPPARAMS* p, UINT* puArgErr, std::index_sequence<I...>) {
  HRESULT hr = S_OK;
  const UINT n = sizeof...(A);
  // Declaration-order argument I sits at rgvarg[n - 1 - I].
  ((SUCCEEDED(hr) ? (hr = std::get<I>(args).Load(p->rgvarg[n - 1 - I]),
                     (FAILED(hr) && puArgErr ? (*puArgErr = n - 1 - I, 0) : 0))
                  : 0),
   ...);
  return hr;
}

}  // namespace krv

// A handler sees the object, the call's flags, the raw DISPPARAMS (reverse order!), the result
// slot (may be null) and the argument-error slot (may be null).
template <class T>
using DispHandler = std::function<HRESULT(T& self, WORD flags, DISPPARAMS* params, VARIANT* result, UINT* argErr)>;

template <class T>
class CDispatchTable {
 public:
  struct Entry {
    std::u16string name;   // as given (case preserved)
    DISPID id = 0;
    DispHandler<T> method;  // DISPATCH_METHOD (and PROPERTYGET without a getter)
    DispHandler<T> get;     // DISPATCH_PROPERTYGET
    DispHandler<T> put;     // DISPATCH_PROPERTYPUT (value in rgvarg[0])
  };

  // Ids are given in table order from firstId unless an explicit id is passed.
  explicit CDispatchTable(DISPID firstId = 1) : m_nextId(firstId) {}

  // A typed member function, arguments unpacked as described at the top of this header.
  template <class R, class... A>
  CDispatchTable& Method(std::u16string_view name, R (T::*fn)(A...), DISPID id = DISPID_UNKNOWN) {
    Slot(name, id).method = Bind(fn);
    return *this;
  }
  // A raw handler (variable arguments, optional arguments, special results).
  CDispatchTable& Raw(std::u16string_view name, DispHandler<T> handler, DISPID id = DISPID_UNKNOWN) {
    Slot(name, id).method = std::move(handler);
    return *this;
  }
  // A property with a getter R (T::*)() and an optional setter void/LONG (T::*)(V).
  template <class R, class S, class V>
  CDispatchTable& Property(std::u16string_view name, R (T::*getter)(), S (T::*setter)(V),
                           DISPID id = DISPID_UNKNOWN) {
    Entry& e = Slot(name, id);
    e.get = Bind(getter);
    if (setter) e.put = Bind(setter);
    return *this;
  }
  template <class R>
  CDispatchTable& Property(std::u16string_view name, R (T::*getter)(), DISPID id = DISPID_UNKNOWN) {
    Slot(name, id).get = Bind(getter);
    return *this;
  }

  DISPID Find(std::u16string_view name) const {
    const std::u16string key = krv::DispNameKey(name);
    for (const auto& e : m_entries)
      if (e.key == key) return e.entry.id;
    return DISPID_UNKNOWN;
  }
  const Entry* ById(DISPID id) const {
    for (const auto& e : m_entries)
      if (e.entry.id == id) return &e.entry;
    return nullptr;
  }
  size_t Size() const { return m_entries.size(); }

  HRESULT GetIDsOfNames(const OLECHAR* const* names, UINT cNames, DISPID* ids) const {
    if (!ids || (cNames && !names)) return E_POINTER;
    if (cNames == 0) return E_INVALIDARG;
    HRESULT hr = S_OK;
    for (UINT i = 0; i < cNames; ++i) ids[i] = DISPID_UNKNOWN;
    ids[0] = names[0] ? Find(names[0]) : DISPID_UNKNOWN;
    if (ids[0] == DISPID_UNKNOWN || cNames > 1) hr = DISP_E_UNKNOWNNAME;
    return hr;
  }

  HRESULT Invoke(T& self, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result, UINT* argErr) const {
    const Entry* e = ById(id);
    if (!e) return DISP_E_MEMBERNOTFOUND;
    DISPPARAMS empty{nullptr, nullptr, 0, 0};
    if (!params) params = &empty;
    if (params->cArgs && !params->rgvarg) return E_POINTER;
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
      if (!e->put) return DISP_E_MEMBERNOTFOUND;
      if (params->cNamedArgs != 1 || !params->rgdispidNamedArgs ||
          params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)
        return DISP_E_PARAMNOTFOUND;
      DISPPARAMS value{params->rgvarg, nullptr, params->cArgs, 0};
      return e->put(self, flags, &value, nullptr, argErr);
    }
    if (params->cNamedArgs) return DISP_E_NONAMEDARGS;
    if ((flags & DISPATCH_PROPERTYGET) && e->get) return e->get(self, flags, params, result, argErr);
    if ((flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET)) && e->method)
      return e->method(self, flags, params, result, argErr);
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  struct Keyed {
    std::u16string key;
    Entry entry;
  };

  Entry& Slot(std::u16string_view name, DISPID id) {
    const std::u16string key = krv::DispNameKey(name);
    for (auto& e : m_entries)
      if (e.key == key) return e.entry;  // same name again: adds the other accessor
    Keyed k;
    k.key = key;
    k.entry.name = std::u16string(name);
    k.entry.id = id == DISPID_UNKNOWN ? m_nextId++ : id;
    if (id != DISPID_UNKNOWN && id >= m_nextId) m_nextId = id + 1;
    m_entries.push_back(std::move(k));
    return m_entries.back().entry;
  }

  template <class R, class... A>
  static DispHandler<T> Bind(R (T::*fn)(A...)) {
    return [fn](T& self, WORD, DISPPARAMS* p, VARIANT* result, UINT* argErr) -> HRESULT {
      if (p->cArgs != sizeof...(A)) return DISP_E_BADPARAMCOUNT;
      std::tuple<krv::DispArg<A>...> args;
      HRESULT hr = krv::DispLoadArgs<A...>(args, p, argErr, std::index_sequence_for<A...>{});
      if (FAILED(hr)) return hr;
      if constexpr (std::is_void_v<R>) {
        std::apply([&](auto&... a) { (self.*fn)(a.Get()...); }, args);
        if (result) VariantClear(result);
      } else {
        R r = std::apply([&](auto&... a) { return (self.*fn)(a.Get()...); }, args);
        krv::DispStoreResult(result, r);
      }
      return S_OK;
    };
  }

  std::vector<Keyed> m_entries;
  DISPID m_nextId;
};

namespace krv {
// Module lock count of the library this code is linked into (ComServer.h).
void ModuleLock();
void ModuleUnlock();
}  // namespace krv

// IUnknown + IDispatch for T, which provides
//     static const CDispatchTable<T>& DispatchTable();
// Instances are created with new, start with one reference, and delete themselves on the last
// Release. Each instance holds a module lock from construction to destruction.
template <class T>
class CDispatchImpl : public IDispatch {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == ExtraIid()) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    ULONG n = --m_refs;
    if (n == 0) delete this;
    return n;
  }
  HRESULT GetTypeInfoCount(UINT* pctinfo) override {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 0;
    return S_OK;
  }
  HRESULT GetIDsOfNames(REFIID, const OLECHAR* const* names, UINT cNames, LCID, DISPID* ids) override {
    return T::DispatchTable().GetIDsOfNames(names, cNames, ids);
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 UINT* argErr) override {
    return T::DispatchTable().Invoke(static_cast<T&>(*this), id, flags, params, result, argErr);
  }

  ULONG RefCount() const { return m_refs.load(); }

 protected:
  CDispatchImpl() { krv::ModuleLock(); }
  virtual ~CDispatchImpl() { krv::ModuleUnlock(); }
  CDispatchImpl(const CDispatchImpl&) = delete;
  CDispatchImpl& operator=(const CDispatchImpl&) = delete;
  // A class may answer one more IID (its own dispatch interface id) with the same object.
  virtual const IID& ExtraIid() const { return IID_IDispatch; }

 private:
  std::atomic<ULONG> m_refs{1};
};

// The calling side of IDispatch. Holds one reference to the object (unless attached without).
class CDispatchDriver {
 public:
  CDispatchDriver() = default;
  ~CDispatchDriver() { ReleaseDispatch(); }
  CDispatchDriver(const CDispatchDriver&) = delete;
  CDispatchDriver& operator=(const CDispatchDriver&) = delete;

  // addRef=false takes over a reference the caller owns.
  void AttachDispatch(IDispatch* d, bool addRef = true);
  IDispatch* DetachDispatch();  // the caller now owns the reference
  void ReleaseDispatch();
  IDispatch* Get() const { return m_disp; }
  explicit operator bool() const { return m_disp != nullptr; }

  // DISPID of name, or DISPID_UNKNOWN.
  DISPID GetIdOfName(std::u16string_view name) const;
  // Calls with the arguments in declaration order (they are reversed into DISPPARAMS here).
  // A by-reference argument (CVariant::ByRef) receives what the callee writes back.
  HRESULT Invoke(DISPID id, WORD flags, std::vector<CVariant>& args, VARIANT* result = nullptr) const;
  HRESULT InvokeMethod(DISPID id, std::vector<CVariant> args, VARIANT* result = nullptr) const {
    return Invoke(id, DISPATCH_METHOD, args, result);
  }
  HRESULT CallByName(std::u16string_view name, std::vector<CVariant> args, VARIANT* result = nullptr) const;
  HRESULT GetProperty(DISPID id, VARIANT* result) const;
  HRESULT SetProperty(DISPID id, const VARIANT& value) const;

 private:
  IDispatch* m_disp = nullptr;
};

inline CVariant::CVariant(IDispatch* d) {
  VariantInit(this);
  vt = VT_DISPATCH;
  pdispVal = d;
  if (d) d->AddRef();
}
