// OposControl.cpp — the control objects' common base, their event sink and their IDispatch.
#include "control/OposControl.h"

#include <cstring>
#include <unistd.h>

#include "platform/ComServer.h"
#include "platform/Registry.h"

namespace krv::opos {

namespace {

constexpr std::u16string_view kServiceOposKey = u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\";

// Entry points without which a service object cannot serve a control object.
constexpr std::u16string_view kRequiredEntryPoints[] = {
    u"OpenService", u"Close", u"GetPropertyNumber", u"SetPropertyNumber", u"GetPropertyString", u"SetPropertyString",
};

// Older service objects name two methods differently.
std::u16string_view AliasOf(std::u16string_view name) {
  if (DispNameEquals(name, u"ClaimDevice")) return u"Claim";
  if (DispNameEquals(name, u"ReleaseDevice")) return u"Release";
  return {};
}

// One IDispatch::Invoke with the arguments in declaration order. The VARIANTs are handed over
// as they are (by-reference ones point at the caller's storage); ownership stays with args.
HRESULT CallDispatch(IDispatch* disp, DISPID id, WORD flags, std::vector<CVariant>& args, VARIANT* result) {
  std::vector<VARIANTARG> reversed(args.size());
  for (size_t i = 0; i < args.size(); ++i)
    std::memcpy(static_cast<void*>(&reversed[args.size() - 1 - i]), static_cast<const void*>(&args[i]), sizeof(VARIANT));
  DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(args.size()), 0};
  UINT argErr = 0;
  return disp->Invoke(id, IID_NULL, LOCALE_SYSTEM_DEFAULT, flags, &params, result, nullptr, &argErr);
}

LONG VariantToLong(const VARIANT& v) {
  if (v.vt == VT_EMPTY) return 0;
  CVariant t;
  if (FAILED(VariantChangeType(&t, &v, 0, VT_I4))) return 0;
  return t.lVal;
}

std::u16string VariantToString(const VARIANT& v) {
  if (v.vt == VT_BSTR) return krv::BstrToU16(v.bstrVal);
  CVariant t;
  if (FAILED(VariantChangeType(&t, &v, 0, VT_BSTR))) return {};
  return krv::BstrToU16(t.bstrVal);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The dispatch interface handed to the service object: its four (five) event methods.

class CControlEventSink : public CDispatchImpl<CControlEventSink> {
 public:
  CControlEventSink(COposControl* owner, std::shared_ptr<Apartment> apartment)
      : m_owner(owner), m_apartment(std::move(apartment)) {}

  static const CDispatchTable<CControlEventSink>& DispatchTable() {
    static const CDispatchTable<CControlEventSink> table = [] {
      CDispatchTable<CControlEventSink> t(1);
      t.Method(u"SOData", &CControlEventSink::SOData)
          .Method(u"SODirectIO", &CControlEventSink::SODirectIO)
          .Method(u"SOError", &CControlEventSink::SOError)
          .Method(u"SOOutputComplete", &CControlEventSink::SOOutputComplete)
          .Method(u"SOStatusUpdate", &CControlEventSink::SOStatusUpdate)
          .Method(u"SOProcessID", &CControlEventSink::SOProcessID);
      return t;
    }();
    return table;
  }

  // Apartment thread: no event reaches the owner after this.
  void Detach() { m_owner = nullptr; }

  void SOData(LONG status) {
    Deliver([&](COposControl& o) { o.FireData(status); });
  }
  void SODirectIO(LONG number, LONG* data, BSTR* text) {
    Deliver([&](COposControl& o) { o.FireDirectIO(number, data, text); });
  }
  void SOError(LONG rc, LONG rcEx, LONG locus, LONG* response) {
    Deliver([&](COposControl& o) { o.FireError(rc, rcEx, locus, response); });
  }
  void SOOutputComplete(LONG id) {
    Deliver([&](COposControl& o) { o.FireOutputComplete(id); });
  }
  void SOStatusUpdate(LONG status) {
    Deliver([&](COposControl& o) { o.FireStatusUpdate(status); });
  }
  LONG SOProcessID() { return static_cast<LONG>(getpid()); }

 private:
  // Events are delivered on the control object's apartment thread, whatever thread the
  // service called from. The sink keeps itself alive while a handler runs (a handler may
  // Close, which lets go of the sink).
  template <class F>
  void Deliver(F&& f) {
    CComPtr<CControlEventSink> self(this);
    m_apartment->Invoke([&] {
      if (m_owner) f(*m_owner);
    });
  }

  COposControl* m_owner;  // apartment thread only; null once detached
  const std::shared_ptr<Apartment> m_apartment;
};

// ---------------------------------------------------------------------------------------
// The control object's own IDispatch: OPOS names and fixed dispatch identifiers.

class CControlDispatch final : public IDispatch {
 public:
  CControlDispatch(COposControl* owner, std::shared_ptr<Apartment> apartment)
      : m_owner(owner), m_class(owner->Class()), m_apartment(std::move(apartment)) {}

  void Detach() { m_owner = nullptr; }  // apartment thread

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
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
    if (!ids || !names || cNames == 0) return E_INVALIDARG;
    for (UINT i = 0; i < cNames; ++i) ids[i] = DISPID_UNKNOWN;
    if (!names[0]) return DISP_E_UNKNOWNNAME;
    if (const MethodInfo* m = FindMethod(m_class, names[0])) ids[0] = m->dispId;
    else if (const PropertyInfo* p = FindProperty(m_class, names[0])) ids[0] = p->dispId;
    return ids[0] == DISPID_UNKNOWN || cNames > 1 ? DISP_E_UNKNOWNNAME : S_OK;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 UINT*) override {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    if (!params) params = &none;
    if (params->cArgs && !params->rgvarg) return E_POINTER;
    CComPtr<CControlDispatch> self(this);
    return m_apartment->Invoke([&]() -> HRESULT {
      if (!m_owner) return E_UNEXPECTED;
      if (const PropertyInfo* p = FindPropertyByDispId(m_class, id)) return InvokeProperty(*p, flags, params, result);
      if (const MethodInfo* m = FindMethodByDispId(m_class, id)) return InvokeMethod(*m, flags, params, result);
      return DISP_E_MEMBERNOTFOUND;
    });
  }

 private:
  HRESULT InvokeProperty(const PropertyInfo& p, WORD flags, DISPPARAMS* params, VARIANT* result) {
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
      if (params->cArgs != 1 || params->cNamedArgs != 1 || !params->rgdispidNamedArgs ||
          params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)
        return DISP_E_PARAMNOTFOUND;
      return m_owner->SetProperty(p.name, DispDeref(params->rgvarg[0]));
    }
    if (!(flags & DISPATCH_PROPERTYGET) && !(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
    if (params->cArgs != 0) return DISP_E_BADPARAMCOUNT;
    CVariant v;
    HRESULT hr = m_owner->GetProperty(p.name, &v);
    if (SUCCEEDED(hr) && result) VariantCopy(result, &v);
    return hr;
  }

  HRESULT InvokeMethod(const MethodInfo& m, WORD flags, DISPPARAMS* params, VARIANT* result) {
    if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
    if (params->cNamedArgs) return DISP_E_NONAMEDARGS;
    std::vector<CVariant> args;
    args.reserve(params->cArgs);
    for (UINT i = 0; i < params->cArgs; ++i) {
      // A by-reference argument stays by reference (the copy points at the caller's storage).
      args.emplace_back(params->rgvarg[params->cArgs - 1 - i]);
    }
    CVariant r;
    HRESULT hr = m_owner->Invoke(m.name, args, &r);
    if (SUCCEEDED(hr) && result) VariantCopy(result, &r);
    return hr;
  }

  std::atomic<ULONG> m_refs{1};
  COposControl* m_owner;  // apartment thread only; null once the control object is gone
  const DeviceClass m_class;
  const std::shared_ptr<Apartment> m_apartment;
};

// ---------------------------------------------------------------------------------------

COposControl::COposControl(DeviceClass deviceClass) : COposControl(deviceClass, Apartment::CurrentOrDefault()) {}

COposControl::COposControl(DeviceClass deviceClass, std::shared_ptr<Apartment> apartment)
    : m_class(deviceClass), m_apartment(apartment ? std::move(apartment) : Apartment::CurrentOrDefault()) {}

COposControl::~COposControl() {
  m_apartment->Invoke([this] {
    if (m_open) DoClose();
    if (m_dispatch) m_dispatch->Detach();
    m_dispatch.Release();
    m_retired.clear();
  });
}

void COposControl::SetEvents(ControlEvents events) {
  std::lock_guard<std::mutex> lock(m_eventsMutex);
  m_events = std::move(events);
}

bool COposControl::IsOpen() const { return m_apartment->Invoke([this] { return m_open; }); }

std::u16string COposControl::GetControlObjectDescription() const {
  return u"KORVANE OPOS " + std::u16string(ClassName()) + u" Control Object 1.14";
}

LONG COposControl::GetOpenResult() const { return m_apartment->Invoke([this] { return m_openResult; }); }

IDispatch* COposControl::GetIDispatch() {
  return m_apartment->Invoke([this]() -> IDispatch* {
    if (!m_dispatch) m_dispatch.Attach(new CControlDispatch(this, m_apartment));
    IDispatch* d = m_dispatch.Get();
    d->AddRef();
    return d;
  });
}

// ---- open and close ----

LONG COposControl::Open(std::u16string_view deviceName) {
  return m_apartment->Invoke([&] { return DoOpen(deviceName); });
}

LONG COposControl::Close() {
  return m_apartment->Invoke([this] { return DoClose(); });
}

LONG COposControl::DoOpen(std::u16string_view deviceName) {
  if (m_open) {
    m_openResult = OPOS_OR_ALREADYOPEN;
    return OPOS_E_ILLEGAL;
  }
  auto fail = [this](LONG rc, LONG openResult, LONG rcEx = 0) {
    m_openResult = openResult;
    m_closedResultCode = rc;
    m_closedResultCodeExtended = rcEx;
    return rc;
  };
  // The name becomes one registry key component: nothing that could reach another key.
  if (!Registry::IsValidKeyComponent(deviceName)) return fail(OPOS_E_NOEXIST, OPOS_OR_REGBADNAME);

  Registry registry = Registry::Default();
  std::u16string key(kServiceOposKey);
  key.append(ClassName()).append(u"\\").append(deviceName);
  std::u16string keyName(deviceName);
  if (!registry.KeyExists(key)) {
    // An alias: a string value of the class key, named by the alias, holds the key name of
    // the device (one level, never an alias of an alias).
    std::u16string classKey(kServiceOposKey);
    classKey.append(ClassName());
    std::optional<std::u16string> target = registry.GetString(classKey, deviceName);
    if (!target || !Registry::IsValidKeyComponent(*target)) return fail(OPOS_E_NOEXIST, OPOS_OR_REGBADNAME);
    keyName = *target;
    key = classKey + u"\\" + keyName;
    if (!registry.KeyExists(key)) return fail(OPOS_E_NOEXIST, OPOS_OR_REGBADNAME);
  }
  std::optional<std::u16string> progId = registry.GetString(key, u"");
  if (!progId || progId->empty()) return fail(OPOS_E_NOEXIST, OPOS_OR_REGPROGID);

  CComPtr<IDispatch> service;
  if (FAILED(CreateInstanceByProgId(*progId, IID_IDispatch, service.OutVoid())) || !service)
    return fail(OPOS_E_NOSERVICE, OPOS_OR_CREATE);

  m_service = service;
  m_ids.clear();
  for (std::u16string_view name : kRequiredEntryPoints) {
    if (ServiceId(name) == DISPID_UNKNOWN) {
      ReleaseService();
      return fail(OPOS_E_NOSERVICE, OPOS_OR_BADIF);
    }
  }

  m_sink.Attach(new CControlEventSink(this, m_apartment));
  std::vector<CVariant> args{CVariant(ClassName()), CVariant(keyName),
                             CVariant(static_cast<IDispatch*>(m_sink.Get()))};
  CVariant r;
  HRESULT hr = CallDispatch(m_service, ServiceId(u"OpenService"), DISPATCH_METHOD, args, &r);
  args.clear();  // drops our VARIANT's reference to the sink
  if (FAILED(hr)) {
    ReleaseService();
    return fail(OPOS_E_NOSERVICE, OPOS_OR_BADIF);
  }
  const LONG rc = VariantToLong(r);
  m_open = true;  // lets the property calls below reach the service
  if (rc != OPOS_SUCCESS) {
    const LONG rcEx = GetPropertyNumber(PIDX_ResultCodeExtended);
    std::vector<CVariant> none;
    CVariant ignored;
    CallDispatch(m_service, ServiceId(u"Close"), DISPATCH_METHOD, none, &ignored);
    m_open = false;
    ReleaseService();
    return fail(rc, OPOS_OR_FAILEDOPEN, rcEx);
  }
  const LONG version = GetPropertyNumber(PIDX_ServiceObjectVersion);
  if (version / 1000000 != kControlObjectVersion / 1000000) {
    std::vector<CVariant> none;
    CVariant ignored;
    CallDispatch(m_service, ServiceId(u"Close"), DISPATCH_METHOD, none, &ignored);
    m_open = false;
    ReleaseService();
    return fail(OPOS_E_NOSERVICE, OPOS_OR_BADVERSION);
  }
  m_deviceName = std::u16string(deviceName);
  m_openResult = OPOS_SUCCESS;
  return OPOS_SUCCESS;
}

LONG COposControl::DoClose() {
  if (!m_open) {
    m_closedResultCode = OPOS_E_CLOSED;
    m_closedResultCodeExtended = 0;
    return OPOS_E_CLOSED;
  }
  std::vector<CVariant> none;
  CVariant r;
  HRESULT hr = CallDispatch(m_service, ServiceId(u"Close"), DISPATCH_METHOD, none, &r);
  const LONG rc = SUCCEEDED(hr) ? VariantToLong(r) : OPOS_E_FAILURE;
  m_open = false;
  m_closedResultCode = rc == OPOS_SUCCESS ? OPOS_E_CLOSED : rc;
  m_closedResultCodeExtended = 0;
  ReleaseService();
  m_deviceName.clear();
  return rc;
}

// Lets go of the service and the sink. Inside a handler both are still on the stack (the
// service's event window called the sink, which called the handler): they are released only
// once the outermost handler has returned.
void COposControl::ReleaseService() {
  if (m_sink) m_sink->Detach();
  if (m_eventDepth > 0) {
    if (m_service) m_retired.emplace_back(m_service);
    if (m_sink) m_retired.emplace_back(static_cast<IDispatch*>(m_sink.Get()));
  }
  m_service.Release();
  m_sink.Release();
  m_ids.clear();
}

DISPID COposControl::ServiceId(std::u16string_view name) {
  const std::u16string key = DispNameKey(name);
  for (const auto& [k, id] : m_ids)
    if (k == key) return id;
  DISPID id = DISPID_UNKNOWN;
  if (m_service) {
    std::u16string n(name);
    const OLECHAR* names[] = {n.c_str()};
    if (FAILED(m_service->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &id))) id = DISPID_UNKNOWN;
    std::u16string_view alias = AliasOf(name);
    if (id == DISPID_UNKNOWN && !alias.empty()) {
      std::u16string a(alias);
      const OLECHAR* aliasNames[] = {a.c_str()};
      if (FAILED(m_service->GetIDsOfNames(IID_NULL, aliasNames, 1, LOCALE_SYSTEM_DEFAULT, &id))) id = DISPID_UNKNOWN;
    }
  }
  if (id != DISPID_UNKNOWN) m_ids.emplace_back(key, id);
  return id;
}

// ---- forwarding ----

HRESULT COposControl::Invoke(std::u16string_view method, std::vector<CVariant>& args, LONG* result) {
  CVariant r;
  HRESULT hr = Invoke(method, args, &r);
  if (result) *result = SUCCEEDED(hr) ? VariantToLong(r) : 0;
  return hr;
}

HRESULT COposControl::Invoke(std::u16string_view method, std::vector<CVariant>& args, CVariant* result) {
  CVariant local;
  CVariant* r = result ? result : &local;
  r->Clear();
  return m_apartment->Invoke([&] { return DoInvoke(method, args, r); });
}

HRESULT COposControl::DoInvoke(std::u16string_view method, std::vector<CVariant>& args, VARIANT* result) {
  if (DispNameEquals(method, u"Open")) {
    if (args.size() != 1) return DISP_E_BADPARAMCOUNT;
    const VARIANT& a = DispDeref(args[0]);
    if (a.vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
    const LONG rc = DoOpen(krv::BstrToU16(a.bstrVal));
    VariantClear(result);
    result->vt = VT_I4;
    result->lVal = rc;
    return S_OK;
  }
  if (DispNameEquals(method, u"Close")) {
    if (!args.empty()) return DISP_E_BADPARAMCOUNT;
    const LONG rc = DoClose();
    VariantClear(result);
    result->vt = VT_I4;
    result->lVal = rc;
    return S_OK;
  }
  // Entry points the control object itself drives.
  if (DispNameEquals(method, u"OpenService") || DispNameEquals(method, u"COFreezeEvents")) return DISP_E_UNKNOWNNAME;
  if (!m_open) {
    m_closedResultCode = OPOS_E_CLOSED;
    m_closedResultCodeExtended = 0;
    VariantClear(result);
    result->vt = VT_I4;
    result->lVal = OPOS_E_CLOSED;
    return S_OK;
  }
  const DISPID id = ServiceId(method);
  if (id == DISPID_UNKNOWN) return DISP_E_UNKNOWNNAME;
  CComPtr<IDispatch> keep(m_service);  // a re-entrant Close must not free it under the call
  return CallDispatch(keep, id, DISPATCH_METHOD, args, result);
}

LONG COposControl::CallMethod(std::u16string_view method, std::vector<CVariant> args) {
  LONG rc = 0;
  HRESULT hr = Invoke(method, args, &rc);
  if (hr == DISP_E_UNKNOWNNAME) return OPOS_E_NOSERVICE;
  if (FAILED(hr)) return OPOS_E_ILLEGAL;
  return rc;
}

LONG COposControl::CallString(std::u16string_view method, LONG station, std::u16string_view data) {
  return CallMethod(method, {CVariant(station), CVariant(data)});
}

LONG COposControl::ClaimDevice(LONG timeout) { return CallMethod(u"ClaimDevice", {CVariant(timeout)}); }
LONG COposControl::ReleaseDevice() { return CallMethod(u"ReleaseDevice", {}); }
LONG COposControl::CheckHealth(LONG level) { return CallMethod(u"CheckHealth", {CVariant(level)}); }
LONG COposControl::ClearInput() { return CallMethod(u"ClearInput", {}); }
LONG COposControl::ClearOutput() { return CallMethod(u"ClearOutput", {}); }

LONG COposControl::DirectIO(LONG command, LONG* data, std::u16string* text) {
  LONG d = data ? *data : 0;
  CBstr s(text ? std::u16string_view(*text) : std::u16string_view());
  BSTR raw = s.Detach();
  LONG rc = CallMethod(u"DirectIO", {CVariant(command), CVariant::ByRef(&d), CVariant::ByRef(&raw)});
  s.Attach(raw);
  if (data) *data = d;
  if (text) *text = s.Str();
  return rc;
}

LONG COposControl::ResetStatistics(std::u16string_view statistics) {
  return CallMethod(u"ResetStatistics", {CVariant(statistics)});
}
LONG COposControl::UpdateStatistics(std::u16string_view statistics) {
  return CallMethod(u"UpdateStatistics", {CVariant(statistics)});
}
LONG COposControl::UpdateFirmware(std::u16string_view fileName) { return CallMethod(u"UpdateFirmware", {CVariant(fileName)}); }

LONG COposControl::RetrieveStatistics(std::u16string* statisticsBuffer) {
  CBstr s(statisticsBuffer ? std::u16string_view(*statisticsBuffer) : std::u16string_view());
  BSTR raw = s.Detach();
  LONG rc = CallMethod(u"RetrieveStatistics", {CVariant::ByRef(&raw)});
  s.Attach(raw);
  if (statisticsBuffer) *statisticsBuffer = s.Str();
  return rc;
}

LONG COposControl::CompareFirmwareVersion(std::u16string_view fileName, LONG* result) {
  LONG r = result ? *result : 0;
  LONG rc = CallMethod(u"CompareFirmwareVersion", {CVariant(fileName), CVariant::ByRef(&r)});
  if (result) *result = r;
  return rc;
}

// ---- properties ----

LONG COposControl::GetPropertyNumber(LONG index) {
  return m_apartment->Invoke([&]() -> LONG {
    if (!m_open) {
      if (index == PIDX_ResultCode) return m_closedResultCode;
      if (index == PIDX_ResultCodeExtended) return m_closedResultCodeExtended;
      if (index == PIDX_State) return OPOS_S_CLOSED;
      return 0;
    }
    std::vector<CVariant> args{CVariant(index)};
    CVariant r;
    CComPtr<IDispatch> keep(m_service);
    if (FAILED(CallDispatch(keep, ServiceId(u"GetPropertyNumber"), DISPATCH_METHOD, args, &r))) return 0;
    return VariantToLong(r);
  });
}

void COposControl::SetPropertyNumber(LONG index, LONG value) {
  m_apartment->Invoke([&] {
    if (!m_open) {
      m_closedResultCode = OPOS_E_CLOSED;
      m_closedResultCodeExtended = 0;
      return;
    }
    std::vector<CVariant> args{CVariant(index), CVariant(value)};
    CVariant r;
    CComPtr<IDispatch> keep(m_service);
    CallDispatch(keep, ServiceId(u"SetPropertyNumber"), DISPATCH_METHOD, args, &r);
  });
}

std::u16string COposControl::GetPropertyString(LONG index) {
  return m_apartment->Invoke([&]() -> std::u16string {
    if (!m_open) return {};
    std::vector<CVariant> args{CVariant(index)};
    CVariant r;
    CComPtr<IDispatch> keep(m_service);
    if (FAILED(CallDispatch(keep, ServiceId(u"GetPropertyString"), DISPATCH_METHOD, args, &r))) return {};
    return VariantToString(r);
  });
}

void COposControl::SetPropertyString(LONG index, std::u16string_view value) {
  m_apartment->Invoke([&] {
    if (!m_open) {
      m_closedResultCode = OPOS_E_CLOSED;
      m_closedResultCodeExtended = 0;
      return;
    }
    std::vector<CVariant> args{CVariant(index), CVariant(value)};
    CVariant r;
    CComPtr<IDispatch> keep(m_service);
    CallDispatch(keep, ServiceId(u"SetPropertyString"), DISPATCH_METHOD, args, &r);
  });
}

HRESULT COposControl::GetProperty(std::u16string_view name, CVariant* value) {
  const PropertyInfo* p = FindProperty(m_class, name);
  if (!p) return DISP_E_UNKNOWNNAME;
  if (!value) return E_POINTER;
  value->Clear();
  if (p->index == 0) {  // the control object's own
    if (DispNameEquals(p->name, u"ControlObjectDescription")) *value = CVariant(std::u16string_view(GetControlObjectDescription()));
    else if (DispNameEquals(p->name, u"ControlObjectVersion")) *value = CVariant(GetControlObjectVersion());
    else *value = CVariant(GetOpenResult());
    return S_OK;
  }
  switch (p->type) {
    case PropType::Number: *value = CVariant(GetPropertyNumber(p->index)); break;
    case PropType::Bool: *value = CVariant(GetPropertyNumber(p->index) != 0); break;
    case PropType::String: *value = CVariant(std::u16string_view(GetPropertyString(p->index))); break;
  }
  return S_OK;
}

HRESULT COposControl::SetProperty(std::u16string_view name, const VARIANT& value) {
  const PropertyInfo* p = FindProperty(m_class, name);
  if (!p) return DISP_E_UNKNOWNNAME;
  if (p->index == 0) return E_ACCESSDENIED;
  CVariant v;
  switch (p->type) {
    case PropType::Number:
      if (FAILED(VariantChangeType(&v, &value, 0, VT_I4))) return DISP_E_TYPEMISMATCH;
      SetPropertyNumber(p->index, v.lVal);
      break;
    case PropType::Bool:
      if (FAILED(VariantChangeType(&v, &value, 0, VT_BOOL))) return DISP_E_TYPEMISMATCH;
      SetPropertyNumber(p->index, v.boolVal != VARIANT_FALSE ? 1 : 0);
      break;
    case PropType::String:
      if (FAILED(VariantChangeType(&v, &value, 0, VT_BSTR))) return DISP_E_TYPEMISMATCH;
      SetPropertyString(p->index, krv::BstrToU16(v.bstrVal));
      break;
  }
  return S_OK;
}

// ---- events ----

void COposControl::EnterEvent() { ++m_eventDepth; }

void COposControl::LeaveEvent() {
  if (--m_eventDepth > 0 || m_retired.empty()) return;
  // Still inside the service's event window: release what was retired once the current
  // message has been handled.
  auto held = std::make_shared<std::vector<CComPtr<IDispatch>>>(std::move(m_retired));
  m_retired.clear();
  if (!m_apartment->Post([held] { held->clear(); })) m_retired = std::move(*held);
}

void COposControl::FireStatusUpdate(LONG status) {
  std::function<void(LONG)> h;
  {
    std::lock_guard<std::mutex> lock(m_eventsMutex);
    h = m_events.statusUpdateEvent;
  }
  EnterEvent();
  if (h) h(status);
  LeaveEvent();
}

void COposControl::FireError(LONG rc, LONG rcEx, LONG locus, LONG* response) {
  std::function<void(LONG, LONG, LONG, LONG&)> h;
  {
    std::lock_guard<std::mutex> lock(m_eventsMutex);
    h = m_events.errorEvent;
  }
  LONG answer = response ? *response : OPOS_ER_CLEAR;
  EnterEvent();
  if (h) h(rc, rcEx, locus, answer);
  LeaveEvent();
  if (response) *response = answer;
}

void COposControl::FireOutputComplete(LONG id) {
  std::function<void(LONG)> h;
  {
    std::lock_guard<std::mutex> lock(m_eventsMutex);
    h = m_events.outputCompleteEvent;
  }
  EnterEvent();
  if (h) h(id);
  LeaveEvent();
}

void COposControl::FireDirectIO(LONG number, LONG* data, BSTR* text) {
  std::function<void(LONG, LONG&, std::u16string&)> h;
  {
    std::lock_guard<std::mutex> lock(m_eventsMutex);
    h = m_events.directIOEvent;
  }
  LONG d = data ? *data : 0;
  std::u16string s = text ? krv::BstrToU16(*text) : std::u16string();
  EnterEvent();
  if (h) h(number, d, s);
  LeaveEvent();
  if (data) *data = d;
  if (text) SysReAllocStringLen(text, s.data(), static_cast<UINT>(s.size()));
}

void COposControl::FireData(LONG status) {
  std::function<void(LONG)> h;
  {
    std::lock_guard<std::mutex> lock(m_eventsMutex);
    h = m_events.dataEvent;
  }
  EnterEvent();
  if (h) h(status);
  LeaveEvent();
}

// ---- class-specific methods with several arguments ----

LONG CPosPrinterControl::PrintTwoNormal(LONG stations, std::u16string_view data1, std::u16string_view data2) {
  return CallMethod(u"PrintTwoNormal", {CVariant(stations), CVariant(data1), CVariant(data2)});
}
LONG CPosPrinterControl::PrintBarCode(LONG station, std::u16string_view data, LONG symbology, LONG height, LONG width,
                                      LONG alignment, LONG textPosition) {
  return CallMethod(u"PrintBarCode", {CVariant(station), CVariant(data), CVariant(symbology), CVariant(height),
                                      CVariant(width), CVariant(alignment), CVariant(textPosition)});
}
LONG CPosPrinterControl::PrintBitmap(LONG station, std::u16string_view fileName, LONG width, LONG alignment) {
  return CallMethod(u"PrintBitmap", {CVariant(station), CVariant(fileName), CVariant(width), CVariant(alignment)});
}
LONG CPosPrinterControl::PrintMemoryBitmap(LONG station, std::u16string_view data, LONG type, LONG width,
                                           LONG alignment) {
  return CallMethod(u"PrintMemoryBitmap",
                    {CVariant(station), CVariant(data), CVariant(type), CVariant(width), CVariant(alignment)});
}
LONG CPosPrinterControl::SetBitmap(LONG bitmapNumber, LONG station, std::u16string_view fileName, LONG width,
                                   LONG alignment) {
  return CallMethod(u"SetBitmap",
                    {CVariant(bitmapNumber), CVariant(station), CVariant(fileName), CVariant(width), CVariant(alignment)});
}
LONG CPosPrinterControl::SetLogo(LONG location, std::u16string_view data) {
  return CallMethod(u"SetLogo", {CVariant(location), CVariant(data)});
}

LONG CLineDisplayControl::DisplayText(std::u16string_view data, LONG attribute) {
  return CallMethod(u"DisplayText", {CVariant(data), CVariant(attribute)});
}
LONG CLineDisplayControl::DisplayTextAt(LONG row, LONG column, std::u16string_view data, LONG attribute) {
  return CallMethod(u"DisplayTextAt", {CVariant(row), CVariant(column), CVariant(data), CVariant(attribute)});
}
LONG CLineDisplayControl::CreateWindow(LONG viewportRow, LONG viewportColumn, LONG viewportHeight, LONG viewportWidth,
                                       LONG windowHeight, LONG windowWidth) {
  return CallMethod(u"CreateWindow", {CVariant(viewportRow), CVariant(viewportColumn), CVariant(viewportHeight),
                                      CVariant(viewportWidth), CVariant(windowHeight), CVariant(windowWidth)});
}
LONG CLineDisplayControl::DefineGlyph(LONG glyphCode, std::u16string_view glyph) {
  return CallMethod(u"DefineGlyph", {CVariant(glyphCode), CVariant(glyph)});
}
LONG CLineDisplayControl::ReadCharacterAtCursor(LONG* character) {
  LONG c = character ? *character : 0;
  LONG rc = CallMethod(u"ReadCharacterAtCursor", {CVariant::ByRef(&c)});
  if (character) *character = c;
  return rc;
}
LONG CLineDisplayControl::DisplayBitmap(std::u16string_view fileName, LONG width, LONG alignmentX, LONG alignmentY) {
  return CallMethod(u"DisplayBitmap", {CVariant(fileName), CVariant(width), CVariant(alignmentX), CVariant(alignmentY)});
}
LONG CLineDisplayControl::SetBitmap(LONG bitmapNumber, std::u16string_view fileName, LONG width, LONG alignmentX,
                                    LONG alignmentY) {
  return CallMethod(u"SetBitmap", {CVariant(bitmapNumber), CVariant(fileName), CVariant(width), CVariant(alignmentX),
                                   CVariant(alignmentY)});
}

LONG CMsrControl::WriteTracks(std::u16string_view d1, std::u16string_view d2, std::u16string_view d3,
                              std::u16string_view d4, LONG timeout) {
  return CallMethod(u"WriteTracks", {CVariant(d1), CVariant(d2), CVariant(d3), CVariant(d4), CVariant(timeout)});
}

std::unique_ptr<COposControl> CreateControl(DeviceClass deviceClass) {
  return CreateControl(deviceClass, Apartment::CurrentOrDefault());
}

std::unique_ptr<COposControl> CreateControl(DeviceClass deviceClass, std::shared_ptr<Apartment> apartment) {
  switch (deviceClass) {
    case DeviceClass::POSPrinter: return std::make_unique<CPosPrinterControl>(std::move(apartment));
    case DeviceClass::CashDrawer: return std::make_unique<CCashDrawerControl>(std::move(apartment));
    case DeviceClass::LineDisplay: return std::make_unique<CLineDisplayControl>(std::move(apartment));
    case DeviceClass::MSR: return std::make_unique<CMsrControl>(std::move(apartment));
  }
  return nullptr;
}

}  // namespace krv::opos
