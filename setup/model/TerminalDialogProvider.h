// TerminalDialogProvider.h — the command-line setup tool's host for the services' interactive
// dialogs (the CheckHealth dialogs): the dialog is written to a stream as text, and its
// buttons are pressed by typing their number.
//
// Without a terminal (standard input or output not a terminal) or in batch mode the dialog is
// shown once and closed at once with its closing button: the button with id 2 (Cancel), else
// id 1 (OK / Exit), else the last button.
//
// Threading: the provider's calls come from the modal loop's thread; input is read there with
// a non-blocking poll, so the loop keeps pumping the apartment while the user thinks.
#pragma once

#include <cstdio>
#include <string>

#include "platform/ApartmentDialog.h"

namespace krv::setup {

class CTerminalDialogProvider : public IDialogProvider {
 public:
  // interactive false: close every dialog at once. out: where the dialog is written.
  CTerminalDialogProvider(bool interactive, std::FILE* out, int inputFd = 0);

  // True when standard input and output are terminals.
  static bool TerminalAvailable();

  void Show(CDialogSession& session) override;
  void Update(CDialogSession& session, const std::vector<int>& ids) override;
  void Hide(CDialogSession& session, int result) override;
  void Poll(CDialogSession& session) override;

  // The id of the button that closes the dialog (see top); kIdCancel when there is none.
  static int ClosingButton(const std::vector<DialogItem>& items);

 private:
  void Print(const std::string& line);
  void PrintButtons(const std::vector<DialogItem>& items);

  bool m_interactive;
  std::FILE* m_out;
  int m_inputFd;
  std::string m_pending;  // typed bytes without a line end yet
};

}  // namespace krv::setup
