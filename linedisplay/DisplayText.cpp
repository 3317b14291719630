// DisplayText.cpp — windows, the text queue and its output thread, redraws and marquee timers.
#include "linedisplay/DisplayText.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "linedisplay/DisplayCommand.h"

namespace krvdisp {

namespace {
// Timer ids: the window number for the marquee's frames, with this bit for its repeat pause.
constexpr uintptr_t kRepeatTimerBit = uintptr_t{1} << 30;

// Formats one or two longs into a 160-byte buffer; snprintf cuts longer output short. b defaults
// to 0, and formats with a single %ld ignore it.
std::string Format(const char* fmt, long a, long b = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}
}  // namespace

// Only stores the host callbacks; no window, thread or timer exists until Open.
CDisplayText::CDisplayText(TextHost host) : m_host(std::move(host)) {}

// Close returns at once when the object is not open; otherwise the infinite wait means the output
// thread is joined before any member is destroyed.
CDisplayText::~CDisplayText() { Close(krv::kInfinite); }

// Every TextHost callback is optional and checked before use; without a log callback the line is
// dropped.
void CDisplayText::Log(bool error, const std::string& line) const {
  if (m_host.log) m_host.log(error, line);
}

// --- lifecycle -----------------------------------------------------------------------------------

bool CDisplayText::Open(int deviceRows, int deviceColumns, krv::WindowHandle timerWindow) {
  // A second Open keeps the windows, queue and thread it already has and reports success.
  if (m_bOpen) return true;
  // Without a caller's window, one is made on the current (or default) apartment; Close destroys
  // only a window made here, never one passed in.
  m_bOwnTimerWindow = timerWindow == 0;
  m_timerWindow = timerWindow;
  if (m_bOwnTimerWindow) {
    // The lambda captures this and forwards only timer messages, with the timer id in wParam, to
    // OnTimer.
    m_timerWindow = krv::Apartment::CurrentOrDefault()->CreateWindow([this](uint32_t msg, uintptr_t wParam, intptr_t) {
      if (msg == krv::kWmTimer) OnTimer(wParam);
    });
  }
  // A failed window creation returns before window 0 or the thread exist, so m_bOpen stays false.
  if (m_timerWindow == 0) return false;
  {
    std::lock_guard<std::mutex> lock(m_windowsMutex);
    m_windows.clear();
    // Window 0 is number 0, with its viewport at row 0, column 0 covering the whole device and a
    // buffer of the same size. m_nCounter is never reset, so numbers of created windows keep
    // rising across Close and Open.
    auto window0 = std::make_shared<CDisplayWindow>(0, 0, 0, deviceRows, deviceColumns, deviceRows, deviceColumns);
    m_windows.push_back(window0);
    m_current = window0;
  }
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_queue.clear();
    // m_bStop is true from construction and after Close; it must be false before the thread starts
    // or ThreadProc would leave at once.
    m_bStop = false;
    m_bClearRequested = false;
    m_bBusy = false;
  }
  // These are set without a lock because the output thread, their only other user, is not running
  // yet. Marquee timers stay off until SetEnabled(true).
  m_nRetryMs = kRetryFirstMs;
  m_bOutage = false;
  m_bEnabled = false;
  m_thread = std::thread([this] { ThreadProc(); });
  m_bOpen = true;
  return true;
}

void CDisplayText::Close(uint32_t waitMs) {
  // The exchange lets only one caller run the shutdown, so the destructor after an explicit Close
  // does nothing.
  if (!m_bOpen.exchange(false)) return;
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_bStop = true;
    // m_bStop ends ThreadProc's wait and stops putBack from re-queueing. m_bClearRequested makes
    // WriteItem drop the item in hand. The wake count ends a Sleep already in progress.
    m_bClearRequested = true;
    m_queue.clear();
    ++m_nWakeCount;
    UpdateStateLocked();
  }
  m_cv.notify_all();
  if (m_thread.joinable()) {
    // The thread leaves at once unless a write to the device blocks it; it only uses this
    // object and the windows of its items, so a late end is waited for here.
    std::unique_lock<std::mutex> lock(m_queueMutex);
    // The predicate is met when ThreadProc clears m_bBusy and notifies. A timeout only logs, and
    // join below still waits for the thread.
    if (!m_cv.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return !m_bBusy; }))
      Log(true, "Close: the text output thread is still writing; waiting for it");
    lock.unlock();
    m_thread.join();
  }
  // The list is swapped out under the lock, and the timers are killed after the lock is released.
  // The queue is already empty and the thread joined, so only WindowPtr copies the caller holds
  // keep windows alive.
  std::vector<WindowPtr> windows;
  {
    std::lock_guard<std::mutex> lock(m_windowsMutex);
    windows.swap(m_windows);
    m_current.reset();
  }
  for (const WindowPtr& w : windows) StopTimers(*w);
  if (m_timerWindow != 0 && m_bOwnTimerWindow) krv::Apartment::DestroyWindow(m_timerWindow);
  m_timerWindow = 0;
  m_bEnabled = false;
}

size_t CDisplayText::Release() {
  // ClearQueue waits up to kInHandWaitMs for the item in hand. SetEnabled(false) then stops the
  // timers but keeps each window's marquee step, so SetEnabled(true) resumes them.
  const size_t dropped = ClearQueue();
  if (dropped > 0) Log(false, Format("Release: %ld text item(s) not yet written were dropped", static_cast<long>(dropped)));
  SetEnabled(false);
  return dropped;
}

void CDisplayText::SetEnabled(bool enabled) {
  // This is set before the loop because StartTimer refuses to run while m_bEnabled is false. The
  // list is copied so timer calls run without m_windowsMutex.
  m_bEnabled = enabled;
  std::vector<WindowPtr> windows;
  {
    std::lock_guard<std::mutex> lock(m_windowsMutex);
    windows = m_windows;
  }
  for (const WindowPtr& w : windows) {
    // A negative step marks a window with no running marquee.
    if (w->nMarqueeStep < 0) continue;
    if (enabled) {
      // The timer starts again at the window's MarqueeUnitWait of now.
      int unitWait;
      {
        std::lock_guard<std::mutex> lock(w->Mutex());
        unitWait = w->props.marqueeUnitWait;
      }
      // The period is clamped: a MarqueeUnitWait of -5 becomes 0 and then 10 ms, while 250 stays
      // 250 ms. The step is not reset, so the frames continue where they stopped.
      w->nMarqueePeriodMs = std::max(static_cast<uint32_t>(std::max(unitWait, 0)), kMinMarqueePeriodMs);
      StartTimer(*w);
    } else {
      StopTimers(*w);
    }
  }
}

// --- windows -------------------------------------------------------------------------------------

WindowPtr CDisplayText::Current() const {
  std::lock_guard<std::mutex> lock(m_windowsMutex);
  return m_current;
}

int CDisplayText::CurrentNumber() const {
  std::lock_guard<std::mutex> lock(m_windowsMutex);
  // This returns 0 when there is no current window, for example after Close.
  return m_current ? m_current->Number() : 0;
}

size_t CDisplayText::WindowCount() const {
  std::lock_guard<std::mutex> lock(m_windowsMutex);
  return m_windows.size();
}

// The returned shared pointer keeps the window alive even if DestroyCurrent removes it from the
// list meanwhile.
WindowPtr CDisplayText::Find(int number) const {
  std::lock_guard<std::mutex> lock(m_windowsMutex);
  for (const WindowPtr& w : m_windows)
    if (w->Number() == number) return w;
  return nullptr;
}

bool CDisplayText::Select(int number) {
  std::lock_guard<std::mutex> lock(m_windowsMutex);
  for (const WindowPtr& w : m_windows) {
    if (w->Number() == number) {
      m_current = w;
      return true;
    }
  }
  return false;
}

int CDisplayText::Create(int vpRow, int vpColumn, int vpHeight, int vpWidth, int rows, int columns) {
  std::lock_guard<std::mutex> lock(m_windowsMutex);
  // Created windows are numbered from 1 and never reuse a number; only Open makes number 0.
  const int number = ++m_nCounter;
  auto w = std::make_shared<CDisplayWindow>(number, vpRow, vpColumn, vpHeight, vpWidth, rows, columns);
  m_windows.push_back(w);
  m_current = w;
  return number;
}

bool CDisplayText::DestroyCurrent() {
  WindowPtr gone;
  {
    std::lock_guard<std::mutex> lock(m_windowsMutex);
    // Window 0 is never removed and is created first, so after the erase front() is always window
    // 0.
    if (!m_current || m_current->Number() == 0 || m_windows.empty()) return false;
    gone = m_current;
    m_windows.erase(std::remove(m_windows.begin(), m_windows.end(), gone), m_windows.end());
    m_current = m_windows.front();
  }
  // A step of -1 makes StartTimer and MarqueeStep ignore the window. Items still queued for it
  // keep it alive and are still written.
  gone->nMarqueeStep = -1;
  StopTimers(*gone);
  return true;
}

WindowProps CDisplayText::Props() const {
  WindowPtr w = Current();
  // Without a current window (closed), default properties are returned.
  if (!w) return WindowProps{};
  std::lock_guard<std::mutex> lock(w->Mutex());
  return w->props;
}

void CDisplayText::SetProps(const std::function<void(WindowProps&)>& change) {
  WindowPtr w = Current();
  if (!w) return;
  std::lock_guard<std::mutex> lock(w->Mutex());
  change(w->props);
  // Rows and columns are restored from the window after the change, so props can never alter the
  // window's geometry.
  w->props.rows = w->Rows();
  w->props.columns = w->Columns();
}

// --- text ----------------------------------------------------------------------------------------

void CDisplayText::UpdateStateLocked() {
  // This is called under m_queueMutex after each queue change. Busy means items are waiting; the
  // item the thread holds does not count.
  if (m_host.setBusy) m_host.setBusy(!m_queue.empty());
}

void CDisplayText::Enqueue(TextItems items, const WindowPtr& window) {
  if (!window) return;
  {
    // The cursor moves when the text is queued, to where the output leaves it, so that the next
    // text starts behind this one even before the thread has written it.
    std::lock_guard<std::mutex> lock(window->Mutex());
    // The window mutex is released before m_queueMutex is taken, so the two locks are never held
    // together here.
    AdvanceCursor(window->props, items, window->Columns());
  }
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    // Once Close has begun, the items are discarded instead of queued.
    if (m_bStop) return;
    for (CTextItem& item : items) {
      // Each item holds a shared pointer to its window, so the window stays valid while the item
      // waits.
      item.window = window;
      m_queue.push_back(std::move(item));
    }
    UpdateStateLocked();
  }
  m_cv.notify_all();
}

size_t CDisplayText::ClearQueue() {
  Log(false, "+Clear_BufferQueue");
  std::unique_lock<std::mutex> lock(m_queueMutex);
  // The flag makes WriteItem drop the item it holds. WriteItem checks it before a whole write,
  // before each character, and in putBack after a failed write.
  m_bClearRequested = true;
  const size_t dropped = m_queue.size();
  for (CTextItem& item : m_queue) std::fill(item.data.begin(), item.data.end(), 0);
  m_queue.clear();
  // Bumping the wake count ends a back-off or inter-character Sleep early, so the thread sees the
  // clear at once.
  ++m_nWakeCount;
  UpdateStateLocked();
  m_cv.notify_all();
  // The item in hand is dropped by the thread or its write completes; either way nothing of it
  // may reach the display after the caller's next write.
  if (!m_cv.wait_for(lock, std::chrono::milliseconds(kInHandWaitMs), [this] { return !m_bBusy || m_bStop; }))
    Log(true, "Clear_BufferQueue: the text output thread is still writing");
  return dropped;
}

size_t CDisplayText::QueuedCount() const {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  return m_queue.size();
}

bool CDisplayText::IsIdle() const {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  return m_queue.empty() && !m_bBusy;
}

bool CDisplayText::Sleep(uint32_t ms) {
  std::unique_lock<std::mutex> lock(m_queueMutex);
  // The predicate also holds while a clear is pending, so a sleep begun after a clear returns at
  // once. The result is true when woken and false when the time ran out.
  const uint64_t wake = m_nWakeCount;
  return m_cv.wait_for(lock, std::chrono::milliseconds(ms),
                       [&] { return m_bStop || m_bClearRequested || m_nWakeCount != wake; });
}

void CDisplayText::OutputFailed(uint32_t written, uint32_t length) {
  // Only the first failure of a run is logged. OutputSucceeded logs the recovery and resets the
  // back-off to 10 ms.
  if (!m_bOutage) {
    m_bOutage = true;
    Log(true, Format("Text output: %ld of %ld bytes written; retrying until the display takes them", written, length));
  }
}

void CDisplayText::OutputSucceeded() {
  if (m_bOutage) {
    m_bOutage = false;
    Log(false, "Text output: the display takes text again");
  }
  m_nRetryMs = kRetryFirstMs;
}

void CDisplayText::ThreadProc() {
  std::unique_lock<std::mutex> lock(m_queueMutex);
  for (;;) {
    m_cv.wait(lock, [this] { return m_bStop || !m_queue.empty(); });
    if (m_bStop) break;
    // Busy is set before the lock is dropped, so ClearQueue and Close wait for this item. The
    // clear flag is reset at take time because any clear before now already emptied the queue, so
    // this item came after it.
    m_bBusy = true;
    CTextItem item = std::move(m_queue.front());
    m_queue.pop_front();
    m_bClearRequested = false;
    UpdateStateLocked();
    lock.unlock();

    const bool written = WriteItem(item);
    if (written) {
      OutputSucceeded();
    } else {
      // Back off while the display does not take text: 10 ms, doubled up to 1 s.
      Sleep(m_nRetryMs);
      m_nRetryMs = std::min(m_nRetryMs * 2, kRetryMaxMs);
    }

    lock.lock();
    // The queue may have changed during the write (putBack, new items), so State is recomputed.
    // Then busy is cleared and waiters in ClearQueue and Close are woken.
    UpdateStateLocked();
    m_bBusy = false;
    m_cv.notify_all();
  }
  // The loop leaves with the lock still held. Clearing busy here ends Close's wait_for; the lock
  // is released when the function returns.
  m_bBusy = false;
  m_cv.notify_all();
}

// There are three paths: a scroll marker redraws the window; other items go out in one write when
// interCharacterWait is 0 or less, or one character per write otherwise.
bool CDisplayText::WriteItem(CTextItem& item) {
  const WindowPtr window = item.window;
  // An item without a window is dropped and counted as written.
  if (!window) return true;
  auto putBack = [&](CTextItem&& back) {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    // push_front puts the item back at the head so the text keeps its order; after a clear or
    // Close it is dropped instead.
    if (m_bClearRequested || m_bStop) return;  // cleared meanwhile: the item goes
    m_queue.push_front(std::move(back));
    UpdateStateLocked();
  };

  if (item.IsScrollMarker()) {
    CDisplayCommand builder;
    // A marker that failed before has scrolled the buffer already; its retry only redraws.
    Render(builder, *window, kScrollUp, !item.bScrolled);
    item.bScrolled = true;
    const uint32_t length = builder.GetLength();
    const uint32_t written = m_host.write(builder.GetData(), length);
    if (written != length) {
      OutputFailed(written, length);
      putBack(std::move(item));
      return false;
    }
    return true;
  }

  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    // A clear that arrived while the item was taken consumes the flag and drops the item.
    if (m_bClearRequested) {
      m_bClearRequested = false;
      return true;  // dropped
    }
  }
  WindowProps props;
  {
    std::lock_guard<std::mutex> lock(window->Mutex());
    props = window->props;
  }
  const int R = window->Rows();
  const int C = window->Columns();
  const int r = item.nRow;
  const int c = item.nColumn;
  const int n = static_cast<int>(item.data.size());
  if (n == 0) return true;
  // Bit 1 of the attribute selects reverse video.
  const bool reverse = (item.nAttribute & 2) != 0;
  const uint8_t cellAttr = item.CellAttribute();

  if (props.interCharacterWait <= 0) {
    CDisplayCommand builder;
    if (m_host.applyPendingCharset) m_host.applyPendingCharset(builder);
    builder.MoveCursor(c + 1, r + 1);
    if (reverse) builder.SetReverse(1);
    // The last byte is held back so scroll and overwrite modes can wrap it. With a 20 × 2 window,
    // text at row 1, column 15, length 5 gives e = 20 = C on the last row. Horizontal scroll mode
    // goes before the fifth byte and overwrite mode after it. For n = 1, zero bytes are appended
    // here.
    builder.AppendBytes(item.data.data(), static_cast<uint32_t>(n - 1));
    const int e = c + n;
    if (e == C && r + 1 == R) builder.HorizontalScrollMode();
    builder.AppendByte(item.data[static_cast<size_t>(n - 1)]);
    if (e == C) builder.OverwriteMode();
    if (reverse) builder.SetReverse(0);
    if (m_host.appendBlink) m_host.appendBlink(builder, item.nAttribute);
    // The buffer takes the text before the device does, so a redraw that follows the write
    // always finds it there; a failed write is retried until the display has it too.
    {
      std::lock_guard<std::mutex> lock(window->Mutex());
      window->Put(r, c, item.data.data(), item.data.size(), cellAttr);
    }
    const uint32_t length = builder.GetLength();
    const uint32_t written = m_host.write(builder.GetData(), length);
    if (written != length) {
      OutputFailed(written, length);
      // The whole item is requeued, so the retry sends all of it again.
      putBack(std::move(item));
      return false;
    }
    return true;
  }

  for (int k = 0; k < n; ++k) {
    {
      std::lock_guard<std::mutex> lock(m_queueMutex);
      // This check runs before every character, so a clear or Close stops the item partway.
      if (m_bClearRequested || m_bStop) {
        m_bClearRequested = false;
        return true;  // dropped
      }
    }
    const int col = c + k;
    CDisplayCommand builder;
    if (m_host.applyPendingCharset) m_host.applyPendingCharset(builder);
    builder.MoveCursor(col + 1, r + 1);
    if (reverse) builder.SetReverse(1);
    if (col + 1 == C && r + 1 == R) builder.HorizontalScrollMode();
    builder.AppendByte(item.data[static_cast<size_t>(k)]);
    if (col + 1 == C) builder.OverwriteMode();
    if (reverse) builder.SetReverse(0);
    if (m_host.appendBlink) m_host.appendBlink(builder, item.nAttribute);
    {
      std::lock_guard<std::mutex> lock(window->Mutex());
      window->Put(r, col, &item.data[static_cast<size_t>(k)], 1, cellAttr);
    }
    const uint32_t length = builder.GetLength();
    const uint32_t written = m_host.write(builder.GetData(), length);
    if (written != length) {
      OutputFailed(written, length);
      // The remainder starts at the failed character k and column col; the characters already
      // written are not sent again.
      CTextItem rest;
      rest.nRow = r;
      rest.nColumn = col;
      rest.nAttribute = item.nAttribute;
      rest.data.assign(item.data.begin() + k, item.data.end());
      rest.window = window;
      putBack(std::move(rest));
      return false;
    }
    OutputSucceeded();
    if (k + 1 < n) {
      std::lock_guard<std::mutex> lock(window->Mutex());
      // The wait is re-read between characters, so a change applies mid-item. At 0 the remaining
      // characters follow without a pause, still one per write.
      props.interCharacterWait = window->props.interCharacterWait;
    }
    if (k + 1 < n && props.interCharacterWait > 0) Sleep(static_cast<uint32_t>(props.interCharacterWait));
  }
  return true;
}

void AdvanceCursor(WindowProps& props, const TextItems& items, int columns) {
  // With cursorUpdate 0 the cursor stays put. Only the last text item decides; markers are
  // skipped. With 20 columns, text at row 0, column 12, length 8 ends at 20, so the cursor goes to
  // row 1, column 0.
  if (props.cursorUpdate == 0) return;
  for (const CTextItem& item : items) {
    if (item.IsScrollMarker()) continue;
    const int end = item.nColumn + static_cast<int>(item.data.size());
    props.cursorRow = item.nRow;
    props.cursorColumn = end;
    if (end == columns) {
      props.cursorRow = item.nRow + 1;
      props.cursorColumn = 0;
    }
  }
}

void CDisplayText::Store(const WindowPtr& window, const TextItems& items) {
  if (!window) return;
  std::lock_guard<std::mutex> lock(window->Mutex());
  // Storing runs under the window mutex with the window's own CursorUpdate and cursor position.
  StoreText(*window, items, window->props.cursorUpdate, window->props.cursorRow, window->props.cursorColumn);
}

void CDisplayText::Render(CDisplayCommand& builder, CDisplayWindow& window, int direction, bool scroll) {
  CellBlock cells;
  {
    std::lock_guard<std::mutex> lock(window.Mutex());
    // The scroll and the snapshot of the viewport happen under the window mutex; the commands are
    // built from the snapshot without it.
    if (scroll) window.ScrollBuffer(direction);
    window.ViewportCells(cells);
  }
  if (m_host.applyPendingCharset) m_host.applyPendingCharset(builder);
  const int R = window.Rows();
  const int C = window.Columns();
  bool reverse = false;
  for (int i = 0; i < cells.height; ++i) {
    builder.MoveCursor(window.ViewportColumn() + 1, window.ViewportRow() + i + 1);
    for (int j = 0; j < cells.width; ++j) {
      // Reverse is switched only when a cell differs from the previous one, across rows too,
      // starting from normal video.
      const bool cellReverse = cells.Attr(i, j) == kAttrReverse;
      if (cellReverse != reverse) {
        builder.SetReverse(cellReverse ? 1 : 0);
        reverse = cellReverse;
      }
      builder.AppendByte(cells.Char(i, j));
      // The last row and column here come from the window's Rows() and Columns(), compared with
      // viewport cell indices.
      if (j == C - 1 && i == R - 1) {
        builder.HorizontalScrollMode();
        builder.OverwriteMode();
      }
    }
  }
}

bool CDisplayText::WriteFrame(const WindowPtr& window, int marqueeType) {
  CellBlock frame;
  {
    std::lock_guard<std::mutex> lock(window->Mutex());
    // A negative step is treated as 0. When MarqueeFrame returns false nothing is drawn, and the
    // frame counts as written.
    if (!window->MarqueeFrame(marqueeType, window->props.marqueeFormat, std::max(window->nMarqueeStep.load(), 0), frame))
      return true;
  }
  CDisplayCommand builder;
  for (int i = 0; i < frame.height; ++i) {
    if (m_host.applyPendingCharset) m_host.applyPendingCharset(builder);
    builder.MoveCursor(window->ViewportColumn() + 1, window->ViewportRow() + i + 1);
    for (int j = 0; j < frame.width; ++j) {
      const bool reverse = frame.Attr(i, j) == kAttrReverse;
      // Unlike Render, reverse is switched on and off around each reverse cell.
      if (reverse) builder.SetReverse(1);
      builder.AppendByte(frame.Char(i, j));
      if (reverse) builder.SetReverse(0);
    }
  }
  const uint32_t length = builder.GetLength();
  const uint32_t written = m_host.write(builder.GetData(), length);
  return written == length;
}

// --- marquee ---------------------------------------------------------------------------------------

void CDisplayText::StartTimer(const CDisplayWindow& window) {
  // Killing the repeat one-shot first means a restart during the pause never leaves both timers
  // running.
  if (!m_bEnabled || m_timerWindow == 0 || window.nMarqueeStep < 0) return;
  krv::Apartment::KillTimer(m_timerWindow, static_cast<uintptr_t>(window.Number()) | kRepeatTimerBit);
  krv::Apartment::SetTimer(m_timerWindow, static_cast<uintptr_t>(window.Number()),
                           std::max(window.nMarqueePeriodMs.load(), kMinMarqueePeriodMs));
}

void CDisplayText::StopTimers(const CDisplayWindow& window) {
  if (m_timerWindow == 0) return;
  krv::Apartment::KillTimer(m_timerWindow, static_cast<uintptr_t>(window.Number()));
  krv::Apartment::KillTimer(m_timerWindow, static_cast<uintptr_t>(window.Number()) | kRepeatTimerBit);
}

void CDisplayText::SetMarquee(int type) {
  WindowPtr w = Current();
  if (!w) return;
  int unitWait = 0;
  {
    std::lock_guard<std::mutex> lock(w->Mutex());
    w->props.marqueeType = type;
    unitWait = w->props.marqueeUnitWait;
  }
  // Only types kMarqueeUp..kMarqueeRight start a marquee, each time from step 0; any other type
  // stops it.
  if (type >= kMarqueeUp && type <= kMarqueeRight) {
    w->nMarqueeStep = 0;
    w->nMarqueePeriodMs = std::max(static_cast<uint32_t>(std::max(unitWait, 0)), kMinMarqueePeriodMs);
    StartTimer(*w);
  } else {
    w->nMarqueeStep = -1;
    StopTimers(*w);
  }
}

bool CDisplayText::MarqueeRunning() const {
  std::lock_guard<std::mutex> lock(m_windowsMutex);
  for (const WindowPtr& w : m_windows)
    if (w->nMarqueeStep >= 0) return true;
  return false;
}

void CDisplayText::OnTimer(uintptr_t id) {
  // Timer ids: the repeat timer carries bit 30 and the window number below it. For window 3, the
  // frame timer is 3 and the pause timer is 3 | 2^30.
  if ((id & kRepeatTimerBit) != 0) {
    // The pause at the end of a round is over: the frames go on.
    krv::Apartment::KillTimer(m_timerWindow, id);
    if (WindowPtr w = Find(static_cast<int>(id & ~kRepeatTimerBit))) StartTimer(*w);
    return;
  }
  MarqueeStep(static_cast<int>(id));
}

void CDisplayText::MarqueeStep(int number) {
  WindowPtr w = Find(number);
  if (!w || w->nMarqueeStep < 0) return;
  int type, repeatWait;
  {
    std::lock_guard<std::mutex> lock(w->Mutex());
    type = w->props.marqueeType;
    repeatWait = w->props.marqueeRepeatWait;
  }
  // Ticks of other marquee types return without writing a frame.
  if (type != kMarqueeLeft && type != kMarqueeRight) return;
  if (!WriteFrame(w, type)) Log(true, Format("MarqueeStep: the frame of window %ld was not written whole", number));
  // A round lasts Columns() + 1 steps: with 20 columns, steps 0..20 make 21 frames, then the step
  // returns to 0.
  if (++w->nMarqueeStep >= w->Columns() + 1) {
    w->nMarqueeStep = 0;
    // With no repeat wait, or while disabled, the next round starts on the next tick with no
    // pause.
    if (repeatWait > 0 && m_timerWindow != 0 && m_bEnabled) {
      // The pause before the next round: the frame timer rests and a one-shot timer restarts it,
      // so the thread goes on answering calls meanwhile.
      krv::Apartment::KillTimer(m_timerWindow, static_cast<uintptr_t>(number));
      krv::Apartment::SetTimer(m_timerWindow, static_cast<uintptr_t>(number) | kRepeatTimerBit,
                               static_cast<uint32_t>(repeatWait));
    }
  }
}

}  // namespace krvdisp
