// QtDialogProvider.cpp — service dialogs as QDialogs.
#include "setup/gui/QtDialogProvider.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QEventLoop>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include "setup/gui/QtApartmentPump.h"

namespace krv::setup {

namespace {

// The explicit size is passed, so the string needs no terminating null.
QString ToQ(const std::u16string& s) { return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size())); }

// This is false while no QApplication exists.
bool OnGuiThread() { return qApp && QThread::currentThread() == qApp->thread(); }

QString ItemName(int id) { return QStringLiteral("id%1").arg(id); }

// The dialog window: closing it or Escape presses Cancel instead of hiding the window; the
// session decides when it ends.
class CServiceDialog : public QDialog {
 public:
  // press reports a button id to the session, so Escape and the close box act as a Cancel press.
  explicit CServiceDialog(std::function<void(int)> press) : m_press(std::move(press)) {}
  void reject() override { m_press(kIdCancel); }

 protected:
  // Ignoring the event keeps the window open; it closes only when Hide runs.
  void closeEvent(QCloseEvent* e) override {
    e->ignore();
    m_press(kIdCancel);
  }

 private:
  std::function<void(int)> m_press;
};

// Items are laid out in order. A group box collects the check boxes that follow it until a text or
// button item clears groupLayout. For example, group, check, check, text, check puts two boxes in
// the group and the last one in the outer layout. All buttons share one row at the bottom.
QDialog* Build(const DialogTemplate& tpl, const std::vector<DialogItem>& items, std::function<void(int)> press) {
  auto* dlg = new CServiceDialog(press);
  dlg->setObjectName(QStringLiteral("dialog%1").arg(tpl.id));
  dlg->setWindowTitle(ToQ(tpl.caption));
  // The dialog is never deleted on close; Hide deletes it with deleteLater.
  dlg->setAttribute(Qt::WA_DeleteOnClose, false);
  dlg->setMinimumWidth(320);
  // An empty face keeps the dialog's default font.
  if (!tpl.fontFace.empty()) {
    QFont f = dlg->font();
    f.setFamily(ToQ(tpl.fontFace));
    dlg->setFont(f);
  }
  auto* outer = new QVBoxLayout(dlg);
  auto* buttons = new QHBoxLayout;
  QVBoxLayout* groupLayout = nullptr;  // check boxes after a group go into it
  for (const DialogItem& item : items) {
    const QString text = ToQ(item.text);
    QWidget* w = nullptr;
    switch (item.kind) {
      case DialogItemKind::kGroup: {
        auto* g = new QGroupBox(text);
        groupLayout = new QVBoxLayout(g);
        outer->addWidget(g);
        w = g;
        break;
      }
      case DialogItemKind::kCheckBox: {
        auto* c = new QCheckBox(text);
        c->setChecked(item.checked);
        // It shows the device's state: the user does not change it.
        c->setAttribute(Qt::WA_TransparentForMouseEvents);
        c->setFocusPolicy(Qt::NoFocus);
        if (groupLayout) {
          groupLayout->addWidget(c);
        } else {
          outer->addWidget(c);
        }
        w = c;
        break;
      }
      case DialogItemKind::kText: {
        auto* l = new QLabel(text);
        l->setTextFormat(Qt::PlainText);
        l->setWordWrap(true);
        outer->addWidget(l);
        groupLayout = nullptr;
        w = l;
        break;
      }
      case DialogItemKind::kButton: {
        auto* b = new QPushButton(text);
        b->setAutoDefault(false);
        const int id = item.id;
        // press and id are captured by value, so each button reports its own id.
        QObject::connect(b, &QPushButton::clicked, dlg, [press, id] { press(id); });
        buttons->addWidget(b);
        groupLayout = nullptr;
        w = b;
        break;
      }
    }
    // These object names are how Apply and FindShownDialog's callers find each widget by item id.
    w->setObjectName(ItemName(item.id));
    w->setEnabled(item.enabled);
  }
  outer->addLayout(buttons);
  return dlg;
}

// For each requested id, the matching item's text, check state and enabled state are copied to the
// widget of that name, by its widget type. Ids with no item or no widget are skipped. A dialog
// already deleted arrives here as null through the QPointer, and then nothing happens.
void Apply(QDialog* dlg, const std::vector<DialogItem>& items, const std::vector<int>& ids) {
  if (!dlg) return;
  for (int id : ids) {
    for (const DialogItem& item : items) {
      if (item.id != id) continue;
      QWidget* w = dlg->findChild<QWidget*>(ItemName(id));
      if (auto* c = qobject_cast<QCheckBox*>(w)) {
        c->setText(ToQ(item.text));
        c->setChecked(item.checked);
      } else if (auto* l = qobject_cast<QLabel*>(w)) {
        l->setText(ToQ(item.text));
      } else if (auto* b = qobject_cast<QPushButton*>(w)) {
        b->setText(ToQ(item.text));
      } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
        g->setTitle(ToQ(item.text));
      }
      if (w) w->setEnabled(item.enabled);
    }
  }
}

}  // namespace

// Hide clears session under this same mutex, so a press never reaches a session that has already
// been detached.
void CQtDialogProvider::Entry::Press(int id) {
  std::lock_guard<std::mutex> g(mutex);
  if (session) session->Press(id);
}

CQtDialogProvider::CQtDialogProvider(CQtApartmentPump* pump) : m_pump(pump) {}

CQtDialogProvider::~CQtDialogProvider() = default;

// Hide passes remove = true, so later Update or Hide calls for the same session find nothing.
std::shared_ptr<CQtDialogProvider::Entry> CQtDialogProvider::Take(CDialogSession& session, bool remove) {
  std::lock_guard<std::mutex> g(m_mutex);
  auto it = m_entries.find(&session);
  if (it == m_entries.end()) return nullptr;
  std::shared_ptr<Entry> e = it->second;
  if (remove) m_entries.erase(it);
  return e;
}

void CQtDialogProvider::Show(CDialogSession& session) {
  // The entry is registered before the dialog exists. An Update that arrives before the queued
  // creation finds a null dialog, and Apply then does nothing.
  auto entry = std::make_shared<Entry>();
  entry->session = &session;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    m_entries[&session] = entry;
  }
  // The template and items are copied now, so the queued creation never reads the session later.
  auto create = [entry, tpl = session.Template(), items = session.Items()] {
    // The widgets hold only a weak reference, so once Hide has dropped the entry and the close has
    // run, presses are lost quietly.
    std::weak_ptr<Entry> weak = entry;
    QDialog* dlg = Build(tpl, items, [weak](int id) {
      if (auto e = weak.lock()) e->Press(id);
    });
    QWidget* parent = QApplication::activeWindow();
    // The dialog is moved onto the active window's centre only when the template is not marked
    // centred.
    if (parent && !tpl.centred) dlg->move(parent->geometry().center() - dlg->rect().center());
    dlg->setWindowModality(Qt::ApplicationModal);
    entry->dialog = dlg;
    dlg->show();
    dlg->raise();
    dlg->activateWindow();
  };
  if (OnGuiThread()) {
    create();
  } else {
    QMetaObject::invokeMethod(qApp, create, Qt::QueuedConnection);
  }
}

void CQtDialogProvider::Update(CDialogSession& session, const std::vector<int>& ids) {
  std::shared_ptr<Entry> entry = Take(session, false);
  if (!entry) return;
  // The items are copied at call time, so a queued apply shows the state as it was when Update was
  // called.
  auto apply = [entry, items = session.Items(), ids] { Apply(entry->dialog, items, ids); };
  if (OnGuiThread()) {
    apply();
  } else {
    QMetaObject::invokeMethod(qApp, apply, Qt::QueuedConnection);
  }
}

void CQtDialogProvider::Hide(CDialogSession& session, int) {
  // The entry is removed first so that no later Update reaches it. Clearing session under its
  // mutex then cuts off presses from the widgets.
  std::shared_ptr<Entry> entry = Take(session, true);
  if (!entry) return;
  {
    std::lock_guard<std::mutex> g(entry->mutex);
    entry->session = nullptr;  // the widgets no longer reach the session
  }
  auto close = [entry] {
    if (QDialog* dlg = entry->dialog) {
      dlg->hide();
      // deleteLater lets a button's clicked handler that is still on the stack finish before the
      // widget goes.
      dlg->deleteLater();
    }
  };
  if (OnGuiThread()) {
    close();
  } else {
    QMetaObject::invokeMethod(qApp, close, Qt::QueuedConnection);
  }
}

// Returning false tells the caller to do the waiting itself. step returns true once the session
// has ended.
bool CQtDialogProvider::RunModalLoop(CDialogSession&, const std::function<bool()>& step) {
  // Only where the pump's loop runs: it wakes this loop when the apartment was pumped.
  if (!OnGuiThread() || !m_pump || m_pump->thread() != QThread::currentThread() ||
      Apartment::Current() != m_pump->GetApartment())
    return false;
  // If the session has already ended, no loop is started.
  if (step()) return true;
  QEventLoop loop;
  QObject::connect(m_pump, &CQtApartmentPump::pumped, &loop, [&] {
    if (step()) loop.quit();
  });
  // Work queued before the connection (the dialog's first messages) is pumped now.
  m_pump->PumpNow();
  // step is checked again after PumpNow, because that pump may already have ended the session, and
  // a quit sent before exec would be lost.
  if (!step()) loop.exec(QEventLoop::DialogExec);
  return true;
}

// Only visible top-level dialogs match, so a hidden one waiting for deleteLater is skipped.
QDialog* CQtDialogProvider::FindShownDialog(int dialogId) {
  const QString name = QStringLiteral("dialog%1").arg(dialogId);
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* dlg = qobject_cast<QDialog*>(w);
    if (dlg && dlg->objectName() == name && dlg->isVisible()) return dlg;
  }
  return nullptr;
}

}  // namespace krv::setup
