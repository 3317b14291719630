// Print pipeline and events through the POSPrinter control object against the virtual printer:
// asynchronous jobs and their completion, Error with RETRY/CLEAR, frozen events, idle and power
// StatusUpdates, synchronous failures, CutPaper, transactions and ClearOutput while stuck.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/OposControl.h"
#include "posprinter/OposConst.h"
#include "tests/posprinter/TestEnv.h"
#include "tools/vprinter/VirtualPrinter.h"

namespace {

using namespace krvtest;
using krv::opos::ControlEvents;
using krv::opos::CPosPrinterControl;
using krv::vprinter::VirtualPrinter;
using Clock = std::chrono::steady_clock;

// Events as the application received them, in order.
struct Event {
  char kind;  // 'S' StatusUpdate, 'O' OutputComplete, 'E' Error
  LONG value;
  LONG extended = 0;
  Clock::time_point at;
  bool onApartment = false;  // handled on the control object's apartment thread
};

class Recorder {
 public:
  void Add(Event e) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(e);
    m_cv.notify_all();
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
  }
  // Waits until pred holds over the events so far.
  bool WaitFor(const std::function<bool(const std::vector<Event>&)>& pred, int ms = 10000) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pred(m_events); });
  }
  std::vector<LONG> Values(char kind) {
    std::vector<LONG> out;
    for (const Event& e : Events())
      if (e.kind == kind) out.push_back(e.value);
    return out;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<Event> m_events;
};

size_t Count(const std::vector<Event>& events, char kind) {
  return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.kind == kind; }));
}

bool WaitUntil(const std::function<bool()>& pred, int ms = 5000) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// How often each printed text line appears in the jobs the printer completed.
int CompletedLineCount(const VirtualPrinter& vp, const std::string& line) {
  int n = 0;
  for (const auto& job : vp.Jobs()) {
    if (job.interrupted) continue;
    for (const auto& l : job.lines)
      if (l == line) ++n;
  }
  return n;
}

int LogCount(const std::string& log, const std::string& text) {
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

std::u16string Receipt(const std::string& tag, int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += tag + " line " + std::to_string(i) + "\n";
  return U(text);
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallOnce(); }

  void TearDown() override {
    if (ptr) {
      ptr->Close();
      ptr.reset();
    }
    if (vp) vp->Stop();
  }

  // A logical device on a started virtual printer, opened, claimed and enabled; the events
  // of the enable itself have settled and are forgotten.
  void Start(const std::string& name, krv::vprinter::Options options = {},
             const std::function<void(const std::u16string&)>& extraRegistry = nullptr, bool powerNotify = false) {
    vp = std::make_unique<VirtualPrinter>(options);
    vpStart = Clock::now();  // no later than the printer's own time origin
    ASSERT_TRUE(vp->Start()) << vp->LastError();
    DeviceSpec d;
    d.name = name;
    d.tcpPort = vp->Port();
    WriteNetworkPrinter(d);
    if (extraRegistry) extraRegistry(PrinterKey(name));
    ptr = std::make_unique<CPosPrinterControl>();
    ControlEvents ev;
    ev.statusUpdateEvent = [this](LONG s) { rec.Add({'S', s, 0, Clock::now(), OnApartment()}); };
    ev.outputCompleteEvent = [this](LONG id) { rec.Add({'O', id, 0, Clock::now(), OnApartment()}); };
    ev.errorEvent = [this](LONG rc, LONG rcEx, LONG, LONG& response) {
      rec.Add({'E', rc, rcEx, Clock::now(), OnApartment()});
      if (onError) response = onError(rc, rcEx);
    };
    ptr->SetEvents(ev);
    ASSERT_EQ(ptr->Open(U(name)), 0);
    ASSERT_EQ(ptr->ClaimDevice(3000), 0);
    if (powerNotify) ptr->SetPowerNotify(1);
    ptr->SetDeviceEnabled(true);
    ASSERT_TRUE(ptr->GetDeviceEnabled());
    // The enable's own status report (paper, cover) is delivered first.
    rec.WaitFor([](const std::vector<Event>& e) { return Count(e, 'S') >= 2; }, 2000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rec.Clear();
  }

  bool OnApartment() const { return ptr && ptr->GetApartment() && ptr->GetApartment()->IsOwnerThread(); }

  std::unique_ptr<VirtualPrinter> vp;
  Clock::time_point vpStart;
  std::unique_ptr<CPosPrinterControl> ptr;
  Recorder rec;
  std::function<LONG(LONG, LONG)> onError;
};

TEST_F(PipelineTest, TwoAsyncPrintNormalGetIdsOneAndTwoAndCompleteInOrderAfterOneQuery) {
  // Small chunks: the first job takes a while to write, so the second is queued meanwhile
  // and one completion query covers both.
  Start("PipeAsyncTwo", {}, [](const std::u16string& key) {
    krv::Registry::Default().SetString(key, u"OutputBuf", u"256");
  });
  ptr->SetAsyncMode(true);
  EXPECT_EQ(ptr->PrintNormal(2, Receipt("A", 40)), 0);
  EXPECT_EQ(ptr->GetOutputID(), 1);
  EXPECT_EQ(ptr->PrintNormal(2, Receipt("B", 2)), 0);
  EXPECT_EQ(ptr->GetOutputID(), 2);
  ASSERT_TRUE(rec.WaitFor([](const std::vector<Event>& e) { return Count(e, 'O') >= 2; }));
  EXPECT_EQ(rec.Values('O'), (std::vector<LONG>{1, 2}));
  for (const Event& e : rec.Events()) EXPECT_TRUE(e.onApartment);
  EXPECT_EQ(vp->GetCounters().completionQueries, 1u);
  EXPECT_EQ(CompletedLineCount(*vp, "A line 39"), 1);
  EXPECT_EQ(CompletedLineCount(*vp, "B line 1"), 1);
  EXPECT_TRUE(WaitUntil([&] { return ptr->GetState() == opos::OPOS_S_IDLE; }));
  EXPECT_EQ(ptr->GetResultCode(), 0);
}

struct ErrorCase {
  const char* name;
  LONG response;  // the application's answer to the Error event
  bool dropConnection;  // connection lost instead of the cover opened
};

class ErrorAnswerTest : public PipelineTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorAnswerTest, UnconfirmedJobsAreResentOnceOrDroppedAndNoneIsLostOrDoubled) {
  const ErrorCase& c = GetParam();
  krv::vprinter::Options o;
  o.lineTimeMs = 15;
  Start(std::string("PipeErr") + c.name, o);
  std::atomic<int> errors{0};
  Clock::time_point firstError{};
  LONG stateWhileAnswering = 0;
  onError = [&](LONG, LONG) {
    if (errors++ == 0) firstError = Clock::now();
    if (c.dropConnection) {
      vp->SetOffline(false);
    } else {
      // The cover-closed report arrives before the answer: State stays error until then.
      vp->SetCoverOpen(false);
      WaitUntil([&] { return !ptr->GetCoverOpen(); }, 3000);
      stateWhileAnswering = ptr->GetState();
    }
    return c.response;
  };
  ptr->SetAsyncMode(true);
  const std::string logName = std::string("PipeErr") + c.name;
  const int lfBefore = LogCount(MonitorLog(logName), "*AsyncPrint: Add LF Command");
  for (const char* tag : {"R1", "R2", "R3"}) ASSERT_EQ(ptr->PrintNormal(2, Receipt(tag, 12)), 0);
  // Fail in the middle of the first receipt.
  ASSERT_TRUE(vp->WaitUntil([](const krv::vprinter::Counters& k) { return k.textLines >= 3; }, 5000));
  if (c.dropConnection) {
    // The printer loses power: it drops what it had not printed, and the connection.
    vp->SetOffline(true);
    vp->ResetConnection();
  }
  else
    vp->SetCoverOpen(true);
  ASSERT_TRUE(rec.WaitFor([](const std::vector<Event>& e) { return Count(e, 'E') >= 1; }));

  if (c.response == opos::OPOS_ER_CLEAR) {
    // Nothing of the dropped jobs is confirmed; the next job prints and completes alone.
    ASSERT_TRUE(WaitUntil([&] { return ptr->GetState() == opos::OPOS_S_IDLE; }, 8000));
    ASSERT_TRUE(WaitUntil(
        [&] { return !ptr->GetCoverOpen() && ptr->GetPowerState() == opos::OPOS_PS_ONLINE; }, 8000));
    ASSERT_EQ(ptr->PrintNormal(2, Receipt("R4", 2)), 0);
    ASSERT_TRUE(rec.WaitFor([](const std::vector<Event>& e) { return Count(e, 'O') >= 1; }));
    EXPECT_EQ(rec.Values('O'), (std::vector<LONG>{4}));
    EXPECT_EQ(CompletedLineCount(*vp, "R4 line 1"), 1);
    for (const char* line : {"R1 line 11", "R2 line 11", "R3 line 11"}) EXPECT_LE(CompletedLineCount(*vp, line), 1);
  } else {
    ASSERT_TRUE(rec.WaitFor([](const std::vector<Event>& e) { return Count(e, 'O') >= 3; }, 20000));
    EXPECT_EQ(rec.Values('O'), (std::vector<LONG>{1, 2, 3}));
    for (const char* tag : {"R1", "R2", "R3"})
      for (int i = 0; i < 12; ++i) {
        const std::string line = std::string(tag) + " line " + std::to_string(i);
        EXPECT_EQ(CompletedLineCount(*vp, line), 1) << line;
      }
    // The re-sent jobs start with one line feed, no sooner than 1000 ms after the Error.
    std::vector<uint8_t> after;
    uint64_t firstResendMs = 0;
    const auto chunks = vp->ReceivedChunks();
    const auto errorAt = std::chrono::duration_cast<std::chrono::milliseconds>(firstError - vpStart).count();
    for (const auto& ch : chunks) {
      if (ch.discarded || static_cast<int64_t>(ch.timeMs) < errorAt) continue;
      if (std::find(ch.bytes.begin(), ch.bytes.end(), 0x0A) == ch.bytes.end()) continue;
      if (!firstResendMs) firstResendMs = ch.timeMs;
      after.insert(after.end(), ch.bytes.begin(), ch.bytes.end());
    }
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0], 0x0A);
    // Further failures before a success re-send without another line feed.
    EXPECT_EQ(LogCount(MonitorLog(logName), "*AsyncPrint: Add LF Command") - lfBefore, 1) << errors.load();
    EXPECT_GE(static_cast<int64_t>(firstResendMs) - errorAt, 900);
  }
  if (!c.dropConnection) {
    EXPECT_EQ(stateWhileAnswering, opos::OPOS_S_ERROR);
    const auto statuses = rec.Values('S');
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), 11), statuses.end());
    const auto events = rec.Events();
    auto coverOpen = std::find_if(events.begin(), events.end(), [](const Event& e) { return e.kind == 'S' && e.value == 11; });
    auto error = std::find_if(events.begin(), events.end(), [](const Event& e) { return e.kind == 'E'; });
    EXPECT_LT(coverOpen - events.begin(), error - events.begin());
    EXPECT_EQ(error->value, opos::OPOS_E_EXTENDED);
    EXPECT_EQ(error->extended, opos::OPOS_EPTR_COVER_OPEN);
  }
  // The worker's failure never became the result of the application's last call.
  EXPECT_EQ(ptr->GetResultCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(Answers, ErrorAnswerTest,
                         ::testing::Values(ErrorCase{"CoverRetry", opos::OPOS_ER_RETRY, false},
                                           ErrorCase{"CoverClear", opos::OPOS_ER_CLEAR, false},
                                           ErrorCase{"DropRetry", opos::OPOS_ER_RETRY, true},
                                           ErrorCase{"DropClear", opos::OPOS_ER_CLEAR, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PipelineTest, CoverOpenedAndClosedWhileFrozenDeliversOnlyCoverOk) {
  Start("PipeFrozen");
  ptr->SetFreezeEvents(true);
  vp->SetCoverOpen(true);
  ASSERT_TRUE(WaitUntil([&] { return ptr->GetCoverOpen(); }));
  vp->SetCoverOpen(false);
  ASSERT_TRUE(WaitUntil([&] { return !ptr->GetCoverOpen(); }));
  EXPECT_TRUE(rec.Events().empty());
  ptr->SetFreezeEvents(false);
  ASSERT_TRUE(rec.WaitFor([](const std::vector<Event>& e) { return Count(e, 'S') >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(rec.Values('S'), (std::vector<LONG>{12}));
  EXPECT_NE(MonitorLog("PipeFrozen").find("Not delivered because out-of-date"), std::string::npos);
}

TEST_F(PipelineTest, FlagWhenIdleFiresIdleOnceAfterTheQueueEmpties) {
  Start("PipeIdle");
  ptr->SetAsyncMode(true);
  ASSERT_EQ(ptr->PrintNormal(2, Receipt("I", 3)), 0);
  ptr->SetFlagWhenIdle(true);
  ASSERT_TRUE(rec.WaitFor([](const std::vector<Event>& e) {
    return std::any_of(e.begin(), e.end(), [](const Event& x) { return x.kind == 'S' && x.value == 1001; });
  }));
  EXPECT_FALSE(ptr->GetFlagWhenIdle());
  ASSERT_EQ(ptr->PrintNormal(2, Receipt("J", 1)), 0);
  ASSERT_TRUE(rec.WaitFor([](const std::vector<Event>& e) { return Count(e, 'O') >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto statuses = rec.Values('S');
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 1001), 1);
  // Nothing queued: the idle event comes at once.
  rec.Clear();
  ptr->SetFlagWhenIdle(true);
  ASSERT_TRUE(rec.WaitFor([](const std::vector<Event>& e) { return Count(e, 'S') >= 1; }));
  EXPECT_EQ(rec.Values('S'), (std::vector<LONG>{1001}));
}

TEST_F(PipelineTest, PowerNotifyReportsOfflineAndOnline) {
  Start("PipePower", {}, nullptr, true);
  EXPECT_EQ(ptr->GetPowerState(), opos::OPOS_PS_ONLINE);
  vp->SetOffline(true);
  ASSERT_TRUE(rec.WaitFor([](const std::vector<Event>& e) { return Count(e, 'S') >= 1; }));
  EXPECT_EQ(ptr->GetPowerState(), opos::OPOS_PS_OFFLINE);
  vp->SetOffline(false);
  ASSERT_TRUE(rec.WaitFor([](const std::vector<Event>& e) { return Count(e, 'S') >= 2; }));
  EXPECT_EQ(rec.Values('S'), (std::vector<LONG>{opos::OPOS_PS_OFFLINE, opos::OPOS_PS_ONLINE}));
  EXPECT_EQ(ptr->GetPowerState(), opos::OPOS_PS_ONLINE);
}

TEST_F(PipelineTest, SynchronousPrintWithCoverOpenFailsAndLeavesStateError) {
  Start("PipeSyncCover");
  vp->SetCoverOpen(true);
  ASSERT_TRUE(WaitUntil([&] { return ptr->GetCoverOpen(); }));
  EXPECT_EQ(ptr->PrintNormal(2, u"text\n"), opos::OPOS_E_EXTENDED);
  EXPECT_EQ(ptr->GetResultCodeExtended(), opos::OPOS_EPTR_COVER_OPEN);
  EXPECT_EQ(ptr->GetState(), opos::OPOS_S_ERROR);
  EXPECT_EQ(vp->GetCounters().textLines, 0u);
  vp->SetCoverOpen(false);
  EXPECT_TRUE(WaitUntil([&] { return ptr->GetState() == opos::OPOS_S_IDLE; }));
  EXPECT_EQ(ptr->PrintNormal(2, u"after\n"), 0);
  EXPECT_TRUE(vp->WaitUntil([](const krv::vprinter::Counters& k) { return k.textLines >= 1; }, 3000));
}

TEST_F(PipelineTest, CutPaperChecksItsPercentage) {
  Start("PipeCut");
  EXPECT_EQ(ptr->CutPaper(101), opos::OPOS_E_ILLEGAL);
  EXPECT_EQ(ptr->CutPaper(-1), opos::OPOS_E_ILLEGAL);
  EXPECT_EQ(ptr->PrintNormal(2, Receipt("C", 1)), 0);
  ASSERT_TRUE(vp->WaitUntil([](const krv::vprinter::Counters& k) { return k.textLines >= 1; }, 3000));
  EXPECT_EQ(vp->GetCounters().cuts, 0u);
  EXPECT_EQ(ptr->CutPaper(90), 0);
  EXPECT_TRUE(vp->WaitUntil([](const krv::vprinter::Counters& k) { return k.cuts >= 1; }, 3000));
}

TEST_F(PipelineTest, TransactionPrintHoldsOutputUntilItEnds) {
  Start("PipeTransaction");
  EXPECT_EQ(ptr->TransactionPrint(2, 12), 0);  // no transaction: nothing happens
  EXPECT_EQ(ptr->TransactionPrint(1, 11), opos::OPOS_E_ILLEGAL);
  ASSERT_EQ(ptr->TransactionPrint(2, 11), 0);
  const uint64_t before = vp->GetCounters().bytesReceived;
  EXPECT_EQ(ptr->PrintNormal(2, Receipt("T1", 2)), 0);
  EXPECT_EQ(ptr->PrintNormal(2, Receipt("T2", 2)), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(vp->GetCounters().bytesReceived, before);
  EXPECT_EQ(ptr->TransactionPrint(2, 12), 0);
  EXPECT_EQ(CompletedLineCount(*vp, "T1 line 0"), 1);
  EXPECT_EQ(CompletedLineCount(*vp, "T2 line 1"), 1);
}

TEST_F(PipelineTest, ClearOutputAndCloseReturnWhileACompletionIsWithheld) {
  Start("PipeStuck");
  vp->SetCompletionWithheld(true);
  ptr->SetAsyncMode(true);
  ASSERT_EQ(ptr->PrintNormal(2, Receipt("S", 2)), 0);
  ASSERT_TRUE(vp->WaitUntil([](const krv::vprinter::Counters& k) { return k.completionQueries >= 1; }, 3000));
  const int logged = LogCount(MonitorLog("PipeStuck"), "m_ctlPosPrinter1.ClearOutput();");
  EXPECT_EQ(ptr->ClearOutput(), 0);
  EXPECT_EQ(ptr->ClearOutput(), 0);
  EXPECT_EQ(LogCount(MonitorLog("PipeStuck"), "m_ctlPosPrinter1.ClearOutput();"), logged + 2);
  // Another job can be queued while the first still waits for its confirmation.
  EXPECT_EQ(ptr->PrintNormal(2, Receipt("S2", 1)), 0);
  EXPECT_EQ(ptr->GetOutputID(), 2);
  // Disable gives up waiting after its 21st pass and interrupts the completion wait; close ends.
  EXPECT_EQ(ptr->Close(), 0);
  EXPECT_TRUE(rec.Values('O').empty());
  ptr.reset();
}

TEST_F(PipelineTest, ReleaseWithAnUndeliveredErrorTakesItAsClearAndPrintingGoesOn) {
  Start("PipeReleaseError");
  ptr->SetAsyncMode(true);
  ptr->SetFreezeEvents(true);
  vp->SetCoverOpen(true);
  ASSERT_TRUE(WaitUntil([&] { return ptr->GetCoverOpen(); }));
  ASSERT_EQ(ptr->PrintNormal(2, Receipt("E", 2)), 0);
  // The Error waits, frozen, for an answer that will never come.
  ASSERT_TRUE(WaitUntil([&] { return ptr->GetState() == opos::OPOS_S_ERROR; }));
  EXPECT_EQ(ptr->ReleaseDevice(), 0);
  vp->SetCoverOpen(false);
  ptr->SetFreezeEvents(false);
  ASSERT_EQ(ptr->ClaimDevice(3000), 0);
  ptr->SetDeviceEnabled(true);
  EXPECT_TRUE(WaitUntil([&] { return ptr->GetState() == opos::OPOS_S_IDLE; }));
  rec.Clear();
  ASSERT_EQ(ptr->PrintNormal(2, Receipt("F", 2)), 0);
  ASSERT_TRUE(rec.WaitFor([](const std::vector<Event>& e) { return Count(e, 'O') >= 1; }));
  EXPECT_EQ(rec.Values('O'), (std::vector<LONG>{2}));
  EXPECT_EQ(Count(rec.Events(), 'E'), 0u);
  EXPECT_EQ(CompletedLineCount(*vp, "F line 1"), 1);
  EXPECT_EQ(CompletedLineCount(*vp, "E line 1"), 0);
  EXPECT_NE(MonitorLog("PipeReleaseError").find("*AsyncPrint: Error response = CLEAR"), std::string::npos);
}

TEST_F(PipelineTest, ZeroOutputBufWritesInWholeDefaultChunks) {
  Start("PipeOutputBufZero", {}, [](const std::u16string& key) {
    krv::Registry::Default().SetString(key, u"OutputBuf", u"0");
  });
  // About 7 KB: more than one chunk of the default size.
  EXPECT_EQ(ptr->PrintNormal(2, Receipt("Z", 600)), 0);
  EXPECT_TRUE(vp->WaitUntil([](const krv::vprinter::Counters& k) { return k.textLines >= 600; }, 5000));
}

TEST_F(PipelineTest, PresenterTicketsStayQueuedUntilTakenAndAreWrittenAgainWhenLost) {
  // A presenter model: the shipped INF with taken handling switched on.
  const std::string inf = InstallDir() + "/RCP-T1-presenter.inf";
  {
    std::ifstream in(InstallDir() + "/RCP-T1.inf", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = text.find("TAKENMODEL=0");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 12, "TAKENMODEL=1");
    std::ofstream(inf, std::ios::binary) << text;
  }
  krv::vprinter::Options o;
  o.presenter = true;
  Start("PipePresenter", o, [&](const std::u16string& key) { krv::Registry::Default().SetString(key, u"inf", U(inf)); });
  for (const char* tag : {"P1", "P2"}) {
    ASSERT_EQ(ptr->TransactionPrint(2, 11), 0);
    ASSERT_EQ(ptr->PrintNormal(2, Receipt(tag, 2)), 0);
    ASSERT_EQ(ptr->TransactionPrint(2, 12), 0);
  }
  const std::string name = "PipePresenter";
  EXPECT_TRUE(LogHasInOrder(MonitorLog(name), {"Added data id=1 in TakenQueue, QueueCount=1",
                                              "Added data id=2 in TakenQueue, QueueCount=2"}));
  // The customer takes the first ticket: it leaves the queue.
  ASSERT_TRUE(vp->SendTaken());
  ASSERT_TRUE(WaitUntil([&] { return MonitorLog(name).find("Complete&Delete data id=1") != std::string::npos; }));
  // The printer lost the rest: the second ticket is written again.
  ASSERT_TRUE(vp->SendTakenLost());
  ASSERT_TRUE(WaitUntil([&] { return MonitorLog(name).find("ReWrite TakenId=2") != std::string::npos; }));
  EXPECT_TRUE(vp->WaitUntil([](const krv::vprinter::Counters& k) { return k.textLines >= 6; }, 3000));
}

TEST_F(PipelineTest, ValidateDataTranslatesWithoutPrintingAndStationsAreChecked) {
  Start("PipeValidate");
  struct Case {
    const char* what;
    std::function<LONG()> call;
    LONG expected;
  } cases[] = {
      {"ValidateData plain text", [&] { return ptr->ValidateData(2, u"text\n"); }, 0},
      {"ValidateData bold", [&] { return ptr->ValidateData(2, u"\x1b|bCtext\n"); }, 0},
      {"ValidateData character size out of range", [&] { return ptr->ValidateData(2, u"\x1b|5Ctext\n"); },
       opos::OPOS_E_ILLEGAL},
      {"PrintNormal journal station", [&] { return ptr->PrintNormal(1, u"text\n"); }, opos::OPOS_E_ILLEGAL},
      {"PrintImmediate slip station", [&] { return ptr->PrintImmediate(4, u"text\n"); }, opos::OPOS_E_ILLEGAL},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(vp->GetCounters().textLines, 0u);
  EXPECT_EQ(ptr->PrintImmediate(2, u"now\n"), 0);
  EXPECT_TRUE(vp->WaitUntil([](const krv::vprinter::Counters& k) { return k.textLines >= 1; }, 3000));
}

}  // namespace
