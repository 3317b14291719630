// ApartmentEndpoints.cpp — the process-wide table of claimed network endpoints.
#include "platform/ApartmentEndpoints.h"

#include <map>
#include <mutex>

namespace krv {
namespace {

std::mutex& TableMutex() {
  static std::mutex m;
  return m;
}
// key → owner; guarded by TableMutex().
std::map<std::string, const void*>& Table() {
  static std::map<std::string, const void*> t;
  return t;
}

}  // namespace

bool ClaimEndpoint(const std::string& key, const void* owner) {
  std::lock_guard<std::mutex> lock(TableMutex());
  auto [it, inserted] = Table().emplace(key, owner);
  return inserted || it->second == owner;
}

void ReleaseEndpoint(const std::string& key, const void* owner) {
  std::lock_guard<std::mutex> lock(TableMutex());
  auto it = Table().find(key);
  if (it != Table().end() && it->second == owner) Table().erase(it);
}

bool IsEndpointClaimed(const std::string& key) {
  std::lock_guard<std::mutex> lock(TableMutex());
  return Table().count(key) != 0;
}

}  // namespace krv
