// VirtualDisplay.cpp — the virtual display's portable half: state, scripting.
#include "tools/vdisplay/VirtualDisplay.h"

#include <cctype>
#include <cstdlib>
#include <vector>

#include "tools/vdisplay/DisplayRender.h"
#include "tools/vdisplay/VDisplayImpl.h"

namespace krv::vdisplay {

// The network thread's lambda in Start captures its own copy of this shared_ptr, so the thread
// holds a reference to Impl for as long as it runs.
VirtualDisplay::VirtualDisplay(Options options) : m_impl(std::make_shared<Impl>(options)) {}

// Stop returns at once when the display is not running; otherwise the thread is joined and every
// descriptor is closed before the members go away.
VirtualDisplay::~VirtualDisplay() { Stop(); }

// StartNet runs without the lock because it makes socket and pty calls; on failure only lastError
// changes and running stays false. The stopping flag is cleared so a display can be started again
// after Stop.
bool VirtualDisplay::Start() {
  Impl& d = *m_impl;
  {
    std::lock_guard<std::mutex> lk(d.m_mutex);
    if (d.running) return true;
  }
  std::string error;
  if (!d.StartNet(error)) {
    std::lock_guard<std::mutex> lk(d.m_mutex);
    d.lastError = error;
    return false;
  }
  {
    std::lock_guard<std::mutex> lk(d.m_mutex);
    // running is set before the thread exists, so a Post arriving now waits for the thread's first
    // pass rather than acknowledging itself.
    d.running = true;
    d.stopping = false;
  }
  d.netThread = std::thread([impl = m_impl] { impl->NetLoop(); });
  return true;
}

// The order matters: stopping is set under the lock, and Wake lets poll return at once instead of
// after up to 500 ms. The join comes next, and only then does StopNet close the descriptors the
// thread was using. Clearing running last, with notify_all, releases any Post still waiting.
void VirtualDisplay::Stop() {
  Impl& d = *m_impl;
  {
    std::lock_guard<std::mutex> lk(d.m_mutex);
    if (!d.running) return;
    d.stopping = true;
  }
  d.Wake();
  if (d.netThread.joinable()) d.netThread.join();
  d.StopNet();
  std::lock_guard<std::mutex> lk(d.m_mutex);
  d.running = false;
  d.m_cv.notify_all();
}

uint16_t VirtualDisplay::Port() const {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  return m_impl->boundPort;
}

std::string VirtualDisplay::PtyPath() const {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  return m_impl->ptyPath;
}

std::string VirtualDisplay::LastError() const {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  return m_impl->lastError;
}

// Each request goes through Post and returns once the network thread's next pass has taken it,
// after 2 s, or at once when not running. Close and reset share dropRequest, so a reset posted
// before the thread reads a close replaces it.
void VirtualDisplay::CloseConnection() { m_impl->Post([&] { m_impl->dropRequest = 1; }); }
void VirtualDisplay::ResetConnection() { m_impl->Post([&] { m_impl->dropRequest = 2; }); }
void VirtualDisplay::SetRefuseConnections(bool refuse) { m_impl->Post([&] { m_impl->refuse = refuse; }); }
void VirtualDisplay::SetReading(bool reading) { m_impl->Post([&] { m_impl->reading = reading; }); }

// Going away also requests a reset and returns the screen to its power-on state within the same
// locked step. NetLoop then closes the listener because away is set. Coming back only clears away;
// the next pass reopens the listener on boundPort.
void VirtualDisplay::SetAway(bool away) {
  m_impl->Post([&] {
    m_impl->away = away;
    if (away) {
      m_impl->dropRequest = 2;
      m_impl->screen.PowerOn();
    }
  });
}

bool VirtualDisplay::IsConnected() const {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  return m_impl->connected;
}

uint64_t VirtualDisplay::Connections() const {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  return m_impl->connections;
}

uint64_t VirtualDisplay::BytesReceived() const {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  return m_impl->bytesReceived;
}

void VirtualDisplay::Inspect(const std::function<void(const DisplayScreen&)>& f) const {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  f(m_impl->screen);
}

// pred is checked again on each notify of m_cv. Feed, received bytes, accept, DropClient and
// NetLoop's request acknowledgements all notify. At the timeout, the result is pred's last value.
bool VirtualDisplay::WaitUntil(const std::function<bool(const DisplayScreen&)>& pred, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lk(m_impl->m_mutex);
  return m_impl->m_cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return pred(m_impl->screen); });
}

// Times are milliseconds since Impl was created, on the steady clock. Bytes fed here do not count
// in bytesReceived.
void VirtualDisplay::Feed(const uint8_t* bytes, size_t length) {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  m_impl->screen.Feed(bytes, length, m_impl->NowMs());
  m_impl->m_cv.notify_all();
}

std::string VirtualDisplay::ScreenText() const {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  return m_impl->screen.ScreenText();
}

std::string VirtualDisplay::StateText() const {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  const Impl& d = *m_impl;
  std::string s = d.screen.StateText();
  // On TCP the first true of away, connected and refuse wins, else waiting. A connection not yet
  // reset therefore already shows as away.
  if (d.opt.pty)
    s += "connection: pty " + d.ptyPath + (d.away ? " (away)" : "") + "\n";
  else
    s += std::string("connection: ") +
         (d.away ? "away" : d.connected ? "connected" : d.refuse ? "refusing" : "waiting") + "\n";
  s += std::string("reading: ") + (d.reading ? "yes" : "no") + "\n";
  s += "connections: " + std::to_string(d.connections) + "\n";
  s += "bytes received: " + std::to_string(d.bytesReceived) + "\n";
  return s;
}

std::string VirtualDisplay::Listing() const {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  return m_impl->screen.Listing();
}

bool VirtualDisplay::RenderPng(const std::string& path, std::string* error) const {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  return RenderScreenPng(m_impl->screen, path, error);
}

std::string VirtualDisplay::ScriptHelp() {
  return
      "  close                       close the connection (FIN)\n"
      "  reset                       reset the connection (RST)\n"
      "  refuse on|off               refuse connections (stop listening) or listen again\n"
      "  read on|off                 stop or resume reading the connection\n"
      "  away                        switch the display off: reset, refuse, blank screen (on a\n"
      "                              pseudo-terminal: input dropped, no line on)\n"
      "  back                        switch it on again (listens on the same port)\n"
      "  screen                      the screen as text (\\xHH outside 20..7E)\n"
      "  state                       cursor, modes, lamps, glyphs, bitmaps, connection\n"
      "  listing                     the received commands with their times\n"
      "  png PATH                    draw the screen, dots and lamps to PATH as PNG\n"
      "  forget                      forget the listing\n"
      "  feed HEX...                 decode bytes as if received, e.g. \"feed 1B 40 41\"\n";
}

// cmd is the first run of non-blank characters; arg is the rest without leading blanks or trailing
// blanks and CR. For example, "  refuse  on \r" gives cmd "refuse" and arg "on".
std::string VirtualDisplay::Execute(const std::string& line) {
  std::string cmd, arg;
  size_t b = line.find_first_not_of(" \t");
  if (b == std::string::npos) return "error: empty command";
  size_t e = line.find_first_of(" \t", b);
  cmd = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
  if (e != std::string::npos) {
    size_t ab = line.find_first_not_of(" \t", e);
    if (ab != std::string::npos) arg = line.substr(ab, line.find_last_not_of(" \t\r") - ab + 1);
  }
  // Only the exact words "on" and "off" match. Anything else makes the command fall through to the
  // unknown-command error.
  auto onOff = [&](bool& v) {
    if (arg == "on") v = true;
    else if (arg == "off") v = false;
    else return false;
    return true;
  };
  bool flag;
  // On a pty, close, reset and refuse are rejected whatever their argument. read, away and back
  // still apply there.
  if (m_impl->opt.pty && (cmd == "close" || cmd == "reset" || cmd == "refuse"))
    return "error: \"" + cmd + "\" needs a TCP display; on a pseudo-terminal use away/back";
  // A command matches only with its expected argument shape: "close now" or "png" without a path
  // ends in the unknown-command error. The comma operator runs the void call and yields "ok".
  if (cmd == "close" && arg.empty()) return CloseConnection(), "ok";
  if (cmd == "reset" && arg.empty()) return ResetConnection(), "ok";
  if (cmd == "refuse" && onOff(flag)) return SetRefuseConnections(flag), "ok";
  if (cmd == "read" && onOff(flag)) return SetReading(flag), "ok";
  if (cmd == "away" && arg.empty()) return SetAway(true), "ok";
  if (cmd == "back" && arg.empty()) return SetAway(false), "ok";
  if (cmd == "screen" && arg.empty()) return "ok\n" + ScreenText();
  if (cmd == "state" && arg.empty()) return "ok\n" + StateText();
  if (cmd == "listing" && arg.empty()) return "ok\n" + Listing();
  // The listing is cleared under the lock directly, without going through the network thread, and
  // no waiter is notified.
  if (cmd == "forget" && arg.empty()) {
    std::lock_guard<std::mutex> lk(m_impl->m_mutex);
    m_impl->screen.ClearListing();
    return "ok";
  }
  if (cmd == "png" && !arg.empty()) {
    std::string error;
    return RenderPng(arg, &error) ? "ok" : "error: " + error;
  }
  // Each byte is a pair of hex digits, and blanks between pairs are optional: "1B40 41" gives 1B,
  // 40, 41. A lone digit or a non-hex character, as in "1B 4", returns an error before anything is
  // fed.
  if (cmd == "feed" && !arg.empty()) {
    std::vector<uint8_t> bytes;
    size_t i = 0;
    while (i < arg.size()) {
      if (std::isspace(static_cast<unsigned char>(arg[i]))) {
        ++i;
        continue;
      }
      if (i + 1 >= arg.size() || !std::isxdigit(static_cast<unsigned char>(arg[i])) ||
          !std::isxdigit(static_cast<unsigned char>(arg[i + 1])))
        return "error: feed takes hex bytes (\"1B 40 41\")";
      // Two hex digits give at most 0xFF, so the cast loses nothing.
      bytes.push_back(static_cast<uint8_t>(std::strtoul(arg.substr(i, 2).c_str(), nullptr, 16)));
      i += 2;
    }
    Feed(bytes.data(), bytes.size());
    return "ok";
  }
  return "error: unknown command \"" + line + "\" (see --help)";
}

}  // namespace krv::vdisplay
