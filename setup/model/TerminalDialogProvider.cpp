// TerminalDialogProvider.cpp — see TerminalDialogProvider.h.
#include "setup/model/TerminalDialogProvider.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Bstr.h"

namespace krv::setup {

namespace {

// Item text for the terminal: mnemonic '&' dropped ("&&" is one '&'), line breaks indented.
std::string Plain(const std::u16string& text) {
  std::u16string t;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'&' && i + 1 < text.size()) ++i;
    if (text[i] == u'\r') continue;
    t.push_back(text[i]);
  }
  std::string s = U16ToUtf8(t);
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\n    ";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += ' ';  // no control bytes reach the terminal
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

CTerminalDialogProvider::CTerminalDialogProvider(bool interactive, std::FILE* out, int inputFd)
    : m_interactive(interactive), m_out(out), m_inputFd(inputFd) {}

bool CTerminalDialogProvider::TerminalAvailable() { return ::isatty(0) == 1 && ::isatty(1) == 1; }

int CTerminalDialogProvider::ClosingButton(const std::vector<DialogItem>& items) {
  int last = 0;
  bool ok = false;
  for (const DialogItem& i : items) {
    if (i.kind != DialogItemKind::kButton) continue;
    if (i.id == kIdCancel) return kIdCancel;
    ok = ok || i.id == kIdOk;
    last = i.id;
  }
  if (ok) return kIdOk;
  return last ? last : kIdCancel;
}

void CTerminalDialogProvider::Print(const std::string& line) {
  if (!m_out) return;
  std::fprintf(m_out, "%s\n", line.c_str());
  std::fflush(m_out);
}

void CTerminalDialogProvider::PrintButtons(const std::vector<DialogItem>& items) {
  std::string line = "  Buttons:";
  for (const DialogItem& i : items)
    if (i.kind == DialogItemKind::kButton && i.enabled) line += " [" + std::to_string(i.id) + "] " + Plain(i.text);
  Print(line);
  Print("  Type a button's number and Enter.");
}

void CTerminalDialogProvider::Show(CDialogSession& session) {
  const std::vector<DialogItem> items = session.Items();
  Print("== " + Plain(session.Template().caption) + " ==");
  for (const DialogItem& i : items) {
    switch (i.kind) {
      case DialogItemKind::kText:
        if (!i.text.empty()) Print("  " + Plain(i.text));
        break;
      case DialogItemKind::kGroup: Print(" " + Plain(i.text) + ":"); break;
      case DialogItemKind::kCheckBox: Print(std::string("  [") + (i.checked ? "x" : " ") + "] " + Plain(i.text)); break;
      case DialogItemKind::kButton: break;
    }
  }
  if (!m_interactive) {
    const int id = ClosingButton(items);
    Print("  (closed with button " + std::to_string(id) + ")");
    session.Press(id);
    return;
  }
  PrintButtons(items);
}

void CTerminalDialogProvider::Update(CDialogSession& session, const std::vector<int>& ids) {
  if (!m_interactive) return;  // the refresh timer would repeat the same lines
  const std::vector<DialogItem> items = session.Items();
  for (int id : ids) {
    for (const DialogItem& i : items) {
      if (i.id != id) continue;
      if (i.kind == DialogItemKind::kText && !i.text.empty()) Print("  " + Plain(i.text));
      break;
    }
  }
}

void CTerminalDialogProvider::Hide(CDialogSession&, int) {}

void CTerminalDialogProvider::Poll(CDialogSession& session) {
  if (!m_interactive || session.Ended()) return;
  pollfd p{m_inputFd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return;
  char buf[256];
  const ssize_t n = ::read(m_inputFd, buf, sizeof buf);
  if (n == 0) {  // end of input: close the dialog
    session.Press(ClosingButton(session.Items()));
    return;
  }
  if (n < 0) return;
  m_pending.append(buf, static_cast<size_t>(n));
  if (m_pending.size() > 1024) m_pending.clear();
  size_t eol;
  while ((eol = m_pending.find('\n')) != std::string::npos) {
    std::string line = m_pending.substr(0, eol);
    m_pending.erase(0, eol + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    bool pressed = false;
    if (!line.empty() && line.size() < 8 && line.find_first_not_of("0123456789") == std::string::npos) {
      const int id = std::stoi(line);
      for (const DialogItem& i : session.Items()) {
        if (i.kind == DialogItemKind::kButton && i.enabled && i.id == id) {
          session.Press(id);
          pressed = true;
          break;
        }
      }
    }
    if (!pressed) PrintButtons(session.Items());
  }
}

}  // namespace krv::setup
