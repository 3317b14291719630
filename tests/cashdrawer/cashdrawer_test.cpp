// The CashDrawer service object against the virtual printer: the drawer-kick bytes and their
// clamping, the drawer state and power reporting, WaitForDrawerClose, the shared connection with
// the printer, reconnects and CheckHealth. The object itself (linked in) where the connection
// table must be looked at; the control objects over ReceiptService otherwise.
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
#include <thread>
#include <vector>

#include "DrawerTestEnv.h"
#include "cashdrawer/CashDrawer.h"
#include "control/OposControl.h"
#include "platform/ApartmentDialog.h"
#include "platform/Bstr.h"
#include "platform/ScriptedDialogProvider.h"
#include "posprinter/OposConst.h"
#include "posprinter/State.h"
#include "tools/vprinter/VirtualPrinter.h"

using namespace krvtest;
using krv::vprinter::VirtualPrinter;

namespace {

constexpr int32_t kDrawerOpened = 1001;

// Binds a loopback socket to port 0 so the kernel picks a free port, then reads the port back with
// getsockname and closes the socket. Nothing listens there afterwards, so a printer defined on
// this port cannot be connected to.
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

// Polls cond every 10 ms until TickMs passes the deadline, then checks once more after the loop. A
// condition that turns true during the last sleep therefore still counts.
bool Eventually(const std::function<bool()>& cond, uint32_t timeoutMs = 10000) {
  const uint64_t end = krv::TickMs() + timeoutMs;
  while (krv::TickMs() < end) {
    if (cond()) return true;
    krv::SleepMs(10);
  }
  return cond();
}

// Status events a control object received, from whichever thread delivers them.
class StatusRecord {
 public:
  // Takes the lock because the status events arrive on the event window's thread while the test
  // thread reads the list.
  void Add(int32_t s) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_list.push_back(s);
  }
  // Returns a copy made under the lock, so the caller can iterate it while events keep arriving.
  std::vector<int32_t> Get() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_list;
  }
  size_t Count(int32_t s) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<size_t>(std::count(m_list.begin(), m_list.end(), s));
  }
  // n waits for a repeated value. For example, WaitFor(0, 2) waits for a second "closed" report
  // after the one every enable produces first.
  bool WaitFor(int32_t s, size_t n = 1) const {
    return Eventually([&] { return Count(s) >= n; });
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_list.clear();
  }

 private:
  // Mutable so the const readers Get and Count can lock it.
  mutable std::mutex m_mutex;
  std::vector<int32_t> m_list;
};

// The control object's side for a CCashDrawer used directly.
class CDrawerSink : public CDispatchImpl<CDrawerSink> {
 public:
  // Built once by the static lambda. Registering both names gives a complete control object, while
  // CNoStatusSink registers only SODirectIO, which makes OpenService fail with OPOS_E_NOSERVICE.
  static const CDispatchTable<CDrawerSink>& DispatchTable() {
    static const CDispatchTable<CDrawerSink> t = [] {
      CDispatchTable<CDrawerSink> d;
      d.Method(u"SODirectIO", &CDrawerSink::SODirectIO).Method(u"SOStatusUpdate", &CDrawerSink::SOStatusUpdate);
      return d;
    }();
    return t;
  }
  void SODirectIO(int32_t, int32_t*, BSTR*) {}
  // Records the status before running the hook, so a hook that closes or disables the drawer still
  // leaves the event visible in record.
  void SOStatusUpdate(int32_t status) {
    record.Add(status);
    if (onStatus) onStatus(status);
  }
  StatusRecord record;
  std::function<void(int32_t)> onStatus;  // runs on the event window's thread
};

// A control object that lacks SOStatusUpdate.
class CNoStatusSink : public CDispatchImpl<CNoStatusSink> {
 public:
  // Only SODirectIO is registered, so OpenService fails with OPOS_E_NOSERVICE when this sink is
  // used.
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

// Gives each test its own printer and drawer names, so definitions made by one test never collide
// with another test's.
std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

class DrawerTest : public ::testing::Test {
 protected:
  // An empty DrawerRoot means the environment was not installed, and every later step would fail
  // for that reason alone. SetDrawerInf(1, 0) puts the same values in place as TearDown, so a test
  // that changes them cannot leak into the next one.
  void SetUp() override {
    ASSERT_FALSE(DrawerRoot().empty()) << "install step failed";
    SetDrawerInf(1, 0);
  }
  void TearDown() override { SetDrawerInf(1, 0); }
  // A printer on vp and a drawer on it, named after the test.
  DrawerSpec Define(VirtualPrinter& vp, int openLevel = 1, int pin = 0, int on = 100, int off = 200) {
    // The printer is defined on the virtual printer's port before the drawer that names it. The
    // defaults are open level 1, pin 0 and pulse times 100 and 200.
    DrawerSpec d;
    d.name = "D_" + TestName();
    d.printer = "P_" + TestName();
    d.openLevel = openLevel;
    d.connectorPinNo = pin;
    d.pulseOnTime = on;
    d.pulseOffTime = off;
    DefinePrinter(d.printer, vp.Port());
    DefineDrawer(d);
    return d;
  }
};

// ---------------------------------------------------------------------------------------------
// The drawer-kick bytes

struct KickCase {
  // Printed with a failing comparison, so the case can be told apart inside the single loop.
  const char* name;
  int sequence, on, off, pin;
  std::vector<uint8_t> bytes;
};

// sequence 1 is the buffered form and 0 the real-time form, as the case names say. Going by the
// names, the buffered form clamps both times into 0..255 (1000/600 gives 255, -20/-4 gives 0). The
// real-time form clamps only the on time into 1..8 (50 gives 1, 800 and 1000 give 8). All eight
// expected vectors end in the same three bytes.
TEST(DrawerKickTest, PulseFormsAndTimesClampedToWhatTheCommandsCarry) {
  const KickCase cases[] = {
      {"buffered 100/200 pin 0", 1, 100, 200, 0, {0x1B, 0x70, 0x00, 0x32, 0x64, 0x1D, 0x61, 0xFF}},
      {"real-time 100 pin 0", 0, 100, 200, 0, {0x10, 0x14, 0x01, 0x00, 0x01, 0x1D, 0x61, 0xFF}},
      {"real-time 100 pin 1", 0, 100, 200, 1, {0x10, 0x14, 0x01, 0x01, 0x01, 0x1D, 0x61, 0xFF}},
      {"buffered 1000/600 clamps to 255", 1, 1000, 600, 1, {0x1B, 0x70, 0x01, 0xFF, 0xFF, 0x1D, 0x61, 0xFF}},
      {"buffered negative clamps to 0", 1, -20, -4, 0, {0x1B, 0x70, 0x00, 0x00, 0x00, 0x1D, 0x61, 0xFF}},
      {"real-time 1000 clamps to 8", 0, 1000, 0, 0, {0x10, 0x14, 0x01, 0x00, 0x08, 0x1D, 0x61, 0xFF}},
      {"real-time 50 clamps to 1", 0, 50, 0, 0, {0x10, 0x14, 0x01, 0x00, 0x01, 0x1D, 0x61, 0xFF}},
      {"real-time 800", 0, 800, 0, 0, {0x10, 0x14, 0x01, 0x00, 0x08, 0x1D, 0x61, 0xFF}},
  };
  for (const KickCase& c : cases) {
    CCashDrawerConfig cfg;
    cfg.sequence = c.sequence;
    cfg.pulseOnTime = c.on;
    cfg.pulseOffTime = c.off;
    cfg.connectorPinNo = c.pin;
    // Zeroed so that any byte BuildDrawerKick leaves unwritten shows up as 0 in the comparison
    // instead of as stack garbage.
    uint8_t out[8] = {};
    CCashDrawer::BuildDrawerKick(cfg, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), c.bytes) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// The object itself: the connection table and the fault paths

class DrawerObjectTest : public DrawerTest {
 protected:
  // A fresh sink and service object for every test, so no connection or event state carries over
  // between tests.
  void SetUp() override {
    DrawerTest::SetUp();
    sink.Attach(new CDrawerSink);
    drawer.Attach(new CCashDrawer);
  }
  // Closes the drawer before the base class resets the drawer settings, so the connection-table
  // entry is released first.
  void TearDown() override {
    if (drawer) drawer->Close();
    DrawerTest::TearDown();
  }
  // OpenService takes BSTRs, so the UTF-8 device name is converted to UTF-16 first. The class name
  // is fixed to CashDrawer.
  int32_t Open(const std::string& name, IDispatch* control) {
    CBstr cls(u"CashDrawer");
    const std::u16string n = krv::Utf8ToU16(name);
    CBstr dev(n.c_str());
    return drawer->OpenService(cls, dev, control);
  }
  // The outcome of setting DeviceEnabled is read back from ResultCode right after the set.
  int32_t Enable(bool on) {
    drawer->SetPropertyNumber(opos::PIDX_DeviceEnabled, on ? 1 : 0);
    return drawer->GetPropertyNumber(opos::PIDX_ResultCode);
  }
  CComPtr<CDrawerSink> sink;
  CComPtr<CCashDrawer> drawer;
};

// After Open, the port's owner mask shows the drawer but no sink is registered. Enabling registers
// the service object itself as the sink, and disabling removes it and drops OpenMask to 0. Closing
// while enabled both unregisters the sink and removes the port's entry from the table.
TEST_F(DrawerObjectTest, RegisteredWithTheConnectionOnlyWhileEnabled) {
  VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const DrawerSpec d = Define(vp);
  ASSERT_EQ(Open(d.name, sink.Get()), 0);
  // The shared_ptr keeps the CState alive after Close removes it from the table, which lets
  // GetSink still be checked at the end.
  std::shared_ptr<CState> st = krvstate::Find(drawer->PortId());
  ASSERT_TRUE(st);
  EXPECT_EQ(krvstate::OwnerMask(drawer->PortId()), opos::OWNER_CASHDRAWER);
  EXPECT_EQ(st->GetSink(opos::OWNER_CASHDRAWER), nullptr);
  ASSERT_EQ(Enable(true), 0);
  EXPECT_EQ(st->GetSink(opos::OWNER_CASHDRAWER), static_cast<IStatusSink*>(drawer.Get()));
  // Status 0 is the "closed" report the drawer sends first after each enable.
  EXPECT_TRUE(sink->record.WaitFor(0));  // the first report: closed
  ASSERT_EQ(Enable(false), 0);
  EXPECT_EQ(st->GetSink(opos::OWNER_CASHDRAWER), nullptr);
  EXPECT_EQ(st->OpenMask(), 0);
  ASSERT_EQ(Enable(true), 0);
  EXPECT_EQ(drawer->Close(), 0);
  EXPECT_EQ(st->GetSink(opos::OWNER_CASHDRAWER), nullptr);
  EXPECT_EQ(krvstate::Find(drawer->PortId()), nullptr);
  EXPECT_EQ(drawer->GetPropertyNumber(opos::PIDX_State), opos::OPOS_S_CLOSED);
}

// Another thread holds the connection lock for 300 before writing its bytes. If Enable did not
// wait for that lock, its status-on bytes would reach the printer before the other owner's bytes,
// and the order check at the end would fail.
TEST_F(DrawerObjectTest, EnableWritesUnderTheConnectionLock) {
  VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const DrawerSpec d = Define(vp);
  ASSERT_EQ(Open(d.name, sink.Get()), 0);
  std::shared_ptr<CState> st = krvstate::Find(drawer->PortId());
  ASSERT_TRUE(st);
  // Another owner of the port is in the middle of an exchange when the drawer is enabled.
  ASSERT_TRUE(st->Open(opos::OWNER_MSR));
  ASSERT_TRUE(vp.WaitUntil([](const krv::vprinter::Counters& c) { return c.connections == 1; }, 10000));
  std::atomic<bool> locked{false};
  std::thread other([&] {
    st->Lock(krv::kInfinite);
    locked = true;
    krv::SleepMs(300);
    static const uint8_t kInit[] = {0x1B, 0x40};
    st->Write(kInit, sizeof kInit);
    st->Unlock();
  });
  while (!locked) krv::SleepMs(1);
  EXPECT_EQ(Enable(true), 0);
  other.join();
  const std::vector<uint8_t> got = ReceivedBytes(vp);
  const size_t init = FindBytes(got, {0x1B, 0x40});
  const size_t statusOn = FindBytes(got, {0x1D, 0x61, 0x0F});
  ASSERT_NE(init, std::string::npos);
  ASSERT_NE(statusOn, std::string::npos);
  EXPECT_LT(init, statusOn);
  EXPECT_EQ(Enable(false), 0);
  st->Close(opos::OWNER_MSR);
}

// The printer is defined on a port with no listener, so the connection attempt during enable
// fails. The failure must leave DeviceEnabled at 0, no sink registered and OpenMask at 0.
TEST_F(DrawerObjectTest, FailedEnableLeavesTheDrawerUnregisteredAndDisabled) {
  DrawerSpec d;
  d.name = "D_" + TestName();
  d.printer = "P_" + TestName();
  DefinePrinter(d.printer, UnusedPort());
  DefineDrawer(d);
  ASSERT_EQ(Open(d.name, sink.Get()), 0);
  std::shared_ptr<CState> st = krvstate::Find(drawer->PortId());
  ASSERT_TRUE(st);
  EXPECT_EQ(Enable(true), opos::OPOS_E_FAILURE);
  EXPECT_EQ(drawer->GetPropertyNumber(opos::PIDX_DeviceEnabled), 0);
  EXPECT_EQ(st->GetSink(opos::OWNER_CASHDRAWER), nullptr);
  EXPECT_EQ(st->OpenMask(), 0);
}

// The incomplete sink makes OpenService fail after the drawer has joined the connection. The
// failure must undo the join, so PortId is back to 0 and the table keeps its earlier entry count.
// The same object can then open again with a complete sink.
TEST_F(DrawerObjectTest, OpenServiceFailureAfterTheJoinLeavesTheConnection) {
  VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const DrawerSpec d = Define(vp);
  CComPtr<CNoStatusSink> incomplete;
  incomplete.Attach(new CNoStatusSink);
  const int before = krvstate::EntryCount();
  EXPECT_EQ(Open(d.name, incomplete.Get()), opos::OPOS_E_NOSERVICE);
  EXPECT_EQ(drawer->PortId(), 0u);
  EXPECT_EQ(krvstate::EntryCount(), before);
  // The port is free for the drawer class again.
  EXPECT_EQ(Open(d.name, sink.Get()), 0);
  EXPECT_EQ(Enable(true), 0);
}

// The drawer names a printer that was never defined, so there is no port to join. The result is
// OPOS_E_ILLEGAL and the state stays closed.
TEST_F(DrawerObjectTest, OpenServiceWithoutPrinterPortGivesIllegal) {
  DrawerSpec d;
  d.name = "D_" + TestName();
  d.printer = "P_missing_" + TestName();
  DefineDrawer(d);
  EXPECT_EQ(Open(d.name, sink.Get()), opos::OPOS_E_ILLEGAL);
  EXPECT_EQ(drawer->GetPropertyNumber(opos::PIDX_State), opos::OPOS_S_CLOSED);
}

// Pin 2 is defined; OpenDrawer must reject it before anything is written. The 100 pause gives any
// stray write time to reach the virtual printer before the byte count is compared.
TEST_F(DrawerObjectTest, PinOtherThanZeroOrOneIsIllegalAndWritesNothing) {
  VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const DrawerSpec d = Define(vp, 1, 2);
  ASSERT_EQ(Open(d.name, sink.Get()), 0);
  ASSERT_EQ(Enable(true), 0);
  const size_t before = ReceivedBytes(vp).size();
  EXPECT_EQ(drawer->OpenDrawer(), opos::OPOS_E_ILLEGAL);
  krv::SleepMs(100);
  EXPECT_EQ(ReceivedBytes(vp).size(), before);
  EXPECT_EQ(vp.GetCounters().drawerKicks, 0u);
}

// Claimed but never enabled: each method is refused without a connection ever being made, so zero
// connections and zero bytes are seen. DirectIO answers OPOS_E_ILLEGAL rather than
// OPOS_E_DISABLED.
TEST_F(DrawerObjectTest, DisabledDrawerRefusesMethodsWithoutOutput) {
  VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const DrawerSpec d = Define(vp);
  ASSERT_EQ(Open(d.name, sink.Get()), 0);
  ASSERT_EQ(drawer->ClaimDevice(1000), 0);
  EXPECT_EQ(drawer->OpenDrawer(), opos::OPOS_E_DISABLED);
  EXPECT_EQ(drawer->WaitForDrawerClose(100, 800, 100, 100), opos::OPOS_E_DISABLED);
  EXPECT_EQ(drawer->CheckHealth(1), opos::OPOS_E_DISABLED);
  EXPECT_EQ(drawer->DirectIO(1, nullptr, nullptr), opos::OPOS_E_ILLEGAL);
  EXPECT_EQ(vp.GetCounters().bytesReceived, 0u);
  EXPECT_EQ(vp.GetCounters().connections, 0u);
}

// Refusing connections and then resetting the current one keeps the drawer off-line until
// connections are allowed again. OpenDrawer fails meanwhile and the opened property stays 0. After
// reconnecting, the drawer must switch automatic status on by itself, the open switch must be
// reported, and a second ONLINE must arrive.
TEST_F(DrawerObjectTest, LostConnectionFailsOpenDrawerAndEventsResumeAfterReconnect) {
  VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const DrawerSpec d = Define(vp);
  ASSERT_EQ(Open(d.name, sink.Get()), 0);
  drawer->SetPropertyNumber(opos::PIDX_PowerNotify, 1);
  ASSERT_EQ(Enable(true), 0);
  ASSERT_TRUE(sink->record.WaitFor(opos::OPOS_PS_ONLINE));
  vp.SetRefuseConnections(true);
  vp.ResetConnection();
  ASSERT_TRUE(sink->record.WaitFor(opos::OPOS_PS_OFFLINE));
  EXPECT_EQ(drawer->OpenDrawer(), opos::OPOS_E_FAILURE);
  EXPECT_EQ(drawer->GetPropertyNumber(kDrawerOpened), 0);

  // Back: the drawer switches automatic status on again on the new connection.
  vp.SetRefuseConnections(false);
  ASSERT_TRUE(vp.WaitUntil([](const krv::vprinter::Counters& c) { return c.connections >= 2; }, 15000));
  ASSERT_TRUE(Eventually([&] { return vp.AutoStatusEnabled(); }, 15000));
  vp.SetDrawerOpen(true);
  EXPECT_TRUE(sink->record.WaitFor(1));
  EXPECT_TRUE(sink->record.WaitFor(opos::OPOS_PS_ONLINE, 2));
  EXPECT_EQ(drawer->OpenDrawer(), 0);
}

// Without the handler, the 60000 wait would run until the drawer closed, and the virtual printer
// never closes it here. The frozen events are released after 300, while the wait is already
// running.
TEST_F(DrawerObjectTest, WaitForDrawerCloseEndsClosedWhenAHandlerCloses) {
  VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const DrawerSpec d = Define(vp);
  ASSERT_EQ(Open(d.name, sink.Get()), 0);
  // Events held back until the wait runs: then the on-line event comes while the drawer stays
  // open, and its handler closes the service.
  drawer->SetPropertyNumber(opos::PIDX_FreezeEvents, 1);
  drawer->SetPropertyNumber(opos::PIDX_PowerNotify, 1);
  ASSERT_EQ(Enable(true), 0);
  ASSERT_EQ(drawer->OpenDrawer(), 0);
  ASSERT_TRUE(Eventually([&] { return drawer->GetPropertyNumber(kDrawerOpened) == 1; }));
  // The handler and the thread use this plain pointer. Both run only while the test body still
  // holds drawer.
  CCashDrawer* raw = drawer.Get();
  std::atomic<bool> closed{false};
  sink->onStatus = [raw, &closed](int32_t s) {
    if (s != opos::OPOS_PS_ONLINE) return;
    raw->Close();
    closed = true;
  };
  std::thread unfreeze([&] {
    krv::SleepMs(300);
    raw->SetPropertyNumber(opos::PIDX_FreezeEvents, 0);
  });
  EXPECT_EQ(drawer->WaitForDrawerClose(60000, 800, 100, 100), opos::OPOS_E_CLOSED);
  unfreeze.join();
  // WaitForDrawerClose can return while the handler's Close is still running on the event thread,
  // so the test waits for the flag before checking the state.
  ASSERT_TRUE(Eventually([&] { return closed.load(); }));  // the handler's Close has returned
  EXPECT_EQ(drawer->GetPropertyNumber(opos::PIDX_State), opos::OPOS_S_CLOSED);
  EXPECT_TRUE(vp.IsDrawerOpen());
  EXPECT_EQ(sink->record.Count(0), 0u);  // the stale "closed" of the enable was not delivered
}

// The virtual printer closes the drawer 600 after it is opened. A wait with zero beep duration and
// zero delay must still pace its cycles instead of looping, which the test measures by counting
// beep log lines.
TEST_F(DrawerObjectTest, WaitWithoutBeepTimesDoesNotSpin) {
  VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  vp.SetDrawerAutoCloseMs(600);
  const DrawerSpec d = Define(vp);
  ASSERT_EQ(Open(d.name, sink.Get()), 0);
  ASSERT_EQ(Enable(true), 0);
  ASSERT_EQ(drawer->OpenDrawer(), 0);
  ASSERT_TRUE(Eventually([&] { return drawer->GetPropertyNumber(kDrawerOpened) == 1; }));
  // The log is captured before the wait, so only the lines written by this call are counted
  // afterwards.
  const std::string before = MonitorLog(d.name);
  EXPECT_EQ(drawer->WaitForDrawerClose(0, 800, 0, 0), 0);
  EXPECT_EQ(drawer->GetPropertyNumber(kDrawerOpened), 0);
  // Assumes the monitor log only grows, so everything past the old length belongs to this wait.
  const std::string log = MonitorLog(d.name).substr(before.size());
  size_t beeps = 0;
  for (size_t at = 0; (at = log.find("WaitForDrawerClose: Beep(800, 0)", at)) != std::string::npos; ++at) ++beeps;
  EXPECT_GE(beeps, 1u);
  EXPECT_LE(beeps, 40u);  // 600 ms in cycles of at least 100 ms, with a loaded machine's slack
}

// ---------------------------------------------------------------------------------------------
// Through the control objects and ReceiptService

class DrawerControlTest : public DrawerTest {
 protected:
  // Every status event goes to record and, when set, to onStatus, which a test uses to react
  // inside the event callback.
  void SetUp() override {
    DrawerTest::SetUp();
    krv::opos::ControlEvents ev;
    ev.statusUpdateEvent = [this](LONG s) {
      record.Add(s);
      if (onStatus) onStatus(s);
    };
    drawer.SetEvents(ev);
  }
  // The drawer is closed before the printer, and each one only if the test left it open.
  void TearDown() override {
    if (drawer.IsOpen()) drawer.Close();
    if (printer.IsOpen()) printer.Close();
    DrawerTest::TearDown();
  }
  krv::opos::CCashDrawerControl drawer;
  krv::opos::CPosPrinterControl printer;
  StatusRecord record;
  std::function<void(LONG)> onStatus;
};

// Each case uses its own virtual printer and a fresh record, with the printer's open level
// matching the drawer's configuration. The drawer state must follow the switch in both polarities.
// The second 0 is awaited because the first one came from the enable.
TEST_F(DrawerControlTest, DrawerStateFollowsTheSwitchWithEitherOpenLevel) {
  struct Case {
    int openLevel;
    bool vpHigh;
  } cases[] = {{1, true}, {0, false}};
  for (const Case& c : cases) {
    VirtualPrinter vp;
    ASSERT_TRUE(vp.Start()) << vp.LastError();
    vp.SetDrawerOpenLevel(c.vpHigh);
    const DrawerSpec d = Define(vp, c.openLevel);
    record.Clear();
    ASSERT_EQ(drawer.Open(krv::Utf8ToU16(d.name)), 0);
    drawer.SetDeviceEnabled(true);
    ASSERT_EQ(drawer.GetResultCode(), 0);
    ASSERT_TRUE(record.WaitFor(0)) << "level " << c.openLevel;
    EXPECT_FALSE(drawer.GetDrawerOpened());
    ASSERT_EQ(drawer.OpenDrawer(), 0);
    ASSERT_TRUE(record.WaitFor(1)) << "level " << c.openLevel;
    EXPECT_TRUE(drawer.GetDrawerOpened());
    vp.SetDrawerOpen(false);
    ASSERT_TRUE(record.WaitFor(0, 2));
    EXPECT_FALSE(drawer.GetDrawerOpened());
    EXPECT_EQ(drawer.Close(), 0);
  }
}

// Going off-line must report OFFLINE and force a "closed" report, even though the drawer is open.
// A cover change while off-line must not produce a second OFFLINE. Back on-line, the drawer reads
// as open again because the printer's drawer never closed.
TEST_F(DrawerControlTest, OfflineReportsTheDrawerClosedAndThePowerStateOnce) {
  VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const DrawerSpec d = Define(vp);
  ASSERT_EQ(drawer.Open(krv::Utf8ToU16(d.name)), 0);
  drawer.SetPowerNotify(1);
  drawer.SetDeviceEnabled(true);
  ASSERT_EQ(drawer.GetResultCode(), 0);
  ASSERT_TRUE(record.WaitFor(opos::OPOS_PS_ONLINE));
  vp.SetDrawerOpen(true);
  ASSERT_TRUE(record.WaitFor(1));
  vp.SetOffline(true);
  ASSERT_TRUE(record.WaitFor(opos::OPOS_PS_OFFLINE));
  ASSERT_TRUE(record.WaitFor(0, 2));
  EXPECT_FALSE(drawer.GetDrawerOpened());
  EXPECT_EQ(drawer.GetPowerState(), opos::OPOS_PS_OFFLINE);
  vp.SetCoverOpen(true);  // another report while off-line
  vp.SetCoverOpen(false);
  vp.SetOffline(false);
  ASSERT_TRUE(record.WaitFor(opos::OPOS_PS_ONLINE, 2));
  EXPECT_EQ(record.Count(opos::OPOS_PS_OFFLINE), 1u);
  EXPECT_TRUE(drawer.GetDrawerOpened());  // the drawer is still open
}

// The printer's event handler disables the drawer while the drawer is blocked in
// WaitForDrawerClose on the same apartment. The wait must end with OPOS_E_DISABLED, even though
// the drawer is still open.
TEST_F(DrawerControlTest, WaitForDrawerCloseEndsDisabledWhenAHandlerDisables) {
  VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const DrawerSpec d = Define(vp);
  // The printer's status events are delivered on the same apartment while the drawer waits;
  // its handler disables the drawer.
  std::atomic<bool> disabled{false};
  krv::opos::ControlEvents pev;
  pev.statusUpdateEvent = [&](LONG s) {
    if (s != 11) return;  // cover open
    drawer.SetDeviceEnabled(false);
    disabled = true;
  };
  printer.SetEvents(pev);
  ASSERT_EQ(printer.Open(krv::Utf8ToU16(d.printer)), 0);
  ASSERT_EQ(printer.ClaimDevice(3000), 0);
  printer.SetDeviceEnabled(true);
  ASSERT_EQ(printer.GetResultCode(), 0);
  ASSERT_EQ(drawer.Open(krv::Utf8ToU16(d.name)), 0);
  drawer.SetDeviceEnabled(true);
  ASSERT_EQ(drawer.GetResultCode(), 0);
  ASSERT_EQ(drawer.OpenDrawer(), 0);
  ASSERT_TRUE(record.WaitFor(1));
  // The cover is opened 300 after the wait starts, so the event arrives while the wait is already
  // running.
  std::thread coverLater([&] {
    krv::SleepMs(300);
    vp.SetCoverOpen(true);
  });
  EXPECT_EQ(drawer.WaitForDrawerClose(60000, 800, 100, 100), opos::OPOS_E_DISABLED);
  coverLater.join();
  EXPECT_TRUE(disabled);
  EXPECT_TRUE(vp.IsDrawerOpen());
}

// Releasing and closing the printer while the drawer is enabled must keep the shared connection
// and must not switch automatic status off, which the drawer still needs for its events. Only
// disabling the drawer, the last owner, sends that command, exactly once and after the drawer's
// kick.
TEST_F(DrawerControlTest, PrinterReleasedWhileTheDrawerIsEnabledKeepsThePortAndTheEvents) {
  VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  vp.SetDrawerAutoCloseMs(300);
  const DrawerSpec d = Define(vp);
  ASSERT_EQ(printer.Open(krv::Utf8ToU16(d.printer)), 0);
  ASSERT_EQ(printer.ClaimDevice(3000), 0);
  printer.SetDeviceEnabled(true);
  ASSERT_EQ(printer.GetResultCode(), 0);
  ASSERT_EQ(drawer.Open(krv::Utf8ToU16(d.name)), 0);
  drawer.SetDeviceEnabled(true);
  ASSERT_EQ(drawer.GetResultCode(), 0);
  ASSERT_TRUE(record.WaitFor(0));

  printer.SetDeviceEnabled(false);
  ASSERT_EQ(printer.ReleaseDevice(), 0);
  ASSERT_EQ(printer.Close(), 0);
  EXPECT_TRUE(vp.IsConnected());
  EXPECT_FALSE(ContainsBytes(ReceivedBytes(vp), {0x1D, 0x61, 0x00}));

  ASSERT_EQ(drawer.OpenDrawer(), 0);
  EXPECT_TRUE(record.WaitFor(1));
  EXPECT_TRUE(record.WaitFor(0, 2));  // auto-closed

  drawer.SetDeviceEnabled(false);
  ASSERT_TRUE(Eventually([&] { return ContainsBytes(ReceivedBytes(vp), {0x1D, 0x61, 0x00}); }));
  const std::vector<uint8_t> got = ReceivedBytes(vp);
  EXPECT_EQ(CountBytes(got, {0x1D, 0x61, 0x00}), 1u);
  // After the drawer's kick: automatic status goes off only when the last owner closed.
  EXPECT_GT(FindBytes(got, {0x1D, 0x61, 0x00}), FindBytes(got, {0x1B, 0x70, 0x00, 0x32, 0x64}));
  EXPECT_EQ(drawer.OpenDrawer(), opos::OPOS_E_DISABLED);
  // A disabled drawer writes nothing, so the received byte count stays the same.
  EXPECT_EQ(ReceivedBytes(vp).size(), got.size());
}

// Levels 1 and 2 succeed once the drawer is enabled, and level 4 is illegal. Level 3 runs the
// level-1 check when no dialog provider is set. With a scripted provider, the dialog is shown and
// then hidden with 1, and its actions produce one kick.
TEST_F(DrawerControlTest, CheckHealthLevelsWithAndWithoutADialog) {
  VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const DrawerSpec d = Define(vp);
  ASSERT_EQ(drawer.Open(krv::Utf8ToU16(d.name)), 0);
  EXPECT_EQ(drawer.CheckHealth(1), opos::OPOS_E_DISABLED);
  drawer.SetDeviceEnabled(true);
  ASSERT_EQ(drawer.GetResultCode(), 0);
  std::u16string text;
  EXPECT_EQ(drawer.CheckHealth(1), 0);
  EXPECT_EQ(drawer.GetCheckHealthText(), u"CheckHealth: Successful");
  EXPECT_EQ(drawer.CheckHealth(2), 0);
  EXPECT_EQ(drawer.CheckHealth(4), opos::OPOS_E_ILLEGAL);

  // No dialog provider: level 3 runs the level-1 check.
  krv::SetDialogProvider(nullptr);
  EXPECT_EQ(drawer.CheckHealth(3), 0);
  EXPECT_EQ(vp.GetCounters().drawerKicks, 0u);

  // The user opens the drawer, waits for the box to show it, and leaves.
  auto provider = std::make_shared<krv::CScriptedDialogProvider>("press 1008; wait 1011 Success (0/0); press 1");
  krv::SetDialogProvider(provider);
  EXPECT_EQ(drawer.CheckHealth(3), 0);
  // Exactly one kick shows that the scripted dialog opened the drawer once and nothing else did.
  EXPECT_TRUE(vp.WaitUntil([](const krv::vprinter::Counters& c) { return c.drawerKicks == 1; }, 10000));
  const std::vector<std::string> t = provider->Transcript();
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.front(), "show 1008 Cash Drawer Check Health: DRW-K1");
  EXPECT_NE(std::find(t.begin(), t.end(), "item 1009 checkbox Drawer Open [ ]"), t.end());
  EXPECT_NE(std::find(t.begin(), t.end(), "text 1011 Success (0/0)"), t.end());
  EXPECT_EQ(t.back(), "hide 1");

  // Exit only: the non-interactive check.
  auto exitOnly = std::make_shared<krv::CScriptedDialogProvider>("press 1");
  krv::SetDialogProvider(exitOnly);
  // A script that only presses exit produces the level-1 result text and no further kick, so the
  // count stays at 1.
  EXPECT_EQ(drawer.CheckHealth(3), 0);
  EXPECT_EQ(drawer.GetCheckHealthText(), u"CheckHealth: Successful");
  EXPECT_EQ(vp.GetCounters().drawerKicks, 1u);
  krv::SetDialogProvider(nullptr);
}

// While the level-3 dialog is up, its refresh follows the drawer: the check box as the drawer
// is opened and closed at the printer, the power text as the printer goes off-line and back.
// The printer acts once the transcript shows the dialog got there; the script waits for each.
TEST_F(DrawerControlTest, CheckHealthDialogFollowsTheDrawerWhileItIsUp) {
  // The script has a 60000 timeout, so a dialog that never gets to an expected state fails the
  // test rather than hanging it.
  VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  const DrawerSpec d = Define(vp);
  ASSERT_EQ(drawer.Open(krv::Utf8ToU16(d.name)), 0);
  drawer.SetDeviceEnabled(true);
  ASSERT_EQ(drawer.GetResultCode(), 0);
  ASSERT_TRUE(record.WaitFor(0));

  auto provider = std::make_shared<krv::CScriptedDialogProvider>(
      "checked 1009 1; checked 1009 0; wait 1006 Offline; wait 1006 Online; press 1", 60000);
  krv::SetDialogProvider(provider);
  // Checks whether any transcript line starts with the prefix; rfind(prefix, 0) == 0 is a
  // starts-with test.
  const auto noted = [&](const std::string& prefix) {
    return Eventually(
        [&] {
          for (const std::string& line : provider->Transcript())
            if (line.rfind(prefix, 0) == 0) return true;
          return false;
        },
        60000);
  };
  std::vector<std::string> steps;
  // Each printer change is made only after the dialog has recorded the previous one, so the script
  // sees them in order. If a wait times out, the thread returns early, steps comes out short, and
  // the comparison below fails.
  std::thread printer([&] {
    if (!noted("show 1008 ")) return;
    steps.push_back("shown");
    vp.SetDrawerOpen(true);
    if (!noted("check 1009 1")) return;
    steps.push_back("open");
    vp.SetDrawerOpen(false);
    if (!noted("check 1009 0")) return;
    steps.push_back("closed");
    vp.SetOffline(true);
    if (!noted("text 1006 Offline")) return;
    steps.push_back("offline");
    vp.SetOffline(false);
  });
  // Blocks on the dialog until the script presses 1, while the thread drives the printer.
  const int32_t rc = drawer.CheckHealth(3);
  printer.join();
  krv::SetDialogProvider(nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(steps, (std::vector<std::string>{"shown", "open", "closed", "offline"}));
  const std::vector<std::string> t = provider->Transcript();
  EXPECT_NE(std::find(t.begin(), t.end(), "item 1009 checkbox Drawer Open [ ]"), t.end());
  EXPECT_NE(std::find(t.begin(), t.end(), "item 1006 text Online"), t.end());
  // Only check, power-text, timeout and hide lines are kept, so their order can be compared
  // without the other transcript lines.
  std::vector<std::string> changes;
  for (const std::string& line : t)
    if (line.rfind("check ", 0) == 0 || line.rfind("text 1006 ", 0) == 0 || line.rfind("timeout", 0) == 0 ||
        line.rfind("hide", 0) == 0)
      changes.push_back(line);
  EXPECT_EQ(changes, (std::vector<std::string>{"check 1009 1", "check 1009 0", "text 1006 Offline", "text 1006 Online",
                                               "hide 1"}))
      << ::testing::PrintToString(t);
  EXPECT_EQ(vp.GetCounters().drawerKicks, 0u) << "the dialog opened nothing itself";
}

}  // namespace
