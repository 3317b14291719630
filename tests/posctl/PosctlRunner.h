// PosctlRunner.h — runs the posctl program as a child process and collects what it printed.
#pragma once

#include <string>
#include <vector>

namespace krvtest {

struct PosctlRun {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs posctl with args (and input on standard input), in the current environment
// (OPOS_ROOT included). Gives up after timeoutMs and kills the child.
PosctlRun RunPosctl(const std::vector<std::string>& args, const std::string& input = {}, int timeoutMs = 60000);

// Lines of a text, without their "\n".
std::vector<std::string> Lines(const std::string& text);
// The same without the "event ..." lines, which posctl prints whenever an event is delivered
// (status events after enabling may come between any two results).
std::vector<std::string> ResultLines(const std::string& text);

}  // namespace krvtest
