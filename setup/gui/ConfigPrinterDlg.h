// ConfigPrinterDlg.h — the configuration dialog of a printer, display, card reader or label
// printer (dialog 132), a view over CPrinterConfigModel.
//
// The widgets show the model's fields, lists and enabled states; choosing an interface, the
// Bluetooth or WirelessLAN check or "Through connected printer" goes through the model, which
// refills the lists and buffers. OK saves (the model checks and writes one transaction) and
// closes when the save is done; "Check&Health" saves quietly and tests the device through the
// hosted control objects. For a user who may not write the store, OK and Check&Health are
// disabled.
//
// Threading: GUI thread only.
#pragma once

#include <memory>
#include <string>

#include <QDialog>

#include "setup/model/DeviceStore.h"
#include "setup/model/PrinterConfigModel.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace krv::setup {

class COposControlHosts;
class CSetupContext;

class CConfigPrinterDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CConfigPrinterDlg(CSetupContext& context, QWidget* parent = nullptr);
  ~CConfigPrinterDlg() override;

  // False when the model refused to open (its message has been shown).
  bool OpenExisting(DeviceCode code, const std::string& key);
  bool OpenPending(DeviceCode code, const std::string& key, const KeyValues& values);

  CPrinterConfigModel& Model() { return *m_model; }
  const std::string& Key() const { return m_model->Key(); }
  COposControlHosts& Hosts() { return *m_hosts; }

 public slots:
  void OnOk();
  void OnCheckHealth();
  void OnAdvanced();

 private:
  void Build();
  void ModelToWidgets();
  void WidgetsToModel();
  void UpdateEnabled();
  void OnInterfaceChosen(SetupInterface i);
  void OnThroughPrinter(bool on);

  CSetupContext& m_context;
  std::unique_ptr<CPrinterConfigModel> m_model;
  std::unique_ptr<COposControlHosts> m_hosts;
  bool m_filling = false;  // widgets are being set from the model: no feedback

  QLineEdit* m_deviceName = nullptr;
  QLineEdit* m_ldn = nullptr;
  QRadioButton* m_serial = nullptr;
  QRadioButton* m_parallel = nullptr;
  QRadioButton* m_usb = nullptr;
  QRadioButton* m_ethernet = nullptr;
  QCheckBox* m_bluetooth = nullptr;
  QCheckBox* m_wireless = nullptr;
  QLabel* m_portLabel = nullptr;
  QComboBox* m_port = nullptr;
  QLineEdit* m_ip = nullptr;
  QLineEdit* m_tcpPort = nullptr;
  QComboBox* m_baud = nullptr;
  QComboBox* m_bitLength = nullptr;
  QComboBox* m_parity = nullptr;
  QComboBox* m_stop = nullptr;
  QComboBox* m_flow = nullptr;
  QLineEdit* m_inputBuf = nullptr;
  QLineEdit* m_outputBuf = nullptr;
  QCheckBox* m_log = nullptr;
  QCheckBox* m_binary = nullptr;
  QCheckBox* m_through = nullptr;
  QComboBox* m_tower = nullptr;
  QPushButton* m_checkHealth = nullptr;
  QPushButton* m_advanced = nullptr;
  QPushButton* m_ok = nullptr;
};

}  // namespace krv::setup
