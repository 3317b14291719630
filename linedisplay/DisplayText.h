// DisplayText.h — the line display's windows, text output and marquee: the window list and the
// current window, the text queue and the output thread that writes window-0 text segment by
// segment, redraws (scrolling, frames) and the marquee timers.
//
// CLineDisplay owns one CDisplayText and hands it what belongs to the service object through a
// TextHost: the write path to the device, the pending code table / international set and blink
// commands, the OPOS State and the log.
//
// Threading:
//   - The application's thread (the control object's apartment) calls every public member.
//   - The output thread (started by Open, stopped by Close) takes items off the text queue and
//     writes them; every item carries the window it belongs to, so a window switch or
//     destroyWindow on the application's thread never redirects or frees what it writes.
//   - Marquee frames run on the apartment thread of the opener (a hidden window's timers), the
//     same thread as every entry point, so they never overlap one. The repeat pause at the end
//     of a round is a one-shot timer: the thread is never put to sleep.
// Locks: m_queueMutex guards the text queue, the clear-requested and busy flags and the State
// update that follows a queue change; m_windowsMutex guards the window list and the current
// window. Order: m_windowsMutex, then m_queueMutex, then a window's own mutex. TextHost
// callbacks (write, State) are never called under m_windowsMutex; State is set under
// m_queueMutex (it takes the event-list mutex, which never waits for the queue).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "linedisplay/DisplayWindow.h"
#include "platform/Apartment.h"

class CDisplayCommand;

namespace krvdisp {

struct TextHost {
  // Writes bytes to the display; returns the bytes written (a difference is a short write).
  std::function<uint32_t(const uint8_t* data, uint32_t length)> write;
  // Appends the pending code table and international set (and clears them).
  std::function<void(CDisplayCommand& builder)> applyPendingCharset;
  // Appends the blink command for a text attribute.
  std::function<void(CDisplayCommand& builder, int attribute)> appendBlink;
  // OPOS State: busy while text is queued, idle otherwise.
  std::function<void(bool busy)> setBusy;
  // One log line (error level when error is set).
  std::function<void(bool error, const std::string& line)> log;
};

// Moves a window's cursor over queued items as the output thread leaves it: behind the last
// text, or to the start of the next line when that text ended in the last column.
void AdvanceCursor(WindowProps& props, const TextItems& items, int columns);

class CDisplayText {
 public:
  // The shortest marquee period; shorter MarqueeUnitWait values run at this one.
  static constexpr uint32_t kMinMarqueePeriodMs = 10;
  // Back-off of a failing output: from 10 ms, doubled, up to 1 s.
  static constexpr uint32_t kRetryFirstMs = 10;
  static constexpr uint32_t kRetryMaxMs = 1000;
  // How long ClearText and Release wait for the item the output thread is writing.
  static constexpr uint32_t kInHandWaitMs = 10000;

  explicit CDisplayText(TextHost host);
  ~CDisplayText();
  CDisplayText(const CDisplayText&) = delete;
  CDisplayText& operator=(const CDisplayText&) = delete;

  // --- lifecycle ------------------------------------------------------------------------------
  // Creates window 0 (deviceRows × deviceColumns) and the output thread. The marquee timers run
  // on timerWindow (whose owner routes its timer messages to OnTimer), or, when it is 0, on a
  // window of its own on the calling thread's apartment. False when there is no timer window.
  bool Open(int deviceRows, int deviceColumns, krv::WindowHandle timerWindow = 0);
  // Empties the queue, stops the output thread (waiting up to waitMs), stops every marquee and
  // frees every window.
  void Close(uint32_t waitMs = 2000);
  bool IsOpen() const { return m_bOpen; }
  // Drops the text still queued (waiting for the item in hand) and logs how much; stops the
  // marquee timers. Returns the number of items dropped.
  size_t Release();
  // Enabled: the timers of the running marquees start (again). Disabled: they stop.
  void SetEnabled(bool enabled);

  // --- windows --------------------------------------------------------------------------------
  WindowPtr Current() const;
  int CurrentNumber() const;
  size_t WindowCount() const;
  WindowPtr Find(int number) const;
  // Makes the window current; false when no window has that number.
  bool Select(int number);
  // A new window (geometry checked by the caller) becomes current; returns its number.
  int Create(int vpRow, int vpColumn, int vpHeight, int vpWidth, int rows, int columns);
  // Removes the current window (not window 0) and makes window 0 current. False on window 0.
  bool DestroyCurrent();

  // Properties of the current window (under its mutex).
  WindowProps Props() const;
  void SetProps(const std::function<void(WindowProps&)>& change);

  // --- text -----------------------------------------------------------------------------------
  // Queues window-0 items for the output thread (they keep the window they are given). The
  // window's cursor moves at once to where the output will leave it (CursorUpdate).
  void Enqueue(TextItems items, const WindowPtr& window);
  // Empties the queue, makes the output thread drop the item it holds and waits until it has
  // let go of it (so nothing of the old text reaches the display after this returns).
  // Returns the number of queued items dropped.
  size_t ClearQueue();
  size_t QueuedCount() const;
  bool IsIdle() const;

  // Stores items in a window's buffer and moves its cursor (CursorUpdate).
  void Store(const WindowPtr& window, const TextItems& items);
  // ScrollBuffer + the redraw of the viewport, into builder (RenderWindow).
  void Render(CDisplayCommand& builder, CDisplayWindow& window, int direction, bool scroll = true);
  // Builds and writes one frame of a window (MarqueeStep); true when it was written whole.
  bool WriteFrame(const WindowPtr& window, int marqueeType);

  // --- marquee --------------------------------------------------------------------------------
  // Starts (types 1..4) or stops (0, 5) the marquee of the current window.
  void SetMarquee(int type);
  // True while some window runs a marquee.
  bool MarqueeRunning() const;
  // The marquee step of a timer tick (public for tests that step frames by hand).
  void MarqueeStep(int number);
  // A timer message of the timer window.
  void OnTimer(uintptr_t id);

 private:
  void ThreadProc();
  // Handles one item; false when it went back to the queue (short write).
  bool WriteItem(CTextItem& item);
  void UpdateStateLocked();
  // Sleeps up to ms; wakes at once for Close and ClearText. True when woken.
  bool Sleep(uint32_t ms);
  void OutputFailed(uint32_t written, uint32_t length);
  void OutputSucceeded();
  void StartTimer(const CDisplayWindow& window);
  void StopTimers(const CDisplayWindow& window);
  void Log(bool error, const std::string& line) const;

  TextHost m_host;

  mutable std::mutex m_windowsMutex;  // guards m_windows, m_current, m_nCounter
  std::vector<WindowPtr> m_windows;   // creation order, window 0 first
  WindowPtr m_current;
  int m_nCounter = 0;

  mutable std::mutex m_queueMutex;  // guards the members up to m_cv
  std::deque<CTextItem> m_queue;
  bool m_bClearRequested = false;
  bool m_bBusy = false;       // the output thread holds an item
  bool m_bStop = true;
  uint64_t m_nWakeCount = 0;  // bumped by ClearQueue and Close: ends the thread's sleeps
  std::condition_variable m_cv;

  std::atomic<bool> m_bOpen{false};
  std::thread m_thread;
  // Back-off of failed writes (output thread only).
  uint32_t m_nRetryMs = kRetryFirstMs;
  bool m_bOutage = false;

  // Marquee timers (apartment thread).
  krv::WindowHandle m_timerWindow = 0;
  bool m_bOwnTimerWindow = false;
  std::atomic<bool> m_bEnabled{false};
};

}  // namespace krvdisp
