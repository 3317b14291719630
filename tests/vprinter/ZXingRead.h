// ZXingRead.h — reads the barcodes in a picture with an independent decoder, the ZXingReader
// program of zxing-cpp-tools. Tests skip with a message when it is not installed.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace krvtest {

inline const char* ZXingReaderPath() {
  static const char* path = [] {
    for (const char* p : {"/usr/bin/ZXingReader", "/usr/local/bin/ZXingReader"})
      if (::access(p, X_OK) == 0) return p;
    return static_cast<const char*>(nullptr);
  }();
  return path;
}

struct ReadCode {
  std::string format;
  std::string text;  // the content with non-printable characters as <GS>, <RS>, ...
};

// Every code ZXingReader finds in the PNG file (format and text, in its order).
inline std::vector<ReadCode> ZXingRead(const std::string& png, const std::string& options = "") {
  std::vector<ReadCode> codes;
  const char* exe = ZXingReaderPath();
  if (exe == nullptr) return codes;
  const std::string cmd = std::string("'") + exe + "' " + options + " '" + png + "' 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return codes;
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  ::pclose(f);
  // Blocks of "Text:       \"...\"" and "Format:     ..." lines, one block per code.
  size_t pos = 0;
  ReadCode current;
  bool haveText = false;
  while (pos < out.size()) {
    size_t eol = out.find('\n', pos);
    if (eol == std::string::npos) eol = out.size();
    const std::string line = out.substr(pos, eol - pos);
    pos = eol + 1;
    auto value = [&line]() {
      const size_t colon = line.find(':');
      size_t v = line.find_first_not_of(' ', colon + 1);
      return v == std::string::npos ? std::string() : line.substr(v);
    };
    if (line.rfind("Text:", 0) == 0) {
      std::string t = value();
      if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
      current.text = t;
      haveText = true;
    } else if (line.rfind("Format:", 0) == 0 && haveText) {
      current.format = value();
      codes.push_back(current);
      current = ReadCode{};
      haveText = false;
    }
  }
  return codes;
}

}  // namespace krvtest
