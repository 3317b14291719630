// ConfigPrinterAdvDlg.h — "Advanced Setting" of a receipt printer (dialog 149), a view over the
// configuration model's CPrinterAdvancedModel. "&Save" keeps the values in the model (the
// configuration dialog's OK writes them); "&Cancel" restores what the model held before.
//
// Threading: GUI thread only.
#pragma once

#include <QDialog>

#include "setup/model/PrinterAdvancedModel.h"

class QComboBox;
class QLineEdit;
class QSpinBox;

namespace krv::setup {

class CSetupContext;

class CConfigPrinterAdvDlg : public QDialog {
  Q_OBJECT
 public:
  CConfigPrinterAdvDlg(CPrinterAdvancedModel& model, CSetupContext& context, QWidget* parent = nullptr);

 public slots:
  void OnSave();
  void reject() override;

 private:
  void ModelToWidgets();
  void WidgetsToModel();

  CPrinterAdvancedModel& m_model;
  CPrinterAdvancedModel m_before;
  CSetupContext& m_context;
  QComboBox* m_font = nullptr;
  QComboBox* m_charset = nullptr;
  QComboBox* m_thai = nullptr;
  QComboBox* m_international = nullptr;
  QComboBox* m_leftMargin = nullptr;
  QComboBox* m_charSpace = nullptr;
  QComboBox* m_image = nullptr;
  QSpinBox* m_brightness = nullptr;
  QSpinBox* m_threshold = nullptr;
  QLineEdit* m_feedCut = nullptr;
};

}  // namespace krv::setup
