// LineDisplayText.cpp — windows, text output, marquee, scrolling, ClearText and the setters of
// the current window's properties. The windows, the text queue with its output thread and the
// marquee timers live in krvdisp::CDisplayText (DisplayText.h); this file binds them to the
// entry points, the property fields and the write path of the service object.
#include <algorithm>
#include <string>

#include "linedisplay/DisplayText.h"
#include "linedisplay/LineDisplay.h"
#include "platform/Bstr.h"
#include "posprinter/OposConst.h"

using namespace opos;
using namespace krvdisp;

namespace {
// This bounds, in milliseconds, how long TextOnClose lets CDisplayText::Close wait for the output
// thread.
constexpr uint32_t kOutputThreadStopWaitMs = 2000;
}  // namespace

// ---------------------------------------------------------------------------------------------
// Lifecycle hooks

void CLineDisplay::TextOnOpen() {
  // Builds the callbacks through which CDisplayText reaches this object: device writes via
  // WriteBuf, the code table left pending by DoCharacterSet, blink sequences, the State property
  // and the log. Each callback captures this, so they stay usable only while this object lives.
  // TextOnClose closes m_text and drops it.
  TextHost host;
  host.write = [this](const uint8_t* data, uint32_t length) { return WriteBuf(data, length); };
  host.applyPendingCharset = [this](CDisplayCommand& builder) { ApplyPendingCharset(builder); };
  host.appendBlink = [this](CDisplayCommand& builder, int attribute) { AppendBlink(builder, attribute); };
  // Once m_bStop is set, busy and idle reports from the text side no longer change State, the same
  // rule UpdateState keeps.
  host.setBusy = [this](bool busy) {
    if (!m_bStop) m_state = busy ? OPOS_S_BUSY : OPOS_S_IDLE;
  };
  host.log = [this](bool error, const std::string& line) {
    if (error)
      m_log.Error("%s", line.c_str());
    else
      m_log.Info("%s", line.c_str());
  };
  m_text = std::make_shared<CDisplayText>(std::move(host));
  // Sizes are clamped to 1..kMaxCells, so a DeviceRows of 0 still opens a one-row window. A failed
  // Open is only logged, and opening goes on.
  if (!m_text->Open(std::clamp(m_deviceRows, 1, kMaxCells), std::clamp(m_deviceColumns, 1, kMaxCells),
                    m_eventQueue.Window()))
    m_log.Error("TextOnOpen: no window for the marquee timers");
  // Window 0 starts with the INF's cursor type, the cursor at 0/0 and CursorUpdate 1.
  const int32_t cursorType = m_cursorType;
  // Seeds window 0's properties, then copies them back into the fields so the property getters see
  // them at once.
  m_text->SetProps([cursorType](WindowProps& p) {
    p.cursorType = cursorType;
    p.cursorRow = 0;
    p.cursorColumn = 0;
    p.cursorUpdate = 1;
  });
  SyncWindowProps();
}

// DoDeviceEnabled calls this before unfreezing events on enable, and before freezing them on
// disable.
void CLineDisplay::TextOnEnable(bool on) {
  if (m_text) m_text->SetEnabled(on);
}

// Does nothing once the text side is closed.
void CLineDisplay::TextOnRelease() {
  // Text still queued would go to a port that is about to close: it is dropped (and logged).
  if (m_text) m_text->Release();
}

void CLineDisplay::TextOnClose() {
  if (!m_text) return;
  m_text->Close(kOutputThreadStopWaitMs);
  m_text.reset();
}

// Timer ids arriving after TextOnClose are ignored, because m_text is null by then.
void CLineDisplay::TextOnTimer(uintptr_t id) {
  if (m_text) m_text->OnTimer(id);
}

// State is busy while any text is still queued for the output thread, and idle otherwise.
void CLineDisplay::UpdateState() {
  if (m_bStop) return;
  m_state = m_text && m_text->QueuedCount() > 0 ? OPOS_S_BUSY : OPOS_S_IDLE;
}

// Copies the current window's properties into the service-object fields. Every change of window or
// window property ends with this call, because GetPropertyNumber, ShowText, ScrollText and the
// cursor setters read these fields, not the window itself. Skipping it would let them check ranges
// and marquee state against a stale window.
void CLineDisplay::SyncWindowProps() {
  if (!m_text) return;
  const WindowProps p = m_text->Props();
  m_currentWindow = m_text->CurrentNumber();
  m_rows = p.rows;
  m_columns = p.columns;
  m_cursorType = p.cursorType;
  m_cursorRow = p.cursorRow;
  m_cursorColumn = p.cursorColumn;
  m_cursorUpdate = p.cursorUpdate;
  m_marqueeType = p.marqueeType;
  m_marqueeFormat = p.marqueeFormat;
  m_marqueeUnitWait = p.marqueeUnitWait;
  m_marqueeRepeatWait = p.marqueeRepeatWait;
  m_interCharacterWait = p.interCharacterWait;
}

// Returns the code that APS_CheckPreconditions already stored, after logging which entry point was
// refused.
int32_t CLineDisplay::SetterRefused(const char* method) {
  m_log.Error("APS_CheckPreconditions error in %s.", method);
  return m_resultCode;
}

// ---------------------------------------------------------------------------------------------
// Windows

int32_t CLineDisplay::DoCurrentWindow(int32_t number, bool internal) {
  // SetPropertyNumber passes internal = false, so this line replaces the one SetterName leaves out
  // for CurrentWindow.
  if (!internal) m_log.Info("m_ctlDisplay1.SetCurrentWindow(%d);", number);
  if (!APS_CheckPreconditions(kNeedOpen)) return SetterRefused("DoCurrentWindow");
  if (!m_text || static_cast<int32_t>(m_text->WindowCount()) > m_deviceWindows)
    return Fail(OPOS_E_ILLEGAL, EDISP_BADARG);
  // A number that names no window is refused (the current window stays).
  if (!m_text->Select(number)) return Fail(OPOS_E_ILLEGAL, EDISP_BADARG);
  SyncWindowProps();
  return Fail(OPOS_SUCCESS);
}

// A window is refused once WindowCount reaches DeviceWindows: with DeviceWindows 2 and WindowCount
// 2 the call fails with EDISP_BADARG before the geometry is checked.
int32_t CLineDisplay::createWindow(int32_t viewportRow, int32_t viewportColumn, int32_t viewportHeight,
                                   int32_t viewportWidth, int32_t windowHeight, int32_t windowWidth) {
  m_log.Info(
      "createWindow < viewportRow : %d, viewportColumn : %d, viewportHeight : %d, viewportWidth : %d, windowHeight "
      ": %d, windowWidth : %d >",
      viewportRow, viewportColumn, viewportHeight, viewportWidth, windowHeight, windowWidth);
  if (!APS_CheckPreconditions(kNeedClaim | kNeedEnable)) return SetterRefused("createWindow");
  if (!m_text || static_cast<int32_t>(m_text->WindowCount()) >= m_deviceWindows) {
    m_log.Error("-createWindow: no more windows (DeviceWindows %d)", m_deviceWindows);
    return Fail(OPOS_E_ILLEGAL, EDISP_BADARG);
  }
  // Sizes of 0 or less, and viewports outside the device, are refused with the other checks.
  if (!WindowGeometryValid(viewportRow, viewportColumn, viewportHeight, viewportWidth, windowHeight, windowWidth,
                           m_deviceRows, m_deviceColumns)) {
    m_log.Error("-createWindow: invalid window geometry");
    return Fail(OPOS_E_ILLEGAL, EDISP_BADARG);
  }
  // Whichever window is current after Create is then mirrored into the property fields.
  m_text->Create(viewportRow, viewportColumn, viewportHeight, viewportWidth, windowHeight, windowWidth);
  SyncWindowProps();
  return Fail(OPOS_SUCCESS);
}

int32_t CLineDisplay::destroyWindow() {
  m_log.Info("destroyWindow ");
  if (!APS_CheckPreconditions(kNeedClaim | kNeedEnable)) return SetterRefused("destroyWindow");
  // Window 0 can never be destroyed, and asking to destroy it fails with EDISP_BADARG.
  if (!m_text || m_text->CurrentNumber() == 0) return Fail(OPOS_E_ILLEGAL, EDISP_BADARG);
  m_text->DestroyCurrent();
  SyncWindowProps();
  return Fail(OPOS_SUCCESS);
}

// The marquee test uses the fields of the window that was current before the call. Select makes
// the requested window current even if the following frame write fails.
int32_t CLineDisplay::RefreshWindow(int32_t window) {
  m_log.Info("RefreshWindow < window : %d >", window);
  if (!APS_CheckPreconditions(kNeedClaim | kNeedEnable)) return SetterRefused("RefreshWindow");
  if (m_marqueeType != kMarqueeNone && m_marqueeType != kMarqueeInit) return Fail(OPOS_E_ILLEGAL, EDISP_MARQUEE);
  if (!m_text || !m_text->Select(window)) return Fail(OPOS_E_ILLEGAL, EDISP_BADARG);
  SyncWindowProps();
  // The window becomes current and its viewport shows its buffer again.
  if (!m_text->WriteFrame(m_text->Current(), kMarqueeNone)) return Fail(OPOS_E_ILLEGAL, EDISP_SHORTWRITE);
  return Fail(OPOS_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// Text

int32_t CLineDisplay::DisplayText(BSTR data, int32_t attribute) {
  // This conversion only feeds the log. The bytes sent to the device come from
  // FromBinaryConversion, which honours BinaryConversion.
  const XStringA logged = ToAnsi(XStringW(krv::BstrToU16(data)));
  m_log.Info("DisplayText < data : %@, attribute : %d >", logged, attribute);
  if (!APS_CheckPreconditions(kNeedClaim | kNeedEnable)) return SetterRefused("DisplayText");
  std::string bytes;
  if (!FromBinaryConversion(data, bytes)) return m_resultCode;
  // Text starts at the current window's cursor as last mirrored by SyncWindowProps.
  return ShowText(m_cursorRow, m_cursorColumn, bytes, attribute);
}

int32_t CLineDisplay::DisplayTextAt(int32_t row, int32_t column, BSTR data, int32_t attribute) {
  const XStringA logged = ToAnsi(XStringW(krv::BstrToU16(data)));
  m_log.Info("DisplayTextAt < row : %d, column : %d, data : %@, attribute : %d >", row, column, logged, attribute);
  if (!APS_CheckPreconditions(kNeedClaim | kNeedEnable)) return SetterRefused("DisplayTextAt");
  std::string bytes;
  if (!FromBinaryConversion(data, bytes)) return m_resultCode;
  return ShowText(row, column, bytes, attribute);
}

// Used by DisplayText, DisplayTextAt and ClearText. A running marquee refuses text with
// EDISP_BUSY, while MarqueeType none or init accepts it.
int32_t CLineDisplay::ShowText(int32_t row, int32_t column, const std::string& bytes, int32_t attribute) {
  if (!m_text) return Fail(OPOS_E_CLOSED);
  // The cursor's range: row Rows scrolls, column Columns wraps; anything else lies outside.
  if (row < 0 || row > m_rows || column < 0 || column > m_columns) {
    m_log.Error("-DisplayTextAt: row %d, column %d outside the window", row, column);
    return Fail(OPOS_E_ILLEGAL, EDISP_BADARG);
  }
  const int32_t marquee = m_marqueeType;
  if (marquee != kMarqueeNone && marquee != kMarqueeInit) return Fail(OPOS_E_ILLEGAL, EDISP_BUSY);
  Fail(OPOS_SUCCESS);
  // Bit 0 of the attribute asks for blinking. The level is BlinkRate / 50, so a BlinkRate of 500
  // gives 10. An odd attribute on a device without blink keeps the previous level.
  if ((attribute & 1) == 0)
    m_blinkLevel = 0;
  else if (m_capBlink != 0)
    m_blinkLevel = static_cast<uint8_t>(m_blinkRate / 50);

  const WindowPtr window = m_text->Current();
  TextItems items = SplitText(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), attribute, row, column,
                              window->Rows(), window->Columns());
  // Window 0 without a marquee goes through the queue and its output thread. Other windows, and
  // window 0 under init, are stored into the window buffer. The viewport is written at once only
  // with MarqueeType none, so under init the text is stored but not written here.
  if (marquee == kMarqueeNone && window->Number() == 0) {
    m_text->Enqueue(std::move(items), window);
    SyncWindowProps();
    return m_resultCode;
  }
  m_text->Store(window, items);
  SyncWindowProps();
  if (marquee == kMarqueeNone && !m_text->WriteFrame(window, kMarqueeNone)) {
    m_log.Error("-DisplayTextAt: the viewport of window %d was not written whole", window->Number());
    return Fail(OPOS_E_ILLEGAL, EDISP_SHORTWRITE);
  }
  return m_resultCode;
}

int32_t CLineDisplay::ScrollText(int32_t direction, int32_t units) {
  m_log.Info("ScrollText < direction : %d, units : %d >", direction, units);
  if (!APS_CheckPreconditions(kNeedClaim | kNeedEnable)) return SetterRefused("ScrollText");
  // Scrolling is refused while InterCharacterWait or MarqueeType is nonzero. A units count of 0
  // succeeds without writing anything.
  if (m_interCharacterWait != 0 || m_marqueeType != 0) return Fail(OPOS_E_ILLEGAL);
  if (units < 0) return Fail(OPOS_E_ILLEGAL, EDISP_BADARG);
  if (units == 0 || !m_text) return Fail(OPOS_SUCCESS);
  const WindowPtr window = m_text->Current();
  // Past the window's height (or width) every further unit redraws the same blank window.
  const int32_t limit = (direction == kScrollUp || direction == kScrollDown) ? window->Rows() : window->Columns();
  // For a 4-row window, scrolling up by 10 renders 4 times, which gives the same blank result at
  // less cost. All renders are sent in one WriteAll.
  const int32_t redraws = std::min(units, limit);
  CDisplayCommand builder;
  for (int32_t i = 0; i < redraws; ++i) m_text->Render(builder, *window, direction);
  if (!WriteAll(builder)) return m_resultCode;
  return Fail(OPOS_SUCCESS);
}

int32_t CLineDisplay::ClearText() {
  m_log.Info("m_ctlDisplay1.ClearText();");
  if (!APS_CheckPreconditions(kNeedClaim | kNeedEnable)) return SetterRefused("ClearText");
  if (m_marqueeType != kMarqueeNone && m_marqueeType != kMarqueeInit) return Fail(OPOS_E_ILLEGAL, EDISP_BUSY);
  if (!m_text) return Fail(OPOS_E_CLOSED);
  const WindowPtr window = m_text->Current();
  auto home = [this] {
    m_text->SetProps([](WindowProps& p) {
      p.cursorRow = 0;
      p.cursorColumn = 0;
    });
    SyncWindowProps();
  };
  // A window other than 0 is cleared by writing a row of spaces on each row through ShowText. The
  // cursor is homed before that and again afterwards, since ShowText moves it. The first failing
  // code is the one kept.
  if (window->Number() != 0) {
    home();
    const std::string spaces(static_cast<size_t>(window->Columns()), ' ');
    int32_t rc = OPOS_SUCCESS;
    for (int i = 0; i < window->Rows(); ++i) {
      const int32_t r = ShowText(i, 0, spaces, 0);
      if (r != OPOS_SUCCESS && rc == OPOS_SUCCESS) rc = r;
    }
    home();
    return rc == OPOS_SUCCESS ? Fail(OPOS_SUCCESS) : m_resultCode.load();
  }
  // Pending text goes, and the segment being written is finished or dropped before the clear.
  m_text->ClearQueue();
  home();
  CDisplayCommand clear;
  // The buffer is blanked under the window's lock even when the device write fails, so it no
  // longer matches the screen in that case.
  clear.ClearSequence(m_model);
  const bool written = WriteAll(clear);
  {
    std::lock_guard<std::mutex> lock(window->Mutex());
    window->Fill(kBlankChar, kAttrBlank);
    window->bBottomRight = false;
  }
  return written ? Fail(OPOS_SUCCESS) : m_resultCode.load();
}

// ---------------------------------------------------------------------------------------------
// Cursor, blink and marquee properties

void CLineDisplay::ChangeDisplayProperties() {
  // Sends only what the change flags ask for. The cursor move is 1-based, so row 0, column 0 goes
  // out as MoveCursor(1, 1). On success only the flags that were sent are lowered.
  m_log.Info("ChangeDisplayProperties");
  CDisplayCommand builder;
  const bool type = m_bCursorTypeChanged;
  const bool position = m_bCursorPositionChanged;
  if (type) builder.SetCursorDisplay(m_cursorType != 0 ? 1 : 0);
  if (position) builder.MoveCursor(m_cursorColumn + 1, m_cursorRow + 1);
  if (builder.GetLength() == 0) return;
  if (WriteBuf(builder) != builder.GetLength()) {
    // The flags stay raised: the next change sends them again.
    m_log.Error("-ChangeDisplayProperties: not written whole");
    Fail(OPOS_E_ILLEGAL);
    return;
  }
  if (type) m_bCursorTypeChanged = false;
  if (position) m_bCursorPositionChanged = false;
}

// The range 0..Columns is inclusive, as in ShowText. Nothing is sent and the position flag stays
// as it is, so the device cursor moves on the next DoCursorUpdate.
int32_t CLineDisplay::DoCursorColumn(int32_t value) {
  if (!APS_CheckPreconditions(kNeedOpen)) return SetterRefused("DoCursorColumn");
  if (value < 0 || value > m_columns) return Fail(OPOS_E_ILLEGAL, EDISP_BADARG);
  m_text->SetProps([value](WindowProps& p) { p.cursorColumn = value; });
  SyncWindowProps();
  return Fail(OPOS_SUCCESS);
}

// The range 0..Rows is inclusive, and as with CursorColumn nothing reaches the device until
// DoCursorUpdate.
int32_t CLineDisplay::DoCursorRow(int32_t value) {
  if (!APS_CheckPreconditions(kNeedOpen)) return SetterRefused("DoCursorRow");
  if (value < 0 || value > m_rows) return Fail(OPOS_E_ILLEGAL, EDISP_BADARG);
  m_text->SetProps([value](WindowProps& p) { p.cursorRow = value; });
  SyncWindowProps();
  return Fail(OPOS_SUCCESS);
}

// Any value is accepted. The call marks the position changed and sends it at once, together with
// any cursor type change still pending.
int32_t CLineDisplay::DoCursorUpdate(int32_t value) {
  if (!APS_CheckPreconditions(kNeedOpen)) return SetterRefused("DoCursorUpdate");
  m_text->SetProps([value](WindowProps& p) { p.cursorUpdate = value; });
  SyncWindowProps();
  Fail(OPOS_SUCCESS);
  m_bCursorPositionChanged = true;
  ChangeDisplayProperties();
  return m_resultCode;
}

// A CapCursorType of 0 or 1 means no choice of cursor, so the call fails with EDISP_NOCAP. Only 0
// and 8 are accepted, and the device gets a plain on or off. Setting the current value succeeds
// without a write.
int32_t CLineDisplay::DoCursorType(int32_t value) {
  if (!APS_CheckPreconditions(kNeedOpen)) return SetterRefused("DoCursorType");
  if (m_capCursorType == 0 || m_capCursorType == 1) return Fail(OPOS_E_ILLEGAL, EDISP_NOCAP);
  if (value != 0 && value != 8) return Fail(OPOS_E_ILLEGAL, EDISP_BADARG);
  if (value == m_cursorType) return Fail(OPOS_SUCCESS);
  m_log.Info("Change CursorType");
  m_text->SetProps([value](WindowProps& p) { p.cursorType = value; });
  SyncWindowProps();
  Fail(OPOS_SUCCESS);
  m_bCursorTypeChanged = true;
  ChangeDisplayProperties();
  return m_resultCode;
}

// No range check is made. A BlinkRate of 250 gives level 5, and a missing capability fails without
// an extended code.
int32_t CLineDisplay::DoBlinkRate(int32_t value) {
  if (!APS_CheckPreconditions(kNeedOpen)) return SetterRefused("DoBlinkRate");
  if (m_capBlinkRate == 0) return Fail(OPOS_E_ILLEGAL);
  if (value == m_blinkRate) return Fail(OPOS_SUCCESS);
  m_log.Info("Change BlinkRate");
  m_blinkRate = value;
  m_blinkLevel = static_cast<uint8_t>(value / 50);  // sent with the next blinking output
  return Fail(OPOS_SUCCESS);
}

// A nonzero wait also makes ScrollText refuse until it is set back to 0.
int32_t CLineDisplay::DoInterCharacterWait(int32_t value) {
  if (!APS_CheckPreconditions(kNeedOpen)) return SetterRefused("DoInterCharacterWait");
  if (m_capICharWait == 0) return Fail(OPOS_E_ILLEGAL);
  if (value < 0) return Fail(OPOS_E_ILLEGAL, EDISP_BADARG);
  m_text->SetProps([value](WindowProps& p) { p.interCharacterWait = value; });
  SyncWindowProps();
  return Fail(OPOS_SUCCESS);
}

int32_t CLineDisplay::DoMarqueeRepeatWait(int32_t value) {
  if (!APS_CheckPreconditions(kNeedOpen)) return SetterRefused("DoMarqueeRepeatWait");
  if (value < 0) return Fail(OPOS_E_ILLEGAL, EDISP_BADARG);
  m_text->SetProps([value](WindowProps& p) { p.marqueeRepeatWait = value; });
  SyncWindowProps();
  return Fail(OPOS_SUCCESS);
}

// Values outside kMarqueeNone..kMarqueeInit fail with EDISP_NOCAP, as do directions the device
// lacks. The window 0 test comes after these, so it applies only to values that pass them.
int32_t CLineDisplay::DoMarqueeType(int32_t value) {
  if (!APS_CheckPreconditions(kNeedOpen)) return SetterRefused("DoMarqueeType");
  const bool horizontal = value == kMarqueeLeft || value == kMarqueeRight;
  const bool vertical = value == kMarqueeUp || value == kMarqueeDown;
  if (value < kMarqueeNone || value > kMarqueeInit || (horizontal && m_capHMarquee == 0) ||
      (vertical && m_capVMarquee == 0))
    return Fail(OPOS_E_ILLEGAL, EDISP_NOCAP);
  if (m_text->CurrentNumber() == 0) return Fail(OPOS_E_ILLEGAL);
  // Starts the timer of a running marquee while the device is enabled (enabling starts it
  // otherwise), stops it for none and init.
  m_text->SetMarquee(value);
  SyncWindowProps();
  return Fail(OPOS_SUCCESS);
}

int32_t CLineDisplay::DoMarqueeUnitWait(int32_t value) {
  if (!APS_CheckPreconditions(kNeedOpen)) return SetterRefused("DoMarqueeUnitWait");
  // A negative value is logged and ignored: the property keeps its old value and the call still
  // returns OPOS_SUCCESS.
  if (value < 0) {
    m_log.Error("APS_CheckPreconditions error in DoMarqueeUnitWait.");
    return Fail(OPOS_SUCCESS);
  }
  m_text->SetProps([value](WindowProps& p) { p.marqueeUnitWait = value; });
  SyncWindowProps();
  return Fail(OPOS_SUCCESS);
}

// On window 0 the call fails with OPOS_E_ILLEGAL before the value is looked at. Elsewhere only 0
// and 1 are accepted.
int32_t CLineDisplay::DoMarqueeFormat(int32_t value) {
  if (!APS_CheckPreconditions(kNeedOpen)) return SetterRefused("DoMarqueeFormat");
  if (m_text->CurrentNumber() == 0) return Fail(OPOS_E_ILLEGAL);
  if (value != 0 && value != 1) return Fail(OPOS_E_ILLEGAL, EDISP_NOCAP);
  m_text->SetProps([value](WindowProps& p) { p.marqueeFormat = value; });
  SyncWindowProps();
  return Fail(OPOS_SUCCESS);
}
