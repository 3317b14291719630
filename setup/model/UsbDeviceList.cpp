// UsbDeviceList.cpp — see UsbDeviceList.h.
#include "setup/model/UsbDeviceList.h"

#include <cstdio>

#include "platform/Profile.h"
#include "port/FindUsbList.h"
#include "port/RegistUsb.h"
#include "port/UsbDevicePath.h"

namespace krv::setup {

namespace {

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  return s;
}

}  // namespace

void CUsbDeviceList::Enumerate(const std::string& installDir) {
  const SUsbRoots roots = SUsbRoots::FromEnvironment();
  Enumerate(installDir, roots.sysfs, roots.dev);
}

void CUsbDeviceList::Enumerate(const std::string& installDir, const std::string& sysfsRoot, const std::string& devRoot) {
  m_entries.clear();
  const CFindUsbList filter = CFindUsbList::FromSetupInf(JoinPath(installDir, "setup.inf"));
  SUsbRoots roots;
  roots.sysfs = sysfsRoot;
  roots.dev = devRoot;
  CRegistUsb list;
  list.Enumerate(filter, roots, -1);
  int n = 0;
  for (const SUsbDevice& d : list.Devices()) {
    char name[16];
    std::snprintf(name, sizeof name, "USB%03d:", ++n);
    m_entries.push_back(UsbDeviceEntry{name, d.path, Upper(d.vid), Upper(d.pid), d.busPort});
  }
}

const UsbDeviceEntry* CUsbDeviceList::FindByIds(std::string_view vid, std::string_view pid) const {
  const std::string v = krv::usb::ToLowerAscii(vid), p = krv::usb::ToLowerAscii(pid);
  for (const UsbDeviceEntry& e : m_entries)
    if (krv::usb::ToLowerAscii(e.vid) == v && krv::usb::ToLowerAscii(e.pid) == p) return &e;
  return nullptr;
}

const UsbDeviceEntry* CUsbDeviceList::FindByPortName(std::string_view portName) const {
  const std::string want = krv::usb::ToLowerAscii(portName);
  for (const UsbDeviceEntry& e : m_entries)
    if (krv::usb::ToLowerAscii(e.portName) == want) return &e;
  return nullptr;
}

}  // namespace krv::setup
