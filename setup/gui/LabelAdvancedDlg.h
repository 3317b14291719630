// LabelAdvancedDlg.h — a label printer's media settings (dialog 152), a view over the
// configuration model's CLabelAdvancedModel. "Paper Length :" follows the media type and
// "Cutting Period :" the operation mode, as the model says; "&Default" reloads the model INF's
// values; "&OK" keeps the values in the model (the configuration dialog's OK writes them).
//
// Threading: GUI thread only.
#pragma once

#include <QDialog>

#include "setup/model/LabelAdvancedModel.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QSpinBox;

namespace krv::setup {

class CSetupContext;

class CLabelAdvancedDlg : public QDialog {
  Q_OBJECT
 public:
  CLabelAdvancedDlg(CLabelAdvancedModel& model, CSetupContext& context, QWidget* parent = nullptr);

 public slots:
  void OnOk();
  void OnDefault();
  void reject() override;

 private:
  void ModelToWidgets();
  void WidgetsToModel();
  void UpdateEnabled();

  CLabelAdvancedModel& m_model;
  CLabelAdvancedModel m_before;
  CSetupContext& m_context;
  bool m_filling = false;
  QComboBox* m_printMode = nullptr;
  QComboBox* m_mediaType = nullptr;
  QComboBox* m_operationMode = nullptr;
  QComboBox* m_orientation = nullptr;
  QComboBox* m_language = nullptr;
  QSpinBox* m_speed = nullptr;
  QSpinBox* m_density = nullptr;
  QSpinBox* m_hri = nullptr;
  QSpinBox* m_tearOff = nullptr;
  QSpinBox* m_offset = nullptr;
  QSpinBox* m_cutPeriod = nullptr;
  QLabel* m_speedRange = nullptr;
  QLabel* m_densityRange = nullptr;
  QLineEdit* m_width = nullptr;
  QLineEdit* m_length = nullptr;
  QLineEdit* m_left = nullptr;
  QLineEdit* m_top = nullptr;
  QCheckBox* m_rightToLeft = nullptr;
};

}  // namespace krv::setup
