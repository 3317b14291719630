// Serial and Bluetooth serial port: the description, the modem lines, and the port on a pty
// through the port manager (settings, exclusivity, flow control, hang-up and reopen, the
// Bluetooth device toggle).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "LocalPortEnv.h"
#include "PortTestEnv.h"
#include "TestPeer.h"
#include "common/KRVLog.h"
#include "port/PortCom.h"
#include "port/PortListMng.h"

namespace {

// One row of the description table: the text, whether it parses, and on success the expected
// device name, baud, data bits, parity code, stop-bits value and flow-control code.
struct DescriptionCase {
  const char* text;
  bool ok;
  const char* device;
  uint32_t baud;
  int dataBits, parity, stopBits, flow;
};

TEST(ComDescription, ParsesTheTable) {
  // Per the rows, missing fields default to 115200 baud, 8 data bits, parity 0, stop bits 0 and
  // hardware flow. Letters and words are taken in either case and the device comes back
  // upper-case. Baud is accepted up to 2147483647 and refused at 0, at 2147483648, when negative
  // or too long. Parity and flow also take numbers. The COM number must be 1 to 3 digits and not
  // 0, with nothing after it but the fields.
  const DescriptionCase cases[] = {
      {"com1:9600:8:n:1:xon/xoff", true, "COM1", 9600, 8, 0, 1, kFlowSoftware},
      {"COM1:9600:8:N:1", true, "COM1", 9600, 8, 0, 1, kFlowHardware},
      {"COM3", true, "COM3", 115200, 8, 0, 0, kFlowHardware},
      {"COM3:", true, "COM3", 115200, 8, 0, 0, kFlowHardware},
      {"COM12::7", true, "COM12", 7, 8, 0, 0, kFlowHardware},  // empty parts are skipped
      {"COM5:19200:7:E:2:N", true, "COM5", 19200, 7, 2, 2, kFlowNone},
      {"COM5:19200:5:mark:0:rts/cts", true, "COM5", 19200, 5, 3, 0, kFlowHardware},
      {"COM5:1:6:space:2:2", true, "COM5", 1, 6, 4, 2, kFlowNone},
      {"COM5:2147483647", true, "COM5", 2147483647u, 8, 0, 0, kFlowHardware},
      {"COM255:9600:8:4:1:1", true, "COM255", 9600, 8, 4, 1, kFlowSoftware},
      {"COM1:9600:9", false, "", 0, 0, 0, 0, 0},
      {"COM1:0", false, "", 0, 0, 0, 0, 0},
      {"COM1:2147483648", false, "", 0, 0, 0, 0, 0},
      {"COM1:99999999999999999999", false, "", 0, 0, 0, 0, 0},
      {"COM1:-9600", false, "", 0, 0, 0, 0, 0},
      {"COM1:9600:8:Q", false, "", 0, 0, 0, 0, 0},
      {"COM1:9600:8:N:3", false, "", 0, 0, 0, 0, 0},
      {"COM1:9600:8:N:1:Z", false, "", 0, 0, 0, 0, 0},
      {"COM1:9600:8:N:1:N:X", false, "", 0, 0, 0, 0, 0},  // seven fields
      {"COM", false, "", 0, 0, 0, 0, 0},
      {"COM1234", false, "", 0, 0, 0, 0, 0},
      {"COM0", false, "", 0, 0, 0, 0, 0},
      {"COM1;rm -rf /", false, "", 0, 0, 0, 0, 0},
      {"COMX", false, "", 0, 0, 0, 0, 0},
      {"LPT1", false, "", 0, 0, 0, 0, 0},
      {"", false, "", 0, 0, 0, 0, 0},
  };
  // Rejected rows stop at the return value: outputs are compared only when parsing succeeded, so
  // what a failed parse leaves in d is not checked here.
  for (const auto& c : cases) {
    ComDescription d;
    ASSERT_EQ(ParseComDescription(c.text, &d), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(d.deviceName, c.device) << c.text;
    EXPECT_EQ(d.baud, c.baud) << c.text;
    EXPECT_EQ(d.dataBits, c.dataBits) << c.text;
    EXPECT_EQ(d.parity, c.parity) << c.text;
    EXPECT_EQ(d.stopBits, c.stopBits) << c.text;
    EXPECT_EQ(d.flowControl, c.flow) << c.text;
  }
}

TEST(ModemLines, ParsesTheTable) {
  // Names separated by spaces or commas, in any case, parse; so do empty text and a lone newline,
  // both giving no lines. Unknown or run-together names fail. So do 65 characters, even all
  // blanks, and a NUL inside the text.
  const struct {
    std::string text;
    bool ok;
    uint32_t mask;
  } cases[] = {
      {"", true, 0},
      {"\n", true, 0},
      {"CTS DSR DCD RI\n", true, 0xF0},
      {"cts,dsr", true, kModemCts | kModemDsr},
      {"DSR", true, kModemDsr},
      {"RLSD RING", true, kModemRlsd | kModemRing},
      {"CTS DSR FOO", false, 0},
      {"CTSDSR", false, 0},
      {std::string(65, ' '), false, 0},
      {std::string("CTS\0DSR", 7), false, 0},
  };
  for (const auto& c : cases) {
    // Preset to a value no row expects, so a successful parse must overwrite it. The length is
    // passed separately, so the NUL row reaches the parser whole.
    uint32_t mask = 0xFFFF;
    ASSERT_EQ(ParseModemLines(c.text.data(), c.text.size(), &mask), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(mask, c.mask) << c.text;
    }
  }
}

class ComPortTest : public ::testing::Test {
 protected:
  // The temporary config root maps the name com5 to this fixture's pty, so every description
  // naming COM5 opens that pty.
  void SetUp() override {
    SetUpPortTests();
    mng = CPortListMng::Instance();
    root.Link("com5", pty.SlavePath());
  }
  // Closes and removes each port Create recorded. Tests that remove ports themselves clear ids so
  // nothing is removed twice. The module folder set by the toggle tests is reset here.
  void TearDown() override {
    for (int id : ids) {
      mng->ClosePort(id, 1);
      mng->Remove(id, 1);
    }
    krvtrace::SetModuleFolderForTests(XStringW());
  }
  // Only positive ids are recorded for TearDown; a failed create is returned but not tracked.
  int Create(uint32_t kind, const std::string& description) {
    int id = mng->Create(kind, XStringW::FromUtf8(description), 1);
    if (id > 0) ids.push_back(id);
    return id;
  }
  // Port ids start again at 100 once the manager is released, so a channel's log may hold
  // lines of earlier ports: count only what follows this port's creation.
  size_t LogCount(int id, const std::string& text) {
    // rfind finds the newest creation marker, so lines of earlier ports with the same id are
    // skipped; with no marker the whole log is searched. Searching again from at + 1 also counts
    // overlapping matches.
    std::string log = ReadChannelLog(id);
    size_t from = log.rfind("+<portType");
    size_t n = 0;
    for (size_t at = log.find(text, from == std::string::npos ? 0 : from); at != std::string::npos;
         at = log.find(text, at + 1))
      ++n;
    return n;
  }

  TempConfigRoot root;
  TestPty pty;
  std::shared_ptr<CPortListMng> mng;
  std::vector<int> ids;
};

TEST_F(ComPortTest, LineSettingsReachTheDeviceAndWhatIsNotTakenIsLogged) {
  // The description asks for 9600 baud, 7 data bits, even parity, 2 stop bits and flow S. The
  // checks show that S sets only ixoff, not ixon, and no RTS/CTS.
  int id = Create(kPortComPRN, "COM5:9600:7:E:2:S");
  ASSERT_GT(id, 0);
  ASSERT_EQ(mng->OpenPort(id, 1), 1);
  krv::port::LineSettings s = pty.Settings();
  EXPECT_EQ(s.baud, 9600u);
  EXPECT_EQ(s.stopBits, 2);
  EXPECT_TRUE(s.ixoff);
  EXPECT_FALSE(s.ixon);
  EXPECT_FALSE(s.rtscts);
  // A pty always carries 8 bits without parity: the open goes on, the difference is logged.
  EXPECT_EQ(s.dataBits, 8);
  EXPECT_EQ(LogCount(id, "data bits 7 not taken (8)"), 1u);
  EXPECT_EQ(LogCount(id, "parity 2 not taken (0)"), 1u);
  // The 0x13 in the data checks that an XOFF byte written by the caller reaches the line unchanged
  // and counts among the 4 bytes written.
  const std::vector<uint8_t> text = {'a', 'b', 0x13, 'c'};
  EXPECT_EQ(mng->Write(id, text.data(), 4), 4u);
  EXPECT_TRUE(WaitUntil([&] { return pty.Count() >= 4; }, 5000));
  EXPECT_EQ(pty.Received(), text);
}

TEST_F(ComPortTest, AMissingDeviceFailsTheOpenCleanly) {
  // com6 points at a path that does not exist, so opening the device fails. The port must stay
  // disconnected and log error code 2 once.
  root.Link("com6", root.Path() + "/no-such-node");
  int id = Create(kPortComPRN, "COM6:9600");
  EXPECT_EQ(mng->OpenPort(id, 1), 0);
  EXPECT_FALSE(mng->IsConnected(id));
  EXPECT_EQ(LogCount(id, "port is INVALID_HANDLE_VALUE, GetLastError(2)"), 1u);
}

// The write must report all 3000 bytes as taken before the close, and once reading resumes the pty
// must receive every one of them, so the close drops nothing that was still queued.
TEST_F(ComPortTest, ClosingRightAfterAWriteLosesNothing) {
  int id = Create(kPortComPRN, "COM5:115200:8:N:1:N");
  ASSERT_EQ(mng->OpenPort(id, 1), 1);
  pty.SetReading(false);  // nothing is taken off the line before the close
  std::vector<uint8_t> data(3000, 'z');
  ASSERT_EQ(mng->Write(id, data.data(), static_cast<uint32_t>(data.size())), data.size());
  mng->ClosePort(id, 1);
  pty.SetReading(true);
  EXPECT_TRUE(WaitUntil([&] { return pty.Count() >= data.size(); }, 5000));
  EXPECT_EQ(pty.Received(), data);
}

TEST_F(ComPortTest, OtherRatesGoThroughBother) {
  // 250000 is not one of the usual fixed rates, yet the pty must report exactly this rate, and no
  // RTS/CTS since flow is N.
  int id = Create(kPortComPRN, "COM5:250000:8:N:1:N");
  ASSERT_EQ(mng->OpenPort(id, 1), 1);
  EXPECT_EQ(pty.Settings().baud, 250000u);
  EXPECT_TRUE(pty.Settings().rtscts == false);
}

TEST_F(ComPortTest, RejectedDescriptionsFailTheOpen) {
  // Both texts are refused by ParseComDescription in the table above: 9 data bits and baud 0.
  for (const char* text : {"COM5:9600:9", "COM5:0"}) {
    int id = Create(kPortComPRN, text);
    ASSERT_GT(id, 0) << text;  // listed, as every description of a known kind
    // The bad description is found only at open, which returns 0 and logs "Invalid port name".
    EXPECT_EQ(mng->OpenPort(id, 1), 0) << text;
    EXPECT_GE(LogCount(id, "Invalid port name"), 1u) << text;
  }
}

TEST_F(ComPortTest, ASecondOpenerOfTheDeviceIsRefusedAsInUse) {
  // Exclusivity is by device, not by description: both ids name COM5 at different rates.
  int first = Create(kPortComPRN, "COM5:9600:8:N:1:N");
  int second = Create(kPortComPRN, "COM5:19200:8:N:1:N");  // another description, same device
  ASSERT_NE(first, second);
  ASSERT_EQ(mng->OpenPort(first, 1), 1);
  EXPECT_EQ(mng->OpenPort(second, 1), 0);
  // "in use" is logged on the refused port's channel.
  EXPECT_EQ(LogCount(second, "in use"), 1u);
  mng->ClosePort(first, 1);
  EXPECT_EQ(mng->OpenPort(second, 1), 1);  // released with the close
}

TEST_F(ComPortTest, HardwareFlowFollowsTheLinesFileAndLosesNothingWhileOffline) {
  // The lines file stands for com5's modem status. With CTS, DSR and DCD up, the port opens online
  // and logs the mask it read.
  root.WriteFile("com5.lines", "CTS DSR DCD\n");
  int id = Create(kPortComPRN, "COM5:115200:8:N:1:H");
  ASSERT_EQ(mng->OpenPort(id, 1), 1);
  PowerEvents power;
  mng->SetPowerStatusReceiver(id, 1, &PowerEvents::Receive, &power);
  EXPECT_TRUE(WaitUntil([&] { return LogCount(id, "dwMask=176") == 1; }, 5000));
  // The first read step announces the port online, before or after the receiver came.
  ASSERT_TRUE(WaitUntil([&] { return LogCount(id, "Serial On-line signal") == 1; }, 5000));

  // Emptying the file drops every line. The port must report offline exactly once and stop
  // counting as connected.
  root.WriteFile("com5.lines", "");
  ASSERT_TRUE(WaitUntil([&] { return power.Count(false) == 1; }, 5000));
  const size_t onlineBefore = power.Count(true);  // reports come in order: the first is in
  EXPECT_FALSE(mng->IsConnected(id));
  std::vector<uint8_t> data(3000);
  // Letters in a 26-byte cycle make any reordering, loss or doubling show in the final comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>('A' + i % 26);
  uint32_t written = 0;
  // The write runs on its own thread because it blocks while the gate is closed; 300 ms later
  // nothing may have reached the pty.
  std::thread writer([&] { written = mng->Write(id, data.data(), static_cast<uint32_t>(data.size())); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(pty.Count(), 0u);  // held while DSR is low

  // CTS and DSR alone reopen the gate. The blocked write must finish with the full count, every
  // byte must arrive in order, and one more online report must follow while the offline count
  // stays at one.
  root.WriteFile("com5.lines", "CTS DSR");
  writer.join();
  EXPECT_EQ(written, data.size());
  EXPECT_TRUE(WaitUntil([&] { return pty.Count() >= data.size(); }, 5000));
  EXPECT_EQ(pty.Received(), data);
  EXPECT_TRUE(WaitUntil([&] { return power.Count(true) == onlineBefore + 1; }, 5000));
  EXPECT_EQ(power.Count(false), 1u);
  EXPECT_EQ(LogCount(id, "Serial Off-line signal"), 1u);
  EXPECT_GE(LogCount(id, "dwMask=0"), 1u);
}

TEST_F(ComPortTest, AnUnreadableLinesFileMeansOffline) {
  // Two bad texts: an unknown line name, and a text too long for the line parser. Each makes the
  // status read fail, which must count as offline and be logged once.
  for (const std::string& bad : {std::string("CTS DSR BANANA"), std::string(80, 'C')}) {
    root.WriteFile("com5.lines", "CTS DSR\n");
    int id = Create(kPortComPRN, "COM5:9600:8:N:1:H");
    ASSERT_EQ(mng->OpenPort(id, 1), 1);
    root.WriteFile("com5.lines", bad);
    EXPECT_TRUE(WaitUntil([&] { return !mng->IsConnected(id); }, 5000)) << bad;
    EXPECT_TRUE(WaitUntil([&] { return LogCount(id, "fail GetCommModemStatus") == 1; }, 5000)) << bad;
    // Each round closes and removes its own port and clears ids, so the next round starts fresh
    // and TearDown finds nothing left.
    mng->ClosePort(id, 1);
    mng->Remove(id, 1);
    ids.clear();
  }
}

TEST_F(ComPortTest, ADeviceWithoutLinesIsOnlineAndSaysSoOnce) {
  // No lines file is written, so there is no modem status to read. After 400 ms the port must
  // still be connected, with "no modem lines" logged only once rather than on each poll.
  int id = Create(kPortComPRN, "COM5:9600:8:N:1:H");
  ASSERT_EQ(mng->OpenPort(id, 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(mng->IsConnected(id));
  EXPECT_EQ(LogCount(id, "no modem lines"), 1u);
}

TEST_F(ComPortTest, XoffHoldsWritesAfterAtMostOneBlockAndXonResumesWithNothingLostOrDoubled) {
  // With flow S, XOFF and XON sent by the peer hold and resume this port's writes, and the hold is
  // reported as offline.
  int id = Create(kPortComPRN, "COM5:115200:8:N:1:S");
  ASSERT_EQ(mng->OpenPort(id, 1), 1);
  PowerEvents power;
  mng->SetPowerStatusReceiver(id, 1, &PowerEvents::Receive, &power);
  ASSERT_TRUE(WaitUntil([&] { return LogCount(id, "Serial On-line signal") == 1; }, 5000));
  // 115200 baud / 10 bits per byte = 11520 bytes per second; / 50 = 230 bytes. The bound below
  // therefore allows 460 bytes.
  const size_t block = 115200 / 10 / 50;  // 20 ms of line time
  std::vector<uint8_t> data(40000);
  // Bytes run from 0x20 to 0x79, so the data never holds XON (0x11) or XOFF (0x13) and cannot
  // trigger flow control itself.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x20 + i % 90);
  uint32_t written = 0;
  std::thread writer([&] { written = mng->Write(id, data.data(), static_cast<uint32_t>(data.size())); });
  // Waiting for 2000 bytes makes sure the writer is mid-data when XOFF arrives.
  ASSERT_TRUE(WaitUntil([&] { return pty.Count() >= 2000; }, 10000));
  pty.Send({0x13});
  size_t atXoff = pty.Count();
  ASSERT_TRUE(WaitUntil([&] { return power.Count(false) == 1; }, 5000));
  const size_t onlineBefore = power.Count(true);  // reports come in order: the first is in
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  size_t held = pty.Count();
  // The block on its way when XOFF was sent, and at most the one being written when it came.
  EXPECT_LE(held - atXoff, 2 * block);
  // 500 ms more with no growth shows the hold lasts. held below 40000 shows the writer is still
  // waiting, not done.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(pty.Count(), held);
  EXPECT_LT(held, data.size());
  // XON releases the writer. It must report all 40000 bytes, deliver them once and in order, and
  // be reported online again.
  pty.Send({0x11});
  writer.join();
  EXPECT_EQ(written, data.size());
  ASSERT_TRUE(WaitUntil([&] { return pty.Count() >= data.size(); }, 10000));
  EXPECT_EQ(pty.Received(), data);
  EXPECT_TRUE(WaitUntil([&] { return power.Count(true) == onlineBefore + 1; }, 5000));
}

TEST_F(ComPortTest, AWriteUnderAClosedGateEndsAtItsDeadlineAndACloseEndsItAtOnce) {
  // DSR drops while CTS stays up, so the port goes offline.
  root.WriteFile("com5.lines", "CTS DSR");
  int id = Create(kPortComPRN, "COM5:9600:8:N:1:H");
  ASSERT_EQ(mng->OpenPort(id, 1), 1);
  root.WriteFile("com5.lines", "CTS");
  ASSERT_TRUE(WaitUntil([&] { return !mng->IsConnected(id); }, 5000));
  const uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(mng->Write(id, bytes, sizeof bytes), 0u);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 5000);  // 10 ms per byte + 5000 ms
  EXPECT_LT(took, 15000);

  // A write blocked on the same closed gate must return within 2000 ms of ClosePort, not wait out
  // its 5100 ms deadline (10 bytes * 10 ms + 5000), and nothing may reach the pty.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    mng->Write(id, bytes, sizeof bytes);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  start = std::chrono::steady_clock::now();
  mng->ClosePort(id, 1);
  writer.join();
  took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(took, 2000);
  EXPECT_TRUE(done);
  EXPECT_EQ(pty.Count(), 0u);
}

TEST_F(ComPortTest, BluetoothOnAPtyIsForcedTo8N1HardwareClosedWhenOffAndReopenedWhenBack) {
  root.WriteFile("com5.lines", "CTS DSR");
  // A Bluetooth port overrides the description's 7 data bits, even parity and 2 stop bits. The pty
  // must see 1 stop bit and RTS/CTS on, with no XON/XOFF.
  int id = Create(kPortBtPRN, "COM5:9600:7:E:2:N");
  ASSERT_GT(id, 0);
  ASSERT_EQ(mng->OpenPort(id, 1), 1);
  krv::port::LineSettings s = pty.Settings();
  EXPECT_EQ(s.baud, 9600u);
  EXPECT_EQ(s.stopBits, 1);
  EXPECT_TRUE(s.rtscts);
  EXPECT_FALSE(s.ixoff);
  EXPECT_EQ(LogCount(id, "not taken"), 0u);  // 8N1 is what the pty carries anyway

  // Dropping every line makes the Bluetooth port close itself for a reopen. Once the lines return
  // it must reopen within 15 s and take writes again.
  root.WriteFile("com5.lines", "");
  ASSERT_TRUE(WaitUntil([&] { return LogCount(id, "closing for reopen") == 1; }, 5000));
  root.WriteFile("com5.lines", "CTS DSR DCD");
  ASSERT_TRUE(WaitUntil([&] { return LogCount(id, "retry :Success") == 1; }, 15000));
  const uint8_t bytes[3] = {'o', 'k', '\n'};
  EXPECT_EQ(mng->Write(id, bytes, 3), 3u);
  EXPECT_TRUE(WaitUntil([&] { return pty.Count() >= 3; }, 5000));
}

TEST_F(ComPortTest, ABluetoothPortClosedByItsReadThreadLetsAWriterFinishFirst) {
  root.WriteFile("com5.lines", "CTS DSR");
  int id = Create(kPortBtPRN, "COM5:9600");
  ASSERT_EQ(mng->OpenPort(id, 1), 1);
  std::vector<uint8_t> data(2000, 'w');  // about two seconds at 9600 baud, in 20 ms blocks
  uint32_t written = 0;
  std::thread writer([&] { written = mng->Write(id, data.data(), static_cast<uint32_t>(data.size())); });
  // 200 bytes received shows the writer is mid-write when the lines drop.
  ASSERT_TRUE(WaitUntil([&] { return pty.Count() >= 200; }, 5000));
  root.WriteFile("com5.lines", "");
  ASSERT_TRUE(WaitUntil([&] { return LogCount(id, "closing for reopen") == 1; }, 5000));
  // The read thread's close must let the writer stop within 2000 ms instead of sending the rest;
  // written below 2000 shows it stopped short.
  auto start = std::chrono::steady_clock::now();
  writer.join();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(), 2000);
  EXPECT_LT(written, data.size());
  // What the writer handed over arrived whole; nothing went to another descriptor.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(pty.Count(), data.size());
  for (uint8_t b : pty.Received()) ASSERT_EQ(b, 'w');
}

TEST_F(ComPortTest, AHungUpDeviceIsReopenedAtIntervalsNotBusyPolled) {
  // After the hang-up the port closes for reopen. With the link removed, each reopen attempt fails
  // and is logged.
  int id = Create(kPortComPRN, "COM5:9600:8:N:1:N");
  ASSERT_EQ(mng->OpenPort(id, 1), 1);
  pty.HangUp();
  ASSERT_TRUE(WaitUntil([&] { return LogCount(id, "closing for reopen") == 1; }, 5000));
  root.Remove("com5");  // the adapter is gone for a while
  // In 4500 ms at one attempt per 2000 ms, attempts fall near 0, 2000 and 4000 ms, so at most 3
  // failures; busy polling would log far more.
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  EXPECT_LE(LogCount(id, "failed. sleep time"), 3u);  // one attempt per 2000 ms
  // A new pty under the same name stands for the adapter plugged back; the port must reopen on it
  // and write there.
  TestPty replugged;
  root.Link("com5", replugged.SlavePath());
  ASSERT_TRUE(WaitUntil([&] { return LogCount(id, "retry :Success") == 1; }, 10000));
  const uint8_t bytes[2] = {'h', 'i'};
  EXPECT_EQ(mng->Write(id, bytes, 2), 2u);
  EXPECT_TRUE(WaitUntil([&] { return replugged.Count() >= 2; }, 5000));
  // Closed and removed here while replugged still exists, and ids cleared so TearDown does not
  // repeat it.
  mng->ClosePort(id, 1);
  mng->Remove(id, 1);
  ids.clear();
}

TEST_F(ComPortTest, TheDeviceToggleGetsItsArgumentsAsArgvOnly) {
  // The tool is a shell script. It writes each argument on its own line to argv, and writes its
  // environment to env, minus PWD, SHLVL and _, which the shell sets itself.
  std::string tool = root.Path() + "/krv-devtoggle";
  {
    std::ofstream f(tool);
    f << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$OPOS_ROOT/argv\"\n"
         "env | grep -v '^PWD=' | grep -v '^SHLVL=' | grep -v '^_=' > \"$OPOS_ROOT/env\"\n";
  }
  ::chmod(tool.c_str(), 0755);
  // The module folder points at the temp root, where the port looks for the toggle tool.
  krvtrace::SetModuleFolderForTests(XStringW::FromUtf8(root.Path()));
  root.WriteFile("com5.lines", "CTS DSR");
  int id = Create(kPortBtPRN, "COM5:9600");
  ASSERT_EQ(mng->OpenPort(id, 1), 1);
  // The toggle is enabled through the serial option of the port (as the service sets it).
  mng->SetSerialOption(id, 1);
  // Dropping the lines with the toggle enabled makes the port switch the device, calling the tool
  // with COM5 and 0.
  root.WriteFile("com5.lines", "");
  ASSERT_TRUE(WaitUntil([&] { return LogCount(id, "Switching Device State") >= 1; }, 10000));
  ASSERT_TRUE(WaitUntil([&] { return LogCount(id, "DevToggle COM5 0") >= 1; }, 15000));
  std::ifstream argv(root.Path() + "/argv");
  std::stringstream a;
  a << argv.rdbuf();
  // Exactly two arguments, each passed whole, and an environment holding only OPOS_ROOT.
  EXPECT_EQ(a.str(), "COM5\n0\n");
  std::ifstream env(root.Path() + "/env");
  std::stringstream e;
  e << env.rdbuf();
  EXPECT_EQ(e.str(), "OPOS_ROOT=" + root.Path() + "\n");
}

TEST_F(ComPortTest, AMissingDeviceToggleIsLoggedNotRun) {
  // Same setup with no tool in the module folder: the port must log that the file is missing.
  krvtrace::SetModuleFolderForTests(XStringW::FromUtf8(root.Path()));
  root.WriteFile("com5.lines", "CTS DSR");
  int id = Create(kPortBtPRN, "COM5:9600");
  ASSERT_EQ(mng->OpenPort(id, 1), 1);
  mng->SetSerialOption(id, 1);
  root.WriteFile("com5.lines", "");
  EXPECT_TRUE(WaitUntil([&] { return LogCount(id, "no exist DevToggle execute file.") >= 1; }, 10000));
}

}  // namespace
