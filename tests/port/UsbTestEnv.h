// UsbTestEnv.h — a temporary OPOS_ROOT with a fake sysfs and /dev for the USB tests: the port
// reads KRV_SYSFS_ROOT=<dir>/sys and KRV_DEV_ROOT=<dir>/dev; setup.inf (the USB filter) lives in
// <dir>/install. Everything is removed when the environment goes, also when a test fails.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

class UsbTestRoot {
 public:
  UsbTestRoot() {
    char templ[] = "/tmp/krv_usb_test_XXXXXX";
    const char* dir = ::mkdtemp(templ);
    m_dir = dir ? dir : "";
    std::filesystem::create_directories(m_dir + "/install");
    Save("OPOS_ROOT", m_dir);
    Save("KRV_SYSFS_ROOT", m_dir + "/sys");
    Save("KRV_DEV_ROOT", m_dir + "/dev");
  }
  ~UsbTestRoot() {
    for (const auto& [name, value] : m_saved) {
      if (value.first)
        ::setenv(name.c_str(), value.second.c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  const std::string& Dir() const { return m_dir; }
  void WriteSetupInf(const std::string& text) const { std::ofstream(m_dir + "/install/setup.inf") << text; }

 private:
  void Save(const std::string& name, const std::string& value) {
    const char* old = ::getenv(name.c_str());
    m_saved.emplace_back(name, std::make_pair(old != nullptr, std::string(old ? old : "")));
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::string m_dir;
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> m_saved;
};
