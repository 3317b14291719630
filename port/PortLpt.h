// PortLpt.h — the port for printers on a parallel port (kind LptPRN), through the lp driver's
// /dev/lpN (the kernel strobes the bytes; no user-space port access).
//
// The description LPTn[:] names the port; $OPOS_ROOT/dosdevices/lptn maps it to the node. The
// node is opened exclusively and non-blocking (PortDevice.h). lp has no poll: a write the
// printer cannot take yet (EAGAIN) is offered again every 10 ms until its deadline
// (length x 1 ms + 3000 ms), then fails with -1. Online/offline comes from the status register:
// from $OPOS_ROOT/dosdevices/lptn.status (two hex digits) when that file exists, else from
// LPGETSTATUS; a node without it (ENOTTY: a pty standing in) counts as online, logged once.
// While the line is idle the read thread sends one 00 byte per second, never inside a write or
// while a writer holds the line (ProbeIfLineFree).
//
// Threading: as the serial port (PortCom.h): writers hold the descriptor shared only around a
// write; ClosePort clears the open flag, wakes, joins the read thread, waits for the writer and
// only then closes the descriptor.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/XString.h"
#include "port/PortDevice.h"
#include "port/PortInterface.h"

// The device name of a parallel description ("lpt1:" and "LPT1" give "LPT1"); empty when the
// text is not "LPT" with one to three digits, optionally followed by ":" and anything.
std::string ParseLptDescription(const std::string& text);

// Online from the status register as the lp driver reads it: off-line only when the printer
// reports an error (bit 0x08 clear) and is not selected (bit 0x10 clear), which is what an
// unpowered printer or a missing cable shows.
bool LptStatusOnline(uint8_t status);

// Parses the text of an lptn.status file: two hex digits, optionally followed by white space.
bool ParseLptStatusText(const char* text, size_t length, uint8_t* status);

class CPortLpt : public CPortInterface {
 public:
  static constexpr uint32_t kProbeIntervalMs = 1000;
  static constexpr uint32_t kBusyRetryMs = 10;

  explicit CPortLpt(uint32_t portType);
  ~CPortLpt() override;

  bool CreateDeviceOption(uint32_t portType, const XStringW& portName) override;
  bool OpenPort() override;
  void ClosePort() override;
  int ReadPort(uint8_t* buffer, uint32_t length) override;
  int WritePort(const uint8_t* data, uint32_t length, uint32_t sleepAfterMs) override;
  bool WriteNullByte();

 protected:
  void WakeIo() override { m_device.Wake(); }

 private:
  // Online per the status register; false also when the status cannot be read.
  bool CheckDeviceIoControl(int fd);

  std::string m_deviceName;
  bool m_bValid = false;
  uint32_t m_writeMultiplier = 1;
  uint32_t m_writeConstant = 3000;
  krv::port::CPortDevice m_device;
  // read thread (and OpenPort before it starts) only:
  uint8_t m_lastStatus = 0x80;
  bool m_bNoStatusLogged = false;
  int m_lastReportedPower = kPowerUnknown;
  uint64_t m_lastProbe = 0;
};
