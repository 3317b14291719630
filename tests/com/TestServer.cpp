// TestServer.cpp — a small in-process server: one dispatch class with by-value and
// by-reference methods, a property, and a call back into its caller by name.
#include "TestServer.h"

#include "platform/ComServer.h"
#include "platform/Dispatch.h"
#include "platform/Sync.h"
#include "platform/XThread.h"

namespace {

// A worker that did not stop in time and was detached; reaped by ReapThread.
XThread* g_slowWorker = nullptr;

class CTestCalc : public CDispatchImpl<CTestCalc> {
 public:
  static const CDispatchTable<CTestCalc>& DispatchTable() {
    static const CDispatchTable<CTestCalc> table = [] {
      CDispatchTable<CTestCalc> t;
      t.Method(u"Add", &CTestCalc::Add)
          .Method(u"Concat", &CTestCalc::Concat)
          .Method(u"DirectIO", &CTestCalc::DirectIO)
          .Method(u"pageModePrint", &CTestCalc::PageModePrint)
          .Method(u"FireError", &CTestCalc::FireError)
          .Method(u"DetachSlowThread", &CTestCalc::DetachSlowThread)
          .Method(u"ReapThread", &CTestCalc::ReapThread)
          .Property(u"Value", &CTestCalc::GetValue, &CTestCalc::SetValue);
      return t;
    }();
    return table;
  }

  LONG Add(LONG a, LONG b) { return a + b; }
  BSTR Concat(BSTR a, BSTR b) { return krv::BstrFrom(krv::BstrToU16(a) + krv::BstrToU16(b)); }
  // Like the services' DirectIO: the number and the string are written back to the caller.
  LONG DirectIO(LONG command, LONG* pData, BSTR* pString) {
    *pData = *pData * 2 + command;
    SysReAllocString(pString, (u"echo:" + krv::BstrToU16(*pString)).c_str());
    return 0;
  }
  LONG PageModePrint(LONG control) { return control + 1; }
  // Calls the caller's "SOError" by name with a by-reference response and returns what the
  // caller wrote into it.
  LONG FireError(IDispatch* sink, LONG rc) {
    CDispatchDriver d;
    d.AttachDispatch(sink);
    LONG response = 11;
    HRESULT hr = d.CallByName(u"SOError", {CVariant(rc), CVariant(int32_t(0)), CVariant(int32_t(2)), CVariant::ByRef(&response)});
    return SUCCEEDED(hr) ? response : -1;
  }
  // Starts a thread that ignores its stop request for ms, gives up waiting for it after 1 ms
  // and detaches it, as a service does after its stop timeout.
  LONG DetachSlowThread(LONG ms) {
    if (g_slowWorker) return -1;
    g_slowWorker = new XThread();
    g_slowWorker->StartProc("slow", [ms] { krv::SleepMs(static_cast<uint32_t>(ms)); });
    g_slowWorker->Quit();
    if (g_slowWorker->Join(1)) return 1;
    g_slowWorker->Detach();
    return 0;
  }
  LONG ReapThread() {
    delete g_slowWorker;
    g_slowWorker = nullptr;
    return 0;
  }
  LONG GetValue() { return m_value; }
  void SetValue(LONG v) { m_value = v; }

 private:
  LONG m_value = 0;
};

const krv::ComClassInfo kClasses[] = {
    {kClsidTestCalc, kProgIdTestCalc, u"KORVANE test calculator", &krv::CreateObject<CTestCalc>},
};

}  // namespace

KRV_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** ppv) {
  return krv::ServerGetClassObject(kClasses, clsid, iid, ppv);
}
KRV_COM_EXPORT HRESULT DllCanUnloadNow() { return krv::ServerCanUnloadNow(); }
KRV_COM_EXPORT HRESULT DllRegisterServer() { return krv::ServerRegister(kClasses); }
KRV_COM_EXPORT HRESULT DllUnregisterServer() { return krv::ServerUnregister(kClasses); }
