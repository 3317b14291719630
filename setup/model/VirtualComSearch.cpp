// VirtualComSearch.cpp — see VirtualComSearch.h.
#include "setup/model/VirtualComSearch.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/Bstr.h"
#include "platform/Profile.h"

extern char** environ;

namespace krv::setup {

namespace fs = std::filesystem;

namespace {

constexpr size_t kComparedChars = 8;

std::string ReadLine(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.size() > 256) line.resize(256);
  return line;
}

// The USB product string of a tty: the first folder with a "product" attribute at or above
// the tty's device, staying inside the sysfs root.
std::string TtyProduct(const PortRoots& roots, const std::string& tty) {
  std::error_code ec;
  const fs::path sysfs = fs::canonical(roots.sysfs, ec);
  if (ec) return {};
  fs::path dir = fs::canonical(fs::path(roots.sysfs) / "class/tty" / tty / "device", ec);
  if (ec) return {};
  for (int up = 0; up < 4 && dir.string().rfind(sysfs.string(), 0) == 0 && dir != sysfs; ++up) {
    if (fs::exists(dir / "product", ec)) return ReadLine(dir / "product");
    dir = dir.parent_path();
  }
  return {};
}

bool BeginsWithModel(std::string_view product, std::string_view model) {
  const std::string_view m = model.substr(0, kComparedChars);
  return !m.empty() && product.substr(0, m.size()) == m;
}

}  // namespace

int CSpawnProcessRunner::Run(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return -1;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string VirtualComModelName(int modelCode) {
  switch (modelCode) {
    case 5002: return "DSP-K1";
    case 5003:
    case 5005: return "DSP-K2";
    case 5004: return "DSP-K3";
    default: return {};
  }
}

VirtualComPort FindVirtualComPort(std::string_view modelName, const PortRoots& roots, const PortScan& scan) {
  VirtualComPort result;
  if (modelName.empty()) return result;
  // Every present COM port whose node is a tty with a USB product string.
  for (int n : scan.presentCom) {
    const std::string portName = "COM" + std::to_string(n);
    std::string node;
    if (const OfferedPort* o = scan.FindOffered(n)) {
      std::error_code ec;
      node = fs::canonical(o->node, ec).string();
    } else {
      node = PortNode(roots, portName);
    }
    if (node.empty()) continue;
    const std::string tty = fs::path(node).filename().string();
    const std::string product = TtyProduct(roots, tty);
    if (BeginsWithModel(product, modelName)) {
      result.found = true;
      result.portName = portName;
      result.tty = tty;
      result.product = product;
      return result;
    }
  }
  return result;
}

std::string VComSetupPath(const std::string& installDir) {
  // Only an absolute install directory: a relative one would start whatever the current
  // directory holds.
  if (installDir.empty() || installDir[0] != '/') return {};
  const std::string path = (fs::path(installDir) / "VComSetup" / "VComSetup").string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (::access(path.c_str(), X_OK) != 0) return {};
  return path;
}

VirtualComPort SearchVirtualComPort(int modelCode, const std::string& installDir, const PortRoots& roots,
                                    const VirtualComFlow& flow) {
  return SearchVirtualComPortByName(VirtualComModelName(modelCode), installDir, roots, flow);
}

VirtualComPort SearchVirtualComPortByName(const std::string& model, const std::string& installDir,
                                          const PortRoots& roots, const VirtualComFlow& flow) {
  if (model.empty()) return {};
  auto search = [&] {
    const PortScan scan = flow.rescan ? flow.rescan() : ScanPorts(roots);
    return FindVirtualComPort(model, roots, scan);
  };
  VirtualComPort port = search();
  for (int round = 0; !port.found && round < flow.maxRounds && flow.ask; ++round) {
    const std::string helper = VComSetupPath(installDir);
    std::u16string question;
    if (!helper.empty()) {
      question = kVComNotFoundQuestion;
    } else {
      question = kVComSearchAgainQuestion;
      question.replace(question.find(u"%s"), 2, Utf8ToU16(model));
    }
    if (!flow.ask(question)) break;
    port = search();
    if (port.found || helper.empty()) continue;
    if (flow.runner) (void)flow.runner->Run({helper, "/mn", model});
    port = search();
  }
  return port;
}

}  // namespace krv::setup
