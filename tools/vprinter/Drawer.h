// Drawer.h — the cash drawer on the virtual printer's drawer-kick connector.
//
// The drawer hangs on one connector pin (0: pin 2, 1: pin 5). A pulse on the other pin does
// nothing; so does a real-time pulse (DLE DC4 1 m t) whose on time t is outside 1..8. A kick
// that reaches the drawer opens it; it closes when the script says so or, with an automatic
// close time, that long after the kick. The drawer's switch is reported in bit 2 of status
// byte 1 (automatic status and DLE EOT 1) as its signal level: with the open level "high" the
// bit is set while the drawer is open, with "low" it is set while it is closed.
//
// The engine calls the Impl members declared in VPrinterImpl.h (KickDrawerLocked, ...) with
// m_mutex held; what happened goes into the drawer's part of the listing.
#pragma once

#include <cstdint>
#include <string>

namespace krv::vprinter {

// Whether a pulse for pin m (0/1, or the characters '0'/'1') reaches a drawer on drawerPin.
bool DrawerPulseReachesPin(int drawerPin, uint8_t m);
// Whether a real-time pulse's on time (units of 100 ms) is one the printer carries out.
inline bool DrawerRealTimeOnTimeValid(uint8_t t) { return t >= 1 && t <= 8; }
// The switch's signal level reported for the drawer state.
inline bool DrawerSensorHigh(bool open, bool openLevelHigh) { return open == openLevelHigh; }

}  // namespace krv::vprinter
