// receipt-install — the install step of the receipt services: copies the shipped INF files into
// the install directory ("$OPOS_ROOT/install"), records that directory as "Installdir" of
// HKEY_LOCAL_MACHINE\Software\OLEforRetail\ServiceInfo\KORVANE OPOS and registers the
// server libraries (ReceiptService, PanelService) through their DllRegisterServer.
//
//   receipt-install --data DIR --library PATH [--library PATH ...] [--install-dir DIR]
//                   [--tdes-key-file FILE]
//   receipt-install --tdes-key-file FILE
//   receipt-install --uninstall --library PATH
//
// --tdes-key-file installs the deployment's Triple DES key (48 hexadecimal digits in FILE) as
// "$OPOS_ROOT/tdes.key", mode 0640. The key is taken from a file only, never from the command
// line, and never printed.
//
// Exit status: 0 success, 1 failure, 2 usage error.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "msr/CipherKey.h"
#include "platform/Bstr.h"
#include "platform/ComServer.h"
#include "platform/Registry.h"

namespace fs = std::filesystem;

namespace {

const char kUsage[] =
    "Usage: receipt-install --data DIR --library PATH [--install-dir DIR] [--tdes-key-file FILE]\n"
    "       receipt-install --tdes-key-file FILE\n"
    "       receipt-install --uninstall --library PATH\n"
    "\n"
    "Copies the *.inf files of DIR into the install directory (default $OPOS_ROOT/install),\n"
    "sets \"Installdir\" of HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceInfo\\KORVANE OPOS\n"
    "and registers the server library PATH (ReceiptService; --library may be repeated, as for\n"
    "PanelService) through its DllRegisterServer.\n"
    "With --uninstall the libraries are unregistered; files and the install directory stay.\n"
    "--tdes-key-file installs the Triple DES key of enciphered logs and card readers (48\n"
    "hexadecimal digits in FILE) as $OPOS_ROOT/tdes.key, readable by owner and group only.\n";

bool CopyInfFiles(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) {
    std::fprintf(stderr, "receipt-install: cannot create %s: %s\n", to.c_str(), ec.message().c_str());
    return false;
  }
  int copied = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(from, ec)) {
    if (!e.is_regular_file()) continue;
    const fs::path name = e.path().filename();
    std::string ext = name.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext != ".inf") continue;
    fs::copy_file(e.path(), to / name, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      std::fprintf(stderr, "receipt-install: cannot copy %s: %s\n", e.path().c_str(), ec.message().c_str());
      return false;
    }
    // setup.inf is rewritten by the setup tools (port ranges): in a folder its group may
    // write (the group pos of the install step) the group may write the file as well.
    std::string lower = name.string();
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::error_code pec;
    if (lower == "setup.inf" && (fs::status(to, pec).permissions() & fs::perms::group_write) != fs::perms::none)
      fs::permissions(to / name, fs::perms::group_write | fs::perms::group_read | fs::perms::others_read,
                      fs::perm_options::add, pec);
    ++copied;
  }
  if (ec || copied == 0) {
    std::fprintf(stderr, "receipt-install: no INF files in %s\n", from.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data, library, installDir, keyFile;
  std::vector<std::string> libraries;
  bool uninstall = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--data") {
      if (!next(data)) break;
    } else if (a == "--library") {
      if (!next(library)) break;
      libraries.push_back(library);
    } else if (a == "--install-dir") {
      if (!next(installDir)) break;
    } else if (a == "--tdes-key-file") {
      if (!next(keyFile)) break;
    } else if (a == "--uninstall") {
      uninstall = true;
    } else {
      std::fprintf(stderr, "receipt-install: unknown argument %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  if (!keyFile.empty() && !uninstall) {
    std::string error;
    if (!krvkey::InstallKeyFile(keyFile, error)) {
      std::fprintf(stderr, "receipt-install: key not installed: %s\n", error.c_str());
      return 1;
    }
    std::printf("installed the Triple DES key as %s\n", krvkey::KeyFilePath().c_str());
    if (library.empty() && data.empty()) return 0;
  }
  if (library.empty() || (!uninstall && data.empty())) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::error_code ec;
  std::vector<std::string> libraryPaths;
  for (const std::string& l : libraries) libraryPaths.push_back(fs::absolute(l, ec).lexically_normal().string());

  if (uninstall) {
    for (const std::string& libraryPath : libraryPaths) {
      HRESULT hr = krv::RegisterServerLibrary(libraryPath, true);
      if (FAILED(hr)) {
        std::fprintf(stderr, "receipt-install: DllUnregisterServer of %s failed (0x%08X)\n", libraryPath.c_str(),
                     static_cast<unsigned>(hr));
        return 1;
      }
    }
    return 0;
  }

  if (installDir.empty()) installDir = krv::DefaultInstallDir();
  const fs::path target = fs::absolute(installDir, ec).lexically_normal();
  if (!CopyInfFiles(data, target)) return 1;

  krv::Registry reg = krv::Registry::Default();
  if (!reg.SetString(u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceInfo\\KORVANE OPOS", u"Installdir",
                     krv::Utf8ToU16(target.string()))) {
    std::fprintf(stderr, "receipt-install: cannot write the registry store %s\n", reg.File().c_str());
    return 1;
  }
  for (const std::string& libraryPath : libraryPaths) {
    HRESULT hr = krv::RegisterServerLibrary(libraryPath);
    if (FAILED(hr)) {
      std::fprintf(stderr, "receipt-install: DllRegisterServer of %s failed (0x%08X)\n", libraryPath.c_str(),
                   static_cast<unsigned>(hr));
      return 1;
    }
    std::printf("installed %s, registered %s\n", target.c_str(), libraryPath.c_str());
  }
  return 0;
}
