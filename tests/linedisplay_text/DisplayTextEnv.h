// DisplayTextEnv.h — the configuration root, logical devices and monitor logs of the tests that
// drive the LineDisplay service through posctl against the virtual display on 127.0.0.1.
// Include it in one source file per test program: the root is made once per program.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Bstr.h"
#include "platform/Registry.h"
#include "tests/common/RemoveAtExit.h"

namespace krvtest {

namespace fs = std::filesystem;

inline const std::string& DisplayRoot() {
  static const std::string root = [] {
    std::string tmpl = (fs::temp_directory_path() / "krv-ldtext-XXXXXX").string();
    const char* made = mkdtemp(tmpl.data());
    std::string r = made ? made : tmpl;
    if (made) krvtest::RemoveAtExit(r);
    setenv("OPOS_ROOT", r.c_str(), 1);
    const std::string cmd = std::string("\"") + KRV_RECEIPT_INSTALL + "\" --data \"" + KRV_DATA_DIR +
                            "\" --library \"" + KRV_PANEL_SERVICE + "\" >/dev/null";
    if (std::system(cmd.c_str()) != 0) r.clear();
    return r;
  }();
  return root;
}

// A network line display, written as the setup utility writes it.
inline void DefineDisplay(const std::string& name, uint16_t tcpPort, const std::string& model = "DSP-K2",
                          uint32_t code = 5003) {
  krv::Registry reg = krv::Registry::Default();
  const std::u16string key =
      u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\LineDisplay\\" + krv::Utf8ToU16(name);
  reg.DeleteKey(key);
  reg.SetString(key, u"", u"KORVANE.LineDisplay.ServiceObject.1.14");
  reg.SetString(key, u"DeviceName", krv::Utf8ToU16(model));
  reg.SetString(key, u"DeviceDesc", u"KORVANE " + krv::Utf8ToU16(model));
  reg.SetString(key, u"Description", u"KORVANE LineDisplay Service Object");
  reg.SetString(key, u"Port", u"Ethernet");
  reg.SetString(key, u"TcpIp", u"127.0.0.1");
  reg.SetDword(key, u"TcpPort", tcpPort);
  reg.SetString(key, u"inf", krv::Utf8ToU16(DisplayRoot() + "/install/" + model + ".inf"));
  reg.SetDword(key, u"Model", code);
  reg.SetDword(key, u"Log", 1);
  reg.SetString(key, u"OutputBuf", u"4096");
  reg.SetString(key, u"InputBuf", u"4096");
}

// The service's monitor logs of a logical device as UTF-8 (narrow logs read as they are,
// UTF-16LE logs with a byte-order mark converted).
inline std::string DisplayLog(const std::string& name) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(DisplayRoot(), ec)) {
    const std::string file = e.path().filename().string();
    if (file.rfind(name + "_", 0) != 0 || !e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE) {
      std::u16string text;
      for (size_t i = 2; i + 1 < bytes.size(); i += 2)
        text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
      all += krv::U16ToUtf8(text);
    } else {
      all += bytes;
    }
  }
  return all;
}

inline bool WaitFor(const std::function<bool()>& done, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

inline void Feed(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace krvtest
