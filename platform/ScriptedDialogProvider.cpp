// ScriptedDialogProvider.cpp — the scripted dialog provider.
#include "platform/ScriptedDialogProvider.h"

#include <chrono>
#include <cstdlib>

#include "platform/Bstr.h"

namespace krv {

namespace {

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Splits off the first word of s.
std::string_view Word(std::string_view& s) {
  s = Trim(s);
  size_t end = s.find_first_of(" \t");
  std::string_view word = s.substr(0, end);
  s = end == std::string_view::npos ? std::string_view() : Trim(s.substr(end));
  return word;
}

bool ParseId(std::string_view word, int* id) {
  if (word.empty() || word.size() > 9) return false;
  int v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *id = v;
  return true;
}

// A text on one transcript line: line breaks written as \n and \r.
std::string OneLine(const std::u16string& text) {
  std::string out;
  for (char c : U16ToUtf8(text)) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

const char* KindName(DialogItemKind kind) {
  switch (kind) {
    case DialogItemKind::kText: return "text";
    case DialogItemKind::kGroup: return "group";
    case DialogItemKind::kCheckBox: return "checkbox";
    case DialogItemKind::kButton: return "button";
  }
  return "?";
}

}  // namespace

bool CScriptedDialogProvider::ParseSteps(std::string_view script, std::vector<Step>* steps, std::string* error) {
  while (!script.empty()) {
    size_t end = script.find_first_of(";\n");
    std::string_view part = Trim(script.substr(0, end));
    script = end == std::string_view::npos ? std::string_view() : script.substr(end + 1);
    if (part.empty()) continue;
    Step step;
    step.source = std::string(part);
    std::string_view rest = part;
    std::string_view verb = Word(rest);
    if (verb == "press") {
      if (!ParseId(Word(rest), &step.id) || !rest.empty()) {
        if (error) *error = "press needs one button id: \"" + step.source + "\"";
        return false;
      }
    } else if (verb == "close") {
      if (!rest.empty()) {
        if (error) *error = "close takes nothing: \"" + step.source + "\"";
        return false;
      }
      step.id = kIdCancel;
    } else if (verb == "wait") {
      step.kind = Step::kWait;
      if (!ParseId(Word(rest), &step.id)) {
        if (error) *error = "wait needs an item id and a text: \"" + step.source + "\"";
        return false;
      }
      step.text = Utf8ToU16(rest);
    } else if (verb == "checked") {
      step.kind = Step::kChecked;
      std::string_view state;
      if (!ParseId(Word(rest), &step.id) || ((state = Word(rest)) != "0" && state != "1") || !rest.empty()) {
        if (error) *error = "checked needs a check box id and 0 or 1: \"" + step.source + "\"";
        return false;
      }
      step.checked = state == "1";
    } else {
      if (error) *error = "unknown dialog step \"" + step.source + "\"";
      return false;
    }
    if (steps) steps->push_back(std::move(step));
  }
  return true;
}

bool CScriptedDialogProvider::Parse(std::string_view script, std::string* error) {
  return ParseSteps(script, nullptr, error);
}

CScriptedDialogProvider::CScriptedDialogProvider(std::string_view script, uint32_t timeoutMs, Sink sink)
    : m_timeoutMs(timeoutMs), m_sink(std::move(sink)) {
  if (!ParseSteps(script, &m_steps, nullptr)) m_steps.clear();
}

void CScriptedDialogProvider::Note(const std::string& line) {
  {
    std::lock_guard<std::mutex> g(m_mutex);
    m_transcript.push_back(line);
  }
  if (m_sink) m_sink(line);
}

void CScriptedDialogProvider::Show(CDialogSession& session) {
  {
    std::lock_guard<std::mutex> g(m_mutex);
    ++m_shown;
  }
  const DialogTemplate& t = session.Template();
  Note("show " + std::to_string(t.id) + " " + OneLine(t.caption));
  for (const DialogItem& item : session.Items()) {
    std::string line = "item " + std::to_string(item.id) + " " + KindName(item.kind) + " " + OneLine(item.text);
    if (item.kind == DialogItemKind::kCheckBox) line += item.checked ? " [checked]" : " [ ]";
    Note(line);
  }
  m_next = 0;
  m_stepStart = NowMs();
  Run(session);
}

void CScriptedDialogProvider::Update(CDialogSession& session, const std::vector<int>& ids) {
  std::vector<DialogItem> items = session.Items();
  for (int id : ids) {
    for (const DialogItem& item : items) {
      if (item.id != id) continue;
      if (item.kind == DialogItemKind::kCheckBox)
        Note("check " + std::to_string(id) + (item.checked ? " 1" : " 0"));
      else
        Note("text " + std::to_string(id) + " " + OneLine(item.text));
    }
  }
}

void CScriptedDialogProvider::Hide(CDialogSession&, int result) { Note("hide " + std::to_string(result)); }

void CScriptedDialogProvider::Poll(CDialogSession& session) { Run(session); }

void CScriptedDialogProvider::Run(CDialogSession& session) {
  while (!session.Ended()) {
    if (m_next >= m_steps.size()) {
      if (NowMs() - m_stepStart > m_timeoutMs) {
        Note("timeout end of script");
        session.Press(kIdCancel);
        m_stepStart = NowMs();
      }
      return;
    }
    const Step& step = m_steps[m_next];
    if (step.kind == Step::kWait || step.kind == Step::kChecked) {
      const bool met = step.kind == Step::kWait ? Trim(U16ToUtf8(session.Text(step.id))) == Trim(U16ToUtf8(step.text))
                                                : session.Checked(step.id) == step.checked;
      if (!met) {
        if (NowMs() - m_stepStart > m_timeoutMs) {
          Note("timeout " + step.source);
          session.EndDialog(kIdCancel);
        }
        return;
      }
    } else {
      session.Press(step.id);
    }
    ++m_next;
    m_stepStart = NowMs();
  }
}

std::vector<std::string> CScriptedDialogProvider::Transcript() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_transcript;
}

int CScriptedDialogProvider::DialogsShown() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_shown;
}

}  // namespace krv
