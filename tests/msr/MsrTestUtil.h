// MsrTestUtil.h — helpers of the card-reader tests: hex texts, a temporary $OPOS_ROOT with a
// key file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Reads two digits per step and drops an odd trailing digit: "ABC" gives {0xAB}. A pair that
// starts with a non-hex digit makes stoul throw.
inline std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes upper-case digits, high nibble first, so {0x0A, 0xFF} gives "0AFF". That is the form of
// kTestKeyHex, so loaded key bytes can be compared with it directly.
inline std::string ToHex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// A temporary configuration root for one test; removed with everything in it.
class MsrTempRoot {
 public:
  MsrTempRoot() {
    char tmpl[] = "/tmp/krv-msr-XXXXXX";
    const char* d = mkdtemp(tmpl);
    m_dir = d ? d : "";
    // Records whether OPOS_ROOT existed and its value, so the destructor can restore it or unset
    // it.
    const char* old = std::getenv("OPOS_ROOT");
    m_hadOld = old != nullptr;
    if (old) m_old = old;
    setenv("OPOS_ROOT", m_dir.c_str(), 1);
  }
  ~MsrTempRoot() {
    if (m_hadOld)
      setenv("OPOS_ROOT", m_old.c_str(), 1);
    else
      unsetenv("OPOS_ROOT");
    // The error_code overload of remove_all reports failure instead of throwing, which keeps the
    // destructor from throwing.
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  MsrTempRoot(const MsrTempRoot&) = delete;
  MsrTempRoot& operator=(const MsrTempRoot&) = delete;
  const std::string& Dir() const { return m_dir; }
  std::string Path(const std::string& name) const { return m_dir + "/" + name; }
  void Write(const std::string& name, const std::string& text, mode_t mode = 0600) const {
    {
      std::ofstream f(Path(name), std::ios::binary | std::ios::trunc);
      f << text;
    }
    ::chmod(Path(name).c_str(), mode);
  }
  // Adds the trailing newline a key file normally ends with.
  void WriteKey(const std::string& hex48, mode_t mode = 0600) const { Write("tdes.key", hex48 + "\n", mode); }

 private:
  std::string m_dir, m_old;
  bool m_hadOld = false;
};

// A test key (K1, K2, K3 all different).
inline const std::string kTestKeyHex = "0123456789ABCDEFFEDCBA987654321089ABCDEF01234567";
