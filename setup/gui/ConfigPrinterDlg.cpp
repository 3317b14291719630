// ConfigPrinterDlg.cpp — the printer/display configuration dialog.
#include "setup/gui/ConfigPrinterDlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "setup/gui/ConfigPrinterAdvDlg.h"
#include "setup/gui/DialogKit.h"
#include "setup/gui/LabelAdvancedDlg.h"
#include "setup/gui/OposControlHost.h"
#include "setup/gui/QtPrompt.h"
#include "setup/gui/SetupContext.h"
#include "setup/model/DeviceTest.h"

namespace krv::setup {

namespace {

// Helpers that create an edit field or a combo box and tag it with its numeric id.
QLineEdit* Edit(int id) { return WithId(new QLineEdit, id); }
QComboBox* Combo(int id) { return WithId(new QComboBox, id); }

}  // namespace

// The model works on the context's store, ports and prompt; Build lays out the widgets before the
// control hosts are created.
CConfigPrinterDlg::CConfigPrinterDlg(CSetupContext& context, QWidget* parent)
    : QDialog(parent), m_context(context),
      m_model(std::make_unique<CPrinterConfigModel>(context.Store(), context.Ports(), context.Prompt())) {
  setObjectName(DialogName(132));
  QFont f(QStringLiteral("Arial"));
  f.setPointSize(9);
  setFont(f);
  Build();
  // OnCheckHealth tests through the Controls of these hosts.
  m_hosts = std::make_unique<COposControlHosts>(this, true, false, true, true);
}

CConfigPrinterDlg::~CConfigPrinterDlg() = default;

void CConfigPrinterDlg::Build() {
  m_deviceName = Edit(1016);
  m_deviceName->setReadOnly(true);
  m_ldn = Edit(1018);

  auto* names = new QGridLayout;
  names->addWidget(new QLabel(QStringLiteral("Device Name")), 0, 0);
  names->addWidget(m_deviceName, 0, 1);
  names->addWidget(new QLabel(QStringLiteral("Logical Device Name(LDN)")), 1, 0);
  names->addWidget(m_ldn, 1, 1);

  auto* ifBox = new QGroupBox(QStringLiteral("Select Interface :"));
  // The serial button's text "Serial (", the Bluetooth box and the ")" label make up a single row.
  m_serial = WithId(new QRadioButton(QStringLiteral("Serial (")), 1048);
  m_bluetooth = WithId(new QCheckBox(QStringLiteral("Bluetooth")), 1055);
  m_parallel = WithId(new QRadioButton(QStringLiteral("Parallel")), 1052);
  m_usb = WithId(new QRadioButton(QStringLiteral("USB")), 1049);
  m_ethernet = WithId(new QRadioButton(QStringLiteral("Ethernet (")), 1050);
  m_wireless = WithId(new QCheckBox(QStringLiteral("WirelessLAN")), 1060);
  auto* ifLayout = new QGridLayout(ifBox);
  auto* serialRow = new QHBoxLayout;
  serialRow->addWidget(m_serial);
  serialRow->addWidget(m_bluetooth);
  serialRow->addWidget(new QLabel(QStringLiteral(")")));
  serialRow->addStretch(1);
  auto* ethRow = new QHBoxLayout;
  ethRow->addWidget(m_ethernet);
  ethRow->addWidget(m_wireless);
  ethRow->addWidget(new QLabel(QStringLiteral(")")));
  ethRow->addStretch(1);
  ifLayout->addLayout(serialRow, 0, 0);
  ifLayout->addWidget(m_parallel, 0, 1);
  ifLayout->addWidget(m_usb, 1, 1);
  ifLayout->addLayout(ethRow, 1, 0);

  // The port combo and the IP and TCP port fields share one row; UpdateEnabled shows either the
  // combo or the two network fields.
  m_port = Combo(1006);
  m_ip = Edit(1053);
  m_ip->setPlaceholderText(QStringLiteral("0.0.0.0"));
  m_tcpPort = Edit(1054);
  m_tcpPort->setMaximumWidth(70);
  m_baud = Combo(1007);
  m_bitLength = Combo(1008);
  m_parity = Combo(1009);
  m_stop = Combo(1010);
  m_flow = Combo(1011);
  auto* portBox = new QGroupBox;
  auto* grid = new QGridLayout(portBox);
  m_portLabel = new QLabel(QStringLiteral("Port :"));
  grid->addWidget(m_portLabel, 0, 0);
  auto* portRow = new QHBoxLayout;
  portRow->addWidget(m_port, 1);
  portRow->addWidget(m_ip, 1);
  portRow->addWidget(m_tcpPort);
  grid->addLayout(portRow, 0, 1);
  // Labels and combos are parallel arrays, and the loop places them in rows 1 to 5 under the port
  // row.
  const char* labels[] = {"Baud Rate :", "Bit Length :", "Parity :", "Stop Bit(s) :", "Flow Control :"};
  QComboBox* combos[] = {m_baud, m_bitLength, m_parity, m_stop, m_flow};
  for (int i = 0; i < 5; ++i) {
    grid->addWidget(new QLabel(QString::fromLatin1(labels[i])), i + 1, 0);
    grid->addWidget(combos[i], i + 1, 1);
  }

  m_inputBuf = Edit(1020);
  m_outputBuf = Edit(1021);
  auto* buffers = new QGridLayout;
  buffers->addWidget(new QLabel(QStringLiteral("Input Buffer :")), 0, 0);
  buffers->addWidget(m_inputBuf, 0, 1);
  buffers->addWidget(new QLabel(QStringLiteral("Output Buffer :")), 1, 0);
  buffers->addWidget(m_outputBuf, 1, 1);

  m_log = WithId(new QCheckBox(QStringLiteral("Log")), 1058);
  m_binary = WithId(new QCheckBox(QStringLiteral("Binary")), 1059);
  auto* logRow = new QHBoxLayout;
  logRow->addWidget(m_log);
  logRow->addWidget(m_binary);
  logRow->addStretch(1);

  m_through = WithId(new QCheckBox(QStringLiteral("Through connected printer")), 1091);
  m_tower = Combo(1092);
  auto* towerRow = new QHBoxLayout;
  towerRow->addWidget(m_through);
  towerRow->addWidget(m_tower, 1);

  m_checkHealth = MakeButton(3, QStringLiteral("Check&Health"));
  m_advanced = MakeButton(1064, QStringLiteral("&Advanced"));
  m_ok = MakeButton(1, QStringLiteral("&OK"));
  auto* cancel = MakeButton(2, QStringLiteral("&Cancel"));
  m_ok->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(m_checkHealth);
  buttons->addWidget(m_advanced);
  buttons->addStretch(1);
  buttons->addWidget(m_ok);
  buttons->addWidget(cancel);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(names);
  layout->addWidget(ifBox);
  layout->addWidget(portBox);
  layout->addLayout(buffers);
  layout->addLayout(logRow);
  layout->addLayout(towerRow);
  layout->addLayout(buttons);

  // Every interface click goes through OnInterfaceChosen, which lets the model accept or refuse
  // the choice.
  connect(m_serial, &QRadioButton::clicked, this, [this] { OnInterfaceChosen(SetupInterface::Serial); });
  connect(m_parallel, &QRadioButton::clicked, this, [this] { OnInterfaceChosen(SetupInterface::Parallel); });
  connect(m_usb, &QRadioButton::clicked, this, [this] { OnInterfaceChosen(SetupInterface::Usb); });
  connect(m_ethernet, &QRadioButton::clicked, this, [this] { OnInterfaceChosen(SetupInterface::Ethernet); });
  // The Bluetooth box only reselects the interface while Serial is chosen; otherwise its state
  // reaches the model at the next WidgetsToModel.
  connect(m_bluetooth, &QCheckBox::clicked, this, [this] {
    if (m_serial->isChecked()) OnInterfaceChosen(SetupInterface::Serial);
  });
  connect(m_wireless, &QCheckBox::clicked, this, [this] {
    if (m_ethernet->isChecked()) OnInterfaceChosen(SetupInterface::Ethernet);
  });
  connect(m_through, &QCheckBox::clicked, this, &CConfigPrinterDlg::OnThroughPrinter);
  connect(m_ok, &QPushButton::clicked, this, &CConfigPrinterDlg::OnOk);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_checkHealth, &QPushButton::clicked, this, &CConfigPrinterDlg::OnCheckHealth);
  connect(m_advanced, &QPushButton::clicked, this, &CConfigPrinterDlg::OnAdvanced);
}

bool CConfigPrinterDlg::OpenExisting(DeviceCode code, const std::string& key) {
  if (!m_model->OpenExisting(code, key)) return false;
  ModelToWidgets();
  return true;
}

// Opens over values passed in by the caller rather than read from the store.
bool CConfigPrinterDlg::OpenPending(DeviceCode code, const std::string& key, const KeyValues& values) {
  if (!m_model->OpenPending(code, key, values)) return false;
  ModelToWidgets();
  return true;
}

void CConfigPrinterDlg::ModelToWidgets() {
  m_filling = true;
  CPrinterConfigModel& m = *m_model;
  setWindowTitle(ToQ(CategoryName(m.Code()) + " Setting - " + m.Key()));
  m_deviceName->setText(ToQ(m.deviceName));
  m_ldn->setText(ToQ(m.ldn));
  // At most one interface button is checked; an interface outside these four leaves all of them
  // unchecked.
  m_serial->setChecked(m.iface == SetupInterface::Serial);
  m_parallel->setChecked(m.iface == SetupInterface::Parallel);
  m_usb->setChecked(m.iface == SetupInterface::Usb);
  m_ethernet->setChecked(m.iface == SetupInterface::Ethernet);
  m_bluetooth->setChecked(m.bluetooth);
  m_wireless->setChecked(m.wireless);

  // For USB the combo lists the port names of the found devices and is selected by index; Ethernet
  // leaves the combo empty; the other interfaces list their port names and are selected by text.
  if (m.iface == SetupInterface::Usb) {
    std::vector<std::string> names;
    for (const SetupUsbDevice& d : m.UsbList()) names.push_back(d.portName);
    FillCombo(m_port, names, m.usbIndex);
  } else if (m.iface == SetupInterface::Ethernet) {
    m_port->clear();
  } else {
    FillComboText(m_port, m.PortList(), m.port);
  }
  m_ip->setText(ToQ(m.ip));
  m_tcpPort->setText(ToQ(m.tcpPort));
  FillComboText(m_baud, m.BaudList(), m.baud);
  FillComboText(m_bitLength, CPrinterConfigModel::BitLengthList(), m.bitLength);
  FillCombo(m_parity, m.ParityList(), m.parity);
  FillCombo(m_stop, CPrinterConfigModel::StopList(), m.stop);
  FillComboText(m_flow, CPrinterConfigModel::HandShakeList(), m.handShake);
  m_inputBuf->setText(ToQ(m.inputBuf));
  m_outputBuf->setText(ToQ(m.outputBuf));
  m_log->setChecked(m.log);
  m_binary->setChecked(m.binary);
  m_through->setChecked(m.throughPrinter);
  // The tower list is only filled while through-printer is on; otherwise the combo is emptied.
  FillComboText(m_tower, m.throughPrinter ? m.TowerPrinterList() : std::vector<std::string>{}, m.towerPrinter);
  m_filling = false;
  UpdateEnabled();
}

void CConfigPrinterDlg::WidgetsToModel() {
  CPrinterConfigModel& m = *m_model;
  m.ldn = FromQ(m_ldn->text());
  m.bluetooth = m_bluetooth->isChecked();
  m.wireless = m_wireless->isChecked();
  // This mirrors ModelToWidgets: for USB the index is stored (-1 when the list is empty), Ethernet
  // stores no port, and the other interfaces store the combo text.
  if (m.iface == SetupInterface::Usb) {
    m.usbIndex = m_port->currentIndex();
  } else if (m.iface != SetupInterface::Ethernet) {
    m.port = ComboText(m_port);
  }
  // IP and TCP port are read even while they are hidden, so their text is kept across interface
  // changes.
  m.ip = FromQ(m_ip->text().trimmed());
  m.tcpPort = FromQ(m_tcpPort->text().trimmed());
  m.baud = ComboText(m_baud);
  m.bitLength = ComboText(m_bitLength);
  // An index of -1 from an empty combo keeps the model's parity or stop value.
  m.parity = m_parity->currentIndex() < 0 ? m.parity : m_parity->currentIndex();
  m.stop = m_stop->currentIndex() < 0 ? m.stop : m_stop->currentIndex();
  m.handShake = ComboText(m_flow);
  m.inputBuf = FromQ(m_inputBuf->text().trimmed());
  m.outputBuf = FromQ(m_outputBuf->text().trimmed());
  m.log = m_log->isChecked();
  m.binary = m_binary->isChecked();
  // The tower choice is only read while through-printer is on, so the emptied combo cannot clear
  // the stored tower printer.
  if (m.throughPrinter) m.towerPrinter = ComboText(m_tower);
}

void CConfigPrinterDlg::UpdateEnabled() {
  CPrinterConfigModel& m = *m_model;
  const InterfaceOffer& o = m.offer;
  const bool ports = m.PortControlsEnabled();
  // Each interface button needs both the model's port-controls flag and the model's offer for that
  // interface.
  m_serial->setEnabled(ports && o.serial);
  // Bluetooth and WirelessLAN can only be changed while their own interface, Serial or Ethernet,
  // is the chosen one.
  m_bluetooth->setEnabled(ports && o.bluetooth && m.iface == SetupInterface::Serial);
  m_parallel->setEnabled(ports && o.parallel);
  m_usb->setEnabled(ports && o.usb);
  m_ethernet->setEnabled(ports && o.ethernet);
  m_wireless->setEnabled(ports && o.wireless && m.iface == SetupInterface::Ethernet);
  const bool network = m.iface == SetupInterface::Ethernet;
  // Ethernet swaps the port combo for the IP and TCP port fields; the other interfaces show the
  // combo.
  m_port->setVisible(!network);
  m_ip->setVisible(network);
  m_tcpPort->setVisible(network);
  m_port->setEnabled(ports);
  m_ip->setEnabled(ports);
  m_tcpPort->setEnabled(ports);
  // The five serial combos are only enabled when port controls are enabled and the model says
  // serial settings apply.
  const bool serial = ports && m.SerialSettingsEnabled();
  for (QComboBox* c : {m_baud, m_bitLength, m_parity, m_stop, m_flow}) c->setEnabled(serial);
  m_through->setEnabled(m.IsTowerDisplay());
  m_tower->setEnabled(m.IsTowerDisplay() && m.throughPrinter);
  // Advanced opens whichever of the two advanced models the printer has, so it is enabled when
  // either one exists.
  m_advanced->setEnabled(m.HasAdvanced() || m.HasLabel());
  const bool writable = !m_context.ReadOnly();
  // A read-only user can only look at the dialog and cancel it.
  m_ok->setEnabled(writable);
  m_checkHealth->setEnabled(writable);
}

void CConfigPrinterDlg::OnInterfaceChosen(SetupInterface i) {
  if (m_filling) return;
  // The entered values are stored first so that the reload below does not lose them; the port is
  // read under the interface that was chosen before this click.
  WidgetsToModel();
  // A flag only counts for its own interface, so choosing USB or Parallel passes false for both.
  const bool bt = i == SetupInterface::Serial && m_bluetooth->isChecked();
  const bool wl = i == SetupInterface::Ethernet && m_wireless->isChecked();
  m_model->SelectInterface(i, bt, wl);  // "Wrong I/F selection!" when not offered
  // The reload shows the model's decision, so a refused choice moves the buttons back to the
  // interface the model kept.
  ModelToWidgets();
}

void CConfigPrinterDlg::OnThroughPrinter(bool on) {
  if (m_filling) return;
  WidgetsToModel();
  // The model may refuse; the reload then unchecks the box again.
  m_model->SetThroughPrinter(on);  // "No printer available to connect." when there is none
  ModelToWidgets();
}

void CConfigPrinterDlg::OnOk() {
  if (m_context.ReadOnly()) return;
  WidgetsToModel();
  // The dialog stays open unless the save succeeds.
  if (m_model->Save() == SetupResult::Done) accept();
}

void CConfigPrinterDlg::OnCheckHealth() {
  if (m_context.ReadOnly()) return;
  WidgetsToModel();
  // The service reads the settings just entered: save first (quietly, the dialog stays).
  if (m_model->Save(true) != SetupResult::Done) return;
  // The widgets are reloaded so that they show what was just saved.
  ModelToWidgets();
  const std::string& key = m_model->Key();
  ISetupPrompt& prompt = m_context.Prompt();
  // The test gets the model's code as an int and the key as UTF-16, and each message is shown
  // through the context's prompt.
  RunConfigDialogTest(static_cast<int>(m_model->Code()), QString::fromStdString(key).toStdU16String(),
                      m_hosts->Controls(), [&prompt](const std::u16string& text) {
                        prompt.Message(QString::fromStdU16String(text).toStdString());
                      });
}

void CConfigPrinterDlg::OnAdvanced() {
  // The receipt printer's advanced model takes precedence, and the label model is used only when
  // there is none. Both dialogs edit the model in place, so nothing is written to the store until
  // OK saves.
  if (CPrinterAdvancedModel* adv = m_model->Advanced()) {
    CConfigPrinterAdvDlg dlg(*adv, m_context, this);
    dlg.exec();
  } else if (CLabelAdvancedModel* label = m_model->Label()) {
    CLabelAdvancedDlg dlg(*label, m_context, this);
    dlg.exec();
  }
}

}  // namespace krv::setup
