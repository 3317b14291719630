// DevSetupDlg.cpp — the main window.
#include "setup/gui/DevSetupDlg.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "setup/gui/ConfigCashDlg.h"
#include "setup/gui/ConfigPrinterDlg.h"
#include "setup/gui/DialogKit.h"
#include "setup/gui/OposControlHost.h"
#include "setup/gui/PortRangeDlg.h"
#include "setup/gui/QtPrompt.h"
#include "setup/gui/SelectConnectPrinterDlg.h"
#include "setup/gui/SelectDevice.h"
#include "setup/gui/SetupContext.h"
#include "setup/model/DeviceTest.h"

namespace krv::setup {

namespace {

constexpr int kRoleCode = Qt::UserRole;       // class code of a class or device node
constexpr int kRoleLevel = Qt::UserRole + 1;  // 0 root, 1 class, 2 device


}  // namespace

// Builds the widgets and layout, creates the control hosts and connects the signals. It then sets
// the button states from the access rights and fills the tree. RefillTree's final
// OnSelectionChanged gives Modify and CheckHealth their starting state from whatever is current
// after the fill.
CDEVSETUPDlg::CDEVSETUPDlg(CSetupContext& context, QWidget* parent) : QDialog(parent), m_context(context) {
  setObjectName(DialogName(kIdMainDialog));
  setWindowTitle(ToQ(context.VersionDescription()));
  QFont f(QStringLiteral("Arial"));
  f.setPointSize(9);
  setFont(f);

  auto* treeBox = new QGroupBox(QStringLiteral("Registered Device List"));
  auto* treeLayout = new QVBoxLayout(treeBox);
  m_tree = WithId(new QTreeWidget, kIdDeviceTree);
  m_tree->setHeaderHidden(true);
  m_tree->setColumnCount(1);
  treeLayout->addWidget(m_tree);

  m_description = WithId(new QPlainTextEdit, kIdDescription);
  m_description->setReadOnly(true);
  m_description->setMinimumHeight(110);

  m_add = MakeButton(kIdAddDevice, QStringLiteral("Add Device(&D)"));
  m_addDrawer = MakeButton(kIdAddCashDrawer, QStringLiteral("Add CashDrawer(&C)"));
  m_remove = MakeButton(kIdRemoveDevice, QStringLiteral("Remove Device(&R)"));
  m_modify = MakeButton(kIdModifyDevice, QStringLiteral("Modify Device(&M)"));
  m_checkHealth = MakeButton(kIdCheckHealth, QStringLiteral("CheckHealth(&H)"));
  m_portRange = MakeButton(kIdPortRange, QStringLiteral("Port Range(&A)"));
  m_nvImage = MakeButton(kIdNvImage, QStringLiteral("NV Image(&N)"));
  m_exit = MakeButton(kIdExit, QStringLiteral("Exit(&X)"));
  // The NV Image button gets its id and a place in the button column, but it is disabled and
  // hidden, so it can never be clicked.
  m_nvImage->setEnabled(false);
  m_nvImage->hide();

  auto* buttons = new QVBoxLayout;
  for (QPushButton* b : {m_add, m_addDrawer, m_remove, m_modify, m_checkHealth, m_portRange, m_nvImage}) {
    b->setMinimumWidth(150);
    buttons->addWidget(b);
  }
  buttons->addStretch(1);
  buttons->addWidget(m_exit);

  auto* top = new QHBoxLayout;
  auto* left = new QVBoxLayout;
  left->addWidget(treeBox, 1);
  left->addWidget(m_description);
  top->addLayout(left, 1);
  top->addLayout(buttons);

  m_readOnlyNote = new QLabel;
  m_readOnlyNote->setObjectName(QStringLiteral("readOnlyNote"));
  m_readOnlyNote->setWordWrap(true);
  m_readOnlyNote->setStyleSheet(QStringLiteral("color: #a00000;"));

  auto* outer = new QVBoxLayout(this);
  outer->addLayout(top, 1);
  outer->addWidget(m_readOnlyNote);

  // The window owns the control hosts for its whole life; OnCheckHealth hands their Controls() to
  // the device test.
  m_hosts = std::make_unique<COposControlHosts>(this, true, true, true, true);

  connect(m_add, &QPushButton::clicked, this, &CDEVSETUPDlg::OnAddDevice);
  connect(m_addDrawer, &QPushButton::clicked, this, &CDEVSETUPDlg::OnAddCashDrawer);
  connect(m_remove, &QPushButton::clicked, this, &CDEVSETUPDlg::OnRemoveDevice);
  connect(m_modify, &QPushButton::clicked, this, &CDEVSETUPDlg::OnModifyDevice);
  connect(m_checkHealth, &QPushButton::clicked, this, &CDEVSETUPDlg::OnCheckHealth);
  connect(m_portRange, &QPushButton::clicked, this, &CDEVSETUPDlg::OnPortRange);
  connect(m_exit, &QPushButton::clicked, this, &QDialog::accept);
  connect(m_tree, &QTreeWidget::currentItemChanged, this, [this] { OnSelectionChanged(); });
  // A double click opens the modify dialog only when Modify is enabled, which OnSelectionChanged
  // ties to SelectedDevice finding a device node.
  connect(m_tree, &QTreeWidget::itemDoubleClicked, this, [this] {
    if (m_modify->isEnabled()) OnModifyDevice();
  });

  // No node is current yet, so both start disabled until OnSelectionChanged sees a device
  // selected.
  m_modify->setEnabled(false);
  m_checkHealth->setEnabled(false);
  // With FindAvailablePort only present ports are offered: there is no range to set.
  m_portRange->setVisible(!context.FindAvailablePort());
  ApplyAccess();
  resize(660, 430);
  // Without a version description the window stays empty, as the installation is incomplete.
  if (!context.VersionDescription().empty()) RefillTree();
}

CDEVSETUPDlg::~CDEVSETUPDlg() = default;

// Enables or disables Add Device, Add CashDrawer, Remove Device and Port Range together from
// ReadOnly(). In read-only mode the note names the reason and the group, using "pos" when the
// access record's group is empty.
void CDEVSETUPDlg::ApplyAccess() {
  const bool ro = m_context.ReadOnly();
  for (QPushButton* b : {m_add, m_addDrawer, m_remove, m_portRange}) b->setEnabled(!ro);
  if (ro) {
    const StoreAccess& a = m_context.Access();
    const std::string group = a.group.empty() ? "pos" : a.group;
    m_readOnlyNote->setText(QStringLiteral("Read only: %1 Devices can be viewed and tested; to add, change or remove "
                                           "them, ask an administrator to add you to the group \"%2\".")
                                .arg(ToQ(a.reason), ToQ(group)));
  }
  m_readOnlyNote->setVisible(ro);
}

// The current selection is captured before clear() because clearing destroys every item. Each
// class node carries its code and level 1, each device node the same code and level 2, and the
// root level 0 only. A device matching the saved code and key is made current again. Otherwise
// OnSelectionChanged is called directly so the description and buttons match an empty selection.
void CDEVSETUPDlg::RefillTree() {
  std::optional<Selection> keep = SelectedDevice();
  m_tree->clear();
  m_description->clear();
  auto* root = new QTreeWidgetItem(m_tree, QStringList(QStringLiteral("Device")));
  root->setData(0, kRoleLevel, 0);
  QTreeWidgetItem* reselect = nullptr;
  for (const ClassNode& node : m_context.Store().Tree()) {
    auto* cls = new QTreeWidgetItem(root, QStringList(ToQ(node.caption)));
    cls->setData(0, kRoleCode, static_cast<int>(node.code));
    cls->setData(0, kRoleLevel, 1);
    for (const std::string& key : node.devices) {
      auto* dev = new QTreeWidgetItem(cls, QStringList(ToQ(key)));
      dev->setData(0, kRoleCode, static_cast<int>(node.code));
      dev->setData(0, kRoleLevel, 2);
      if (keep && keep->code == node.code && keep->key == dev->text(0)) reselect = dev;
    }
  }
  m_tree->expandAll();
  if (reselect) {
    m_tree->setCurrentItem(reselect);
  } else {
    OnSelectionChanged();
  }
}

// Walks every item in tree order and makes the first level-2 node with the same class code and
// exact caption current. It returns false without touching the current item when none matches.
bool CDEVSETUPDlg::SelectDevice(DeviceCode code, const QString& key) {
  QTreeWidgetItemIterator it(m_tree);
  for (; *it; ++it) {
    QTreeWidgetItem* item = *it;
    if (item->data(0, kRoleLevel).toInt() == 2 && item->data(0, kRoleCode).toInt() == static_cast<int>(code) &&
        item->text(0) == key) {
      m_tree->setCurrentItem(item);
      return true;
    }
  }
  return false;
}

// Returns nullopt for no current item, a root or class node, or an item without a parent. It also
// returns nullopt when the store no longer reports the key as belonging to the system, so Modify,
// CheckHealth and Remove then ignore the node. The parent caption is kept for the device test.
std::optional<CDEVSETUPDlg::Selection> CDEVSETUPDlg::SelectedDevice() const {
  QTreeWidgetItem* item = m_tree->currentItem();
  if (!item || item->data(0, kRoleLevel).toInt() != 2 || !item->parent()) return std::nullopt;
  Selection s{static_cast<DeviceCode>(item->data(0, kRoleCode).toInt()), item->text(0), item->parent()->text(0)};
  if (!m_context.Store().BelongsToSystem(s.code, FromQ(s.key))) return std::nullopt;
  return s;
}

void CDEVSETUPDlg::OnSelectionChanged() {
  std::optional<Selection> sel = SelectedDevice();
  if (sel) {
    m_description->setPlainText(ToQText(m_context.Store().DescriptionText(sel->code, FromQ(sel->key))));
    // Remove is enabled here only for writers; read-only users keep it disabled from ApplyAccess.
    if (!m_context.ReadOnly()) m_remove->setEnabled(true);
    m_modify->setEnabled(true);
    m_checkHealth->setEnabled(true);
  } else {
    m_description->clear();
    m_modify->setEnabled(false);
    m_checkHealth->setEnabled(false);
  }
}

// The store is re-read whether or not the configuration dialog was accepted. The new key is then
// looked up; SelectDevice simply returns false when that key was never saved.
void CDEVSETUPDlg::OnAddDevice() {
  if (m_context.ReadOnly()) return;
  CSelectDevice select(m_context, this);
  if (select.exec() != QDialog::Accepted) return;
  CConfigPrinterDlg config(m_context, this);
  if (config.OpenPending(select.Code(), select.Key(), select.Values())) config.exec();
  RefillTree();
  SelectDevice(select.Code(), ToQ(config.Key()));
}

void CDEVSETUPDlg::OnAddCashDrawer() {
  if (m_context.ReadOnly()) return;
  CSelectConnectPrinterDlg select(m_context, this);
  // When Fill() reports no printer a drawer could connect to, the selection dialog is never shown.
  if (!select.Fill()) return;  // "Not Installed Printer can connect with the CashDrawer!!"
  if (select.exec() != QDialog::Accepted) return;
  CConfigCashDlg cash(m_context, this);
  if (cash.OpenNew(select.Printer())) cash.exec();
  RefillTree();
  // An empty key means no drawer was created, so no selection is attempted.
  if (!cash.Key().empty()) SelectDevice(DeviceCode::CashDrawer, ToQ(cash.Key()));
}

void CDEVSETUPDlg::OnRemoveDevice() {
  std::optional<Selection> sel = SelectedDevice();
  if (!sel || m_context.ReadOnly()) return;
  // The store receives the prompt and can use it for messages. RefillTree then finds the key gone,
  // and OnSelectionChanged clears the description and disables Modify and CheckHealth.
  m_context.Store().RemoveDevice(sel->code, FromQ(sel->key), m_context.Prompt());
  RefillTree();
}

void CDEVSETUPDlg::OnModifyDevice() {
  std::optional<Selection> sel = SelectedDevice();
  if (!sel) return;
  // Cash drawers are opened by key alone in their own dialog; every other class goes to the
  // printer dialog with its class code.
  if (sel->code == DeviceCode::CashDrawer) {
    CConfigCashDlg cash(m_context, this);
    if (cash.OpenExisting(FromQ(sel->key))) cash.exec();
  } else {
    CConfigPrinterDlg config(m_context, this);
    if (config.OpenExisting(sel->code, FromQ(sel->key))) config.exec();
  }
  // The tree is refilled after either dialog so edits appear while the same device stays selected.
  RefillTree();
}

void CDEVSETUPDlg::OnCheckHealth() {
  // Only a device node is tested; the tree's root and class nodes call no control object.
  std::optional<Selection> sel = SelectedDevice();
  if (!sel) return;
  // The prompt reference points at the context's prompt, which outlives this call, so the message
  // lambda may capture it by reference.
  ISetupPrompt& prompt = m_context.Prompt();
  // The class caption and key are passed as UTF-16, and each message from the test is converted
  // back to a UTF-8 std::string for the prompt.
  RunMainWindowTest(sel->parentCaption.toStdU16String(), sel->key.toStdU16String(), m_hosts->Controls(),
                    [&prompt](const std::u16string& text) { prompt.Message(QString::fromStdU16String(text).toStdString()); });
}

void CDEVSETUPDlg::OnPortRange() {
  if (m_context.ReadOnly()) return;
  CPortRangeDlg range(m_context, this);
  // The range dialog's result is not used and the tree is not refilled, since device entries are
  // not changed here.
  range.exec();
}

}  // namespace krv::setup
