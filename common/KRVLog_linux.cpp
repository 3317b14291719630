// KRVLog_linux.cpp — files, folders, clocks and the module folder for the trace logging.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "common/LogFiles.h"

namespace krvtrace::files {

namespace {

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  struct passwd pw;
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr && pw.pw_dir != nullptr &&
      pw.pw_dir[0] == '/')
    return pw.pw_dir;
  return std::string();
}

}  // namespace

bool MakeDirs(const std::string& folder) {
  if (folder.empty()) return false;
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    const size_t next = folder.find('/', pos + 1);
    partial = folder.substr(0, next);
    if (!partial.empty() && ::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    pos = next;
  }
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Append(const std::string& path, const void* data, size_t n, const std::string& header) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  struct stat st;
  if (!header.empty() && ::fstat(fd, &st) == 0 && st.st_size == 0) {
    // One write for header and data, so a reader never sees a file with only the header.
    std::string block = header;
    if (n != 0) block.append(static_cast<const char*>(data), n);
    ok = WriteAll(fd, block.data(), block.size());
  } else if (n != 0) {
    ok = WriteAll(fd, static_cast<const char*>(data), n);
  } else {
    // Nothing to write: still mark the file as written now.
    ok = ::futimens(fd, nullptr) == 0;
  }
  if (::close(fd) != 0) ok = false;
  return ok;
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

int DeleteFilesOlderThan(const std::string& folder, int64_t cutoff) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  int deleted = 0;
  while (struct dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    const std::string path = folder + "/" + e->d_name;
    struct stat st;
    // Only plain files directly in the folder; links and sub-folders are left alone.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (static_cast<int64_t>(st.st_mtim.tv_sec) < cutoff && ::unlink(path.c_str()) == 0) ++deleted;
  }
  ::closedir(dir);
  return deleted;
}

std::string SystemModuleFolder() {
  Dl_info info{};
  std::string module;
  // Shared libraries are reported by absolute path; the main program may be reported by the
  // name it was started with, which is relative to a working folder that may have changed.
  if (::dladdr(reinterpret_cast<void*>(&SystemModuleFolder), &info) != 0 && info.dli_fname != nullptr &&
      info.dli_fname[0] == '/') {
    char resolved[PATH_MAX];
    if (::realpath(info.dli_fname, resolved) != nullptr) module = resolved;
  }
  if (module.empty()) {
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) module.assign(exe, static_cast<size_t>(n));
  }
  const size_t slash = module.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : module.substr(0, slash);
}

std::string DocumentsFolder() {
  const std::string home = HomeFolder();
  std::string config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') config = xdg;
  else if (!home.empty()) config = home + "/.config";
  if (!config.empty()) {
    std::ifstream in(config + "/user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
      line = Trim(line);
      if (line.rfind("XDG_DOCUMENTS_DIR", 0) != 0) continue;
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string value = Trim(line.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (value.rfind("$HOME", 0) == 0) {
        if (home.empty()) continue;
        value = home + value.substr(5);
      }
      while (value.size() > 1 && value.back() == '/') value.pop_back();
      // Only an absolute folder other than the home folder itself counts as "documents".
      if (!value.empty() && value[0] == '/' && value != home) return value;
    }
  }
  return home.empty() ? std::string() : home + "/Documents";
}

LocalTime SystemLocalTime() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  ::localtime_r(&ts.tv_sec, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   static_cast<int>(ts.tv_nsec / 1000000)};
}

int64_t WallSeconds() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

}  // namespace krvtrace::files
