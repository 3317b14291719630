// Text output: the output thread's segments and scroll redraws as the virtual display decodes
// them, retries with back-off, ClearText against the item in hand, items that keep their
// window, Release and Close, and the marquee timers on an apartment.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "linedisplay/DisplayCommand.h"
#include "linedisplay/DisplayText.h"
#include "tools/vdisplay/DisplayScreen.h"

using namespace krvdisp;
using Clock = std::chrono::steady_clock;

namespace {

// A host whose writes reach a decoded display screen; writes can fail or block on demand.
class TextFixture : public ::testing::Test {
 protected:
  // The host's write callback logs every attempt's time and counts writers in progress, then waits
  // on cv while blocked is set. When failing is set it returns 0 without touching the screen,
  // which is a short write. Otherwise it feeds the decoded screen, keeps the bytes and notifies
  // again, so tests waiting on writing, attempts or writes wake up.
  void SetUp() override {
    TextHost host;
    host.write = [this](const uint8_t* d, uint32_t n) -> uint32_t {
      std::unique_lock<std::mutex> lock(m);
      attempts.push_back(Clock::now());
      ++writing;
      cv.notify_all();
      // The wait releases m, so a test can clear blocked while writing still reads 1, which marks
      // a segment as in hand.
      cv.wait(lock, [this] { return !blocked; });
      --writing;
      if (failing) return 0;
      screen.Feed(d, n, 0);
      writes.emplace_back(d, d + n);
      cv.notify_all();
      return n;
    };
    host.setBusy = [this](bool b) { busy = b; };
    host.log = [this](bool error, const std::string& line) {
      std::lock_guard<std::mutex> lock(m);
      logs.push_back((error ? "E " : "I ") + line);
    };
    text = std::make_unique<CDisplayText>(std::move(host));
    // Two rows of 20 columns, the same size as the decoded screen built with {2, 20}.
    ASSERT_TRUE(text->Open(2, 20));
  }
  // Blocked and failing are cleared and waiters woken before Close, so a write parked in the
  // callback can return.
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(m);
      blocked = false;
      failing = false;
    }
    cv.notify_all();
    text->Close();
  }
  // Splits the text against window 0's size and queues it on window 0. Row and column are
  // zero-based here, while the cursor command carries one-based values: Show at column 18 of row 0
  // becomes Cursor(19, 1).
  void Show(const std::string& s, int row, int column, int attribute = 0) {
    WindowPtr w = text->Find(0);
    text->Enqueue(SplitText(reinterpret_cast<const uint8_t*>(s.data()), s.size(), attribute, row, column, w->Rows(),
                            w->Columns()),
                  w);
  }
  bool WaitIdle(int ms = 10000) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
      if (text->IsIdle()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  // Cells holding 0x7F read back as '.', which is how the blank row after a scroll appears.
  std::string Row(int r) {
    std::lock_guard<std::mutex> lock(m);
    std::string s;
    for (int c = 0; c < screen.Columns(); ++c) {
      const uint8_t ch = screen.At(r, c).ch;
      s += ch == 0x7F ? '.' : static_cast<char>(ch);
    }
    return s;
  }
  // Log lines carry "E " or "I " from the log callback, so a prefix selects by severity and by
  // text.
  size_t Count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m);
    size_t n = 0;
    for (const auto& l : logs) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  std::mutex m;
  std::condition_variable cv;
  krv::vdisplay::DisplayScreen screen{2, 20};
  std::vector<std::vector<uint8_t>> writes;
  std::vector<Clock::time_point> attempts;
  std::vector<std::string> logs;
  bool failing = false;
  bool blocked = false;
  int writing = 0;
  std::atomic<bool> busy{false};
  std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(m); }
  std::unique_ptr<CDisplayText> text;
};

std::vector<uint8_t> Bytes(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<uint8_t> Str(const std::string& s) { return {s.begin(), s.end()}; }
// The byte sequences the tests expect from the output thread. Cursor takes the column first, then
// the row, both one-based.
const std::vector<uint8_t> kOverwrite = {0x1F, 0x01};
const std::vector<uint8_t> kHScroll = {0x1F, 0x03};
std::vector<uint8_t> Cursor(int x, int y) { return {0x1F, 0x24, uint8_t(x), uint8_t(y)}; }

}  // namespace

// 25 characters on a 20-column row give two segments, one per row. The first ends with kOverwrite
// because it fills its row. The cursor ends zero-based at row 1, column 5.
TEST_F(TextFixture, SegmentsOfTwentyFiveCharacters) {
  Show("ABCDEFGHIJKLMNOPQRSTUVWXY", 0, 0);
  ASSERT_TRUE(WaitIdle());
  auto lock = Lock();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], Bytes({Cursor(1, 1), Str("ABCDEFGHIJKLMNOPQRST"), kOverwrite}));
  EXPECT_EQ(writes[1], Bytes({Cursor(1, 2), Str("UVWXY")}));
  lock.unlock();
  const WindowProps p = text->Props();
  EXPECT_EQ(p.cursorRow, 1);
  EXPECT_EQ(p.cursorColumn, 5);
  EXPECT_EQ(Row(0), "ABCDEFGHIJKLMNOPQRST");
  EXPECT_EQ(Row(1), "UVWXY               ");
}

// 40 characters fill both rows and the last 5 force one scroll. writes[1] writes the final cell of
// row 2 after kHScroll. writes[2] redraws one line up. writes[3] carries "12345" onto the blank
// row.
TEST_F(TextFixture, FortyFiveCharactersScrollOnceAndKeepTheLastLineWhole) {
  const std::string a = "ABCDEFGHIJKLMNOPQRST", b = "abcdefghijklmnopqrst";
  Show(a + b + "12345", 0, 0);
  ASSERT_TRUE(WaitIdle());
  auto lock = Lock();
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[1], Bytes({Cursor(1, 2), Str("abcdefghijklmnopqrs"), kHScroll, Str("t"), kOverwrite}));
  // The redraw one line up: row 0 from the buffer's row 1, row 1 blank, the last cell in
  // horizontal scroll mode.
  EXPECT_EQ(writes[2], Bytes({Cursor(1, 1), Str(b), Cursor(1, 2), std::vector<uint8_t>(20, 0x7F), kHScroll,
                              kOverwrite}));
  lock.unlock();
  EXPECT_EQ(Row(0), b);
  EXPECT_EQ(Row(1), "12345...............");
  const WindowProps p = text->Props();
  EXPECT_EQ(p.cursorRow, 1);
  EXPECT_EQ(p.cursorColumn, 5);
}

TEST_F(TextFixture, ShortWritesBackOffAndLogOncePerOutageAndRecovery) {
  {
    auto lock = Lock();
    failing = true;
  }
  Show("HELLO", 0, 0);
  {
    auto lock = Lock();
    // Six attempts give the five gaps checked below.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [this] { return attempts.size() >= 6; }));
    // 10, 20, 40, 80, 160 ms between attempts (each sleep runs its full time unless woken).
    for (size_t i = 1; i < 6; ++i) {
      const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(attempts[i] - attempts[i - 1]).count();
      // Gap i must be at least 10 << (i-1) ms less 2 ms of slack, so 8 ms for the first gap and
      // 158 ms for the fifth.
      EXPECT_GE(gap, (10 << (i - 1)) - 2) << i;
    }
    failing = false;
  }
  ASSERT_TRUE(WaitIdle(20000));
  EXPECT_EQ(Row(0), "HELLO               ");
  // The whole outage yields exactly one error line, and the recovery exactly one info line.
  EXPECT_EQ(Count("E Text output:"), 1u);
  EXPECT_EQ(Count("I Text output: the display takes text again"), 1u);
}

// 200 characters split into many segments. The first is held inside write, so ClearQueue must not
// return until that write ends, and must drop every segment still queued.
TEST_F(TextFixture, ClearWaitsForTheItemInHandAndDropsTheRest) {
  {
    auto lock = Lock();
    blocked = true;
  }
  Show(std::string(200, 'X'), 0, 0);
  {
    auto lock = Lock();
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [this] { return writing == 1; }));
  }
  std::atomic<bool> cleared{false};
  size_t dropped = 0;
  std::thread clearer([&] {
    dropped = text->ClearQueue();
    cleared = true;
  });
  // 100 ms gives a ClearQueue that did not wait enough time to set cleared.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(cleared.load()) << "ClearText returned while a segment was still being written";
  {
    auto lock = Lock();
    blocked = false;
  }
  cv.notify_all();
  clearer.join();
  EXPECT_GT(dropped, 0u);
  const size_t after = [&] {
    auto lock = Lock();
    return writes.size();
  }();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto lock = Lock();
  EXPECT_EQ(writes.size(), after) << "text written after ClearText returned";
  // Only the segment that was in hand reached the display.
  EXPECT_EQ(after, 1u);
}

// Text is queued on window 0 while output is blocked. A new window is then created, made current
// and destroyed, and another is created. The queued item must still land in window 0: 'W' at its
// origin and its cursor at column 16, the length of "WINDOW ZERO TEXT". The current window keeps
// blank 0x7F cells and cursor column 0.
TEST_F(TextFixture, ItemsKeepTheirWindowWhenAnotherBecomesCurrentOrIsDestroyed) {
  {
    auto lock = Lock();
    blocked = true;
  }
  Show("WINDOW ZERO TEXT", 0, 0);
  const int n = text->Create(0, 0, 1, 20, 1, 40);
  EXPECT_EQ(text->CurrentNumber(), n);
  EXPECT_TRUE(text->DestroyCurrent());
  EXPECT_EQ(text->Create(0, 0, 1, 20, 1, 40), n + 1);  // numbers are not reused
  {
    auto lock = Lock();
    blocked = false;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitIdle());
  WindowPtr w0 = text->Find(0);
  {
    std::lock_guard<std::mutex> lock(w0->Mutex());
    EXPECT_EQ(w0->Char(0, 0), 'W');
    EXPECT_EQ(w0->props.cursorColumn, 16);
  }
  const WindowProps current = text->Props();
  EXPECT_EQ(current.cursorColumn, 0);  // the new window's cursor did not move
  WindowPtr w2 = text->Current();
  std::lock_guard<std::mutex> lock(w2->Mutex());
  EXPECT_EQ(w2->Char(0, 0), 0x7F);
}

TEST_F(TextFixture, ReleaseDropsPendingTextWithALogLine) {
  {
    auto lock = Lock();
    blocked = true;
  }
  Show(std::string(100, 'Y'), 0, 0);
  {
    auto lock = Lock();
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [this] { return writing == 1; }));
  }
  // Release runs on another thread so the test thread stays free to unblock the write in hand. The
  // test expects Release to report a nonzero count of dropped items.
  std::thread releaser([&] { EXPECT_GT(text->Release(), 0u); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    auto lock = Lock();
    blocked = false;
  }
  cv.notify_all();
  releaser.join();
  EXPECT_EQ(Count("I Release:"), 1u);
  EXPECT_TRUE(text->IsIdle());
}

// With an inter-character wait, every character is its own write. Starting at zero-based column
// 18, A goes to column 19. B fills column 20 and adds kOverwrite. C wraps to column 1 of row 2.
TEST_F(TextFixture, InterCharacterWaitWritesCharacterByCharacterAndCloseWakesItsSleep) {
  text->SetProps([](WindowProps& p) { p.interCharacterWait = 5; });
  Show("ABC", 0, 18);
  ASSERT_TRUE(WaitIdle());
  {
    auto lock = Lock();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0], Bytes({Cursor(19, 1), Str("A")}));
    EXPECT_EQ(writes[1], Bytes({Cursor(20, 1), Str("B"), kOverwrite}));
    EXPECT_EQ(writes[2], Bytes({Cursor(1, 2), Str("C")}));
  }
  // A 60-second wait between characters. Once the first character of "LONG WAIT" is written, Close
  // must end the sleep and return in under 5 s.
  text->SetProps([](WindowProps& p) { p.interCharacterWait = 60000; });
  Show("LONG WAIT", 0, 0);
  {
    auto lock = Lock();
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [this] { return writes.size() >= 4; }));
  }
  const auto start = Clock::now();
  text->Close();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 5000);
}

// ClearQueue during a 60-second inter-character sleep returns in under 5 s, and only the "S" of
// "SLOW" is ever written.
TEST_F(TextFixture, ClearWakesTheInterCharacterSleep) {
  text->SetProps([](WindowProps& p) { p.interCharacterWait = 60000; });
  Show("SLOW", 0, 0);
  {
    auto lock = Lock();
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [this] { return writes.size() >= 1; }));
  }
  const auto start = Clock::now();
  text->ClearQueue();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 5000);
  ASSERT_TRUE(WaitIdle());
  auto lock = Lock();
  EXPECT_EQ(writes.size(), 1u);
}

// Marquee timers on an apartment owned by the test's thread.
class MarqueeFixture : public TextFixture {
 protected:
  // The apartment exists before the base SetUp builds the text object, and is closed only after
  // the base TearDown has closed the text object.
  void SetUp() override {
    apartment = krv::Apartment::CreateForCurrentThread();
    TextFixture::SetUp();
  }
  void TearDown() override {
    TextFixture::TearDown();
    apartment->Close();
  }
  // Runs the apartment's pump on the test thread until n writes have been recorded or ms elapse.
  bool PumpUntilWrites(size_t n, uint32_t ms = 20000) {
    return apartment->PumpUntil(
        [&] {
          std::lock_guard<std::mutex> lock(m);
          return writes.size() >= n;
        },
        ms);
  }
  std::shared_ptr<krv::Apartment> apartment;
};

// The window shows 20 columns of a 40-column buffer. In a left walk, each frame brings one more
// character in from the right: frame 0 is 20 blanks, frame 5 is 15 blanks then "01234". After
// enabling again, the first new frame expected is 14 blanks then "012345".
TEST_F(MarqueeFixture, LeftWalkFramesStopOnDisableAndRestartOnEnable) {
  text->Create(0, 0, 1, 20, 1, 40);
  WindowPtr w = text->Current();
  const std::string s = "0123456789abcdefghijABCDEFGHIJklmnopqrst";
  text->Store(w, SplitText(reinterpret_cast<const uint8_t*>(s.data()), s.size(), 0, 0, 0, 1, 40));
  text->SetProps([](WindowProps& p) { p.marqueeUnitWait = 1; });  // runs at 10 ms
  text->SetEnabled(true);
  text->SetMarquee(kMarqueeLeft);
  ASSERT_TRUE(PumpUntilWrites(6));
  text->SetEnabled(false);
  size_t frames;
  {
    auto lock = Lock();
    frames = writes.size();
    EXPECT_EQ(writes[0], Bytes({Cursor(1, 1), std::vector<uint8_t>(20, 0x7F)}));
    EXPECT_EQ(writes[5], Bytes({Cursor(1, 1), std::vector<uint8_t>(15, 0x7F), Str("01234")}));
    // A MarqueeUnitWait of 1 ms runs at 10 ms.
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(attempts.back() - attempts.front()).count();
    // The mean spacing of attempts must reach 9 ms even though the unit wait is 1 ms.
    EXPECT_GE(span / static_cast<long>(attempts.size() - 1), 9);
  }
  // Pumping for 150 ms with a predicate that is never true gives any pending timer a chance to
  // fire; no frame may be written.
  apartment->PumpUntil([] { return false; }, 150);
  {
    auto lock = Lock();
    EXPECT_EQ(writes.size(), frames) << "frames while disabled";
  }
  text->SetEnabled(true);
  ASSERT_TRUE(PumpUntilWrites(frames + 2));
  auto lock = Lock();
  EXPECT_EQ(writes[frames], Bytes({Cursor(1, 1), std::vector<uint8_t>(14, 0x7F), Str("012345")}));
}

// With a 20-column buffer, one right round is 21 frames, steps 0 to 20. The gap between attempts
// 20 and 21 is the 300 ms repeat wait, less 5 ms of slack. After failing is set, pumping must keep
// producing attempts, up to 26, and each failed frame only adds an error log line. Setting
// kMarqueeNone then stops the marquee.
TEST_F(MarqueeFixture, RepeatPauseIsATimerAndFailedFramesOnlyLog) {
  text->Create(0, 0, 1, 20, 1, 20);
  WindowPtr w = text->Current();
  text->SetProps([](WindowProps& p) {
    p.marqueeUnitWait = 10;
    p.marqueeRepeatWait = 300;
  });
  text->SetEnabled(true);
  text->SetMarquee(kMarqueeRight);
  ASSERT_TRUE(PumpUntilWrites(22));  // one round is 21 frames (steps 0..20)
  {
    auto lock = Lock();
    const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(attempts[21] - attempts[20]).count();
    EXPECT_GE(pause, 295);
    failing = true;
  }
  ASSERT_TRUE(apartment->PumpUntil(
      [&] {
        std::lock_guard<std::mutex> lock(m);
        return attempts.size() >= 26;
      },
      20000));
  EXPECT_GE(Count("E MarqueeStep:"), 1u);
  text->SetMarquee(kMarqueeNone);
  EXPECT_FALSE(text->MarqueeRunning());
}
