// QtDialogProvider.h — shows the service objects' interactive dialogs (the interactive health
// check) as Qt dialogs.
//
// The setup window registers one CQtDialogProvider as the process's dialog provider. A dialog
// template becomes a QDialog named "dialog<id>" whose items are widgets named "id<item id>":
// texts are labels, a group box gathers the check boxes that follow it, check boxes show the
// service's state (the user does not toggle them), buttons press the session's button. Closing
// the window presses Cancel (2), as the system menu's close does.
//
// On the GUI thread the provider runs the modal loop itself: a nested QEventLoop that ends when
// the session ends, woken by the apartment pump (CQtApartmentPump::pumped) — no polling. Called
// on another thread (a service living in another apartment), it forwards the widgets' work to
// the GUI thread as queued calls and leaves the waiting to RunModalDialog.
//
// Threading: construct and destroy on the GUI thread; the IDialogProvider calls come from the
// modal loop's thread. A session is reached from the widgets only through its entry, whose
// mutex Hide takes to cut the link.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include <QPointer>

#include "platform/ApartmentDialog.h"

class QDialog;

namespace krv::setup {

class CQtApartmentPump;

class CQtDialogProvider : public IDialogProvider {
 public:
  explicit CQtDialogProvider(CQtApartmentPump* pump);
  ~CQtDialogProvider() override;

  void Show(CDialogSession& session) override;
  void Update(CDialogSession& session, const std::vector<int>& ids) override;
  void Hide(CDialogSession& session, int result) override;
  bool RunModalLoop(CDialogSession& session, const std::function<bool()>& step) override;

  // The dialog widget of a session being shown (GUI thread; tests).
  static QDialog* FindShownDialog(int dialogId);

 private:
  struct Entry {
    std::mutex mutex;                  // guards session
    CDialogSession* session = nullptr; // cleared by Hide
    QPointer<QDialog> dialog;          // GUI thread only
    void Press(int id);
  };
  std::shared_ptr<Entry> Take(CDialogSession& session, bool remove);

  QPointer<CQtApartmentPump> m_pump;
  std::mutex m_mutex;  // guards m_entries
  std::map<CDialogSession*, std::shared_ptr<Entry>> m_entries;
};

}  // namespace krv::setup
