// DrawerTestEnv.cpp — see DrawerTestEnv.h.
#include "DrawerTestEnv.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/Bstr.h"
#include "platform/Registry.h"
#include "tests/common/RemoveAtExit.h"

namespace krvtest {

namespace fs = std::filesystem;

namespace {

// Converts UTF-8 to the UTF-16 strings the Registry calls take.
std::u16string U(const std::string& s) { return krv::Utf8ToU16(s); }

}  // namespace

const std::string& DrawerRoot() {
  // A function-local static is initialised once. Later calls return the same root, and a failed
  // attempt stays cached as empty and is not retried.
  static const std::string root = [] {
    std::string tmpl = (fs::temp_directory_path() / "krv-cashdrawer-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer in place and returns null when it cannot create
    // the directory.
    const char* made = mkdtemp(tmpl.data());
    if (!made) return std::string();
    std::string r = made;
    // Removal is registered before the install runs, so a failed install still leaves nothing
    // behind.
    RemoveAtExit(r);
    // Set before the install command, so that command and anything the process starts later see
    // this root.
    setenv("OPOS_ROOT", r.c_str(), 1);
    // The install tool, data directory and service library come from build-time macros. They are
    // quoted to allow spaces, and the tool's standard output is discarded.
    const std::string cmd = std::string("\"") + KRV_RECEIPT_INSTALL + "\" --data \"" + KRV_DATA_DIR +
                            "\" --library \"" + KRV_RECEIPT_SERVICE + "\" >/dev/null";
    if (std::system(cmd.c_str()) != 0) return std::string();
    return r;
  }();
  return root;
}

void DefinePrinter(const std::string& name, uint16_t tcpPort, bool log) {
  krv::Registry reg = krv::Registry::Default();
  const std::u16string key = u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\POSPrinter\\" + U(name);
  // The key is deleted first, so values from an earlier definition under the same name do not
  // survive.
  reg.DeleteKey(key);
  reg.SetString(key, u"", u"KORVANE.POSPrinter.ServiceObject.1.14");
  reg.SetString(key, u"DeviceName", u"RCP-T1");
  reg.SetString(key, u"DeviceDesc", u"KORVANE RCP-T1");
  reg.SetString(key, u"Description", u"KORVANE POSPrinter Service Object");
  reg.SetString(key, u"Version", u"1.14.2");
  reg.SetString(key, u"Port", u"Ethernet");
  reg.SetString(key, u"TcpIp", u"127.0.0.1");
  reg.SetDword(key, u"TcpPort", tcpPort);
  // Calls DrawerRoot, so defining a printer also creates and installs the root if that has not
  // happened yet.
  reg.SetString(key, u"inf", U(DrawerRoot() + "/install/RCP-T1.inf"));
  reg.SetDword(key, u"Model", 1020);
  reg.SetDword(key, u"Log", log ? 1 : 0);
  reg.SetString(key, u"OutputBuf", u"4096");
  reg.SetString(key, u"InputBuf", u"4096");
}

void DefineDrawer(const DrawerSpec& d) {
  krv::Registry reg = krv::Registry::Default();
  const std::u16string key = u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\CashDrawer\\" + U(d.name);
  reg.DeleteKey(key);
  reg.SetString(key, u"", u"KORVANE.CashDrawer.ServiceObject.1.14");
  reg.SetString(key, u"Description", u"KORVANE CashDrawer Service Object");
  reg.SetString(key, u"DeviceName", u"DRW-K1");
  reg.SetString(key, u"DeviceDesc", u"KORVANE cash drawer");
  reg.SetString(key, u"DeviceClass", u"CashDrawer");
  reg.SetString(key, u"LDN", U(d.name));
  reg.SetString(key, u"POSPrinter", U(d.printer));
  // The numeric drawer settings are written as decimal strings, not DWORDs.
  reg.SetString(key, u"OpenLevel", U(std::to_string(d.openLevel)));
  reg.SetString(key, u"ConnectorPinNo", U(std::to_string(d.connectorPinNo)));
  reg.SetString(key, u"PulseOnTime", U(std::to_string(d.pulseOnTime)));
  reg.SetString(key, u"PulseOffTime", U(std::to_string(d.pulseOffTime)));
  reg.SetString(key, u"Version", u"1.14.2");
}

void SetDrawerInf(int sequence, int openCheck) {
  // The file is truncated and fully rewritten on each call, so the [DETAIL] values are reset too.
  std::ofstream out(DrawerRoot() + "/install/poscash.inf", std::ios::trunc);
  out << "[SPECIALFUNC]\r\nOpenCheck=" << openCheck << "\r\nSequence=" << sequence
      << "\r\n[DETAIL]\r\nTcpTimeout=2500\r\nConnTimeout=1000\r\nConnRetryCount=3\r\nReadTimeout=200\r\n";
}

// Gathers every file in a directory named Log whose name starts with name + "_Mon_". The "_Mon_"
// part keeps "D_X1" from matching "D_X10" logs. Files are read as little-endian UTF-16 with a
// leading BOM dropped, and a trailing odd byte is ignored. They are concatenated in
// directory-iteration order. An unreadable root yields an empty string.
std::string MonitorLog(const std::string& name) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(DrawerRoot(), ec)) {
    if (e.path().parent_path().filename() != "Log") continue;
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

size_t FindBytes(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle, size_t from) {
  // Returns npos when from is past the end. When from equals the size, the search range is empty
  // and also gives npos.
  if (from > hay.size()) return std::string::npos;
  auto it = std::search(hay.begin() + static_cast<long>(from), hay.end(), needle.begin(), needle.end());
  return it == hay.end() ? std::string::npos : static_cast<size_t>(it - hay.begin());
}

bool ContainsBytes(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle) {
  return FindBytes(hay, needle) != std::string::npos;
}

size_t CountBytes(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle) {
  size_t n = 0, at = 0;
  // Each match resumes after its end, so matches do not overlap. For example, {1,1} in {1,1,1}
  // counts once.
  while ((at = FindBytes(hay, needle, at)) != std::string::npos) {
    ++n;
    at += needle.size();
  }
  return n;
}

}  // namespace krvtest
