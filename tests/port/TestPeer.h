// TestPeer.h — a small scripted TCP peer on 127.0.0.1 for the port tests.
//
// It accepts connections one after another, records every byte received, answers requests
// from a reply table, can close the first connections at once, stop reading, and send bytes
// (also split into several sends) to the current connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/KRVLog.h"

class TestPeer {
 public:
  using Bytes = std::vector<uint8_t>;

  explicit TestPeer(int receiveBuffer = 0) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (receiveBuffer > 0) ::setsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    ::listen(m_listen, 8);
    ::pipe(m_wake);
    m_thread = std::thread([this] { Loop(); });
  }
  ~TestPeer() {
    m_stop = true;
    char c = 1;
    ::write(m_wake[1], &c, 1);
    m_thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_conn >= 0) ::close(m_conn);
    ::close(m_listen);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
  }

  int Port() const { return m_port; }
  std::string Description() const { return "127.0.0.1:" + std::to_string(m_port); }
  XStringW DescriptionW() const { return XStringW::FromUtf8(Description()); }

  void CloseFirstConnections(int count) { m_closeFirst = count; }
  void SetReading(bool reading) { m_reading = reading; }
  // A request (exact bytes of one received command) and what is sent back, in pieces.
  void AddReply(const Bytes& request, std::vector<Bytes> pieces) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replies[request] = std::move(pieces);
  }
  bool Send(const Bytes& bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_conn < 0) return false;
    return ::send(m_conn, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  void CloseConnection() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_conn >= 0) {
      ::close(m_conn);
      m_conn = -1;
    }
  }

  int Accepted() const { return m_accepted.load(); }
  bool Connected() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_conn >= 0;
  }
  Bytes Received() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
  }
  void ClearReceived() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.clear();
  }
  bool WaitFor(const std::function<bool()>& pred, int timeoutMs) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  }

 private:
  void Loop() {
    while (!m_stop) {
      int conn;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        conn = m_conn;
      }
      pollfd fds[3] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}, {conn, m_reading ? short(POLLIN) : short(0), 0}};
      int n = ::poll(fds, conn >= 0 ? 3 : 2, 20);
      if (n <= 0) continue;
      if (fds[1].revents) break;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          int index = ++m_accepted;
          if (index <= m_closeFirst) {
            ::close(c);
          } else {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_conn >= 0) ::close(m_conn);
            m_conn = c;
          }
        }
      }
      if (conn >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
        uint8_t buf[4096];
        ssize_t r = ::recv(conn, buf, sizeof(buf), MSG_DONTWAIT);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (r <= 0) {
          if (m_conn == conn) {
            ::close(m_conn);
            m_conn = -1;
          }
          continue;
        }
        m_received.insert(m_received.end(), buf, buf + r);
        Bytes chunk(buf, buf + r);
        // Answer each known request found in the chunk (requests arrive whole on loopback).
        for (auto& [request, pieces] : m_replies) {
          if (std::search(chunk.begin(), chunk.end(), request.begin(), request.end()) == chunk.end()) continue;
          for (size_t i = 0; i < pieces.size(); ++i) {
            ::send(conn, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
            if (i + 1 < pieces.size()) std::this_thread::sleep_for(std::chrono::milliseconds(15));
          }
        }
      }
    }
  }

  int m_listen = -1;
  int m_port = 0;
  int m_wake[2] = {-1, -1};
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_reading{true};
  std::atomic<int> m_closeFirst{0};
  std::atomic<int> m_accepted{0};
  mutable std::mutex m_mutex;  // guards m_conn, m_received, m_replies
  int m_conn = -1;
  Bytes m_received;
  std::map<Bytes, std::vector<Bytes>> m_replies;
  std::thread m_thread;
};

// Reads the text log of a trace channel (UTF-16LE or narrow) as plain ASCII.
inline std::string ReadChannelLog(int channel) {
  XStringW folder = krvtrace::TraceFolder();
  XStringW file = krvtrace::ChannelFileName(channel);
  if (folder.IsEmpty() || file.IsEmpty()) return std::string();
  std::string path = folder.ToUtf8() + "/" + file.ToUtf8();
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::string();
  std::string raw;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) raw.append(buf, n);
  std::fclose(f);
  bool wide = raw.size() >= 2 && static_cast<uint8_t>(raw[0]) == 0xFF && static_cast<uint8_t>(raw[1]) == 0xFE;
  if (!wide && raw.size() >= 2 && raw[1] == '\0') wide = true;
  if (!wide) return raw;
  std::string out;
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    if (raw[i + 1] == '\0' && raw[i] != '\0') out.push_back(raw[i]);
  }
  return out;
}
