// VirtualPrinterPty_linux.cpp — the virtual printer on a pseudo-terminal: the stand-in for a
// serial or parallel printer. The printer owns the master; the service opens the slave.
//
// What a real line would show is shown through files the port reads: the modem lines
// (--lines-file, the names of the lines that are on) and the parallel status register
// (--status-file, two hex digits). Flow control: with xonxoff the printer sends XOFF when its
// input reaches the buffer mark or it stops being ready and XON when it is below the low mark
// and ready again; with dsr it drops DSR in the lines file instead. With pacing it reads no
// faster than the line rate of the settings the service made on the pair.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "port/SerialTermios.h"
#include "tools/toolctl/ToolControl.h"
#include "tools/vprinter/VPrinterImpl.h"

namespace krv::vprinter {
namespace {

constexpr uint8_t kXon = 0x11;
constexpr uint8_t kXoff = 0x13;
constexpr int kLoopMs = 10;

uint64_t MonotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

}  // namespace

bool VirtualPrinter::Impl::StartPty(std::string& error) {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  wakeRead = fds[0];
  wakeWrite = fds[1];
  int master = -1, slave = -1;
  std::string name;
  if (!krv::tools::OpenRawPty(opt.ptyLink, master, slave, name, error)) {
    StopNet();
    return false;
  }
  ptySlaveFd = slave;
  {
    std::lock_guard<std::mutex> sl(m_sendMutex);
    m_clientFd = master;
  }
  std::lock_guard<std::mutex> lk(m_mutex);
  ptyPath = name;
  NewConnectionLocked();
  return true;
}

void VirtualPrinter::Impl::StopPty() {
  StopNet();  // closes the master and the wake pipe
  if (ptySlaveFd >= 0) ::close(ptySlaveFd);
  ptySlaveFd = -1;
  if (!opt.ptyLink.empty()) ::unlink(opt.ptyLink.c_str());
}

// Sends XON/XOFF and rewrites the lines and status files when what they should show changed.
void VirtualPrinter::Impl::UpdatePtyFlow() {
  bool ready, off, aboveMark, belowLow;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    ready = ReadyLocked();
    off = powerOff;
    size_t buffer = std::max<size_t>(opt.inputBufferBytes, 64);
    aboveMark = Pending() >= buffer * 3 / 4;
    belowLow = Pending() <= buffer / 4;
  }
  bool busy = !off && (!ready || aboveMark || (xoffSent && !belowLow));
  if (opt.flow == Flow::XonXoff && !off) {
    if (busy && !xoffSent) {
      if (Send({kXoff})) xoffSent = true;
    } else if (!busy && xoffSent) {
      if (Send({kXon})) xoffSent = false;
    }
  }
  if (!opt.linesFile.empty()) {
    std::string lines;
    if (!off) lines = (opt.flow == Flow::Dsr && busy) ? "CTS DCD" : "CTS DSR DCD";
    if (lines != shownLines || shownLines.empty() != lines.empty()) {
      if (krv::tools::WriteFileAtomically(opt.linesFile, lines + "\n")) shownLines = lines;
    }
  }
  if (!opt.statusFile.empty()) {
    // The status register as the lp driver reads it: not busy, acknowledge, selected, no error.
    std::string status = off ? "00" : ready ? "D8" : "D0";
    if (status != shownStatus) {
      if (krv::tools::WriteFileAtomically(opt.statusFile, status + "\n")) shownStatus = status;
    }
  }
}

void VirtualPrinter::Impl::PtyLoop() {
  uint8_t buf[4096];
  shownLines = "-";  // forces the first write
  shownStatus.clear();
  for (;;) {
    bool wantRead, dropInput;
    if (!opt.usbRoot.empty()) ServiceUsbRequest();
    {
      std::lock_guard<std::mutex> lk(m_mutex);
      if (stopping) break;
      readPausedForBuffer = Pending() >= std::max(opt.inputBufferBytes, holdFor);
      wantRead = reading && !readPausedForBuffer;
      dropInput = powerOff;
      netRequestsDone = netRequestsPosted;
      m_cv.notify_all();
    }
    UpdatePtyFlow();
    int master;
    {
      std::lock_guard<std::mutex> sl(m_sendMutex);
      master = m_clientFd;
    }
    size_t budget = sizeof buf;
    int timeout = kLoopMs;
    if (opt.pace && wantRead) {
      krv::port::LineSettings line;
      if (krv::port::GetLineSettings(master, &line) && line.baud > 0) {
        double bytesPerMs = line.baud / 1000.0 / krv::port::BitsPerCharacter(line);
        uint64_t now = MonotonicMs();
        // Credit never piles up over an idle line: at most 20 ms worth.
        double burst = std::max(1.0, bytesPerMs * 20);
        double credit = (now - paceBaseMs) * bytesPerMs - static_cast<double>(paceBytes);
        if (credit > burst) {
          paceBytes = 0;
          paceBaseMs = now - static_cast<uint64_t>(burst / bytesPerMs);
          credit = burst;
        }
        if (credit < 1) {
          budget = 0;
          timeout = std::clamp(static_cast<int>((1 - credit) / bytesPerMs) + 1, 1, kLoopMs);
        } else {
          budget = std::min(budget, static_cast<size_t>(credit));
        }
      }
    }
    pollfd fds[2] = {{wakeRead, POLLIN, 0}, {master, static_cast<short>(wantRead && budget ? POLLIN : 0), 0}};
    int r = ::poll(fds, 2, timeout);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if (fds[0].revents & POLLIN) {
      char drain[64];
      while (::read(wakeRead, drain, sizeof drain) > 0) {
      }
    }
    if (fds[1].revents & POLLIN) {
      ssize_t got = ::read(master, buf, budget);
      if (got > 0) {
        paceBytes += static_cast<uint64_t>(got);
        if (dropInput) {
          std::lock_guard<std::mutex> lk(m_mutex);
          counters.bytesReceived += static_cast<uint64_t>(got);
          counters.bytesDiscarded += static_cast<uint64_t>(got);
        } else {
          OnReceived(buf, static_cast<size_t>(got));
        }
      }
    } else if (fds[1].revents & (POLLHUP | POLLERR)) {
      ::usleep(kLoopMs * 1000);  // cannot happen while the slave is held; never spin
    }
  }
}

bool VirtualPrinter::Impl::ExecutePty(const std::string& cmd, const std::string& arg, std::string& answer) {
  if (cmd != "power" && cmd != "xoff" && cmd != "xon" && cmd != "serial") return false;
  if (!opt.pty) {
    answer = "error: " + cmd + " needs --pty";
    return true;
  }
  answer = "ok";
  if (cmd == "power") {
    if (arg != "on" && arg != "off") {
      answer = "error: bad argument \"" + arg + "\" for power";
      return true;
    }
    {
      std::lock_guard<std::mutex> lk(m_mutex);
      powerOff = arg == "off";
    }
    // Acknowledged once the pty thread has rewritten the files.
    PostNetRequest([] {});
    PostNetRequest([] {});
  } else if (cmd == "xoff" || cmd == "xon") {
    if (!Send({cmd == "xoff" ? kXoff : kXon})) answer = "error: cannot send";
  } else {
    if (arg != "settings") {
      answer = "error: bad argument \"" + arg + "\" for serial";
      return true;
    }
    int master;
    {
      std::lock_guard<std::mutex> sl(m_sendMutex);
      master = m_clientFd;
    }
    krv::port::LineSettings s;
    if (master < 0 || !krv::port::GetLineSettings(master, &s)) {
      answer = "error: cannot read the line settings";
      return true;
    }
    static const char* kParity[] = {"none", "odd", "even", "mark", "space"};
    std::ostringstream o;
    o << "ok baud=" << s.baud << " data-bits=" << s.dataBits << " parity=" << kParity[s.parity]
      << " stop-bits=" << s.stopBits << " rtscts=" << (s.rtscts ? "on" : "off") << " ixoff=" << (s.ixoff ? "on" : "off")
      << " ixon=" << (s.ixon ? "on" : "off");
    answer = o.str();
  }
  return true;
}

}  // namespace krv::vprinter
