// The USB port against the virtual printer standing in as a USB printer (fake sysfs and usblp
// node on a pty): every description form, two printers of one product id, unplugging and
// plugging in again, exclusive opening, and the observer's callbacks.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "PortTestEnv.h"
#include "TestPeer.h"
#include "UsbTestEnv.h"
#include "platform/Sync.h"
#include "port/FindUsbList.h"
#include "port/PortDevice.h"
#include "port/PortListMng.h"
#include "port/PortUsb.h"
#include "port/RegistUsb.h"
#include "port/UsbObserver.h"
#include "tools/vprinter/UsbTree.h"
#include "tools/vprinter/VirtualPrinter.h"

// Handed to posix_spawn below, so krv-ports runs with exactly this process's environment
// variables.
extern char** environ;

namespace {

using krv::vprinter::VirtualPrinter;

// Polls pred every 5 ms until timeoutMs has passed, then checks once more, so a condition that
// turns true in the last interval still counts. With timeoutMs 0 the loop is skipped and only that
// final check runs.
bool WaitFor(const std::function<bool()>& pred, uint32_t timeoutMs) {
  uint64_t end = krv::TickMs() + timeoutMs;
  while (krv::TickMs() < end) {
    if (pred()) return true;
    krv::SleepMs(5);
  }
  return pred();
}

// Counts power-status reports by direction. The counts are atomic because the tests read them in
// WaitFor while the port delivers reports. Receive is the plain function-plus-context form that
// SetPowerStatusReceiver takes, with ctx pointing back at the PowerLog.
struct PowerLog {
  std::atomic<int> online{0}, offline{0};
  static void Receive(bool on, void* ctx) {
    auto* self = static_cast<PowerLog*>(ctx);
    (on ? self->online : self->offline)++;
  }
};

// Converts a UTF-8 description into the wide string type that the port manager's Create takes.
XStringW U(const std::string& s) { return XStringW::FromUtf8(s); }

#ifdef KRV_PORTS_PATH
// Runs krv-ports (environment inherited) and returns its exit status and standard output.
int RunPorts(const std::vector<std::string>& args, std::string* out) {
  // Output goes to a temporary file rather than a pipe, so the child can write any amount while
  // this thread simply waits, and the file is read back after the child exits.
  char templ[] = "/tmp/krv_ports_out_XXXXXX";
  int fd = ::mkstemp(templ);
  if (fd < 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output becomes the temporary file; the parent keeps its own descriptor to
  // read it back.
  posix_spawn_file_actions_adddup2(&fa, fd, 1);
  // argv[0] is the program path itself, followed by the caller's arguments. The string vector owns
  // the memory the char pointers point into, so it must outlive the spawn.
  std::vector<std::string> store{KRV_PORTS_PATH};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int status = -1;
  // waitpid runs only when the spawn succeeded; otherwise status stays -1, WIFEXITED(-1) is false,
  // and the function returns -1.
  if (posix_spawn(&pid, KRV_PORTS_PATH, &fa, nullptr, argv.data(), environ) == 0) ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  // The child's writes left the shared file offset at the end, so it is rewound before everything
  // is read back into out.
  out->clear();
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
  ::close(fd);
  ::unlink(templ);
  // A child killed by a signal also yields -1, so a normal exit code (the tests expect 0, 1 or 2)
  // is told apart from a crash.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

// Each test gets its own UsbTestRoot, where the virtual printers create their fake USB devices,
// and a reference to the shared port manager.
class UsbPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUpPortTests();
    mng = CPortListMng::Instance();
  }
  // The printers are destroyed first, then the fixture's own manager reference is released before
  // ReleaseIfEmpty is called.
  void TearDown() override {
    printers.clear();
    mng.reset();
    CPortListMng::ReleaseIfEmpty();
  }
  // id has the form vendor:product with an optional serial, as "fff8:0e20:SN-1"; the printer puts
  // its device into this test's root and serves it on a pty. Printers are held by unique_ptr, so
  // the returned reference stays valid when later calls grow the vector.
  VirtualPrinter& StartPrinter(const std::string& id) {
    krv::vprinter::Options o;
    o.vendorName = "_KORVANE";
    o.usbRoot = root.Dir();
    o.usbId = id;
    o.pty = true;
    printers.push_back(std::make_unique<VirtualPrinter>(o));
    // A failed start is a non-fatal expectation, so the reference is still returned and the test
    // fails at its own checks.
    EXPECT_TRUE(printers.back()->Start()) << printers.back()->LastError();
    return *printers.back();
  }
  // Writes text and waits until the printer has taken all of it.
  bool PrintsTo(int portId, VirtualPrinter& printer, const std::string& text) {
    // Taking the counter first means bytes from earlier prints in the same test cannot satisfy the
    // wait below.
    uint64_t before = printer.GetCounters().bytesReceived;
    // Write must accept the whole text at once; a short count fails at once without waiting.
    if (mng->Write(portId, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size())) !=
        text.size())
      return false;
    // Waits up to 10 s for at least text.size() more bytes than before. For example, with 20 bytes
    // already received, writing "FIRST\n" waits for 26.
    return printer.WaitUntil([&](const krv::vprinter::Counters& c) { return c.bytesReceived >= before + text.size(); },
                             10000);
  }

  // Declared first, so it is destroyed after printers and mng: the fake device tree outlives every
  // virtual printer in it.
  UsbTestRoot root;
  std::shared_ptr<CPortListMng> mng;
  std::vector<std::unique_ptr<VirtualPrinter>> printers;
};

}  // namespace

// One printer is reachable by every listed description. Each round creates, opens, prints, closes
// and removes its own port, so the next round can open the printer again.
TEST_F(UsbPortTest, OpensAndPrintsByEveryDescriptionForm) {
  VirtualPrinter& printer = StartPrinter("fff8:0e20:SN-1");
  // The physical path every description must resolve to, already at Create; the serial appears
  // lowercased in it.
  const std::string path = "\\\\?\\usb#vid_fff8&pid_0e20#sn-1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
  for (const std::string& description : std::vector<std::string>{"USB001:", "USB01:", "pid_0E20", "0e20", path, "RCP-T1", "sn-1"}) {
    int id = mng->Create(kPortUsbPRN, U(description), 1);
    ASSERT_NE(id, 0) << description;
    // The resolved path is checked in the channel log, where the port records it as
    // m_physicalPortName.
    EXPECT_NE(ReadChannelLog(id).find("m_physicalPortName:" + path), std::string::npos) << description;
    // OpenPort gives 1 on success and 0 on refusal; the channel log is printed on failure to show
    // why.
    ASSERT_EQ(mng->OpenPort(id, 0), 1) << description << "\n" << ReadChannelLog(id);
    EXPECT_TRUE(mng->IsConnected(id));
    EXPECT_TRUE(PrintsTo(id, printer, "HELLO " + description + "\n")) << description;
    EXPECT_EQ(mng->ClosePort(id, 0), 0);
    EXPECT_EQ(mng->Remove(id, 0), 0);
  }
  // A description that is no USB form at all is refused at open.
  int bad = mng->Create(kPortUsbPRN, U("USB0:"), 1);
  // Create still gives a port id for this description; the name is rejected in the log and the
  // open then fails.
  ASSERT_NE(bad, 0);
  EXPECT_NE(ReadChannelLog(bad).find("Invalid port name"), std::string::npos);
  EXPECT_EQ(mng->OpenPort(bad, 0), 0);
  mng->Remove(bad, 0);
}

// With two printers of one product id, a product-id description takes the first and logs the
// second as not used, while a number description reaches the second.
TEST_F(UsbPortTest, TwoPrintersOfOneProductIdOpenTheFirst) {
  VirtualPrinter& first = StartPrinter("fff8:0e20:AAA");
  VirtualPrinter& second = StartPrinter("fff8:0e20:BBB");
  int id = mng->Create(kPortUsbPRN, U("pid_0e20"), 1);
  ASSERT_EQ(mng->OpenPort(id, 0), 1);
  std::string log = ReadChannelLog(id);
  // The instance parts aaa and bbb tell the two devices apart; the paths are matched without their
  // trailing class GUID.
  EXPECT_NE(log.find("m_physicalPortName:\\\\?\\usb#vid_fff8&pid_0e20#aaa#"), std::string::npos) << log;
  EXPECT_NE(log.find("not used : \\\\?\\usb#vid_fff8&pid_0e20#bbb#"), std::string::npos) << log;
  EXPECT_TRUE(PrintsTo(id, first, "FIRST\n"));
  // The first port's bytes went to the first printer only.
  EXPECT_EQ(second.GetCounters().bytesReceived, 0u);
  // The second printer by its number.
  int other = mng->Create(kPortUsbPRN, U("USB002:"), 1);
  // USB002: selects the second printer while the first stays open on the other port.
  ASSERT_EQ(mng->OpenPort(other, 0), 1);
  EXPECT_TRUE(PrintsTo(other, second, "SECOND\n"));
  mng->ClosePort(other, 0);
  mng->Remove(other, 0);
  mng->ClosePort(id, 0);
  mng->Remove(id, 0);
}

// Two ports name one printer in different forms: only one may hold it, and the other opens once it
// is closed.
TEST_F(UsbPortTest, SecondOpenOfOnePrinterIsRefusedInUse) {
  StartPrinter("fff8:0e20");
  int a = mng->Create(kPortUsbPRN, U("USB001:"), 1);
  int b = mng->Create(kPortUsbPRN, U("pid_0e20"), 1);  // another port on the same printer
  ASSERT_EQ(mng->OpenPort(a, 0), 1);
  // The second open fails while a holds the device, and its log says in use.
  EXPECT_EQ(mng->OpenPort(b, 0), 0);
  EXPECT_NE(ReadChannelLog(b).find("in use"), std::string::npos) << ReadChannelLog(b);
  // The held printer is still listed: presence comes from sysfs, never from opening.
  CRegistUsb list;
  // Enumerates the USB roots taken from the environment; one device is expected even though a port
  // has it open.
  list.Enumerate(*CFindUsbList::Instance(), SUsbRoots::FromEnvironment(), -1);
  EXPECT_EQ(list.Devices().size(), 1u);
  mng->ClosePort(a, 0);
  // Once a has closed, b gets the device.
  EXPECT_EQ(mng->OpenPort(b, 0), 1);
  mng->ClosePort(b, 0);
  mng->Remove(a, 0);
  mng->Remove(b, 0);
}

// Create succeeds with nothing attached; the path is looked up again at open rather than kept from
// Create.
TEST_F(UsbPortTest, PathResolvedAgainAtOpenWhenNoPrinterAtCreate) {
  int id = mng->Create(kPortUsbPRN, U("pid_0e21"), 1);
  ASSERT_NE(id, 0);
  // Nothing matches pid_0e21 yet, so the open fails, but the port stays usable for a later open.
  EXPECT_EQ(mng->OpenPort(id, 0), 0);  // nothing attached yet
  VirtualPrinter& printer = StartPrinter("fff8:0e21:LATE");
  // The printer attached after Create is found by this second open.
  ASSERT_EQ(mng->OpenPort(id, 0), 1) << ReadChannelLog(id);
  EXPECT_TRUE(PrintsTo(id, printer, "LATE\n"));
  mng->ClosePort(id, 0);
  mng->Remove(id, 0);
}

// After unplugging, the open port reports offline once and its writes fail. After plugging in
// again, it reports online once, is connected and prints, with no further reports on later
// observer rounds.
TEST_F(UsbPortTest, UnplugReportsOfflineOncePlugInOnlineOnceAndPrintingResumes) {
  VirtualPrinter& printer = StartPrinter("fff8:0e20:PLUG");
  int id = mng->Create(kPortUsbPRN, U("USB001:"), 1);
  ASSERT_EQ(mng->OpenPort(id, 0), 1);
  PowerLog power;
  // Reports reach power through PowerLog::Receive, with &power as its context.
  mng->SetPowerStatusReceiver(id, 0, &PowerLog::Receive, &power);
  ASSERT_TRUE(PrintsTo(id, printer, "BEFORE\n"));
  // read_symlink throws if lp0 is not a symbolic link, so this also checks the first node exists.
  std::string node = std::filesystem::read_symlink(root.Dir() + "/dev/usb/lp0").string();

  // The virtual printer's control command answers "ok" when done.
  ASSERT_EQ(printer.Execute("usb unplug"), "ok");
  ASSERT_TRUE(WaitFor([&] { return power.offline.load() >= 1; }, 10000));
  EXPECT_FALSE(mng->IsConnected(id));
  const std::string text = "LOST\n";
  // A write to an unplugged printer must come back short of the 5 bytes asked.
  EXPECT_LT(mng->Write(id, reinterpret_cast<const uint8_t*>(text.data()), 5), 5u);  // the write fails

  ASSERT_EQ(printer.Execute("usb plug"), "ok");
  // Plugging in again makes a new node, lp1 rather than lp0, so the port must find the device by
  // its path again instead of reopening its old node.
  EXPECT_TRUE(std::filesystem::is_symlink(root.Dir() + "/dev/usb/lp1"));  // a new node
  // Allows up to 10 s for the observer to notice the new device; the log is shown on failure.
  ASSERT_TRUE(WaitFor([&] { return power.online.load() >= 1; }, 10000)) << ReadChannelLog(id);
  EXPECT_TRUE(mng->IsConnected(id));
  EXPECT_TRUE(PrintsTo(id, printer, "AFTER\n"));
  // Several observer rounds later, still one report each way.
  krv::SleepMs(400);
  // Exactly one report each way after about 400 ms of further observer rounds shows reports are
  // sent on change only.
  EXPECT_EQ(power.offline.load(), 1);
  EXPECT_EQ(power.online.load(), 1);
  EXPECT_NE(ReadChannelLog(id).find("usb connect"), std::string::npos);
  mng->ClosePort(id, 0);
  mng->Remove(id, 0);
}

// A port closed while unplugged stays closed when the printer returns: no online report comes, and
// the new node is free for anyone to open.
TEST_F(UsbPortTest, AClosedPortIsNeverReopenedByThePlug) {
  VirtualPrinter& printer = StartPrinter("fff8:0e20:CLOSED");
  int id = mng->Create(kPortUsbPRN, U("USB001:"), 1);
  ASSERT_EQ(mng->OpenPort(id, 0), 1);
  PowerLog power;
  mng->SetPowerStatusReceiver(id, 0, &PowerLog::Receive, &power);
  ASSERT_EQ(printer.Execute("usb unplug"), "ok");
  ASSERT_TRUE(WaitFor([&] { return power.offline.load() >= 1; }, 10000));
  // Closed after the offline report and before plugging in, so the plug finds a port that is no
  // longer open.
  mng->ClosePort(id, 0);
  ASSERT_EQ(printer.Execute("usb plug"), "ok");
  krv::SleepMs(400);  // several observer rounds
  // No online report reaches a closed port.
  EXPECT_EQ(power.online.load(), 0);
  // Nobody holds the new node.
  int fd = krv::port::OpenPortDevice(root.Dir() + "/dev/usb/lp1", 0, "USB");
  // Opening the new node directly succeeds, so the port did not take the device on plug.
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  mng->Remove(id, 0);
}

// The write deadline grows with the length: 5000 ms for zero bytes, 55000 ms for 1000 bytes.
TEST_F(UsbPortTest, WriteDeadlineFollowsTheLength) {
  EXPECT_EQ(CPortUsb::WriteDeadlineMs(1000), 55000u);
  EXPECT_EQ(CPortUsb::WriteDeadlineMs(0), 5000u);
}

// Callbacks run outside the observer's lock (a callback may call the observer), and
// Unregister returns only once a callback in flight has ended.
TEST_F(UsbPortTest, ObserverCallsOutsideItsLockAndUnregisterWaits) {
  // The device is added directly under the test root, with /dev/null as its node and no virtual
  // printer behind it.
  krv::vprinter::UsbPlug plug;
  std::string error;
  krv::vprinter::UsbId usbId{"fff8", "0e20", "OBS", true};
  ASSERT_TRUE(krv::vprinter::AddUsbPrinter(root.Dir(), usbId, "/dev/null", &plug, &error)) << error;
  // A standalone observer, used outside the port manager.
  CUsbObserver observer;
  std::atomic<bool> inCallback{false}, callbackDone{false};
  std::atomic<int> watchesSeen{-1};
  const std::string path = "\\\\?\\USB#vid_fff8&pid_0e20#obs#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
  // The callback calls into the observer through WatchCount and then sleeps 300 ms, so Unregister
  // is called while it is still running.
  int id = observer.Register(path, false, [&](bool present) {
    watchesSeen = observer.WatchCount();  // would deadlock under the observer's lock
    inCallback = true;
    krv::SleepMs(300);
    callbackDone = true;
    return present;
  });
  // Unregister is reached only after the callback has started, so the checks below test waiting
  // for a callback in flight.
  ASSERT_TRUE(WaitFor([&] { return inCallback.load(); }, 10000));
  observer.Unregister(id);
  // callbackDone being true right after Unregister returns shows Unregister waited for the
  // callback's sleep to end.
  EXPECT_TRUE(callbackDone.load());
  // The callback saw its own watch still registered.
  EXPECT_EQ(watchesSeen.load(), 1);
  EXPECT_EQ(observer.WatchCount(), 0);
  krv::vprinter::RemoveUsbPrinter(root.Dir(), plug);
}

#ifdef KRV_PORTS_PATH
// krv-ports must list the device and resolve every description form to the same path and node as
// the port. Its exit codes are 0 on success, 1 when nothing matches or the name is invalid, and 2
// for an unsupported kind or missing arguments.
TEST_F(UsbPortTest, KrvPortsListsAndResolvesAsThePortDoes) {
  StartPrinter("fff8:0e20:SN-1");
  const std::string path = "\\\\?\\usb#vid_fff8&pid_0e20#sn-1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
  std::string out;
  ASSERT_EQ(RunPorts({"list"}, &out), 0);
  // Each listed device is one line: number name, path, vendor and product ids, bus-port and node.
  EXPECT_NE(out.find("USB01: " + path + " vid=fff8 pid=0e20 bus-port=1-1 node=" + root.Dir() + "/dev/usb/lp0"),
            std::string::npos)
      << out;
  for (const char* description : {"USB001:", "pid_0e20", "0E20", "RCP-T1", "SN-1", path.c_str()}) {
    EXPECT_EQ(RunPorts({"resolve", "usb", description}, &out), 0) << description;
    // Resolve prints the path, then node=..., each on its own line.
    EXPECT_EQ(out, path + "\nnode=" + root.Dir() + "/dev/usb/lp0\n") << description;
  }
  EXPECT_EQ(RunPorts({"resolve", "usb", "USB0:"}, &out), 1);
  EXPECT_EQ(RunPorts({"resolve", "usb", "pid_0e2f"}, &out), 1);
  EXPECT_EQ(RunPorts({"resolve", "serial", "COM1"}, &out), 2);
  EXPECT_EQ(RunPorts({"resolve"}, &out), 2);
}
#endif

// Serials are device strings: whatever they hold, paths, logs and lists stay well-formed.
TEST_F(UsbPortTest, HostileSerialsAreSanitised) {
  // Separators, control bytes and excessive length in serials are replaced in the instance name.
  // "#" and "|" become "_". "C\x01\x1b[2J\nD" (8 bytes) becomes "c___2j_d": 0x01, ESC, "[" and the
  // newline map to "_", and the rest is lowercased. A 4096-byte serial is replaced by the bus-port
  // "1-1".
  const struct {
    std::string serial;
    std::string instance;
  } cases[] = {
      {"A#B", "a_b"},
      {"X|Y", "x_y"},
      {std::string("C\x01\x1b[2J\nD", 8), "c___2j_d"},
      {std::string(4096, 'S'), "1-1"},
  };
  for (const auto& c : cases) {
    // Each case starts one printer and clears it at the end, so pid_0e20 always resolves to that
    // case's printer.
    VirtualPrinter& printer = StartPrinter("fff8:0e20:" + c.serial);
    const std::string path = "\\\\?\\usb#vid_fff8&pid_0e20#" + c.instance + "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    // The sanitised path must already be in the log at Create.
    int id = mng->Create(kPortUsbPRN, U("pid_0e20"), 1);
    EXPECT_NE(ReadChannelLog(id).find("m_physicalPortName:" + path), std::string::npos) << ReadChannelLog(id);
    ASSERT_EQ(mng->OpenPort(id, 0), 1);
    EXPECT_TRUE(PrintsTo(id, printer, "SANE\n"));
    mng->ClosePort(id, 0);
    mng->Remove(id, 0);
#ifdef KRV_PORTS_PATH
    std::string out;
    EXPECT_EQ(RunPorts({"list"}, &out), 0);
    EXPECT_NE(out.find(path), std::string::npos) << out;
    // Every byte of the listing must be a newline or printable ASCII, so no raw serial byte gets
    // through.
    for (char ch : out) EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << out;
#endif
    printers.clear();
  }
}
