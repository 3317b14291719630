/*
 * Starts a program with posix_spawn, with its standard input, output and error on pipes. Both
 * outputs are collected with poll until they reach end of file or a deadline passes, while a
 * separate thread writes the input through a caller-supplied feed function. The child is then
 * reaped with wait4 for its exit status and peak memory. RunPosctl and RunPosctlFed fix the
 * program to the posctl path, and RunProgram turns a fixed input string into a feed. Lines splits
 * collected output, and ResultLines drops posctl's event lines from it.
 */
#include "PosctlRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace krvtest {

PosctlRun RunPosctl(const std::vector<std::string>& args, const std::string& input, int timeoutMs) {
  return RunProgram(KRV_POSCTL_PATH, args, input, timeoutMs);
}

PosctlRun RunPosctlFed(const std::vector<std::string>& args, const std::function<void(int)>& feed, int timeoutMs) {
  return RunProgramFed(KRV_POSCTL_PATH, args, feed, timeoutMs);
}

PosctlRun RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                     int timeoutMs) {
  return RunProgramFed(program,
      args,
      [&input](int fd) {
        // The string goes out in one write call on the feeder thread. Empty input writes nothing,
        // and the child just sees end of input once the pipe closes.
        if (!input.empty()) {
          const ssize_t w = write(fd, input.data(), input.size());
          (void)w;
        }
      },
      timeoutMs);
}

PosctlRun RunProgramFed(const std::string& program, const std::vector<std::string>& args,
                        const std::function<void(int)>& feed, int timeoutMs) {
  PosctlRun run;
  int in[2], out[2], err[2];
  // All ends are close-on-exec; dup2 in the child clears that flag on 0, 1 and 2 only, so the
  // child keeps no other pipe end. If any pipe fails, the empty result with status -1 is returned.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return run;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> argvStore{program};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's ends at once. Its own copies of the write ends would otherwise
  // keep out and err from ever reaching end of file, and the child's input would not end when the
  // feeder closes in[1].
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // On spawn failure the parent's remaining ends are closed and the result keeps status -1.
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return run;
  }
  // The feeder writes while the output is collected (it may wait for what the child does).
  std::thread feeder([&] {
    feed(in[1]);
    close(in[1]);
  });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Past the deadline the child is killed and collection stops. The wait below still reaps it,
    // the output read so far is kept, and status becomes -1 since it did not exit normally.
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    // A stream already at end of file gets fd -1, which poll ignores, so only open streams are
    // watched.
    pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    // A poll timeout or interruption goes back to the deadline check instead of reading.
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    for (int k = 0; k < 2; ++k) {
      // POLLHUP and POLLERR also lead to a read, which then returns 0 or an error and marks that
      // stream closed.
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(k == 0 ? out[0] : err[0], buf, sizeof buf);
      if (n > 0) (k == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
      else (k == 0 ? outOpen : errOpen) = false;
    }
  }
  close(out[0]);
  close(err[0]);
  // Joined after collection, once feed has returned and closed the child's input.
  feeder.join();
  int wstatus = 0;
  rusage usage{};
  // wait4 both reaps the child and fills usage; ru_maxrss is reported in kilobytes on Linux.
  if (wait4(pid, &wstatus, 0, &usage) == pid) run.maxRssKb = usage.ru_maxrss;
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return run;
}

// A final newline adds no empty line: "a\nb\n" gives "a" and "b", "a\n\nb" gives "a", "" and "b",
// and empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

std::vector<std::string> ResultLines(const std::string& text) {
  std::vector<std::string> results;
  for (std::string& line : Lines(text)) {
    // rfind with position 0 can only match at the start, so every line not beginning with "event "
    // is kept.
    if (line.rfind("event ", 0) != 0) results.push_back(std::move(line));
  }
  return results;
}

}  // namespace krvtest
