// PosctlRunner.h — runs the posctl program as a child process and collects what it printed.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace krvtest {

struct PosctlRun {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
  long maxRssKb = 0;  // the child's peak resident memory (KiB)
};

// Runs posctl with args (and input on standard input), in the current environment
// (OPOS_ROOT included). Gives up after timeoutMs and kills the child.
PosctlRun RunPosctl(const std::vector<std::string>& args, const std::string& input = {}, int timeoutMs = 60000);
// The same, with standard input written by feed (on its own thread, while the output is
// collected; the input is closed when feed returns), for scripts that must wait for what the
// child has done before going on.
PosctlRun RunPosctlFed(const std::vector<std::string>& args, const std::function<void(int fd)>& feed,
                       int timeoutMs = 60000);

// The same for any program (argv[0] is the program's path).
PosctlRun RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& input = {},
                     int timeoutMs = 60000);
PosctlRun RunProgramFed(const std::string& program, const std::vector<std::string>& args,
                        const std::function<void(int fd)>& feed, int timeoutMs = 60000);

// Lines of a text, without their "\n".
std::vector<std::string> Lines(const std::string& text);
// The same without the "event ..." lines, which posctl prints whenever an event is delivered
// (status events after enabling may come between any two results).
std::vector<std::string> ResultLines(const std::string& text);

}  // namespace krvtest
