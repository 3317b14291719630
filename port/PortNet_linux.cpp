// Linux half of the network port: sockets, poll, keep-alive and ICMP echo.
#include "port/PortNet.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <shared_mutex>

#include "common/KRVLog.h"
#include "platform/ApartmentEndpoints.h"
#include "platform/Sync.h"

// Picks the installed test factory or the system echo.
std::shared_ptr<CNetEcho> CreateNetEchoForPort(int portId);  // PortNet.cpp

namespace {

// Bounds the drain after a graceful close: after 200 ms the socket is closed, whatever the printer
// still sends.
constexpr uint32_t kGracefulDrainMs = 200;
// Keep-alive probes start after 1 s idle and repeat every 1 s. After 10 unanswered probes the
// kernel drops the connection, roughly 11 s after the line went silent.
constexpr int kKeepAliveIdleSec = 1;
constexpr int kKeepAliveIntervalSec = 1;
constexpr int kKeepAliveCount = 10;

// Adds one to the eventfd counter, which leaves it readable to every poll watching it until it is
// drained. A negative fd, meaning eventfd failed, is skipped.
void SignalWake(int fd) {
  if (fd < 0) return;
  uint64_t one = 1;
  ssize_t r = ::write(fd, &one, sizeof(one));
  (void)r;
}

// Reads the non-blocking eventfd until it is empty, so polls on it wait again.
void DrainWake(int fd) {
  if (fd < 0) return;
  uint64_t value;
  while (::read(fd, &value, sizeof(value)) > 0) {
  }
}

// False when the text is not a dotted IPv4 address. The structure is zeroed first so that sin_zero
// is clear.
bool ToAddress(const XStringW& text, int port, sockaddr_in* out) {
  std::memset(out, 0, sizeof(*out));
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(port));
  std::string utf8 = text.ToUtf8();
  return ::inet_pton(AF_INET, utf8.c_str(), &out->sin_addr) == 1;
}

uint16_t IcmpChecksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  // The Internet checksum: big-endian 16-bit words are summed, an odd last byte is padded with
  // zero, carries are folded back and the result is complemented.
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// ICMP echo through an unprivileged datagram socket where the system allows it, else a raw
// socket when the process may open one.
class CSystemNetEcho : public CNetEcho {
 public:
  // Checks once which socket type can be opened, then closes it. Echo opens a fresh socket of that
  // type per request, and m_type stays 0, so Available is false, when neither type opens.
  explicit CSystemNetEcho(int portId) : m_portId(portId) {
    m_cancelFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd >= 0) {
      ::close(fd);
      m_type = SOCK_DGRAM;
      return;
    }
    fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd >= 0) {
      ::close(fd);
      m_type = SOCK_RAW;
    }
  }
  ~CSystemNetEcho() override {
    if (m_cancelFd >= 0) ::close(m_cancelFd);
  }
  bool Available() const override { return m_type != 0; }
  void Cancel() override {
    m_cancelled = true;
    SignalWake(m_cancelFd);
  }
  void Resume() override {
    DrainWake(m_cancelFd);
    m_cancelled = false;
  }

  bool Echo(const XStringW& address, uint32_t timeoutMs, uint32_t* roundTripMs) override {
    if (m_type == 0 || m_cancelled.load()) return false;
    sockaddr_in to;
    if (!ToAddress(address, 0, &to)) return false;
    int fd = ::socket(AF_INET, m_type | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
    if (fd < 0) return false;
    // The identifier mixes the process id and the port id. A raw ICMP socket receives every echo
    // reply on the host, so other pingers' replies can be told apart.
    uint16_t id = static_cast<uint16_t>(::getpid() ^ m_portId);
    uint16_t seq = static_cast<uint16_t>(++m_sequence);
    // The echo request header holds type, code, checksum (zero while it is computed), identifier
    // and sequence, all big-endian, with no payload.
    uint8_t packet[8] = {ICMP_ECHO, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                         static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    uint16_t sum = IcmpChecksum(packet, sizeof(packet));
    packet[2] = static_cast<uint8_t>(sum >> 8);
    packet[3] = static_cast<uint8_t>(sum);
    uint64_t start = krv::TickMs();
    bool answered = false;
    // A send that does not take all eight bytes skips the wait, and Echo returns false.
    if (::sendto(fd, packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == sizeof(packet)) {
      for (;;) {
        uint64_t elapsed = krv::TickMs() - start;
        // The remaining time is recomputed on each pass, so unrelated replies never stretch the
        // wait beyond timeoutMs.
        if (elapsed >= timeoutMs) break;
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_cancelFd, POLLIN, 0}};
        int r = ::poll(fds, 2, static_cast<int>(timeoutMs - elapsed));
        if (r < 0 && errno == EINTR) continue;
        // A timeout, a poll error or Cancel ends the wait. Cancel leaves m_cancelled set, so
        // further echoes fail at once until Resume.
        if (r <= 0 || (fds[1].revents & POLLIN)) break;
        uint8_t reply[1500];
        sockaddr_in from;
        socklen_t fromLength = sizeof(from);
        ssize_t n = ::recvfrom(fd, reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n <= 0) continue;
        // Only replies from the printer's address count.
        if (from.sin_addr.s_addr != to.sin_addr.s_addr) continue;  // must come from the printer
        const uint8_t* icmp = reply;
        size_t icmpLength = static_cast<size_t>(n);
        if (m_type == SOCK_RAW) {
          // A raw socket delivers the IP header too. Its length is the low nibble times four, so
          // 0x45 gives 20 bytes. A header shorter than 20 bytes or longer than the datagram is
          // skipped.
          if (icmpLength < 20) continue;
          size_t headerLength = static_cast<size_t>(reply[0] & 0x0F) * 4;
          if (headerLength < 20 || icmpLength < headerLength) continue;
          icmp += headerLength;
          icmpLength -= headerLength;
        }
        if (icmpLength < 8 || icmp[0] != ICMP_ECHOREPLY) continue;
        uint16_t replySeq = static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
        uint16_t replyId = static_cast<uint16_t>(icmp[4] << 8 | icmp[5]);
        // On a datagram ICMP socket the kernel sets the identifier, so only the sequence is
        // matched there; raw sockets also match the identifier.
        if (replySeq != seq || (m_type == SOCK_RAW && replyId != id)) continue;
        answered = true;
        break;
      }
    }
    ::close(fd);
    // The round trip includes any time spent skipping unrelated replies.
    if (answered && roundTripMs) *roundTripMs = static_cast<uint32_t>(krv::TickMs() - start);
    return answered;
  }

 private:
  int m_portId;
  int m_type = 0;
  int m_cancelFd = -1;
  std::atomic<bool> m_cancelled{false};
  std::atomic<uint32_t> m_sequence{0};
};

}  // namespace

std::shared_ptr<CNetEcho> CreateSystemNetEcho(int portId) { return std::make_shared<CSystemNetEcho>(portId); }

struct CPortNet::Socket {
  // Guards fd: shared while a thread uses the descriptor, exclusive to close or replace it.
  std::shared_mutex lock;
  // -1 while there is no connection; readers that find -1 do nothing.
  int fd = -1;
  // Wakes every poll of the read thread and of writers (ClosePort, StopReadThread). Lives as
  // long as the port, so it is never closed while in use.
  int wakeFd = -1;
};

CPortNet::CPortNet(uint32_t portType) : CPortInterface(portType), m_socket(new Socket) {
  m_readInterval = 100;
  // The wake eventfd is created once per port and closed only in the destructor, after the read
  // thread has been joined.
  m_socket->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

// The process-wide claim of this port's endpoint ("a.b.c.d:port").
static std::string ClaimKey(const XStringW& address, int tcpPort) {
  // Built from the normalised address, so descriptions of one printer written differently claim
  // the same key.
  return address.ToUtf8() + ":" + std::to_string(tcpPort);
}

CPortNet::~CPortNet() {
  // The read thread must be gone before the descriptors go.
  Quit();
  WakeIo();
  Join();
  CloseSocket(false);
  krv::ReleaseEndpoint(ClaimKey(m_physicalPortName, m_tcpPort), this);
  if (m_socket->wakeFd >= 0) ::close(m_socket->wakeFd);
}

void CPortNet::WakeIo() {
  // Cancelling the echo keeps CheckAlive from holding the read thread for up to 2000 ms per
  // attempt.
  SignalWake(m_socket->wakeFd);
  if (m_echo) m_echo->Cancel();
}

bool CPortNet::SocketOpen() const {
  // Shared lock: the descriptor is only read, while ConnectSocket and CloseSocket swap it under
  // the exclusive lock.
  std::shared_lock<std::shared_mutex> lock(m_socket->lock);
  return m_socket->fd >= 0;
}

bool CPortNet::ConnectSocket() {
  sockaddr_in to;
  if (!ToAddress(m_physicalPortName, m_tcpPort, &to)) {
    KRV_TRACE_ERROR(m_portId, "Invalid port name : %@", m_physicalPortName);
    return false;
  }
  // Non-blocking from the start, so connect returns EINPROGRESS and the wait below can be bounded
  // and cancelled.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    KRV_TRACE_ERROR(m_portId, "-SOCKET_ERROR=%d", errno);
    return false;
  }
  int one = 1;
  // Disables Nagle so that small commands go out at once. A failure is only logged.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
    KRV_TRACE_ERROR(m_portId, "setsockopt(TCP_NODELAY) failed with error code %d", errno);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 && errno != EINPROGRESS) {
    KRV_TRACE_ERROR(m_portId, "-(blocking mode=%d) : WSAGetLastError=%d", 0, errno);
    ::close(fd);
    return false;
  }
  // Wait for the connection, or a close request.
  uint64_t start = krv::TickMs();
  bool connected = false;
  for (;;) {
    uint64_t elapsed = krv::TickMs() - start;
    uint32_t timeout = m_connectTimeout.load();
    if (elapsed >= timeout) {
      KRV_TRACE_ERROR(m_portId, "FD_ISSET return fail");
      break;
    }
    // POLLOUT marks completion, and SO_ERROR tells success from failure. The wake eventfd lets
    // ClosePort or the destructor cancel the wait.
    pollfd fds[2] = {{fd, POLLOUT, 0}, {m_socket->wakeFd, POLLIN, 0}};
    int r = ::poll(fds, 2, static_cast<int>(timeout - elapsed));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      KRV_TRACE_ERROR(m_portId, "select error:GLE[%d]", errno);
      break;
    }
    // The wake is not drained here, so later polls on it also return at once until OpenPort drains
    // it.
    if (fds[1].revents & POLLIN) {
      KRV_TRACE_INFO(m_portId, "connect cancelled");
      break;
    }
    // r == 0 means the time ran out; the elapsed check on the next pass ends the loop.
    if (r == 0) continue;
    int error = 0;
    socklen_t length = sizeof(error);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0 || !(fds[0].revents & POLLOUT)) {
      KRV_TRACE_ERROR(m_portId, "FD_ISSET return fail");
      break;
    }
    connected = true;
    break;
  }
  if (!connected) {
    ::close(fd);
    return false;
  }
  // Keep-alive also checks liveness when no echo is available. Failing to set any keep-alive
  // option fails the connect.
  int idle = kKeepAliveIdleSec, interval = kKeepAliveIntervalSec, count = kKeepAliveCount;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count)) != 0) {
    KRV_TRACE_ERROR(m_portId, "WSAIotcl(SIO_KEEPALIVE_VALS) failed with error code %d", errno);
    ::close(fd);
    return false;
  }
  // The new descriptor is swapped in under the exclusive lock, which waits for shared users of the
  // old one. The old descriptor is closed after the lock is released.
  int old;
  {
    std::unique_lock<std::shared_mutex> lock(m_socket->lock);
    old = m_socket->fd;
    m_socket->fd = fd;
  }
  if (old >= 0) ::close(old);
  return true;
}

// Graceful: send our FIN, then drain what the printer still sends for a bounded time, then
// close; never waits for a linger time. Otherwise: take what is already received (so that the
// close does not turn into a reset) and close.
void CPortNet::CloseSocket(bool graceful) {
  int fd;
  {
    // Taking the descriptor out first makes new users see -1 at once. The drain then runs without
    // the lock.
    std::unique_lock<std::shared_mutex> lock(m_socket->lock);
    fd = m_socket->fd;
    m_socket->fd = -1;
  }
  if (fd < 0) return;
  uint8_t scratch[1024];
  if (graceful) {
    ::shutdown(fd, SHUT_WR);
    uint64_t start = krv::TickMs();
    for (;;) {
      uint64_t elapsed = krv::TickMs() - start;
      if (elapsed >= kGracefulDrainMs) break;
      pollfd fds[2] = {{fd, POLLIN, 0}, {m_socket->wakeFd, POLLIN, 0}};
      int r = ::poll(fds, 2, static_cast<int>(kGracefulDrainMs - elapsed));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0 || (fds[1].revents & POLLIN)) break;
      ssize_t n = ::recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT);
      if (n <= 0) break;  // the printer's FIN, or an error
    }
  } else {
    while (::recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT) > 0) {
    }
  }
  // The scratch buffer may hold printer data and is wiped before it goes out of scope.
  krv::SecureWipe(scratch, sizeof(scratch));
  if (::close(fd) != 0) KRV_TRACE_ERROR(m_portId, "error closesocket WSAGetLastError=%d", errno);
}

// True when the printer has closed its side (or the connection broke) within waitMs and no
// data is waiting before that close.
bool CPortNet::ReceiveFINPacket(uint32_t waitMs) {
  // The shared lock is held for the whole wait, so a close waits for it unless the wake ends the
  // wait.
  std::shared_lock<std::shared_mutex> lock(m_socket->lock);
  int fd = m_socket->fd;
  if (fd < 0) return false;
  uint64_t start = krv::TickMs();
  for (;;) {
    uint64_t elapsed = krv::TickMs() - start;
    // waitMs 0 gives a single non-blocking check; the reconnect path uses it that way.
    int timeout = elapsed >= waitMs ? 0 : static_cast<int>(waitMs - elapsed);
    // Only POLLRDHUP is requested, so queued data alone does not end the wait. POLLHUP and POLLERR
    // are reported without being requested.
    pollfd fds[2] = {{fd, POLLRDHUP, 0}, {m_socket->wakeFd, POLLIN, 0}};
    int r = ::poll(fds, 2, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      KRV_TRACE_ERROR(m_portId, "WSAEnumNetworkEvents error=%d", errno);
      // A failing poll is treated as a closed connection.
      return true;
    }
    if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
      int error = 0;
      socklen_t length = sizeof(error);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      KRV_TRACE_INFO(m_portId, "receive FIN packet=%d", error);
      return true;
    }
    // A timeout, a wake or a zero wait all end with false.
    if (r == 0 || (fds[1].revents & POLLIN) || timeout == 0) return false;
  }
}

bool CPortNet::OpenPort() {
  // One connection per printer and process, whichever port manager asks for it.
  const std::string key = ClaimKey(m_physicalPortName, m_tcpPort);
  // When another port already holds the same endpoint, the open fails before any socket is made.
  if (!krv::ClaimEndpoint(key, this)) {
    KRV_TRACE_ERROR(m_portId, "-(Network) : %s in use", key.c_str());
    return false;
  }
  CPortInterface::OpenPort();
  // Clears a wake left by a former close, so this open's polls wait again.
  DrainWake(m_socket->wakeFd);
  m_echo = CreateNetEchoForPort(m_portId);
  // A fresh echo starts uncancelled; WakeIo's Cancel applies from now on.
  m_echo->Resume();
  if (m_bUsePingCheck.load() && !m_echo->Available()) {
    KRV_TRACE_INFO(m_portId, "no ICMP echo on this system: liveness is checked on the connection itself");
  }
  // m_lastPing 0 makes the first CheckAlive echo at once. m_lastProbe starts now, so the first
  // idle probe comes after m_probeInterval (500 ms).
  m_lastPing = 0;
  m_lastProbe = krv::TickMs();
  m_bOfflineToFire = false;
  bool connected = ConnectSocket();
  // A printer that closes within 200 ms of the connect counts as a refusal. The socket is closed
  // gracefully, and one more connect follows after 1 s.
  if (connected && ReceiveFINPacket(200)) {
    // The printer may still be serving a former client and closes at once: try once more.
    CloseSocket(true);
    krv::SleepMs(1000);
    KRV_TRACE_INFO(m_portId, "second call");
    connected = ConnectSocket();
  }
  if (!connected) {
    KRV_TRACE_ERROR(m_portId, "-fail to connected. retry(%d)", 1);
    // The claim is given back on every failed open, so another port may try the endpoint.
    krv::ReleaseEndpoint(key, this);
    return false;
  }
  m_open = true;
  m_bIsAlive = true;
  m_bReconnect = false;
  m_powerState = kPowerOnline;
  KRV_TRACE_INFO(m_portId, "-Success");
  // The flags are set before the read thread starts, because ReadPort reads only while m_bIsAlive
  // is true.
  StartReadThread();
  CheckConnectionMode();
  return true;
}

void CPortNet::ClosePort() {
  // Clearing m_bReconnect first keeps a pass that is still running out of the reconnect path.
  m_open = false;
  m_bIsAlive = false;
  m_bReconnect = false;
  // Writers and the read thread wake up and let go of the descriptor before it is closed.
  StopReadThread();
  m_open = false;
  m_bIsAlive = false;
  m_bReconnect = false;
  // No graceful drain. The read thread is gone, and the exclusive lock waits for a writer still in
  // send.
  CloseSocket(false);
  krv::ReleaseEndpoint(ClaimKey(m_physicalPortName, m_tcpPort), this);
  KRV_TRACE_INFO(m_portId, "-Success");
  // The parser goes last, under m_parserMutex, which follows the socket lock in the lock order.
  std::lock_guard<std::mutex> lock(m_parserMutex);
  m_parser.reset();
}

// FIONREAD gives the bytes queued in the receive buffer; no socket or an error gives 0.
uint32_t CPortNet::ReadPortAvailable() {
  std::shared_lock<std::shared_mutex> lock(m_socket->lock);
  if (m_socket->fd < 0) return 0;
  int available = 0;
  if (::ioctl(m_socket->fd, FIONREAD, &available) != 0 || available < 0) return 0;
  return static_cast<uint32_t>(available);
}

int CPortNet::ReadPort(uint8_t* buffer, uint32_t length) {
  // An off-line state found by a writer is reported here, on the read thread, once per occurrence.
  if (m_bOfflineToFire.exchange(false)) FirePowerStatus(false);

  // 1-2. Is the printer still there?
  bool usePing = m_bUsePingCheck.load() && m_echo && m_echo->Available();
  if (usePing && !CheckAlive()) {
    if (IsTerminating()) return 0;
    if (m_powerState.load() == kPowerOnline) KRV_TRACE_ERROR(m_portId, "power status off-line");
    // m_open is kept. The reconnect only runs on a later pass whose CheckAlive succeeds.
    MarkOffline(false);
    return 0;
  }
  if (IsTerminating()) return 0;

  // 3. Reconnect a broken connection.
  if (m_bReconnect.load()) {
    // A socket is closed only when one is open. After a failed connect none is, so the next pass
    // goes straight to connecting.
    if (SocketOpen()) {
      // Writers fail fast while m_open is false.
      m_open = false;
      CloseSocket(true);
      KRV_TRACE_INFO(m_portId, "Socket is close and sleep");
      if (InterruptibleSleep(m_pauseAfterClose.load())) return 0;
    }
    if (!ConnectSocket()) {
      InterruptibleSleep(m_pauseAfterFail.load());
      return 0;
    }
    // After 300 ms, one non-blocking check looks for another close. If it finds one, m_bReconnect
    // stays set and the next pass closes and connects again.
    if (InterruptibleSleep(300)) return 0;
    if (ReceiveFINPacket(0)) return 0;  // closed again at once: next step tries again
    if (IsTerminating()) return 0;
    m_powerState = kPowerOnline;
    m_bReconnect = false;
    // With echo checks on, m_bIsAlive is already true, since CheckAlive passed on this pass.
    if (!usePing) m_bIsAlive = true;
    m_open = true;
    KRV_TRACE_INFO(m_portId, "Socket reopen success. power status on-line");
    FirePowerStatus(true);
  }

  // 5.
  if (!m_bIsAlive.load() || IsTerminating()) return 0;

  // 4, 6. Wait for data or the printer's close.
  int received = 0;
  bool fin = false;
  bool broken = false;
  {
    std::shared_lock<std::shared_mutex> lock(m_socket->lock);
    int fd = m_socket->fd;
    if (fd < 0) return 0;
    // Waits up to m_readTimeout (200 ms by default) for data, the peer's FIN or a wake. The shared
    // lock keeps the socket from being closed meanwhile.
    pollfd fds[2] = {{fd, POLLIN | POLLRDHUP, 0}, {m_socket->wakeFd, POLLIN, 0}};
    int r = ::poll(fds, 2, static_cast<int>(m_readTimeout.load()));
    // A poll failure other than EINTR drops the line for a reconnect without firing a power
    // notification.
    if (r < 0 && errno != EINTR) {
      KRV_TRACE_ERROR(m_portId, "select error:GLE[%d]", errno);
      m_open = false;
      m_bReconnect = true;
      return 0;
    }
    if (r > 0 && (fds[0].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) {
      // Capped at kReadBufferSize. MSG_DONTWAIT, because poll may also have returned for a hang-up
      // with nothing to read.
      uint32_t want = length < kReadBufferSize ? length : kReadBufferSize;
      ssize_t n = ::recv(fd, buffer, want, MSG_DONTWAIT);
      if (n > 0) {
        received = static_cast<int>(n);
      } else if (n == 0) {
        // recv returning zero is the peer's orderly close.
        fin = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        int error = errno;
        KRV_TRACE_ERROR(m_portId, "WSAGLE[%d]", error);
        // EBADF or ENOTSOCK end the pass without changing any state.
        if (error == EBADF || error == ENOTSOCK) {
          KRV_TRACE_ERROR(m_portId, "fail");
          return 0;
        }
        if (error == ECONNRESET) {
          KRV_TRACE_ERROR(m_portId, "WSAECONNRESET");
        } else {
          KRV_TRACE_ERROR(m_portId, "power status off-line. recv SOCKET_ERROR");
        }
        // A reset and other errors are acted on after the lock is released.
        broken = true;
      }
    }
  }
  // Data is returned at once; FIN and errors are handled only in a pass that received nothing.
  if (received > 0) return received;
  if (fin) {
    KRV_TRACE_INFO(m_portId, "receive FIN packet=%d", 0);
    // A FIN only asks for a reconnect and leaves the power state as it is.
    m_bReconnect = true;
    return 0;
  }
  if (broken) {
    // A broken connection is reported off-line at once and also queued for a reconnect.
    MarkOffline(false);
    return 0;
  }

  // 7. A quiet line: probe now and then, unless a writer holds it.
  if (!IsTerminating() && !m_bWriting.load() && !m_bWriteLock.load() && m_bNullByteProbe.load() &&
      krv::TickMs() - m_lastProbe >= m_probeInterval) {
    // m_lastProbe moves whether or not the probe goes out, so a busy line pushes the next probe a
    // full interval away.
    m_lastProbe = krv::TickMs();
    ProbeIfLineFree([this] { return WriteNullByte(); });
  }
  return 0;
}

bool CPortNet::WriteNullByte() {
  // Probes only an open, live line, and only while probes are enabled.
  if (!m_open.load() || !m_bIsAlive.load() || !m_bNullByteProbe.load()) return false;
  KRV_TRACE_DEBUG(m_portId, "NULL byte write");
  ssize_t n;
  int error = 0;
  {
    std::shared_lock<std::shared_mutex> lock(m_socket->lock);
    if (m_socket->fd < 0) return false;
    static const uint8_t kNull = 0x00;
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE, and MSG_DONTWAIT keeps the
    // probe from blocking.
    n = ::send(m_socket->fd, &kNull, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) error = errno;
  }
  // A full buffer is no fault. Any other error clears m_open, marks the port off-line and fires
  // the notification.
  if (n < 0 && error != EAGAIN && error != EWOULDBLOCK) {
    KRV_TRACE_ERROR(m_portId, "NULL Write Fail. power status off-line. GLE=%d", error);
    m_open = false;
    InterruptibleSleep(50);
    MarkOffline(true);
    return false;
  }
  if (n != 1) {
    KRV_TRACE_ERROR(m_portId, "NULL byte writing is fail");
    return false;
  }
  krvtrace::Binary(m_portId, "\0", 1);
  return true;
}

// Returns length on full success and the bytes sent when a wait for room ends the write. Returns
// -1 when the write cannot start or the connection breaks, even after part of the data was sent.
int CPortNet::WritePort(const uint8_t* data, uint32_t length, uint32_t sleepAfterMs) {
  if (!m_open.load()) {
    KRV_TRACE_ERROR(m_portId, "m_open fail");
    return -1;
  }
  if (!m_bIsAlive.load()) {
    KRV_TRACE_ERROR(m_portId, "m_bIsAlive fail");
    return -1;
  }
  if (length == 0) {
    KRV_TRACE_ERROR(m_portId, "invalid writeLen : %d", length);
    return -1;
  }
  if (data == nullptr) {
    KRV_TRACE_ERROR(m_portId, "writeBuffer is NULL");
    return -1;
  }
  uint32_t sent = 0;
  // Set at the first full buffer and never reset, so m_wouldBlockTimeout bounds the time since the
  // first block across the whole write.
  uint64_t blockedSince = 0;
  bool endWithZero = false;
  {
    std::shared_lock<std::shared_mutex> lock(m_socket->lock);
    int fd = m_socket->fd;
    if (fd < 0) {
      KRV_TRACE_ERROR(m_portId, "m_open fail");
      return -1;
    }
    while (sent < length) {
      ssize_t n = ::send(fd, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<uint32_t>(n);
        continue;
      }
      // A zero-byte send counts as a full buffer.
      int error = n < 0 ? errno : EAGAIN;
      if (error == EINTR) continue;
      if (error != EAGAIN && error != EWOULDBLOCK) {
        KRV_TRACE_ERROR(m_portId, "-Fail(%d/%d), WSAGLE=%d and connect status off-line", sent, length, error);
        m_powerState = kPowerOffline;
        m_bReconnect = true;
        // The read thread fires the notification and reconnects.
        m_bOfflineToFire = true;  // reported by the read thread
        return -1;
      }
      // The printer's buffer is full: wait until it takes data again.
      uint64_t now = krv::TickMs();
      KRV_TRACE_DEBUG(m_portId, "write buffer is full : currentTime %d", static_cast<long long>(now));
      if (blockedSince == 0) blockedSince = now;
      // Checked each time the buffer is full, besides the wake below, so ClosePort stops a blocked
      // writer.
      if (!m_open.load()) {
        KRV_TRACE_ERROR(m_portId, "m_bOpen is false");
        endWithZero = true;
        break;
      }
      pollfd fds[2] = {{fd, POLLOUT, 0}, {m_socket->wakeFd, POLLIN, 0}};
      // Waits up to m_writeWait (100 ms by default) for room or a wake.
      int r = ::poll(fds, 2, static_cast<int>(m_writeWait.load()));
      // With the defaults, a single 100 ms wait without room ends the write through r == 0 long
      // before 2000 ms. The total bound matters when room keeps appearing yet sends still find the
      // buffer full.
      if (krv::TickMs() - blockedSince > m_wouldBlockTimeout.load()) {
        KRV_TRACE_ERROR(m_portId, "waitfor timeout");
        endWithZero = true;
        break;
      }
      if (r == 0) {
        KRV_TRACE_ERROR(m_portId, "FD_WRITE timeout(%d)", m_writeWait.load());
        endWithZero = true;
        break;
      }
      if (r < 0 && errno != EINTR) {
        KRV_TRACE_ERROR(m_portId, "raise %d in WaitForSingleObject", errno);
        endWithZero = true;
        break;
      }
      if (fds[1].revents & POLLIN) {
        KRV_TRACE_ERROR(m_portId, "m_bOpen is false");
        endWithZero = true;
        break;
      }
      KRV_TRACE_DEBUG(m_portId, "FD_WRITE, retry send");
    }
  }
  // Only the bytes actually sent reach the binary trace.
  if (sent > 0) krvtrace::Binary(m_portId, data, sent);
  if (endWithZero) {
    KRV_TRACE_ERROR(m_portId, "- Fail (%d/%d)", sent, length);
    // Bytes already sent are never offered again: report them as a short write.
    return static_cast<int>(sent);
  }
  // The pause follows SleepLength: explicit first, then configured, then 10 ms per 1000 bytes.
  uint32_t pause = SleepLength(length, sleepAfterMs);
  if (pause > 0) krv::SleepMs(pause);
  KRV_TRACE_DEBUG(m_portId, "-Success write %d bytes", length);
  return static_cast<int>(length);
}
