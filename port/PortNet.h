// PortNet.h — the port for printers reached over TCP/IP (kinds NetPRN and WiPRN).
//
// One non-blocking TCP connection to the printer's raw print port. The read thread reads,
// checks that the printer is still there (echo requests, one-byte probes, peer close), and
// closes and reconnects on its own, reporting the power state to the devices on the port.
//
// Threading: OpenPort/ClosePort from the manager; WritePort from writers (serialised by the
// base's m_writeMutex); ReadPort, probes and reconnects from the read thread.
//   m_socketLock (inside the private part) guards the socket descriptor: writers and the read
//   thread hold it shared while they use the descriptor; closing or replacing the descriptor
//   takes it exclusively, so a descriptor is never closed while another thread may use it.
//   Before ClosePort takes it, it clears the open flag, wakes every wait (a wake descriptor in
//   every poll) and joins the read thread, so writers and the read thread let go at once.
// Lock order: base m_writeMutex, then m_socketLock, then base m_parserMutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/XString.h"
#include "port/PortInterface.h"

// Liveness check of a network printer by echo request. Tests substitute their own to make a
// printer vanish and come back.
class CNetEcho {
 public:
  virtual ~CNetEcho() = default;
  // False when echo requests cannot be sent here at all.
  virtual bool Available() const = 0;
  // One echo to the IPv4 address; true with the round-trip time when answered in timeoutMs.
  virtual bool Echo(const XStringW& address, uint32_t timeoutMs, uint32_t* roundTripMs) = 0;
  // Ends a wait in Echo at once (any thread); echoes fail until Resume.
  virtual void Cancel() {}
  virtual void Resume() {}
};

// Factory used by every network port opened afterwards (null: the system's echo).
using NetEchoFactory = std::function<std::shared_ptr<CNetEcho>(int portId)>;

class CPortNet : public CPortInterface {
 public:
  explicit CPortNet(uint32_t portType);
  ~CPortNet() override;

  void SetPingCheck(uint32_t on) override { m_bUsePingCheck = on != 0; }
  void SetNetworkConnectionTimeout(uint32_t connectTimeout, uint32_t pingTimeout, uint32_t pingCount) override;
  void SetNetworkWriteTimeout(uint32_t writeWait, uint32_t wouldBlockTimeout) override;
  void SetNetworkReadTimeout(uint32_t readTimeout) override { m_readTimeout = readTimeout; }
  bool CreateDeviceOption(uint32_t portType, const XStringW& portName) override;
  bool OpenPort() override;
  void ClosePort() override;
  int ReadPort(uint8_t* buffer, uint32_t length) override;
  uint32_t ReadPortAvailable() override;
  int WritePort(const uint8_t* data, uint32_t length, uint32_t sleepAfterMs) override;
  bool WriteNullByte();

  // "a.b.c.d[:port]" into the normalised address and the TCP port (9100 when absent).
  static bool ParseEndpoint(const XStringW& portName, XStringW* address, int* tcpPort);
  // What identifies the printer behind a description: "a.b.c.d:port"; empty when invalid. One
  // print server may serve several printers on one address, each on its own TCP port.
  static XStringW EndpointKey(const XStringW& portName);

  const XStringW& GetAddress() const { return m_physicalPortName; }
  int GetTcpPort() const { return m_tcpPort; }
  bool IsAlive() const { return m_bIsAlive.load(); }

  // The echo used by ports opened from now on (tests); an empty factory restores the system's.
  static void SetEchoFactory(NetEchoFactory factory);
  // Pauses of the reconnect path: after closing a broken connection, after a failed attempt.
  void SetReconnectPauses(uint32_t afterCloseMs, uint32_t afterFailMs);

 protected:
  void WakeIo() override;

 private:
  struct Socket;  // descriptors and their lock, in PortNet_linux.cpp

  bool ConnectSocket();
  void CloseSocket(bool graceful);
  bool ReceiveFINPacket(uint32_t waitMs);
  bool SocketOpen() const;
  bool CheckAlive();
  void MarkOffline(bool clearOpen);
  uint32_t SleepLength(uint32_t length, uint32_t sleepAfterMs) const;

  std::unique_ptr<Socket> m_socket;
  std::shared_ptr<CNetEcho> m_echo;  // set by OpenPort, used by the read thread only
  int m_tcpPort = 9100;
  std::atomic<bool> m_bIsAlive{false};
  std::atomic<bool> m_bReconnect{false};
  std::atomic<bool> m_bOfflineToFire{false};  // a writer broke the line; the read thread reports it
  std::atomic<bool> m_bUsePingCheck{true};
  std::atomic<uint32_t> m_pingCount{3};
  std::atomic<uint32_t> m_pingTimeout{800};
  std::atomic<uint32_t> m_connectTimeout{2000};
  std::atomic<uint32_t> m_readTimeout{200};
  uint32_t m_pingInterval = 500;
  uint64_t m_lastPing = 0;  // read thread only
  uint32_t m_probeInterval = 500;
  uint64_t m_lastProbe = 0;  // read thread only
  std::atomic<uint32_t> m_writeWait{100};
  std::atomic<uint32_t> m_wouldBlockTimeout{2000};
  std::atomic<uint32_t> m_pauseAfterClose{2500};
  std::atomic<uint32_t> m_pauseAfterFail{1000};
};
