// ReceiptServer.cpp — the ReceiptService in-process server: class factories and registration
// of the POSPrinter service object (and the CashDrawer service object when it is built in).
//
// The library exports only DllGetClassObject, DllCanUnloadNow, DllRegisterServer and
// DllUnregisterServer. Every service object holds the module lock for its lifetime, so the
// library is not unloaded while one exists.
#include <span>

#include "platform/CodePage.h"
#include "platform/ComServer.h"
#include "platform/Registry.h"
#include "posprinter/POSPrinter.h"
#if defined(KRV_HAVE_CASHDRAWER)
#include "cashdrawer/CashDrawer.h"
#endif

namespace {

const krv::ComClassInfo kClasses[] = {
    {CLSID_KorvanePOSPrinter, kProgIdPOSPrinter, u"KORVANE POSPrinter Service Object",
     &krv::CreateObject<CPOSPrinter>},
#if defined(KRV_HAVE_CASHDRAWER)
    {CLSID_KorvaneCashDrawer, kProgIdCashDrawer, u"KORVANE CashDrawer Service Object",
     &krv::CreateObject<CCashDrawer>},
#endif
};

}  // namespace

KRV_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** ppv) {
  // The installation's ANSI code page (the system code page of the original platform).
  krv::LoadAnsiCodePageFromRegistry();
  return krv::ServerGetClassObject(kClasses, clsid, iid, ppv);
}

KRV_COM_EXPORT HRESULT DllCanUnloadNow() { return krv::ServerCanUnloadNow(); }

KRV_COM_EXPORT HRESULT DllRegisterServer() { return krv::ServerRegister(kClasses); }

KRV_COM_EXPORT HRESULT DllUnregisterServer() { return krv::ServerUnregister(kClasses); }
