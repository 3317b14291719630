// UsbDeviceList.h — the attached USB printers the configuration dialog offers for the USB
// interface, named as the USB port resolves them.
//
// The list is the port layer's own enumeration (port/RegistUsb.h): "<sysfs>/bus/usb/devices",
// ids and serial from sysfs, the filter of setup.inf [SETUP] in the install directory (the
// maker's vendor id and the further vendor/product pairs), no device ever opened, ordered by
// bus port path. Entry k (from 1) is named "USB%03d:", which the USB port resolves to the k-th
// listed printer; its UsbDeviceName is the device path built by port/UsbDevicePath.h.
//
// Threading: plain values; Enumerate may run on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace krv::setup {

struct UsbDeviceEntry {
  std::string portName;    // "USB001:"
  std::string deviceName;  // the device path (UsbDeviceName)
  std::string vid, pid;    // upper-case hex, as the catalogue writes them
  std::string busPort;     // "1-1.4"
};

class CUsbDeviceList {
 public:
  // Lists the printers now under the roots of KRV_SYSFS_ROOT / KRV_DEV_ROOT.
  void Enumerate(const std::string& installDir);
  void Enumerate(const std::string& installDir, const std::string& sysfsRoot, const std::string& devRoot);

  const std::vector<UsbDeviceEntry>& Entries() const { return m_entries; }
  // The first entry whose ids equal vid and pid (case ignored), or null.
  const UsbDeviceEntry* FindByIds(std::string_view vid, std::string_view pid) const;
  const UsbDeviceEntry* FindByPortName(std::string_view portName) const;

 private:
  std::vector<UsbDeviceEntry> m_entries;
};

}  // namespace krv::setup
