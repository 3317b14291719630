// DisplayTestEnv.cpp — see DisplayTestEnv.h.
#include "DisplayTestEnv.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Bstr.h"
#include "platform/Registry.h"
#include "platform/Sync.h"
#include "tests/common/RemoveAtExit.h"

namespace krvtest {

namespace fs = std::filesystem;

namespace {

std::u16string U(const std::string& s) { return krv::Utf8ToU16(s); }

}  // namespace

// The root is made once, on the first call, and kept in a function-local static; if mkdtemp or the
// installer fails, the empty string is kept for the rest of the process and paths built on it
// start at "/".
const std::string& DisplayRoot() {
  static const std::string root = [] {
    std::string tmpl = (fs::temp_directory_path() / "krv-linedisplay-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in tmpl's own buffer, which is writable through data().
    const char* made = mkdtemp(tmpl.data());
    if (!made) return std::string();
    std::string r = made;
    RemoveAtExit(r);
    // OPOS_ROOT is set before the installer runs, so the command inherits it.
    setenv("OPOS_ROOT", r.c_str(), 1);
    // Each path comes from a build-time macro and is quoted; the installer's output is discarded
    // and only its exit status is checked.
    const std::string cmd = std::string("\"") + KRV_RECEIPT_INSTALL + "\" --data \"" + KRV_DATA_DIR +
                            "\" --library \"" + KRV_RECEIPT_SERVICE + "\" --library \"" + KRV_PANEL_SERVICE +
                            "\" >/dev/null";
    if (std::system(cmd.c_str()) != 0) return std::string();
    fs::create_directories(r + "/dosdevices");
    return r;
  }();
  return root;
}

std::string InstallDir() { return DisplayRoot() + "/install"; }

void DefineDisplay(const DisplaySpec& d) {
  // The key is deleted first, so no value from an earlier definition with the same name survives;
  // noDeviceName, noPort and noInf leave those values unset.
  krv::Registry reg = krv::Registry::Default();
  const std::u16string key = u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\LineDisplay\\" + U(d.name);
  reg.DeleteKey(key);
  reg.SetString(key, u"", u"KORVANE.LineDisplay.ServiceObject.1.14");
  if (!d.noDeviceName) reg.SetString(key, u"DeviceName", u"DSP-K1");
  reg.SetString(key, u"DeviceDesc", u"KORVANE DSP-K1");
  reg.SetString(key, u"Description", u"KORVANE LineDisplay Service Object");
  reg.SetString(key, u"LDN", U(d.name));
  reg.SetDword(key, u"Model", static_cast<uint32_t>(d.model));
  reg.SetDword(key, u"Log", d.log ? 1 : 0);
  if (!d.towerPrinter.empty()) reg.SetString(key, u"TowerPrinter", U(d.towerPrinter));
  if (!d.noPort) reg.SetString(key, u"Port", u"Ethernet");
  reg.SetString(key, u"TcpIp", u"127.0.0.1");
  reg.SetDword(key, u"TcpPort", d.tcpPort);
  reg.SetString(key, u"OutputBuf", U(d.outputBuf));
  reg.SetString(key, u"InputBuf", u"4096");
  // An inf path starting with '/' is used as it is, any other is taken relative to InstallDir; an
  // empty inf reads the terminating null character and becomes InstallDir plus "/".
  if (!d.noInf) reg.SetString(key, u"inf", U(d.inf[0] == '/' ? d.inf : InstallDir() + "/" + d.inf));
}

void DefinePrinter(const std::string& name, uint16_t tcpPort) {
  krv::Registry reg = krv::Registry::Default();
  const std::u16string key = u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\POSPrinter\\" + U(name);
  reg.DeleteKey(key);
  reg.SetString(key, u"", u"KORVANE.POSPrinter.ServiceObject.1.14");
  reg.SetString(key, u"DeviceName", u"RCP-T1");
  reg.SetString(key, u"DeviceDesc", u"KORVANE RCP-T1");
  reg.SetString(key, u"Description", u"KORVANE POSPrinter Service Object");
  reg.SetString(key, u"Version", u"1.14.2");
  reg.SetString(key, u"Port", u"Ethernet");
  reg.SetString(key, u"TcpIp", u"127.0.0.1");
  reg.SetDword(key, u"TcpPort", tcpPort);
  reg.SetString(key, u"inf", U(InstallDir() + "/RCP-T1.inf"));
  reg.SetDword(key, u"Model", 1020);
  reg.SetDword(key, u"Log", 1);
  reg.SetString(key, u"OutputBuf", u"4096");
  reg.SetString(key, u"InputBuf", u"4096");
}

void DefineSerialPrinter(const std::string& name, const std::string& port) {
  // DefinePrinter deletes and rewrites the key, so it must run first; Port is then overwritten and
  // the serial settings added, with TcpPort left at 0.
  DefinePrinter(name, 0);
  krv::Registry reg = krv::Registry::Default();
  const std::u16string key = u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\POSPrinter\\" + U(name);
  reg.SetString(key, u"Port", U(port));
  reg.SetString(key, u"BaudRate", u"19200");
  reg.SetString(key, u"BitLength", u"8");
  reg.SetString(key, u"Parity", u"0");
  reg.SetString(key, u"Stop", u"0");
  reg.SetString(key, u"HandShake", u"None");
}

// Each change has the form Section/Key=Value: every line starting with "Key=" inside [Section] is
// replaced by "Key=Value", else that line is inserted right after the section header, and if the
// section is missing the change is dropped.
std::string WriteInf(const std::string& name, const std::string& base, const std::vector<std::string>& changes) {
  std::ifstream in(InstallDir() + "/" + base);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  for (const std::string& c : changes) {
    const size_t slash = c.find('/'), eq = c.find('=');
    const std::string section = "[" + c.substr(0, slash) + "]";
    const std::string key = c.substr(slash + 1, eq - slash - 1);
    std::string current;
    bool done = false;
    for (std::string& l : lines) {
      // Any line starting with '[' becomes the current section, so keys are matched only between
      // their header and the next one.
      if (!l.empty() && l[0] == '[') current = l;
      // rfind with position 0 tests whether the line starts with "Key=".
      if (current == section && l.rfind(key + "=", 0) == 0) {
        l = c.substr(slash + 1);
        done = true;
      }
    }
    if (!done) {
      for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == section) {
          lines.insert(lines.begin() + static_cast<long>(i) + 1, c.substr(slash + 1));
          break;
        }
    }
  }
  const std::string path = DisplayRoot() + "/" + name;
  std::ofstream out(path, std::ios::trunc);
  // Lines are written back with CRLF endings into DisplayRoot, not InstallDir, and the file is
  // overwritten if it exists.
  for (const std::string& l : lines) out << l << "\r\n";
  return path;
}

// Collects every file in any directory named Log under the root whose name starts with name +
// "_Mon_", in the order the directory walk yields them; an iteration error ends the walk instead
// of throwing.
std::string MonitorLog(const std::string& name) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(DisplayRoot(), ec)) {
    if (e.path().parent_path().filename() != "Log") continue;
    if (e.path().filename().string().rfind(name + "_Mon_", 0) != 0) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::u16string text;
    // Bytes are read as little-endian UTF-16 pairs; an odd last byte is ignored.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
      text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
    // Each file's byte-order mark is dropped before the files are joined.
    if (!text.empty() && text[0] == 0xFEFF) text.erase(0, 1);
    all += krv::U16ToUtf8(text);
  }
  return all;
}

std::vector<uint8_t> Received(const krv::vdisplay::VirtualDisplay& d) {
  std::vector<uint8_t> all;
  d.Inspect([&](const krv::vdisplay::DisplayScreen& s) {
    for (const auto& c : s.Commands()) {
      // The network port's keep-alive probes are single zero bytes.
      bool probe = !c.bytes.empty();
      for (uint8_t b : c.bytes) probe = probe && b == 0;
      if (probe) continue;
      all.insert(all.end(), c.bytes.begin(), c.bytes.end());
    }
  });
  return all;
}

bool WaitReceived(const krv::vdisplay::VirtualDisplay& d, size_t n, uint32_t timeoutMs) {
  // Polls every 10 ms and checks once more after the deadline, so a timeout of 0 still checks
  // once.
  const uint64_t end = krv::TickMs() + timeoutMs;
  while (krv::TickMs() < end) {
    if (Received(d).size() >= n) return true;
    krv::SleepMs(10);
  }
  return Received(d).size() >= n;
}

std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> v;
  // Each value keeps only its low 8 bits, so 0x1FF becomes 0xFF.
  for (int b : list) v.push_back(static_cast<uint8_t>(b));
  return v;
}

std::vector<uint8_t> Repeat(uint8_t b, int n) { return std::vector<uint8_t>(static_cast<size_t>(n), b); }

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

// Uppercase pairs separated by single spaces, so {0x1B, 0x40} gives "1B 40" and an empty vector
// gives "".
std::string Hex(const std::vector<uint8_t>& bytes) {
  std::ostringstream o;
  static const char* d = "0123456789ABCDEF";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) o << ' ';
    o << d[bytes[i] >> 4] << d[bytes[i] & 15];
  }
  return o.str();
}

}  // namespace krvtest
