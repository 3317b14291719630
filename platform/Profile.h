// Profile.h — private-profile (INF) files with GetPrivateProfileString/Int semantics:
// case-insensitive sections and keys, values trimmed, the default only when the key is
// missing, a missing file reads as empty. Files are read as UTF-8 (a UTF-16LE file with BOM
// is read too). Reads only; thread-safe.
#pragma once

#include <string>
#include <vector>

namespace krv {

// Returns the value, or def when the file, section or key is missing.
std::u16string GetPrivateProfileString(const std::string& file, std::u16string_view section,
                                       std::u16string_view key, std::u16string_view def);
// Leading decimal digits (optionally signed) of the value, as Windows reads them; def when missing.
int GetPrivateProfileInt(const std::string& file, std::u16string_view section, std::u16string_view key, int def);
bool ProfileKeyExists(const std::string& file, std::u16string_view section, std::u16string_view key);
std::vector<std::u16string> GetProfileSectionNames(const std::string& file);
std::vector<std::u16string> GetProfileKeys(const std::string& file, std::u16string_view section);

// Path helpers: split on either "\" or "/", join with "/".
std::string JoinPath(const std::string& a, const std::string& b);
std::string ParentPath(const std::string& path);  // up to the last separator of either kind
std::string NormalizeSeparators(const std::string& path);

}  // namespace krv
