// RegistUsb.h — the attached USB printers: one enumeration of sysfs (CRegistUsb, a temporary
// object built for each lookup) and the resolution of a USB port description to a device path.
//
// Devices come from "<sysfs>/bus/usb/devices" (ids from idVendor, idProduct and serial; no
// device is ever opened to find it, so a printer another process holds is still listed). A
// device is listed when the filter accepts its ids and it has a printer interface (class 07);
// a filtered device without one is logged and left out. Its node is the usblp node of that
// interface ("<dev>/usb/lpN"), found again at every enumeration, since lp0 may come back as
// lp1 after re-plugging. The list is ordered by bus port path, which stays the same when a
// printer is unplugged and plugged into the same socket.
//
// Roots: KRV_SYSFS_ROOT and KRV_DEV_ROOT (default "/sys" and "/dev"), so tests and the virtual
// printer can stand in a fake tree.
// Threading: a CRegistUsb is used by one thread; the free functions are thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class CFindUsbList;
class CKRVDeviceList;

struct SUsbDevice {
  std::string path;      // device path (UsbDevicePath.h), lower case
  std::string name;      // "USB%02d:" by position, from 01
  std::string vid, pid;  // lower-case hex
  std::string serial;    // the instance part of the path
  std::string busPort;   // bus port path, e.g. "1-1.4"
  std::string node;      // "<dev>/usb/lpN"; empty while no usblp node is bound
  std::string ieee1284;  // the printer's IEEE 1284 id, sanitised and capped (for logs)
};

struct SUsbRoots {
  std::string sysfs = "/sys";
  std::string dev = "/dev";
  static SUsbRoots FromEnvironment();  // KRV_SYSFS_ROOT, KRV_DEV_ROOT
};

class CRegistUsb {
 public:
  // Enumerates now. logChannel < 0: nothing is logged (the observer's frequent scans).
  void Enumerate(const CFindUsbList& filter, const SUsbRoots& roots, int logChannel);
  // A list given directly (tests, tools).
  void SetDevices(std::vector<SUsbDevice> devices);

  const std::vector<SUsbDevice>& Devices() const { return m_devices; }
  // The paths of all listed devices, in order.
  std::vector<std::string> AttachedPaths() const;
  // All paths whose product id (or serial) equals the text (case ignored), joined by "|".
  std::string PathsByProductId(std::string_view pid) const;
  std::string PathsBySerial(std::string_view serial) const;
  // The device with this path (case ignored), or null.
  const SUsbDevice* FindPath(std::string_view path) const;

 private:
  std::vector<SUsbDevice> m_devices;
};

namespace krv::usb {

// Bytes of a device string made safe for a log line: control and non-ASCII bytes as "?",
// at most maxBytes (then "...").
std::string SafeText(std::string_view text, size_t maxBytes);

// Orders bus port paths by their numbers ("1-2" before "1-10", "1-1" before "1-1.2").
bool BusPortLess(std::string_view a, std::string_view b);

// Resolution of a USB port description.
struct UsbResolution {
  bool valid = false;  // the description has a USB form (a valid one may still find no device)
  std::string path;    // the device path, empty when no device matches now
};
// The description, lower-cased: "usbN:" with 1-3 digits (N >= 1; the N-th listed device, the
// last one when N exceeds the count); "pid_hhhh" or "hhhh" (by product id); a path beginning
// "\\?\" (as it is); else a model name of the catalogue (by its product id) or, for a model
// without one, a serial. Several matches: the first, the others logged.
UsbResolution ResolveDescription(std::string_view description, const CRegistUsb& list,
                                 const CKRVDeviceList& catalogue, int logChannel);
// The path of the first attached printer (process filter, environment roots) with this
// product id, or empty; for configuration loaders that turn a Pid into a port name.
std::string FindPathByProductId(std::string_view pid);
// The first path of a "|"-joined list; the others are logged as not used.
std::string FirstOfJoined(const std::string& joined, int logChannel);

}  // namespace krv::usb
