// The LineDisplay service object against the virtual display: the lifecycle with the start-up
// bytes of each model, registry and INF failures, power reporting, freezing, DirectIO,
// descriptors, glyphs, brightness, character sets, CheckHealth, the write path (chunks, relay
// wrap) and the fault paths. The object is linked in, so the connection table can be looked at.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "DisplayTestEnv.h"
#include "linedisplay/LineDisplay.h"
#include "platform/ApartmentDialog.h"
#include "platform/Bstr.h"
#include "platform/CodePage.h"
#include "platform/ScriptedDialogProvider.h"
#include "platform/Sync.h"
#include "posprinter/OposConst.h"
#include "posprinter/State.h"
#include "tools/vprinter/VirtualPrinter.h"

using namespace krvtest;
using krv::vdisplay::VirtualDisplay;

namespace {

// Drives a CLineDisplay linked into the test program through its methods, with a CDisplaySink as
// control object recording the StatusUpdate codes it receives. Each test defines its device, opens
// it with the sink, and claims and enables it as needed. It then checks return codes, extended
// codes, properties, the bytes the virtual display received, its screen and the monitor log. Being
// in-process, the per-port connection state the object registers can be inspected through
// krvstate. TearDown closes the object and resets the dialog provider, so an open device or
// scripted dialog does not carry into the next test.
constexpr int32_t kPidxPowerState = 14;
constexpr int32_t kPidxCharacterSet = 5001;
constexpr int32_t kPidxDeviceBrightness = 5007;
constexpr int32_t kPidxColumns = 5002;

// Polls every 10 ms until the deadline; one final check after it decides.
bool Eventually(const std::function<bool()>& cond, uint32_t timeoutMs = 10000) {
  const uint64_t end = krv::TickMs() + timeoutMs;
  while (krv::TickMs() < end) {
    if (cond()) return true;
    krv::SleepMs(10);
  }
  return cond();
}

// Binds a loopback socket to port 0 so the system picks a free port, reads that port back and
// closes the socket, leaving a port where nothing listens.
uint16_t UnusedPort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// The control object's side: records StatusUpdate events from whichever thread delivers them.
class CDisplaySink : public CDispatchImpl<CDisplaySink> {
 public:
  // Binds the two event method names the service calls late-bound; the table is built once, on
  // first call.
  static const CDispatchTable<CDisplaySink>& DispatchTable() {
    static const CDispatchTable<CDisplaySink> t = [] {
      CDispatchTable<CDisplaySink> d;
      d.Method(u"SODirectIO", &CDisplaySink::SODirectIO).Method(u"SOStatusUpdate", &CDisplaySink::SOStatusUpdate);
      return d;
    }();
    return t;
  }
  // DirectIO events are accepted and ignored.
  void SODirectIO(int32_t, int32_t*, BSTR*) {}
  // Called from whichever thread delivers the event, so each push is under the mutex; Events
  // copies the list under the same lock.
  void SOStatusUpdate(int32_t status) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(status);
  }
  std::vector<int32_t> Events() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  // AddRef/Release pair: the current count.
  ULONG Refs() {
    // The count Release returns after this AddRef equals the count before the pair.
    AddRef();
    return Release();
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<int32_t> m_events;
};

// A control object without SOStatusUpdate.
class CNoStatusSink : public CDispatchImpl<CNoStatusSink> {
 public:
  // Only SODirectIO is bound, so opening with this sink fails with 104 and the "Dispatch Error!"
  // log line.
  static const CDispatchTable<CNoStatusSink>& DispatchTable() {
    static const CDispatchTable<CNoStatusSink> t = [] {
      CDispatchTable<CNoStatusSink> d;
      d.Method(u"SODirectIO", &CNoStatusSink::SODirectIO);
      return d;
    }();
    return t;
  }
  void SODirectIO(int32_t, int32_t*, BSTR*) {}
};

// A by-reference string argument (CBstr's & empties it for output).
struct RefString {
  // The destructor frees whatever b holds then, including a string the callee put there.
  explicit RefString(const char16_t* text) : b(SysAllocString(text)) {}
  ~RefString() { SysFreeString(b); }
  // Overloading & lets &str pass a BSTR* straight to the by-reference parameter.
  BSTR* operator&() { return &b; }
  BSTR b;
};

std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

class DisplayObjectTest : public ::testing::Test {
 protected:
  // A new sink and service object for each test.
  void SetUp() override {
    ASSERT_FALSE(DisplayRoot().empty()) << "install step failed";
    ASSERT_TRUE(vd.Start()) << vd.LastError();
    sink.Attach(new CDisplaySink);
    display.Attach(new CLineDisplay);
  }
  // Close runs on any attached object, opened or not; SetDialogProvider(nullptr) drops a scripted
  // dialog a test installed.
  void TearDown() override {
    if (display) display->Close();
    krv::SetDialogProvider(nullptr);
  }
  // Only builds the spec; Open writes it to the registry.
  DisplaySpec Spec(int model = 5002, const std::string& inf = "DSP-K1.inf") {
    DisplaySpec d;
    d.name = "L_" + TestName();
    d.model = model;
    d.inf = inf;
    d.tcpPort = vd.Port();
    return d;
  }
  // Writes the spec, keeps its name for Log and opens it with the fixture's sink unless another
  // control object is passed.
  int32_t Open(const DisplaySpec& d, IDispatch* control = nullptr) {
    DefineDisplay(d);
    name = d.name;
    CBstr cls(u"LineDisplay");
    const std::u16string n = krv::Utf8ToU16(d.name);
    CBstr dev(n.c_str());
    return display->OpenService(cls, dev, control ? control : static_cast<IDispatch*>(sink.Get()));
  }
  // The setter returns nothing, so its result is read back as ResultCode.
  int32_t Set(int32_t index, int32_t value) {
    display->SetPropertyNumber(index, value);
    return Rc();
  }
  int32_t Get(int32_t index) { return display->GetPropertyNumber(index); }
  int32_t Rc() { return Get(opos::PIDX_ResultCode); }
  int32_t RcEx() { return Get(opos::PIDX_ResultCodeExtended); }
  // Converts the returned BSTR to UTF-8 and frees it.
  std::string Text(int32_t index) {
    BSTR b = display->GetPropertyString(index);
    std::string s = krv::U16ToUtf8(krv::BstrToU16(b));
    SysFreeString(b);
    return s;
  }
  // Open, claim and enable with the shipped INF of a model.
  void Ready(int model = 5002, const std::string& inf = "DSP-K1.inf") {
    ASSERT_EQ(Open(Spec(model, inf)), 0);
    ASSERT_EQ(display->ClaimDevice(1000), 0);
    ASSERT_EQ(Set(opos::PIDX_DeviceEnabled, 1), 0);
    CDisplayCommand c;
    // StartupSequence returns the byte count, so this waits for the whole start-up before the test
    // writes anything.
    ASSERT_TRUE(WaitReceived(vd, c.StartupSequence(model, 20)));
  }
  std::string Log() { return MonitorLog(name); }
  // Bytes received after the first skip bytes, once at least n of them arrived.
  std::vector<uint8_t> After(size_t skip, size_t n) {
    // The wait's result is ignored: if fewer bytes came, the tail is shorter and the caller's
    // comparison fails, and a skip past the end gives an empty vector.
    WaitReceived(vd, skip + n);
    auto all = Received(vd);
    return std::vector<uint8_t>(all.begin() + static_cast<long>(std::min(skip, all.size())), all.end());
  }

  VirtualDisplay vd;
  CComPtr<CDisplaySink> sink;
  CComPtr<CLineDisplay> display;
  std::string name;
};

// The reference start-up bytes for 20 columns, as in the posctl tests.
std::vector<uint8_t> Startup(int model) {
  CDisplayCommand c;
  c.StartupSequence(model, 20);
  return std::vector<uint8_t>(c.GetData(), c.GetData() + c.GetLength());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lifecycle

TEST_F(DisplayObjectTest, ClaimWritesTheStartupSequenceOfTheShippedModels) {
  // Model 5003 is checked here in addition to the posctl test's three.
  const std::pair<int, const char*> models[] = {{5001, "DSP-P1.inf"}, {5002, "DSP-K1.inf"}, {5004, "DSP-K3.inf"},
                                                {5003, "DSP-K2.inf"}};
  for (auto [model, inf] : models) {
    VirtualDisplay one;
    ASSERT_TRUE(one.Start());
    // Its own object and display per model, opened with the fixture's sink.
    CComPtr<CLineDisplay> d;
    d.Attach(new CLineDisplay);
    DisplaySpec s = Spec(model, inf);
    s.name += std::to_string(model);
    s.tcpPort = one.Port();
    DefineDisplay(s);
    CBstr cls(u"LineDisplay");
    const std::u16string n = krv::Utf8ToU16(s.name);
    CBstr dev(n.c_str());
    ASSERT_EQ(d->OpenService(cls, dev, sink), 0) << model;
    ASSERT_EQ(d->ClaimDevice(1000), 0) << model;
    const auto expected = Startup(model);
    ASSERT_TRUE(WaitReceived(one, expected.size())) << model;
    EXPECT_EQ(Hex(Received(one)), Hex(expected)) << model;
    // Claimed twice: nothing more is written.
    EXPECT_EQ(d->ClaimDevice(1000), 0);
    EXPECT_EQ(d->ReleaseDevice(), 0);
    EXPECT_EQ(d->ReleaseDevice(), opos::OPOS_E_ILLEGAL) << "release of an unclaimed display";
    EXPECT_EQ(d->Close(), 0);
    // After release and close the display still holds only the one start-up.
    EXPECT_EQ(Hex(Received(one)), Hex(expected)) << model;
  }
}

TEST_F(DisplayObjectTest, OpenServiceRefusesBrokenRegistryEntriesWithTheirLogLine) {
  struct Case {
    const char* name;
    std::function<void(DisplaySpec&)> change;
  };
  // Model 0 is refused like a missing registry value, with the same log line.
  const Case cases[] = {
      {"no Port", [](DisplaySpec& s) { s.noPort = true; }},
      {"no DeviceName", [](DisplaySpec& s) { s.noDeviceName = true; }},
      {"Model 0", [](DisplaySpec& s) { s.model = 0; }},
      // No INF path: no install directory either, so no log (nothing is written elsewhere).
      {"no inf", [](DisplaySpec& s) { s.noInf = true; }},
  };
  int i = 0;
  for (const Case& c : cases) {
    DisplaySpec s = Spec();
    // A distinct name per case, so each case's monitor log is read on its own.
    s.name += std::to_string(++i);
    c.change(s);
    EXPECT_EQ(Open(s), opos::OPOS_E_ILLEGAL) << c.name;
    EXPECT_EQ(Get(opos::PIDX_State), opos::OPOS_S_CLOSED) << c.name;
    // Without an INF path there is no log at all.
    if (s.noInf) {
      EXPECT_EQ(Log(), "") << c.name;
      continue;
    }
    // The log was on while the open ran; its last word is the reason.
    EXPECT_NE(Log().find("-OpenService : Registry load error!"), std::string::npos) << c.name;
    // The failure comes before the registry load is logged as ok.
    EXPECT_EQ(Log().find("APS_RegistryLoad ok!!"), std::string::npos) << c.name;
  }
  // The object is still usable afterwards.
  EXPECT_EQ(Open(Spec()), 0);
}

TEST_F(DisplayObjectTest, OpenServiceRefusesBrokenInfFilesWithTheInfLoadLine) {
  struct Case {
    const char* name;
    std::vector<std::string> changes;
  };
  const Case cases[] = {
      {"CharacterSet not listed", {"DISPLAY/CharacterSet=852", "DISPLAY/CharacterSetList=437(USA),850,1252(Latin1)"}},
      {"CharacterSet without a table", {"DISPLAY/CharacterSet=999", "DISPLAY/CharacterSetList=437,999"}},
      // Sizes of 0 would divide by zero in the cursor and window arithmetic; sizes above 512
      // do not fit a window buffer.
      {"Rows 0", {"DISPLAY/Rows=0"}},
      {"Columns 0", {"DISPLAY/Columns=0"}},
      {"DeviceRows 0", {"DISPLAY/DeviceRows=0"}},
      {"DeviceColumns 0", {"DISPLAY/DeviceColumns=0"}},
      {"Columns 513", {"DISPLAY/Columns=513"}},
      {"DeviceWindows 0", {"DISPLAY/DeviceWindows=0"}},
      {"GlyphWidth 9", {"DISPLAY/GlyphWidth=9"}},
      {"GlyphWidth 0", {"DISPLAY/GlyphWidth=0"}},
  };
  int i = 0;
  for (const Case& c : cases) {
    // Each case gets its own INF copy and device name, so one failed load's log is not read for
    // another.
    DisplaySpec s = Spec(5002, WriteInf("broken" + std::to_string(++i) + ".inf", "DSP-K1.inf", c.changes));
    s.name += std::to_string(i);
    EXPECT_EQ(Open(s), opos::OPOS_E_ILLEGAL) << c.name;
    EXPECT_EQ(Get(opos::PIDX_State), opos::OPOS_S_CLOSED) << c.name;
    EXPECT_NE(Log().find("-OpenService : inf load error!"), std::string::npos) << c.name;
  }
  // A CharacterSetList of 437(USA),850,1252(Latin1) accepts its three values and refuses 852.
  DisplaySpec s = Spec(5002, WriteInf("list.inf", "DSP-K1.inf", {"DISPLAY/CharacterSetList=437(USA),850,1252(Latin1)"}));
  ASSERT_EQ(Open(s), 0);
  for (int cs : {437, 850, 1252}) EXPECT_EQ(Set(kPidxCharacterSet, cs), 0) << cs;
  EXPECT_EQ(Set(kPidxCharacterSet, 852), opos::OPOS_E_ILLEGAL);
  EXPECT_EQ(Get(kPidxCharacterSet), 1252);
  EXPECT_NE(Log().find("-DoCharacterSet: < Number : 852 > is not included in CharacterSetList "), std::string::npos);
}

TEST_F(DisplayObjectTest, MissingEventMethodGives104AndLeavesTheConnection) {
  CComPtr<CNoStatusSink> bad;
  bad.Attach(new CNoStatusSink);
  // The number of connection-table entries before the failing open must equal the number after it.
  const int entries = krvstate::EntryCount();
  EXPECT_EQ(Open(Spec(), bad), opos::OPOS_E_NOSERVICE);
  EXPECT_NE(Log().find("-OpenService : Dispatch Error!"), std::string::npos);
  EXPECT_EQ(krvstate::EntryCount(), entries) << "owner bit 4 stays registered";
  // The same device opens afterwards: the owner bit was rolled back (else 111).
  EXPECT_EQ(Open(Spec()), 0);
}

TEST_F(DisplayObjectTest, TheControlObjectIsHeldByAReferenceUntilClose) {
  // The open takes exactly one reference on the control object and Close gives it back.
  const ULONG before = sink->Refs();
  ASSERT_EQ(Open(Spec()), 0);
  EXPECT_EQ(sink->Refs(), before + 1);
  EXPECT_EQ(display->Close(), 0);
  EXPECT_EQ(sink->Refs(), before);
}

TEST_F(DisplayObjectTest, FailedClaimLeavesNothingRegisteredAndReportsThePort) {
  DisplaySpec s = Spec();
  s.tcpPort = UnusedPort();  // nobody listens
  ASSERT_EQ(Open(s), 0);
  // The claim fails with EDISP_NOPORT, yet the port's state entry exists with no LineDisplay sink
  // and an open mask of 0, so nothing of the claim stays registered.
  EXPECT_EQ(display->ClaimDevice(1000), opos::OPOS_E_ILLEGAL);
  EXPECT_EQ(RcEx(), krvdisp::EDISP_NOPORT);
  EXPECT_EQ(Get(opos::PIDX_Claimed), 0);
  auto st = krvstate::Find(display->PortId());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->GetSink(opos::OWNER_LINEDISPLAY), nullptr);
  EXPECT_EQ(st->OpenMask(), 0);
  EXPECT_NE(Log().find("-ClaimDevice: Failed OpenPort"), std::string::npos);
}

TEST_F(DisplayObjectTest, ShortStartupWriteUndoesTheClaim) {
  // A network display with OutputBuf 0 writes nothing: every output is short.
  DisplaySpec s = Spec();
  s.outputBuf = "0";
  ASSERT_EQ(Open(s), 0);
  EXPECT_EQ(display->ClaimDevice(1000), opos::OPOS_E_ILLEGAL);
  EXPECT_EQ(RcEx(), krvdisp::EDISP_SHORTWRITE);
  EXPECT_EQ(Get(opos::PIDX_Claimed), 0);
  EXPECT_EQ(krvstate::Find(display->PortId())->OpenMask(), 0);
  // The log shows 61 bytes to write and 0 written.
  EXPECT_NE(Log().find(" WriteBuf : Pre = 61, Result 0 "), std::string::npos) << Log();
}

TEST_F(DisplayObjectTest, ChunkedWritesGoOnUntilEverythingIsWritten) {
  // 61 start-up bytes in pieces of 3 are 21 writes.
  DisplaySpec s = Spec();
  // 61 / 3 gives 20 writes of 3 and one of 1; the claim still succeeds and the sequence arrives
  // whole and in order.
  s.outputBuf = "3";
  ASSERT_EQ(Open(s), 0);
  ASSERT_EQ(display->ClaimDevice(1000), 0);
  const auto expected = Startup(5002);
  ASSERT_TRUE(WaitReceived(vd, expected.size()));
  EXPECT_EQ(Hex(Received(vd)), Hex(expected));
}

TEST_F(DisplayObjectTest, ReadOnlyPropertiesAndSetPropertyStringChangeNothing) {
  ASSERT_EQ(Open(Spec()), 0);
  // ResultCode becomes 106 here. The write to the Columns index that follows leaves it at 106 and
  // the extended code at 0, and Columns still reads the INF's 20.
  ASSERT_EQ(Set(opos::PIDX_BinaryConversion, 7), opos::OPOS_E_ILLEGAL);
  display->SetPropertyNumber(kPidxColumns, 40);
  EXPECT_EQ(Rc(), opos::OPOS_E_ILLEGAL) << "ResultCode stays as it was";
  EXPECT_EQ(RcEx(), 0);
  EXPECT_EQ(Get(kPidxColumns), 20);
  CBstr v(u"x");
  display->SetPropertyString(opos::PIDX_CheckHealthText, v);
  EXPECT_EQ(Rc(), opos::OPOS_E_ILLEGAL);
  EXPECT_EQ(Text(opos::PIDX_CheckHealthText), "Not Executed");
  // Index 1005001 returns the INF's character-set list as text.
  EXPECT_EQ(Text(1005001), "437,850,852,858,860,863,865,866,1250,1251,1252,1253,1254,1257");
  EXPECT_EQ(Get(opos::PIDX_ServiceObjectVersion), 1014000);
  // The open's log: call, setup.inf's version text, the loads.
  const std::string log = Log();
  // The log holds the open call, the version text, both loads with the network address, and the
  // refused set logged as PropIndex 11 with number 7.
  for (const char* line : {"m_ctlDisplay1.OpenService(\"", "OPOS Version=KORVANE OPOS 1.14.0",
                           "OpenService <DeviceClass=LineDisplay, DeviceName=", "APS_RegistryLoad ok!!",
                           "APS_INFLoad ok!!", "Port : Ethernet <TcpIp=127.0.0.1, TcpPort=",
                           "SetPropertyNumber < PropIndex : 11, Number : 7 >"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// ---------------------------------------------------------------------------------------------
// Events and power

TEST_F(DisplayObjectTest, PowerReportsAwayAndBackOnlyWithPowerNotify) {
  ASSERT_EQ(Open(Spec()), 0);
  ASSERT_EQ(display->ClaimDevice(1000), 0);
  ASSERT_EQ(Set(opos::PIDX_PowerNotify, 1), 0);
  ASSERT_EQ(Set(opos::PIDX_DeviceEnabled, 1), 0);
  EXPECT_EQ(Set(opos::PIDX_PowerNotify, 0), opos::OPOS_E_ILLEGAL) << "refused while enabled";
  // Taking the display away gives exactly one event, 2002, and PowerState follows it.
  vd.SetAway(true);
  ASSERT_TRUE(Eventually([&] { return sink->Events() == std::vector<int32_t>{2002}; }));
  EXPECT_EQ(Get(kPidxPowerState), 2002);
  vd.SetAway(false);
  // Coming back is given 20 seconds to report 2001.
  ASSERT_TRUE(Eventually([&] { return sink->Events() == std::vector<int32_t>({2002, 2001}); }, 20000));
  EXPECT_EQ(Get(kPidxPowerState), 2001);
  // An unchanged value raises nothing.
  display->PowerProcess(2001);
  // PowerNotify 0: the power state changes, no event.
  ASSERT_EQ(Set(opos::PIDX_DeviceEnabled, 0), 0);
  // Disabling sets PowerState to 2000 and makes PowerNotify settable again.
  EXPECT_EQ(Get(kPidxPowerState), 2000);
  ASSERT_EQ(Set(opos::PIDX_PowerNotify, 0), 0);
  ASSERT_EQ(Set(opos::PIDX_DeviceEnabled, 1), 0);
  // With PowerNotify 0 a change to 2002 adds no event within 300 ms, so the list keeps its two
  // earlier codes.
  display->PowerProcess(2002);
  krv::SleepMs(300);
  EXPECT_EQ(sink->Events(), std::vector<int32_t>({2002, 2001}));
  // The first 2002 delivery was logged.
  EXPECT_NE(Log().find("*Event StatusUpdate 2002: Delivery complete"), std::string::npos);
}

TEST_F(DisplayObjectTest, FreezeEventsReadsWhatWasSetWhateverDisableAndPowerNotifyDo) {
  ASSERT_EQ(Open(Spec()), 0);
  ASSERT_EQ(display->ClaimDevice(1000), 0);
  ASSERT_EQ(Set(opos::PIDX_PowerNotify, 1), 0);
  EXPECT_EQ(Get(opos::PIDX_FreezeEvents), 0) << "PowerNotify 1 freezes internally only";
  ASSERT_EQ(Set(opos::PIDX_DeviceEnabled, 1), 0);
  ASSERT_EQ(Set(opos::PIDX_FreezeEvents, 1), 0);
  // Events wait while the application freezes them, and come when it thaws.
  display->PowerProcess(2002);
  // While frozen, no event arrives within 300 ms.
  krv::SleepMs(300);
  EXPECT_TRUE(sink->Events().empty());
  // Disable and enable leave the application's FreezeEvents 1, and the pending 2002 arrives only
  // after it sets 0.
  ASSERT_EQ(Set(opos::PIDX_DeviceEnabled, 0), 0);
  ASSERT_EQ(Set(opos::PIDX_DeviceEnabled, 1), 0);
  EXPECT_EQ(Get(opos::PIDX_FreezeEvents), 1) << "enable does not thaw what the application froze";
  ASSERT_EQ(Set(opos::PIDX_FreezeEvents, 0), 0);
  ASSERT_TRUE(Eventually([&] { return sink->Events() == std::vector<int32_t>{2002}; }));
  ASSERT_EQ(Set(opos::PIDX_DeviceEnabled, 0), 0);
  EXPECT_EQ(Get(opos::PIDX_FreezeEvents), 0) << "disable does not freeze what the application thawed";
}

// ---------------------------------------------------------------------------------------------
// DirectIO, descriptors, glyphs, brightness

TEST_F(DisplayObjectTest, DirectIOSelectsTheInternationalSetAndWritesOutput) {
  Ready();
  // The received count after the start-up; later output is read after it.
  const size_t base = Received(vd).size();
  int32_t number = 16;
  RefString str(u"");
  // Command 1 selects the international set from number: 16 is refused, while 7 is accepted and
  // logged.
  EXPECT_EQ(display->DirectIO(1, &number, &str), opos::OPOS_E_ILLEGAL);
  EXPECT_EQ(RcEx(), krvdisp::EDISP_BADARG);
  number = 7;
  EXPECT_EQ(display->DirectIO(1, &number, &str), 0);
  // Command 5 is unknown and refused the same way.
  EXPECT_EQ(display->DirectIO(5, &number, &str), opos::OPOS_E_ILLEGAL);
  EXPECT_EQ(RcEx(), krvdisp::EDISP_BADARG);
  EXPECT_NE(Log().find("DISP_DI_INTERNATIONAL_CHAR=7"), std::string::npos);
  RefString ab(u"AB");
  // Command 0 sends the string's bytes unchanged and leaves number at 7.
  EXPECT_EQ(display->DirectIO(0, &number, &ab), 0);
  EXPECT_EQ(Hex(After(base, 2)), "41 42");
  EXPECT_EQ(number, 7);
}

TEST_F(DisplayObjectTest, DirectIOOutputCountsBytesOfTheAnsiText) {
  // Shift-JIS: two bytes per kana. All four bytes must be written for success.
  const unsigned saved = krv::AnsiCodePage();
  krv::SetAnsiCodePage(932);
  Ready();
  const size_t base = Received(vd).size();
  int32_t number = 0;
  RefString kana(u"\u30A2\u30A4");
  EXPECT_EQ(display->DirectIO(0, &number, &kana), 0);
  // Two kana give four bytes, and success needs all four written.
  EXPECT_EQ(Hex(After(base, 4)), "83 41 83 43");
  krv::SetAnsiCodePage(saved);
  // Nothing written at all is a short write.
  vd.SetAway(true);
  Eventually([&] { return !vd.IsConnected(); });
  // After the disconnect and a pause, the same call writes nothing and fails with
  // EDISP_SHORTWRITE.
  krv::SleepMs(200);
  RefString ab(u"AB");
  EXPECT_EQ(display->DirectIO(0, &number, &ab), opos::OPOS_E_ILLEGAL);
  EXPECT_EQ(RcEx(), krvdisp::EDISP_SHORTWRITE);
}

TEST_F(DisplayObjectTest, DescriptorsOnModel5001AndSelectPrefixOnlyElsewhere) {
  {
    Ready(5001, "DSP-P1.inf");
    const size_t base = Received(vd).size();
    // Descriptor 3 with attribute 1 on model 5001.
    EXPECT_EQ(display->SetDescriptor(3, 1), 0);
    // Lamp, then the buffer once more with the blink command (BlinkRate 250: level 5).
    EXPECT_EQ(Hex(After(base, 17)), "1B 3D 02 1F 23 01 03 1B 3D 02 1F 23 01 03 1F 45 05");
    // Descriptor index 21 and attribute 7 are out of range and fail with EDISP_BADARG.
    EXPECT_EQ(display->SetDescriptor(21, 1), opos::OPOS_E_ILLEGAL);
    EXPECT_EQ(RcEx(), krvdisp::EDISP_BADARG);
    EXPECT_EQ(display->SetDescriptor(3, 7), opos::OPOS_E_ILLEGAL);
    EXPECT_EQ(RcEx(), krvdisp::EDISP_BADARG);
    const size_t base2 = Received(vd).size();
    EXPECT_EQ(display->ClearDescriptors(), 0);
    // ClearDescriptors sends 83 bytes, and lamp 3 is off afterwards.
    auto lamps = After(base2, 83);
    EXPECT_EQ(lamps.size(), 83u);
    vd.Inspect([](const krv::vdisplay::DisplayScreen& s) { EXPECT_FALSE(s.Lamp(3)); });
    // Closed so the second part runs on its own display and object.
    display->Close();
  }
  // Model 5002 has no lamps: only the select prefix (and the blink command) and any attribute.
  VirtualDisplay other;
  ASSERT_TRUE(other.Start());
  CComPtr<CLineDisplay> d;
  d.Attach(new CLineDisplay);
  DisplaySpec s = Spec(5002, "DSP-K1.inf");
  s.name += "K1";
  s.tcpPort = other.Port();
  DefineDisplay(s);
  CBstr cls(u"LineDisplay");
  const std::u16string n = krv::Utf8ToU16(s.name);
  CBstr dev(n.c_str());
  ASSERT_EQ(d->OpenService(cls, dev, sink), 0);
  ASSERT_EQ(d->ClaimDevice(1000), 0);
  d->SetPropertyNumber(opos::PIDX_DeviceEnabled, 1);
  // The 5002 start-up length: the bytes before any descriptor output.
  const size_t base = Startup(5002).size();
  ASSERT_TRUE(WaitReceived(other, base));
  // DSP-K1 has no descriptors.
  EXPECT_EQ(d->SetDescriptor(3, 9), opos::OPOS_E_ILLEGAL);
  // EDISP_NOCAP: DSP-K1 declares no descriptor capability.
  EXPECT_EQ(d->GetPropertyNumber(opos::PIDX_ResultCodeExtended), krvdisp::EDISP_NOCAP);
  d->Close();
  // The same INF with CapDescriptors=1 on the same display, which then holds two start-ups, 2 *
  // base bytes, before the descriptor output.
  DisplaySpec s2 = Spec(5002, WriteInf("lamps.inf", "DSP-K1.inf", {"DISPLAY/CapDescriptors=1"}));
  s2.name += "K1b";
  s2.tcpPort = other.Port();
  DefineDisplay(s2);
  const std::u16string n2 = krv::Utf8ToU16(s2.name);
  CBstr dev2(n2.c_str());
  CComPtr<CLineDisplay> d2;
  d2.Attach(new CLineDisplay);
  ASSERT_EQ(d2->OpenService(cls, dev2, sink), 0);
  ASSERT_EQ(d2->ClaimDevice(1000), 0);
  d2->SetPropertyNumber(opos::PIDX_DeviceEnabled, 1);
  ASSERT_TRUE(WaitReceived(other, 2 * base));
  // With the capability set, model 5002 accepts the call but sends only the select prefix twice
  // and the blink command, nine bytes without a lamp command.
  EXPECT_EQ(d2->SetDescriptor(3, 9), 0);
  auto all = Received(other);
  // The first read is discarded; the tail is read after waiting for all nine bytes.
  ASSERT_TRUE(WaitReceived(other, 2 * base + 9));
  all = Received(other);
  EXPECT_EQ(Hex(std::vector<uint8_t>(all.begin() + static_cast<long>(2 * base), all.end())),
            "1B 3D 02 1B 3D 02 1F 45 05");
  d2->Close();
}

TEST_F(DisplayObjectTest, DefineGlyphSendsColumnsAndRefusesBadGlyphs) {
  Ready();
  ASSERT_EQ(Set(opos::PIDX_BinaryConversion, 1), 0);  // nibbles: "?8" is F8
  const size_t base = Received(vd).size();
  // Fourteen characters, two per row, give the seven rows of the "A" in the command test, so the
  // same five columns are sent.
  CBstr a(u"20508888?88888");
  EXPECT_EQ(display->DefineGlyph(65, a), 0);
  EXPECT_EQ(Hex(After(base, 11)), "1B 26 01 41 41 05 1F 24 44 24 1F");
  vd.Inspect([](const krv::vdisplay::DisplayScreen& s) { ASSERT_NE(s.Glyph(0x41), nullptr); });
  // Six rows are refused here, although GlyphColumns itself accepts them.
  CBstr six(u"20508888?888");
  EXPECT_EQ(display->DefineGlyph(65, six), opos::OPOS_E_ILLEGAL);
  EXPECT_EQ(RcEx(), krvdisp::EDISP_BADARG);
  // Codes 127 and 31 are refused too, and none of the three refused calls reaches the display.
  EXPECT_EQ(display->DefineGlyph(127, a), opos::OPOS_E_ILLEGAL);
  EXPECT_EQ(RcEx(), krvdisp::EDISP_BADARG);
  EXPECT_EQ(display->DefineGlyph(31, a), opos::OPOS_E_ILLEGAL);
  EXPECT_EQ(Received(vd).size(), base + 11);
}

TEST_F(DisplayObjectTest, BrightnessClampsSendsTheLevelAndReadsBackTheValue) {
  Ready();
  struct Case {
    int value, level, stored;
  };
  // 150 is clamped to 100 and sent as level 4, and -5 becomes 0 at level 0. 45 is kept and sent as
  // 45 / 20 = 2.
  const Case cases[] = {{150, 4, 100}, {-5, 0, 0}, {45, 2, 45}};
  for (const Case& c : cases) {
    const size_t base = Received(vd).size();
    EXPECT_EQ(Set(kPidxDeviceBrightness, c.value), 0) << c.value;
    // Each set writes one three-byte brightness command.
    EXPECT_EQ(Hex(After(base, 3)), Hex(Bytes({0x1F, 0x58, c.level}))) << c.value;
    EXPECT_EQ(Get(kPidxDeviceBrightness), c.stored) << c.value;
  }
  ASSERT_EQ(Set(opos::PIDX_DeviceEnabled, 0), 0);
  // Disabled: refused with OPOS_E_DISABLED, and the precondition failure is logged.
  EXPECT_EQ(Set(kPidxDeviceBrightness, 50), opos::OPOS_E_DISABLED);
  EXPECT_NE(Log().find("APS_CheckPreconditions error in DoDeviceBrightness."), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// CheckHealth

TEST_F(DisplayObjectTest, CheckHealthInternalAndExternalWriteAtOnce) {
  Ready();
  // The check's own text is not application data: BinaryConversion does not apply to it.
  ASSERT_EQ(Set(opos::PIDX_BinaryConversion, 1), 0);
  // Level 1 only has to report success in the text.
  EXPECT_EQ(display->CheckHealth(1), 0);
  EXPECT_EQ(Text(opos::PIDX_CheckHealthText), "Internal CheckHealth: Successful");
  const size_t base = Received(vd).size();
  EXPECT_EQ(display->CheckHealth(2), 0);
  // The text was written before CheckHealth returned: the display has it (or gets it) now.
  ASSERT_TRUE(vd.WaitUntil(
      [](const krv::vdisplay::DisplayScreen& s) { return s.ScreenText().find("Device : DSP-K1") != std::string::npos; },
      5000));
  // The external check's screen text names the INF's device and "CheckHealthExternal".
  EXPECT_NE(vd.ScreenText().find("CheckHealthExternal"), std::string::npos);
  EXPECT_GT(Received(vd).size(), base);
  EXPECT_EQ(Text(opos::PIDX_CheckHealthText), "External CheckHealth: Successful");
  // There is no level 4.
  EXPECT_EQ(display->CheckHealth(4), opos::OPOS_E_ILLEGAL);
  // While the display is away level 2 fails with a short write; the text stays.
  vd.SetAway(true);
  Eventually([&] { return !vd.IsConnected(); });
  krv::SleepMs(200);
  // The failure with the display away leaves the text of the last successful check.
  EXPECT_EQ(display->CheckHealth(2), opos::OPOS_E_ILLEGAL);
  EXPECT_EQ(RcEx(), krvdisp::EDISP_SHORTWRITE);
  EXPECT_EQ(Text(opos::PIDX_CheckHealthText), "External CheckHealth: Successful");
}

TEST_F(DisplayObjectTest, CheckHealthInternalFailsWhilePowerIsOff) {
  Ready();
  ASSERT_EQ(Set(opos::PIDX_DeviceEnabled, 0), 0);
  ASSERT_EQ(Set(opos::PIDX_PowerNotify, 1), 0);
  ASSERT_EQ(Set(opos::PIDX_DeviceEnabled, 1), 0);
  // Once power is reported off, the internal check is refused and the text stays "Not Executed".
  display->PowerProcess(2002);
  EXPECT_EQ(display->CheckHealth(1), opos::OPOS_E_ILLEGAL);
  EXPECT_EQ(Text(opos::PIDX_CheckHealthText), "Not Executed");
}

TEST_F(DisplayObjectTest, CheckHealthIsBusyWhileCharactersAreTimed) {
  Ready();
  // A nonzero InterCharacterWait makes CheckHealth busy, and 0 clears it.
  ASSERT_EQ(Set(5012 /* InterCharacterWait */, 10), 0);
  EXPECT_EQ(display->CheckHealth(1), opos::OPOS_E_BUSY);
  ASSERT_EQ(Set(5012, 0), 0);
  EXPECT_EQ(display->CheckHealth(1), 0);
  ASSERT_EQ(Set(opos::PIDX_DeviceEnabled, 0), 0);
  // Disabled gives OPOS_E_DISABLED and a log line.
  EXPECT_EQ(display->CheckHealth(1), opos::OPOS_E_DISABLED);
  EXPECT_NE(Log().find("APS_CheckPreconditions error in CheckHealth."), std::string::npos);
}

TEST_F(DisplayObjectTest, CheckHealthInteractiveWithoutAndWithADialog) {
  Ready();
  // No dialog host: the test runs once.
  EXPECT_EQ(display->CheckHealth(3), 0);
  EXPECT_EQ(Text(opos::PIDX_CheckHealthText), "Interactive CheckHealth: Successful");
  // The interactive test's text reaches the screen.
  EXPECT_TRUE(vd.WaitUntil(
      [](const krv::vdisplay::DisplayScreen& s) { return s.ScreenText().find("ChkHealthInteractive") != std::string::npos; },
      5000));
  // Cancel first: -1 and "Canceled".
  auto cancel = std::make_shared<krv::CScriptedDialogProvider>("press 2");
  // Pressing 2 cancels at once: the method returns -1 and the text reads "Canceled".
  krv::SetDialogProvider(cancel);
  EXPECT_EQ(display->CheckHealth(3), -1);
  EXPECT_EQ(Text(opos::PIDX_CheckHealthText), "Interactive CheckHealth: Canceled");
  const auto shown = cancel->Transcript();
  ASSERT_FALSE(shown.empty());
  // The first transcript entry is the dialog shown with 1000 and its title.
  EXPECT_EQ(shown.front(), "show 1000 Display Check health - Interactive -");
  // Test, then Cancel: the test's result stays, the text says canceled.
  krv::SetDialogProvider(std::make_shared<krv::CScriptedDialogProvider>("press 1000; press 2"));
  // Pressing 1000 runs the test and 2 then cancels: the method returns the test's 0, while the
  // text reads "Canceled".
  EXPECT_EQ(display->CheckHealth(3), 0);
  EXPECT_EQ(Text(opos::PIDX_CheckHealthText), "Interactive CheckHealth: Canceled");
}

// ---------------------------------------------------------------------------------------------
// Relay through a printer's display port

TEST_F(DisplayObjectTest, RelayedDisplayWrapsEveryWrite) {
  // The printer's key names the port; the display uses it and wraps its bytes.
  const std::string printer = "P_" + TestName();
  // The printer's entry points at the fixture's display, and the display's own port is one where
  // nothing listens.
  DefinePrinter(printer, vd.Port());
  DisplaySpec s = Spec(5004, "DSP-K3.inf");
  s.towerPrinter = printer;
  s.tcpPort = UnusedPort();  // the display's own values are not used
  ASSERT_EQ(Open(s), 0);
  // IsRelayed and the log line show the tower printer was taken up at open.
  EXPECT_TRUE(display->IsRelayed());
  EXPECT_NE(Log().find("Display connect on Tower Printer<" + printer + ">"), std::string::npos);
  ASSERT_EQ(display->ClaimDevice(1000), 0);
  ASSERT_EQ(Set(opos::PIDX_DeviceEnabled, 1), 0);
  int32_t number = 0;
  RefString ab(u"AB");
  ASSERT_EQ(display->DirectIO(0, &number, &ab), 0);
  // Read from byte 0: the 5004 start-up and the DirectIO text are each wrapped between the same
  // three-byte prefix and suffix, giving 16 bytes for two writes.
  EXPECT_EQ(Hex(After(0, 16)), "1B 3D 20 1B 40 1B 3D 30 1B 3D 20 41 42 1B 3D 30") << vd.Listing();
}

TEST_F(DisplayObjectTest, RelayedBytesReachTheDisplayOfTheVirtualPrinter) {
  krv::vprinter::Options o;
  o.displayRows = 2;
  o.displayColumns = 20;
  krv::vprinter::VirtualPrinter vp(o);
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const std::string printer = "P_" + TestName();
  DefinePrinter(printer, vp.Port());
  DisplaySpec s = Spec(5002);
  s.towerPrinter = printer;
  ASSERT_EQ(Open(s), 0);
  ASSERT_EQ(display->ClaimDevice(1000), 0);
  ASSERT_EQ(Set(opos::PIDX_DeviceEnabled, 1), 0);
  int32_t number = 0;
  RefString text(u"\x1f\x24\x01\x01Hello");
  ASSERT_EQ(display->DirectIO(0, &number, &text), 0);
  const auto startup = Startup(5002);
  // The printer's display port shows exactly the start-up followed by the nine DirectIO bytes.
  ASSERT_TRUE(Eventually([&] { return vp.DisplayBytes().size() >= startup.size() + 9; }));
  EXPECT_EQ(Hex(vp.DisplayBytes()), Hex(Cat({startup, Bytes({0x1F, 0x24, 0x01, 0x01, 'H', 'e', 'l', 'l', 'o'})})));
  EXPECT_NE(vp.DisplayScreenText().find("Hello"), std::string::npos) << vp.DisplayScreenText();
  // Nothing of it was printed.
  EXPECT_EQ(vp.GetCounters().textBytes, 0u);
}

// ---------------------------------------------------------------------------------------------
// The entry-point table

TEST_F(DisplayObjectTest, EntryPointsAreBoundByNameInTableOrder) {
  // DISPIDs start at 1 and follow this order.
  const char16_t* names[] = {u"COFreezeEvents", u"CheckHealth", u"Claim", u"ClaimDevice", u"Close", u"DirectIO",
                             u"GetPropertyNumber", u"GetPropertyString", u"OpenService", u"Release",
                             u"ReleaseDevice", u"SetPropertyNumber", u"SetPropertyString", u"ClearText",
                             u"ClearDescriptors", u"createWindow", u"destroyWindow", u"DisplayText",
                             u"DisplayTextAt", u"RefreshWindow", u"ScrollText", u"SetDescriptor", u"DefineGlyph",
                             u"ReadCharacterAtCursor", u"DisplayBitmap", u"setBitmap", u"ResetStatistics",
                             u"RetrieveStatistics", u"UpdateStatistics", u"CompareFirmwareVersion",
                             u"UpdateFirmware"};
  CDispatchDriver drv;
  drv.AttachDispatch(static_cast<IDispatch*>(display.Get()));
  DISPID id = 1;
  for (const char16_t* n : names) EXPECT_EQ(drv.GetIdOfName(n), id++) << krv::U16ToUtf8(n);
  EXPECT_EQ(drv.GetIdOfName(u"CREATEWINDOW"), 16) << "names are matched case-insensitively";
  // A printer method name is not bound.
  EXPECT_EQ(drv.GetIdOfName(u"PrintNormal"), DISPID_UNKNOWN);
}

TEST_F(DisplayObjectTest, SixteenBitArgumentsOutOfRangeAreRefusedBeforeTheServiceRuns) {
  ASSERT_EQ(Open(Spec()), 0);
  CDispatchDriver drv;
  drv.AttachDispatch(static_cast<IDispatch*>(display.Get()));
  CVariant result;
  // 40000 does not fit a 16-bit argument, so Invoke fails and the device stays unclaimed.
  EXPECT_TRUE(FAILED(drv.InvokeMethod(drv.GetIdOfName(u"ClaimDevice"), {CVariant(int32_t{40000})}, &result)));
  EXPECT_EQ(Get(opos::PIDX_Claimed), 0);
  // -32768, the smallest 16-bit value, passes and Claim claims.
  EXPECT_TRUE(SUCCEEDED(drv.InvokeMethod(drv.GetIdOfName(u"Claim"), {CVariant(int32_t{-32768})}, &result)));
  EXPECT_EQ(Get(opos::PIDX_Claimed), 1);
  int32_t number = 0;
  std::vector<CVariant> args{CVariant(int32_t{70000}), CVariant::ByRef(&number), CVariant(u"")};
  // 70000 as DirectIO's command is refused the same way.
  EXPECT_TRUE(FAILED(drv.Invoke(drv.GetIdOfName(u"DirectIO"), DISPATCH_METHOD, args, &result)));
  // The unsupported methods answer 106.
  EXPECT_EQ(display->ReadCharacterAtCursor(&number), opos::OPOS_E_ILLEGAL);
  // UpdateFirmware with a null argument also gives 106.
  EXPECT_EQ(display->UpdateFirmware(nullptr), opos::OPOS_E_ILLEGAL);
}
