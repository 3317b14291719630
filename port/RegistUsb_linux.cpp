// Linux half of the USB printer list: sysfs.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "common/KRVLog.h"
#include "port/FindUsbList.h"
#include "port/RegistUsb.h"
#include "port/UsbDevicePath.h"

namespace {

// Upper limit for the IEEE 1284 id in log text. Up to 1024 bytes are read, and SafeText then cuts
// the text to this size.
constexpr size_t kIeee1284LogBytes = 128;

// Reads at most maxBytes of a sysfs attribute; the one trailing newline the kernel adds is
// dropped. False when the file cannot be read.
bool ReadAttribute(const std::string& path, size_t maxBytes, std::string* out) {
  // With O_NOFOLLOW, an attribute that is a symbolic link fails to open, and ReadAttribute returns
  // false. O_CLOEXEC keeps the descriptor out of any program started by exec.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // The buffer is sized to maxBytes, then filled until it is full or read returns 0 or -1. A
  // failing read ends the loop the same way end of file does, and the bytes got so far are kept.
  out->assign(maxBytes, '\0');
  size_t got = 0;
  while (got < maxBytes) {
    ssize_t n = ::read(fd, out->data() + got, maxBytes - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out->resize(got);
  // Only one newline is removed: "07\n" becomes "07", which is what the class test in Enumerate
  // compares against.
  if (!out->empty() && out->back() == '\n') out->pop_back();
  return true;
}

// A missing or unreadable directory yields an empty list. Names come in readdir order, so callers
// sort them themselves.
std::vector<std::string> ListDirectory(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  return names;
}

// "1-1", "3-2.4.1": bus number, "-", port numbers joined by ".".
bool IsBusPortPath(const std::string& name) {
  // The name is refused when it has no dash, a leading dash, nothing after the dash, or more than
  // 32 bytes. Names such as "usb1" therefore fail here.
  size_t dash = name.find('-');
  if (dash == 0 || dash == std::string::npos || dash + 1 >= name.size() || name.size() > 32) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (i == dash) continue;
    // Before the dash only digits pass. After it come digits and single dots, never a dot right
    // after the dash. A second dash fails, so "1-1.4" is accepted and "1-1..4" or "1-.4" are not.
    if (!((c >= '0' && c <= '9') || (c == '.' && i > dash + 1 && name[i - 1] != '.'))) return false;
  }
  return name.back() != '.';
}

// Either case is accepted; Enumerate lower-cases the ids afterwards.
bool IsHex4(const std::string& t) {
  if (t.size() != 4) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// "lpN" with 1 to 3 digits.
bool IsLpName(const std::string& name) {
  // A length of 3 to 5 leaves 1 to 3 digits after "lp", so "lp0" to "lp999" are accepted.
  if (name.size() < 3 || name.size() > 5 || name.compare(0, 2, "lp") != 0) return false;
  for (size_t i = 2; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

}  // namespace

void CRegistUsb::Enumerate(const CFindUsbList& filter, const SUsbRoots& roots, int logChannel) {
  const bool log = logChannel >= 0;
  // The list is cleared first, so an unreadable sysfs tree leaves an empty list.
  m_devices.clear();
  const std::string base = roots.sysfs + "/bus/usb/devices";
  std::vector<std::string> names = ListDirectory(base);
  // Devices by bus port path, with their interfaces ("1-1:1.0").
  std::map<std::string, std::vector<std::string>> interfaces;
  std::vector<std::string> devices;
  // "1-1:1.0" is an interface and is grouped under "1-1". Names without a colon are kept as
  // devices only when they are bus port paths. All other entries are ignored.
  for (const auto& name : names) {
    size_t colon = name.find(':');
    if (colon == std::string::npos) {
      if (IsBusPortPath(name)) devices.push_back(name);
    } else if (IsBusPortPath(name.substr(0, colon))) {
      interfaces[name.substr(0, colon)].push_back(name);
    }
  }
  // The numeric port order decides the "USBnn:" names given at the end.
  std::sort(devices.begin(), devices.end(), [](const std::string& a, const std::string& b) {
    return krv::usb::BusPortLess(a, b);
  });
  if (log && filter.IsEmpty()) KRV_TRACE_INFO(logChannel, "no filter. return true");
  for (const auto& busPort : devices) {
    const std::string dir = base + "/" + busPort;
    std::string vid, pid;
    // A limit of 8 bytes holds four hex digits and the newline; anything longer or non-hex fails
    // IsHex4, and the device is skipped.
    if (!ReadAttribute(dir + "/idVendor", 8, &vid) || !ReadAttribute(dir + "/idProduct", 8, &pid) || !IsHex4(vid) ||
        !IsHex4(pid)) {
      continue;  // hubs being set up, or no ids to go by
    }
    vid = krv::usb::ToLowerAscii(vid);
    pid = krv::usb::ToLowerAscii(pid);
    if (!filter.Accepts(vid, pid)) continue;
    SUsbDevice device;
    device.vid = vid;
    device.pid = pid;
    device.busPort = busPort;
    std::string serial;
    // Longer than an instance may be: only whether it is longer matters.
    ReadAttribute(dir + "/serial", krv::usb::kMaxInstanceBytes + 1, &serial);
    bool printer = false;
    auto it = interfaces.find(busPort);
    if (it != interfaces.end()) {
      // After sorting by name, the first class-07 interface wins, e.g. "1-1:1.0" ahead of
      // "1-1:1.1".
      std::sort(it->second.begin(), it->second.end());
      for (const auto& intf : it->second) {
        std::string cls;
        if (!ReadAttribute(base + "/" + intf + "/bInterfaceClass", 8, &cls) || cls != "07") continue;
        printer = true;
        // Looks in "usbmisc" first, then "usb", and takes the first lpN entry in directory order.
        // The node is built under the dev root, not under sysfs.
        for (const char* classDir : {"usbmisc", "usb"}) {
          for (const auto& node : ListDirectory(base + "/" + intf + "/" + classDir)) {
            if (IsLpName(node)) {
              device.node = roots.dev + "/usb/" + node;
              break;
            }
          }
          if (!device.node.empty()) break;
        }
        // The 1284 id is read only when logging, so the observer's quiet scans do less file
        // reading.
        if (log) {
          std::string id;
          if (ReadAttribute(base + "/" + intf + "/ieee1284_id", 1024, &id))
            device.ieee1284 = krv::usb::SafeText(id, kIeee1284LogBytes);
        }
        // Only the first printer interface is used. If it has no lp entry, the device still counts
        // as a printer, with an empty node.
        break;
      }
    }
    // A filtered device without a class-07 interface is dropped here, before any path is built for
    // it.
    if (!printer) {
      if (log)
        KRV_TRACE_INFO(logChannel, "vid_%s&pid_%s at %s has no printer interface; left out", vid.c_str(), pid.c_str(),
                       busPort.c_str());
      continue;
    }
    // The path and the serial field are built from the same serial and bus port, so serial always
    // equals the instance part of path.
    device.path = krv::usb::BuildDevicePath(vid, pid, serial, busPort);
    device.serial = krv::usb::DeviceInstance(serial, busPort);
    if (log)
      KRV_TRACE_DEBUG(logChannel, "found %s (node %s, ieee1284_id %s)", device.path.c_str(),
                      device.node.empty() ? "none" : device.node.c_str(), device.ieee1284.c_str());
    m_devices.push_back(std::move(device));
  }
  // Names are given after filtering and sorting: the first listed device is "USB01:" and the tenth
  // "USB10:". From 100 on, the name has three digits and still fits in the buffer.
  for (size_t i = 0; i < m_devices.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "USB%02zu:", i + 1);
    m_devices[i].name = name;
  }
}
