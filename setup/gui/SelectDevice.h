// SelectDevice.h — "Select Device Model " (dialog 148): the category combo, the models of its
// catalogue and "Next", which prepares the new device's values for the configuration dialog.
//
// Threading: GUI thread only.
#pragma once

#include <QDialog>

#include "setup/model/DeviceStore.h"

class QComboBox;
class QListWidget;

namespace krv::setup {

class CSetupContext;

class CSelectDevice : public QDialog {
  Q_OBJECT
 public:
  explicit CSelectDevice(CSetupContext& context, QWidget* parent = nullptr);

  // After Accepted: the chosen class, the key the device gets and its values.
  DeviceCode Code() const { return m_code; }
  const std::string& Key() const { return m_key; }
  const KeyValues& Values() const { return m_values; }

  // Chooses a category and a model as the user would (tests, screenshots).
  bool Choose(DeviceCode code, const QString& model);

 public slots:
  void OnNext();

 private:
  void FillModels();

  CSetupContext& m_context;
  QComboBox* m_category = nullptr;
  QListWidget* m_models = nullptr;
  DeviceCode m_code = DeviceCode::POSPrinter;
  std::string m_key;
  KeyValues m_values;
};

}  // namespace krv::setup
