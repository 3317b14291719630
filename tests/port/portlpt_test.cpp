// Parallel port: the description, the status translation, and the port on a pty through the
// port manager (open off-line, power changes, bounded writes, idle probes).
#include <gtest/gtest.h>

#include <thread>

#include "LocalPortEnv.h"
#include "PortTestEnv.h"
#include "TestPeer.h"
#include "port/PortListMng.h"
#include "port/PortLpt.h"

namespace {

// The name is upper-cased and cut at the first colon, and text after the colon is ignored. A bare
// LPT, number 0, four digits, another kind, trailing text without a colon or a leading colon each
// give an empty name.
TEST(LptDescription, TakesTheWholeTextOrThePartBeforeTheColon) {
  const struct {
    const char* text;
    const char* device;
  } cases[] = {{"lpt1:", "LPT1"}, {"LPT1", "LPT1"},  {"LPT1:anything", "LPT1"}, {"LPT12:", "LPT12"},
               {"LPT", ""},       {"LPT0", ""},      {"LPT1234", ""},           {"COM1", ""},
               {"LPT1;ls", ""},   {":LPT1", ""},     {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(ParseLptDescription(c.text), c.device) << c.text;
}

// Status bytes and the online state each must give.
TEST(LptStatus, OfflineOnlyWhenInErrorAndNotSelected) {
  const struct {
    uint8_t status;
    bool online;
  } cases[] = {{0xD8, true}, {0xDF, true}, {0xD0, true},  {0x90, true},  {0x10, true}, {0x08, true},
               {0x58, true}, {0x00, false}, {0x07, false}, {0x87, false}, {0x67, false}, {0xC0, false}};
  for (const auto& c : cases) EXPECT_EQ(LptStatusOnline(c.status), c.online) << std::hex << int(c.status);
}

// Two hex digits in either case, with trailing blanks or line ends, parse. One digit, extra
// characters, non-hex, a 0x prefix, empty text or only blanks fail.
TEST(LptStatus, ParsesTheStatusFileText) {
  const struct {
    std::string text;
    bool ok;
    uint8_t status;
  } cases[] = {{"D8", true, 0xD8}, {"d8\n", true, 0xD8}, {"00 \r\n", true, 0x00}, {"8", false, 0},
               {"D8X", false, 0},  {"GG", false, 0},     {"", false, 0},          {"0x10", false, 0},
               {std::string(20, ' '), false, 0}};
  for (const auto& c : cases) {
    // Preset so a successful parse must overwrite it.
    uint8_t s = 0x55;
    ASSERT_EQ(ParseLptStatusText(c.text.data(), c.text.size(), &s), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(s, c.status) << c.text;
    }
  }
}

class LptPortTest : public ::testing::Test {
 protected:
  // lpt1 in the config root points at this fixture's pty. The lpt1.status file, when a test writes
  // it, gives the status the port reads.
  void SetUp() override {
    SetUpPortTests();
    mng = CPortListMng::Instance();
    root.Link("lpt1", pty.SlavePath());
  }
  void TearDown() override {
    for (int id : ids) {
      mng->ClosePort(id, 1);
      mng->Remove(id, 1);
    }
  }
  int Create(const std::string& description) {
    int id = mng->Create(kPortLptPRN, XStringW::FromUtf8(description), 1);
    if (id > 0) ids.push_back(id);
    return id;
  }
  // Port ids start again at 100 once the manager is released, so a channel's log may hold
  // lines of earlier ports: count only what follows this port's creation.
  size_t LogCount(int id, const std::string& text) {
    std::string log = ReadChannelLog(id);
    size_t from = log.rfind("+<portType");
    size_t n = 0;
    for (size_t at = log.find(text, from == std::string::npos ? 0 : from); at != std::string::npos;
         at = log.find(text, at + 1))
      ++n;
    return n;
  }
  // Counts zero bytes received: the idle probe is a NUL, and the written jobs contain none.
  size_t Nuls() {
    size_t n = 0;
    for (uint8_t b : pty.Received()) n += b == 0;
    return n;
  }

  TempConfigRoot root;
  TestPty pty;
  std::shared_ptr<CPortListMng> mng;
  std::vector<int> ids;
};

TEST_F(LptPortTest, BothFormsOfTheNameOpenThePort) {
  // One status file serves both rounds. Each round opens, writes 3 bytes and closes, so 6 bytes in
  // all reach the pty.
  root.WriteFile("lpt1.status", "D8\n");
  for (const char* text : {"LPT1", "LPT1:"}) {
    int id = Create(text);
    ASSERT_GT(id, 0) << text;
    ASSERT_EQ(mng->OpenPort(id, 1), 1) << text;
    const uint8_t bytes[] = {'p', 'r', 'n'};
    EXPECT_EQ(mng->Write(id, bytes, 3), 3u) << text;
    mng->ClosePort(id, 1);
  }
  EXPECT_TRUE(WaitUntil([&] { return pty.Count() >= 6; }, 5000));
}

TEST_F(LptPortTest, AnOfflinePrinterFailsTheOpen) {
  // Status 00 is offline in the table above, so the open must fail and log that result once.
  root.WriteFile("lpt1.status", "00\n");
  int id = Create("LPT1:");
  EXPECT_EQ(mng->OpenPort(id, 1), 0);
  EXPECT_EQ(LogCount(id, "CheckDeviceIoControl result OFFLINE"), 1u);
}

TEST_F(LptPortTest, WithoutAStatusRegisterThePortIsOnlineAndSaysSoOnce) {
  // No status file: the port must open, stay connected over 800 ms and log "no status register"
  // once.
  int id = Create("LPT1");
  ASSERT_EQ(mng->OpenPort(id, 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_TRUE(mng->IsConnected(id));
  EXPECT_EQ(LogCount(id, "no status register"), 1u);
}

TEST_F(LptPortTest, SwitchingThePrinterOffIsAnnouncedOnce) {
  root.WriteFile("lpt1.status", "D8");
  int id = Create("LPT1:");
  ASSERT_EQ(mng->OpenPort(id, 1), 1);
  PowerEvents power;
  mng->SetPowerStatusReceiver(id, 1, &PowerEvents::Receive, &power);
  // The 2001 line shows the first status was read. Status 00 must then give one offline report,
  // logged with 2003, and no repeat in the next 700 ms.
  ASSERT_TRUE(WaitUntil([&] { return LogCount(id, "LPT Power Status Changed : 2001") == 1; }, 5000));
  root.WriteFile("lpt1.status", "00");
  ASSERT_TRUE(WaitUntil([&] { return power.Count(false) == 1; }, 5000));
  // The first report may have reached the receiver or not; it has by the time the second came.
  const size_t onlineBefore = power.Count(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(power.Count(false), 1u);
  EXPECT_EQ(LogCount(id, "LPT Power Status Changed : 2003"), 1u);
  root.WriteFile("lpt1.status", "D0");  // paper out: still selected, so on
  // Back online: one more online report and a second 2001 line.
  EXPECT_TRUE(WaitUntil([&] { return power.Count(true) == onlineBefore + 1; }, 5000));
  EXPECT_EQ(LogCount(id, "LPT Power Status Changed : 2001"), 2u);
}

TEST_F(LptPortTest, AWriteThePrinterCannotTakeEndsAtItsDeadline) {
  int id = Create("LPT1");
  ASSERT_EQ(mng->OpenPort(id, 1), 1);
  // Reading stops and Fill leaves the pty no room, so the write cannot progress. 100 bytes at 1 ms
  // each plus 3000 ms gives a 3100 ms deadline, after which Write returns 0.
  pty.SetReading(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pty.Fill();
  const uint8_t bytes[100] = {1};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(mng->Write(id, bytes, sizeof bytes), 0u);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 3000);  // 1 ms per byte + 3000 ms
  EXPECT_LT(took, 10000);
  pty.SetReading(true);
}

TEST_F(LptPortTest, AnIdleLineGetsOneNulPerSecondNeverUnderWriteLockNorInsideAWrite) {
  int id = Create("LPT1:");
  ASSERT_EQ(mng->OpenPort(id, 1), 1);
  // 3500 ms of idle line at one NUL per second gives about three probes; 2 to 4 allows for timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  size_t idle = Nuls();
  EXPECT_GE(idle, 2u);
  EXPECT_LE(idle, 4u);

  // While the write lock is held, no probe may appear for 2500 ms.
  mng->WriteLock(id, true);
  size_t before = Nuls();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(Nuls(), before);
  mng->WriteLock(id, false);

  // Writes of 10000 bytes (three chunks each) for three seconds: probes fall between writes.
  std::vector<uint8_t> job(10000, 'x');
  // Each job is 9999 'x' followed by '.', so a whole job shows as a run of 9999 'x' closed by '.'.
  job.back() = '.';
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  size_t jobs = 0;
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(mng->Write(id, job.data(), static_cast<uint32_t>(job.size())), job.size());
    ++jobs;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(WaitUntil([&] { return pty.Count() >= jobs * job.size(); }, 10000));
  std::vector<uint8_t> got = pty.Received();
  size_t run = 0;
  // Any other byte must be a NUL with run at 0, that is, between jobs.
  for (uint8_t b : got) {
    if (b == 'x') {
      ++run;
    } else if (b == '.') {
      EXPECT_EQ(run, job.size() - 1);
      run = 0;
    } else {
      EXPECT_EQ(b, 0);
      EXPECT_EQ(run, 0u) << "a probe inside a write";
    }
  }
}

}  // namespace
