// ComServer_linux.cpp — loading and unloading server libraries with dlopen, and finding this
// library's own path with dladdr.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/ComServer.h"

namespace krv {

std::string InprocServerPath(REFCLSID clsid);  // ComServer.cpp

namespace {

struct LoadedServer {
  void* handle = nullptr;
  PFN_DllGetClassObject getClassObject = nullptr;
  PFN_DllCanUnloadNow canUnloadNow = nullptr;
};

std::mutex g_loadedMutex;                          // guards g_loaded; calls into the libraries'
std::map<std::string, LoadedServer> g_loaded;      // DllGetClassObject/DllCanUnloadNow run under it

}  // namespace

std::string ThisModulePath() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&ThisModulePath), &info) || !info.dli_fname) return {};
  char buf[PATH_MAX];
  if (realpath(info.dli_fname, buf)) return buf;
  return info.dli_fname;
}

int LoadedServerCount() {
  std::lock_guard<std::mutex> lk(g_loadedMutex);
  return static_cast<int>(g_loaded.size());
}

bool IsServerLoaded(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_loadedMutex);
  return g_loaded.count(path) != 0;
}

}  // namespace krv

HRESULT CoGetClassObject(REFCLSID clsid, DWORD, void*, REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  const std::string path = krv::InprocServerPath(clsid);
  if (path.empty()) return REGDB_E_CLASSNOTREG;

  std::lock_guard<std::mutex> lk(krv::g_loadedMutex);
  auto it = krv::g_loaded.find(path);
  if (it == krv::g_loaded.end()) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) return CO_E_DLLNOTFOUND;
    krv::LoadedServer s;
    s.handle = h;
    s.getClassObject = reinterpret_cast<PFN_DllGetClassObject>(dlsym(h, "DllGetClassObject"));
    s.canUnloadNow = reinterpret_cast<PFN_DllCanUnloadNow>(dlsym(h, "DllCanUnloadNow"));
    if (!s.getClassObject || !s.canUnloadNow) {
      dlclose(h);
      return CO_E_ERRORINDLL;
    }
    it = krv::g_loaded.emplace(path, s).first;
  }
  // Called under the table's lock so that CoFreeUnusedLibraries cannot unload the library
  // between the lookup and the factory's first reference.
  HRESULT hr = it->second.getClassObject(clsid, iid, ppv);
  if (FAILED(hr) && it->second.canUnloadNow() == S_OK) {
    dlclose(it->second.handle);
    krv::g_loaded.erase(it);
  }
  return hr;
}

void CoFreeUnusedLibraries() {
  std::lock_guard<std::mutex> lk(krv::g_loadedMutex);
  for (auto it = krv::g_loaded.begin(); it != krv::g_loaded.end();) {
    if (it->second.canUnloadNow() == S_OK) {
      dlclose(it->second.handle);
      it = krv::g_loaded.erase(it);
    } else {
      ++it;
    }
  }
}

namespace krv {

HRESULT RegisterServerLibrary(const std::string& path, bool unregister) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return CO_E_DLLNOTFOUND;
  auto fn = reinterpret_cast<PFN_DllRegisterServer>(dlsym(h, unregister ? "DllUnregisterServer" : "DllRegisterServer"));
  auto canUnload = reinterpret_cast<PFN_DllCanUnloadNow>(dlsym(h, "DllCanUnloadNow"));
  HRESULT hr = fn ? fn() : CO_E_ERRORINDLL;
  // A library that is still busy (a thread it started, say) stays loaded rather than having its
  // code unmapped under it.
  if (!canUnload || canUnload() == S_OK) dlclose(h);
  return hr;
}

}  // namespace krv
