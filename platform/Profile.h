// Profile.h — private-profile (INF) files with GetPrivateProfileString/Int semantics:
// case-insensitive sections and keys, values trimmed, the default only when the key is
// missing, a missing file reads as empty. Files are read as UTF-8 (a UTF-16LE file with BOM
// is read too). Thread-safe.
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

// Sets one key of an existing file, changing only the bytes of that value: the file keeps its
// encoding (UTF-8 with or without BOM, the ANSI code page, UTF-16LE with BOM), its line ends,
// comments, spacing and quotes. The first occurrence of the key in the section is rewritten
// (the one the reads return); a missing key is added after the section's last entry, a missing
// section at the end of the file. The file is replaced atomically and keeps its mode and group.
// False (the reason in *error when given, and on stderr) when the file is missing or not
// writable, a name or the value cannot stand in the file (line breaks, "]" in a section, "="
// in a key), or the value has no form in the file's code page.
bool WritePrivateProfileString(const std::string& file, std::u16string_view section, std::u16string_view key,
                               std::u16string_view value, std::string* error = nullptr);

// Path helpers: split on either "\" or "/", join with "/".
std::string JoinPath(const std::string& a, const std::string& b);
std::string ParentPath(const std::string& path);  // up to the last separator of either kind
std::string NormalizeSeparators(const std::string& path);

}  // namespace krv
