#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "PortTestEnv.h"
#include "TestPeer.h"
#include "platform/Sync.h"
#include "port/PortFacade.h"
#include "port/PortListMng.h"
#include "port/PortNet.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct DescriptionCase {
  const char* text;
  bool accepted;
  const char* address;
  int port;
};

class NetDescription : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(NetDescription, IsParsedIntoAddressAndPort) {
  const DescriptionCase& c = GetParam();
  CPortNet port(kPortNetPRN);
  EXPECT_EQ(port.CreateDeviceOption(kPortNetPRN, XStringW::FromUtf8(c.text)), c.accepted) << c.text;
  EXPECT_EQ(port.GetAddress().ToUtf8(), std::string(c.address)) << c.text;
  if (c.accepted) {
    EXPECT_EQ(port.GetTcpPort(), c.port) << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, NetDescription,
                         ::testing::Values(DescriptionCase{"192.168.1.50", true, "192.168.1.50", 9100},
                                           DescriptionCase{"192.168.1.50:6001", true, "192.168.1.50", 6001},
                                           DescriptionCase{"10..0.0.1", true, "10.0.0.1", 9100},
                                           DescriptionCase{"127.0.0.1:1", true, "127.0.0.1", 1},
                                           DescriptionCase{"127.0.0.1:65535", true, "127.0.0.1", 65535},
                                           DescriptionCase{"192.168.1.256", false, "", 0},
                                           DescriptionCase{"10.0.0", false, "", 0},
                                           DescriptionCase{"10.0.0.1.5", false, "", 0},
                                           DescriptionCase{"a.b.c.d", false, "", 0},
                                           DescriptionCase{"10.0.0.-1", false, "", 0},
                                           DescriptionCase{"10.0.0.1:0", false, "", 0},
                                           DescriptionCase{"10.0.0.1:65536", false, "", 0},
                                           DescriptionCase{"10.0.0.1:abc", false, "", 0},
                                           DescriptionCase{"10.0.0.1:-5", false, "", 0},
                                           DescriptionCase{"10.0.0.1:", false, "", 0},
                                           DescriptionCase{"10.0.0.1:9100:1", false, "", 0}));

class NetPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUpPortTests();
    SwitchableEcho::Vanished() = false;
    mng = CPortListMng::Instance();
  }
  void TearDown() override {
    for (int id : ports) {
      while (mng->ClosePort(id, 0) > 0) {
      }
      while (mng->Remove(id, 0) > 0) {
      }
    }
  }
  int CreateAndOpen(TestPeer& peer, int deviceId = 0) {
    int id = mng->Create(kPortNetPRN, peer.DescriptionW(), 1);
    ports.push_back(id);
    EXPECT_GE(id, CPortListMng::kFirstPortId);
    mng->SetNetworkConnectionTimeout(id, 1000, 800, 3);
    EXPECT_EQ(mng->OpenPort(id, deviceId), 1);
    return id;
  }

  std::shared_ptr<CPortListMng> mng;
  std::vector<int> ports;
};

struct PowerLog {
  std::mutex mutex;
  std::vector<bool> heard;
  static void Receive(bool online, void* ctx) {
    auto* self = static_cast<PowerLog*>(ctx);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->heard.push_back(online);
  }
  std::vector<bool> Heard() {
    std::lock_guard<std::mutex> lock(mutex);
    return heard;
  }
  // The states passed through, repeats folded.
  std::vector<bool> Changes() {
    std::vector<bool> all = Heard();
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
  }
};

TEST_F(NetPortTest, SecondCallAfterThePrinterClosesAtOnce) {
  TestPeer peer;
  peer.CloseFirstConnections(1);
  int id = CreateAndOpen(peer);
  EXPECT_TRUE(mng->IsConnected(id));
  EXPECT_TRUE(peer.WaitFor([&] { return peer.Accepted() == 2 && peer.Connected(); }, 2000));
  EXPECT_NE(ReadChannelLog(id).find("second call"), std::string::npos);
  const Bytes hello = {'h', 'i'};
  EXPECT_EQ(mng->Write(id, hello.data(), 2), 2u);
  EXPECT_TRUE(peer.WaitFor([&] { return peer.Received().size() >= 2; }, 2000));
}

TEST_F(NetPortTest, ConnectionRefusedFailsTheOpen) {
  int freePort;
  {
    TestPeer gone;
    freePort = gone.Port();
  }
  int id = mng->Create(kPortNetPRN, XStringW::FromUtf8("127.0.0.1:" + std::to_string(freePort)), 1);
  ports.push_back(id);
  EXPECT_EQ(mng->OpenPort(id, 0), 0);
  EXPECT_FALSE(mng->IsConnected(id));
}

TEST_F(NetPortTest, VanishedPrinterGoesOfflineAndComesBackOnlineOnce) {
  TestPeer peer;
  int id = CreateAndOpen(peer);
  PowerLog power;
  CPortFacade facade;
  ASSERT_TRUE(facade.AttachPort(id));
  facade.SetPowerStatusReceiver(0, &PowerLog::Receive, &power);

  SwitchableEcho::Vanished() = true;
  ASSERT_TRUE(peer.WaitFor([&] { return !mng->IsConnected(id); }, 3000));
  // While it stays away, every round of echoes reports offline again.
  ASSERT_TRUE(peer.WaitFor([&] { return power.Heard().size() >= 2; }, 3000));
  SwitchableEcho::Vanished() = false;
  ASSERT_TRUE(peer.WaitFor([&] { return mng->IsConnected(id); }, 8000));
  // The receiver hears "online" on the read thread just after the state changes.
  EXPECT_TRUE(peer.WaitFor([&] { return power.Changes().size() >= 2; }, 2000));
  EXPECT_EQ(power.Changes(), (std::vector<bool>{false, true}));
  std::vector<bool> heard = power.Heard();
  EXPECT_EQ(std::count(heard.begin(), heard.end(), true), 1);
  EXPECT_EQ(peer.Accepted(), 2);
  std::string log = ReadChannelLog(id);
  EXPECT_NE(log.find("Ping fail."), std::string::npos);
  EXPECT_NE(log.find("Socket reopen success. power status on-line"), std::string::npos);

  // The new connection carries data.
  peer.ClearReceived();
  const Bytes job = {'j', 'o', 'b'};
  EXPECT_EQ(mng->Write(id, job.data(), 3), 3u);
  EXPECT_TRUE(peer.WaitFor([&] {
    Bytes r = peer.Received();
    return std::search(r.begin(), r.end(), job.begin(), job.end()) != r.end();
  }, 2000));
}

TEST_F(NetPortTest, PeerCloseIsFollowedByAReconnect) {
  TestPeer peer;
  int id = CreateAndOpen(peer);
  ASSERT_TRUE(peer.WaitFor([&] { return peer.Connected(); }, 2000));
  peer.CloseConnection();
  EXPECT_TRUE(peer.WaitFor([&] { return peer.Accepted() == 2 && peer.Connected(); }, 8000));
  EXPECT_TRUE(peer.WaitFor([&] { return mng->IsConnected(id); }, 2000));
}

TEST_F(NetPortTest, BlockedWritesEndWithZeroAfterTheWouldBlockTimeout) {
  SetUpPortTests();
  TestPeer peer(4096);
  peer.SetReading(false);
  CPortNet port(kPortNetPRN);
  port.SetPortId(9);
  ASSERT_TRUE(port.CreateDeviceOption(kPortNetPRN, peer.DescriptionW()));
  port.SetNetworkWriteTimeout(20, 100);
  port.SetSleepAfterWrite(1);
  ASSERT_TRUE(port.OpenPort());
  Bytes chunk(4096, 'x');
  int r = 0;
  for (int i = 0; i < 100000; ++i) {
    r = port.WritePort(chunk.data(), 4096, 0);
    if (r != 4096) break;
  }
  ASSERT_GE(r, 0);
  ASSERT_LT(r, 4096);
  // The line is full now: a whole block is refused with 0, after the wait.
  EXPECT_EQ(port.WritePort(chunk.data(), 4096, 0), 0);
  port.ClosePort();
  EXPECT_EQ(port.WritePort(chunk.data(), 4096, 0), -1);
}

TEST_F(NetPortTest, CloseEndsAWriteToAPeerThatStoppedReading) {
  TestPeer peer(4096);
  peer.SetReading(false);
  int id = CreateAndOpen(peer);
  mng->SetNetworkWriteTimeout(id, 20, 100);
  mng->SetSleepAfterWrite(id, 1);
  Bytes big(4 << 20, 'x');
  std::atomic<uint32_t> written{0xFFFFFFFF};
  std::thread writer([&] { written = mng->Write(id, big.data(), static_cast<uint32_t>(big.size())); });
  // Wait until the writer is retrying a full line.
  ASSERT_TRUE(peer.WaitFor([&] { return ReadChannelLog(id).find("Write buffer full continue") != std::string::npos; }, 20000));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(mng->ClosePort(id, 0), 0);
  auto closeMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  writer.join();
  EXPECT_LT(written.load(), big.size());
  EXPECT_LT(closeMs, 2000);  // never the linger time nor a write's full retry
}

TEST_F(NetPortTest, NoNullByteProbeWhileTheWriteLockIsSet) {
  TestPeer peer;
  int id = CreateAndOpen(peer);
  mng->WriteLock(id, true);
  peer.ClearReceived();
  krv::SleepMs(1500);
  Bytes r = peer.Received();
  EXPECT_EQ(std::count(r.begin(), r.end(), 0x00), 0);
  mng->WriteLock(id, false);
  EXPECT_TRUE(peer.WaitFor([&] {
    Bytes got = peer.Received();
    return std::count(got.begin(), got.end(), 0x00) > 0;
  }, 3000));
}

TEST_F(NetPortTest, ProbesNeverSplitAWrite) {
  TestPeer peer;
  int id = CreateAndOpen(peer);
  mng->SetSleepAfterWrite(id, 30);  // long writes, so probes have every chance to come between chunks
  Bytes data(40000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(1 + i % 250);
  peer.ClearReceived();
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(mng->Write(id, data.data(), static_cast<uint32_t>(data.size())), data.size());
    krv::SleepMs(600);
  }
  ASSERT_TRUE(peer.WaitFor([&] { return peer.Received().size() >= 3 * data.size(); }, 5000));
  Bytes r = peer.Received();
  // Remove probes between writes; what remains must be the writes back to back.
  Bytes withoutGaps;
  size_t pos = 0;
  for (int round = 0; round < 3; ++round) {
    while (pos < r.size() && r[pos] == 0x00) ++pos;
    ASSERT_LE(pos + data.size(), r.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), r.begin() + static_cast<long>(pos))) << "round " << round;
    pos += data.size();
  }
}

TEST_F(NetPortTest, CloseReturnsPromptlyWhileThePeerIsSilent) {
  TestPeer peer;
  int id = CreateAndOpen(peer);
  mng->SetNetworkReadTimeout(id, 10000);  // the read thread waits long for data
  krv::SleepMs(300);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(mng->ClosePort(id, 0), 0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(ms, 1000);
  EXPECT_TRUE(peer.WaitFor([&] { return !peer.Connected(); }, 2000));
}

TEST_F(NetPortTest, TwoDevicesShareOneConnectionThatClosesWithTheLast) {
  TestPeer peer;
  int printer = mng->Create(kPortNetPRN, peer.DescriptionW(), 1);
  int drawer = mng->Create(kPortNetPRN, peer.DescriptionW(), 2);
  ports.push_back(printer);
  ASSERT_EQ(printer, drawer);
  EXPECT_EQ(mng->OpenPort(printer, 0), 1);
  EXPECT_EQ(mng->OpenPort(printer, 1), 2);
  EXPECT_TRUE(peer.WaitFor([&] { return peer.Connected(); }, 2000));
  EXPECT_EQ(peer.Accepted(), 1);
  EXPECT_NE(ReadChannelLog(printer).find("- already opend port : 2"), std::string::npos);

  // Both devices receive every byte.
  peer.Send({'r'});
  CPortFacade facade;
  ASSERT_TRUE(facade.AttachPort(printer));
  EXPECT_EQ(facade.WaitReadAvailable(2000, 1, 0), 1u);
  EXPECT_EQ(facade.WaitReadAvailable(2000, 1, 1), 1u);

  EXPECT_EQ(mng->ClosePort(printer, 0), 1);
  EXPECT_NE(ReadChannelLog(printer).find("-success, but use port another device : 1"), std::string::npos);
  krv::SleepMs(200);
  EXPECT_TRUE(peer.Connected());
  EXPECT_TRUE(mng->IsConnected(printer));
  EXPECT_EQ(mng->ClosePort(printer, 1), 0);
  EXPECT_TRUE(peer.WaitFor([&] { return !peer.Connected(); }, 2000));
  EXPECT_EQ(mng->Remove(printer, 1), 1);
  EXPECT_TRUE(mng->ExistPortId(printer));
  EXPECT_EQ(mng->Remove(printer, 0), 0);
  EXPECT_FALSE(mng->ExistPortId(printer));
  ports.clear();
}

TEST_F(NetPortTest, TenThousandBytesArriveWhole) {
  TestPeer peer;
  int id = CreateAndOpen(peer);
  mng->SetSleepAfterWrite(id, 1);
  Bytes data(10000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(1 + i % 200);
  peer.ClearReceived();
  EXPECT_EQ(mng->Write(id, data.data(), 10000), 10000u);
  ASSERT_TRUE(peer.WaitFor([&] { return peer.Received().size() >= 10000; }, 3000));
  Bytes r = peer.Received();
  r.erase(std::remove(r.begin(), r.end(), 0x00), r.end());  // liveness probes
  EXPECT_EQ(r, data);
}

}  // namespace
