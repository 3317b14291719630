#include "port/RegistUsb.h"

#include <cstdlib>

#include "catalogue/KRVDeviceList.h"
#include "common/KRVLog.h"
#include "port/FindUsbList.h"
#include "port/UsbDevicePath.h"

SUsbRoots SUsbRoots::FromEnvironment() {
  SUsbRoots roots;
  if (const char* s = std::getenv("KRV_SYSFS_ROOT"); s && *s) roots.sysfs = s;
  if (const char* d = std::getenv("KRV_DEV_ROOT"); d && *d) roots.dev = d;
  while (roots.sysfs.size() > 1 && roots.sysfs.back() == '/') roots.sysfs.pop_back();
  while (roots.dev.size() > 1 && roots.dev.back() == '/') roots.dev.pop_back();
  return roots;
}

void CRegistUsb::SetDevices(std::vector<SUsbDevice> devices) { m_devices = std::move(devices); }

std::vector<std::string> CRegistUsb::AttachedPaths() const {
  std::vector<std::string> paths;
  for (const auto& d : m_devices) paths.push_back(d.path);
  return paths;
}

std::string CRegistUsb::PathsByProductId(std::string_view pid) const {
  std::string wanted = krv::usb::ToLowerAscii(pid), joined;
  for (const auto& d : m_devices) {
    if (d.pid != wanted) continue;
    if (!joined.empty()) joined += "|";
    joined += d.path;
  }
  return joined;
}

std::string CRegistUsb::PathsBySerial(std::string_view serial) const {
  // Compared in the form the instance part has (lower case, other bytes "_").
  std::string wanted = krv::usb::DeviceInstance(serial, ""), joined;
  for (const auto& d : m_devices) {
    if (d.serial != wanted) continue;
    if (!joined.empty()) joined += "|";
    joined += d.path;
  }
  return joined;
}

const SUsbDevice* CRegistUsb::FindPath(std::string_view path) const {
  std::string wanted = krv::usb::ToLowerAscii(path);
  for (const auto& d : m_devices)
    if (d.path == wanted) return &d;
  return nullptr;
}

namespace krv::usb {

std::string SafeText(std::string_view text, size_t maxBytes) {
  std::string out;
  for (char c : text.substr(0, maxBytes)) {
    unsigned char u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u >= 0x7F ? '?' : c);
  }
  if (text.size() > maxBytes) out += "...";
  return out;
}

bool BusPortLess(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    bool da = a[i] >= '0' && a[i] <= '9', db = b[j] >= '0' && b[j] <= '9';
    if (da && db) {
      size_t ei = i, ej = j;
      while (ei < a.size() && a[ei] >= '0' && a[ei] <= '9') ++ei;
      while (ej < b.size() && b[ej] >= '0' && b[ej] <= '9') ++ej;
      std::string_view na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      while (na.size() > 1 && na[0] == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb[0] == '0') nb.remove_prefix(1);
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  return a.size() - i < b.size() - j;
}

std::string FirstOfJoined(const std::string& joined, int logChannel) {
  size_t bar = joined.find('|');
  if (bar == std::string::npos) return joined;
  std::string first = joined.substr(0, bar);
  size_t start = bar + 1;
  while (start <= joined.size()) {
    size_t next = joined.find('|', start);
    std::string other = joined.substr(start, next == std::string::npos ? std::string::npos : next - start);
    if (logChannel >= 0) KRV_TRACE_INFO(logChannel, "more than one device matches; not used : %s", other.c_str());
    if (next == std::string::npos) break;
    start = next + 1;
  }
  if (logChannel >= 0) KRV_TRACE_INFO(logChannel, "first match used : %s", first.c_str());
  return first;
}

namespace {

bool IsHex4(std::string_view t) {
  if (t.size() != 4) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::string FindPathByProductId(std::string_view pid) {
  CRegistUsb list;
  list.Enumerate(*CFindUsbList::Instance(), SUsbRoots::FromEnvironment(), krvtrace::kGeneralChannel);
  return FirstOfJoined(list.PathsByProductId(pid), krvtrace::kGeneralChannel);
}

UsbResolution ResolveDescription(std::string_view description, const CRegistUsb& list,
                                 const CKRVDeviceList& catalogue, int logChannel) {
  UsbResolution r;
  const std::string text = ToLowerAscii(description);
  if (text.empty()) return r;
  if (text.compare(0, 3, "usb") == 0) {
    // "usbN:" (or "usbN"), N of 1 to 3 digits.
    std::string_view rest = std::string_view(text).substr(3);
    if (!rest.empty() && rest.back() == ':') rest.remove_suffix(1);
    if (rest.empty() || rest.size() > 3) return r;
    for (char c : rest)
      if (c < '0' || c > '9') return r;
    int n = std::atoi(std::string(rest).c_str());
    if (n < 1) return r;
    r.valid = true;
    const auto& devices = list.Devices();
    if (devices.empty()) return r;
    size_t index = static_cast<size_t>(n) > devices.size() ? devices.size() - 1 : static_cast<size_t>(n) - 1;
    r.path = devices[index].path;
    return r;
  }
  std::string_view pid;
  if (text.size() == 8 && text.compare(0, 4, "pid_") == 0 && IsHex4(std::string_view(text).substr(4)))
    pid = std::string_view(text).substr(4);
  else if (IsHex4(text))
    pid = text;
  if (!pid.empty()) {
    r.valid = true;
    r.path = FirstOfJoined(list.PathsByProductId(pid), logChannel);
    return r;
  }
  if (text.compare(0, 4, "\\\\?\\") == 0) {
    r.valid = true;
    r.path = text;
    return r;
  }
  r.valid = true;
  std::string modelPid = catalogue.GetProductId(description);
  if (!modelPid.empty()) {
    r.path = FirstOfJoined(list.PathsByProductId(modelPid), logChannel);
  } else {
    r.path = FirstOfJoined(list.PathsBySerial(text), logChannel);
  }
  return r;
}

}  // namespace krv::usb
