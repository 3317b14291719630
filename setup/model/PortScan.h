// PortScan.h — the port names the configuration dialogs offer for the serial and parallel
// interfaces, and the port ranges kept in setup.inf.
//
// Present ports come from three places, never from opening a device:
//   - "<OPOS_ROOT>/dosdevices/comN" and "lptN": symbolic links to device nodes (or the node
//     itself); a link counts when its node exists.
//   - "<dev>/ttyS(N-1)" as COMN when the kernel says a UART is there ("<sysfs>/class/tty/
//     ttySk/type" not 0), and "<dev>/lp(N-1)" as LPTN; a dosdevices entry of the same number
//     takes the number over.
//   - USB and Bluetooth serial nodes ("<dev>/ttyUSBk", "ttyACMk", "rfcommk") that no link
//     names yet: each is offered under the first free COM number and linked there when a
//     device is saved with that port (to its "<dev>/serial/by-id" name when it has one, which
//     survives re-plugging).
// Roots: KRV_SYSFS_ROOT and KRV_DEV_ROOT (default "/sys" and "/dev") and $OPOS_ROOT, so tests
// stand in a fake tree.
//
// Ranges: setup.inf [Description] COMRange (default 10) and LPTRange (default 2), values
// outside 1-256 read as their defaults. The COM bound is the next multiple of ten above the
// highest present COM number (10 when none); a COMRange below it is rewritten as the bound.
// The LPT bound is the highest present LPT number, or LPTRange when there is none; a lower
// LPTRange is rewritten likewise. A rewrite keeps every other byte of setup.inf; when the file
// cannot be written the rewrite is skipped and noted.
//
// Threading: plain functions and values; nothing is shared.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace krv::setup {

struct PortRoots {
  std::string sysfs = "/sys";
  std::string dev = "/dev";
  std::string dosdevices;  // "<OPOS_ROOT>/dosdevices"
  static PortRoots FromEnvironment();
};

// A USB or Bluetooth serial node without a dosdevices link, offered under a free COM number.
struct OfferedPort {
  int number = 0;           // COM number
  std::string node;         // "<dev>/ttyUSB0"
  std::string linkTarget;   // what the link will name: the by-id path, else the node
};

struct PortScan {
  bool scanned = false;          // false: the device folder could not be read
  std::vector<int> presentCom;   // ascending, offered ports included
  std::vector<int> presentLpt;   // ascending
  std::vector<OfferedPort> offered;
  // 10 x (highest / 10 + 1), 10 when no COM port is present, 0 when not scanned.
  int ComBound() const;
  // The highest present LPT number, 0 when none.
  int LptBound() const;
  const OfferedPort* FindOffered(int comNumber) const;
};

PortScan ScanPorts(const PortRoots& roots);

inline constexpr int kDefaultComRange = 10;
inline constexpr int kDefaultLptRange = 2;
inline constexpr int kMaxPortRange = 256;

// What the serial and parallel lists offer for one install directory.
struct PortSettings {
  int comBound = kDefaultComRange;
  int lptBound = kDefaultLptRange;
  bool findAvailablePort = false;   // setup.inf [SPECIAL] FindAvailablePort = 1
  PortScan scan;
  std::vector<std::string> notes;   // rewrites done or skipped, for the log
  // "COM1".."COM<bound>", or the present COM ports with FindAvailablePort.
  std::vector<std::string> SerialPorts() const;
  std::vector<std::string> ParallelPorts() const;
};

// Scans, reads the ranges of "<installDir>/setup.inf" and rewrites a range below its bound.
PortSettings LoadPortSettings(const std::string& installDir, const PortRoots& roots);

// setup.inf [Description] COMRange and LPTRange as the Port Range dialog shows them (outside
// 1-256: the defaults).
struct PortRanges {
  int com = kDefaultComRange;
  int lpt = kDefaultLptRange;
};
PortRanges ReadPortRanges(const std::string& installDir);
// Writes both as decimal text; false and the reason in *error when a number is outside
// 1-256 or the file cannot be written.
bool WritePortRanges(const std::string& installDir, const PortRanges& ranges, std::string* error);

// "COM7" -> 7 for prefix "COM" (case ignored, an optional "\\.\" and trailing ":" allowed);
// 0 when the name is not of that form or outside 1-256.
int PortNumber(std::string_view name, std::string_view prefix);

// Called when a device is saved with port portName: when the name is an offered port of the
// scan, links "<dosdevices>/comN" to its target. True when nothing was to be done or the link
// was made; false with the reason otherwise (the link exists by now, the folder is not
// writable, ...).
bool LinkOfferedPort(const PortScan& scan, const PortRoots& roots, std::string_view portName, std::string* error);

// The device node behind a port name under these roots (dosdevices link target, else the
// ttyS / lp default), canonical when it exists; empty for other names.
std::string PortNode(const PortRoots& roots, std::string_view portName);

}  // namespace krv::setup
