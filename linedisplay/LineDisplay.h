// LineDisplay.h — the LineDisplay service object: a customer display (two lines of twenty
// characters and similar) on its own port or on a printer's display port.
//
// CLineDisplay reads its logical device's registry key and INF file at OpenService, joins the
// library's shared connection table with owner bit 4, writes the display's command language
// through WriteBuf (the only path to the port), keeps windows and text in memory and reports
// the connection's power state as StatusUpdate events. It never reads from the port.
//
// Files: LineDisplay.cpp (frame, lifecycle, power), LineDisplayConfig.cpp (registry and INF
// loads), LineDisplayProperties.cpp (property table and setters of this file), LineDisplayIO.cpp
// (WriteBuf, charset and blink prefixes, descriptors, glyphs, DirectIO, CheckHealth),
// LineDisplayText.cpp (windows, text output thread, marquee, scrolling, ClearText and the cursor
// and marquee setters), LineDisplayBitmap.cpp (DisplayBitmap, setBitmap).
//
// Threading: the control object calls every entry point on the thread that opened the service
// (apartment model); the event window and the marquee timers run on that thread too. Other
// threads:
//   - the event thread of m_eventQueue hands queued events to the event window;
//   - the text output thread writes queued text of window 0 (LineDisplayText.cpp);
//   - the connection's power window calls OnPowerStatus (after the port's read thread saw the
//     connection come or go); it only queues an event.
// Values read across threads are atomics. Locks: the event queue's mutex guards the event list
// (State is an atomic); the connection lock, taken by WriteBuf for one whole write, serialises
// display writes against each other and against other owners of the port. Lock order: the
// text-queue lock, then the connection lock; no lock of this object is held while an event is
// delivered.
//
// Lifetime: the connection holds a plain pointer to the display while it is claimed; release,
// a failed claim and Close clear it, which waits for a power call in progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/XString.h"
#include "linedisplay/DisplayCommand.h"
#include "platform/Dispatch.h"
#include "platform/Sync.h"
#include "platform/XThread.h"
#include "posprinter/OPOSEvent.h"
#include "posprinter/PortConfig.h"
#include "posprinter/SOEventQueue.h"
#include "posprinter/SOLog.h"
#include "posprinter/State.h"

// {6E1B2A43-7C3D-4F25-9A80-3B5D12C4E703}
inline constexpr CLSID CLSID_KorvaneLineDisplay =
    MakeGuid(0x6E1B2A43, 0x7C3D, 0x4F25, 0x9A, 0x80, 0x3B, 0x5D, 0x12, 0xC4, 0xE7, 0x03);
inline constexpr const char16_t* kProgIdLineDisplay = u"KORVANE.LineDisplay.ServiceObject.1.14";

namespace krvdisp {
// Extended result codes of the line display.
constexpr int32_t EDISP_BADARG = 301;     // bad argument or state
constexpr int32_t EDISP_NOCAP = 302;      // capability missing
constexpr int32_t EDISP_SHORTWRITE = 303; // short write to the device
constexpr int32_t EDISP_MARQUEE = 304;    // refused while a marquee runs
constexpr int32_t EDISP_BUSY = 305;       // busy
constexpr int32_t EDISP_NOPORT = 306;     // the port could not be opened

// Precondition bits of APS_CheckPreconditions.
constexpr int kNeedClaim = 1;
constexpr int kNeedEnable = 2;
constexpr int kNeedIdle = 4;
constexpr int kNeedOpen = 8;

// Limits of the INF geometry (a window buffer holds 512 × 512 cells).
constexpr int kMaxCells = 512;
}  // namespace krvdisp

namespace krvdisp {
class CDisplayText;  // windows, text output and marquee (DisplayText.h)
}

class CLineDisplay : public CDispatchImpl<CLineDisplay>, public IStatusSink {
 public:
  static const CDispatchTable<CLineDisplay>& DispatchTable();

  CLineDisplay();
  ~CLineDisplay() override;

  // ---- entry points (table order; dispatch id = position, COFreezeEvents 1) ----
  int32_t COFreezeEvents(int32_t freeze);
  int32_t CheckHealth(int32_t level);
  int32_t ClaimDevice(int16_t timeout);  // also "Claim"
  int32_t Close();
  int32_t DirectIO(int16_t command, int32_t* pNumber, BSTR* pString);
  int32_t GetPropertyNumber(int32_t index);
  BSTR GetPropertyString(int32_t index);
  int32_t OpenService(BSTR deviceClass, BSTR deviceName, IDispatch* dispatch);
  int32_t ReleaseDevice();  // also "Release"
  void SetPropertyNumber(int32_t index, int32_t value);
  void SetPropertyString(int32_t index, BSTR value);
  int32_t ClearText();
  int32_t ClearDescriptors();
  int32_t createWindow(int32_t viewportRow, int32_t viewportColumn, int32_t viewportHeight, int32_t viewportWidth,
                       int32_t windowHeight, int32_t windowWidth);
  int32_t destroyWindow();
  int32_t DisplayText(BSTR data, int32_t attribute);
  int32_t DisplayTextAt(int32_t row, int32_t column, BSTR data, int32_t attribute);
  int32_t RefreshWindow(int32_t window);
  int32_t ScrollText(int32_t direction, int32_t units);
  int32_t SetDescriptor(int32_t descriptor, int32_t attribute);
  int32_t DefineGlyph(int32_t glyphCode, BSTR glyph);
  int32_t ReadCharacterAtCursor(int32_t* pChar);
  int32_t DisplayBitmap(BSTR fileName, int32_t width, int32_t alignmentX, int32_t alignmentY);
  int32_t setBitmap(int32_t bitmapNumber, BSTR fileName, int32_t width, int32_t alignmentX, int32_t alignmentY);
  int32_t ResetStatistics(BSTR statistics);
  int32_t RetrieveStatistics(BSTR* pStatistics);
  int32_t UpdateStatistics(BSTR statistics);
  int32_t CompareFirmwareVersion(BSTR fileName, int32_t* pResult);
  int32_t UpdateFirmware(BSTR fileName);

  // ---- connection receivers ----
  void OnAutoStatus(const uint8_t status[4]) override {}  // the display reads no status
  void OnPowerStatus(bool online) override;               // power window
  // Power reporting: 2001 online, 2002 off.
  void PowerProcess(int32_t value);

  // ---- the write path (any thread) ----
  // Writes data to the display (relay wrap, connection and write locks); returns the data
  // bytes written. A difference from length is a short write.
  uint32_t WriteBuf(const uint8_t* data, uint32_t length);
  uint32_t WriteBuf(const CKRVDeviceLanguage& builder) { return WriteBuf(builder.GetData(), builder.GetLength()); }
  // Sends a pending code table / international set in front of the next output.
  void ApplyPendingCharset(CDisplayCommand& builder);
  // The blink command of a text output's attribute (nothing without CapBlink).
  void AppendBlink(CDisplayCommand& builder, int32_t attribute);

  // Observers for tests.
  uint32_t PortId() const { return m_dwID; }
  size_t QueuedEventCount() { return m_eventQueue.Count(); }
  bool IsRelayed() const { return m_bRelay; }

 private:
  // ---- frame (LineDisplay.cpp) ----
  bool APS_CheckPreconditions(int bits);
  int32_t Fail(int32_t rc, int32_t rcEx = 0);  // sets both codes, returns rc
  void FireEvent(COPOSEvent& event, bool current);
  void OnEventWindowMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam);
  void FreezeInternally(bool freeze);
  void LeaveConnection(bool closePort);
  void CloseResources();

  // ---- configuration (LineDisplayConfig.cpp) ----
  int32_t APS_RegistryLoad();
  int32_t APS_INFLoad();
  // Converts to / from the ANSI code page of the process.
  static XStringA ToAnsi(const XStringW& text);
  static XStringW FromAnsi(const XStringA& text);

  // ---- property setters of the frame (LineDisplayProperties.cpp) ----
  int32_t DoDeviceEnabled(bool enable);
  int32_t DoFreezeEvents(bool freeze, bool internal = false);
  int32_t DoPowerNotify(int32_t value);
  int32_t DoCharacterSet(int32_t value, bool internal = false);
  int32_t DoDeviceBrightness(int32_t value);
  int32_t DoMapCharacterSet(int32_t value);
  int32_t DoScreenMode(int32_t value);
  int32_t DoBinaryConversion(int32_t value);
  // BinaryConversion of method data: the text in the ANSI code page, or its decoded bytes.
  // False when the data cannot be decoded (ResultCode 106 / 301 is set).
  bool FromBinaryConversion(BSTR data, std::string& out);

  // ---- output helpers (LineDisplayIO.cpp) ----
  // Writes a whole builder; false (ResultCode 106 / 303) on a short write.
  bool WriteAll(const CKRVDeviceLanguage& builder);
  // Writes a check text at once (first line, "Device : " DeviceName on the second); 0 or 106/303.
  int32_t CheckHealthText(const char* text);
  void RunCheckHealthDialog();
  // Chunked writing (USB and network ports): OutputBuf bytes per write until done or no progress.
  bool UsesChunkedWrites() const;

  // BEGIN text-output block: windows, text output thread, marquee, scrolling and bitmaps
  // (LineDisplayText.cpp, LineDisplayBitmap.cpp).
  // Hooks of the lifecycle.
  void TextOnOpen();            // OpenService step 11: window 0, the output thread
  void TextOnEnable(bool on);   // enable restarts marquee timers, disable stops them
  void TextOnRelease();         // ReleaseDevice: marquee timers killed
  void TextOnClose();           // Close: text queue emptied, output thread stopped, windows freed
  void TextOnTimer(uintptr_t id);  // a marquee timer of the event window
  // Setters of the current window's properties.
  int32_t DoCurrentWindow(int32_t number, bool internal);
  int32_t DoCursorColumn(int32_t value);
  int32_t DoCursorRow(int32_t value);
  int32_t DoCursorUpdate(int32_t value);
  int32_t DoCursorType(int32_t value);
  int32_t DoBlinkRate(int32_t value);
  int32_t DoInterCharacterWait(int32_t value);
  int32_t DoMarqueeRepeatWait(int32_t value);
  int32_t DoMarqueeType(int32_t value);
  int32_t DoMarqueeUnitWait(int32_t value);
  int32_t DoMarqueeFormat(int32_t value);
  // State update of the text queue (under the text-queue lock).
  void UpdateState();
  // Copies the current window's values into the property fields.
  void SyncWindowProps();
  // DisplayTextAt on bytes already converted (internal texts skip BinaryConversion).
  int32_t ShowText(int32_t row, int32_t column, const std::string& bytes, int32_t attribute);
  // Sends a pending cursor type and cursor position; flags are cleared once written whole.
  void ChangeDisplayProperties();
  // A failed precondition check of a setter: the log line, then ResultCode.
  int32_t SetterRefused(const char* method);
  // END text-output block

  // ---- members ----
  CSOLog m_log;
  std::atomic<uint8_t> m_blinkLevel{0};
  std::atomic<bool> m_bCursorTypeChanged{false}, m_bCursorPositionChanged{false};
  bool m_bRelay = false;  // the display hangs on a printer's display port ("TowerPrinter")
  int32_t m_predefine = 1, m_directOutput = 0, m_internationalChar = 0;  // [DIRECTIO]
  int32_t m_displayBitmapNum = 0;                                        // [SPECIALFUNC]
  std::atomic<uint8_t> m_pendingCodeTable{0}, m_pendingInternational{0};
  std::atomic<bool> m_bCodeTablePending{false}, m_bInternationalPending{false};
  std::atomic<bool> m_bStop{true};  // not opened
  CSOEventQueue m_eventQueue{m_log};
  uint32_t m_dwID = 0;              // port id of the shared connection
  XStringW m_deviceName;            // logical device name (also the log name)
  CDispatchDriver m_controlObject;
  DISPID m_dispidStatusUpdate = DISPID_UNKNOWN, m_dispidDirectIO = DISPID_UNKNOWN;
  XStringW m_infPath, m_installDir;
  int32_t m_model = 0;
  SPortConfig m_port;
  XStringW m_towerPrinter;
  std::atomic<int32_t> m_lastPowerState{-1};
  std::mutex m_writeMutex;  // one WriteBuf at a time in this object (the relay wrap is one unit)

  // OPOS properties (the current window's values live here too).
  std::atomic<bool> m_bClaimed{false}, m_bDeviceEnabled{false}, m_bFreezeEvents{false};
  bool m_bCOFreezeEvents = false;
  std::atomic<int32_t> m_resultCode{0}, m_resultCodeExtended{0};
  int32_t m_serviceObjectVersion = 1014000;
  std::atomic<int32_t> m_state{1};
  int32_t m_binaryConversion = 0;
  std::atomic<int32_t> m_powerNotify{0}, m_powerState{0};
  int32_t m_capPowerReporting = 0, m_capStatisticsReporting = 0, m_capUpdateStatistics = 0,
          m_capCompareFirmwareVersion = 0, m_capUpdateFirmware = 0;
  int32_t m_characterSet = 437;
  std::atomic<int32_t> m_columns{0}, m_rows{0}, m_currentWindow{0}, m_cursorColumn{1}, m_cursorRow{1},
      m_cursorUpdate{0}, m_cursorType{0};
  int32_t m_deviceBrightness = 0, m_deviceColumns = 0, m_deviceDescriptors = 0, m_deviceRows = 0,
          m_deviceWindows = 0;
  std::atomic<int32_t> m_interCharacterWait{0}, m_marqueeRepeatWait{0}, m_marqueeType{0}, m_marqueeUnitWait{0},
      m_marqueeFormat{0}, m_blinkRate{0};
  int32_t m_glyphHeight = 0, m_glyphWidth = 0, m_mapCharacterSet = 0, m_maximumX = 0, m_maximumY = 0,
          m_screenMode = 0;
  int32_t m_capBlink = 0, m_capBrightness = 0, m_capCharacterSet = 998, m_capDescriptors = 0, m_capHMarquee = 0,
          m_capICharWait = 0, m_capVMarquee = 0, m_capBlinkRate = 0, m_capCursorType = 8, m_capCustomGlyph = 0,
          m_capReadBack = 0, m_capReverse = 0, m_capBitmap = 0, m_capMapCharacterSet = 0, m_capScreenMode = 0;
  XStringA m_checkHealthText, m_deviceDescription, m_deviceNameProp, m_ldn, m_serviceObjectDescription;
  XStringA m_characterSetList, m_customGlyphList, m_screenModeList;

  // BEGIN text-output members (LineDisplayText.cpp, LineDisplayBitmap.cpp)
  // Windows, text queue, output thread and marquee; created by TextOnOpen, closed by TextOnClose.
  std::shared_ptr<krvdisp::CDisplayText> m_text;
  std::atomic<bool> m_bClearRequested{false};  // the text output keeps its own (DisplayText.h)
  // END text-output members
};
