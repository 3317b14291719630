/*
 * Carries the setup models' messages and questions to a terminal. Message writes to the output
 * stream with carriage returns removed. AskYesNo and AskOkCancel both go through Ask with their
 * own button words. Ask answers from the fixed --yes/--no mode when one is set; otherwise it asks
 * on the error stream and reads a line from standard input, and it answers No when either stream
 * is not a terminal.
 */
#include "TerminalPrompt.h"

#include <unistd.h>

#include <cctype>
#include <iostream>

namespace krv::setup::cli {

namespace {
// Message boxes use "\r\n"; a terminal wants "\n".
std::string Lines(std::string text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}
}  // namespace

void CTerminalPrompt::Message(const std::string& text) {
  std::fprintf(m_out, "%s\n", Lines(text).c_str());
  std::fflush(m_out);
}

bool CTerminalPrompt::AskYesNo(const std::string& text) { return Ask(text, "Yes", "No"); }

bool CTerminalPrompt::AskOkCancel(const std::string& caption, const std::string& text) {
  return Ask(caption + ": " + text, "OK", "Cancel");
}

bool CTerminalPrompt::Ask(const std::string& text, const char* yes, const char* no) {
  const std::string q = Lines(text);
  if (m_mode != Mode::Ask) {
    const bool answer = m_mode == Mode::Yes;
    std::fprintf(m_out, "%s -> %s (%s)\n", q.c_str(), answer ? yes : no, answer ? "--yes" : "--no");
    std::fflush(m_out);
    return answer;
  }
  // Both streams are checked because the question goes to standard error and the answer is read
  // from standard input.
  if (!::isatty(0) || !::isatty(2)) {
    std::fprintf(m_out, "%s -> %s (no terminal to ask; --yes answers %s)\n", q.c_str(), no, yes);
    std::fflush(m_out);
    return false;
  }
  std::fprintf(m_err, "%s [y/N] ", q.c_str());
  std::fflush(m_err);
  std::string line;
  // End of input or a read error counts as No.
  if (!std::getline(std::cin, line)) return false;
  size_t i = 0;
  while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  // Leading blanks are skipped and only the first remaining character counts: "  yes" and "Ok"
  // answer yes, while an empty line, "n" or "x" answer No.
  return i < line.size() && (line[i] == 'y' || line[i] == 'Y' || line[i] == 'o' || line[i] == 'O');
}

}  // namespace krv::setup::cli
