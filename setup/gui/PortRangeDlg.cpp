// PortRangeDlg.cpp — the port ranges of setup.inf.
#include "setup/gui/PortRangeDlg.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "setup/gui/DialogKit.h"
#include "setup/gui/QtPrompt.h"
#include "setup/gui/SetupContext.h"
#include "setup/model/PortScan.h"
#include "setup/model/PortScan.h"

namespace krv::setup {

// The spin box ranges match the "(1 - 50)" and "(1 - 10)" labels, and they are set before the
// saved values are loaded, so QSpinBox clamps any out-of-range value from setup.inf.
CPortRangeDlg::CPortRangeDlg(CSetupContext& context, QWidget* parent) : QDialog(parent), m_context(context) {
  setObjectName(DialogName(143));
  setWindowTitle(QStringLiteral("Port Range"));
  m_com = WithId(new QSpinBox, 1010);
  m_com->setRange(1, 50);
  m_lpt = WithId(new QSpinBox, 1011);
  m_lpt->setRange(1, 10);
  auto* grid = new QGridLayout;
  grid->addWidget(new QLabel(QStringLiteral("Serial ports Range")), 0, 0);
  grid->addWidget(m_com, 0, 1);
  grid->addWidget(new QLabel(QStringLiteral("(1 - 50)")), 0, 2);
  grid->addWidget(new QLabel(QStringLiteral("Parallel ports Range")), 1, 0);
  grid->addWidget(m_lpt, 1, 1);
  grid->addWidget(new QLabel(QStringLiteral("(1 - 10)")), 1, 2);

  auto* def = new QPushButton(QStringLiteral("&Default"));
  def->setObjectName(QStringLiteral("defaultButton"));
  def->setAutoDefault(false);
  auto* ok = MakeButton(1, QStringLiteral("&OK"));
  auto* cancel = MakeButton(2, QStringLiteral("&Cancel"));
  ok->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(def);
  buttons->addStretch(1);
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addLayout(buttons);
  connect(def, &QPushButton::clicked, this, &CPortRangeDlg::OnDefault);
  connect(ok, &QPushButton::clicked, this, &CPortRangeDlg::OnOk);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  // In read-only mode OK is disabled, and OnOk checks again, so even a programmatic click writes
  // nothing.
  ok->setEnabled(!context.ReadOnly());

  const PortRanges ranges = ReadPortRanges(context.Catalogue().InstallDir());
  m_com->setValue(ranges.com);
  m_lpt->setValue(ranges.lpt);
}

// Only the spin boxes change; nothing reaches setup.inf until OK.
void CPortRangeDlg::OnDefault() {
  m_com->setValue(kDefaultComRange);
  m_lpt->setValue(kDefaultLptRange);
}

void CPortRangeDlg::OnOk() {
  if (m_context.ReadOnly()) return;
  std::string error;
  // If the write fails, the error is shown and the dialog stays open, so the user can retry or
  // cancel.
  if (!WritePortRanges(m_context.Catalogue().InstallDir(), PortRanges{m_com->value(), m_lpt->value()}, &error)) {
    m_context.Prompt().Message(error);
    return;
  }
  accept();
}

}  // namespace krv::setup
