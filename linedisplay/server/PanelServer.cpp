// PanelServer.cpp — the PanelService in-process server: class factory and registration of the
// LineDisplay service object.
//
// The library exports only DllGetClassObject, DllCanUnloadNow, DllRegisterServer and
// DllUnregisterServer. Every service object holds the module lock for its lifetime, so the
// library is not unloaded while one exists.
#include "linedisplay/LineDisplay.h"
#include "platform/CodePage.h"
#include "platform/ComServer.h"
#include "platform/Registry.h"

namespace {

const krv::ComClassInfo kClasses[] = {
    {CLSID_KorvaneLineDisplay, kProgIdLineDisplay, u"KORVANE LineDisplay Service Object",
     &krv::CreateObject<CLineDisplay>},
};

}  // namespace

KRV_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** ppv) {
  // The installation's ANSI code page: every text handed to the display is in it.
  krv::LoadAnsiCodePageFromRegistry();
  return krv::ServerGetClassObject(kClasses, clsid, iid, ppv);
}

KRV_COM_EXPORT HRESULT DllCanUnloadNow() { return krv::ServerCanUnloadNow(); }

KRV_COM_EXPORT HRESULT DllRegisterServer() { return krv::ServerRegister(kClasses); }

KRV_COM_EXPORT HRESULT DllUnregisterServer() { return krv::ServerUnregister(kClasses); }
