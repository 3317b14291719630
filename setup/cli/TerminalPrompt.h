// TerminalPrompt.h — messages and questions of the setup models on a terminal. Questions are
// answered by --yes / --no, else asked when standard input and error are a terminal, else No.
#pragma once

#include <cstdio>
#include <string>

#include "SetupPrompt.h"

namespace krv::setup::cli {

class CTerminalPrompt : public ISetupPrompt {
 public:
  enum class Mode { Ask, Yes, No };
  CTerminalPrompt(Mode mode, FILE* out, FILE* err) : m_mode(mode), m_out(out), m_err(err) {}

  void Message(const std::string& text) override;
  bool AskYesNo(const std::string& text) override;
  bool AskOkCancel(const std::string& caption, const std::string& text) override;

 private:
  bool Ask(const std::string& text, const char* yes, const char* no);
  Mode m_mode;
  FILE* m_out;
  FILE* m_err;
};

}  // namespace krv::setup::cli
