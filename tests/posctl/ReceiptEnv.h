// ReceiptEnv.h — the configuration root, logical devices, monitor logs and received bytes of
// the tests that drive the POSPrinter service through posctl against the virtual printer.
// Include it in one source file per test program: the root is made once per program.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Bstr.h"
#include "platform/Registry.h"
#include "tests/common/RemoveAtExit.h"
#include "tools/vprinter/VirtualPrinter.h"

namespace krvtest {

using krv::vprinter::VirtualPrinter;

namespace fs = std::filesystem;

// One configuration root for the program, installed once.
inline const std::string& Root() {
  static const std::string root = [] {
    std::string tmpl = (fs::temp_directory_path() / "krv-posctl-receipt-XXXXXX").string();
    const char* made = mkdtemp(tmpl.data());
    std::string r = made ? made : tmpl;
    if (made) krvtest::RemoveAtExit(r);
    setenv("OPOS_ROOT", r.c_str(), 1);
    const std::string cmd = std::string("\"") + KRV_RECEIPT_INSTALL + "\" --data \"" + KRV_DATA_DIR +
                            "\" --library \"" + KRV_RECEIPT_SERVICE + "\" >/dev/null";
    if (std::system(cmd.c_str()) != 0) r.clear();
    return r;
  }();
  return root;
}

inline uint16_t UnusedPort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// A network printer logical device, written as the setup utility writes it.
inline void DefinePrinter(const std::string& name, uint16_t tcpPort, const std::string& model = "RCP-T1", uint32_t code = 1020) {
  krv::Registry reg = krv::Registry::Default();
  const std::u16string key = u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\POSPrinter\\" + krv::Utf8ToU16(name);
  reg.DeleteKey(key);
  reg.SetString(key, u"", u"KORVANE.POSPrinter.ServiceObject.1.14");
  reg.SetString(key, u"DeviceName", krv::Utf8ToU16(model));
  reg.SetString(key, u"DeviceDesc", u"KORVANE " + krv::Utf8ToU16(model));
  reg.SetString(key, u"Description", u"KORVANE POSPrinter Service Object");
  reg.SetString(key, u"Version", u"1.14.2");
  reg.SetString(key, u"Port", u"Ethernet");
  reg.SetString(key, u"TcpIp", u"127.0.0.1");
  reg.SetDword(key, u"TcpPort", tcpPort);
  reg.SetString(key, u"inf", krv::Utf8ToU16(Root() + "/install/" + model + ".inf"));
  reg.SetDword(key, u"Model", code);
  reg.SetDword(key, u"Log", 1);
  reg.SetString(key, u"OutputBuf", u"4096");
  reg.SetString(key, u"InputBuf", u"4096");
}

// The service's monitor log of a logical device (UTF-16LE files), as UTF-8. The log folder is
// beside the device's INF file: the installed one unless the test gave the device its own.
inline std::string MonitorLog(const std::string& name, const std::string& folder = {}) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder.empty() ? Root() + "/install/Log" : folder, ec)) {
    if (e.path().filename().string().rfind(name + "_Mon_", 0) != 0) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::u16string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
      text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
    if (!text.empty() && text[0] == 0xFEFF) text.erase(0, 1);
    all += krv::U16ToUtf8(text);
  }
  return all;
}

inline std::vector<uint8_t> Received(const VirtualPrinter& p) {
  std::vector<uint8_t> all;
  for (const auto& chunk : p.ReceivedChunks()) {
    bool probe = true;
    for (uint8_t b : chunk.bytes) probe = probe && b == 0;
    if (!probe) all.insert(all.end(), chunk.bytes.begin(), chunk.bytes.end());
  }
  return all;
}

inline bool Contains(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

}  // namespace krvtest
