// The port manager and a facade against the virtual printer: the exchanges a claim makes,
// status reports beside replies, and two devices on one connection.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "PortTestEnv.h"
#include "platform/Sync.h"
#include "port/PortFacade.h"
#include "port/PortListMng.h"
#include "tools/vprinter/VirtualPrinter.h"

namespace {

using Bytes = std::vector<uint8_t>;
using krv::vprinter::VirtualPrinter;

const Bytes kVendorQuery = {0x1D, 0x49, 0x42};
const Bytes kEncodingQuery = {0x1D, 0x49, 0xFA, 0x1D, 0x49, 0x42};
const Bytes kMemorySwitch3Query = {0x1D, 0x28, 0x45, 0x02, 0x00, 0x04, 0x03, 0x1D, 0x49, 0x42};
const Bytes kBlackMarkQuery = {0x08, 0x5E, 0x41, 0x44, 0x49, 0x50, 0x01};
const Bytes kCompletionQuery = {0x1D, 0x49, 0x01};
const Bytes kAutoStatusOn = {0x1D, 0x61, 0x0F};

struct StatusLog {
  std::mutex mutex;
  std::vector<Bytes> reports;
  static void Receive(const uint8_t* s, void* ctx) {
    auto* self = static_cast<StatusLog*>(ctx);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->reports.emplace_back(s, s + 4);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return reports.size();
  }
  Bytes Last() {
    std::lock_guard<std::mutex> lock(mutex);
    return reports.empty() ? Bytes() : reports.back();
  }
};

bool WaitFor(const std::function<bool()>& pred, uint32_t timeoutMs) {
  uint64_t end = krv::TickMs() + timeoutMs;
  while (krv::TickMs() < end) {
    if (pred()) return true;
    krv::SleepMs(5);
  }
  return pred();
}

class VirtualPrinterPortTest : public ::testing::Test {
 protected:
  static krv::vprinter::Options PrinterOptions() {
    krv::vprinter::Options o;
    o.vendorName = "_KORVANE";
    o.blackMark = true;
    o.memorySwitch[2] = 0x08;  // switch 3: the seventh reply byte is "1"
    o.completionByte = 0x30;   // also a valid first byte of a status report
    return o;
  }
  void SetUp() override {
    SetUpPortTests();
    ASSERT_TRUE(printer.Start()) << printer.LastError();
    mng = CPortListMng::Instance();
    id = mng->Create(kPortNetPRN, XStringW::FromUtf8("127.0.0.1:" + std::to_string(printer.Port())), 1);
    ASSERT_NE(id, 0);
    ASSERT_EQ(mng->OpenPort(id, 0), 1);
    ASSERT_TRUE(facade.AttachPort(id));
  }
  void TearDown() override {
    while (mng->ClosePort(id, 0) > 0) {
    }
    while (mng->Remove(id, 0) > 0) {
    }
    printer.Stop();
  }
  Bytes Exchange(const Bytes& request, int expected, const Bytes& start = {}, const Bytes& end = {},
                 uint32_t timeoutMs = 2000, int deviceId = 0) {
    Bytes out(64);
    int n = facade.WriteRead(kFramingNone, request.data(), static_cast<uint32_t>(request.size()), timeoutMs, expected,
                             start.empty() ? nullptr : start.data(), static_cast<uint32_t>(start.size()),
                             end.empty() ? nullptr : end.data(), static_cast<uint32_t>(end.size()), out.data(),
                             static_cast<uint32_t>(out.size()), deviceId);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  void EnableStatus(StatusLog& log) {
    facade.SetAsbMode(true, 0, &StatusLog::Receive, &log);
    ASSERT_EQ(facade.Write(kAutoStatusOn.data(), 3), 3u);
    ASSERT_TRUE(WaitFor([&] { return log.Count() >= 1; }, 2000));
  }

  VirtualPrinter printer{PrinterOptions()};
  std::shared_ptr<CPortListMng> mng;
  int id = 0;
  CPortFacade facade;
};

TEST_F(VirtualPrinterPortTest, ClaimTimeExchangesReturnTheRightBytes) {
  StatusLog status;
  EnableStatus(status);
  EXPECT_EQ(Exchange(kVendorQuery, -1, {'_'}, {0x00}), (Bytes{'_', 'K', 'O', 'R', 'V', 'A', 'N', 'E', 0x00}));
  Bytes encoding = Exchange(kEncodingQuery, 1);
  ASSERT_FALSE(encoding.empty());
  EXPECT_EQ(encoding[0], 1);
  Bytes msw = Exchange(kMemorySwitch3Query, 20);
  ASSERT_EQ(msw.size(), 20u);
  EXPECT_EQ(Bytes(msw.begin(), msw.begin() + 11), (Bytes{0x37, 0x21, '0', '0', '0', '0', '1', '0', '0', '0', 0x00}));
  EXPECT_EQ(msw[6], '1');
  EXPECT_EQ(Bytes(msw.begin() + 11, msw.end()), (Bytes{'_', 'K', 'O', 'R', 'V', 'A', 'N', 'E', 0x00}));
  EXPECT_EQ(Exchange(kBlackMarkQuery, 4), (Bytes{0x37, 0x42, 0x08, 0x00}));
}

TEST_F(VirtualPrinterPortTest, CompletionReplyThatLooksLikeAStatusStartReachesTheReader) {
  StatusLog status;
  EnableStatus(status);
  size_t reports = status.Count();
  const Bytes text = {'h', 'e', 'l', 'l', 'o', '\n'};
  ASSERT_EQ(facade.Write(text.data(), static_cast<uint32_t>(text.size())), text.size());
  EXPECT_EQ(Exchange(kCompletionQuery, 1), Bytes{0x30});
  EXPECT_EQ(status.Count(), reports);
}

TEST_F(VirtualPrinterPortTest, StatusReportsReachTheReceiverWhileRepliesReachTheReader) {
  StatusLog status;
  EnableStatus(status);
  size_t before = status.Count();
  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    bool open = false;
    while (!stop.load()) {
      open = !open;
      printer.SetCoverOpen(open);
      krv::SleepMs(20);
    }
    printer.SetCoverOpen(false);
  });
  // Exchange until several reports came in between the replies.
  const uint64_t start = krv::TickMs();
  for (int i = 0; i < 10 || (status.Count() < before + 5 && krv::TickMs() - start < 5000); ++i) {
    EXPECT_EQ(Exchange(kVendorQuery, -1, {'_'}, {0x00}), (Bytes{'_', 'K', 'O', 'R', 'V', 'A', 'N', 'E', 0x00})) << i;
    EXPECT_EQ(Exchange(kBlackMarkQuery, 4), (Bytes{0x37, 0x42, 0x08, 0x00})) << i;
  }
  stop = true;
  toggler.join();
  EXPECT_TRUE(WaitFor([&] { return status.Count() >= before + 5; }, 2000));
  EXPECT_TRUE(WaitFor([&] { return status.Last().size() == 4 && (status.Last()[0] & 0x20) == 0; }, 2000));
}

TEST_F(VirtualPrinterPortTest, TwoDeviceIdsShareOneConnectionThatClosesWithTheLast) {
  ASSERT_EQ(mng->Create(kPortNetPRN, XStringW::FromUtf8("127.0.0.1:" + std::to_string(printer.Port())), 2), id);
  EXPECT_EQ(mng->OpenPort(id, 1), 2);
  // Both devices read the same reply.
  EXPECT_EQ(Exchange(kBlackMarkQuery, 4, {}, {}, 2000, 1), (Bytes{0x37, 0x42, 0x08, 0x00}));
  EXPECT_EQ(printer.GetCounters().connections, 1u);

  EXPECT_EQ(mng->ClosePort(id, 0), 1);
  EXPECT_TRUE(printer.IsConnected());
  EXPECT_EQ(Exchange(kBlackMarkQuery, 4, {}, {}, 2000, 1), (Bytes{0x37, 0x42, 0x08, 0x00}));
  EXPECT_EQ(mng->ClosePort(id, 1), 0);
  EXPECT_TRUE(WaitFor([&] { return !printer.IsConnected(); }, 2000));
  EXPECT_EQ(printer.GetCounters().connections, 1u);
  EXPECT_EQ(mng->Remove(id, 1), 1);
}

}  // namespace
