// SetupPrompt.h — how the setup models speak to the user: messages (an OK box) and questions
// (Yes/No, OK/Cancel). The window shows boxes, the command line prints and reads a terminal,
// tests script the answers.
#pragma once

#include <deque>
#include <string>
#include <vector>

namespace krv::setup {

class ISetupPrompt {
 public:
  virtual ~ISetupPrompt() = default;
  // A message with an OK button.
  virtual void Message(const std::string& text) = 0;
  // A Yes/No question; true for Yes.
  virtual bool AskYesNo(const std::string& text) = 0;
  // An OK/Cancel question with a caption; true for OK.
  virtual bool AskOkCancel(const std::string& caption, const std::string& text) = 0;
};

// Records every message and question; answers questions from a script, then with a default.
class CScriptedPrompt : public ISetupPrompt {
 public:
  explicit CScriptedPrompt(bool defaultAnswer = false) : m_default(defaultAnswer) {}
  void Answer(bool yes) { m_answers.push_back(yes); }

  void Message(const std::string& text) override { m_messages.push_back(text); }
  bool AskYesNo(const std::string& text) override { return Next(text); }
  bool AskOkCancel(const std::string& caption, const std::string& text) override { return Next(text); }

  const std::vector<std::string>& Messages() const { return m_messages; }
  const std::vector<std::string>& Questions() const { return m_questions; }
  void Clear() { m_messages.clear(); m_questions.clear(); }

 private:
  bool Next(const std::string& text) {
    m_questions.push_back(text);
    if (m_answers.empty()) return m_default;
    const bool yes = m_answers.front();
    m_answers.pop_front();
    return yes;
  }
  bool m_default;
  std::deque<bool> m_answers;
  std::vector<std::string> m_messages, m_questions;
};

}  // namespace krv::setup
