// DevSetupDlg.h — the setup program's main window (dialog 102): the registered devices in a
// tree, their description, and the buttons that add, modify, remove and test them.
//
// Button states: "Modify Device(M)" and "CheckHealth(H)" are enabled only while a device node
// is selected; "Remove Device(R)" is enabled by selecting a device and does nothing elsewhere.
// A user who may not write the store sees every writing button disabled and a note with the
// reason and the group that may write it; testing stays possible.
//
// Threading: GUI thread only; the device test runs the control objects on it (the GUI thread's
// apartment) and blocks in the service's interactive dialog.
#pragma once

#include <memory>
#include <optional>

#include <QDialog>

#include "setup/model/SetupTypes.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace krv::setup {

class COposControlHosts;
class CSetupContext;

// Button and control ids of the main window.
enum MainWindowId {
  kIdMainDialog = 102,
  kIdAddDevice = 1009,
  kIdAddCashDrawer = 1000,
  kIdRemoveDevice = 1001,
  kIdModifyDevice = 1002,
  kIdDeviceTree = 1003,
  kIdCheckHealth = 1004,
  kIdPortRange = 1005,
  kIdNvImage = 1006,
  kIdExit = 1007,
  kIdDescription = 1008,
};

class CDEVSETUPDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CDEVSETUPDlg(CSetupContext& context, QWidget* parent = nullptr);
  ~CDEVSETUPDlg() override;

  // Fills the tree again from the store (keeps the selected device when it is still there).
  void RefillTree();
  // Selects a device node (tests, screenshots); false when it is not in the tree.
  bool SelectDevice(DeviceCode code, const QString& key);
  COposControlHosts& Hosts() { return *m_hosts; }

 public slots:
  void OnAddDevice();
  void OnAddCashDrawer();
  void OnRemoveDevice();
  void OnModifyDevice();
  void OnCheckHealth();
  void OnPortRange();

 private:
  struct Selection {
    DeviceCode code;
    QString key;
    QString parentCaption;
  };
  // The selected device node whose key still belongs to the system; nullopt otherwise.
  std::optional<Selection> SelectedDevice() const;
  void OnSelectionChanged();
  void ApplyAccess();

  CSetupContext& m_context;
  std::unique_ptr<COposControlHosts> m_hosts;
  QTreeWidget* m_tree = nullptr;
  QPlainTextEdit* m_description = nullptr;
  QLabel* m_readOnlyNote = nullptr;
  QPushButton* m_add = nullptr;
  QPushButton* m_addDrawer = nullptr;
  QPushButton* m_remove = nullptr;
  QPushButton* m_modify = nullptr;
  QPushButton* m_checkHealth = nullptr;
  QPushButton* m_portRange = nullptr;
  QPushButton* m_nvImage = nullptr;
  QPushButton* m_exit = nullptr;
};

}  // namespace krv::setup
