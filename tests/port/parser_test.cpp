#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/Sync.h"
#include "port/KRVParser.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Sink {
  std::vector<Bytes> statuses;
  std::vector<Bytes> data;
  std::vector<Bytes> pnp;
  std::vector<std::vector<int>> hubStates;
};

void OnStatus(const uint8_t* s, void* ctx) { static_cast<Sink*>(ctx)->statuses.emplace_back(s, s + 4); }
void OnData(const uint8_t* b, uint32_t n, void* ctx) { static_cast<Sink*>(ctx)->data.emplace_back(b, b + n); }
void OnPnp(const uint8_t* b, uint32_t n, void* ctx) { static_cast<Sink*>(ctx)->pnp.emplace_back(b, b + n); }
void OnHub(int kind, int value, int code, void* ctx) {
  static_cast<Sink*>(ctx)->hubStates.push_back({kind, value, code});
}

Bytes TakeAll(CKRVParser& p, int deviceId) {
  CKRVQueue q;
  p.TakeData(deviceId, q, 1 << 20);
  return Bytes(q.GetData(), q.GetData() + q.GetLength());
}

Bytes HubPacket(uint8_t channel, const Bytes& payload) {
  Bytes b = {'K', 'R', 'V', channel, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

struct SeparationCase {
  const char* name;
  std::vector<Bytes> chunks;
  Bytes data;
  std::vector<Bytes> statuses;
};

class StatusSeparation : public ::testing::TestWithParam<SeparationCase> {};

TEST_P(StatusSeparation, SplitsStatusReportsFromReplyData) {
  const SeparationCase& c = GetParam();
  CPrinterParser parser(1);
  Sink sink;
  parser.SetUseDevice(0, true);
  parser.SetASB(true, 0, OnStatus, &sink);
  for (const Bytes& chunk : c.chunks) parser.Input(chunk.data(), static_cast<uint32_t>(chunk.size()));
  EXPECT_EQ(TakeAll(parser, 0), c.data);
  EXPECT_EQ(sink.statuses, c.statuses);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusSeparation,
    ::testing::Values(
        SeparationCase{"ReportBetweenReplyBytes", {{0x41, 0x10, 0x00, 0x00, 0x0F, 0x42}}, {0x41, 0x42}, {{0x10, 0x00, 0x00, 0x0F}}},
        SeparationCase{"ReportSplitOverTwoChunks", {{0x14, 0x00}, {0x0C, 0x0F}}, {}, {{0x14, 0x00, 0x0C, 0x0F}}},
        SeparationCase{"ReportSplitOverFourChunks", {{0x54}, {0x60}, {0x80}, {0x4F}}, {}, {{0x54, 0x60, 0x80, 0x4F}}},
        SeparationCase{"BrokenCandidateIsData", {{0x10, 0x00, 0x41}}, {0x10, 0x00, 0x41}, {}},
        SeparationCase{"BrokenCandidateThenReport", {{0x10, 0x00, 0x10, 0x00, 0x00, 0x00}}, {0x10, 0x00}, {{0x10, 0x00, 0x00, 0x00}}},
        SeparationCase{"StatusReply", {{0x35, 0x40, 0x41, 0x00}}, {}, {{0x35, 0x40, 0x41, 0x00}}},
        SeparationCase{"StatusReplyBroken", {{0x35, 0x40, 0x43}}, {0x35, 0x40, 0x43}, {}},
        SeparationCase{"TwoReportsInARow", {{0x10, 0, 0, 0, 0x18, 0x08, 0x03, 0x0F}}, {}, {{0x10, 0, 0, 0}, {0x18, 0x08, 0x03, 0x0F}}},
        SeparationCase{"CardReaderReplyIsData",
                       {{'7', '!', 0x10, 0x00, 0x00, 0x00, '1', '2', '3', '4', 0x00}},
                       {'7', '!', 0x10, 0x00, 0x00, 0x00, '1', '2', '3', '4', 0x00},
                       {}},
        SeparationCase{"CardReaderPrefixWithoutEndIsNotSpecial",
                       {{'7', '!', 0x10, 0x00, 0x00, 0x00}},
                       {'7', '!'},
                       {{0x10, 0x00, 0x00, 0x00}}},
        SeparationCase{"PlainText", {{'A', 'B', 'C'}}, {'A', 'B', 'C'}, {}}),
    [](const ::testing::TestParamInfo<SeparationCase>& i) { return std::string(i.param.name); });

TEST(PrinterParser, EveryDeviceInUseGetsItsOwnCopy) {
  CPrinterParser parser(1);
  parser.SetUseDevice(0, true);
  parser.SetUseDevice(2, true);
  const Bytes in = {1, 2, 3};
  parser.Input(in.data(), 3);
  EXPECT_EQ(TakeAll(parser, 0), in);
  EXPECT_EQ(TakeAll(parser, 2), in);
  EXPECT_TRUE(TakeAll(parser, 1).empty());
}

TEST(PrinterParser, StatusWithoutReceiverIsQueued) {
  CPrinterParser parser(1);
  parser.SetUseDevice(0, true);
  parser.SetASB(true, 0, nullptr, nullptr);
  const Bytes in = {0x10, 0x00, 0x00, 0x0F};
  parser.Input(in.data(), 4);
  uint8_t s[4];
  ASSERT_TRUE(parser.TakeStatus(0, s));
  EXPECT_EQ(Bytes(s, s + 4), in);
  EXPECT_FALSE(parser.TakeStatus(0, s));
}

// A completion reply 0x30 looks like the first byte of a status report; when no report follows
// it is handed on as data once the read thread finds nothing more.
TEST(PrinterParser, LoneReplyByteThatStartsAReportBecomesDataWhenNothingFollows) {
  CPrinterParser parser(1);
  Sink sink;
  parser.SetUseDevice(0, true);
  parser.SetASB(true, 0, OnStatus, &sink);
  const uint8_t reply = 0x30;
  parser.Input(&reply, 1);
  EXPECT_TRUE(parser.HasPending());
  EXPECT_EQ(parser.DataAvailable(0), 0u);
  parser.ReleaseStalePending(CKRVParser::kStatusHoldMs);  // too early: still held
  EXPECT_EQ(parser.DataAvailable(0), 0u);
  krv::SleepMs(CKRVParser::kStatusHoldMs + 10);
  parser.ReleaseStalePending(CKRVParser::kStatusHoldMs);
  EXPECT_EQ(TakeAll(parser, 0), Bytes{0x30});
  EXPECT_TRUE(sink.statuses.empty());
  EXPECT_FALSE(parser.HasPending());
}

TEST(PrinterParser, ReleasedCandidateGoesToTheDataReceiver) {
  CPrinterParser parser(1);
  Sink sink;
  parser.SetUseDevice(0, true);
  parser.SetASB(true, 0, OnStatus, &sink);
  parser.SetDataReceiver(0, OnData, &sink);
  const uint8_t reply[2] = {0x30, 0x00};
  parser.Input(reply, 2);
  EXPECT_TRUE(sink.data.empty());
  parser.ReleaseStalePending(0);
  ASSERT_EQ(sink.data.size(), 1u);
  EXPECT_EQ(sink.data[0], (Bytes{0x30, 0x00}));
}

TEST(PrinterParser, SwitchingStatusSeparationOffHandsHeldBytesOn) {
  CPrinterParser parser(1);
  parser.SetUseDevice(0, true);
  parser.SetASB(true, 0, nullptr, nullptr);
  const uint8_t reply = 0x1C;
  parser.Input(&reply, 1);
  parser.SetASB(false, 0, nullptr, nullptr);
  EXPECT_EQ(TakeAll(parser, 0), Bytes{0x1C});
}

TEST(PrinterParser, DataQueueIsCappedKeepingTheNewestBytes) {
  CPrinterParser parser(1);
  parser.SetUseDevice(0, true);
  Bytes chunk(4096);
  for (uint32_t sent = 0; sent < CKRVParser::kMaxDataQueue + 8192; sent += 4096) {
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>((sent + i) / 4096);
    parser.Input(chunk.data(), 4096);
  }
  Bytes all = TakeAll(parser, 0);
  ASSERT_EQ(all.size(), CKRVParser::kMaxDataQueue);
  EXPECT_EQ(all.back(), chunk.back());
}

TEST(PrinterParser, DeviceIdsOutOfRangeAreRefused) {
  CPrinterParser parser(1);
  EXPECT_FALSE(parser.SetDataReceiver(256, OnData, nullptr));
  EXPECT_FALSE(parser.SetASB(true, -1, OnStatus, nullptr));
  EXPECT_EQ(parser.DataAvailable(300), 0u);
}

// Unregistering waits for a receiver call in progress; afterwards the receiver never runs.
TEST(PrinterParser, ReceiverRemovedWhileReadThreadCallsItIsNotCalledAfterwards) {
  struct Slow {
    std::atomic<int> inside{0};
    std::atomic<bool> removed{false};
    std::atomic<int> callsAfterRemoval{0};
  } slow;
  KRVDataReceiverCtx receiver = [](const uint8_t*, uint32_t, void* ctx) {
    auto* s = static_cast<Slow*>(ctx);
    if (s->removed.load()) ++s->callsAfterRemoval;
    ++s->inside;
    krv::SleepMs(30);
    --s->inside;
  };
  CPrinterParser parser(1);
  parser.SetUseDevice(0, true);
  parser.SetDataReceiver(0, receiver, &slow);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    const uint8_t b = 'x';
    while (!stop.load()) parser.Input(&b, 1);
  });
  while (slow.inside.load() == 0) krv::SleepMs(1);
  parser.SetDataReceiver(0, nullptr, nullptr);
  slow.removed = true;
  EXPECT_EQ(slow.inside.load(), 0);
  krv::SleepMs(50);
  stop = true;
  reader.join();
  EXPECT_EQ(slow.callsAfterRemoval.load(), 0);
}

TEST(PrinterParser, PowerStatusReachesEveryRegisteredDevice) {
  CPrinterParser parser(1);
  std::vector<bool> heard;
  KRVPowerStatusReceiverCtx r = [](bool online, void* ctx) { static_cast<std::vector<bool>*>(ctx)->push_back(online); };
  parser.SetPowerStatusReceiver(0, r, &heard);
  parser.SetPowerStatusReceiver(7, r, &heard);
  parser.FirePowerStatusReceiver(false);
  EXPECT_EQ(heard, (std::vector<bool>{false, false}));
}

// --- hub packets ---------------------------------------------------------------------------

TEST(NetHubParser, PacketCutAfterItsHeaderIsCompletedByTheNextChunk) {
  CNetHubParser parser(1);
  Bytes packet = HubPacket(3, {'a', 'b', 'c'});
  parser.Input(packet.data(), 6);
  EXPECT_EQ(parser.DataAvailable(3), 0u);
  EXPECT_EQ(parser.PendingBytes(), 6u);
  parser.Input(packet.data() + 6, 3);
  EXPECT_EQ(TakeAll(parser, 3), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(parser.PendingBytes(), 0u);
}

TEST(NetHubParser, PacketsSplitAtEveryByteAreParsedOnce) {
  CNetHubParser parser(1);
  Bytes stream = HubPacket(3, {'a'});
  Bytes second = HubPacket(4, {'b', 'c'});
  stream.insert(stream.end(), second.begin(), second.end());
  for (uint8_t b : stream) parser.Input(&b, 1);
  EXPECT_EQ(TakeAll(parser, 3), Bytes{'a'});
  EXPECT_EQ(TakeAll(parser, 4), (Bytes{'b', 'c'}));
}

TEST(NetHubParser, PlugAndPlayChannelFiresItsReceiver) {
  CNetHubParser parser(1);
  Sink sink;
  parser.SetPnpReceiver(OnPnp, &sink);
  Bytes packet = HubPacket(255, {1, 2});
  parser.Input(packet.data(), static_cast<uint32_t>(packet.size()));
  ASSERT_EQ(sink.pnp.size(), 1u);
  EXPECT_EQ(sink.pnp[0], (Bytes{1, 2}));
}

TEST(NetHubParser, ControlPackets) {
  CNetHubParser parser(1);
  Sink sink;
  parser.SetHubStateReceiver(5, OnHub, &sink);
  parser.SetHubStateReceiver(0, OnHub, &sink);
  Bytes stream;
  for (const Bytes& p : {HubPacket(0, {0x74, 5, 0}), HubPacket(0, {0x74, 5, 6}), HubPacket(0, {0x74, 5, 9}),
                         HubPacket(0, {0x75, 1, 2}), HubPacket(0, {0x73, 7, 0, 'x', 'y'}), HubPacket(0, {0x99, 'z'})}) {
    stream.insert(stream.end(), p.begin(), p.end());
  }
  parser.Input(stream.data(), static_cast<uint32_t>(stream.size()));
  EXPECT_EQ(sink.hubStates, (std::vector<std::vector<int>>{{0x74, 0, 1200}, {0x74, 0, 1203}, {0x74, 0, 1204}, {0x75, 1, 2}}));
  EXPECT_EQ(TakeAll(parser, 7), (Bytes{'x', 'y'}));
  EXPECT_EQ(TakeAll(parser, 0), (Bytes{0x99, 'z'}));
}

TEST(NetHubParser, ControlPacketShorterThanItsFieldsIsDroppedAndTheNextPacketParsed) {
  CNetHubParser parser(1);
  Sink sink;
  parser.SetHubStateReceiver(0, OnHub, &sink);
  Bytes stream = HubPacket(0, {0x74});
  Bytes empty = HubPacket(0, {});
  Bytes next = HubPacket(9, {'n'});
  stream.insert(stream.end(), empty.begin(), empty.end());
  stream.insert(stream.end(), next.begin(), next.end());
  parser.Input(stream.data(), static_cast<uint32_t>(stream.size()));
  EXPECT_TRUE(sink.hubStates.empty());
  EXPECT_EQ(TakeAll(parser, 9), Bytes{'n'});
}

TEST(NetHubParser, ResyncFindsAHeaderInsideABrokenOne) {
  CNetHubParser parser(1);
  // A stray 'K' right before a real header, after other broken header starts.
  Bytes garbage = {'x', 'K', 'R', 'x', 'K'};
  Bytes packet = HubPacket(3, {'q'});
  garbage.insert(garbage.end(), packet.begin(), packet.end());
  parser.Input(garbage.data(), static_cast<uint32_t>(garbage.size()));
  EXPECT_EQ(TakeAll(parser, 3), Bytes{'q'});
}

TEST(NetHubParser, StatusReportsAreSeparatedOnChannelsTenToNineteen) {
  CNetHubParser parser(1);
  Sink sink;
  parser.SetASB(true, 10, OnStatus, &sink);
  Bytes packet = HubPacket(10, {'A', 0x10, 0x00, 0x00, 0x00, 'B'});
  parser.Input(packet.data(), static_cast<uint32_t>(packet.size()));
  EXPECT_EQ(TakeAll(parser, 10), (Bytes{'A', 'B'}));
  EXPECT_EQ(sink.statuses, (std::vector<Bytes>{{0x10, 0x00, 0x00, 0x00}}));
}

TEST(NetHubParser, DataForChannelZeroStaysQueuedEvenWithAReceiver) {
  CNetHubParser parser(1);
  Sink sink;
  parser.SetDataReceiver(0, OnData, &sink);
  parser.SetDataReceiver(4, OnData, &sink);
  Bytes stream = HubPacket(0, {0x99});
  Bytes four = HubPacket(4, {'d'});
  stream.insert(stream.end(), four.begin(), four.end());
  parser.Input(stream.data(), static_cast<uint32_t>(stream.size()));
  EXPECT_EQ(TakeAll(parser, 0), Bytes{0x99});
  EXPECT_EQ(sink.data, (std::vector<Bytes>{{'d'}}));
}

}  // namespace
