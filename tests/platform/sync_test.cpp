#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Sync.h"
#include "platform/XThread.h"

TEST(EventTest, AutoResetWakesOneWaiterAndResets) {
  CEventEx ev(false, false);
  EXPECT_FALSE(ev.Wait(10));
  ev.Set();
  EXPECT_TRUE(ev.Wait(0));
  EXPECT_FALSE(ev.Wait(0));
}

TEST(EventTest, ManualResetStaysSignalled) {
  CEventEx ev(true, false);
  ev.Set();
  EXPECT_TRUE(ev.Wait(0));
  EXPECT_TRUE(ev.Wait(0));
  ev.Reset();
  EXPECT_FALSE(ev.Wait(0));
}

TEST(EventTest, WaitAnyReturnsIndexOfSignalledEventAndTimesOut) {
  CEventEx a(false), b(false);
  EXPECT_EQ(CEventEx::WaitAny({&a, &b}, 20), -1);
  std::thread t([&] { krv::SleepMs(20); b.Set(); });
  EXPECT_EQ(CEventEx::WaitAny({&a, &b}, 5000), 1);
  t.join();
  EXPECT_FALSE(b.IsSet());  // auto-reset consumed by the wait
}

TEST(MutexTest, RecursiveAndTimedAcrossThreads) {
  CMutexEx m;
  ASSERT_TRUE(m.Lock(0));
  ASSERT_TRUE(m.Lock(0));  // recursive
  std::atomic<bool> got{true};
  std::thread t([&] { got = m.Lock(30); });
  t.join();
  EXPECT_FALSE(got.load());
  m.Unlock();
  m.Unlock();
  std::thread t2([&] { got = m.Lock(1000); if (got) m.Unlock(); });
  t2.join();
  EXPECT_TRUE(got.load());
}

namespace {
class CountingThread : public XThread {
 public:
  std::atomic<int> runs{0};

 protected:
  void Run() override { ++runs; }
};
}  // namespace

TEST(XThreadTest, LoopRunsAndQuitWakesALongInterval) {
  CountingThread t;
  t.Start("count", 60000);
  while (t.runs.load() == 0) krv::SleepMs(1);
  const uint64_t start = krv::TickMs();
  EXPECT_TRUE(t.QuitAndJoin(5000));
  EXPECT_LT(krv::TickMs() - start, 2000u);
  EXPECT_EQ(t.GetState(), XThread::kStopped);
}

TEST(XThreadTest, DetachedThreadIsCountedUntilItEnds) {
  CEventEx release(true);
  {
    XThread t;
    t.StartProc("stuck", [&] { release.Wait(); });
    t.Quit();
    EXPECT_FALSE(t.Join(20));
    t.Detach();
    EXPECT_EQ(XThread::LiveDetachedThreads(), 1);
    release.Set();
    // the destructor waits for the thread: nothing it uses may disappear under it
  }
  EXPECT_EQ(XThread::LiveDetachedThreads(), 0);
}

TEST(XThreadTest, InterruptibleSleepReturnsOnQuit) {
  XThread t;
  std::atomic<bool> interrupted{false};
  t.StartProc("sleeper", [&] { interrupted = t.InterruptibleSleep(60000); });
  krv::SleepMs(10);
  t.Quit();
  EXPECT_TRUE(t.Join(5000));
  EXPECT_TRUE(interrupted.load());
}
