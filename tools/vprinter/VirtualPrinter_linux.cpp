// VirtualPrinter_linux.cpp — the virtual printer's sockets: listener, client connection,
// network thread.
#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/vprinter/VPrinterImpl.h"

namespace krv::vprinter {
namespace {

// Upper bound on how long SendHoldingSendMutex keeps retrying a full socket or pty. Each retry
// adds 50 to the wait count, so it gives up after 20 poll steps of a still-full buffer.
constexpr uint32_t kSendTimeoutMs = 1000;

// Tells whether the peer has hung up or the descriptor is in error, without reading any data. It
// uses a zero-timeout poll and is true only when one of the hang-up or error events is reported.
bool PeerGone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

}  // namespace

bool VirtualPrinter::Impl::OpenListener(std::string& error) {
  uint16_t port;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    // Reuses the port bound earlier, so reopening the listener after refusing ends keeps the same
    // port. This holds even when opt.port was 0 and the kernel chose it.
    port = boundPort ? boundPort : opt.port;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (opt.receiveBufferBytes) {
    int size = static_cast<int>(opt.receiveBufferBytes);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);  // inherited by accepted sockets
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // Bound to loopback only. With port 0 the kernel picks a port, and getsockname below reads it
  // back into boundPort.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  listenFd = fd;
  std::lock_guard<std::mutex> lk(m_mutex);
  boundPort = ntohs(a.sin_port);
  return true;
}

void VirtualPrinter::Impl::CloseListener() {
  if (listenFd >= 0) ::close(listenFd);
  listenFd = -1;
}

bool VirtualPrinter::Impl::StartNet(std::string& error) {
  int fds[2];
  // The wake pipe lets other threads interrupt NetLoop's poll. It is non-blocking, so Wake never
  // stalls and NetLoop can drain it until empty.
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  wakeRead = fds[0];
  wakeWrite = fds[1];
  bool wantListen;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    wantListen = !refuse;
  }
  // While refusing, no listener is opened here; NetLoop opens one once refuse is cleared. On
  // failure the pipe is closed, so a failed start leaves no descriptors open.
  if (wantListen && !OpenListener(error)) {
    ::close(wakeRead);
    ::close(wakeWrite);
    wakeRead = wakeWrite = -1;
    return false;
  }
  return true;
}

void VirtualPrinter::Impl::StopNet() {
  DropClient(false);
  CloseListener();
  if (wakeRead >= 0) ::close(wakeRead);
  if (wakeWrite >= 0) ::close(wakeWrite);
  wakeRead = wakeWrite = -1;
}

void VirtualPrinter::Impl::Wake() {
  if (wakeWrite >= 0) {
    char c = 1;
    ssize_t r = ::write(wakeWrite, &c, 1);
    (void)r;  // a full pipe already wakes the thread
  }
}

// Caller holds m_sendMutex. The pty goes through write; TCP goes through send with MSG_NOSIGNAL,
// so a closed peer returns an error instead of raising SIGPIPE. A false result may come after part
// of the bytes was already written.
bool VirtualPrinter::Impl::SendHoldingSendMutex(const std::vector<uint8_t>& bytes) {
  if (m_clientFd < 0) return false;
  size_t done = 0;
  int waited = 0;
  while (done < bytes.size()) {
    ssize_t n = opt.pty ? ::write(m_clientFd, bytes.data() + done, bytes.size() - done)
                        : ::send(m_clientFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waited < static_cast<int>(kSendTimeoutMs)) {
      pollfd p{m_clientFd, POLLOUT, 0};
      ::poll(&p, 1, 50);
      waited += 50;
      continue;
    }
    return false;
  }
  return true;
}

// Lock order is m_messageMutex before m_sendMutex. SendPart takes only the second.
bool VirtualPrinter::Impl::Send(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> ml(m_messageMutex);
  return SendPart(bytes);
}

bool VirtualPrinter::Impl::SendPart(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> sl(m_sendMutex);
  return SendHoldingSendMutex(bytes);
}

// Abortive drops close with a reset; the others shut down both directions first. With no client it
// returns at once and leaves connected and asbEnabled untouched; otherwise it clears them and
// wakes waiters on m_cv.
void VirtualPrinter::Impl::DropClient(bool abortive) {
  {
    std::lock_guard<std::mutex> sl(m_sendMutex);
    if (m_clientFd < 0) return;
    if (abortive) {
      linger l{1, 0};  // close sends RST
      ::setsockopt(m_clientFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else {
      ::shutdown(m_clientFd, SHUT_RDWR);
    }
    ::close(m_clientFd);
    m_clientFd = -1;
  }
  std::lock_guard<std::mutex> lk(m_mutex);
  connected = false;
  asbEnabled = false;
  m_cv.notify_all();
}

void VirtualPrinter::Impl::AcceptPending() {
  for (;;) {
    // Takes every queued connection until accept4 fails, normally with EAGAIN once the
    // non-blocking queue is empty.
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool turnAwayThis = false;
    {
      std::lock_guard<std::mutex> lk(m_mutex);
      // turnAway refuses the next connections whether or not a client is being served.
      if (turnAway > 0) {
        --turnAway;
        turnAwayThis = true;
      }
    }
    int current;
    {
      std::lock_guard<std::mutex> sl(m_sendMutex);
      current = m_clientFd;
    }
    if (!turnAwayThis && current >= 0) {
      // A hung-up client's remaining buffered bytes go to OnReceived before it is dropped, so its
      // last data still counts.
      if (PeerGone(current)) {
        // The old client has gone: take in what it left and serve the new one.
        uint8_t buf[4096];
        ssize_t n;
        while ((n = ::recv(current, buf, sizeof buf, MSG_DONTWAIT)) > 0) OnReceived(buf, static_cast<size_t>(n));
        DropClient(false);
      } else {
        turnAwayThis = true;  // busy with another client
      }
    }
    if (turnAwayThis) {
      {
        std::lock_guard<std::mutex> lk(m_mutex);  // counted before the peer can see the FIN
        ++counters.connectionsTurnedAway;
        m_cv.notify_all();
      }
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
      continue;
    }
    {
      std::lock_guard<std::mutex> sl(m_sendMutex);
      m_clientFd = fd;
    }
    std::lock_guard<std::mutex> lk(m_mutex);
    NewConnectionLocked();
    m_cv.notify_all();
  }
}

void VirtualPrinter::Impl::NetLoop() {
  std::string error;
  uint8_t buf[4096];
  for (;;) {
    bool wantListen, wantRead, doClose, doReset;
    uint64_t posted;
    {
      std::lock_guard<std::mutex> lk(m_mutex);
      if (stopping) break;
      // Recomputed on each pass. Reading stops when Pending() reaches the larger of
      // opt.inputBufferBytes and holdFor; with a 4096-byte buffer and holdFor 8192, it stops at
      // 8192.
      readPausedForBuffer = Pending() >= std::max(opt.inputBufferBytes, holdFor);
      wantRead = reading && !readPausedForBuffer;
      wantListen = !refuse;
      // Close and reset requests are taken and cleared under the lock, so each is acted on once. A
      // reset makes the drop abortive.
      doClose = reqClose;
      doReset = reqReset;
      reqClose = reqReset = false;
      posted = netRequestsPosted;
    }
    if (doClose || doReset) DropClient(doReset);
    if (wantListen && listenFd < 0 && !OpenListener(error)) {
      std::lock_guard<std::mutex> lk(m_mutex);
      lastError = error;
    }
    if (!wantListen && listenFd >= 0) CloseListener();
    {
      std::lock_guard<std::mutex> lk(m_mutex);
      // Set to the count read at the start of this pass, after those requests were carried out, so
      // a waiter knows its request has been applied.
      netRequestsDone = posted;
      m_cv.notify_all();
    }

    int client;
    {
      std::lock_guard<std::mutex> sl(m_sendMutex);
      client = m_clientFd;
    }
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = pollfd{wakeRead, POLLIN, 0};
    int listenIdx = -1, clientIdx = -1;
    if (listenFd >= 0) {
      listenIdx = static_cast<int>(n);
      fds[n++] = pollfd{listenFd, POLLIN, 0};
    }
    if (client >= 0) {
      clientIdx = static_cast<int>(n);
      // While reading is paused, the client is still watched for POLLRDHUP so a hang-up is noticed
      // without reading.
      fds[n++] = pollfd{client, static_cast<short>(wantRead ? (POLLIN | POLLRDHUP) : POLLRDHUP), 0};
    }
    // The 100 ms timeout rechecks stopping and the pause state even when nothing wakes the loop.
    int r = ::poll(fds, n, 100);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if (fds[0].revents & POLLIN) {
      char drain[64];
      // Drains all wake bytes so the next poll does not return at once.
      while (::read(wakeRead, drain, sizeof drain) > 0) {
      }
    }
    if (listenIdx >= 0 && (fds[listenIdx].revents & POLLIN)) AcceptPending();
    if (clientIdx >= 0 && fds[clientIdx].revents) {
      short ev = fds[clientIdx].revents;
      // Only this thread closes the client socket, so 'client' is still the same descriptor
      // unless AcceptPending replaced a vanished client above.
      {
        std::lock_guard<std::mutex> sl(m_sendMutex);
        if (m_clientFd != client) continue;
      }
      // A hang-up or error still goes through recv while reading is on, so data sent before the
      // close is read first. A zero or a hard error then drops the client.
      if (wantRead && (ev & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) {
        ssize_t got = ::recv(client, buf, sizeof buf, MSG_DONTWAIT);
        if (got > 0) {
          OnReceived(buf, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          DropClient(false);
        }
      } else if (ev & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
        DropClient(false);
      }
    }
  }
  DropClient(false);
}

}  // namespace krv::vprinter
