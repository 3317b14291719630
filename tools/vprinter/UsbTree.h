// UsbTree.h — a fake USB printer in a folder that stands in for /sys and /dev (the USB port
// reads KRV_SYSFS_ROOT=<root>/sys and KRV_DEV_ROOT=<root>/dev).
//
// A printer is the sysfs device "<root>/sys/bus/usb/devices/1-N" (idVendor, idProduct,
// serial), its printer interface "1-N:1.0" (bInterfaceClass 07, ieee1284_id, the usbmisc node
// "usbmisc/lpM/dev") and the node "<root>/dev/usb/lpM", a symbolic link to what stands in for
// the printer (the virtual printer's pty). Several processes may add printers to one root at
// once: names are claimed with mkdir and symlink, which never succeed twice.
// Functions are thread-safe; they touch nothing outside the root.
#pragma once

#include <string>

namespace krv::vprinter {

struct UsbId {
  std::string vid, pid;  // four hex digits each
  std::string serial;    // may be empty (no serial attribute); written as given
  bool hasSerial = false;
};

// Parses "VID:PID[:SERIAL]"; false when the ids are not four hex digits each.
bool ParseUsbId(const std::string& text, UsbId* id);

struct UsbPlug {
  std::string busPort;  // "1-N"
  std::string lpName;   // "lpM"
};

// Adds a printer whose node links to target. busPort empty: the next free one; lpAfter >= 0:
// the first free lp number above lpAfter (wrapping), as a re-plugged printer may get.
bool AddUsbPrinter(const std::string& root, const UsbId& id, const std::string& target, UsbPlug* plug,
                   std::string* error, int lpAfter = -1, bool printerInterface = true);
// Takes the printer out: node first, then its sysfs device.
void RemoveUsbPrinter(const std::string& root, const UsbPlug& plug);

}  // namespace krv::vprinter
