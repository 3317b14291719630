// An apartment pumped by another event loop through its wake hook: the loop below stands in for
// a GUI toolkit's (it sleeps until the hook or its own timer wakes it, then calls PumpReady).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Apartment.h"

using krv::Apartment;

namespace {

constexpr uint32_t kGenerousMs = 20000;

// A minimal event loop of its own: a queue of loop events, a one-shot timer, nested runs.
class FakeEventLoop {
 public:
  // The hook: may run on any thread; only queues a loop event.
  void Schedule() {
    {
      std::lock_guard<std::mutex> g(m_mutex);
      ++m_wakes;
      m_pumpWanted = true;
    }
    m_cv.notify_all();
  }
  void Quit(int depth) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_quitDepth = depth;
    m_cv.notify_all();
  }
  // Runs until Quit(depth of this run) or the time-out; returns false on time-out.
  bool Run(Apartment& apt, uint32_t timeoutMs) {
    int depth = ++m_depth;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool ok = false;
    for (;;) {
      {
        std::unique_lock<std::mutex> l(m_mutex);
        auto until = deadline;
        if (m_timerArmed && m_timerDue < until) until = m_timerDue;
        m_cv.wait_until(l, until, [&] {
          return m_pumpWanted || m_quitDepth == depth || std::chrono::steady_clock::now() >= until;
        });
        if (m_quitDepth == depth) {
          m_quitDepth = 0;
          ok = true;
          break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        bool timerFired = m_timerArmed && std::chrono::steady_clock::now() >= m_timerDue;
        if (!m_pumpWanted && !timerFired) continue;
        m_pumpWanted = false;
        m_timerArmed = false;
      }
      ++m_pumps;
      uint32_t next = apt.PumpReady();
      std::lock_guard<std::mutex> g(m_mutex);
      if (next != krv::kInfinite) {
        m_timerArmed = true;
        m_timerDue = std::chrono::steady_clock::now() + std::chrono::milliseconds(next);
      }
    }
    --m_depth;
    return ok;
  }
  int Depth() const { return m_depth; }
  int Pumps() const { return m_pumps; }
  int Wakes() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_wakes;
  }

 private:
  std::mutex m_mutex;  // guards everything below but the loop-thread counters
  std::condition_variable m_cv;
  bool m_pumpWanted = false;
  bool m_timerArmed = false;
  std::chrono::steady_clock::time_point m_timerDue;
  int m_quitDepth = 0;
  int m_wakes = 0;
  int m_depth = 0;  // loop thread only
  int m_pumps = 0;  // loop thread only
};

// Runs body on a fresh thread that owns an apartment pumped by a FakeEventLoop.
template <class F>
void OnHookedApartment(F body) {
  std::thread t([&] {
    auto apt = Apartment::CreateForCurrentThread();
    FakeEventLoop loop;
    apt->SetWakeHook([&loop] { loop.Schedule(); });
    body(*apt, loop);
    apt->SetWakeHook(nullptr);
    apt->Close();
  });
  t.join();
}

}  // namespace

TEST(ApartmentWakeHookTest, PostsFromOtherThreadsRunThroughTheLoopInOrder) {
  OnHookedApartment([](Apartment& apt, FakeEventLoop& loop) {
    std::vector<int> seen;
    std::thread poster([&] {
      for (int i = 0; i < 50; ++i) apt.Post([&seen, i] { seen.push_back(i); });
      apt.Post([&loop] { loop.Quit(1); });
    });
    EXPECT_TRUE(loop.Run(apt, kGenerousMs));
    poster.join();
    ASSERT_EQ(seen.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
  });
}

TEST(ApartmentWakeHookTest, InvokeFromAnotherThreadCompletesWhileTheLoopSleeps) {
  OnHookedApartment([](Apartment& apt, FakeEventLoop& loop) {
    std::thread::id ranOn;
    std::thread caller([&] {
      int r = apt.Invoke([&] {
        ranOn = std::this_thread::get_id();
        return 42;
      });
      EXPECT_EQ(r, 42);
      apt.Post([&loop] { loop.Quit(1); });
    });
    EXPECT_TRUE(loop.Run(apt, kGenerousMs));
    caller.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
  });
}

TEST(ApartmentWakeHookTest, TimersFireThroughTheLoopTimerWithoutPolling) {
  OnHookedApartment([](Apartment& apt, FakeEventLoop& loop) {
    int ticks = 0;
    krv::WindowHandle w = apt.CreateWindow([&](uint32_t msg, uintptr_t id, intptr_t) {
      if (msg != krv::kWmTimer) return;
      if (++ticks == 5) loop.Quit(1);
    });
    ASSERT_TRUE(Apartment::SetTimer(w, 7, 40));
    EXPECT_TRUE(loop.Run(apt, kGenerousMs));
    EXPECT_EQ(ticks, 5);
    // A polling loop would have pumped every few milliseconds for 200 ms; a hooked one pumps
    // about once per tick (plus the wakes of the set-up).
    EXPECT_LE(loop.Pumps(), 5 + loop.Wakes() + 2);
    Apartment::KillTimer(w, 7);
    Apartment::DestroyWindow(w);
  });
}

TEST(ApartmentWakeHookTest, NestedLoopOfAHandlerKeepsPumpingTheApartment) {
  OnHookedApartment([](Apartment& apt, FakeEventLoop& loop) {
    bool innerRan = false;
    bool nestedEnded = false;
    // The handler opens a "modal dialog": a nested run of the same loop. Work posted by another
    // thread meanwhile must still reach the apartment.
    apt.Post([&] {
      std::thread other([&] {
        apt.Post([&] { innerRan = true; });
        apt.Post([&loop] { loop.Quit(2); });
      });
      EXPECT_EQ(loop.Depth(), 1);
      nestedEnded = loop.Run(apt, kGenerousMs);
      other.join();
      loop.Quit(1);
    });
    EXPECT_TRUE(loop.Run(apt, kGenerousMs));
    EXPECT_TRUE(nestedEnded);
    EXPECT_TRUE(innerRan);
  });
}

TEST(ApartmentWakeHookTest, SettingTheHookWakesTheLoopForWorkAlreadyQueued) {
  std::thread t([] {
    auto apt = Apartment::CreateForCurrentThread();
    bool ran = false;
    apt->Post([&] { ran = true; });
    FakeEventLoop loop;
    apt->SetWakeHook([&loop] { loop.Schedule(); });
    apt->Post([&loop] { loop.Quit(1); });
    EXPECT_TRUE(loop.Run(*apt, kGenerousMs));
    EXPECT_TRUE(ran);
    apt->SetWakeHook(nullptr);
    apt->Close();
  });
  t.join();
}

TEST(ApartmentWakeHookTest, PumpReadyOffTheOwnerThreadHandlesNothing) {
  OnHookedApartment([](Apartment& apt, FakeEventLoop&) {
    bool ran = false;
    apt.Post([&] { ran = true; });
    std::thread other([&] { EXPECT_EQ(apt.PumpReady(), krv::kInfinite); });
    other.join();
    EXPECT_FALSE(ran);
    EXPECT_EQ(apt.PumpReady(), krv::kInfinite);
    EXPECT_TRUE(ran);
  });
}
