// LineDisplayText.cpp — windows, the text output thread, marquee, scrolling, ClearText and the
// setters of the current window's properties.
//
// Placeholder bodies: the entry points answer 106 and the setters store their value, so that
// the service object's frame can be built and tested on its own.
#include "linedisplay/LineDisplay.h"
#include "posprinter/OposConst.h"

using namespace opos;

void CLineDisplay::TextOnOpen() {}
void CLineDisplay::TextOnEnable(bool) {}
void CLineDisplay::TextOnRelease() {}
void CLineDisplay::TextOnClose() {}
void CLineDisplay::TextOnTimer(uintptr_t) {}

void CLineDisplay::UpdateState() { m_state = OPOS_S_IDLE; }

int32_t CLineDisplay::ClearText() { return Fail(OPOS_E_ILLEGAL); }
int32_t CLineDisplay::createWindow(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) { return Fail(OPOS_E_ILLEGAL); }
int32_t CLineDisplay::destroyWindow() { return Fail(OPOS_E_ILLEGAL); }
int32_t CLineDisplay::DisplayText(BSTR, int32_t) { return Fail(OPOS_E_ILLEGAL); }
int32_t CLineDisplay::DisplayTextAt(int32_t, int32_t, BSTR, int32_t) { return Fail(OPOS_E_ILLEGAL); }
int32_t CLineDisplay::RefreshWindow(int32_t) { return Fail(OPOS_E_ILLEGAL); }
int32_t CLineDisplay::ScrollText(int32_t, int32_t) { return Fail(OPOS_E_ILLEGAL); }

int32_t CLineDisplay::DoCurrentWindow(int32_t number, bool) { m_currentWindow = number; return Fail(OPOS_SUCCESS); }
int32_t CLineDisplay::DoCursorColumn(int32_t value) { m_cursorColumn = value; return Fail(OPOS_SUCCESS); }
int32_t CLineDisplay::DoCursorRow(int32_t value) { m_cursorRow = value; return Fail(OPOS_SUCCESS); }
int32_t CLineDisplay::DoCursorUpdate(int32_t value) { m_cursorUpdate = value; return Fail(OPOS_SUCCESS); }
int32_t CLineDisplay::DoCursorType(int32_t value) { m_cursorType = value; return Fail(OPOS_SUCCESS); }
int32_t CLineDisplay::DoBlinkRate(int32_t value) { m_blinkRate = value; return Fail(OPOS_SUCCESS); }
int32_t CLineDisplay::DoInterCharacterWait(int32_t value) { m_interCharacterWait = value; return Fail(OPOS_SUCCESS); }
int32_t CLineDisplay::DoMarqueeRepeatWait(int32_t value) { m_marqueeRepeatWait = value; return Fail(OPOS_SUCCESS); }
int32_t CLineDisplay::DoMarqueeType(int32_t value) { m_marqueeType = value; return Fail(OPOS_SUCCESS); }
int32_t CLineDisplay::DoMarqueeUnitWait(int32_t value) { m_marqueeUnitWait = value; return Fail(OPOS_SUCCESS); }
int32_t CLineDisplay::DoMarqueeFormat(int32_t value) { m_marqueeFormat = value; return Fail(OPOS_SUCCESS); }
