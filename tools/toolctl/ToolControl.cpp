// ToolControl.cpp — loopback control sockets of the virtual devices.
#include "tools/toolctl/ToolControl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace krv::tools {

int ListenLoopback(uint16_t port, uint16_t& bound, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // SO_REUSEADDR lets a restarted tool bind the same port again while connections from its earlier
  // run still linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    // errno is saved across close so the caller sees the bind or listen error rather than anything
    // close might set.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  bound = ntohs(a.sin_port);
  return fd;
}

// Loops because send may accept only part of the buffer. MSG_NOSIGNAL makes a closed peer return
// an error instead of raising SIGPIPE, and EINTR simply retries.
bool SendAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 also counts as failure, so the loop cannot spin without progress.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ParsePort(const char* text, uint16_t& port) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  // Rejects an empty string, trailing characters such as "80x", negatives and values above 65535.
  // strtol itself skips leading whitespace and accepts a sign.
  if (!*text || *end || v < 0 || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

int RunControlClient(const char* prog, int argc, char** argv) {
  uint16_t port;
  if (argc < 4 || !ParsePort(argv[2], port) || port == 0) {
    std::cerr << "usage: " << prog << " ctl PORT COMMAND...\n";
    return 2;
  }
  std::string line;
  // Joins argv[3] onward with single spaces into one command line, e.g. {"lamp", "3"} becomes
  // "lamp 3".
  for (int i = 3; i < argc; ++i) line += (i > 3 ? " " : "") + std::string(argv[i]);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::cerr << prog << ": cannot connect to 127.0.0.1:" << port << ": " << std::strerror(errno) << "\n";
    if (fd >= 0) ::close(fd);
    return 1;
  }
  SendAll(fd, line + "\n");
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  while (!answer.empty() && answer.back() == '\n') answer.pop_back();
  std::cout << answer << "\n";
  return answer.rfind("ok", 0) == 0 ? 0 : 1;
}

void ServeControlConnection(int fd, const std::function<bool()>& stop,
                            const std::function<std::string(const std::string&)>& handler) {
  std::string pending;
  char buf[1024];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 200 ms timeout lets stop() be checked even when no data arrives. Because stop() is
    // checked before reading, a line already waiting is not served once stop() is true.
    int r = ::poll(&p, 1, 200);
    if (stop()) break;
    // A timeout or an interrupted poll just loops back to check stop() again.
    if (r <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    // One recv may carry several lines or only part of one. Complete lines are answered in order,
    // and any unfinished tail stays in pending for the next read.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!SendAll(fd, handler(line) + "\n\n")) return;
    }
    if (pending.size() > 64 * 1024) break;  // not a command stream
  }
}

bool OpenRawPty(const std::string& link, int& master, int& slave, std::string& slavePath, std::string& error) {
  master = slave = -1;
  // fail closes whichever descriptors were opened before the error, so the caller never receives a
  // half-opened pair.
  auto fail = [&](std::string why, int m, int sl) {
    error = std::move(why);
    if (sl >= 0) ::close(sl);
    if (m >= 0) ::close(m);
    return false;
  };
  // O_NOCTTY keeps the pseudo-terminal from becoming this process's controlling terminal.
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  char name[128] = {};
  if (m < 0 || ::grantpt(m) != 0 || ::unlockpt(m) != 0 || ::ptsname_r(m, name, sizeof name) != 0)
    return fail(std::string("pseudo-terminal: ") + std::strerror(errno), m, -1);
  int sl = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (sl < 0) return fail(std::string("cannot open ") + name + ": " + std::strerror(errno), m, -1);
  termios t{};
  ::tcgetattr(sl, &t);
  ::cfmakeraw(&t);
  // CLOCAL ignores modem status lines and CREAD enables the receiver; cfmakeraw turns off echo,
  // line editing and character translation.
  t.c_cflag |= CLOCAL | CREAD;
  ::cfsetspeed(&t, B115200);
  ::tcsetattr(sl, TCSANOW, &t);
  if (!link.empty()) {
    ::unlink(link.c_str());
    if (::symlink(name, link.c_str()) != 0)
      return fail("cannot link " + link + ": " + std::strerror(errno), m, sl);
  }
  master = m;
  slave = sl;
  slavePath = name;
  return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& text) {
  // The temporary file sits in the same directory as path, so the rename stays on one file system
  // and replaces path in a single step.
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose flushes buffered data, so a failed flush also makes the write count as failed.
  ok = std::fclose(f) == 0 && ok;
  return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace krv::tools
