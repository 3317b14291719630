// SetupRunner.h — runs krv-setup (KRV_SETUP_PATH) as a child process and collects its exit
// status and output; optionally as another user with its groups and umask.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct CliRun {
  int exit = -1;
  std::string out, err;
};

inline std::string ReadFd(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs krv-setup with args; as another user when uid is not 0 (with the given groups and umask).
inline CliRun KrvSetup(const std::vector<std::string>& args, uid_t uid = 0, std::vector<gid_t> groups = {}, mode_t mask = 022) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    for (int fd : {out[0], out[1], err[0], err[1], devnull}) ::close(fd);
    if (uid != 0 && (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(64202) != 0 || ::setuid(uid) != 0))
      ::_exit(90);
    ::umask(mask);
    std::vector<char*> argv{const_cast<char*>(KRV_SETUP_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(KRV_SETUP_PATH, argv.data());
    ::_exit(91);
  }
  ::close(out[1]);
  ::close(err[1]);
  CliRun r;
  r.out = ReadFd(out[0]);  // the outputs are small: reading one after the other cannot block
  r.err = ReadFd(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace
