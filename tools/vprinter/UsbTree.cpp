/*
 * Builds and removes a fake USB printer under a root folder. ParseUsbId turns "VID:PID[:SERIAL]"
 * text into a UsbId. AddUsbPrinter claims a bus port directory with mkdir and an lp node with
 * symlink, writes the sysfs attribute files, and fills a UsbPlug. RemoveUsbPrinter takes that
 * UsbPlug and deletes the node first, then the interface and device directories. Passing a UsbPlug
 * with its busPort already set lets a re-plug reuse the same port.
 */
#include "tools/vprinter/UsbTree.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace krv::vprinter {
namespace {

namespace fs = std::filesystem;

bool IsHex4(const std::string& t) {
  if (t.size() != 4) return false;
  for (char c : t)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool WriteText(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

// Fixed layout: four hex digits, a colon at index 4, four hex digits, then optionally a colon and
// the serial. For example "1a2b:3c4d:XY" gives serial "XY", and "1a2b:3c4d:" gives hasSerial with
// an empty serial; *id is written only on success.
bool ParseUsbId(const std::string& text, UsbId* id) {
  if (text.size() < 9 || text[4] != ':') return false;
  UsbId r;
  r.vid = text.substr(0, 4);
  r.pid = text.substr(5, 4);
  if (!IsHex4(r.vid) || !IsHex4(r.pid)) return false;
  if (text.size() > 9) {
    if (text[9] != ':') return false;
    r.serial = text.substr(10);
    r.hasSerial = true;
  }
  *id = r;
  return true;
}

bool AddUsbPrinter(const std::string& root, const UsbId& id, const std::string& target, UsbPlug* plug,
                   std::string* error, int lpAfter, bool printerInterface) {
  const fs::path devices = fs::path(root) / "sys/bus/usb/devices";
  const fs::path nodes = fs::path(root) / "dev/usb";
  std::error_code ec;
  fs::create_directories(devices, ec);
  fs::create_directories(nodes, ec);
  std::string busPort = plug->busPort;
  if (busPort.empty()) {
    // Tries 1-1 up to 1-127. mkdir fails when the directory already exists, so the first success
    // belongs to this caller alone, even with other processes adding printers at the same time.
    for (int n = 1; n < 128 && busPort.empty(); ++n) {
      std::string name = "1-" + std::to_string(n);
      if (::mkdir((devices / name).c_str(), 0755) == 0) busPort = name;
    }
  } else if (::mkdir((devices / busPort).c_str(), 0755) != 0 && errno != EEXIST) {
    busPort.clear();
  }
  if (busPort.empty()) {
    *error = "no free USB port in " + devices.string();
    return false;
  }
  const fs::path dev = devices / busPort;
  WriteText(dev / "idVendor", id.vid + "\n");
  WriteText(dev / "idProduct", id.pid + "\n");
  if (id.hasSerial) WriteText(dev / "serial", id.serial + "\n");
  const fs::path intf = devices / (busPort + ":1.0");
  fs::create_directories(intf, ec);
  WriteText(intf / "bInterfaceClass", printerInterface ? "07\n" : "03\n");
  std::string lpName;
  if (printerInterface) {
    WriteText(intf / "ieee1284_id", "MFG:KORVANE;CMD:ESC/POS;MDL:VIRTUAL;CLS:PRINTER;\n");
    // The node: the first free number (above lpAfter for a re-plugged printer).
    const int kCount = 16;
    for (int i = 0; i < kCount && lpName.empty(); ++i) {
      // Without lpAfter the numbers run 0..15. With lpAfter 14 they run 15, 0, 1, ..., 14. symlink
      // fails on an existing name, so each node is claimed at most once.
      int n = lpAfter >= 0 ? (lpAfter + 1 + i) % kCount : i;
      std::string name = "lp" + std::to_string(n);
      if (::symlink(target.c_str(), (nodes / name).c_str()) == 0) lpName = name;
    }
    if (lpName.empty()) {
      *error = "no free lp node in " + nodes.string();
      // Without a node, the interface and device directories made above are removed again, so a
      // failed add leaves no half-built printer behind.
      fs::remove_all(intf, ec);
      fs::remove_all(dev, ec);
      return false;
    }
    fs::create_directories(intf / "usbmisc" / lpName, ec);
    // The dev file holds "180:" followed by the lp number, e.g. "180:3" for lp3.
    WriteText(intf / "usbmisc" / lpName / "dev", "180:" + lpName.substr(2) + "\n");
  }
  plug->busPort = busPort;
  plug->lpName = lpName;
  return true;
}

void RemoveUsbPrinter(const std::string& root, const UsbPlug& plug) {
  std::error_code ec;
  if (!plug.lpName.empty()) fs::remove(fs::path(root) / "dev/usb" / plug.lpName, ec);
  if (plug.busPort.empty()) return;
  const fs::path devices = fs::path(root) / "sys/bus/usb/devices";
  fs::remove_all(devices / (plug.busPort + ":1.0"), ec);
  fs::remove_all(devices / plug.busPort, ec);
}

}  // namespace krv::vprinter
