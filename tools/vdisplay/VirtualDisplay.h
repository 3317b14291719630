// VirtualDisplay.h — a customer display that lives on a TCP port of 127.0.0.1.
//
// It is the peer the line-display service and its tests talk to: it decodes what it receives
// into a DisplayScreen (DisplayScreen.h states the display model), keeps a timed listing of
// the commands, and can be scripted to misbehave: drop or reset the connection, refuse
// connections, stop reading, or go away (power off) and come back.
//
// On a pseudo-terminal (Options::pty) the same thread reads the master; the connection
// requests (close, reset, refuse) do not apply there and away means the line is dead: input is
// dropped and the lines file shows no line on.
//
// Threading: a VirtualDisplay runs one network thread between Start and Stop; it accepts the
// connection and reads bytes into the screen. Every public member may be called from any
// thread. Connection requests (close, reset, refuse, away, ...) are carried out by the network
// thread; the call waits (at most 2 s) until it has. One client is served at a time; a second
// connection is accepted and closed at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tools/vdisplay/DisplayScreen.h"

namespace krv::vdisplay {

struct Options {
  uint16_t port = 0;  // TCP port on 127.0.0.1; 0 picks a free one
  int rows = 2;       // 1..kMaxRows
  int columns = 20;   // 1..kMaxColumns
  int dotsX = 0;      // MaximumX of the dot layer; 0: 6 per column
  int dotsY = 0;      // MaximumY; 0: 8 per row
  // Serial display: a raw pseudo-terminal instead of TCP. The display owns the master; the
  // service opens the slave (PtyPath), usually through a link such as $OPOS_ROOT/dosdevices/com3.
  bool pty = false;
  std::string ptyLink;    // symbolic link made to the slave (replaced if present, removed at Stop)
  std::string linesFile;  // the modem lines that are on ("CTS DSR DCD"; empty while away)
};

class VirtualDisplay {
 public:
  explicit VirtualDisplay(Options options = {});
  ~VirtualDisplay();  // stops
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // Starts listening; false (with LastError) when the port cannot be bound.
  bool Start();
  void Stop();
  uint16_t Port() const;     // 0 on a pseudo-terminal
  std::string PtyPath() const;  // the slave's path; empty on TCP
  std::string LastError() const;

  void CloseConnection();                  // orderly close (FIN)
  void ResetConnection();                  // abortive close (RST)
  void SetRefuseConnections(bool refuse);  // stop listening: connects are refused
  void SetReading(bool reading);           // false: the connection is not read (the peer's sends block)
  // Away: the display is switched off: the connection is reset, connects are refused and the
  // screen goes back to its power-on state. Back: it listens again on the same port.
  void SetAway(bool away);

  bool IsConnected() const;
  uint64_t Connections() const;    // connections served
  uint64_t BytesReceived() const;

  // Runs f on the screen under the display's lock (f must not call the display).
  void Inspect(const std::function<void(const DisplayScreen&)>& f) const;
  // Waits until pred(screen) holds or timeoutMs passes; true when it holds. pred runs under the
  // display's lock and must not call the display.
  bool WaitUntil(const std::function<bool(const DisplayScreen&)>& pred, uint32_t timeoutMs) const;
  // Decodes bytes as if they were received (scripting and tests without a connection).
  void Feed(const uint8_t* bytes, size_t length);

  std::string ScreenText() const;
  std::string StateText() const;   // the screen's state plus the connection's
  std::string Listing() const;
  // The screen as a PNG picture (DisplayRender.h); false with a reason in error.
  bool RenderPng(const std::string& path, std::string* error = nullptr) const;

  // One scripting command as given with --do and on the control socket ("away", "screen",
  // "refuse on", ...). Returns "ok", "ok\n" + text for queries, or "error: ...".
  std::string Execute(const std::string& line);
  static std::string ScriptHelp();

 private:
  struct Impl;
  std::shared_ptr<Impl> m_impl;
};

}  // namespace krv::vdisplay
