// VirtualPrinter.h — a receipt printer that lives on a TCP port of 127.0.0.1.
//
// It is the peer the services, their tests, the demo and users without hardware talk to.
// It answers the identification and status queries of the claim and the print pipeline,
// sends automatic status reports when they are enabled and on every change, "prints" the
// commands it receives in order (counting text, cuts and jobs, and keeping a picture of the
// paper), discards what it receives while it is not ready, and can be scripted to misbehave
// (cover open, paper out, off-line, dropped connections, withheld replies, ...).
//
// Threading: a VirtualPrinter runs two threads of its own between Start and Stop: the network
// thread (accepts the connection, reads bytes, answers real-time requests at once) and the
// print engine (takes the received commands in order, prints them, answers queries). Every
// public member may be called from any thread, also while the printer runs. Stop (and the
// destructor) wakes and joins both threads; no callback into the caller exists.
//
// One client connection is served at a time; a second connection while the first is alive
// is accepted and closed at once, as a printer busy with another client does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/vprinter/PictureDecoder.h"

namespace krv::vprinter {

// Flow control the printer applies on a pty (see Options::pty).
enum class Flow { None, XonXoff, Dsr };

// Paper state reported in the status byte for the roll sensor.
enum class Paper { Ok, NearEnd, Empty };

// Error reported in the second status byte (one at a time, as the printer reports them).
enum class Fault { None, Mechanical, AutoCutter, Unrecoverable, AutoRecoverable };

struct Options {
  uint16_t port = 0;                   // TCP port on 127.0.0.1; 0 picks a free one
  std::string vendorName = "_KORVANE"; // reply text of the vendor-name query (NUL appended)
  bool vendorReply = true;             // false: the vendor-name query gets no answer
  int encoding = 1;                    // encoding query reply: 0 code page, 1 UTF-8, 2 UTF-16, 4 UTF-32
  bool smartPaper = false;             // smart paper reduction query answers "b" (else "a")
  bool presenter = false;              // presenter model: type query bit 3, taken reports
  bool blackMark = false;              // black-mark query reply, third byte bit 3
  uint8_t memorySwitch[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // memory switches 1..8, bit 0 = switch bit 1
  uint8_t completionByte = 0x20;       // reply byte of the completion query
  bool autoStatusAllowed = true;       // false: never sends automatic status reports
  bool answerQueriesWhileNotReady = true;  // identification/status queries answered while not ready
  uint32_t lineTimeMs = 0;             // time to print one line (simulated print speed)
  uint32_t cutTimeMs = 0;              // time to cut
  uint32_t receiveBufferBytes = 0;     // SO_RCVBUF of the connection; 0 leaves the system default
  size_t inputBufferBytes = 64 * 1024; // unprinted input kept before the printer stops reading
  uint32_t paperWidthDots = 576;       // print width of the paper picture
  bool mobile = false;                 // mobile model: GS ( k class 33 is Data Matrix (else stacked DataBar)
  uint32_t drawerAutoCloseMs = 0;      // a kicked drawer closes by itself after this; 0 never
  int drawerPin = 0;                   // connector pin of the drawer: 0 (pin 2) or 1 (pin 5)
  bool drawerOpenHigh = true;          // switch level of an open drawer (status byte 1 bit 2)
  uint32_t statCutterBase = 0;         // statistics query: cutter counter = base + cuts
  uint32_t statHeadBase = 0;           // statistics query: head counter = base + printed lines
  size_t recordLimitBytes = 64u << 20; // received bytes kept for the listing; the oldest go first
  // Serial and parallel stand-in: the printer sits on the master of a raw pseudo-terminal
  // instead of a TCP port; the service opens the slave (PtyPath). The printer holds the slave
  // open itself, so the master never sees a hang-up when the service closes and reopens it.
  bool pty = false;
  std::string ptyLink;                 // symbolic link made to the slave (replaced if present)
  std::string linesFile;               // modem lines shown to the service: "CTS DSR DCD", ...
  std::string statusFile;              // parallel status register shown: two hex digits
  Flow flow = Flow::None;              // busy signalling at the input buffer mark / not ready
  bool pace = false;                   // read at the line rate of the pair's termios
  // USB stand-in (implies pty): a fake sysfs device with a printer interface under
  // "<usbRoot>/sys" whose usblp node "<usbRoot>/dev/usb/lpN" links to the pty (UsbTree.h).
  std::string usbRoot;
  std::string usbId;                   // "VID:PID[:SERIAL]"
  // A customer display on the printer's display port (0 × 0: none). The printer hands it the
  // bytes between ESC = 20h (display port) and ESC = 30h (back to the printer); the display
  // decodes them with the virtual display's screen model (tools/vdisplay/DisplayScreen.h).
  int displayRows = 0;
  int displayColumns = 0;
};

struct Counters {
  uint64_t connections = 0;         // connections served
  uint64_t connectionsTurnedAway = 0;  // accepted and closed at once (busy or scripted)
  uint64_t bytesReceived = 0;
  uint64_t bytesDiscarded = 0;      // received or buffered while not ready
  uint64_t textBytes = 0;           // printable bytes printed
  uint64_t textLines = 0;           // lines printed that held text
  uint64_t feeds = 0;               // line feeds and feed commands executed
  uint64_t cuts = 0;
  uint64_t jobs = 0;                // completed jobs (see Job)
  uint64_t completionQueries = 0;
  uint64_t completionReplies = 0;
  uint64_t statusReports = 0;       // automatic status reports sent
  uint64_t realTimeReplies = 0;     // replies to 10 04 n
  uint64_t queryReplies = 0;        // replies to all other queries
  uint64_t drawerKicks = 0;
  uint64_t nulBytes = 0;            // stray 00 bytes (liveness probes) ignored
  uint64_t unknownBytes = 0;        // bytes of commands the printer does not know
};

// A job is what was printed between two completion queries. A job ends "completed" at a
// completion query, or "interrupted" when the printer stops being ready in its middle.
struct Job {
  uint64_t index = 0;               // 1, 2, ...
  bool interrupted = false;
  std::vector<std::string> lines;   // printed text lines, as received bytes (no attributes)
  uint32_t cuts = 0;
  uint64_t bytes = 0;               // command bytes the job consisted of
};

// One chunk of bytes as it was read from the connection.
struct Received {
  uint64_t timeMs = 0;              // since Start
  uint32_t connection = 0;          // 1 for the first connection served, ...
  bool discarded = false;           // arrived while the printer was not ready
  std::vector<uint8_t> bytes;
};

// Reply hook for queries the printer does not answer itself (later: more statistics, images).
// Called on the print engine with the complete command bytes; return true and fill reply to
// answer (an empty reply sends nothing but marks the command as handled).
using QueryHook = std::function<bool(const std::vector<uint8_t>& command, std::vector<uint8_t>& reply)>;

class VirtualPrinter {
 public:
  explicit VirtualPrinter(Options options = {});
  ~VirtualPrinter();  // stops
  VirtualPrinter(const VirtualPrinter&) = delete;
  VirtualPrinter& operator=(const VirtualPrinter&) = delete;

  // Starts listening; false (with LastError) when the port cannot be bound.
  bool Start();
  void Stop();
  bool IsRunning() const;
  uint16_t Port() const;            // the bound port once started
  std::string PtyPath() const;      // the pty's slave once started with Options::pty
  std::string LastError() const;

  // Device state. Every change sends an automatic status report when they are enabled.
  void SetCoverOpen(bool open);
  void SetPaper(Paper paper);
  void SetOffline(bool offline);
  void SetFault(Fault fault);
  void SetDrawerOpen(bool open);
  // The drawer (Drawer.h): its pin, the switch level that means open, the automatic close.
  void SetDrawerPin(int pin);
  void SetDrawerOpenLevel(bool high);
  void SetDrawerAutoCloseMs(uint32_t ms);
  bool IsDrawerOpen() const;
  void SetPresenterPaper(bool present);  // paper waiting in the presenter (status byte 3 bit 7)
  bool IsReady() const;             // cover closed, paper present, on-line, no fault

  // Connection faults.
  void CloseConnection();           // orderly close (FIN)
  void ResetConnection();           // abortive close (RST)
  void SetRefuseConnections(bool refuse);  // stop listening: connects are refused
  void SetTurnAwayConnections(uint32_t count);  // accept and close the next count connections
  void SetReading(bool reading);    // false: stop reading the connection (the peer's sends block)

  // Reply behaviour.
  void SetCompletionWithheld(bool withheld);  // completion queries are processed, never answered
  void SetCompletionDelayMs(uint32_t delayMs);
  void SetVendorName(const std::string& text);
  void SetVendorReply(bool reply);
  void SetEncoding(int encoding);
  void SetAutoStatusAllowed(bool allowed);
  void SetLineTimeMs(uint32_t ms);
  void SetQueryHook(QueryHook hook);
  // Presenter models: the customer took the oldest registered ticket (taken report sent).
  // False when no ticket is registered or the model has no presenter.
  bool SendTaken();
  // Presenter models: report that every registered ticket was lost (the service writes them again).
  bool SendTakenLost();

  // One scripting command, as given on the command line and the control socket, for example
  // "cover open", "paper empty", "offline on", "completion withhold". Returns "ok" or
  // "error: ..." and, for queries such as "counters", the answer text.
  std::string Execute(const std::string& line);
  // The list of scripting commands with one line of help each.
  static std::string ScriptHelp();

  Counters GetCounters() const;
  std::vector<Job> Jobs() const;
  std::vector<Received> ReceivedChunks() const;
  bool IsConnected() const;
  bool AutoStatusEnabled() const;   // the client switched automatic status on

  // Waits until pred(counters) holds or timeoutMs passes; true when it holds.
  bool WaitUntil(const std::function<bool(const Counters&)>& pred, uint32_t timeoutMs) const;

  // Everything received, as a readable listing: one line per command with its time,
  // connection, name, parameters and bytes; text as quoted strings.
  std::string Listing() const;
  // A picture of the paper printed so far, as PNG; false with a reason in error.
  bool RenderPng(const std::string& path, std::string* error = nullptr) const;
  // Forgets the record, the jobs and the paper (the counters stay).
  void ClearRecord();

  // Pictures decoded from the picture commands, oldest first (ClearRecord forgets them), and
  // the number of picture commands refused as malformed or too big.
  // The display on the display port (Options::displayRows/displayColumns): its screen as text
  // and its state, as the virtual display dumps them; empty without a display.
  std::string DisplayScreenText() const;
  std::string DisplayStateText() const;
  // Every byte routed to the display, in order.
  std::vector<uint8_t> DisplayBytes() const;

  std::vector<DecodedPicture> Pictures() const;
  uint64_t MalformedPictures() const;
  // NV graphics held by the printer: a key preloaded (a blank picture of w × h dots) or removed,
  // as if it had been stored or deleted earlier.
  void PreloadNvKey(uint8_t k1, uint8_t k2, int width = 8, int height = 8);
  void RemoveNvKey(uint8_t k1, uint8_t k2);

 private:
  std::string ExecuteDrawer(const std::string& arg);  // "drawer ..." (Drawer.h)
  std::string CardCommand(const std::string& args);  // "card ..." (CardReader.h)
  struct Impl;
  std::shared_ptr<Impl> m_impl;
};

// The listing of a byte stream on its own (no times), one command per line.
std::string ListCommands(const uint8_t* bytes, size_t length);

}  // namespace krv::vprinter
