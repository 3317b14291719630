// The setup window driven through its controls (Qt Test, offscreen): adding, modifying and
// removing devices of every class, the enabled states, the read-only mode, the device test
// against the virtual printer with the service's interactive dialog, and the display helper
// started through QProcess.
#include <filesystem>
#include <fstream>
#include <memory>

#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QPushButton>
#include <QSpinBox>
#include <QTreeWidget>
#include <QProcess>
#include <QtTest>

#include "SetupGuiFixture.h"
#include "platform/ApartmentDialog.h"
#include "platform/Bstr.h"
#include "platform/Profile.h"
#include "setup/gui/ConfigCashDlg.h"
#include "setup/gui/ConfigPrinterDlg.h"
#include "setup/gui/DevSetupDlg.h"
#include "setup/gui/LabelAdvancedDlg.h"
#include "setup/gui/PortRangeDlg.h"
#include "setup/model/PortScan.h"
#include "setup/gui/OposControlHost.h"
#include "setup/gui/QtApartmentPump.h"
#include "setup/gui/QtDialogProvider.h"
#include "setup/gui/QtPrompt.h"
#include "setup/gui/SelectConnectPrinterDlg.h"
#include "setup/gui/SelectDevice.h"
#include "setup/gui/SetupContext.h"
#include "tools/vprinter/VirtualPrinter.h"

using namespace krv::setup;
using krvtest::Choose;
using krvtest::Control;
using krvtest::Press;
using krvtest::Snapshot;
using krvtest::Type;
using krvtest::WhenShown;

namespace fs = std::filesystem;

namespace {

// Upper bound for every wait here; tests that pass normally finish far sooner.
constexpr int kGenerousMs = 30000;

bool Contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Used only as failure text, so a failed check shows every message the prompt received.
std::string Joined(const std::vector<std::string>& list) {
  std::string s;
  for (const auto& l : list) s += "[" + l + "] ";
  return s;
}

// A context over the fixture root with a scripted prompt (answers default to Yes/OK).
struct Env {
  // The context takes ownership of the prompt; the raw pointer stays valid while the context
  // lives, and must be declared first so it exists when the context is built.
  CScriptedPrompt* prompt = new CScriptedPrompt(true);
  std::unique_ptr<CSetupContext> context{new CSetupContext(std::unique_ptr<ISetupPrompt>(prompt))};
  krv::Registry reg = krv::Registry::Default();
};

// Removes a device key and its alias value, whatever a test left behind.
void Forget(const std::string& cls, const std::string& key, const std::string& alias = {}) {
  krv::Registry reg = krv::Registry::Default();
  reg.DeleteKey(krvtest::DeviceKey(cls, key));
  if (!alias.empty()) reg.DeleteValue(krvtest::ClassKey(cls), krv::Utf8ToU16(alias));
}

// A network receipt printer on the virtual printer, made through the model.
std::string AddNetworkPrinter(CSetupContext& ctx, uint16_t port) {
  std::string key;
  KeyValues values;
  if (!ctx.Store().BuildNewDevice(DeviceCode::POSPrinter, "RCP-T1", ctx.Ports(), &key, &values)) return {};
  CPrinterConfigModel m(ctx.Store(), ctx.Ports(), ctx.Prompt());
  if (!m.OpenPending(DeviceCode::POSPrinter, key, values)) return {};
  m.SelectInterface(SetupInterface::Ethernet);
  m.SetAddress("127.0.0.1:" + std::to_string(port));
  return m.Save(true) == SetupResult::Done ? key : std::string();
}

}  // namespace

// All tests share one fixture root and store, so each one removes the devices it creates; the pump
// and dialog provider are made once for the whole run.
class SetupWindowTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void cleanupTestCase();

  void addModifyRemovePrinterThroughTheMainWindow();
  void addModifyRemoveEveryClassThroughTheDialogs();
  void dialogsWriteWhatTheCommandLineWrites();
  void mainWindowButtonStatesFollowTheSelection();
  void interfaceButtonsFollowPortTypeN();
  void labelDialogFollowsMediaAndOperationMode();
  void towerDisplayRelaysThroughAPrinter();
  void portRangeDefaultWritesTenAndTwo();
  void readOnlyStoreDisablesEveryWritingButton();
  void deviceTestFromTheMainWindowShowsTheServiceDialog();
  void deviceTestFromThePrinterAndDrawerDialogs();
  void displayHelperRunsOnlyFromTheInstallDirectory();

 private:
  // The dialog provider keeps a pointer to this pump, so the provider is cleared before the pump
  // is destroyed.
  std::unique_ptr<CQtApartmentPump> m_pump;
};

// The first SetupRoot call builds the root and sets OPOS_ROOT; the fake port roots are set before
// any context exists, so port scans find no devices.
void SetupWindowTest::initTestCase() {
  QVERIFY(!krvtest::SetupRoot().empty());
  // No real ports: an empty sysfs and /dev.
  const std::string fake = krvtest::SetupRoot() + "/fake";
  fs::create_directories(fake + "/sys");
  fs::create_directories(fake + "/dev");
  setenv("KRV_SYSFS_ROOT", (fake + "/sys").c_str(), 1);
  setenv("KRV_DEV_ROOT", (fake + "/dev").c_str(), 1);
  m_pump = std::make_unique<CQtApartmentPump>();
  // From here on, service dialogs are shown as Qt dialogs pumped by the GUI thread.
  krv::SetDialogProvider(std::make_shared<CQtDialogProvider>(m_pump.get()));
}

void SetupWindowTest::cleanupTestCase() {
  // Reverse order of initTestCase: the provider goes first because it refers to the pump.
  krv::SetDialogProvider(nullptr);
  m_pump.reset();
}

void SetupWindowTest::addModifyRemovePrinterThroughTheMainWindow() {
  Env env;
  Forget("POSPrinter", "RCP-T1", "FrontDesk");
  CDEVSETUPDlg window(*env.context);
  window.show();

  bool selected = false, configured = false;
  // Both watchers are registered before Add is pressed; they run inside the nested modal loops
  // that Press(&window, kIdAddDevice) enters, dialog148 for model selection and then dialog132 for
  // configuration.
  WhenShown(QStringLiteral("dialog148"), [&](QDialog* dlg) {
    // "Next" without a model says so and stays.
    Press(dlg, 1047);
    QVERIFY(dlg->isVisible());
    selected = Choose(dlg, 1061, QStringLiteral("POSPrinter"));
    auto* list = dlg->findChild<QListWidget*>(QStringLiteral("id1046"));
    auto found = list->findItems(QStringLiteral("RCP-T1"), Qt::MatchExactly);
    selected = selected && !found.isEmpty();
    if (selected) list->setCurrentItem(found.first());
    Press(dlg, 1047);
  });
  WhenShown(QStringLiteral("dialog132"), [&](QDialog* dlg) {
    configured = Press(dlg, 1050) && Type(dlg, 1053, QStringLiteral("192.168.1.50")) &&
                 Type(dlg, 1054, QStringLiteral("9100")) && Type(dlg, 1018, QStringLiteral("FrontDesk"));
    // If saving fails, the dialog stays up; rejecting it ends its modal loop so Press on the
    // window can return and the flags are checked.
    Press(dlg, 1);
    if (dlg->isVisible()) dlg->reject();  // the save failed: do not hang
  });
  // Returns only after both modal dialogs have closed, so selected and configured are already set.
  QVERIFY(Press(&window, kIdAddDevice));
  QVERIFY(selected);
  QVERIFY(configured);
  QVERIFY2(Contains(env.prompt->Messages(), "Select Device Model!"), Joined(env.prompt->Messages()).c_str());
  QVERIFY2(Contains(env.prompt->Messages(), "Installed Success!"), Joined(env.prompt->Messages()).c_str());

  auto values = Snapshot(env.reg, "POSPrinter", "RCP-T1");
  QCOMPARE(values["port"], std::string("sz:Ethernet"));
  QCOMPARE(values["tcpip"], std::string("sz:192.168.1.50"));
  QCOMPARE(values["tcpport"], std::string("dword:9100"));
  QCOMPARE(values["ldn"], std::string("sz:FrontDesk"));
  QCOMPARE(values["inf"], std::string("sz:<inst>/RCP-T1.inf"));
  // The alias is stored as a value named after itself on the class key, whose data is the device
  // key.
  QCOMPARE(env.reg.GetString(krvtest::ClassKey("POSPrinter"), u"FrontDesk").value_or(u""), std::u16string(u"RCP-T1"));
  // The new device is selected in the refilled tree.
  auto* tree = Control<QTreeWidget>(&window, kIdDeviceTree);
  QVERIFY(tree->currentItem() && tree->currentItem()->text(0) == QStringLiteral("RCP-T1"));
  QVERIFY(Control<QPushButton>(&window, kIdModifyDevice)->isEnabled());

  // Modify: Output Buffer "0" is refused and nothing is written; 2048 is saved.
  env.prompt->Clear();
  bool refused = false;
  WhenShown(QStringLiteral("dialog132"), [&](QDialog* dlg) {
    Type(dlg, 1021, QStringLiteral("0"));
    Press(dlg, 1);
    // The dialog still being visible after OK with "0" shows the save was refused.
    refused = dlg->isVisible();
    Type(dlg, 1021, QStringLiteral("2048"));
    Press(dlg, 1);
    if (dlg->isVisible()) dlg->reject();
  });
  QVERIFY(Press(&window, kIdModifyDevice));
  QVERIFY(refused);
  QVERIFY2(Contains(env.prompt->Messages(), "Output Buffer Value Error!"), Joined(env.prompt->Messages()).c_str());
  QCOMPARE(Snapshot(env.reg, "POSPrinter", "RCP-T1")["outputbuf"], std::string("sz:2048"));

  // Remove, after the question.
  env.prompt->Clear();
  QVERIFY(Press(&window, kIdRemoveDevice));
  // The scripted prompt answers Yes by default, so the delete goes ahead after this question.
  QVERIFY(Contains(env.prompt->Questions(), "Are you sure you want to delete all setting information about RCP-T1?"));
  QVERIFY(!env.reg.KeyExists(krvtest::DeviceKey("POSPrinter", "RCP-T1")));
  QVERIFY(!env.reg.GetString(krvtest::ClassKey("POSPrinter"), u"FrontDesk").has_value());
  // With the device gone nothing is selected, so Modify is disabled again.
  QVERIFY(!Control<QPushButton>(&window, kIdModifyDevice)->isEnabled());
}

void SetupWindowTest::addModifyRemoveEveryClassThroughTheDialogs() {
  struct Case {
    DeviceCode code;
    const char* model;
    const char* cls;
    // Returns false as soon as a control is missing or disabled, so the QVERIFY2 names the failing
    // model.
    std::function<bool(QDialog*)> configure;  // on the new device's dialog
    std::map<std::string, std::string> expect;
  };
  const std::vector<Case> cases = {
      {DeviceCode::POSPrinter, "RCP-T2", "POSPrinter",
       [](QDialog* d) { return Press(d, 1048) && Choose(d, 1009, QStringLiteral("EVEN")) && Choose(d, 1007, QStringLiteral("19200")); },
       {{"parity", "sz:2"}, {"baudrate", "sz:19200"}, {"stop", "sz:0"}, {"devicename", "sz:RCP-T2"}}},
      {DeviceCode::LineDisplay, "DSP-P1", "LineDisplay",
       [](QDialog* d) { return Press(d, 1048) && Choose(d, 1006, QStringLiteral("COM3")); },
       {{"port", "sz:COM3"}, {"deviceclass", "sz:LineDisplay"}, {"devicename", "sz:DSP-P1"}}},
      {DeviceCode::MSR, "MSR-K1", "MSR",
       [](QDialog* d) { return Choose(d, 1006, QStringLiteral("COM2")) && Press(d, 1058); },
       {{"port", "sz:COM2"}, {"deviceclass", "sz:MSR"}, {"log", "dword:1"}}},
      {DeviceCode::LabelPrinter, "LBP-K1", "POSPrinter",
       [](QDialog* d) {
         // Declared inside the lambda and set by the advanced dialog's watcher, which runs inside
         // Press(d, 1064).
         bool label = false;
         WhenShown(QStringLiteral("dialog152"), [&label](QDialog* adv) {
           label = Choose(adv, 1094, QStringLiteral("Black mark")) && Choose(adv, 1095, QStringLiteral("Cutter"));
           Press(adv, 1);
         });
         // The && order matters: label is read last, after Press(d, 1064) has opened and closed
         // the advanced dialog.
         return Press(d, 1050) && Type(d, 1053, QStringLiteral("10.0.0.7")) && Press(d, 1064) && label;
       },
       {{"port", "sz:Ethernet"}, {"tcpip", "sz:10.0.0.7"}, {"papertype", "sz:B"}, {"operationmode", "sz:C"}}},
  };
  for (const Case& c : cases) {
    // Prefix of every failure message in this loop, so a failure names its model.
    const QByteArray what = QByteArray(c.model);
    // A fresh context for each case, so no state from an earlier case is carried into the dialogs.
    Env env;
    Forget(c.cls, c.model);
    // Add: model selection, then the configuration dialog of the new device.
    CSelectDevice select(*env.context);
    select.show();
    QVERIFY2(select.Choose(c.code, QString::fromLatin1(c.model)), what);
    QVERIFY2(Press(&select, 1047), what);
    QCOMPARE(select.result(), int(QDialog::Accepted));
    QCOMPARE(select.Key(), std::string(c.model));
    {
      CConfigPrinterDlg config(*env.context);
      QVERIFY2(config.OpenPending(select.Code(), select.Key(), select.Values()), what);
      config.show();
      QVERIFY2(c.configure(&config), what);
      QVERIFY2(Press(&config, 1), what);
      // Failure text includes every prompt message, which explains why the save was refused.
      QVERIFY2(config.result() == QDialog::Accepted, (what + " " + Joined(env.prompt->Messages()).c_str()).constData());
    }
    auto values = Snapshot(env.reg, c.cls, c.model);
    // Only the listed values are compared; any other values the dialog writes are not checked
    // here.
    for (const auto& [name, data] : c.expect) QVERIFY2(values[name] == data, (what + " " + name.c_str() + " = " + values[name].c_str()).constData());

    // Modify: an alias, kept as the class key's value naming the device.
    {
      CConfigPrinterDlg config(*env.context);
      QVERIFY2(config.OpenExisting(c.code, c.model), what);
      config.show();
      // The alias is "Alias" followed by the numeric value of the device code, giving each case a
      // different alias.
      QVERIFY2(Type(&config, 1018, QStringLiteral("Alias%1").arg(static_cast<int>(c.code))), what);
      QVERIFY2(Press(&config, 1), what);
      QCOMPARE(config.result(), int(QDialog::Accepted));
    }
    const std::u16string alias = u"Alias" + krv::Utf8ToU16(std::to_string(static_cast<int>(c.code)));
    // The class key now holds the alias as a value naming the model's device key.
    QCOMPARE(env.reg.GetString(krvtest::ClassKey(c.cls), alias).value_or(u""), krv::Utf8ToU16(c.model));
    // Reopened, the dialog shows what was saved.
    {
      CConfigPrinterDlg config(*env.context);
      QVERIFY(config.OpenExisting(c.code, c.model));
      QCOMPARE(Control<QLineEdit>(&config, 1018)->text(), QString::fromStdU16String(alias));
    }

    // Remove through the main window.
    CDEVSETUPDlg window(*env.context);
    // The window is not shown; selecting the device in its tree is enough to enable Remove.
    QVERIFY2(window.SelectDevice(c.code, QString::fromLatin1(c.model)), what);
    QVERIFY(Press(&window, kIdRemoveDevice));
    QVERIFY2(!env.reg.KeyExists(krvtest::DeviceKey(c.cls, c.model)), what);
    QVERIFY2(!env.reg.GetString(krvtest::ClassKey(c.cls), alias).has_value(), what);
  }

  // The cash drawer: a printer to hang on, then the drawer dialog; Apply starts enabled.
  Env env;
  Forget("POSPrinter", "RCP-T1");
  std::string printer;
  // CreateDevice writes the printer directly and returns its key in printer, which the drawer
  // attaches to.
  QVERIFY(env.context->Store().CreateDevice(DeviceCode::POSPrinter, "RCP-T1", env.context->Ports(), *env.prompt, &printer) ==
          SetupResult::Done);
  CSelectConnectPrinterDlg select(*env.context);
  QVERIFY(select.Fill());
  QVERIFY(select.Choose(QString::fromStdString(printer)));
  QVERIFY(Press(&select, 1));
  std::string drawerKey;
  {
    CConfigCashDlg cash(*env.context);
    QVERIFY(cash.OpenNew(select.Printer()));
    cash.show();
    // The new drawer's dialog shows the printer key it hangs on.
    QCOMPARE(Control<QLineEdit>(&cash, 1036)->text(), QString::fromStdString(printer));
    QVERIFY(Control<QPushButton>(&cash, 1014)->isEnabled());
    // Stored below as ConnectorPinNo "1".
    QVERIFY(Press(&cash, 1004));  // pin 5
    QVERIFY(Type(&cash, 1012, QStringLiteral("150")));
    QVERIFY(Press(&cash, 1));
    drawerKey = cash.Key();
  }
  QVERIFY2(Contains(env.prompt->Messages(), "CashDrawer Install Success."), Joined(env.prompt->Messages()).c_str());
  QVERIFY(!drawerKey.empty());
  auto drawer = Snapshot(env.reg, "CashDrawer", drawerKey);
  QCOMPARE(drawer["posprinter"], "sz:" + printer);
  QCOMPARE(drawer["devicename"], std::string("sz:DRW-K1"));
  // Only the text after the type prefix is compared, so the check holds whether the value is
  // stored as dword or sz.
  QCOMPARE(drawer["connectorpinno"].substr(drawer["connectorpinno"].find(':') + 1), std::string("1"));
  QCOMPARE(drawer["pulseontime"].substr(drawer["pulseontime"].find(':') + 1), std::string("150"));
  // Modify: an existing drawer starts with Apply disabled; an edit enables it.
  {
    CConfigCashDlg cash(*env.context);
    QVERIFY(cash.OpenExisting(drawerKey));
    cash.show();
    // An unchanged existing drawer has nothing to apply, so Apply starts disabled.
    QVERIFY(!Control<QPushButton>(&cash, 1014)->isEnabled());
    QVERIFY(Press(&cash, 1006));  // high level
    QVERIFY(Control<QPushButton>(&cash, 1014)->isEnabled());
    QVERIFY(Press(&cash, 1014));
    // Applying writes the change and disables Apply again until the next edit.
    QVERIFY(!Control<QPushButton>(&cash, 1014)->isEnabled());
  }
  auto modified = Snapshot(env.reg, "CashDrawer", drawerKey);
  QCOMPARE(modified["openlevel"].substr(modified["openlevel"].find(':') + 1), std::string("1"));
  CDEVSETUPDlg window(*env.context);
  QVERIFY(window.SelectDevice(DeviceCode::CashDrawer, QString::fromStdString(drawerKey)));
  QVERIFY(Press(&window, kIdRemoveDevice));
  QVERIFY(!env.reg.KeyExists(krvtest::DeviceKey("CashDrawer", drawerKey)));
  // The drawer was removed through the window above; only its printer is left to clear.
  Forget("POSPrinter", printer);
}

// Runs krv-setup on the fixture root; its exit status.
int RunCli(const QStringList& args) {
  // Output is merged so a failure's warning shows stdout and stderr together.
  QProcess p;
  p.setProgram(QStringLiteral(KRV_SETUP_CLI));
  p.setArguments(args);
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start();
  // A timeout returns -1 without reading the exit code.
  if (!p.waitForFinished(kGenerousMs)) return -1;
  if (p.exitCode() != 0) qWarning("krv-setup %s: %s", qPrintable(args.join(' ')), p.readAll().constData());
  // A crash also yields -1, so only a normal exit with status 0 counts as success.
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// Each device is made through the dialogs, its values captured, then removed and made again by the
// command line; both snapshots must hold the same names and data.
void SetupWindowTest::dialogsWriteWhatTheCommandLineWrites() {
  struct Case {
    DeviceCode code;
    const char* model;
    const char* cls;
    std::function<bool(QDialog*)> configure;
    QStringList cli;  // the same device from the command line
  };
  const std::vector<Case> cases = {
      {DeviceCode::POSPrinter, "RCP-T1", "POSPrinter",
       [](QDialog* d) { return Press(d, 1050) && Type(d, 1053, QStringLiteral("192.168.1.50")); },
       {"add", "POSPrinter", "RCP-T1", "192.168.1.50"}},
      {DeviceCode::POSPrinter, "RCP-T2", "POSPrinter",
       [](QDialog* d) {
         return Press(d, 1048) && Choose(d, 1006, QStringLiteral("COM2")) && Choose(d, 1007, QStringLiteral("115200")) &&
                Choose(d, 1009, QStringLiteral("EVEN")) && Type(d, 1018, QStringLiteral("Receipt"));
       },
       {"add", "POSPrinter", "RCP-T2", "--interface", "serial", "--port", "COM2", "--baud", "115200", "--parity", "EVEN",
        "--ldn", "Receipt"}},
      {DeviceCode::LineDisplay, "DSP-P1", "LineDisplay",
       [](QDialog* d) { return Press(d, 1048) && Choose(d, 1006, QStringLiteral("COM3")); },
       {"add", "LineDisplay", "DSP-P1", "--interface", "serial", "--port", "COM3"}},
      {DeviceCode::MSR, "MSR-K1", "MSR",
       [](QDialog* d) { return Choose(d, 1006, QStringLiteral("COM2")) && Press(d, 1058); },
       {"add", "MSR", "MSR-K1", "--port", "COM2", "--log", "on"}},
      {DeviceCode::LabelPrinter, "LBP-K1", "POSPrinter",
       [](QDialog* d) {
         bool label = false;
         WhenShown(QStringLiteral("dialog152"), [&label](QDialog* adv) {
           label = Choose(adv, 1094, QStringLiteral("Black mark")) && Choose(adv, 1095, QStringLiteral("Cutter"));
           Press(adv, 1);
         });
         return Press(d, 1050) && Type(d, 1053, QStringLiteral("10.0.0.7")) && Press(d, 1064) && label;
       },
       {"add", "LabelPrinter", "LBP-K1", "10.0.0.7", "--media", "Black mark", "--operation", "Cutter"}},
  };
  for (const Case& c : cases) {
    const QByteArray what(c.model);
    Env env;
    // The "Receipt" alias is always cleared, since the RCP-T2 case sets it and every case compares
    // it.
    Forget(c.cls, c.model, "Receipt");
    CSelectDevice select(*env.context);
    QVERIFY2(select.Choose(c.code, QString::fromLatin1(c.model)) && Press(&select, 1047), what);
    {
      CConfigPrinterDlg config(*env.context);
      QVERIFY2(config.OpenPending(select.Code(), select.Key(), select.Values()), what);
      config.show();
      QVERIFY2(c.configure(&config), what);
      QVERIFY2(Press(&config, 1) && config.result() == QDialog::Accepted, what);
    }
    const auto fromWindow = Snapshot(env.reg, c.cls, c.model);
    const auto aliasFromWindow = env.reg.GetString(krvtest::ClassKey(c.cls), u"Receipt");
    Forget(c.cls, c.model, "Receipt");
    // --yes is appended to every case so the command never waits for an answer.
    QVERIFY2(RunCli(c.cli + QStringList{"--yes"}) == 0, what);
    const auto fromCli = Snapshot(env.reg, c.cls, c.model);
    QVERIFY2(!fromCli.empty(), what);
    for (const auto& [name, data] : fromWindow) {
      auto it = fromCli.find(name);
      QVERIFY2(it != fromCli.end() && it->second == data,
               (what + " " + name.c_str() + ": window " + data.c_str() + ", krv-setup " +
                (it == fromCli.end() ? "missing" : it->second.c_str())).constData());
    }
    // Every window value was found above; equal sizes also rule out extra values written by the
    // command line.
    QCOMPARE(fromCli.size(), fromWindow.size());
    // Compares the optionals, so cases without an alias pass when both are empty.
    QCOMPARE(env.reg.GetString(krvtest::ClassKey(c.cls), u"Receipt"), aliasFromWindow);
    Forget(c.cls, c.model, "Receipt");
  }

  // A cash drawer on a printer.
  Env env;
  Forget("POSPrinter", "RCP-T1");
  std::string printer;
  QVERIFY(env.context->Store().CreateDevice(DeviceCode::POSPrinter, "RCP-T1", env.context->Ports(), *env.prompt, &printer) ==
          SetupResult::Done);
  std::string drawerKey;
  {
    CConfigCashDlg cash(*env.context);
    QVERIFY(cash.OpenNew(printer));
    cash.show();
    // Pin 5 and high level, the same choices as the command line's --pin 5 --level high.
    QVERIFY(Press(&cash, 1004) && Press(&cash, 1006) && Type(&cash, 1012, QStringLiteral("200")));
    QVERIFY(Press(&cash, 1));
    drawerKey = cash.Key();
  }
  const auto fromWindow = Snapshot(env.reg, "CashDrawer", drawerKey);
  Forget("CashDrawer", drawerKey);
  // Returns 0 on success; the snapshot below is read under the window's drawer key, so the command
  // line must choose that same key for the comparison to match.
  QCOMPARE(RunCli({"add-drawer", QString::fromStdString(printer), "--pin", "5", "--level", "high", "--pulse-on", "200", "--yes"}), 0);
  QCOMPARE(Snapshot(env.reg, "CashDrawer", drawerKey), fromWindow);
  Forget("CashDrawer", drawerKey);
  Forget("POSPrinter", printer);
}

void SetupWindowTest::mainWindowButtonStatesFollowTheSelection() {
  Env env;
  Forget("LineDisplay", "DSP-P1");
  std::string key;
  QVERIFY(env.context->Store().CreateDevice(DeviceCode::LineDisplay, "DSP-P1", env.context->Ports(), *env.prompt, &key) ==
          SetupResult::Done);
  CDEVSETUPDlg window(*env.context);
  window.show();
  auto* modify = Control<QPushButton>(&window, kIdModifyDevice);
  auto* health = Control<QPushButton>(&window, kIdCheckHealth);
  auto* nv = Control<QPushButton>(&window, kIdNvImage);
  QVERIFY(!modify->isEnabled());
  QVERIFY(!health->isEnabled());
  // The NV image button is both hidden and disabled for this store.
  QVERIFY(!nv->isVisible() && !nv->isEnabled());
  QVERIFY(Control<QPushButton>(&window, kIdPortRange)->isVisible());
  auto* tree = Control<QTreeWidget>(&window, kIdDeviceTree);
  QTreeWidgetItem* root = tree->topLevelItem(0);
  QCOMPARE(root->text(0), QStringLiteral("Device"));
  QStringList classes;
  for (int i = 0; i < root->childCount(); ++i) classes << root->child(i)->text(0);
  // The class nodes appear in this fixed order under the "Device" root.
  QCOMPARE(classes, (QStringList{"POS Printer", "Cash Drawer", "Display", "MSR", "Label Printer"}));

  QVERIFY(window.SelectDevice(DeviceCode::LineDisplay, QString::fromStdString(key)));
  QVERIFY(modify->isEnabled() && health->isEnabled());
  auto* desc = Control<QPlainTextEdit>(&window, kIdDescription);
  QVERIFY2(desc->toPlainText().contains(QStringLiteral("- Display -")), qPrintable(desc->toPlainText()));
  QVERIFY(desc->toPlainText().contains(QStringLiteral("Using Port :")));
  // child(2) is the "Display" class node in the order checked above.
  tree->setCurrentItem(root->child(2));  // a class node
  QVERIFY(!modify->isEnabled() && !health->isEnabled());
  QVERIFY(Control<QPushButton>(&window, kIdRemoveDevice)->isEnabled());
  // With a class node selected, Remove and CheckHealth call nothing.
  env.prompt->Clear();
  // The slots are called directly to check that they do nothing when a class node, not a device,
  // is selected.
  window.OnRemoveDevice();
  window.OnCheckHealth();
  QVERIFY(env.prompt->Questions().empty() && env.prompt->Messages().empty());
  tree->setCurrentItem(root);
  QVERIFY(!modify->isEnabled() && !health->isEnabled());

  // FindAvailablePort = 1: no Port Range button.
  const std::string setupInf = krvtest::InstallDirOf(krvtest::SetupRoot()) + "/setup.inf";
  // setup.inf is shared by later tests, so the value is set back to 0 below; a new context and
  // window are made after the write to pick it up.
  QVERIFY(krv::WritePrivateProfileString(setupInf, u"SPECIAL", u"FindAvailablePort", u"1"));
  {
    Env other;
    CDEVSETUPDlg w2(*other.context);
    w2.show();
    QVERIFY(!Control<QPushButton>(&w2, kIdPortRange)->isVisible());
  }
  QVERIFY(krv::WritePrivateProfileString(setupInf, u"SPECIAL", u"FindAvailablePort", u"0"));
  Forget("LineDisplay", key);
}

void SetupWindowTest::interfaceButtonsFollowPortTypeN() {
  Env env;
  Forget("POSPrinter", "RCP-T1");
  std::string key;
  QVERIFY(env.context->Store().CreateDevice(DeviceCode::POSPrinter, "RCP-T1", env.context->Ports(), *env.prompt, &key) ==
          SetupResult::Done);
  // The port type and port are written straight into the registry before the dialog opens, so the
  // dialog's enabled states come from these stored values.
  env.reg.SetDword(krvtest::DeviceKey("POSPrinter", key), u"PortType_N", 12);
  env.reg.SetString(krvtest::DeviceKey("POSPrinter", key), u"Port", u"LPT1");
  CConfigPrinterDlg config(*env.context);
  QVERIFY(config.OpenExisting(DeviceCode::POSPrinter, key));
  config.show();
  QVERIFY(!Control<QRadioButton>(&config, 1048)->isEnabled());
  QVERIFY(Control<QRadioButton>(&config, 1052)->isEnabled());
  QVERIFY(Control<QRadioButton>(&config, 1049)->isEnabled());
  QVERIFY(!Control<QRadioButton>(&config, 1050)->isEnabled());
  QVERIFY(Control<QRadioButton>(&config, 1052)->isChecked());
  // Parallel: the serial settings are disabled; the port list offers LPT ports.
  QVERIFY(!Control<QComboBox>(&config, 1007)->isEnabled());
  QVERIFY(Control<QComboBox>(&config, 1006)->findText(QStringLiteral("LPT1")) >= 0);
  // Only receipt and label printers have advanced settings; a display has none.
  QVERIFY(Control<QPushButton>(&config, 1064)->isEnabled());
  // The relay-through-printer box (1091) is disabled for a receipt printer.
  QVERIFY(!Control<QCheckBox>(&config, 1091)->isEnabled());
  Forget("POSPrinter", key);
}

void SetupWindowTest::labelDialogFollowsMediaAndOperationMode() {
  Env env;
  CLabelAdvancedModel model;
  // The fixture LBP-K1.inf sets SpeedMax=8, DensityMax=15 and CapRibbon=1, which the maximums and
  // ribbon list below reflect.
  model.Load(KeyValues(), krvtest::InstallDirOf(krvtest::SetupRoot()) + "/LBP-K1.inf");
  CLabelAdvancedDlg dlg(model, *env.context);
  dlg.show();
  auto* length = Control<QLineEdit>(&dlg, 1109);
  auto* cut = Control<QSpinBox>(&dlg, 1132);
  QVERIFY(Choose(&dlg, 1094, QStringLiteral("Smart Calibration")));
  // With "Smart Calibration" the length edit (1109) is disabled; "Gap" enables it again.
  QVERIFY(!length->isEnabled());
  QVERIFY(Choose(&dlg, 1094, QStringLiteral("Gap")));
  QVERIFY(length->isEnabled());
  QVERIFY(Choose(&dlg, 1095, QStringLiteral("Cutter")));
  QVERIFY(cut->isEnabled());
  QVERIFY(Choose(&dlg, 1095, QStringLiteral("Tear Off")));
  QVERIFY(!cut->isEnabled());
  QVERIFY(Control<QSpinBox>(&dlg, 1130)->isEnabled());
  QCOMPARE(Control<QComboBox>(&dlg, 1093)->count(), 2);  // the model has a ribbon
  QCOMPARE(Control<QSpinBox>(&dlg, 1097)->maximum(), 8);
  QCOMPARE(Control<QSpinBox>(&dlg, 1096)->maximum(), 15);
  // Cancel restores what the model held.
  QVERIFY(Choose(&dlg, 1094, QStringLiteral("Black mark")));
  // Button 2 cancels; the media choice made above is not kept, so the model's mediaType stays 0.
  QVERIFY(Press(&dlg, 2));
  QCOMPARE(model.mediaType, 0);
}

void SetupWindowTest::towerDisplayRelaysThroughAPrinter() {
  Env env;
  Forget("LineDisplay", "DSP-K3");
  Forget("POSPrinter", "RCP-T1");
  Forget("POSPrinter", "RCP-T2");
  // The Yes-answering prompt is kept for creating the printer later.
  CScriptedPrompt* prompt = env.prompt;
  // Opening a USB display searches its port; the fake tree has none: answer No to searching on.
  auto* noPrompt = new CScriptedPrompt(false);
  // A second context whose prompt answers No, so the USB port search stops at its first question.
  CSetupContext ctx{std::unique_ptr<ISetupPrompt>(noPrompt)};
  std::string key;
  KeyValues values;
  QVERIFY(ctx.Store().BuildNewDevice(DeviceCode::LineDisplay, "DSP-K3", ctx.Ports(), &key, &values));
  {
    CConfigPrinterDlg config(ctx);
    QVERIFY(config.OpenPending(DeviceCode::LineDisplay, key, values));
    config.show();
    auto* through = Control<QCheckBox>(&config, 1091);
    QVERIFY(through->isEnabled());
    // No printer to relay through: said, and the box cleared.
    QVERIFY(Press(&config, 1091));
    QVERIFY(!through->isChecked());
    QVERIFY2(Contains(noPrompt->Messages(), "No printer available to connect."), Joined(noPrompt->Messages()).c_str());
  }
  std::string printer;
  // The printer is created through ctx's store but with the Yes-answering prompt.
  QVERIFY(ctx.Store().CreateDevice(DeviceCode::POSPrinter, "RCP-T1", ctx.Ports(), *prompt, &printer) == SetupResult::Done);
  {
    CConfigPrinterDlg config(ctx);
    QVERIFY(config.OpenPending(DeviceCode::LineDisplay, key, values));
    config.show();
    QVERIFY(Press(&config, 1091));
    QVERIFY(Control<QCheckBox>(&config, 1091)->isChecked());
    auto* tower = Control<QComboBox>(&config, 1092);
    QVERIFY(tower->isEnabled());
    // The only printer in the store is preselected as the tower.
    QCOMPARE(tower->currentText(), QString::fromStdString(printer));
    // Relayed: the interface and port controls are off.
    QVERIFY(!Control<QRadioButton>(&config, 1048)->isEnabled());
    QVERIFY(!Control<QComboBox>(&config, 1006)->isEnabled());
    QVERIFY(Press(&config, 1));
    QCOMPARE(config.result(), int(QDialog::Accepted));
  }
  // The saved display names the printer in its TowerPrinter value.
  QCOMPARE(Snapshot(env.reg, "LineDisplay", key)["towerprinter"], "sz:" + printer);
  Forget("LineDisplay", key);
  Forget("POSPrinter", printer);
}

void SetupWindowTest::portRangeDefaultWritesTenAndTwo() {
  Env env;
  const std::string inst = krvtest::InstallDirOf(krvtest::SetupRoot());
  std::string error;
  // A non-default range is written first, so the Default button's effect is visible.
  QVERIFY(WritePortRanges(inst, PortRanges{30, 5}, &error));
  CPortRangeDlg range(*env.context);
  range.show();
  QCOMPARE(Control<QSpinBox>(&range, 1010)->value(), 30);
  QCOMPARE(Control<QSpinBox>(&range, 1011)->value(), 5);
  // The Default button is found by its object name, not by a numeric id.
  auto* def = range.findChild<QPushButton*>(QStringLiteral("defaultButton"));
  QVERIFY(def);
  def->click();
  QVERIFY(Press(&range, 1));
  QCOMPARE(range.result(), int(QDialog::Accepted));
  const PortRanges stored = ReadPortRanges(inst);
  // Checked both through ReadPortRanges and as the raw COMRange and LPTRange entries in setup.inf.
  QCOMPARE(stored.com, 10);
  QCOMPARE(stored.lpt, 2);
  const std::string setupInf = inst + "/setup.inf";
  QCOMPARE(krv::GetPrivateProfileString(setupInf, u"Description", u"COMRange", u""), std::u16string(u"10"));
  QCOMPARE(krv::GetPrivateProfileString(setupInf, u"Description", u"LPTRange", u""), std::u16string(u"2"));
}

void SetupWindowTest::readOnlyStoreDisablesEveryWritingButton() {
  Env env;
  Forget("POSPrinter", "RCP-T1");
  std::string key, drawerKey;
  QVERIFY(env.context->Store().CreateDevice(DeviceCode::POSPrinter, "RCP-T1", env.context->Ports(), *env.prompt, &key) ==
          SetupResult::Done);
  {
    // The drawer is saved through the model before the store is made read-only, since no dialog
    // can save afterwards.
    CCashDrawerConfigModel drawer(env.context->Store(), *env.prompt);
    QVERIFY(drawer.OpenNew(key));
    QVERIFY(drawer.SaveForTest() == SetupResult::Done);
    drawerKey = drawer.Key();
  }
  // Taken before going read-only; the printer's values must match this at the end.
  const auto before = Snapshot(env.reg, "POSPrinter", key);
  // The message and the name "pos" reappear in the window's read-only note below.
  env.context->ForceReadOnly("The configuration store cannot be written by this user.", "pos");

  CDEVSETUPDlg window(*env.context);
  window.show();
  for (int id : {kIdAddDevice, kIdAddCashDrawer, kIdRemoveDevice, kIdPortRange})
    QVERIFY2(!Control<QPushButton>(&window, id)->isEnabled(), qPrintable(QString::number(id)));
  auto* note = window.findChild<QLabel*>(QStringLiteral("readOnlyNote"));
  QVERIFY(note && note->isVisible());
  QVERIFY(note->text().contains(QStringLiteral("cannot be written")));
  QVERIFY(note->text().contains(QStringLiteral("\"pos\"")));
  QVERIFY(window.SelectDevice(DeviceCode::POSPrinter, QString::fromStdString(key)));
  QVERIFY(!Control<QPushButton>(&window, kIdRemoveDevice)->isEnabled());
  QVERIFY(Control<QPushButton>(&window, kIdModifyDevice)->isEnabled());  // to look at
  QVERIFY(Control<QPushButton>(&window, kIdCheckHealth)->isEnabled());   // testing writes nothing
  // Called directly, bypassing the disabled button; the key must still exist.
  window.OnRemoveDevice();
  QVERIFY(env.reg.KeyExists(krvtest::DeviceKey("POSPrinter", key)));

  CConfigPrinterDlg config(*env.context);
  QVERIFY(config.OpenExisting(DeviceCode::POSPrinter, key));
  config.show();
  // Both OK (1) and the test button (3) are disabled for a read-only store.
  QVERIFY(!Control<QPushButton>(&config, 1)->isEnabled());
  QVERIFY(!Control<QPushButton>(&config, 3)->isEnabled());
  // The result is not checked, since the edit may refuse input; OnOk is then called directly and
  // must still write nothing.
  Type(&config, 1021, QStringLiteral("1234"));
  config.OnOk();
  QCOMPARE(Snapshot(env.reg, "POSPrinter", key), before);

  CConfigCashDlg cash(*env.context);
  QVERIFY(cash.OpenExisting(drawerKey));
  cash.show();
  // The result is ignored: whether or not the click lands, Apply must stay disabled.
  Press(&cash, 1004);
  QVERIFY(!Control<QPushButton>(&cash, 1014)->isEnabled());
  QVERIFY(!Control<QPushButton>(&cash, 3)->isEnabled());
  Forget("CashDrawer", drawerKey);
  Forget("POSPrinter", key);
}

void SetupWindowTest::deviceTestFromTheMainWindowShowsTheServiceDialog() {
  krv::vprinter::VirtualPrinter vp;
  QVERIFY(vp.Start());
  Env env;
  Forget("POSPrinter", "RCP-T1");
  // The printer points at the virtual printer's loopback port.
  const std::string key = AddNetworkPrinter(*env.context, vp.Port());
  QVERIFY2(!key.empty(), Joined(env.prompt->Messages()).c_str());
  CDEVSETUPDlg window(*env.context);
  window.show();
  QVERIFY(window.SelectDevice(DeviceCode::POSPrinter, QString::fromStdString(key)));

  // The service's interactive dialog is up while the test runs in the window's nested loop;
  // its refresh timer and the printer's status reports reach it only while the GUI thread's
  // apartment is pumped: the cover box follows the virtual printer.
  bool shown = false, powerShown = false, coverFollowed = false;
  WhenShown(QStringLiteral("dialog1007"), [&](QDialog* dlg) {
    shown = true;
    auto* poll = new QTimer(dlg);
    int step = 0;
    // step is captured by value into a mutable lambda, so it persists across ticks: wait for the
    // power label, open the cover and wait for the box to check, close it and wait for it to
    // clear, then exit.
    QObject::connect(poll, &QTimer::timeout, dlg, [&, dlg, poll, step]() mutable {
      auto* power = dlg->findChild<QLabel*>(QStringLiteral("id1006"));
      auto* cover = dlg->findChild<QCheckBox*>(QStringLiteral("id1002"));
      if (step == 0 && power && power->text().startsWith(QStringLiteral("Power State : "))) {
        powerShown = true;
        vp.SetCoverOpen(true);
        step = 1;
      } else if (step == 1 && cover && cover->isChecked()) {
        coverFollowed = true;
        vp.SetCoverOpen(false);
        step = 2;
      } else if (step == 2 && cover && !cover->isChecked()) {
        poll->stop();
        Press(dlg, 1);  // "&Exit"
      }
    });
    // Parented to the dialog, so it is dropped when the dialog goes away.
    QTimer::singleShot(kGenerousMs, dlg, [dlg] { Press(dlg, 1); });  // safety net only
    poll->start(20);
  });
  // Returns only after the interactive dialog has closed, so the flags are final.
  QVERIFY(Press(&window, kIdCheckHealth));
  QVERIFY(shown);
  QVERIFY(powerShown);
  QVERIFY(coverFollowed);
  // The successful test shows only the service dialog and puts no messages on the prompt.
  QVERIFY2(env.prompt->Messages().empty(), Joined(env.prompt->Messages()).c_str());
  QVERIFY(!CQtDialogProvider::FindShownDialog(1007));
  // The control object was closed: the printer's connection ends.
  QVERIFY(vp.WaitUntil([](const krv::vprinter::Counters& c) { return c.connections >= 1; }, kGenerousMs));

  // The cover open, the claim fails: the printer's message with the control's ErrorString.
  vp.SetCoverOpen(true);
  // With the cover open, the claim fails and the window reports it instead of showing the dialog.
  QVERIFY(Press(&window, kIdCheckHealth));
  QVERIFY(!env.prompt->Messages().empty());
  QVERIFY2(QString::fromStdString(env.prompt->Messages().back()).startsWith(QStringLiteral("OPOSPrinter Claim Error : ")),
           Joined(env.prompt->Messages()).c_str());
  vp.SetCoverOpen(false);

  // An unknown device: the open fails and the control object is closed again.
  env.prompt->Clear();
  // The device key's default (unnamed) value is set to a service name that does not exist, so the
  // open fails.
  env.reg.SetString(krvtest::DeviceKey("POSPrinter", key), u"", u"KORVANE.POSPrinter.NoSuchService");
  QVERIFY(Press(&window, kIdCheckHealth));
  // Exactly one message: the open error, with nothing more from later steps.
  QVERIFY2(env.prompt->Messages().size() == 1 &&
               QString::fromStdString(env.prompt->Messages()[0]).startsWith(QStringLiteral("OPOSPrinter Open Error : ")),
           Joined(env.prompt->Messages()).c_str());
  Forget("POSPrinter", key);
}

void SetupWindowTest::deviceTestFromThePrinterAndDrawerDialogs() {
  krv::vprinter::VirtualPrinter vp;
  QVERIFY(vp.Start());
  Env env;
  Forget("POSPrinter", "RCP-T1");
  const std::string key = AddNetworkPrinter(*env.context, vp.Port());
  QVERIFY(!key.empty());

  // Printer dialog: saves quietly, then tests; the interactive dialog is closed by the test.
  int shown = 0;
  // Registers a one-shot watcher that closes the health dialog; it must be called before each
  // press that opens that dialog.
  auto closeHealthDialog = [&] {
    WhenShown(QStringLiteral("dialog1007"), [&](QDialog* dlg) {
      ++shown;
      Press(dlg, 1);
    });
  };
  {
    CConfigPrinterDlg config(*env.context);
    QVERIFY(config.OpenExisting(DeviceCode::POSPrinter, key));
    config.show();
    QVERIFY(Type(&config, 1021, QStringLiteral("8192")));
    closeHealthDialog();
    // The test button saves the edit first, then runs the test; the dialog stays open afterwards.
    QVERIFY(Press(&config, 3));
    QCOMPARE(shown, 1);
    QVERIFY(config.isVisible());  // the dialog stays open
    QVERIFY2(env.prompt->Messages().empty(), Joined(env.prompt->Messages()).c_str());
    // The save before the test wrote the new output buffer.
    QCOMPARE(Snapshot(env.reg, "POSPrinter", key)["outputbuf"], std::string("sz:8192"));
    // Output Buffer "0": the save stops, no control object is called.
    QVERIFY(Type(&config, 1021, QStringLiteral("0")));
    QVERIFY(Press(&config, 3));
    QCOMPARE(shown, 1);
    QVERIFY(Contains(env.prompt->Messages(), "Output Buffer Value Error!"));
  }

  // Drawer dialog: a new drawer gets its key in the test's save.
  env.prompt->Clear();
  std::string drawerKey;
  {
    CConfigCashDlg cash(*env.context);
    QVERIFY(cash.OpenNew(key));
    cash.show();
    // The drawer service's own interactive dialog; "&Exit" closes it.
    WhenShown(QStringLiteral("dialog1008"), [&](QDialog* dlg) {
      ++shown;
      Press(dlg, 1);
    });
    QVERIFY(Press(&cash, 3));
    QCOMPARE(shown, 2);
    // The key is only known after the test's save has written the new drawer.
    drawerKey = cash.Key();
  }
  QVERIFY(!drawerKey.empty());
  QVERIFY(env.reg.KeyExists(krvtest::DeviceKey("CashDrawer", drawerKey)));
  // Whatever the drawer service shows, the test ends with the control object closed and the
  // only messages are the drawer's own.
  for (const std::string& m : env.prompt->Messages())
    QVERIFY2(QString::fromStdString(m).contains(QStringLiteral("CashDrawer")), m.c_str());
  Forget("CashDrawer", drawerKey);
  Forget("POSPrinter", key);
}

void SetupWindowTest::displayHelperRunsOnlyFromTheInstallDirectory() {
  const std::string root = krvtest::SetupRoot();
  // The real helper is placed at the install directory's VComSetup/VComSetup.
  const std::string helperDir = krvtest::InstallDirOf(root) + "/VComSetup";
  const std::string record = root + "/vcom-args.txt";
  const std::string cwdDir = root + "/cwd";
  fs::create_directories(helperDir);
  fs::create_directories(cwdDir + "/VComSetup");
  {
    std::ofstream h(helperDir + "/VComSetup");
    // The script sleeps 0.3 s, then appends its arguments to the record file, which the port
    // search check reads.
    h << "#!/bin/sh\nsleep 0.3\necho \"$@\" >> '" << record << "'\n";
  }
  // Owner and group execute bits, so the script can be run directly.
  fs::permissions(helperDir + "/VComSetup", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // A helper in the current directory never runs.
  {
    // A decoy reachable by the relative path below; if run, it creates the cwd-helper-ran marker.
    std::ofstream h(cwdDir + "/VComSetup/VComSetup.exe");
    h << "#!/bin/sh\ntouch '" << root << "/cwd-helper-ran'\n";
  }
  fs::permissions(cwdDir + "/VComSetup/VComSetup.exe", fs::perms::owner_all);
  const fs::path oldCwd = fs::current_path();
  // The current directory is moved so that a relative helper path would resolve to the decoy.
  fs::current_path(cwdDir);

  // The window's runner: absolute paths only, the loop keeps running while the helper runs.
  CQtProcessRunner runner;
  // A relative path is refused with -1.
  QCOMPARE(runner.Run({"VComSetup/VComSetup.exe", "/mn", "DSP-K1"}), -1);
  // Counts timer ticks during the helper's run to show the event loop kept running.
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start(20);
  QCOMPARE(runner.Run({helperDir + "/VComSetup", "/mn", "DSP-K1"}), 0);
  ticker.stop();
  // The lower bound of 3 leaves a wide margin for slow machines.
  QVERIFY2(ticks >= 3, qPrintable(QString::number(ticks)));  // ~15 while the helper slept

  // The display's port search asks, runs the helper once with "/mn <model>", searches again.
  fs::remove(record);
  Env env;
  // Two queued answers, Yes then No, give the search one helper run and then stop it.
  env.prompt->Answer(true);
  env.prompt->Answer(false);
  auto port = env.context->Ports().DisplayPort("DSP-K1", *env.prompt);
  QVERIFY(!port.has_value());  // no such tty in the fake tree
  QVERIFY(!env.prompt->Questions().empty());
  std::ifstream in(record);
  std::string line;
  QVERIFY(std::getline(in, line));
  QCOMPARE(line, std::string("/mn DSP-K1"));
  // The decoy in the current directory never ran.
  QVERIFY(!fs::exists(root + "/cwd-helper-ran"));
  // Restores the working directory and removes both helper directories, since later runs share the
  // fixture root.
  fs::current_path(oldCwd);
  fs::remove_all(helperDir);
  fs::remove_all(cwdDir);
}

QTEST_MAIN(SetupWindowTest)
#include "setup_window_test.moc"
