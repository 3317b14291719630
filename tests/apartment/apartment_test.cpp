#include <dlfcn.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Apartment.h"
#include "platform/Sync.h"

using krv::Apartment;
using krv::WindowHandle;

namespace {

// Runs body on a fresh thread that owns its own apartment, and waits for it.
template <class F>
void OnApartmentThread(F body) {
  std::thread t([&] {
    auto apt = Apartment::CreateForCurrentThread();
    body(*apt);
    apt->Close();
  });
  t.join();
}

struct Seen {
  int poster;
  int seq;
  std::thread::id thread;
};

}  // namespace

TEST(ApartmentTest, MessagesPostedFromSeveralThreadsRunOnOwnerInPostingOrder) {
  constexpr int kPosters = 4, kEach = 500;
  OnApartmentThread([&](Apartment& apt) {
    std::vector<Seen> seen;  // touched on the owner thread only
    WindowHandle w = apt.CreateWindow([&](uint32_t msg, uintptr_t wp, intptr_t lp) {
      seen.push_back({static_cast<int>(wp), static_cast<int>(lp), std::this_thread::get_id()});
    });
    ASSERT_NE(w, 0u);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
      posters.emplace_back([w, p] {
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(Apartment::PostMessage(w, krv::kWmCommand, p, i));
      });
    EXPECT_TRUE(apt.PumpUntil([&] { return seen.size() == kPosters * kEach; }, 20000));
    for (auto& t : posters) t.join();
    std::map<int, int> next;
    for (const Seen& s : seen) {
      EXPECT_EQ(s.thread, std::this_thread::get_id());
      EXPECT_EQ(s.seq, next[s.poster]++) << "poster " << s.poster;
    }
    EXPECT_TRUE(Apartment::DestroyWindow(w));
  });
}

TEST(ApartmentTest, DefaultApartmentRunsPostsOnItsOwnThreadInOrder) {
  auto apt = Apartment::Default();
  ASSERT_TRUE(apt);
  EXPECT_EQ(apt, Apartment::Default());
  EXPECT_FALSE(apt->IsOwnerThread());
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  CEventEx done(true, false);
  for (int i = 0; i < 100; ++i)
    EXPECT_TRUE(apt->Post([&, i] {
      std::lock_guard<std::mutex> g(m);
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
      if (i == 99) done.Set();
    }));
  ASSERT_TRUE(done.Wait(10000));
  std::thread::id owner = apt->Invoke([] { return std::this_thread::get_id(); });
  std::lock_guard<std::mutex> g(m);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(order[i], i);
    EXPECT_EQ(threads[i], owner);
  }
  EXPECT_NE(owner, std::this_thread::get_id());
}

TEST(ApartmentTest, InvokeFromAnotherThreadRunsOnOwnerAndReturnsResult) {
  auto apt = Apartment::Default();
  auto [value, onOwner, current] = apt->Invoke([&] {
    return std::make_tuple(42, apt->IsOwnerThread(), Apartment::Current() == apt);
  });
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(onOwner);
  EXPECT_TRUE(current);
  std::string s = apt->Invoke([] { return std::string("text"); });
  EXPECT_EQ(s, "text");
  int calls = 0;
  apt->Invoke([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(ApartmentTest, InvokeOnOwnerThreadRunsDirectly) {
  OnApartmentThread([](Apartment& apt) {
    std::thread::id ran;
    apt.Invoke([&] { ran = std::this_thread::get_id(); });  // nobody pumps: must run directly
    EXPECT_EQ(ran, std::this_thread::get_id());
  });
  auto def = Apartment::Default();
  int depth = def->Invoke([&] { return def->Invoke([&] { return def->Invoke([] { return 3; }); }); });
  EXPECT_EQ(depth, 3);
}

TEST(ApartmentTest, InvokeRethrowsTheCallsException) {
  auto apt = Apartment::Default();
  EXPECT_THROW(apt->Invoke([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_EQ(apt->Invoke([] { return 1; }), 1);  // the apartment survives
}

TEST(ApartmentTest, InvokeReachesAnOwnerInsideAPumpingWait) {
  // The owner runs a call that waits, pumping, for a second call from another thread.
  auto apt = Apartment::Default();
  CEventEx secondRan(true, false);
  std::atomic<bool> waiting{false};
  std::thread other([&] {
    while (!waiting.load()) krv::SleepMs(1);
    apt->Invoke([&] { secondRan.Set(); });
  });
  bool ok = apt->Invoke([&] {
    waiting = true;
    return apt->PumpUntil(secondRan, 10000);
  });
  other.join();
  EXPECT_TRUE(ok);
}

TEST(ApartmentTest, HandlerMayCallBackIntoItsApartmentReentrantly) {
  // An event handler calls the object again (Invoke from the owner: direct) and waits,
  // pumping, for a later message whose handler changes the object.
  OnApartmentThread([](Apartment& apt) {
    int state = 0;  // owner thread only
    std::vector<int> log;
    WindowHandle w = 0;
    w = apt.CreateWindow([&](uint32_t msg, uintptr_t wp, intptr_t) {
      if (wp == 1) {
        log.push_back(1);
        apt.Invoke([&] { state = 10; });
        std::thread([w] { Apartment::PostMessage(w, krv::kWmCommand, 2, 0); }).join();
        EXPECT_TRUE(apt.PumpUntil([&] { return state == 20; }, 10000));
        log.push_back(3);
      } else {
        log.push_back(2);
        EXPECT_EQ(state, 10);
        state = 20;
      }
    });
    Apartment::PostMessage(w, krv::kWmCommand, 1, 0);
    EXPECT_TRUE(apt.Pump(1000));
    EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
    Apartment::DestroyWindow(w);
  });
}

TEST(ApartmentTest, ApartmentsCallingEachOtherDoNotDeadlock) {
  OnApartmentThread([](Apartment& apt) {
    auto def = Apartment::Default();
    std::shared_ptr<Apartment> self = Apartment::Current();
    // default → back into this thread's apartment while this thread waits in Invoke.
    int r = def->Invoke([&] { return self->Invoke([&] { return self->IsOwnerThread() ? 7 : -1; }); });
    EXPECT_EQ(r, 7);
  });
}

TEST(ApartmentTest, PumpWithTimeoutReturnsWhenNothingArrives) {
  OnApartmentThread([](Apartment& apt) {
    EXPECT_FALSE(apt.Pump(0));
    EXPECT_FALSE(apt.Pump(30));
    EXPECT_TRUE(apt.Post([] {}));
    EXPECT_TRUE(apt.Pump(30));
    EXPECT_FALSE(apt.PumpUntil([] { return false; }, 20));
  });
}

TEST(ApartmentTest, PumpOnAnotherThreadDoesNotRunHandlers) {
  auto apt = Apartment::Default();
  EXPECT_FALSE(apt->Pump(0));
}

TEST(ApartmentTest, PumpingWaitRunsHandlersUntilTheEvent) {
  OnApartmentThread([](Apartment& apt) {
    CEventEx delivered(false, false);
    std::thread::id handledOn;
    WindowHandle w = apt.CreateWindow([&](uint32_t, uintptr_t, intptr_t) {
      handledOn = std::this_thread::get_id();
      delivered.Set();
    });
    std::thread poster([w] {
      krv::SleepMs(10);
      Apartment::PostMessage(w, krv::kWmCommand, 0xFFFF, 0);
    });
    EXPECT_TRUE(apt.PumpUntil(delivered, 10000));
    poster.join();
    EXPECT_EQ(handledOn, std::this_thread::get_id());
    EXPECT_FALSE(delivered.IsSet());  // the auto-reset event was consumed by the wait
    Apartment::DestroyWindow(w);
  });
}

TEST(ApartmentTest, WaitPumpingWithoutApartmentJustWaits) {
  std::atomic<bool> flag{false};
  std::thread t([&] {
    EXPECT_FALSE(Apartment::Current());
    EXPECT_TRUE(Apartment::WaitPumping([&] { return flag.load(); }, 10000));
  });
  flag = true;
  t.join();
}

TEST(ApartmentTest, TimersFireOnOwnerAndStopOnKillTimer) {
  OnApartmentThread([](Apartment& apt) {
    std::map<uintptr_t, int> ticks;
    bool wrongThread = false;
    auto owner = std::this_thread::get_id();
    WindowHandle w = apt.CreateWindow([&](uint32_t msg, uintptr_t wp, intptr_t) {
      if (msg != krv::kWmTimer) return;
      ++ticks[wp];
      if (std::this_thread::get_id() != owner) wrongThread = true;
    });
    ASSERT_TRUE(Apartment::SetTimer(w, 1, 5));
    ASSERT_TRUE(Apartment::SetTimer(w, 2, 5));
    EXPECT_TRUE(apt.PumpUntil([&] { return ticks[1] >= 3 && ticks[2] >= 3; }, 10000));
    EXPECT_TRUE(Apartment::KillTimer(w, 1));
    EXPECT_FALSE(Apartment::KillTimer(w, 1));
    int stopped = ticks[1];
    int other = ticks[2];
    EXPECT_TRUE(apt.PumpUntil([&] { return ticks[2] >= other + 3; }, 10000));
    EXPECT_EQ(ticks[1], stopped);
    EXPECT_FALSE(wrongThread);
    Apartment::DestroyWindow(w);
    EXPECT_FALSE(Apartment::KillTimer(w, 2));  // destroying the window ended its timers
  });
}

TEST(ApartmentTest, TimerTicksDoNotPileUpWhileNobodyPumps) {
  OnApartmentThread([](Apartment& apt) {
    int ticks = 0;
    WindowHandle w = apt.CreateWindow([&](uint32_t msg, uintptr_t, intptr_t) { ++ticks; });
    ASSERT_TRUE(Apartment::SetTimer(w, 7, 1));
    krv::SleepMs(50);
    apt.Pump(0);
    EXPECT_EQ(ticks, 1);
    Apartment::DestroyWindow(w);
  });
}

TEST(ApartmentTest, DestroyedWindowDropsPendingMessages) {
  OnApartmentThread([](Apartment& apt) {
    int handled = 0, otherHandled = 0;
    WindowHandle w = apt.CreateWindow([&](uint32_t, uintptr_t, intptr_t) { ++handled; });
    WindowHandle other = apt.CreateWindow([&](uint32_t, uintptr_t, intptr_t) { ++otherHandled; });
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(Apartment::PostMessage(w, krv::kWmCommand, i, 0));
      EXPECT_TRUE(Apartment::PostMessage(other, krv::kWmCommand, i, 0));
    }
    EXPECT_TRUE(Apartment::SetTimer(w, 1, 1));
    EXPECT_TRUE(Apartment::DestroyWindow(w));
    EXPECT_FALSE(Apartment::IsWindow(w));
    EXPECT_FALSE(Apartment::DestroyWindow(w));
    EXPECT_FALSE(Apartment::PostMessage(w, krv::kWmCommand, 9, 0));  // harmless
    EXPECT_FALSE(Apartment::SetTimer(w, 1, 1));
    krv::SleepMs(5);
    while (apt.Pump(20)) {
    }
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(otherHandled, 5);
    Apartment::DestroyWindow(other);
  });
}

TEST(ApartmentTest, DestroyWindowFromAnotherThreadWaitsForTheOwner) {
  auto apt = Apartment::Default();
  std::atomic<int> handled{0};
  WindowHandle w = apt->CreateWindow([&](uint32_t, uintptr_t, intptr_t) { ++handled; });
  EXPECT_EQ(Apartment::WindowApartment(w), apt);
  EXPECT_TRUE(Apartment::PostMessage(w, krv::kWmCommand, 1, 0));
  EXPECT_TRUE(Apartment::DestroyWindow(w));
  int after = handled.load();
  apt->Invoke([] {});  // everything queued before has been handled or dropped
  EXPECT_EQ(handled.load(), after);
  EXPECT_LE(after, 1);
}

TEST(ApartmentTest, ClosedApartmentRefusesPostsAndRunsInvokeOnCaller) {
  std::shared_ptr<Apartment> apt;
  WindowHandle w = 0;
  std::thread t([&] {
    apt = Apartment::CreateForCurrentThread();
    EXPECT_EQ(Apartment::Current(), apt);
    EXPECT_EQ(Apartment::CreateForCurrentThread(), apt);
    w = apt->CreateWindow([](uint32_t, uintptr_t, intptr_t) {});
  });
  t.join();  // the thread ended: its apartment is closed
  EXPECT_TRUE(apt->IsClosed());
  EXPECT_FALSE(apt->Post([] {}));
  EXPECT_FALSE(Apartment::PostMessage(w, krv::kWmCommand, 0, 0));
  EXPECT_FALSE(Apartment::IsWindow(w));
  EXPECT_EQ(apt->Invoke([] { return std::this_thread::get_id(); }), std::this_thread::get_id());
  EXPECT_FALSE(apt->Close());  // not the owner
}

TEST(ApartmentTest, CallsWaitingWhenTheOwnerClosesStillRunOnTheOwner) {
  std::shared_ptr<Apartment> apt;
  CEventEx ready(true, false);
  std::thread::id ownerId;
  std::thread owner([&] {
    apt = Apartment::CreateForCurrentThread();
    ownerId = std::this_thread::get_id();
    ready.Set();
    while (apt->PendingCount() == 0) krv::SleepMs(1);
    apt->Close();
  });
  ready.Wait(10000);
  std::thread::id ranOn;
  std::thread caller([&] { apt->Invoke([&] { ranOn = std::this_thread::get_id(); }); });
  caller.join();
  owner.join();
  EXPECT_EQ(ranOn, ownerId);
}

TEST(ApartmentTest, LoadedModulesShareTheProcessApartments) {
  OnApartmentThread([](Apartment& apt) {
    std::vector<std::pair<uintptr_t, intptr_t>> got;
    WindowHandle w = apt.CreateWindow([&](uint32_t, uintptr_t wp, intptr_t lp) { got.emplace_back(wp, lp); });
    void* lib = dlopen(KRV_APARTMENT_PROBE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(lib) << dlerror();
    using Probe = int (*)(const void*, const void*, WindowHandle);
    auto probe = reinterpret_cast<Probe>(dlsym(lib, "krv_apartment_probe"));
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe(Apartment::Current().get(), Apartment::Default().get(), w), 7);
    EXPECT_TRUE(apt.PumpUntil([&] { return !got.empty(); }, 5000));
    EXPECT_EQ(got, (std::vector<std::pair<uintptr_t, intptr_t>>{{1124, 2001}}));
    Apartment::DestroyWindow(w);
    dlclose(lib);
  });
}

TEST(ApartmentExitTest, ProcessExitStopsTheDefaultApartmentCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto apt = Apartment::Default();
        WindowHandle w = apt->CreateWindow([](uint32_t, uintptr_t, intptr_t) {});
        Apartment::SetTimer(w, 1, 1);
        for (int i = 0; i < 100; ++i) apt->Post([] { krv::SleepMs(1); });
        std::exit(3);  // pending work is dropped, the thread is joined
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_EXIT(
      {
        Apartment::Default()->Invoke([] { std::exit(4); });  // exit from the apartment's own thread
      },
      ::testing::ExitedWithCode(4), "");
}
