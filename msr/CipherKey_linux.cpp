// CipherKey_linux.cpp — reading and installing the key file with POSIX calls (no following of
// symbolic links, permission checks on the opened file itself).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/XString.h"
#include "msr/CipherKey.h"

namespace krvkey {
namespace {

// Reads a small file through an open descriptor; false on a read error or more than max bytes.
bool ReadAll(int fd, std::string& out, size_t max) {
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    // A read cut short by a signal is retried rather than reported as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      krv::SecureWipe(buf, sizeof(buf));
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Reading stops as soon as more than max bytes are held, so an oversized file fails without
    // being read to its end.
    if (out.size() > max) break;
  }
  krv::SecureWipe(buf, sizeof(buf));
  return out.size() <= max;
}

void Wipe(std::string& s) {
  krv::SecureWipe(s.data(), s.size());
  s.clear();
}

constexpr size_t kMaxKeyFile = 4096;

}  // namespace

KeyStatus LoadKey(uint8_t key[24]) {
  for (int i = 0; i < 24; ++i) key[i] = 0;
  // With O_NOFOLLOW the open fails with ELOOP on a symbolic link, which is reported as Unsafe; any
  // other failure counts as Missing.
  int fd = ::open(KeyFilePath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ELOOP ? KeyStatus::Unsafe : KeyStatus::Missing;
  // The checks use fstat on the opened descriptor, so the file checked is the file then read.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return KeyStatus::Unsafe;
  }
  // Group read alone is allowed; read by others, write by others or write by the group refuses the
  // file.
  if ((st.st_mode & (S_IROTH | S_IWOTH | S_IWGRP)) != 0) {
    ::close(fd);
    return KeyStatus::Unsafe;
  }
  std::string text;
  bool ok = ReadAll(fd, text, kMaxKeyFile);
  ::close(fd);
  // A read error or a file over 4096 bytes counts as Malformed.
  KeyStatus status = ok ? ParseKeyText(text, key) : KeyStatus::Malformed;
  Wipe(text);
  return status;
}

bool InstallKeyFile(const std::string& source, std::string& error) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) {
    error = "cannot open the key file " + source;
    return false;
  }
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    error = source + " is not a regular file";
    return false;
  }
  std::string text;
  bool read = ReadAll(in, text, kMaxKeyFile);
  ::close(in);
  uint8_t key[24];
  KeyStatus status = read ? ParseKeyText(text, key) : KeyStatus::Malformed;
  // The parsed key only proves the text is valid and is wiped at once; the text itself is what
  // gets written.
  krv::SecureWipe(key, sizeof(key));
  if (status != KeyStatus::Ok) {
    Wipe(text);
    error = KeyStatusText(status);
    return false;
  }
  const std::string target = KeyFilePath();
  const std::string temp = target + ".new";
  ::unlink(temp.c_str());
  int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (out < 0) {
    Wipe(text);
    error = "cannot create " + temp;
    return false;
  }
  ::fchmod(out, 0640);  // whatever the umask made of it
  size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    ssize_t n = ::write(out, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  Wipe(text);
  // The data reach the disk before the rename, so a failed write, fsync or close leaves the old
  // key file in place and removes the temporary one.
  ok = ok && ::fsync(out) == 0;
  ok = ::close(out) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    error = "cannot write " + target;
    return false;
  }
  return true;
}

}  // namespace krvkey
