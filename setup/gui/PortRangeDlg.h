// PortRangeDlg.h — "Port Range" (dialog 143): the highest COM and LPT numbers the port lists
// offer, kept in setup.inf [Description] COMRange and LPTRange.
//
// Threading: GUI thread only.
#pragma once

#include <QDialog>

class QSpinBox;

namespace krv::setup {

class CSetupContext;

class CPortRangeDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CPortRangeDlg(CSetupContext& context, QWidget* parent = nullptr);

 public slots:
  void OnDefault();
  void OnOk();

 private:
  CSetupContext& m_context;
  QSpinBox* m_com = nullptr;  // edit 1010 with its up-down control 1023
  QSpinBox* m_lpt = nullptr;  // edit 1011 with its up-down control 1024
};

}  // namespace krv::setup
