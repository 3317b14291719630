// PortCom.h — the port for serial printers (kind ComPRN) and Bluetooth printers bound to an
// RFCOMM serial device (kind BtPRN).
//
// The port description COMn[:baud[:dataBits[:parity[:stopBits[:flowControl]]]]] names the
// port; $OPOS_ROOT/dosdevices/comn maps it to the device node (ResolvePortDevice). The port
// opens the node exclusively (PortDevice.h), sets a raw line and reads the settings back, and
// derives online/offline from the modem lines (hardware flow), from XOFF (software flow) or
// not at all (no flow), announcing each change once to the power-status receivers.
//
// Flow control. Hardware mode 0: the kernel's RTS/CTS plus a DSR gate; mode 1: the DSR gate
// only; mode 2: the kernel's RTS/CTS only. Software: the kernel sends XOFF/XON for our input
// (IXOFF); the printer's XOFF/XON are taken out of the input by the read step (IXON stays off,
// since the kernel cannot report that it holds output): XOFF holds writes and makes the port
// offline, XON releases them. Under a gate (hardware or software flow) writes go in blocks of
// about 20 ms line time, the gate checked before each, with no more than one block queued in
// the driver, so a printer that says stop receives at most one more block. Every write ends by
// its deadline (length x write multiplier + write constant), gate waits included, else -1.
//
// Modem lines come from TIOCMGET at every read step (TIOCMIWAIT could not be woken for a close)
// or, when present, from the text file $OPOS_ROOT/dosdevices/comn.lines naming the lines that
// are on ("CTS DSR DCD RI"; empty: all off). A device without lines (pty, bridges: ENOTTY)
// counts as online, logged once. A descriptor that hangs up (EIO, POLLHUP) is closed and
// reopened by the read thread every 2000 ms, as is a Bluetooth port that goes offline.
//
// Threading: OpenPort/ClosePort from the manager; WritePort from writers (one at a time, the
// base's m_writeMutex); ReadPort, line checks and reopening from the read thread. The
// descriptor lives in a CPortDevice: users hold it shared, closing or replacing it takes it
// exclusively. Writers never hold it while they wait for the gate, only around poll and write
// in slices of at most 50 ms, so the read thread can close a hung-up descriptor promptly.
// ClosePort: clear the open flag, wake, join the read thread, let the writer go, drain
// (bounded), close. Flags shared by both sides are atomics; settings are written by
// CreateDeviceOption and the setters before OpenPort and only read afterwards.
// Lock order: base m_writeMutex, then the descriptor lock, then base m_parserMutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/XString.h"
#include "port/PortDevice.h"
#include "port/PortInterface.h"

// Modem lines in the values of the Windows modem status.
enum : uint32_t {
  kModemCts = 0x10,
  kModemDsr = 0x20,
  kModemRing = 0x40,
  kModemRlsd = 0x80,
};

// Flow control of a serial description.
enum : int { kFlowHardware = 0, kFlowSoftware = 1, kFlowNone = 2 };

struct ComDescription {
  std::string deviceName = "";  // "COM3"
  uint32_t baud = 115200;
  int dataBits = 8;
  int parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
  int stopBits = 0;  // 0 or 1: one; 2: two
  int flowControl = kFlowHardware;
};

// Parses a serial port description (case-insensitive). False for anything but "COM" with one
// to three digits, a baud rate of 1 to 2^31-1, 5 to 8 data bits, a known parity, stop bits 0 to
// 2, a known flow control, or more than six fields.
bool ParseComDescription(const std::string& text, ComDescription* out);

// Parses the text of a comn.lines file into the Windows modem mask: the names CTS, DSR, DCD
// (or RLSD) and RI (or RING), separated by white space or commas; empty text is all lines off.
// False for more than 64 bytes or an unknown word.
bool ParseModemLines(const char* text, size_t length, uint32_t* mask);

class CPortCom : public CPortInterface {
 public:
  static constexpr size_t kLinesFileMax = 64;
  static constexpr uint32_t kReopenIntervalMs = 2000;
  static constexpr uint32_t kDevToggleTimeoutMs = 10000;

  explicit CPortCom(uint32_t portType);
  ~CPortCom() override;

  void SetSerialOption(uint32_t value) override { m_bDeviceToggle = value != 0; }
  void SetFlowControl(uint32_t mode) override;
  void SetSerialLines(uint32_t checkCts, uint32_t checkDsr) override;
  bool CreateDeviceOption(uint32_t portType, const XStringW& portName) override;
  bool OpenPort() override;
  void ClosePort() override;
  int ReadPort(uint8_t* buffer, uint32_t length) override;
  uint32_t ReadPortAvailable() override;
  int WritePort(const uint8_t* data, uint32_t length, uint32_t sleepAfterMs) override;

  const ComDescription& GetDescription() const { return m_desc; }
  bool IsBluetooth() const { return m_portType == kPortBtPRN; }
  bool IsXoffHeld() const { return m_bXoffHold.load(); }
  // The pause between two reopen attempts (tests shorten it).
  void SetReopenInterval(uint32_t ms) { m_reopenInterval = ms; }

 protected:
  void WakeIo() override { m_device.Wake(); }

 private:
  const char* KindText() const { return IsBluetooth() ? "Bluetooth" : "Serial"; }
  bool OpenPortSerial();
  bool OpenPortBluetooth();
  void RunDevToggle(int state);
  // Reads the modem lines; false when they cannot be read (offline).
  bool ReadModemLines(int fd, uint32_t* mask, bool* noLines);
  // Online per the flow control and the lines; logs changes of the lines.
  bool CheckModemStatus(int fd);
  void ReportPower(bool online);
  void HangUp(const char* why);
  bool GateOpen() const;
  uint32_t BlockBytes() const;

  ComDescription m_desc;
  bool m_bValid = false;
  uint32_t m_hardwareMode = 0;  // 0 CTS and DSR, 1 DTR/DSR, 2 RTS/CTS
  bool m_bCheckCts = true;
  bool m_bCheckDsr = true;
  uint32_t m_writeMultiplier = 10;
  uint32_t m_writeConstant = 5000;
  uint32_t m_readConstant = 50;
  std::atomic<uint32_t> m_lineBaud{115200};  // as read back at open (a reopen may change it)
  std::atomic<int> m_lineBits{10};
  std::atomic<bool> m_bDeviceToggle{false};
  int m_bluetoothStack = -99;
  std::atomic<uint32_t> m_reopenInterval{kReopenIntervalMs};

  krv::port::CPortDevice m_device;
  std::atomic<bool> m_bXoffHold{false};
  std::atomic<bool> m_bLinesOk{true};  // the last line check found the printer online
  std::atomic<bool> m_bReopen{false};
  // read thread only:
  uint32_t m_lastModemStatus = 0;
  bool m_bModemKnown = false;
  bool m_bNoLinesLogged = false;
  bool m_bLinesFailLogged = false;
  int m_lastReportedPower = kPowerUnknown;
  uint64_t m_nextReopen = 0;
};
