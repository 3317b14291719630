// ComServer.cpp — server-side helpers (module lock, class factories, registration) and the
// registry half of the client side (ProgID → CLSID → library path).
#include "platform/ComServer.h"

#include <atomic>
#include <mutex>
#include <new>

#include "platform/Bstr.h"
#include "platform/Registry.h"
#include "platform/XThread.h"

namespace krv {

namespace {

std::atomic<long> g_moduleLocks{0};  // this library's lock count (one copy per linked library)

// One factory per class table entry. Factories live as long as the library; AddRef/Release
// only count, LockServer holds the module.
class CClassFactoryImpl final : public IClassFactory {
 public:
  CClassFactoryImpl() = default;
  void SetInfo(const ComClassInfo* info) { m_info = info; }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  // A factory handed to a client keeps the library loaded until it is released.
  ULONG AddRef() override { ModuleLock(); return ++m_refs; }
  ULONG Release() override { ULONG n = --m_refs; ModuleUnlock(); return n; }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    if (!m_info->create) return E_FAIL;
    IUnknown* obj = m_info->create();
    if (!obj) return E_OUTOFMEMORY;
    HRESULT hr = obj->QueryInterface(riid, ppv);
    obj->Release();  // the caller's reference (if any) is the one QueryInterface added
    return hr;
  }
  HRESULT LockServer(bool lock) override {
    if (lock)
      ModuleLock();
    else
      ModuleUnlock();
    return S_OK;
  }
  const ComClassInfo* Info() const { return m_info; }

 private:
  const ComClassInfo* m_info = nullptr;
  std::atomic<ULONG> m_refs{0};
};

constexpr std::u16string_view kClassesRoot = u"HKEY_CLASSES_ROOT\\";

}  // namespace

void ModuleLock() { ++g_moduleLocks; }
void ModuleUnlock() { --g_moduleLocks; }
long ModuleLockCount() { return g_moduleLocks.load(); }

HRESULT ServerGetClassObject(std::span<const ComClassInfo> classes, REFCLSID clsid, REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // One static factory per entry of the server's class table (a static array, so its entries
  // stay valid for the library's lifetime).
  static CClassFactoryImpl s_factories[16];
  static std::mutex s_mutex;  // guards SetInfo of s_factories
  if (classes.size() > 16) return E_UNEXPECTED;
  for (size_t i = 0; i < classes.size(); ++i) {
    if (classes[i].clsid != clsid) continue;
    {
      std::lock_guard<std::mutex> lk(s_mutex);
      if (s_factories[i].Info() != &classes[i]) s_factories[i].SetInfo(&classes[i]);
    }
    return s_factories[i].QueryInterface(iid, ppv);
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT ServerCanUnloadNow() {
  return (ModuleLockCount() == 0 && XThread::LiveDetachedThreads() == 0) ? S_OK : S_FALSE;
}

HRESULT ServerRegister(std::span<const ComClassInfo> classes, const std::string& modulePath) {
  Registry reg = Registry::Default();
  const std::u16string path = Utf8ToU16(modulePath.empty() ? ThisModulePath() : modulePath);
  if (path.empty()) return E_FAIL;
  for (const auto& c : classes) {
    if (!c.progId || !Registry::IsValidKeyComponent(c.progId)) return E_INVALIDARG;
    const std::u16string clsid = GuidToString(c.clsid);
    const std::u16string desc = c.description ? c.description : u"";
    const std::u16string progKey = std::u16string(kClassesRoot) + c.progId;
    const std::u16string clsidKey = std::u16string(kClassesRoot) + u"CLSID\\" + clsid;
    const bool ok = reg.SetString(progKey, u"", desc) && reg.SetString(progKey + u"\\CLSID", u"", clsid) &&
                    reg.SetString(clsidKey, u"", desc) && reg.SetString(clsidKey + u"\\ProgID", u"", c.progId) &&
                    reg.SetString(clsidKey + u"\\InprocServer32", u"", path) &&
                    reg.SetString(clsidKey + u"\\InprocServer32", u"ThreadingModel", u"Apartment");
    if (!ok) return REGDB_E_WRITEREGDB;
  }
  return S_OK;
}

HRESULT ServerUnregister(std::span<const ComClassInfo> classes) {
  Registry reg = Registry::Default();
  for (const auto& c : classes) {
    if (c.progId && Registry::IsValidKeyComponent(c.progId)) reg.DeleteKey(std::u16string(kClassesRoot) + c.progId);
    reg.DeleteKey(std::u16string(kClassesRoot) + u"CLSID\\" + GuidToString(c.clsid));
  }
  return S_OK;
}

HRESULT ClsidFromProgId(std::u16string_view progId, CLSID* out) {
  if (!out) return E_INVALIDARG;
  *out = CLSID{};
  // The ProgID becomes one key name: refuse anything that could walk elsewhere in the tree.
  if (!Registry::IsValidKeyComponent(progId)) return CO_E_CLASSSTRING;
  auto v = Registry::Default().GetString(std::u16string(kClassesRoot) + std::u16string(progId) + u"\\CLSID", u"");
  if (!v) return CO_E_CLASSSTRING;
  return ParseGuid(*v, out) ? S_OK : REGDB_E_CLASSNOTREG;
}

HRESULT CreateInstanceByProgId(std::u16string_view progId, REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  CLSID clsid;
  HRESULT hr = ClsidFromProgId(progId, &clsid);
  if (FAILED(hr)) return hr;
  return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, ppv);
}

// The registered library path of a class (used by the loader in ComServer_linux.cpp).
std::string InprocServerPath(REFCLSID clsid) {
  auto v = Registry::Default().GetString(std::u16string(kClassesRoot) + u"CLSID\\" + GuidToString(clsid) +
                                             u"\\InprocServer32",
                                         u"");
  if (!v) return {};
  return U16ToUtf8(*v);
}

}  // namespace krv

HRESULT CoInitializeEx(void*, DWORD) { return S_OK; }
void CoUninitialize() {}

HRESULT CLSIDFromProgID(const OLECHAR* progId, CLSID* out) {
  if (!progId) return E_INVALIDARG;
  return krv::ClsidFromProgId(progId, out);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx, REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  IClassFactory* f = nullptr;
  HRESULT hr = CoGetClassObject(clsid, clsctx, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&f));
  if (FAILED(hr)) return hr;
  hr = f->CreateInstance(nullptr, iid, ppv);
  f->Release();
  return hr;
}
