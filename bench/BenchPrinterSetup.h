// BenchPrinterSetup.h — what the printing benchmarks need around them: a temporary
// configuration root (OPOS_ROOT) with the receipt services installed by receipt-install, and a
// logical POSPrinter device for a virtual printer on a TCP port of 127.0.0.1, written as the
// setup utility writes it (the same steps as the receipt demo).
//
// The paths of the install tool, the service library and the shipped INF files come from the
// build (bench/CMakeLists.txt): KRV_BENCH_INSTALL_TOOL, KRV_BENCH_SERVICE_LIBRARY, KRV_BENCH_DATA_DIR.
//
// Threading: call from one thread, before the control objects are created.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/Bstr.h"
#include "platform/Registry.h"

#ifndef KRV_BENCH_INSTALL_TOOL
#define KRV_BENCH_INSTALL_TOOL ""
#endif
#ifndef KRV_BENCH_SERVICE_LIBRARY
#define KRV_BENCH_SERVICE_LIBRARY ""
#endif
#ifndef KRV_BENCH_DATA_DIR
#define KRV_BENCH_DATA_DIR ""
#endif

extern char** environ;

namespace krvbench {

// A configuration root below the temporary folder with the services installed. Removed by
// the destructor.
class CBenchRoot {
 public:
  CBenchRoot() = default;
  CBenchRoot(const CBenchRoot&) = delete;
  CBenchRoot& operator=(const CBenchRoot&) = delete;
  ~CBenchRoot() { Remove(); }

  // Creates the root, points OPOS_ROOT at it and runs the install step. False with Error().
  bool Create() {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string tmpl = (fs::temp_directory_path(ec) / "krv-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return Fail("cannot create a temporary configuration root");
    m_root = tmpl;
    if (setenv("OPOS_ROOT", m_root.c_str(), 1) != 0) return Fail("cannot set OPOS_ROOT");
    return Install();
  }

  void Remove() {
    if (m_root.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(m_root, ec);
    m_root.clear();
  }

  // Leaves the root on disk (the destructor no longer removes it).
  void Keep() { m_root.clear(); }

  const std::string& Root() const { return m_root; }
  const std::string& Error() const { return m_error; }

  // A logical POSPrinter device for a network printer on 127.0.0.1:tcpPort. log switches the
  // service's monitor log of the device.
  bool DefinePrinter(const std::string& name, uint16_t tcpPort, bool log = false,
                     const std::string& model = "RCP-T1", uint32_t modelCode = 1020) {
    const std::u16string key =
        u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\POSPrinter\\" + krv::Utf8ToU16(name);
    const std::string inf = m_root + "/install/" + model + ".inf";
    if (!std::filesystem::exists(inf)) return Fail("the model's INF file " + inf + " was not installed");
    krv::Registry reg = krv::Registry::Default();
    reg.DeleteKey(key);
    const bool ok = reg.SetString(key, u"", u"KORVANE.POSPrinter.ServiceObject.1.14") &&
                    reg.SetString(key, u"DeviceName", krv::Utf8ToU16(model)) &&
                    reg.SetString(key, u"DeviceDesc", u"KORVANE " + krv::Utf8ToU16(model)) &&
                    reg.SetString(key, u"Description", u"KORVANE POSPrinter Service Object") &&
                    reg.SetString(key, u"Version", u"1.14.2") && reg.SetString(key, u"Port", u"Ethernet") &&
                    reg.SetString(key, u"TcpIp", u"127.0.0.1") && reg.SetDword(key, u"TcpPort", tcpPort) &&
                    reg.SetString(key, u"inf", krv::Utf8ToU16(inf)) && reg.SetDword(key, u"Model", modelCode) &&
                    reg.SetDword(key, u"Log", log ? 1 : 0) && reg.SetString(key, u"OutputBuf", u"4096") &&
                    reg.SetString(key, u"InputBuf", u"4096");
    if (!ok) return Fail("cannot write the logical device into " + reg.File() + ": " + krv::Registry::LastError());
    return true;
  }

 private:
  bool Fail(std::string message) {
    m_error = std::move(message);
    return false;
  }

  // receipt-install --data DIR --library PATH, without a shell between.
  bool Install() {
    const std::string tool = KRV_BENCH_INSTALL_TOOL;
    const std::string library = KRV_BENCH_SERVICE_LIBRARY;
    if (tool.empty() || access(tool.c_str(), X_OK) != 0)
      return Fail("the install tool receipt-install is missing (" + tool + ")");
    if (library.empty() || access(library.c_str(), R_OK) != 0)
      return Fail("the service library ReceiptService is missing (" + library + ")");
    std::vector<std::string> args = {tool, "--data", KRV_BENCH_DATA_DIR, "--library", library};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return Fail("cannot start " + tool + ": " + std::generic_category().message(spawned));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return Fail("lost the install step " + tool);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail("the install step " + tool + " failed");
    return true;
  }

  std::string m_root;
  std::string m_error;
};

}  // namespace krvbench
