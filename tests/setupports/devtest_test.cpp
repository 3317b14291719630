// The device test through the control objects: the receipt service on the virtual printer,
// the tests' refusing service, and a missing card reader. Each wrapper talks to an IDispatch
// that records every call and forwards it to the real control object's GetIDispatch().
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "DrawerTestEnv.h"
#include "SetupRunner.h"
#include "control/OposControl.h"
#include "platform/ApartmentDialog.h"
#include "platform/Bstr.h"
#include "platform/ComServer.h"
#include "platform/Registry.h"
#include "platform/ScriptedDialogProvider.h"
#include "setup/model/DeviceTest.h"
#include "tools/vprinter/VirtualPrinter.h"

using namespace krv::setup;
using krv::vprinter::VirtualPrinter;

namespace {

// Records "Open", "ClaimDevice 500", "DeviceEnabled=1", "DeviceEnabled?", "105?" ... in call
// order and forwards each Invoke unchanged.
class CRecordingDispatch final : public IDispatch {
 public:
  // Holds inner and releases it once when this recorder is destroyed.
  explicit CRecordingDispatch(IDispatch* inner) : m_inner(inner) {}
  ~CRecordingDispatch() { if (m_inner) m_inner->Release(); }

  // Answers only IUnknown and IDispatch, both with this object. A query for any other interface
  // gets E_NOINTERFACE and never reaches inner.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      AddRef();
      *ppv = static_cast<IDispatch*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The count starts at 1 for the creator. Release deletes at zero and returns the new count, read
  // from the atomic decrement's result and not from the member.
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    const ULONG n = --m_refs;
    if (n == 0) delete this;
    return n;
  }
  // Type info and name lookups pass straight to inner and are not recorded. Only Invoke lands in
  // m_calls.
  HRESULT GetTypeInfoCount(UINT* n) override { return m_inner->GetTypeInfoCount(n); }
  HRESULT GetIDsOfNames(REFIID riid, const OLECHAR* const* names, UINT count, LCID lcid, DISPID* ids) override {
    return m_inner->GetIDsOfNames(riid, names, count, lcid, ids);
  }
  // Writes one text line per call before forwarding, so a call whose Invoke fails still shows. A
  // property put gives "Name=value" from rgvarg[0]. A method gives its name and then its arguments
  // in call order: DISPPARAMS holds them last-first, so the loop walks from cArgs down to 1.
  // Anything else is a property get, "Name?". For example, ClaimDevice(500) gives "ClaimDevice
  // 500".
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excep, UINT* argErr) override {
    std::string call = Name(id);
    if (flags & DISPATCH_PROPERTYPUT) {
      call += "=" + Text(params->rgvarg[0]);
    } else if (flags & DISPATCH_METHOD) {
      for (UINT i = params->cArgs; i > 0; --i) call += " " + Text(params->rgvarg[i - 1]);
    } else {
      call += "?";
    }
    m_calls.push_back(call);
    return m_inner->Invoke(id, riid, lcid, flags, params, result, excep, argErr);
  }

  const std::vector<std::string>& Calls() const { return m_calls; }

 private:
  // Known DISPIDs get names. Any other id is written as its number, which is why expectations hold
  // "105?" and "106=1".
  static std::string Name(DISPID id) {
    switch (id) {
      case 37: return "Open";
      case 32: return "ClaimDevice";
      case 17: return "DeviceEnabled";
      case 31: return "CheckHealth";
      case 38: return "ReleaseDevice";
      case 35: return "Close";
      default: return std::to_string(id);
    }
  }
  // Any nonzero VT_BOOL, such as VARIANT_TRUE, prints "1". Types other than VT_I4, VT_BOOL and
  // VT_BSTR print "?".
  static std::string Text(const VARIANT& v) {
    switch (v.vt) {
      case VT_I4: return std::to_string(v.lVal);
      case VT_BOOL: return v.boolVal ? "1" : "0";
      case VT_BSTR: return krv::BstrToUtf8(v.bstrVal);
      default: return "?";
    }
  }
  IDispatch* m_inner;
  std::atomic<ULONG> m_refs{1};
  std::vector<std::string> m_calls;
};

using Calls = std::vector<std::string>;

// A control object with its wrapper bound through a recorder.
template <class Control, class Wrapper>
struct Hosted {
  // Members are built in declaration order: control before recorder, which wraps control's
  // dispatch, and recorder before wrapper, which is given recorder.
  Control control;
  CRecordingDispatch* recorder;
  Wrapper wrapper;
  // Drops the reference the recorder started with once wrapper has been given the recorder.
  Hosted() : recorder(new CRecordingDispatch(control.GetIDispatch())), wrapper(recorder) { recorder->Release(); }
  const Calls& CallsMade() const { return recorder->Calls(); }
};

// Each test installs a fresh scripted dialog provider, which TearDown removes again. messages
// collects every text the sink receives, in order.
class DeviceTestTest : public ::testing::Test {
 protected:
  // Runs once per suite. It registers the refusing service library so that its ProgID can be
  // created by DefineRefusingMsr's devices.
  static void SetUpTestSuite() {
    ASSERT_FALSE(krvtest::DrawerRoot().empty());
    ASSERT_TRUE(SUCCEEDED(krv::RegisterServerLibrary(KRV_REFUSING_SERVICE)));
  }
  void SetUp() override {
    ASSERT_FALSE(krvtest::DrawerRoot().empty());
    m_provider = std::make_shared<krv::CScriptedDialogProvider>("close", 30000);
    krv::SetDialogProvider(m_provider);
  }
  void TearDown() override { krv::SetDialogProvider(nullptr); }

  std::vector<std::u16string> messages;
  TestMessageSink Sink() {
    return [this](const std::u16string& m) { messages.push_back(m); };
  }
  std::shared_ptr<krv::CScriptedDialogProvider> m_provider;
};

// Sets the MSR key's default value to the ProgID, so opening name loads the refusing service.
void DefineRefusingMsr(const std::u16string& name) {
  const std::u16string key = u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\MSR\\" + name;
  krv::Registry reg = krv::Registry::Default();
  reg.SetString(key, u"", u"KrvTest.RefusingService.1");
}

// The refusing service's own log of the calls it received. It is empty when the file is missing.
std::string ServiceLog() {
  std::ifstream in(krvtest::DrawerRoot() + "/refusing-service.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// With the cover open, the claim fails. The test reports exactly one message, made of the prefix
// and the control's ErrorString, and the recorder shows no enable or release between ClaimDevice
// and Close. No dialog opens.
TEST_F(DeviceTestTest, PrinterWithCoverOpenFailsItsClaimWithTheErrorStringThenCloses) {
  VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  krvtest::DefinePrinter("SetupCover", vp.Port(), false);
  vp.SetCoverOpen(true);
  Hosted<krv::opos::CPosPrinterControl, COPOSPOSPrinter> p;
  DeviceTestControls c;
  c.printer = &p.wrapper;
  EXPECT_EQ(RunMainWindowTest(kNodePosPrinter, u"SetupCover", c, Sink()), DeviceTestOutcome::kFailed);
  ASSERT_EQ(messages.size(), 1u);
  const std::u16string prefix = u"OPOSPrinter Claim Error : ";
  ASSERT_EQ(messages[0].substr(0, prefix.size()), prefix);
  EXPECT_EQ(messages[0].substr(prefix.size()), p.control.GetPropertyString(krv::opos::PIDXPtr_ErrorString));
  EXPECT_EQ(p.CallsMade(), (Calls{"Open SetupCover", "ClaimDevice 500", "105?", "Close"}));
  EXPECT_FALSE(p.control.IsOpen());
  EXPECT_EQ(m_provider->DialogsShown(), 0);
}

// The main-window test on a ready printer claims with 500, enables, runs CheckHealth 3, and then
// disables, releases and closes. The one dialog shown is the health check, which the provider
// closes. The configuration dialog test is run with 32 and then with 16, the same values the calls
// pass. The second run is kNotRun and adds no calls, so the count stays at 6.
TEST_F(DeviceTestTest, ReadyPrinterEndsInTheInteractiveHealthCheckClosedByTheTest) {
  VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  krvtest::DefinePrinter("SetupReady", vp.Port(), false);
  Hosted<krv::opos::CPosPrinterControl, COPOSPOSPrinter> p;
  DeviceTestControls c;
  c.printer = &p.wrapper;
  // The label printer node is served by c.printer.
  EXPECT_EQ(RunMainWindowTest(kNodeLabelPrinter, u"SetupReady", c, Sink()), DeviceTestOutcome::kPassed);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(p.CallsMade(), (Calls{"Open SetupReady", "ClaimDevice 500", "DeviceEnabled=1", "106=1", "DeviceEnabled?",
                                  "CheckHealth 3", "DeviceEnabled=0", "ReleaseDevice", "Close"}));
  EXPECT_EQ(m_provider->DialogsShown(), 1);
  const auto transcript = m_provider->Transcript();
  ASSERT_FALSE(transcript.empty());
  EXPECT_NE(transcript.front().find("Printer Check Health"), std::string::npos) << transcript.front();
  EXPECT_FALSE(p.control.IsOpen());

  // The configuration dialog's sequence on the same printer: claim 100, PowerNotify, and
  // CheckHealth and Close in every case.
  Hosted<krv::opos::CPosPrinterControl, COPOSPOSPrinter> q;
  c.printer = &q.wrapper;
  EXPECT_EQ(RunConfigDialogTest(32, u"SetupReady", c, Sink()), DeviceTestOutcome::kPassed);
  EXPECT_EQ(q.CallsMade(), (Calls{"Open SetupReady", "ClaimDevice 100", "DeviceEnabled=1", "20=1", "CheckHealth 3", "Close"}));
  EXPECT_EQ(RunConfigDialogTest(16, u"SetupReady", c, Sink()), DeviceTestOutcome::kNotRun);
  EXPECT_EQ(q.CallsMade().size(), 6u);
}

// A failed Open in the main-window test leads straight to Close. The configuration dialog test
// with 8 still sends CheckHealth 3 in between, and both report the same message.
TEST_F(DeviceTestTest, MissingCardReaderFailsItsOpen) {
  Hosted<krv::opos::CMsrControl, COPOSMSR> m;
  DeviceTestControls c;
  c.msr = &m.wrapper;
  EXPECT_EQ(RunMainWindowTest(kNodeMsr, u"NoSuchReader", c, Sink()), DeviceTestOutcome::kFailed);
  EXPECT_EQ(messages, (std::vector<std::u16string>{u"MSR Open Error!"}));
  EXPECT_EQ(m.CallsMade(), (Calls{"Open NoSuchReader", "Close"}));
  // In the configuration dialog the health check still follows.
  messages.clear();
  Hosted<krv::opos::CMsrControl, COPOSMSR> m2;
  c.msr = &m2.wrapper;
  EXPECT_EQ(RunConfigDialogTest(8, u"NoSuchReader", c, Sink()), DeviceTestOutcome::kFailed);
  EXPECT_EQ(messages, (std::vector<std::u16string>{u"MSR Open Error!"}));
  EXPECT_EQ(m2.CallsMade(), (Calls{"Open NoSuchReader", "CheckHealth 3", "Close"}));
}

// The service refuses the enable. The read-back of DeviceEnabled makes the step fail, and Close
// follows without CheckHealth. The service log confirms the same order from the other side.
TEST_F(DeviceTestTest, RefusedEnableStopsBeforeTheHealthCheck) {
  DefineRefusingMsr(u"Refusing");
  // Removes any earlier log so that ServiceLog sees this run only.
  std::remove((krvtest::DrawerRoot() + "/refusing-service.log").c_str());
  Hosted<krv::opos::CMsrControl, COPOSMSR> m;
  DeviceTestControls c;
  c.msr = &m.wrapper;
  EXPECT_EQ(RunMainWindowTest(kNodeMsr, u"Refusing", c, Sink()), DeviceTestOutcome::kFailed);
  EXPECT_EQ(messages, (std::vector<std::u16string>{u"MSR DeviceEnabled Error!"}));
  EXPECT_EQ(m.CallsMade(), (Calls{"Open Refusing", "ClaimDevice 100", "DeviceEnabled=1", "DeviceEnabled?", "Close"}));
  EXPECT_EQ(ServiceLog(), "OpenService\nClaimDevice\nSetDeviceEnabled 1\nClose\n");
}

// Nodes with no control object give kNotRun, the empty name included, and never touch the printer
// wrapper.
TEST_F(DeviceTestTest, NodesWithoutAControlObjectCallNothing) {
  Hosted<krv::opos::CPosPrinterControl, COPOSPOSPrinter> p;
  DeviceTestControls c;
  c.printer = &p.wrapper;
  for (std::u16string_view node : {u"Device", u"", u"Cash Drawer", u"Display"})
    EXPECT_EQ(RunMainWindowTest(node, u"X", c, Sink()), DeviceTestOutcome::kNotRun);
  EXPECT_TRUE(p.CallsMade().empty());
}

// The main-window test and the drawer dialog test each report the open failure, which gives two
// identical messages.
TEST_F(DeviceTestTest, FailedInvokeFailsItsStep) {
  // A wrapper whose control object is gone: every Invoke fails.
  COPOSCashDrawer drawer;
  {
    krv::opos::CCashDrawerControl gone;
    drawer.Bind(gone.GetIDispatch());
    drawer.Control()->Release();
  }
  DeviceTestControls c;
  c.drawer = &drawer;
  EXPECT_EQ(RunMainWindowTest(kNodeCashDrawer, u"Drawer", c, Sink()), DeviceTestOutcome::kFailed);
  EXPECT_EQ(RunCashDrawerDialogTest(u"Drawer", drawer, Sink()), DeviceTestOutcome::kFailed);
  EXPECT_EQ(messages, (std::vector<std::u16string>{u"OPOS CashDrawer Open Error !", u"OPOS CashDrawer Open Error !"}));
}

// On a working drawer, the dialog test sends the full sequence. After a failed Open it still sends
// CheckHealth 3, DeviceEnabled=0, ReleaseDevice and Close, yet reports kFailed with the open
// error.
TEST_F(DeviceTestTest, CashDrawerDialogRunsTheHealthCheckEvenAfterAFailedOpen) {
  VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  krvtest::DefinePrinter("SetupDrawerPrinter", vp.Port(), false);
  krvtest::DefineDrawer({"SetupDrawer", "SetupDrawerPrinter"});
  Hosted<krv::opos::CCashDrawerControl, COPOSCashDrawer> d;
  EXPECT_EQ(RunCashDrawerDialogTest(u"SetupDrawer", d.wrapper, Sink()), DeviceTestOutcome::kPassed);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(d.CallsMade(), (Calls{"Open SetupDrawer", "ClaimDevice 100", "DeviceEnabled=1", "CheckHealth 3",
                                  "DeviceEnabled=0", "ReleaseDevice", "Close"}));
  Hosted<krv::opos::CCashDrawerControl, COPOSCashDrawer> e;
  EXPECT_EQ(RunCashDrawerDialogTest(u"NoSuchDrawer", e.wrapper, Sink()), DeviceTestOutcome::kFailed);
  EXPECT_EQ(messages, (std::vector<std::u16string>{u"OPOS CashDrawer Open Error !"}));
  EXPECT_EQ(e.CallsMade(), (Calls{"Open NoSuchDrawer", "CheckHealth 3", "DeviceEnabled=0", "ReleaseDevice", "Close"}));
}

// In the child, --batch closes the health-check dialog with button 1, and a pass exits 0. A claim
// failure or open failure exits 1 without any health check. An unsupported class, Scanner, exits
// 2. --dialog runs the dialogs' own sequences for the printer and the drawer.
TEST_F(DeviceTestTest, CommandLineTestShowsTheHealthCheckAndClosesItInBatchMode) {
  VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  krvtest::DefinePrinter("SetupCli", vp.Port(), false);
  CliRun r = KrvSetup({"test", "POSPrinter", "SetupCli", "--batch"});
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("== Printer Check Health : - Interactive - =="), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(closed with button 1)"), std::string::npos) << r.out;
  vp.SetCoverOpen(true);
  r = KrvSetup({"test", "POSPrinter", "SetupCli", "--batch"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE((r.out + r.err).find("OPOSPrinter Claim Error : "), std::string::npos) << r.out << r.err;
  EXPECT_EQ((r.out + r.err).find("Check Health"), std::string::npos);
  r = KrvSetup({"test", "MSR", "NoSuchReader", "--batch"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE((r.out + r.err).find("MSR Open Error!"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(KrvSetup({"test", "Scanner", "SetupCli"}).exit, 2);

  // The dialogs' tests save first, then run their own sequences.
  vp.SetCoverOpen(false);
  r = KrvSetup({"test", "POSPrinter", "SetupCli", "--dialog", "--batch"});
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("(closed with button 1)"), std::string::npos) << r.out;
  krvtest::DefineDrawer({"SetupCliDrawer", "SetupCli"});
  r = KrvSetup({"test", "CashDrawer", "SetupCliDrawer", "--dialog", "--batch"});
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("(closed with button"), std::string::npos) << r.out;
}

// The install script runs under umask 022 in a set-group-id folder at 02775. setup.inf must come
// out at 0664 so the group can rewrite its ranges, while posprn.inf keeps 0644. remove_all takes
// an error_code, so cleanup never throws.
TEST(SetupInstallTest, SetupInfInAGroupFolderStaysWritableForTheGroup) {
  char templ[] = "/tmp/krv_setupports_install_XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  const std::string root = templ;
  std::filesystem::create_directories(root + "/install");
  ASSERT_EQ(::chmod((root + "/install").c_str(), 02775), 0);
  // Paths are wrapped in single quotes for the shell.
  const std::string cmd = "umask 022; OPOS_ROOT='" + root + "' '" + KRV_RECEIPT_INSTALL + "' --data '" + KRV_DATA_DIR +
                          "' --library '" + KRV_RECEIPT_SERVICE + "' >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  struct stat inf {}, other {};
  EXPECT_EQ(::stat((root + "/install/setup.inf").c_str(), &inf), 0);
  EXPECT_EQ(::stat((root + "/install/posprn.inf").c_str(), &other), 0);
  EXPECT_EQ(inf.st_mode & 0777, 0664u);
  EXPECT_EQ(other.st_mode & 0777, 0644u);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace
