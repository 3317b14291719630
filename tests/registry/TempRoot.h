// TempRoot.h — a temporary configuration root ($OPOS_ROOT) for one test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class TempRoot {
 public:
  TempRoot() {
    char tmpl[] = "/tmp/krv-registry-XXXXXX";
    const char* d = mkdtemp(tmpl);
    m_dir = d ? d : "";
    const char* old = std::getenv("OPOS_ROOT");
    m_hadOld = old != nullptr;
    if (old) m_old = old;
    setenv("OPOS_ROOT", m_dir.c_str(), 1);
  }
  ~TempRoot() {
    if (m_hadOld)
      setenv("OPOS_ROOT", m_old.c_str(), 1);
    else
      unsetenv("OPOS_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  const std::string& Dir() const { return m_dir; }
  std::string Path(const std::string& name) const { return m_dir + "/" + name; }
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream f(Path(name), std::ios::binary);
    f << bytes;
  }
  std::string Read(const std::string& name) const {
    std::ifstream f(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  std::string m_dir, m_old;
  bool m_hadOld = false;
};

// UTF-16LE bytes with a byte-order mark, as Windows tools write them.
inline std::string Utf16LeWithBom(std::u16string_view text) {
  std::string b = "\xFF\xFE";
  for (char16_t c : text) {
    b.push_back(static_cast<char>(c & 0xFF));
    b.push_back(static_cast<char>(c >> 8));
  }
  return b;
}
