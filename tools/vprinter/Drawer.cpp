// Drawer.cpp — the virtual printer's cash drawer: kicks, automatic close, the switch level,
// its scripting commands and its part of the listing.
#include "tools/vprinter/Drawer.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "tools/vprinter/VPrinterImpl.h"

namespace krv::vprinter {

// m is either binary 0/1 or the character '0'/'1'; any other value is compared raw, so m = 2
// reaches neither pin 0 nor pin 1.
bool DrawerPulseReachesPin(int drawerPin, uint8_t m) {
  int pin = m;
  if (m == '0' || m == '1') pin = m - '0';
  return pin == drawerPin;
}

// Each entry starts with the time in seconds to three decimals. Past 1000 entries the oldest 500
// are dropped at once, so a full log holds 501..1000 entries.
void VirtualPrinter::Impl::DrawerNoteLocked(const std::string& what) {
  char t[32];
  std::snprintf(t, sizeof t, "%9.3f  ", static_cast<double>(NowMs()) / 1000.0);
  drawerEvents.push_back(t + what);
  if (drawerEvents.size() > 1000) drawerEvents.erase(drawerEvents.begin(), drawerEvents.begin() + 500);
}

// Every kick is counted, even an ignored one. Opening sets the close deadline to now plus the
// auto-close time, or to 0 (no deadline) when that time is 0. Kicking an already open drawer
// restarts the deadline. The return value tells whether the drawer was opened.
bool VirtualPrinter::Impl::KickDrawerLocked(uint8_t m, int onTime, bool realTime) {
  ++counters.drawerKicks;
  std::string form = realTime ? "DLE DC4 1" : "ESC p";
  if (!DrawerPulseReachesPin(opt.drawerPin, m)) {
    // The log shows the pulse's pin as the low bit of m, so '1' (0x31) and 1 both read as pin 1.
    DrawerNoteLocked("drawer: " + form + " pulse on pin " + std::to_string(m & 1) + " ignored (drawer on pin " +
                     std::to_string(opt.drawerPin) + ")");
    return false;
  }
  // Only the real-time form has its on time checked; ESC p is carried out whatever its on and off
  // times are.
  if (realTime && !DrawerRealTimeOnTimeValid(static_cast<uint8_t>(onTime))) {
    DrawerNoteLocked("drawer: " + form + " pulse with t=" + std::to_string(onTime) + " ignored (t must be 1..8)");
    return false;
  }
  drawerOpen = true;
  drawerCloseAtMs = opt.drawerAutoCloseMs ? NowMs() + opt.drawerAutoCloseMs : 0;
  DrawerNoteLocked("drawer: " + form + " pulse on pin " + std::to_string(opt.drawerPin) + ": open" +
                   (opt.drawerAutoCloseMs ? ", closes in " + std::to_string(opt.drawerAutoCloseMs) + " ms" : ""));
  return true;
}

bool VirtualPrinter::Impl::DrawerSensorLocked() const { return DrawerSensorHigh(drawerOpen, opt.drawerOpenHigh); }

void VirtualPrinter::Impl::CloseDrawerLocked(const char* why) {
  drawerOpen = false;
  drawerCloseAtMs = 0;
  DrawerNoteLocked(std::string("drawer: closed (") + why + ")");
}

std::string VirtualPrinter::Impl::DrawerListingLocked() const {
  std::ostringstream out;
  out << "# drawer on pin " << opt.drawerPin << ", open level " << (opt.drawerOpenHigh ? "high" : "low")
      << ", auto-close " << opt.drawerAutoCloseMs << " ms, now " << (drawerOpen ? "open" : "closed") << "\n";
  for (const std::string& e : drawerEvents) out << e << "\n";
  return out.str();
}

void VirtualPrinter::SetDrawerPin(int pin) {
  // Any nonzero pin number selects pin 1.
  m_impl->ChangeState([&] { m_impl->opt.drawerPin = pin ? 1 : 0; });
}

void VirtualPrinter::SetDrawerOpenLevel(bool high) {
  m_impl->ChangeState([&] { m_impl->opt.drawerOpenHigh = high; });
}

// Takes only the mutex, unlike the other setters. A deadline already set by an earlier open is
// left unchanged, so the new time applies from the next open on.
void VirtualPrinter::SetDrawerAutoCloseMs(uint32_t ms) {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  m_impl->opt.drawerAutoCloseMs = ms;
}

bool VirtualPrinter::IsDrawerOpen() const {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  return m_impl->drawerOpen;
}

// The first word picks the action and the second is its value, e.g. "pin 1", "level low" or
// "auto-close 1500". A value such as "15x" is rejected because strtoul stops before the end.
std::string VirtualPrinter::ExecuteDrawer(const std::string& arg) {
  const std::string bad = "error: bad argument \"" + arg + "\" for drawer";
  std::istringstream in(arg);
  std::string what, value;
  in >> what >> value;
  if (what == "open" || what == "on" || what == "1") {
    // A scripted open uses the same deadline rule as a kick but is not counted as a kick.
    m_impl->ChangeState([&] {
      m_impl->drawerOpen = true;
      m_impl->drawerCloseAtMs = m_impl->opt.drawerAutoCloseMs ? m_impl->NowMs() + m_impl->opt.drawerAutoCloseMs : 0;
      m_impl->DrawerNoteLocked("drawer: opened (script)");
    });
  } else if (what == "close" || what == "closed" || what == "off" || what == "0") {
    m_impl->ChangeState([&] { m_impl->CloseDrawerLocked("script"); });
  } else if (what == "pin" && (value == "0" || value == "1")) {
    SetDrawerPin(value == "1" ? 1 : 0);
  } else if (what == "level" && (value == "high" || value == "low")) {
    SetDrawerOpenLevel(value == "high");
  } else if (what == "auto-close" && !value.empty()) {
    char* end = nullptr;
    unsigned long ms = std::strtoul(value.c_str(), &end, 10);
    if (*end) return bad;
    SetDrawerAutoCloseMs(static_cast<uint32_t>(ms));
  } else {
    return bad;
  }
  return "ok";
}

}  // namespace krv::vprinter
