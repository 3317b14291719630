// VPrinterImpl.h — inside of VirtualPrinter, shared by its portable half (VirtualPrinter.cpp:
// print engine, replies, scripting) and its socket half (VirtualPrinter_linux.cpp: network
// thread). Not a public header.
//
// Threads: the network thread owns the listening and the client socket (it alone opens and
// closes them); the print engine consumes the input; any caller thread runs the setters.
// Locks, in the order they are taken:
//   m_messageMutex  keeps a message whole on the wire: a swipe that goes out in chunks with
//                pauses holds it from its first to its last chunk, so replies and status
//                reports wait and come before or after it, never inside it (a real printer
//                sends its card reader's data as one message too). Every other send holds it
//                for that send only.
//   m_sendMutex  guards m_clientFd for sending and closing: every send (replies from the engine,
//                real-time replies from the network thread, status reports from the setters)
//                and the close of the client socket happen under it, so a descriptor is never
//                closed while another thread writes to it and reports never interleave.
//   m_mutex      guards everything else below (state, input, counters, record, paper).
// Never take m_messageMutex or m_sendMutex while holding m_mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/vprinter/CardReader.h"
#include "tools/vprinter/EscPosDecoder.h"
#include "tools/vprinter/Paper.h"
#include "tools/vprinter/SymbolEngine.h"
#include "tools/vprinter/PictureDecoder.h"
#include "tools/vdisplay/DisplayScreen.h"
#include "tools/vprinter/VirtualPrinter.h"

namespace krv::vprinter {

struct VirtualPrinter::Impl {
  explicit Impl(Options o) : opt(std::move(o)), paper(opt.paperWidthDots) {}

  // ---- configuration and device state (m_mutex) ----
  Options opt;
  bool coverOpen = false;
  bool offline = false;
  Paper paperState = Paper::Ok;
  Fault fault = Fault::None;
  bool drawerOpen = false;
  uint64_t drawerCloseAtMs = 0;   // 0: no automatic close pending
  bool presenterPaper = false;
  std::vector<std::string> drawerEvents;  // the drawer's part of the listing
  bool completionWithheld = false;
  uint32_t completionDelayMs = 0;
  uint64_t notReadyGeneration = 0;  // counts ready -> not-ready transitions
  QueryHook hook;

  // automatic status of the current connection
  bool asbEnabled = false;
  uint8_t asbMask = 0;
  std::vector<uint8_t> lastAsbSent;

  // ---- input waiting for the engine (m_mutex) ----
  std::vector<uint8_t> inBuf;
  std::vector<uint8_t> inFlag;    // per byte: 1 when it arrived while the printer was not ready
  size_t inPos = 0;               // first unprocessed byte
  uint64_t skipRemaining = 0;     // payload bytes of a long command still to pass by
  bool skipDiscarding = false;
  size_t Pending() const { return inBuf.size() - inPos; }

  // ---- what happened (m_mutex) ----
  Counters counters;
  std::vector<Job> jobs;
  Job currentJob;
  bool currentJobHasContent = false;
  std::vector<Received> record;
  size_t recordBytes = 0;
  uint64_t recordDroppedBytes = 0;        // left out of the record by its limit
  CPaper paper;
  CSymbolEngine symbols{opt.mobile, static_cast<int>(opt.paperWidthDots)};  // barcode and GS ( k state
  std::deque<std::pair<uint8_t, uint8_t>> takenTickets;  // (position, ticket id) registered
  uint8_t nextTakenId = 1;
  std::set<std::pair<uint8_t, uint8_t>> nvKeys;
  CardReader card;                        // the built-in card reader

  // ---- statistics and presenter replies (VirtualPrinterQueries.cpp; m_mutex) ----
  uint8_t statCounters = 3;       // counters the statistics query answers: bit 0 cutter, bit 1 head
  int presenterReply = -1;        // presenter status reply: -1 from presenterPaper, -2 none, else the byte
  // The reply to a statistics query for counter n (0x63 cutter, 0x68 head); empty: no reply.
  std::vector<uint8_t> StatisticsReplyLocked(uint32_t n) const;
  // The presenter status reply byte; false: no reply.
  bool PresenterReplyLocked(uint8_t& byte) const;
  // Scripting commands of this group ("statistics", "presenter-status"); no value when cmd is
  // not one of them. Called without locks.
  bool ExecuteQueryScript(const std::string& cmd, const std::string& arg, std::string& result);
  CPictureDecoder pictures;               // picture commands, stored images, decoded bits
  // The display on the display port (m_mutex): null without one; while displayRouting the
  // input goes to it until ESC = 30h.
  std::unique_ptr<krv::vdisplay::DisplayScreen> display;
  bool displayRouting = false;
  std::vector<uint8_t> displayBytes;     // everything routed to the display (bounded)
  // Routes pending input to the display; false when it must wait for more bytes.
  bool RouteToDisplayLocked();
  size_t holdFor = 0;                     // input kept for one picture command beyond the buffer

  // ---- threads and sockets ----
  mutable std::mutex m_mutex;            // see the lock order above
  mutable std::condition_variable m_cv;  // input, state changes, stop, counters
  std::mutex m_messageMutex;             // one message at a time on the wire (see above)
  std::mutex m_sendMutex;                // guards m_clientFd for send and close
  int m_clientFd = -1;
  uint32_t connectionNo = 0;             // m_mutex
  bool connected = false;                // m_mutex
  bool stopping = false;                 // m_mutex
  bool running = false;                  // m_mutex
  uint64_t startMs = 0;
  uint16_t boundPort = 0;                // m_mutex
  std::string lastError;                 // m_mutex
  std::thread netThread;
  std::thread engineThread;

  // Requests to the network thread (m_mutex), acknowledged through netRequestsDone.
  bool reqClose = false;
  bool reqReset = false;
  bool refuse = false;                   // wanted listening state: false listens
  bool reading = true;
  uint32_t turnAway = 0;
  uint64_t netRequestsPosted = 0;
  uint64_t netRequestsDone = 0;
  int wakeRead = -1;                     // self-pipe of the network thread
  int wakeWrite = -1;
  int listenFd = -1;                     // network thread only (and Start/Stop)
  bool readPausedForBuffer = false;      // m_mutex: the input buffer is full, reading paused

  // ---- portable half (VirtualPrinter.cpp) ----
  uint64_t NowMs() const;
  bool ReadyLocked() const;
  std::vector<uint8_t> StatusReportLocked() const;
  uint8_t RealTimeStatusLocked(uint32_t n) const;
  void EngineLoop();
  // Executes one complete command; may release lk to sleep or send.
  void Execute(std::unique_lock<std::mutex>& lk, const Command& c, const std::vector<uint8_t>& bytes, bool discard);
  void EndJobLocked(bool interrupted);
  void OnNotReadyLocked();
  // Called by the network thread with every chunk read; returns the real-time replies to send.
  void OnReceived(const uint8_t* bytes, size_t length);
  // Real-time requests are found in the raw stream as it arrives; rtCarry holds a request cut
  // between two chunks (network thread only).
  std::vector<uint8_t> rtCarry;
  std::vector<uint8_t> ScanRealTimeLocked(const uint8_t* bytes, size_t length);
  // Applies a state change under m_mutex and sends a status report when one is due. The
  // caller holds neither lock.
  template <class F> void ChangeState(F&& change) {
    {
      std::lock_guard<std::mutex> lk(m_mutex);
      bool wasReady = ReadyLocked();
      change();
      if (wasReady && !ReadyLocked()) OnNotReadyLocked();
      m_cv.notify_all();
    }
    MaybeSendStatus(false);
  }
  // Sends the status report when automatic status is on and it changed in a reported group
  // (or always with force). The caller holds neither lock.
  void MaybeSendStatus(bool force);
  void NewConnectionLocked();
  // Sends a reply from the engine: releases lk around the send.
  void Reply(std::unique_lock<std::mutex>& lk, const std::vector<uint8_t>& bytes);
  // Waits up to ms (print time); ends early on stop or when the printer stops being ready.
  void PrintDelay(std::unique_lock<std::mutex>& lk, uint32_t ms);

  // Posts a request to the network thread and waits (bounded) until it has acted on it.
  template <class F> void PostNetRequest(F&& set) {
    uint64_t ticket;
    {
      std::lock_guard<std::mutex> lk(m_mutex);
      set();
      ticket = ++netRequestsPosted;
    }
    Wake();
    std::unique_lock<std::mutex> lk(m_mutex);
    m_cv.wait_for(lk, std::chrono::seconds(2), [&] { return !running || netRequestsDone >= ticket; });
  }

  // ---- the drawer (Drawer.cpp), with m_mutex held ----
  // A pulse for pin m (onTime: the real-time form's t); false when it does not reach the drawer.
  bool KickDrawerLocked(uint8_t m, int onTime, bool realTime);
  void CloseDrawerLocked(const char* why);
  bool DrawerSensorLocked() const;  // status byte 1 bit 2
  void DrawerNoteLocked(const std::string& what);
  std::string DrawerListingLocked() const;

  // ---- socket half (VirtualPrinter_linux.cpp) ----
  void DropClient(bool abortive);
  void AcceptPending();
  bool OpenListener(std::string& error);  // binds opt.port (or the bound one again)
  void CloseListener();
  bool StartNet(std::string& error);      // wake pipe + listener
  void NetLoop();
  void Wake();
  // Sends bytes to the current client as one message (after a swipe in progress); false when
  // nobody is connected or the send failed.
  bool Send(const std::vector<uint8_t>& bytes);
  // The same within a message the caller holds m_messageMutex for.
  bool SendPart(const std::vector<uint8_t>& bytes);
  bool SendHoldingSendMutex(const std::vector<uint8_t>& bytes);  // caller holds m_sendMutex
  void StopNet();

  // ---- pty half (VirtualPrinterPty_linux.cpp) ----
  int ptySlaveFd = -1;                   // held so the master never sees a hang-up
  std::string ptyPath;                   // m_mutex
  bool powerOff = false;                 // m_mutex: lines off, status off, input dropped
  bool xoffSent = false;                 // pty thread only
  std::string shownLines, shownStatus;   // pty thread only: last written file contents
  uint64_t paceBaseMs = 0, paceBytes = 0;  // pty thread only
  bool StartPty(std::string& error);
  void PtyLoop();
  void StopPty();
  void UpdatePtyFlow();
  // Scripting commands of the pty printer; false when cmd is not one of them.
  bool ExecutePty(const std::string& cmd, const std::string& arg, std::string& answer);

  // ---- USB half (VirtualPrinterUsb_linux.cpp), on top of the pty ----
  std::string usbBusPort, usbLpName;  // m_mutex: where the printer is plugged in
  bool usbPlugged = false;            // m_mutex
  int usbLastLp = -1;                 // m_mutex
  int usbRequest = 0;                 // m_mutex: 1 unplug, 2 plug, for the pty thread
  uint64_t usbRequestsPosted = 0;     // m_mutex
  uint64_t usbRequestsDone = 0;       // m_mutex (m_cv is notified)
  std::string usbRequestError;        // m_mutex: why the last request failed
  bool StartUsb(std::string& error);
  void StopUsb();
  // Pty thread: carries out a posted unplug or plug. The pty's descriptors are closed and
  // replaced only here, so no read of the pty thread ever meets a closed (or reused) number.
  void ServiceUsbRequest();
  void ServiceUsbRequest(int request);
  bool ExecuteUsb(const std::string& cmd, const std::string& arg, std::string& answer);
};

// Help lines of the scripting commands in VirtualPrinterQueries.cpp.
const char* QueryScriptHelp();

}  // namespace krv::vprinter
