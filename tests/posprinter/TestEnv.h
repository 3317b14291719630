// TestEnv.h — a temporary configuration root with the receipt services installed, logical
// devices written into its registry, a control-object stand-in that offers the four event
// methods, and the reading of monitor logs.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Bstr.h"
#include "platform/ComServer.h"
#include "platform/Dispatch.h"
#include "platform/Registry.h"
#include "tests/common/RemoveAtExit.h"

namespace krvtest {

namespace fs = std::filesystem;

// One configuration root per test program: the service library keeps process-wide state
// (log folder, port manager), so every test uses its own logical device names instead.
inline const std::string& Root() {
  static const std::string root = [] {
    std::string tmpl = (fs::temp_directory_path() / "krv-posprinter-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    std::string r = made ? made : tmpl;
    if (made) RemoveAtExit(r);
    setenv("OPOS_ROOT", r.c_str(), 1);
    return r;
  }();
  return root;
}
inline std::string InstallDir() { return Root() + "/install"; }

// Runs the install step once (copy INF files, Installdir, DllRegisterServer).
inline void InstallOnce() {
  static const bool done = [] {
    Root();
    std::string cmd = std::string("\"") + KRV_RECEIPT_INSTALL + "\" --data \"" + KRV_DATA_DIR + "\" --library \"" +
                      KRV_RECEIPT_SERVICE + "\" >/dev/null";
    return std::system(cmd.c_str()) == 0;
  }();
  ASSERT_TRUE(done);
}

inline std::u16string U(const std::string& s) { return krv::Utf8ToU16(s); }
inline std::u16string PrinterKey(const std::string& name) {
  return u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\POSPrinter\\" + U(name);
}

// A printer logical device as the setup utility writes it, on a TCP port of 127.0.0.1.
struct DeviceSpec {
  std::string name;
  std::string model = "RCP-T1";
  int modelCode = 1020;
  uint16_t tcpPort = 9;  // discard port: normally nothing listens
  bool log = true;
};

inline void WriteNetworkPrinter(const DeviceSpec& d) {
  krv::Registry reg = krv::Registry::Default();
  const std::u16string key = PrinterKey(d.name);
  reg.DeleteKey(key);
  reg.SetString(key, u"", u"KORVANE.POSPrinter.ServiceObject.1.14");
  reg.SetString(key, u"DeviceName", U(d.model));
  reg.SetString(key, u"DeviceDesc", u"KORVANE " + U(d.model));
  reg.SetString(key, u"Description", u"KORVANE POSPrinter Service Object");
  reg.SetString(key, u"Version", u"1.14.2");
  reg.SetString(key, u"Port", u"Ethernet");
  reg.SetString(key, u"TcpIp", u"127.0.0.1");
  reg.SetDword(key, u"TcpPort", d.tcpPort);
  reg.SetString(key, u"inf", U(InstallDir() + "/" + d.model + ".inf"));
  reg.SetDword(key, u"Model", static_cast<uint32_t>(d.modelCode));
  reg.SetDword(key, u"Log", d.log ? 1 : 0);
  reg.SetString(key, u"OutputBuf", u"4096");
  reg.SetString(key, u"InputBuf", u"4096");
}

// Monitor log lines of a logical device (all hours, every "Log" folder below the root: the log
// goes beside the device's INF file), UTF-8.
inline std::string MonitorLog(const std::string& name) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(Root(), ec)) {
    if (e.path().parent_path().filename() != "Log") continue;
    const std::string file = e.path().filename().string();
    if (file.rfind(name + "_Mon_", 0) != 0) continue;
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

// Lines that contain text, in order, each at a position after the previous one.
inline bool LogHasInOrder(const std::string& log, const std::vector<std::string>& texts) {
  size_t pos = 0;
  for (const auto& t : texts) {
    size_t at = log.find(t, pos);
    if (at == std::string::npos) return false;
    pos = at + t.size();
  }
  return true;
}

// The control object's side: offers SODirectIO, SOError, SOOutputComplete and SOStatusUpdate
// (or leaves one out) and records what it receives.
class CTestControl : public CDispatchImpl<CTestControl> {
 public:
  static const CDispatchTable<CTestControl>& DispatchTable() {
    static const CDispatchTable<CTestControl> t = [] {
      CDispatchTable<CTestControl> d;
      d.Method(u"SODirectIO", &CTestControl::SODirectIO)
          .Method(u"SOError", &CTestControl::SOError)
          .Method(u"SOOutputComplete", &CTestControl::SOOutputComplete)
          .Method(u"SOStatusUpdate", &CTestControl::SOStatusUpdate);
      return d;
    }();
    return t;
  }
  void SODirectIO(int32_t, int32_t*, BSTR*) {}
  void SOError(int32_t, int32_t, int32_t, int32_t* response) { errors++; }
  void SOOutputComplete(int32_t) {}
  void SOStatusUpdate(int32_t status) { statuses.push_back(status); }
  int errors = 0;
  std::vector<int32_t> statuses;
};

// A control object without SOError.
class CIncompleteControl : public CDispatchImpl<CIncompleteControl> {
 public:
  static const CDispatchTable<CIncompleteControl>& DispatchTable() {
    static const CDispatchTable<CIncompleteControl> t = [] {
      CDispatchTable<CIncompleteControl> d;
      d.Method(u"SODirectIO", &CIncompleteControl::Nothing3)
          .Method(u"SOOutputComplete", &CIncompleteControl::Nothing1)
          .Method(u"SOStatusUpdate", &CIncompleteControl::Nothing1);
      return d;
    }();
    return t;
  }
  void Nothing1(int32_t) {}
  void Nothing3(int32_t, int32_t*, BSTR*) {}
};

// A service object created by programmatic identifier and called by name.
class ServiceObject {
 public:
  ServiceObject() {
    IDispatch* d = nullptr;
    hr = krv::CreateInstanceByProgId(u"KORVANE.POSPrinter.ServiceObject.1.14", IID_IDispatch,
                                     reinterpret_cast<void**>(&d));
    if (d) m_so.AttachDispatch(d, false);
  }
  explicit operator bool() const { return static_cast<bool>(m_so); }

  int32_t Call(const char16_t* method, std::vector<CVariant> args = {}) {
    CVariant r;
    HRESULT h = m_so.CallByName(method, std::move(args), &r);
    EXPECT_TRUE(SUCCEEDED(h)) << krv::U16ToUtf8(method);
    return r.vt == VT_I4 ? r.lVal : -1;
  }
  int32_t Open(const std::string& name, IDispatch* control) {
    return Call(u"OpenService", {CVariant(u"POSPrinter"), CVariant(U(name)), CVariant(control)});
  }
  int32_t Get(int32_t index) { return Call(u"GetPropertyNumber", {CVariant(index)}); }
  void Set(int32_t index, int32_t value) { Call(u"SetPropertyNumber", {CVariant(index), CVariant(value)}); }
  std::string GetString(int32_t index) {
    CVariant r;
    m_so.CallByName(u"GetPropertyString", {CVariant(index)}, &r);
    return r.vt == VT_BSTR ? krv::BstrToUtf8(r.bstrVal) : std::string();
  }
  int32_t ResultCode() { return Get(6); }
  int32_t ResultCodeExtended() { return Get(7); }

  HRESULT hr = S_OK;

 private:
  CDispatchDriver m_so;
};

}  // namespace krvtest
