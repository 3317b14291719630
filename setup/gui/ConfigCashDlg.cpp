// ConfigCashDlg.cpp — the cash drawer dialog.
#include "setup/gui/ConfigCashDlg.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "setup/gui/DialogKit.h"
#include "setup/gui/OposControlHost.h"
#include "setup/gui/QtPrompt.h"
#include "setup/gui/SetupContext.h"
#include "setup/model/DeviceTest.h"

namespace krv::setup {

// Builds the widgets, each tagged with its numeric id through WithId, over a cash drawer model
// that works on the context's store and prompt.
CConfigCashDlg::CConfigCashDlg(CSetupContext& context, QWidget* parent)
    : QDialog(parent), m_context(context),
      m_model(std::make_unique<CCashDrawerConfigModel>(context.Store(), context.Prompt())) {
  setObjectName(DialogName(133));
  setWindowTitle(QStringLiteral("CashDrawer Setting"));
  QFont f(QStringLiteral("Arial"));
  f.setPointSize(9);
  setFont(f);

  // The printer and drawer fields are display only; of the text fields, only the LDN and the two
  // pulse times can be edited.
  m_printer = WithId(new QLineEdit, 1036);
  m_printer->setReadOnly(true);
  m_drawer = WithId(new QLineEdit, 1009);
  m_drawer->setReadOnly(true);
  m_ldn = WithId(new QLineEdit, 1018);
  auto* names = new QGridLayout;
  names->addWidget(new QLabel(QStringLiteral("Connected Printer :")), 0, 0);
  names->addWidget(m_printer, 0, 1);
  names->addWidget(new QLabel(QStringLiteral("Cashdrawer :")), 1, 0);
  names->addWidget(m_drawer, 1, 1);
  names->addWidget(new QLabel(QStringLiteral("Logical Device Name(LDN) ")), 2, 0);
  names->addWidget(m_ldn, 2, 1);

  auto* pinBox = new QGroupBox(QStringLiteral("Pin Number Setting"));
  m_pin2 = WithId(new QRadioButton(QStringLiteral("Number 2")), 1003);
  m_pin5 = WithId(new QRadioButton(QStringLiteral("Number 5")), 1004);
  auto* pinLayout = new QHBoxLayout(pinBox);
  pinLayout->addWidget(m_pin2);
  pinLayout->addWidget(m_pin5);
  auto* levelBox = new QGroupBox(QStringLiteral("Pin Level Setting"));
  m_low = WithId(new QRadioButton(QStringLiteral("Low (0)")), 1005);
  m_high = WithId(new QRadioButton(QStringLiteral("High (1)")), 1006);
  auto* levelLayout = new QHBoxLayout(levelBox);
  levelLayout->addWidget(m_low);
  levelLayout->addWidget(m_high);

  m_pulseOn = WithId(new QLineEdit, 1012);
  m_pulseOff = WithId(new QLineEdit, 1013);
  auto* pulses = new QGridLayout;
  pulses->addWidget(new QLabel(QStringLiteral("Pulse On Time :")), 0, 0);
  pulses->addWidget(m_pulseOn, 0, 1);
  pulses->addWidget(new QLabel(QStringLiteral("ms")), 0, 2);
  pulses->addWidget(new QLabel(QStringLiteral("Pulse Off Time :")), 1, 0);
  pulses->addWidget(m_pulseOff, 1, 1);
  pulses->addWidget(new QLabel(QStringLiteral("ms")), 1, 2);

  m_checkHealth = MakeButton(3, QStringLiteral("Check &Health"));
  m_apply = MakeButton(1014, QStringLiteral("&Apply"));
  auto* ok = MakeButton(1, QStringLiteral("&OK"));
  auto* cancel = MakeButton(2, QStringLiteral("&Cancel"));
  ok->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(m_checkHealth);
  buttons->addStretch(1);
  buttons->addWidget(m_apply);
  buttons->addWidget(ok);
  buttons->addWidget(cancel);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(names);
  layout->addWidget(pinBox);
  layout->addWidget(levelBox);
  layout->addLayout(pulses);
  layout->addLayout(buttons);

  // These slots react only to the user's edits and clicks, and OnEdited also ignores them while
  // m_filling is set, so loading the widgets never counts as an edit.
  connect(m_ldn, &QLineEdit::textEdited, this, &CConfigCashDlg::OnEdited);
  connect(m_pulseOn, &QLineEdit::textEdited, this, &CConfigCashDlg::OnEdited);
  connect(m_pulseOff, &QLineEdit::textEdited, this, &CConfigCashDlg::OnEdited);
  for (QRadioButton* r : {m_pin2, m_pin5, m_low, m_high}) connect(r, &QRadioButton::clicked, this, &CConfigCashDlg::OnEdited);
  connect(ok, &QPushButton::clicked, this, &CConfigCashDlg::OnOk);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_apply, &QPushButton::clicked, this, &CConfigCashDlg::OnApply);
  connect(m_checkHealth, &QPushButton::clicked, this, &CConfigCashDlg::OnCheckHealth);

  // The hosts are created after the layout; OnCheckHealth tests through their Drawer object.
  m_hosts = std::make_unique<COposControlHosts>(this, false, true, false, false);
}

CConfigCashDlg::~CConfigCashDlg() = default;

// When the model refuses to open, the widgets are left untouched and the caller gets false.
bool CConfigCashDlg::OpenNew(const std::string& printer) {
  if (!m_model->OpenNew(printer)) return false;
  ModelToWidgets();
  return true;
}

bool CConfigCashDlg::OpenExisting(const std::string& key) {
  if (!m_model->OpenExisting(key)) return false;
  ModelToWidgets();
  return true;
}

void CConfigCashDlg::ModelToWidgets() {
  // The flag makes OnEdited ignore any signal raised while the widgets are being loaded.
  m_filling = true;
  const CCashDrawerConfigModel& m = *m_model;
  m_printer->setText(ToQ(m.printer));
  // A new drawer has no key until it is saved, so until then the field shows the drawer model
  // instead.
  m_drawer->setText(ToQ(m.Key().empty() ? m.DrawerModel() : m.Key()));
  m_ldn->setText(ToQ(m.ldn));
  // Pin 0 selects "Number 2" and pin 1 selects "Number 5"; any other value leaves both unchecked,
  // and the level buttons follow the same rule.
  m_pin2->setChecked(m.pin == 0);
  m_pin5->setChecked(m.pin == 1);
  m_low->setChecked(m.level == 0);
  m_high->setChecked(m.level == 1);
  m_pulseOn->setText(ToQ(m.pulseOn));
  m_pulseOff->setText(ToQ(m.pulseOff));
  m_filling = false;
  // UpdateEnabled runs after loading because the model's ApplyEnabled can change after an open or
  // a save.
  UpdateEnabled();
}

void CConfigCashDlg::WidgetsToModel() {
  CCashDrawerConfigModel& m = *m_model;
  m.ldn = FromQ(m_ldn->text());
  // Anything but a checked "Number 5" is stored as pin 0, and anything but a checked "High" is
  // stored as level 0.
  m.pin = m_pin5->isChecked() ? 1 : 0;
  m.level = m_high->isChecked() ? 1 : 0;
  // Pulse times are trimmed before they reach the model; the LDN is taken exactly as typed.
  m.pulseOn = FromQ(m_pulseOn->text().trimmed());
  m.pulseOff = FromQ(m_pulseOff->text().trimmed());
}

void CConfigCashDlg::UpdateEnabled() {
  const bool writable = !m_context.ReadOnly();
  // Apply needs both a writable store and the model's own flag, while Check Health only needs a
  // writable store.
  m_apply->setEnabled(writable && m_model->ApplyEnabled());
  m_checkHealth->setEnabled(writable);
}

void CConfigCashDlg::OnEdited() {
  if (m_filling) return;
  // The model records the edit, which is what makes ApplyEnabled true for the next UpdateEnabled.
  m_model->Edited();
  UpdateEnabled();
}

// A read-only user gets a plain close; otherwise the model saves and reports its outcome, and the
// dialog closes even when the save failed.
void CConfigCashDlg::OnOk() {
  if (!m_context.ReadOnly()) {
    WidgetsToModel();
    m_model->Ok();  // shows its outcome; OK closes whatever it was
  }
  accept();
}

void CConfigCashDlg::OnApply() {
  if (m_context.ReadOnly()) return;
  WidgetsToModel();
  m_model->Apply();
  // The widgets are reloaded after Apply so that they show what the model holds after saving, such
  // as a newly assigned key.
  ModelToWidgets();
}

void CConfigCashDlg::OnCheckHealth() {
  if (m_context.ReadOnly()) return;
  WidgetsToModel();
  // A new drawer gets its key here; the service reads the settings just entered.
  if (m_model->SaveForTest() != SetupResult::Done) return;
  // The reload makes the drawer field show the key the save just gave a new drawer.
  ModelToWidgets();
  ISetupPrompt& prompt = m_context.Prompt();
  // The test runs on the saved key, and each message it reports is converted from UTF-16 and shown
  // through the context's prompt.
  RunCashDrawerDialogTest(QString::fromStdString(m_model->Key()).toStdU16String(), *m_hosts->Drawer(),
                          [&prompt](const std::u16string& text) {
                            prompt.Message(QString::fromStdU16String(text).toStdString());
                          });
}

}  // namespace krv::setup
