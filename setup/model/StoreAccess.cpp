// StoreAccess.cpp — see StoreAccess.h.
#include "setup/model/StoreAccess.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/Registry.h"

namespace krv::setup {

namespace {

std::string GroupName(gid_t gid) {
  // A 4096-byte buffer holds the group entry's strings.
  std::vector<char> buf(4096);
  group g {};
  group* found = nullptr;
  // If the lookup fails or the group is unknown, the numeric id is returned as text.
  if (::getgrgid_r(gid, &g, buf.data(), buf.size(), &found) == 0 && found) return found->gr_name;
  return std::to_string(gid);
}

bool InGroup(gid_t gid) {
  // The effective group counts first; the supplementary groups follow.
  if (::getegid() == gid) return true;
  // A first getgroups call with size 0 only returns the count, which sizes the buffer for the
  // second call.
  const int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  const int got = ::getgroups(n, groups.data());
  for (int i = 0; i < got; ++i)
    if (groups[static_cast<size_t>(i)] == gid) return true;
  return false;
}

// Why access fails for this file: a missing membership of its group when the group could
// write it, else the error.
std::string Denied(const std::string& path, const struct stat& st, int error, const std::string& what) {
  const std::string group = GroupName(st.st_gid);
  // The membership hint is given only when the group write bit is set and this process is not in
  // that group; otherwise the reason carries the system error text.
  if ((st.st_mode & S_IWGRP) && !InGroup(st.st_gid))
    return what + " " + path + " is writable only by the group " + group + ", and you are not a member (ask an administrator: usermod -aG " + group + " $USER, then log in again)";
  return what + " " + path + " is not writable: " + std::strerror(error) + " (owner group " + group + ")";
}

}  // namespace

StoreAccess CheckStoreAccess() { return CheckStoreAccess(ConfigRoot()); }

StoreAccess CheckStoreAccess(const std::string& root) {
  StoreAccess a;
  struct stat st {};
  // A missing root leaves writable false with the errno text.
  if (::stat(root.c_str(), &st) != 0) {
    a.reason = "the configuration root " + root + " is missing: " + std::strerror(errno);
    return a;
  }
  a.group = GroupName(st.st_gid);
  // Write and search access on the root are needed because the replacement file is created there
  // and renamed over the store.
  if (::access(root.c_str(), W_OK | X_OK) != 0) {
    a.reason = Denied(root, st, errno, "the configuration root");
    return a;
  }
  // A writer reads the store afresh under the lock before it replaces it.
  const std::string store = root + "/registry.reg";
  struct stat sst {};
  // A store that does not exist yet passes; only an existing but unreadable one fails.
  if (::stat(store.c_str(), &sst) == 0 && ::access(store.c_str(), R_OK) != 0) {
    a.reason = "the store " + store + " is not readable: " + std::strerror(errno) + " (owner group " +
               GroupName(sst.st_gid) + ")";
    return a;
  }
  const std::string lock = root + "/registry.lock";
  struct stat lst {};
  // As with the store, a missing lock file passes and only an unreadable one fails.
  if (::stat(lock.c_str(), &lst) == 0 && ::access(lock.c_str(), R_OK) != 0) {
    a.reason = "the lock file " + lock + " is not readable: " + std::strerror(errno) + " (owner group " +
               GroupName(lst.st_gid) + ")";
    return a;
  }
  a.writable = true;
  return a;
}

}  // namespace krv::setup
