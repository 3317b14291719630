// The COM stand-in end to end: registration by the server's own export, creation by ProgID,
// calls by name with by-reference arguments, calls back into the caller, and unloading.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <set>
#include <string>

#include "TestServer.h"
#include "platform/ComServer.h"
#include "platform/Dispatch.h"
#include "platform/Registry.h"
#include "platform/Sync.h"
#include "tests/registry/TempRoot.h"

namespace {

const std::string kServer = KRV_TEST_SERVER;

// A stand-in for a control object: offers the event method a service calls by name.
class CSink : public CDispatchImpl<CSink> {
 public:
  static const CDispatchTable<CSink>& DispatchTable() {
    static const CDispatchTable<CSink> t = [] {
      CDispatchTable<CSink> t;
      t.Method(u"SOError", &CSink::SOError);
      return t;
    }();
    return t;
  }
  LONG SOError(LONG rc, LONG ext, LONG locus, LONG* pResponse) {
    lastRc = rc;
    *pResponse = 12;  // clear
    return 0;
  }
  LONG lastRc = 0;
};

class ComServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(krv::RegisterServerLibrary(kServer), S_OK);
    auto p = krv::Registry::Default().GetString(
        u"HKEY_CLASSES_ROOT\\CLSID\\" + krv::GuidToString(kClsidTestCalc) + u"\\InprocServer32", u"");
    ASSERT_TRUE(p);
    m_path = krv::U16ToUtf8(*p);
  }
  void TearDown() override { CoFreeUnusedLibraries(); }

  CComPtr<IDispatch> Create() {
    CComPtr<IDispatch> d;
    EXPECT_EQ(krv::CreateInstanceByProgId(kProgIdTestCalc, IID_IDispatch, d.OutVoid()), S_OK);
    return d;
  }
  // DllCanUnloadNow of the loaded library, asked directly.
  HRESULT AskCanUnload() {
    void* h = dlopen(m_path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return E_FAIL;
    auto fn = reinterpret_cast<PFN_DllCanUnloadNow>(dlsym(h, "DllCanUnloadNow"));
    HRESULT hr = fn ? fn() : E_FAIL;
    dlclose(h);
    return hr;
  }
  bool MappedInProcess() {
    void* h = dlopen(m_path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
  }

  TempRoot m_root;
  std::string m_path;
};

TEST_F(ComServerTest, DllRegisterServerWritesTheClassKeys) {
  krv::Registry reg = krv::Registry::Default();
  const std::u16string clsid = krv::GuidToString(kClsidTestCalc);
  EXPECT_EQ(reg.GetString(std::u16string(u"HKCR\\") + kProgIdTestCalc + u"\\CLSID", u""), clsid);
  EXPECT_EQ(reg.GetString(u"HKCR\\CLSID\\" + clsid + u"\\ProgID", u""), kProgIdTestCalc);
  EXPECT_EQ(reg.GetString(u"HKCR\\CLSID\\" + clsid + u"\\InprocServer32", u"ThreadingModel"), u"Apartment");
  char real[4096];
  ASSERT_TRUE(realpath(kServer.c_str(), real));
  EXPECT_EQ(m_path, real);
  // Registration does not leave the library loaded.
  EXPECT_FALSE(MappedInProcess());
}

TEST_F(ComServerTest, LibraryExportsOnlyTheFourEntryPoints) {
  FILE* p = popen(("nm -D --defined-only '" + kServer + "' 2>/dev/null").c_str(), "r");
  ASSERT_TRUE(p);
  std::set<std::string> exported;
  char line[1024];
  while (fgets(line, sizeof line, p)) {
    char addr[64], type[8], name[900];
    if (sscanf(line, "%63s %7s %899s", addr, type, name) == 3 && (type[0] == 'T' || type[0] == 'D' || type[0] == 'B'))
      exported.insert(name);
  }
  pclose(p);
  if (exported.empty()) GTEST_SKIP() << "nm not available";
  EXPECT_EQ(exported, (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                             "DllUnregisterServer"}));
}

TEST_F(ComServerTest, CreatedByProgIdAndCalledByNameWithByRefWriteBack) {
  CComPtr<IDispatch> obj = Create();
  ASSERT_TRUE(obj);
  CDispatchDriver d;
  d.AttachDispatch(obj);

  // Names are looked up without regard to case.
  const DISPID add = d.GetIdOfName(u"Add");
  ASSERT_NE(add, DISPID_UNKNOWN);
  EXPECT_EQ(d.GetIdOfName(u"ADD"), add);
  EXPECT_EQ(d.GetIdOfName(u"add"), add);
  EXPECT_NE(d.GetIdOfName(u"PageModePrint"), DISPID_UNKNOWN);

  CVariant r;
  ASSERT_EQ(d.CallByName(u"add", {CVariant(int32_t(2)), CVariant(int32_t(40))}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_I4);
  EXPECT_EQ(r.lVal, 42);

  // Numbers given as text or 16-bit integers are converted.
  ASSERT_EQ(d.CallByName(u"Add", {CVariant(u"7"), CVariant(int16_t(3))}, &r), S_OK);
  EXPECT_EQ(r.lVal, 10);

  ASSERT_EQ(d.CallByName(u"Concat", {CVariant(u"ab"), CVariant(u"cd")}, &r), S_OK);
  ASSERT_EQ(r.vt, VT_BSTR);
  EXPECT_EQ(krv::BstrToU16(r.bstrVal), u"abcd");

  // By-reference number and string: the callee's writes land in the caller's storage.
  LONG data = 5;
  CBstr text(u"hello");
  BSTR s = text.Detach();
  ASSERT_EQ(d.CallByName(u"DirectIO", {CVariant(int32_t(3)), CVariant::ByRef(&data), CVariant::ByRef(&s)}, &r), S_OK);
  EXPECT_EQ(r.lVal, 0);
  EXPECT_EQ(data, 13);
  EXPECT_EQ(krv::BstrToU16(s), u"echo:hello");
  SysFreeString(s);

  // A property, put with the named argument DISPID_PROPERTYPUT, read back.
  const DISPID value = d.GetIdOfName(u"value");
  ASSERT_EQ(d.SetProperty(value, CVariant(int32_t(77))), S_OK);
  ASSERT_EQ(d.GetProperty(value, &r), S_OK);
  EXPECT_EQ(r.lVal, 77);
}

TEST_F(ComServerTest, ArgumentsArriveInReverseOrder) {
  CComPtr<IDispatch> obj = Create();
  ASSERT_TRUE(obj);
  const OLECHAR* names[] = {u"Concat"};
  DISPID id = DISPID_UNKNOWN;
  ASSERT_EQ(obj->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
  CVariant args[2] = {CVariant(u"second"), CVariant(u"first")};  // rgvarg[0] is the last argument
  DISPPARAMS p{args, nullptr, 2, 0};
  CVariant r;
  ASSERT_EQ(obj->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &p, &r, nullptr, nullptr), S_OK);
  EXPECT_EQ(krv::BstrToU16(r.bstrVal), u"firstsecond");
}

TEST_F(ComServerTest, DispatchErrorsAreReported) {
  CComPtr<IDispatch> obj = Create();
  ASSERT_TRUE(obj);
  CDispatchDriver d;
  d.AttachDispatch(obj);
  CVariant r;
  EXPECT_EQ(d.CallByName(u"NoSuchMethod", {}, &r), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(d.CallByName(u"Add", {CVariant(int32_t(1))}, &r), DISP_E_BADPARAMCOUNT);
  std::vector<CVariant> none;
  EXPECT_EQ(d.Invoke(9999, DISPATCH_METHOD, none, &r), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(d.Invoke(d.GetIdOfName(u"Add"), DISPATCH_PROPERTYPUT, none, &r), DISP_E_MEMBERNOTFOUND);

  // An argument that does not convert: DISP_E_TYPEMISMATCH with its rgvarg index.
  const DISPID add = d.GetIdOfName(u"Add");
  CVariant args[2] = {CVariant(int32_t(1)), CVariant(u"not a number")};  // first argument is bad
  DISPPARAMS p{args, nullptr, 2, 0};
  UINT argErr = 99;
  EXPECT_EQ(obj->Invoke(add, IID_NULL, 0, DISPATCH_METHOD, &p, &r, nullptr, &argErr), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argErr, 1u);

  // Named arguments on a method are not supported; more than one name is an unknown name.
  DISPID named = 5;
  DISPPARAMS pn{args, &named, 2, 1};
  EXPECT_EQ(obj->Invoke(add, IID_NULL, 0, DISPATCH_METHOD, &pn, &r, nullptr, nullptr), DISP_E_NONAMEDARGS);
  const OLECHAR* names[] = {u"Add", u"a"};
  DISPID ids[2];
  EXPECT_EQ(obj->GetIDsOfNames(IID_NULL, names, 2, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], add);
  EXPECT_EQ(ids[1], DISPID_UNKNOWN);

  // Interfaces the object does not have.
  void* p2 = reinterpret_cast<void*>(1);
  EXPECT_EQ(obj->QueryInterface(IID_IClassFactory, &p2), E_NOINTERFACE);
  EXPECT_EQ(p2, nullptr);
}

TEST_F(ComServerTest, ServiceCallsBackByNameAndReadsTheByRefAnswer) {
  CComPtr<IDispatch> obj = Create();
  ASSERT_TRUE(obj);
  CSink* sink = new CSink();
  CDispatchDriver d;
  d.AttachDispatch(obj);
  CVariant r;
  ASSERT_EQ(d.CallByName(u"FireError", {CVariant(static_cast<IDispatch*>(sink)), CVariant(int32_t(111))}, &r), S_OK);
  EXPECT_EQ(r.lVal, 12);
  EXPECT_EQ(sink->lastRc, 111);
  EXPECT_EQ(sink->RefCount(), 1u);  // the server gave back every reference it took
  sink->Release();
}

TEST_F(ComServerTest, LibraryStaysLoadedWhileAnInstanceLives) {
  CComPtr<IDispatch> obj = Create();
  ASSERT_TRUE(obj);
  EXPECT_TRUE(krv::IsServerLoaded(m_path));
  EXPECT_EQ(AskCanUnload(), S_FALSE);
  CoFreeUnusedLibraries();
  EXPECT_TRUE(krv::IsServerLoaded(m_path));
  CVariant r;
  CDispatchDriver d;
  d.AttachDispatch(obj);
  EXPECT_EQ(d.CallByName(u"Add", {CVariant(int32_t(1)), CVariant(int32_t(1))}, &r), S_OK);  // still callable
  d.ReleaseDispatch();

  obj.Release();
  EXPECT_EQ(AskCanUnload(), S_OK);
  CoFreeUnusedLibraries();
  EXPECT_FALSE(krv::IsServerLoaded(m_path));
  EXPECT_FALSE(MappedInProcess());
}

TEST_F(ComServerTest, DetachedThreadKeepsTheLibraryUntilItEnds) {
  {
    CDispatchDriver d;
    d.AttachDispatch(Create());
    CVariant r;
    ASSERT_EQ(d.CallByName(u"DetachSlowThread", {CVariant(int32_t(400))}, &r), S_OK);
    ASSERT_EQ(r.lVal, 0);
  }
  // No instance is left, but the detached thread still runs code of the library.
  EXPECT_EQ(AskCanUnload(), S_FALSE);
  CoFreeUnusedLibraries();
  EXPECT_TRUE(krv::IsServerLoaded(m_path));
  HRESULT hr = S_FALSE;
  for (int i = 0; i < 300 && hr != S_OK; ++i) {
    krv::SleepMs(10);
    hr = AskCanUnload();
  }
  EXPECT_EQ(hr, S_OK);
  // Clean up the thread object inside the library, then let it go.
  CDispatchDriver d;
  d.AttachDispatch(Create());
  CVariant r;
  EXPECT_EQ(d.CallByName(u"ReapThread", {}, &r), S_OK);
  d.ReleaseDispatch();
  CoFreeUnusedLibraries();
  EXPECT_FALSE(krv::IsServerLoaded(m_path));
}

TEST_F(ComServerTest, LockServerKeepsTheLibrary) {
  CComPtr<IClassFactory> f;
  ASSERT_EQ(CoGetClassObject(kClsidTestCalc, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, f.OutVoid()), S_OK);
  f->LockServer(true);
  f.Release();
  CoFreeUnusedLibraries();
  EXPECT_TRUE(krv::IsServerLoaded(m_path));
  CComPtr<IClassFactory> again;
  ASSERT_EQ(CoGetClassObject(kClsidTestCalc, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, again.OutVoid()), S_OK);
  again->LockServer(false);
  again.Release();
  CoFreeUnusedLibraries();
  EXPECT_FALSE(krv::IsServerLoaded(m_path));
}

TEST_F(ComServerTest, UnregisteredOrBrokenRegistrationFailsCleanly) {
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(krv::CreateInstanceByProgId(u"KORVANE.NoSuch.1", IID_IDispatch, &out), CO_E_CLASSSTRING);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(krv::CreateInstanceByProgId(u"..", IID_IDispatch, &out), CO_E_CLASSSTRING);
  EXPECT_EQ(krv::CreateInstanceByProgId(u"CLSID\\x", IID_IDispatch, &out), CO_E_CLASSSTRING);

  krv::Registry reg = krv::Registry::Default();
  const CLSID other = MakeGuid(0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55);
  ASSERT_TRUE(reg.SetString(u"HKCR\\KORVANE.Broken.1\\CLSID", u"", krv::GuidToString(other)));
  EXPECT_EQ(krv::CreateInstanceByProgId(u"KORVANE.Broken.1", IID_IDispatch, &out), REGDB_E_CLASSNOTREG);
  ASSERT_TRUE(reg.SetString(u"HKCR\\CLSID\\" + krv::GuidToString(other) + u"\\InprocServer32", u"",
                            krv::Utf8ToU16(m_root.Path("missing.so"))));
  EXPECT_EQ(krv::CreateInstanceByProgId(u"KORVANE.Broken.1", IID_IDispatch, &out), CO_E_DLLNOTFOUND);
  ASSERT_TRUE(reg.SetString(u"HKCR\\KORVANE.Broken.1\\CLSID", u"", u"not-a-guid"));
  EXPECT_EQ(krv::CreateInstanceByProgId(u"KORVANE.Broken.1", IID_IDispatch, &out), REGDB_E_CLASSNOTREG);

  // A registered library asked for a class it does not have.
  ASSERT_TRUE(reg.SetString(u"HKCR\\CLSID\\" + krv::GuidToString(other) + u"\\InprocServer32", u"",
                            krv::Utf8ToU16(m_path)));
  EXPECT_EQ(CoCreateInstance(other, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &out), CLASS_E_CLASSNOTAVAILABLE);

  ASSERT_EQ(krv::RegisterServerLibrary(kServer, /*unregister=*/true), S_OK);
  EXPECT_FALSE(reg.KeyExists(std::u16string(u"HKCR\\") + kProgIdTestCalc));
  EXPECT_FALSE(reg.KeyExists(u"HKCR\\CLSID\\" + krv::GuidToString(kClsidTestCalc)));
  EXPECT_EQ(krv::CreateInstanceByProgId(kProgIdTestCalc, IID_IDispatch, &out), CO_E_CLASSSTRING);
}

}  // namespace
