// AsOtherUser.h — runs a check as an unprivileged user, so that file modes take effect also
// when the tests run as root (root ignores them).
#pragma once

#include <functional>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

inline constexpr uid_t kUnprivilegedId = 65534;  // nobody / nogroup

// Runs fn in a child process that dropped to kUnprivilegedId when the tests run as root, else
// in this process. Returns fn's result (false when the child could not drop its rights).
// Call it before starting threads of your own.
inline bool RunUnprivileged(const std::function<bool()>& fn) {
  if (::geteuid() != 0) return fn();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedId) != 0 || ::setuid(kUnprivilegedId) != 0) ::_exit(2);
    ::_exit(fn() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
