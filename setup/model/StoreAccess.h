// StoreAccess.h — whether this process may change the configuration store, and why not.
//
// The store is "<OPOS_ROOT>/registry.reg", replaced atomically under "registry.lock": a writer
// needs write access to the root folder (the replacement is created there and renamed over
// the store) and read access to the lock file (or the right to create it). The install step
// gives the root to the group "pos" (2775, files 0664), so members change it as themselves and
// everyone else reads it. The reason names the group that owns the root.
//
// Threading: plain functions.
#pragma once

#include <string>

namespace krv::setup {

struct StoreAccess {
  bool writable = false;
  std::string reason;  // empty when writable
  std::string group;   // the group owning the root ("pos" after the install step)
};

// The store under root (default: ConfigRoot()).
StoreAccess CheckStoreAccess();
StoreAccess CheckStoreAccess(const std::string& root);

}  // namespace krv::setup
