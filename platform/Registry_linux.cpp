// Registry_linux.cpp — file access of the registry store: reads, flock writer lock, atomic
// replacement with fsync.
#include "platform/RegistryFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace krv::regfile {

namespace {
std::string Errno(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}
std::string DirOf(const std::string& path) {
  const auto p = path.find_last_of('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return path.substr(0, p);
}
}  // namespace

std::optional<FileStamp> Stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = static_cast<uint64_t>(st.st_size);
  s.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctimeNs = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

ReadResult ReadWhole(const std::string& path, std::string* out, std::string* error) {
  out->clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ReadResult::Missing;
    if (error) *error = Errno("cannot open", path);
    return ReadResult::Error;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = Errno("cannot read", path);
      ::close(fd);
      return ReadResult::Error;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > (64u << 20)) {  // no configuration file is that large
      if (error) *error = "file too large: " + path;
      ::close(fd);
      return ReadResult::Error;
    }
  }
  ::close(fd);
  return ReadResult::Ok;
}

WriterLock::WriterLock(const std::string& lockPath) {
  MakeDirs(DirOf(lockPath));
  // flock needs no write access: the lock file is opened read-only, so a writer that may
  // replace the store (write access to its folder) locks even a lock file it cannot write.
  // A new lock file gets 0664 whatever the umask, for the other members of the store's group.
  m_fd = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0664);
  if (m_fd >= 0)
    ::fchmod(m_fd, 0664);
  else if (errno == EEXIST)
    m_fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (m_fd < 0) {
    m_error = Errno("cannot open lock", lockPath);
    return;
  }
  int rc;
  do {
    rc = ::flock(m_fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    m_error = Errno("cannot lock", lockPath);
    ::close(m_fd);
    m_fd = -1;
  }
}

WriterLock::~WriterLock() {
  if (m_fd >= 0) ::close(m_fd);  // releases the flock
}

bool ReplaceAtomically(const std::string& path, std::string_view data, std::string* error, bool shared) {
  const std::string tmp = path + ".tmp";
  // The lock is held: no other writer uses the temporary name. A leftover from a writer that
  // died is simply overwritten.
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    if (error) *error = Errno("cannot create", tmp);
    return false;
  }
  // The replacement keeps the old file's permissions and group, whatever the writer's umask:
  // a store the services read through its group must stay readable to them. The group can
  // only be kept by its members (or root); otherwise it stays the folder's.
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0) {
    if (::fchmod(fd, old.st_mode & 0777) != 0) {
      if (error) *error = Errno("cannot set the mode of", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    struct stat now {};
    if (::fstat(fd, &now) == 0 && now.st_gid != old.st_gid) (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  } else if (shared) {
    // A new store is 0664 like a new lock file: a writer's umask 077 must not hide it from
    // the services, which read it under other accounts (the folder gives it its group).
    (void)::fchmod(fd, 0664);
  }
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (error) *error = Errno("cannot write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    if (error) *error = Errno("cannot fsync", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    if (error) *error = Errno("cannot rename over", path);
    ::unlink(tmp.c_str());
    return false;
  }
  int dfd = ::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // makes the rename itself durable
    ::close(dfd);
  }
  return true;
}

bool MakeDirs(const std::string& dir) {
  if (dir.empty()) return false;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const auto p = dir.find_last_of('/');
  if (p != std::string::npos && p > 0) MakeDirs(dir.substr(0, p));
  if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) return true;
  return false;
}

std::optional<std::string> LinkTarget(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n < 0) return std::nullopt;
  std::string t(buf, static_cast<size_t>(n));
  if (!t.empty() && t[0] != '/') t = DirOf(path) + "/" + t;
  return t;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool Writable(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

}  // namespace krv::regfile
