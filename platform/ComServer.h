// ComServer.h — in-process servers: the library contract, the server-side helpers and the
// client side (creation by programmatic identifier, unloading unused libraries).
//
// Contract. A server is a shared library that exports, with C linkage and nothing else,
//     HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** ppv);
//     HRESULT DllCanUnloadNow();          // S_OK: may be unloaded; S_FALSE: keep it
//     HRESULT DllRegisterServer();
//     HRESULT DllUnregisterServer();
// (build it with krv_add_com_server() of platform/CMakeLists.txt, which applies the export list).
// Registration keys, in the registry store (Registry.h):
//     HKEY_CLASSES_ROOT\<ProgID>                          @ = description
//     HKEY_CLASSES_ROOT\<ProgID>\CLSID                    @ = "{clsid}"
//     HKEY_CLASSES_ROOT\CLSID\{clsid}                     @ = description
//     HKEY_CLASSES_ROOT\CLSID\{clsid}\ProgID              @ = ProgID
//     HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32      @ = library path, ThreadingModel = "Apartment"
//
// A server describes its classes once and forwards its four exports to the helpers:
//
//     static const krv::ComClassInfo kClasses[] = {
//       {kClsidPrinter, u"KORVANE.POSPrinter.ServiceObject.1.14", u"...", &krv::CreateObject<CPOSPrinter>},
//     };
//     KRV_COM_EXPORT HRESULT DllGetClassObject(REFCLSID c, REFIID i, void** p) {
//       return krv::ServerGetClassObject(kClasses, c, i, p);
//     }
//     KRV_COM_EXPORT HRESULT DllCanUnloadNow() { return krv::ServerCanUnloadNow(); }
//     KRV_COM_EXPORT HRESULT DllRegisterServer() { return krv::ServerRegister(kClasses); }
//     KRV_COM_EXPORT HRESULT DllUnregisterServer() { return krv::ServerUnregister(kClasses); }
//
// Module lock. Each library has its own count (the platform layer is linked statically into
// each library, with hidden symbols): every CDispatchImpl instance, every LockServer(true) and
// every ModuleLock() holds it. DllCanUnloadNow answers S_OK only when the count is zero and no
// thread detached after a stop timeout (XThread::LiveDetachedThreads) is still running.
//
// Threading: all functions may be called from any thread. The client's table of loaded
// libraries is guarded by one internal mutex (no other lock is taken while it is held, except
// the registry file lock during lookups, which never calls back here).
#pragma once

#include <new>
#include <span>
#include <string>
#include <string_view>

#include "platform/ComBase.h"

#define KRV_COM_EXPORT extern "C" __attribute__((visibility("default")))

using PFN_DllGetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
using PFN_DllCanUnloadNow = HRESULT (*)();
using PFN_DllRegisterServer = HRESULT (*)();
using PFN_DllUnregisterServer = HRESULT (*)();

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_ALL = 0x17;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD COINIT_MULTITHREADED = 0x0;

namespace krv {

// ---- server side ----

void ModuleLock();
void ModuleUnlock();
long ModuleLockCount();

// Holds a module lock for a scope (or for an object's lifetime, as a member).
class CModuleLock {
 public:
  CModuleLock() { ModuleLock(); }
  ~CModuleLock() { ModuleUnlock(); }
  CModuleLock(const CModuleLock&) = delete;
  CModuleLock& operator=(const CModuleLock&) = delete;
};

// Creates a new object; returns it with one reference, or null.
using ComCreateFn = IUnknown* (*)();

template <class T>
IUnknown* CreateObject() {
  T* p = new (std::nothrow) T();
  return p ? static_cast<IUnknown*>(p) : nullptr;
}

struct ComClassInfo {
  CLSID clsid;
  const char16_t* progId;        // e.g. u"KORVANE.POSPrinter.ServiceObject.1.14"
  const char16_t* description;   // default value of the ProgID and CLSID keys
  ComCreateFn create;
};

// One static class factory per class entry (kept for the library's lifetime).
HRESULT ServerGetClassObject(std::span<const ComClassInfo> classes, REFCLSID clsid, REFIID iid, void** ppv);
// S_OK when nothing holds the module (see above), else S_FALSE.
HRESULT ServerCanUnloadNow();
// Writes the keys above for every class; the library path is this library's own file
// (ThisModulePath()) unless modulePath is given. REGDB_E_WRITEREGDB when the store refuses.
HRESULT ServerRegister(std::span<const ComClassInfo> classes, const std::string& modulePath = {});
// Removes the ProgID and CLSID keys of every class.
HRESULT ServerUnregister(std::span<const ComClassInfo> classes);

// Path of the shared library (or program) that contains this code.
std::string ThisModulePath();

// ---- client side ----

// HKEY_CLASSES_ROOT\<progId>\CLSID → CLSID. CO_E_CLASSSTRING when the ProgID is not registered
// or not a valid key name, REGDB_E_CLASSNOTREG when its CLSID value is not a GUID.
HRESULT ClsidFromProgId(std::u16string_view progId, CLSID* out);
// Creates an instance by ProgID and asks it for iid.
HRESULT CreateInstanceByProgId(std::u16string_view progId, REFIID iid, void** ppv);
// Loads the library at path, calls its DllRegisterServer (or DllUnregisterServer) and unloads it
// again when it allows: what an installer does to register a server. CO_E_DLLNOTFOUND /
// CO_E_ERRORINDLL when the library does not load or lacks the export.
HRESULT RegisterServerLibrary(const std::string& path, bool unregister = false);
// Number of server libraries currently loaded by this process through CoGetClassObject.
int LoadedServerCount();
// True when the library at path is currently held by CoGetClassObject's table.
bool IsServerLoaded(const std::string& path);

}  // namespace krv

// Windows-shaped client functions.
// Nothing to initialise here; kept so callers mirror the usual sequence. Always S_OK.
HRESULT CoInitializeEx(void* reserved, DWORD coinit);
void CoUninitialize();
HRESULT CLSIDFromProgID(const OLECHAR* progId, CLSID* out);
// Loads HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32's library (once per process) and asks its
// DllGetClassObject. REGDB_E_CLASSNOTREG when not registered, CO_E_DLLNOTFOUND when the library
// does not load, CO_E_ERRORINDLL when it lacks the exports.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsctx, void* reserved, REFIID iid, void** ppv);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx, REFIID iid, void** ppv);
// Unloads every loaded server library whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();
