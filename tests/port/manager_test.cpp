#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "PortTestEnv.h"
#include "TestPeer.h"
#include "port/PortFacade.h"
#include "port/PortListMng.h"

namespace {

using Bytes = std::vector<uint8_t>;

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUpPortTests();
    SwitchableEcho::Vanished() = false;
    mng = CPortListMng::Instance();
  }
  std::shared_ptr<CPortListMng> mng;
};

TEST_F(ManagerTest, SameDescriptionSharesOnePortUntilTheLastRemove) {
  int first = mng->Create(kPortComPRN, W("COM1"), 1);
  int second = mng->Create(kPortComPRN, W("COM1"), 2);
  ASSERT_GE(first, CPortListMng::kFirstPortId);
  EXPECT_EQ(first, second);
  EXPECT_NE(ReadChannelLog(first).find("-existing id used <" + std::to_string(first) + ">"), std::string::npos);
  EXPECT_EQ(mng->Remove(first, 1), 1);
  EXPECT_TRUE(mng->ExistPortId(first));
  EXPECT_EQ(mng->Remove(first, 0), 0);
  EXPECT_FALSE(mng->ExistPortId(first));
}

TEST_F(ManagerTest, PortIdsIncrease) {
  int a = mng->Create(kPortNetPRN, W("10.1.1.1"), 1);
  int b = mng->Create(kPortNetPRN, W("10.1.1.2"), 1);
  EXPECT_EQ(b, a + 1);
  mng->Remove(a, 0);
  mng->Remove(b, 0);
}

struct CreateCase {
  uint32_t kind;
  const char* description;
  bool created;
};

class CreateRejects : public ManagerTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreateRejects, KindAndDescriptionMustFit) {
  const CreateCase& c = GetParam();
  int id = mng->Create(c.kind, XStringW::FromUtf8(c.description), 1);
  EXPECT_EQ(id != 0, c.created) << c.description;
  if (id) {
    EXPECT_EQ(mng->Remove(id, 0), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CreateRejects,
                         ::testing::Values(CreateCase{kPortComPRN, "LPT1", false}, CreateCase{kPortComPRN, "COM3:9600", true},
                                           CreateCase{kPortBtPRN, "COM9", true}, CreateCase{kPortLptPRN, "LPT1:", true},
                                           CreateCase{kPortLptPRN, "COM1", false}, CreateCase{kPortUsbPRN, "USB01:", true},
                                           CreateCase{kPortBlePRN, "AA:BB", false}, CreateCase{128, "X", false},
                                           CreateCase{kPortNetPRN, "", false},
                                           // A rejected network description still leaves the port listed.
                                           CreateCase{kPortNetPRN, "10.0.0", true}));

TEST_F(ManagerTest, UnknownPortIdsAreHarmless) {
  const int unknown = 99999;
  uint8_t buffer[4] = {};
  EXPECT_EQ(mng->ClosePort(unknown, 0), -1);
  EXPECT_EQ(mng->OpenPort(unknown, 0), 0);
  EXPECT_EQ(mng->Remove(unknown, 0), 0);
  EXPECT_EQ(mng->Write(unknown, buffer, 4), 0u);
  EXPECT_EQ(mng->Read(unknown, 0, buffer, 4, 10), 0u);
  EXPECT_EQ(mng->ReadAvailable(unknown, 0), 0u);
  EXPECT_FALSE(mng->IsConnected(unknown));
  EXPECT_FALSE(mng->ExistPortId(unknown));
  mng->WriteLock(unknown, true);
  mng->Clear(unknown, 0);
  CPortFacade facade;
  EXPECT_FALSE(facade.AttachPort(unknown));
  EXPECT_EQ(facade.Write(buffer, 4), 0u);
}

// --- framings ------------------------------------------------------------------------------

struct FrameCase {
  const char* name;
  int framing;
  Bytes request;
  Bytes expected;
};

class Framing : public ::testing::TestWithParam<FrameCase> {};

TEST_P(Framing, WrapsTheRequest) {
  const FrameCase& c = GetParam();
  CKRVQueue out;
  ASSERT_TRUE(CPortFacade::Frame(c.framing, c.request.data(), static_cast<uint32_t>(c.request.size()), out));
  EXPECT_EQ(Bytes(out.GetData(), out.GetData() + out.GetLength()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Framing,
    ::testing::Values(
        FrameCase{"None", kFramingNone, {0x1D, 0x49, 0x42}, {0x1D, 0x49, 0x42}},
        FrameCase{"Hub",
                  kFramingHub1,
                  {0xAA, 0xBB},
                  {'K', 'R', 'V', 0, 0, 2, 0x70, 0x0A, 'K', 'R', 'V', 0x0A, 0x00, 0x02, 0xAA, 0xBB, 'K', 'R', 'V', 0, 0, 2, 0x71, 0x0A}},
        FrameCase{"EscEquals", kFramingEscEquals, {0x41}, {0x1B, 0x3D, 0x20, 0x41, 0x1B, 0x3D, 0x30}},
        FrameCase{"UnitSeparator", kFramingUnitSeparator, {0x41, 0x42}, {0x1F, 0x54, 0x00, 0x02, 0x00, 0x41, 0x42}},
        FrameCase{"StxBcd", kFramingStxBcd, {0x41, 0x42}, {0x02, 0x00, 0x00, 0x02, 0x41, 0x42, 0x02 ^ 0x02 ^ 0x41 ^ 0x42}}),
    [](const ::testing::TestParamInfo<FrameCase>& i) { return std::string(i.param.name); });

TEST(FramingLimits, LengthsThatCannotBeEncodedAreRefused) {
  Bytes big(70000, 'x');
  CKRVQueue out;
  EXPECT_FALSE(CPortFacade::Frame(kFramingStxBcd, big.data(), 10000, out));
  EXPECT_TRUE(CPortFacade::Frame(kFramingStxBcd, big.data(), 9999, out));
  EXPECT_FALSE(CPortFacade::Frame(kFramingUnitSeparator, big.data(), 65536, out));
  EXPECT_FALSE(CPortFacade::Frame(kFramingHub1, big.data(), 65536, out));
  EXPECT_FALSE(CPortFacade::Frame(77, big.data(), 1, out));
  // BCD of 1234.
  CKRVQueue bcd;
  ASSERT_TRUE(CPortFacade::Frame(kFramingStxBcd, big.data(), 1234, bcd));
  EXPECT_EQ(bcd[2], 0x12);
  EXPECT_EQ(bcd[3], 0x34);
}

// --- WriteRead against a peer -------------------------------------------------------------

struct StatusLog {
  std::mutex mutex;
  std::vector<Bytes> statuses;
  static void Receive(const uint8_t* s, void* ctx) {
    auto* self = static_cast<StatusLog*>(ctx);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->statuses.emplace_back(s, s + 4);
  }
  std::vector<Bytes> Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return statuses;
  }
};

class WriteReadTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    id = mng->Create(kPortNetPRN, peer.DescriptionW(), 1);
    ASSERT_EQ(mng->OpenPort(id, 0), 1);
    ASSERT_TRUE(facade.AttachPort(id));
    ASSERT_TRUE(facade.IsValid());
  }
  void TearDown() override {
    mng->ClosePort(id, 0);
    mng->Remove(id, 0);
  }
  Bytes Exchange(const Bytes& request, int expected, const Bytes& start, const Bytes& end, uint32_t capacity = 256,
                 uint32_t timeout = 1500) {
    Bytes out(capacity);
    int n = facade.WriteRead(kFramingNone, request.data(), static_cast<uint32_t>(request.size()), timeout, expected,
                             start.empty() ? nullptr : start.data(), static_cast<uint32_t>(start.size()),
                             end.empty() ? nullptr : end.data(), static_cast<uint32_t>(end.size()), out.data(),
                             capacity, 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

  TestPeer peer;
  int id = 0;
  CPortFacade facade;
};

TEST_F(WriteReadTest, VendorTextWithStatusReportsSplitAcrossReads) {
  StatusLog status;
  facade.SetAsbMode(true, 0, &StatusLog::Receive, &status);
  const Bytes vendorQuery = {0x1D, 0x49, 0x42};
  peer.AddReply(vendorQuery, {{0x14, 0x00}, {0x0C, 0x0F, '_', 'K', 'O'}, {'R', 'V', 'A', 'N', 'E', 0x00}});
  Bytes reply = Exchange(vendorQuery, -1, {'_'}, {0x00});
  EXPECT_EQ(reply, (Bytes{'_', 'K', 'O', 'R', 'V', 'A', 'N', 'E', 0x00}));
  EXPECT_EQ(status.Get(), (std::vector<Bytes>{{0x14, 0x00, 0x0C, 0x0F}}));
}

TEST_F(WriteReadTest, TwentyByteReplyInPiecesWithAStatusReportBetween) {
  StatusLog status;
  facade.SetAsbMode(true, 0, &StatusLog::Receive, &status);
  const Bytes query = {0x1D, 0x28, 0x45, 0x02, 0x00, 0x04, 0x01};
  Bytes body = {0x37, 0x21};
  for (int i = 0; i < 17; ++i) body.push_back(i % 2 ? '1' : '0');
  body.push_back(0x00);
  ASSERT_EQ(body.size(), 20u);
  Bytes first(body.begin(), body.begin() + 7), second(body.begin() + 7, body.end());
  peer.AddReply(query, {first, {0x18, 0x00, 0x00, 0x00}, second});
  EXPECT_EQ(Exchange(query, 20, {}, {}), body);
  EXPECT_EQ(status.Get(), (std::vector<Bytes>{{0x18, 0x00, 0x00, 0x00}}));
}

TEST_F(WriteReadTest, StartAndEndSequences) {
  const Bytes query = {0x1D, 0x49, 0x70};
  peer.AddReply(query, {{0x78, 0x37, 0x21, 0x61, 0x0D}});
  EXPECT_EQ(Exchange(query, -1, {0x37, 0x21}, {0x0D}), (Bytes{0x37, 0x21, 0x61, 0x0D}));
}

TEST_F(WriteReadTest, LoneCompletionReplyThatLooksLikeAStatusStartReachesTheReader) {
  StatusLog status;
  facade.SetAsbMode(true, 0, &StatusLog::Receive, &status);
  const Bytes completion = {0x1D, 0x72, 0x01};
  peer.AddReply(completion, {{0x30}});
  EXPECT_EQ(Exchange(completion, 1, {}, {}), Bytes{0x30});
  EXPECT_TRUE(status.Get().empty());
}

TEST_F(WriteReadTest, ReplyLongerThanTheOutputIsCut) {
  const Bytes query = {0x1D, 0x49, 0x43};
  Bytes longReply(300, 'z');
  peer.AddReply(query, {longReply});
  Bytes got = Exchange(query, -1, {}, {0x00}, 16, 500);
  EXPECT_EQ(got, Bytes(16, 'z'));
}

TEST_F(WriteReadTest, WithoutStartEndOrExpectedTheFirstFetchIsTheReply) {
  const Bytes query = {0x10, 0x04, 0x01};
  peer.AddReply(query, {{0x16}});
  EXPECT_EQ(Exchange(query, -1, {}, {}), Bytes{0x16});
}

TEST_F(WriteReadTest, NoReplyEndsAfterTheTimeoutWithNothing) {
  const Bytes query = {0x1D, 0x49, 0x45};
  EXPECT_TRUE(Exchange(query, 4, {}, {}, 16, 300).empty());
}

TEST_F(WriteReadTest, MissingOutputBufferOrUnencodableLengthFails) {
  const Bytes query = {0x1D, 0x49, 0x45};
  EXPECT_EQ(facade.WriteRead(kFramingNone, query.data(), 3, 100, 1, nullptr, 0, 0), -1);
  Bytes big(10000, 'x');
  uint8_t out[4];
  EXPECT_EQ(facade.WriteRead(kFramingStxBcd, big.data(), 10000, 100, 1, out, sizeof(out), 0), -1);
}

}  // namespace
