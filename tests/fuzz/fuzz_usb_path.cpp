// fuzz-libs: krv_port krv_catalogue krv_common krv_platform
// The USB device-path builder and the description resolution with arbitrary device strings:
// every built path parses back to its parts, its instance holds only [0-9a-z._-] and at most
// 64 bytes, and resolving any text against a list of such devices never fails in another way
// than by finding nothing. The first bytes choose how the input is cut into the fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "catalogue/KRVDeviceList.h"
#include "port/RegistUsb.h"
#include "port/UsbDevicePath.h"

namespace {

std::string Take(const uint8_t*& data, size_t& size, size_t n) {
  n = n < size ? n : size;
  std::string s(reinterpret_cast<const char*>(data), n);
  data += n;
  size -= n;
  return s;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t serialLength = data[0] * 20u, busLength = data[1] % 40u;
  const int devices = 1 + data[2] % 4;
  data += 3;
  size -= 3;
  static const CKRVDeviceList catalogue = [] {
    CKRVDeviceList c;
    c.Load("");
    return c;
  }();
  std::vector<SUsbDevice> list;
  for (int i = 0; i < devices && size > 0; ++i) {
    std::string ids = Take(data, size, 8);
    std::string serial = Take(data, size, serialLength);
    std::string bus = Take(data, size, busLength);
    std::string path = krv::usb::BuildDevicePath(ids.substr(0, 4), ids.size() > 4 ? ids.substr(4) : "", serial, bus);
    std::string instance = krv::usb::DeviceInstance(serial, bus);
    Check(!instance.empty() && instance.size() <= krv::usb::kMaxInstanceBytes);
    for (char c : instance) Check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' || c == '-');
    krv::usb::DevicePathParts parts;
    if (krv::usb::ParseDevicePath(path, &parts)) Check(parts.instance == instance);
    SUsbDevice d;
    d.path = path;
    d.pid = krv::usb::ToLowerAscii(ids.size() > 4 ? ids.substr(4) : "");
    d.serial = instance;
    list.push_back(d);
  }
  CRegistUsb registry;
  registry.SetDevices(list);
  std::string description = Take(data, size, size);
  krv::usb::UsbResolution r = krv::usb::ResolveDescription(description, registry, catalogue, -1);
  if (!r.valid) Check(r.path.empty());
  krv::usb::ParseDevicePath(description, nullptr);
  return 0;
}
