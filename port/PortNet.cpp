/*
 * Holds the platform-independent part of the network port: parsing and normalising the IPv4
 * endpoint, the timeout and pause settings, the echo-based liveness check and the off-line report.
 * A process-wide echo factory is copied out under its own mutex by CreateNetEchoForPort, and an
 * empty factory falls back to the system echo of the Linux half. CheckAlive is rate-limited by
 * m_lastPing. MarkOffline sets m_bReconnect, which sends the read thread's next ReadPort into its
 * reconnect path.
 */
#include "port/PortNet.h"

#include <mutex>

#include "common/KRVLog.h"
#include "platform/Sync.h"

namespace {
// One factory for the whole process, read by each network port as it opens.
std::mutex g_echoFactoryMutex;  // guards g_echoFactory
NetEchoFactory g_echoFactory;
}  // namespace

std::shared_ptr<CNetEcho> CreateSystemNetEcho(int portId);  // PortNet_linux.cpp

void CPortNet::SetEchoFactory(NetEchoFactory factory) {
  std::lock_guard<std::mutex> lock(g_echoFactoryMutex);
  g_echoFactory = std::move(factory);
}

void CPortNet::SetReconnectPauses(uint32_t afterCloseMs, uint32_t afterFailMs) {
  m_pauseAfterClose = afterCloseMs;
  m_pauseAfterFail = afterFailMs;
}

void CPortNet::SetNetworkConnectionTimeout(uint32_t connectTimeout, uint32_t pingTimeout, uint32_t pingCount) {
  m_connectTimeout = connectTimeout;
  m_pingTimeout = pingTimeout;
  // A count of zero is stored as one, so CheckAlive needs at least one failed echo before it
  // declares the printer gone.
  m_pingCount = pingCount ? pingCount : 1;
}

void CPortNet::SetNetworkWriteTimeout(uint32_t writeWait, uint32_t wouldBlockTimeout) {
  m_writeWait = writeWait;
  m_wouldBlockTimeout = wouldBlockTimeout;
}

// "a.b.c.d" or "a.b.c.d:port"; empty parts of the address are skipped ("10..0.0.1").
bool CPortNet::ParseEndpoint(const XStringW& portName, XStringW* address, int* tcpPort) {
  XStringW text = portName;
  int port = 9100;
  bool valid = true;
  int colon = portName.Find(u':');
  if (colon >= 0) {
    text = portName.Left(colon);
    XStringW portText = portName.Mid(colon + 1);
    // Only digits, and a TCP port that can exist.
    long value = portText.GetLength() <= 5 ? portText.ToUnsigned() : -1;
    if (value < 1 || value > 65535) {
      valid = false;
    } else {
      port = static_cast<int>(value);
    }
  }
  XStringW normalised;
  if (valid) {
    // The true argument drops empty parts, so "10..0.0.1" still gives four parts.
    XStringWList parts = text.Split(u".", true);
    if (parts.GetCount() != 4) valid = false;
    for (int i = 0; valid && i < 4; ++i) {
      XStringW part = parts.GetAt(i);
      long value = part.GetLength() <= 3 ? part.ToUnsigned() : -1;
      if (value < 0 || value > 255) {
        valid = false;
        break;
      }
      if (i > 0) normalised.AppendChar(u'.');
      normalised.AppendFormat("%d", static_cast<int>(value));
    }
  }
  // address and tcpPort are left untouched on failure.
  if (!valid) return false;
  *address = normalised;
  *tcpPort = port;
  return true;
}

XStringW CPortNet::EndpointKey(const XStringW& portName) {
  XStringW address;
  int port = 0;
  if (!ParseEndpoint(portName, &address, &port)) return XStringW();
  XStringW key;
  key.Format("%@:%d", address, port);
  return key;
}

bool CPortNet::CreateDeviceOption(uint32_t portType, const XStringW& portName) {
  XStringW address;
  int port = 9100;
  if (!ParseEndpoint(portName, &address, &port)) {
    KRV_TRACE_ERROR(m_portId, "Invalid port name : %@", portName);
    // On failure the address is cleared and the port reset to 9100, so nothing from an earlier
    // description is kept.
    m_physicalPortName.Empty();
    m_tcpPort = 9100;
    return false;
  }
  m_physicalPortName = address;
  m_tcpPort = port;
  return true;
}

uint32_t CPortNet::SleepLength(uint32_t length, uint32_t sleepAfterMs) const {
  if (sleepAfterMs > 0) return sleepAfterMs;
  uint32_t configured = m_sleepAfterWrite.load();
  if (configured > 0) return configured;
  // The default pause grows with the job, at 10 ms per full 1000 bytes: 2500 bytes give 20 ms, and
  // under 1000 bytes give none.
  return (length / 1000) * 10;
}

bool CPortNet::CheckAlive() {
  uint32_t failures = 0;
  while (!IsTerminating()) {
    uint64_t now = krv::TickMs();
    // Within m_pingInterval of the last answered echo, the cached state is returned without a new
    // echo. m_lastPing == 0 forces one.
    if (m_lastPing != 0 && now - m_lastPing < m_pingInterval) return m_bIsAlive.load();
    uint32_t rtt = 0;
    // Each echo waits at most 2000 ms, and a reply slower than m_pingTimeout counts as a failure
    // too.
    if (m_echo->Echo(m_physicalPortName, 2000, &rtt) && rtt <= m_pingTimeout.load()) {
      m_bIsAlive = true;
      m_lastPing = krv::TickMs();
      return true;
    }
    ++failures;
    KRV_TRACE_INFO(m_portId, "%d ping check fail", failures);
    // Failed echoes are retried at once within this call until m_pingCount of them have failed
    // (three with the default) or the thread is terminating.
    if (failures >= m_pingCount.load()) {
      m_bIsAlive = false;
      KRV_TRACE_ERROR(m_portId, "Ping fail.");
      return false;
    }
  }
  // Termination ends the loop with the last known state.
  return m_bIsAlive.load();
}

void CPortNet::MarkOffline(bool clearOpen) {
  if (clearOpen) m_open = false;
  m_powerState = kPowerOffline;
  // m_bReconnect makes a later ReadPort close and reopen the connection.
  m_bReconnect = true;
  FirePowerStatus(false);
}

std::shared_ptr<CNetEcho> CreateNetEchoForPort(int portId) {
  NetEchoFactory factory;
  {
    std::lock_guard<std::mutex> lock(g_echoFactoryMutex);
    // The factory is copied under the lock and called outside it, so creating an echo never holds
    // g_echoFactoryMutex.
    factory = g_echoFactory;
  }
  if (factory) return factory(portId);
  return CreateSystemNetEcho(portId);
}
