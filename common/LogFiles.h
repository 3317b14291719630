// LogFiles.h — the file-system and clock services the trace logging needs (private to common/).
// Paths are UTF-8 and joined with "/". The Linux half lives in KRVLog_linux.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/KRVLog.h"

namespace krvtrace::files {

// Creates the folder and its missing parents; true when it exists afterwards.
bool MakeDirs(const std::string& folder);
// Opens path for appending (created when missing), writes header first when the file is empty,
// then the data, and closes it. False when the file could not be opened or written.
bool Append(const std::string& path, const void* data, size_t n, const std::string& header);
// Size in bytes, or -1 when the file does not exist.
int64_t FileSize(const std::string& path);
bool Exists(const std::string& path);
// Deletes the regular files directly in folder whose last write time lies before cutoff
// (seconds since the epoch). Returns the number deleted.
int DeleteFilesOlderThan(const std::string& folder, int64_t cutoff);
// Folder of the module holding this code (empty when it cannot be found).
std::string SystemModuleFolder();
// The user's documents folder: XDG_DOCUMENTS_DIR, else $HOME/Documents (empty without a home).
std::string DocumentsFolder();
LocalTime SystemLocalTime();
int64_t WallSeconds();

}  // namespace krvtrace::files
