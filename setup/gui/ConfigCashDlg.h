// ConfigCashDlg.h — the cash drawer dialog (dialog 133), a view over CCashDrawerConfigModel.
//
// Editing any field enables "&Apply" (a new drawer starts with it enabled, so OK creates it);
// OK and Apply save through the model, which shows the outcome; OK closes whatever it was.
// "Check &Health" saves quietly and tests the drawer through the hosted CashDrawer control
// object. For a user who may not write the store, OK only closes and Apply and Check &Health
// are disabled.
//
// Threading: GUI thread only.
#pragma once

#include <memory>
#include <string>

#include <QDialog>

#include "setup/model/CashDrawerConfigModel.h"

class QLineEdit;
class QPushButton;
class QRadioButton;

namespace krv::setup {

class COposControlHosts;
class CSetupContext;

class CConfigCashDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CConfigCashDlg(CSetupContext& context, QWidget* parent = nullptr);
  ~CConfigCashDlg() override;

  bool OpenNew(const std::string& printer);
  bool OpenExisting(const std::string& key);

  CCashDrawerConfigModel& Model() { return *m_model; }
  // The drawer's key; empty until a new drawer has been saved.
  const std::string& Key() const { return m_model->Key(); }
  COposControlHosts& Hosts() { return *m_hosts; }

 public slots:
  void OnOk();
  void OnApply();
  void OnCheckHealth();

 private:
  void ModelToWidgets();
  void WidgetsToModel();
  void UpdateEnabled();
  void OnEdited();

  CSetupContext& m_context;
  std::unique_ptr<CCashDrawerConfigModel> m_model;
  std::unique_ptr<COposControlHosts> m_hosts;
  bool m_filling = false;
  QLineEdit* m_printer = nullptr;
  QLineEdit* m_drawer = nullptr;
  QLineEdit* m_ldn = nullptr;
  QRadioButton* m_pin2 = nullptr;
  QRadioButton* m_pin5 = nullptr;
  QRadioButton* m_low = nullptr;
  QRadioButton* m_high = nullptr;
  QLineEdit* m_pulseOn = nullptr;
  QLineEdit* m_pulseOff = nullptr;
  QPushButton* m_checkHealth = nullptr;
  QPushButton* m_apply = nullptr;
};

}  // namespace krv::setup
