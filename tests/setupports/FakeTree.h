// FakeTree.h — a temporary OPOS_ROOT with a fake sysfs and /dev for the setup port tests:
// KRV_SYSFS_ROOT=<dir>/sys, KRV_DEV_ROOT=<dir>/dev, OPOS_ROOT=<dir>/root (dosdevices, install
// with setup.inf). Everything goes when the fixture goes, also when a test fails.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "setup/model/PortScan.h"

class FakeTree {
 public:
  FakeTree() {
    char templ[] = "/tmp/krv_setupports_XXXXXX";
    const char* dir = ::mkdtemp(templ);
    m_dir = dir ? dir : "";
    ::chmod(m_dir.c_str(), 0755);  // other users of the permission tests pass through
    for (const char* d : {"/sys/class/tty", "/dev/serial/by-id", "/root/dosdevices", "/root/install"})
      std::filesystem::create_directories(m_dir + d);
    Save("OPOS_ROOT", m_dir + "/root");
    Save("KRV_SYSFS_ROOT", m_dir + "/sys");
    Save("KRV_DEV_ROOT", m_dir + "/dev");
  }
  ~FakeTree() {
    for (const auto& [name, value] : m_saved) {
      if (value.first)
        ::setenv(name.c_str(), value.second.c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  FakeTree(const FakeTree&) = delete;
  FakeTree& operator=(const FakeTree&) = delete;

  const std::string& Dir() const { return m_dir; }
  std::string Root() const { return m_dir + "/root"; }
  std::string Install() const { return m_dir + "/root/install"; }
  std::string Dev() const { return m_dir + "/dev"; }
  std::string Sys() const { return m_dir + "/sys"; }
  krv::setup::PortRoots Roots() const { return krv::setup::PortRoots{Sys(), Dev(), Root() + "/dosdevices"}; }

  // An on-board UART ttyS<index> with the kernel's type (0: no UART behind the node).
  void AddUart(int index, int type) const {
    const std::string name = "ttyS" + std::to_string(index);
    Touch(Dev() + "/" + name);
    std::filesystem::create_directories(Sys() + "/class/tty/" + name);
    std::ofstream(Sys() + "/class/tty/" + name + "/type") << type << "\n";
  }
  // A USB serial tty (ttyUSBk / ttyACMk) of a USB device whose product string is given; with a
  // by-id name when byId is not empty.
  void AddUsbTty(const std::string& tty, const std::string& product, const std::string& byId = "") const {
    const std::string usbDev = Sys() + "/devices/usb1/1-" + std::to_string(++m_usbCount);
    const std::string iface = usbDev + "/" + "1-" + std::to_string(m_usbCount) + ":1.0";
    std::filesystem::create_directories(iface);
    std::ofstream(usbDev + "/product") << product << "\n";
    std::filesystem::create_directories(Sys() + "/class/tty/" + tty);
    std::filesystem::create_directory_symlink(iface, Sys() + "/class/tty/" + tty + "/device");
    Touch(Dev() + "/" + tty);
    if (!byId.empty()) std::filesystem::create_symlink("../../" + tty, Dev() + "/serial/by-id/" + byId);
  }
  void AddLp(int index) const { Touch(Dev() + "/lp" + std::to_string(index)); }
  // dosdevices/<name> -> target
  void Link(const std::string& name, const std::string& target) const {
    std::filesystem::create_symlink(target, Root() + "/dosdevices/" + name);
  }
  void WriteSetupInf(const std::string& text) const { std::ofstream(Install() + "/setup.inf", std::ios::binary) << text; }
  std::string SetupInf() const {
    std::ifstream in(Install() + "/setup.inf", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void Touch(const std::string& path) { std::ofstream{path}; }

 private:
  void Save(const std::string& name, const std::string& value) {
    const char* old = ::getenv(name.c_str());
    m_saved.emplace_back(name, std::make_pair(old != nullptr, std::string(old ? old : "")));
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::string m_dir;
  mutable int m_usbCount = 0;
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> m_saved;
};
