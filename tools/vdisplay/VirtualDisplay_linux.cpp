// VirtualDisplay_linux.cpp — the virtual display's sockets: listener, connection, network thread.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/toolctl/ToolControl.h"
#include "tools/vdisplay/VDisplayImpl.h"

namespace krv::vdisplay {

// The wake pipe comes first because both the pty and TCP paths use it. Being non-blocking, Wake
// never blocks and NetLoop's drain loop ends on an empty pipe.
bool VirtualDisplay::Impl::StartNet(std::string& error) {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  wakeRead = fds[0];
  wakeWrite = fds[1];
  // StartPty closes the pipe itself when it fails.
  if (opt.pty) return StartPty(error);
  uint16_t bound = 0;
  listenFd = krv::tools::ListenLoopback(opt.port, bound, 8);
  if (listenFd < 0) {
    error = "cannot listen on 127.0.0.1:" + std::to_string(opt.port) + ": " + std::strerror(errno);
    ::close(wakeRead);
    ::close(wakeWrite);
    wakeRead = wakeWrite = -1;
    return false;
  }
  std::lock_guard<std::mutex> lk(m_mutex);
  // With opt.port 0 this is the port actually chosen. NetLoop reopens the listener on it after
  // refuse or away ends.
  boundPort = bound;
  return true;
}

// The pseudo-terminal is opened raw at 115200 8N1 with the modem lines ignored; the service
// sets its own line settings on the slave, which the display accepts whatever they are.
bool VirtualDisplay::Impl::StartPty(std::string& error) {
  int master = -1, slave = -1;
  std::string name;
  if (!krv::tools::OpenRawPty(opt.ptyLink, master, slave, name, error)) {
    ::close(wakeRead);
    ::close(wakeWrite);
    wakeRead = wakeWrite = -1;
    return false;
  }
  // The master becomes clientFd so NetLoop reads it like a TCP connection; the pty counts as one
  // connection for the whole run.
  ptySlaveFd = slave;
  clientFd = master;
  shownLines = "-";  // forces the first write of the lines file
  UpdateLinesFile(false);
  std::lock_guard<std::mutex> lk(m_mutex);
  ptyPath = name;
  connected = true;
  ++connections;
  return true;
}

// The file is written only when its text changes. shownLines is updated only after a successful
// write, so a failed write is tried again on the next NetLoop pass.
void VirtualDisplay::Impl::UpdateLinesFile(bool isAway) {
  if (opt.linesFile.empty()) return;
  std::string lines = isAway ? "" : "CTS DSR DCD";
  if (lines != shownLines && krv::tools::WriteFileAtomically(opt.linesFile, lines + "\n")) shownLines = lines;
}

// StopNet runs only after the thread has been joined. On TCP the orderly DropClient also records
// the end of stream on the screen.
void VirtualDisplay::Impl::StopNet() {
  if (opt.pty) {
    if (clientFd >= 0) ::close(clientFd);
    if (ptySlaveFd >= 0) ::close(ptySlaveFd);
    clientFd = ptySlaveFd = -1;
    if (!opt.ptyLink.empty()) ::unlink(opt.ptyLink.c_str());
    std::lock_guard<std::mutex> lk(m_mutex);
    connected = false;
  } else {
    DropClient(false);
  }
  if (listenFd >= 0) ::close(listenFd);
  if (wakeRead >= 0) ::close(wakeRead);
  if (wakeWrite >= 0) ::close(wakeWrite);
  listenFd = wakeRead = wakeWrite = -1;
}

void VirtualDisplay::Impl::Wake() {
  if (wakeWrite >= 0) {
    char c = 1;
    ssize_t r = ::write(wakeWrite, &c, 1);
    (void)r;  // a full pipe already wakes the thread
  }
}

// SO_LINGER on with a zero timeout makes close discard pending data and send RST. Otherwise
// shutdown sends FIN first. Either way the screen records the end of the stream, which lets a
// command cut off mid-way be listed as truncated.
void VirtualDisplay::Impl::DropClient(bool abortive) {
  if (clientFd < 0) return;
  if (abortive) {
    linger l{1, 0};  // close sends RST
    ::setsockopt(clientFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else {
    ::shutdown(clientFd, SHUT_RDWR);
  }
  ::close(clientFd);
  clientFd = -1;
  std::lock_guard<std::mutex> lk(m_mutex);
  screen.EndOfStream(NowMs());
  connected = false;
  m_cv.notify_all();
}

// Each pass copies the requested state under the lock and acts on it without the lock. It then
// sets requestsDone to the requestsPosted value seen in that copy, so a Post made after the copy
// waits for the following pass. Poll then waits up to 500 ms on the wake pipe, the listener and
// the client.
void VirtualDisplay::Impl::NetLoop() {
  uint8_t buf[4096];
  for (;;) {
    bool wantListen, wantRead, isAway;
    int drop;
    uint64_t posted;
    {
      std::lock_guard<std::mutex> lk(m_mutex);
      if (stopping) return;
      isAway = away;
      wantListen = !opt.pty && !refuse && !away;
      wantRead = reading;
      // On a pty a drop request is cleared without effect.
      drop = opt.pty ? 0 : dropRequest;
      dropRequest = 0;
      posted = requestsPosted;
    }
    // Carry out the posted requests before waiting again.
    if (drop) DropClient(drop == 2);
    if (opt.pty) UpdateLinesFile(isAway);
    // Closing the listener makes new connects be refused. If reopening fails, listenFd stays -1
    // and the next pass tries again.
    if (!wantListen && listenFd >= 0) {
      ::close(listenFd);
      listenFd = -1;
    } else if (wantListen && listenFd < 0) {
      uint16_t bound = 0, port;
      {
        std::lock_guard<std::mutex> lk(m_mutex);
        port = boundPort;
      }
      listenFd = krv::tools::ListenLoopback(port, bound, 8);  // the same port again
    }
    {
      std::lock_guard<std::mutex> lk(m_mutex);
      requestsDone = posted;
      m_cv.notify_all();
    }

    pollfd p[3];
    int n = 0;
    p[n++] = {wakeRead, POLLIN, 0};
    int li = -1, ci = -1;
    if (listenFd >= 0) li = n, p[n++] = {listenFd, POLLIN, 0};
    // While not reading, TCP watches only POLLRDHUP, so a peer's close is still seen without
    // consuming data; a pty watches no event at all.
    short clientEvents = wantRead ? POLLIN : opt.pty ? 0 : POLLRDHUP;
    if (clientFd >= 0) ci = n, p[n++] = {clientFd, clientEvents, 0};
    int r = ::poll(p, static_cast<nfds_t>(n), 500);
    // A poll failure other than EINTR ends the thread, while running stays true.
    if (r < 0 && errno != EINTR) return;
    if (r <= 0) continue;
    if (p[0].revents) {
      char drain[64];
      // The pipe is non-blocking, so this empties every wake byte and stops when read fails.
      while (::read(wakeRead, drain, sizeof drain) > 0) {
      }
    }
    if (li >= 0 && (p[li].revents & POLLIN)) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // Only one client is served; a second one is closed as soon as it is accepted.
        if (clientFd >= 0) {
          ::close(fd);  // busy with another client
        } else {
          clientFd = fd;
          std::lock_guard<std::mutex> lk(m_mutex);
          connected = true;
          ++connections;
          m_cv.notify_all();
        }
      }
    }
    if (ci >= 0 && clientFd >= 0 && p[ci].revents) {
      if (!wantRead) {
        if (!opt.pty && (p[ci].revents & (POLLRDHUP | POLLHUP | POLLERR))) DropClient(false);
        continue;
      }
      ssize_t got = ::read(clientFd, buf, sizeof buf);
      // The bytes are consumed and thrown away, so the sender never blocks.
      if (got > 0 && opt.pty && isAway) continue;  // a display that is off hears nothing
      // A read of 0 or an error on the master is not an end here. On HUP or ERR the 10 ms sleep
      // keeps poll, which would return at once, from spinning.
      if (got <= 0 && opt.pty) {
        // The slave stays open here, so the master never hangs up; anything else is passing.
        if (p[ci].revents & (POLLHUP | POLLERR)) ::poll(nullptr, 0, 10);
        continue;
      }
      if (got > 0) {
        std::lock_guard<std::mutex> lk(m_mutex);
        bytesReceived += static_cast<uint64_t>(got);
        screen.Feed(buf, static_cast<size_t>(got), NowMs());
        m_cv.notify_all();
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        DropClient(false);
      }
    }
  }
}

}  // namespace krv::vdisplay
