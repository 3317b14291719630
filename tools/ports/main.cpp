// krv-ports — lists the local ports the services can open and resolves port descriptions the
// way the port layer does, from the same configuration ($OPOS_ROOT, setup.inf's USB filter,
// KRV_SYSFS_ROOT and KRV_DEV_ROOT).
#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "catalogue/KRVDeviceList.h"
#include "platform/Registry.h"
#include "port/FindUsbList.h"
#include "port/RegistUsb.h"
#include "port/UsbDevicePath.h"

namespace {

void Usage(FILE* out) {
  std::fputs(
      "krv-ports — local ports as the services see them\n"
      "\n"
      "Usage:\n"
      "  krv-ports list                 COM/LPT links of $OPOS_ROOT/dosdevices and the USB\n"
      "                                 printers (USBnn: name, device path, ids, node)\n"
      "  krv-ports resolve <kind> <text>\n"
      "        kind com, lpt or usb (or the kind codes 32/4, 64, 16): the device node (com,\n"
      "        lpt) or the device path and its\n"
      "        node (usb) the description opens. USB descriptions: USBnn: (1-3 digits),\n"
      "        pid_hhhh or hhhh, a device path \\\\?\\usb#..., a catalogue model or a serial.\n"
      "  krv-ports --help\n"
      "\n"
      "Exit status: 0 found, 1 nothing found or the description is not valid, 2 usage.\n"
      "\n"
      "Examples:\n"
      "  krv-ports list\n"
      "  krv-ports resolve usb USB001:\n"
      "  krv-ports resolve usb RCP-T1\n"
      "  krv-ports resolve com COM3\n",
      out);
}

// What a device string may show on a terminal: no control bytes.
std::string Shown(const std::string& s) { return krv::usb::SafeText(s, 256); }

int List() {
  const std::string dir = krv::ConfigRoot() + "/dosdevices";
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if ((n.rfind("com", 0) == 0 || n.rfind("lpt", 0) == 0) && n.find('.') == std::string::npos) names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::printf("dosdevices (%s):\n", Shown(dir).c_str());
  if (names.empty()) std::printf("  (none)\n");
  for (const auto& n : names) {
    std::string upper = n;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string node = krv::ResolvePortDevice(upper);
    bool present = !node.empty() && ::access(node.c_str(), F_OK) == 0;
    std::printf("  %-7s -> %s%s\n", upper.c_str(), Shown(node).c_str(), present ? "" : " (missing)");
  }
  CRegistUsb list;
  list.Enumerate(*CFindUsbList::Instance(), SUsbRoots::FromEnvironment(), -1);
  std::printf("USB printers:\n");
  if (list.Devices().empty()) std::printf("  (none)\n");
  for (const auto& d : list.Devices()) {
    std::printf("  %s %s vid=%s pid=%s bus-port=%s node=%s\n", d.name.c_str(), d.path.c_str(), d.vid.c_str(),
                d.pid.c_str(), d.busPort.c_str(), d.node.empty() ? "(none)" : Shown(d.node).c_str());
  }
  return 0;
}

int Resolve(std::string kind, const std::string& text) {
  // The manager's kind codes are accepted as well.
  if (kind == "4" || kind == "32") kind = "com";
  if (kind == "64") kind = "lpt";
  if (kind == "16") kind = "usb";
  if (kind == "com" || kind == "lpt") {
    std::string upper = text;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.rfind(kind == "com" ? "COM" : "LPT", 0) != 0 && upper.rfind("\\\\.\\", 0) != 0) {
      std::fprintf(stderr, "krv-ports: \"%s\" is no %s port name\n", Shown(text).c_str(), kind.c_str());
      return 1;
    }
    // "COM3:..." and "LPT1:": the name before the first ":".
    std::string name = upper.substr(0, upper.find(':'));
    std::string node = krv::ResolvePortDevice(name);
    if (node.empty()) {
      std::fprintf(stderr, "krv-ports: \"%s\" is not a valid port name\n", Shown(text).c_str());
      return 1;
    }
    std::printf("%s\n", Shown(node).c_str());
    return 0;
  }
  if (kind != "usb") {
    std::fprintf(stderr, "krv-ports: kind must be com, lpt or usb\n");
    return 2;
  }
  CRegistUsb list;
  list.Enumerate(*CFindUsbList::Instance(), SUsbRoots::FromEnvironment(), -1);
  krv::usb::UsbResolution r = krv::usb::ResolveDescription(text, list, CKRVDeviceList::Instance(), -1);
  if (!r.valid) {
    std::fprintf(stderr, "krv-ports: \"%s\" is not a valid USB port description\n", Shown(text).c_str());
    return 1;
  }
  if (r.path.empty()) {
    std::fprintf(stderr, "krv-ports: no attached USB printer matches \"%s\"\n", Shown(text).c_str());
    return 1;
  }
  const SUsbDevice* d = list.FindPath(r.path);
  std::printf("%s\n", r.path.c_str());
  if (d) std::printf("node=%s\n", d->node.empty() ? "(none)" : Shown(d->node).c_str());
  return d ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    Usage(stdout);
    return 0;
  }
  if (args.size() == 1 && args[0] == "list") return List();
  if (args.size() == 3 && args[0] == "resolve") return Resolve(args[1], args[2]);
  Usage(stderr);
  return 2;
}
