// Registry.h — the registry store: HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT kept in one text
// file, "<OPOS_ROOT>/registry.reg", in the "Windows Registry Editor Version 5.00" format.
//
// Key and value names are case-insensitive and case-preserving; subkeys enumerate in
// case-insensitive alphabetical order. HKEY_CLASSES_ROOT is an alias of
// HKEY_LOCAL_MACHINE\Software\Classes. Key paths use "\" between components, e.g.
// "HKEY_LOCAL_MACHINE\Software\OLEforRetail\ServiceOPOS\POSPrinter\Printer1".
//
// Threading and processes: every call may come from any thread. Reads load the file (cached
// by modification time); writers take an exclusive lock on "<OPOS_ROOT>/registry.lock", re-read
// the file under the lock, apply the change and replace the file atomically (write, fsync,
// rename), so concurrent writers in several processes lose nothing and a crash mid-write
// leaves the previous file.
//
// Transactions: a RegistryBatch collects key and value changes; Registry::Apply checks every
// entry first, then applies them all to one fresh copy of the store under one lock and replaces
// the file once. A reader of the file sees the store before or after the batch, never a part of
// it; GetKeyValues reads all values of a key from one version of the file. A batch that fails
// (a bad name, an unreadable store, a failed write) changes nothing and LastError() says why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krv {

// The configuration root: $OPOS_ROOT, default "/var/lib/opos".
std::string ConfigRoot();
// "<root>/install": where the shipped INF files are installed.
std::string DefaultInstallDir();

// The product's ServiceInfo key, holding "Installdir" (REG_SZ) and "AnsiCodePage" (DWORD).
inline constexpr std::u16string_view kServiceInfoKey =
    u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceInfo\\KORVANE OPOS";
// The registry value "Installdir" of the ServiceInfo key (UTF-8, separators normalised to "/"),
// else DefaultInstallDir().
std::string InstallDir();
// The DWORD "AnsiCodePage" of the ServiceInfo key (default 1252); a supported page becomes the
// process's ANSI code page (CodePage.h). Returns the page now in effect.
unsigned LoadAnsiCodePageFromRegistry();
// Maps a port name ("COM3", "lpt1", "\\.\COM10") to its device node: the target of the
// symbolic link "<root>/dosdevices/com3" when it exists, else /dev/ttyS(n-1) for COMn and
// /dev/lp(n-1) for LPTn. Empty for any other name.
std::string ResolvePortDevice(std::string_view portName);

enum class RegType : uint32_t { None = 0, Sz = 1, ExpandSz = 2, Binary = 3, Dword = 4, MultiSz = 7, Qword = 11 };

struct RegValue {
  RegType type = RegType::None;
  std::u16string sz;          // REG_SZ / REG_EXPAND_SZ
  uint32_t dword = 0;         // REG_DWORD
  std::vector<uint8_t> raw;   // other types, kept as read
};

// An ordered list of changes for Registry::Apply. Entries run in the order added, so
// DeleteKey followed by SetValue on the same key empties the key and fills it again.
class RegistryBatch {
 public:
  void CreateKey(std::u16string_view key);
  void DeleteKey(std::u16string_view key);  // with all subkeys; a missing key is no error
  void SetValue(std::u16string_view key, std::u16string_view name, const RegValue& value);
  void SetString(std::u16string_view key, std::u16string_view name, std::u16string_view value);
  void SetDword(std::u16string_view key, std::u16string_view name, uint32_t value);
  void DeleteValue(std::u16string_view key, std::u16string_view name);  // a missing value is no error

  bool Empty() const { return m_entries.empty(); }
  size_t Size() const { return m_entries.size(); }

  enum class Kind { CreateKey, DeleteKey, SetValue, DeleteValue };
  struct Entry {
    Kind kind;
    std::u16string key, name;
    RegValue value;
  };
  const std::vector<Entry>& Entries() const { return m_entries; }

 private:
  std::vector<Entry> m_entries;
};

class Registry {
 public:
  // The store of the configuration root (ConfigRoot() at the time of the call), or of an
  // explicit file (tests, import/export tools).
  static Registry Default();
  explicit Registry(std::string file);

  const std::string& File() const { return m_file; }

  // A key name from outside (a logical device name) is usable as one path component:
  // not empty, no "\" or "/", no control characters, not "." or "..", at most 255 chars.
  static bool IsValidKeyComponent(std::u16string_view name);

  bool KeyExists(std::u16string_view key) const;
  bool CreateKey(std::u16string_view key);
  bool DeleteKey(std::u16string_view key);  // with all subkeys
  std::vector<std::u16string> EnumSubKeys(std::u16string_view key) const;
  std::vector<std::u16string> EnumValueNames(std::u16string_view key) const;

  // Value name "" (or u"@") is the key's default value.
  std::optional<RegValue> GetValue(std::u16string_view key, std::u16string_view name) const;
  std::optional<std::u16string> GetString(std::u16string_view key, std::u16string_view name) const;
  std::optional<uint32_t> GetDword(std::u16string_view key, std::u16string_view name) const;
  bool SetString(std::u16string_view key, std::u16string_view name, std::u16string_view value);
  bool SetDword(std::u16string_view key, std::u16string_view name, uint32_t value);
  bool SetValue(std::u16string_view key, std::u16string_view name, const RegValue& value);
  bool DeleteValue(std::u16string_view key, std::u16string_view name);

  // One transaction: all entries or none (see the top of this file). An empty batch succeeds
  // without touching the file.
  bool Apply(const RegistryBatch& batch);
  // All values of a key (name, value, in stored order) from one version of the store; nullopt
  // when the key does not exist.
  std::optional<std::vector<std::pair<std::u16string, RegValue>>> GetKeyValues(std::u16string_view key) const;

  // .reg import (UTF-8, or UTF-16LE with BOM; "[-key]" and "name"=- delete) and export
  // (UTF-8, of a key and its subkeys; the whole store when key is empty).
  // An import is all or nothing: a file with a syntax error changes nothing.
  bool Import(const std::string& regFile, std::string* error = nullptr);
  bool Export(const std::string& regFile, std::u16string_view key = {}) const;

  // The reason the last failed call on this thread failed (for tools and logs).
  static std::string LastError();

  // The lock file beside the store: "<dir>/registry.lock" for "<dir>/registry.reg".
  std::string LockFile() const;

 private:
  std::string m_file;
};

}  // namespace krv
