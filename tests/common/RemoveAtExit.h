// RemoveAtExit.h — removes a test program's temporary folders when it exits, also after failed
// tests (a failing test ends the program normally).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace krvtest {

// Registers path for removal (with everything in it) at program exit. Call it right after the
// folder was made, before the code under test starts: exit handlers run in reverse order, so
// what the code under test creates later (loggers, service libraries) is gone by then.
inline void RemoveAtExit(const std::string& path) {
  struct Registry {
    std::mutex mutex;
    std::vector<std::string> paths;
  };
  static Registry* const registry = new Registry;  // never destroyed: used by the exit handler
  std::lock_guard<std::mutex> lock(registry->mutex);
  registry->paths.push_back(path);
  if (registry->paths.size() == 1) {
    std::atexit([] {
      std::lock_guard<std::mutex> l(registry->mutex);
      for (const std::string& p : registry->paths) {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
      }
    });
  }
}

}  // namespace krvtest
