// RegistryFile.h — the file-system half of the registry store and profile reader (internal to
// the platform layer): whole-file reads, the writer lock and atomic replacement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace krv::regfile {

// Identity of a file's current contents (device, inode, size, change times); nullopt when the
// file does not exist.
struct FileStamp {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtimeNs = 0, ctimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> Stamp(const std::string& path);

enum class ReadResult { Ok, Missing, Error };
ReadResult ReadWhole(const std::string& path, std::string* out, std::string* error);

// An exclusive advisory lock (flock) on a lock file, held until destruction. The lock file is
// never the file that gets replaced, so the lock survives the replacement.
class WriterLock {
 public:
  explicit WriterLock(const std::string& lockPath);
  ~WriterLock();
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  bool Held() const { return m_fd >= 0; }
  const std::string& Error() const { return m_error; }

 private:
  int m_fd = -1;
  std::string m_error;
};

// Writes data to "<path>.tmp", fsyncs it, renames it over path and fsyncs the directory.
// The caller holds the writer lock. On failure path is unchanged. The replacement keeps the
// old file's mode and group; a new file is 0664 when shared (the store, read by the services
// under other accounts), else 0644 minus the umask.
bool ReplaceAtomically(const std::string& path, std::string_view data, std::string* error, bool shared = false);

// Creates dir and its parents (0755); true when it exists afterwards.
bool MakeDirs(const std::string& dir);

// Target of a symbolic link (relative targets resolved against the link's folder); nullopt when
// path is not a symbolic link.
std::optional<std::string> LinkTarget(const std::string& path);
bool Exists(const std::string& path);
// The calling process may write to path (access(2) with W_OK).
bool Writable(const std::string& path);

}  // namespace krv::regfile
