// SelectConnectPrinterDlg.h — the printer a new cash drawer hangs on (dialog 138).
//
// Threading: GUI thread only.
#pragma once

#include <string>

#include <QDialog>

class QListWidget;

namespace krv::setup {

class CSetupContext;

class CSelectConnectPrinterDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CSelectConnectPrinterDlg(CSetupContext& context, QWidget* parent = nullptr);

  // Lists the printers a drawer may hang on. False, after "Not Installed Printer can connect
  // with the CashDrawer!!", when there is none: the dialog is not shown.
  bool Fill();
  // After Accepted: the chosen printer's key.
  const std::string& Printer() const { return m_printer; }
  bool Choose(const QString& printer);

 private:
  void OnOk();

  CSetupContext& m_context;
  QListWidget* m_list = nullptr;
  std::string m_printer;
};

}  // namespace krv::setup
