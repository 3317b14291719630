// SelectConnectPrinterDlg.cpp — the drawer's printer.
#include "setup/gui/SelectConnectPrinterDlg.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "setup/gui/DialogKit.h"
#include "setup/gui/QtPrompt.h"
#include "setup/gui/SetupContext.h"

namespace krv::setup {

// The only button is OK, so the dialog is left by OK, by a double-click or by Escape and the close
// box, which reject.
CSelectConnectPrinterDlg::CSelectConnectPrinterDlg(CSetupContext& context, QWidget* parent)
    : QDialog(parent), m_context(context) {
  setObjectName(DialogName(138));
  setWindowTitle(QStringLiteral("Select Connected Printer"));
  m_list = WithId(new QListWidget, 1037);
  auto* ok = MakeButton(1, QStringLiteral("OK"));
  ok->setDefault(true);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("Select Connected Printer Model")));
  layout->addWidget(m_list, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok);
  layout->addLayout(buttons);
  connect(ok, &QPushButton::clicked, this, &CSelectConnectPrinterDlg::OnOk);
  connect(m_list, &QListWidget::itemDoubleClicked, this, &CSelectConnectPrinterDlg::OnOk);
  resize(300, 280);
}

// Call this before exec. Each call refills the list from the store and selects the first row, so
// OK works at once.
bool CSelectConnectPrinterDlg::Fill() {
  m_list->clear();
  for (const std::string& p : m_context.Store().DrawerPrinters()) m_list->addItem(ToQ(p));
  if (m_list->count() == 0) {
    m_context.Prompt().Message("Not Installed Printer can connect with the CashDrawer!!");
    return false;
  }
  m_list->setCurrentRow(0);
  return true;
}

// The match is on the exact text; when nothing matches, false is returned and the current
// selection is kept.
bool CSelectConnectPrinterDlg::Choose(const QString& printer) {
  const auto found = m_list->findItems(printer, Qt::MatchExactly);
  if (found.isEmpty()) return false;
  m_list->setCurrentItem(found.first());
  return true;
}

// With no current item nothing happens and the dialog stays open. m_printer is set before accept,
// so Printer() is valid once the result is Accepted.
void CSelectConnectPrinterDlg::OnOk() {
  QListWidgetItem* item = m_list->currentItem();
  if (!item) return;
  m_printer = FromQ(item->text());
  accept();
}

}  // namespace krv::setup
