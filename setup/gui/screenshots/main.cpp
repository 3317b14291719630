// krv-setup-screenshots OUTDIR: draws the setup program's main window and each of its dialogs
// into PNG files, on sample devices it adds to the store of $OPOS_ROOT (a scratch root made by
// scripts/setup-screenshots.sh). Messages are collected instead of shown.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

#include "platform/ApartmentDialog.h"
#include "setup/gui/ConfigCashDlg.h"
#include "setup/gui/ConfigPrinterAdvDlg.h"
#include "setup/gui/ConfigPrinterDlg.h"
#include "setup/gui/DevSetupDlg.h"
#include "setup/gui/LabelAdvancedDlg.h"
#include "setup/gui/PortRangeDlg.h"
#include "setup/gui/QtApartmentPump.h"
#include "setup/gui/QtDialogProvider.h"
#include "setup/gui/QtPrompt.h"
#include "setup/gui/SelectConnectPrinterDlg.h"
#include "setup/gui/SelectDevice.h"
#include "setup/gui/SetupContext.h"

using namespace krv::setup;

namespace {

QString g_out;
int g_failures = 0;

// Shows the widget, runs the event loop five times so queued show, layout and paint events are
// handled, then grabs it into OUTDIR/<name>.png. It prints the path on success and counts a
// failure when the file cannot be written. Only after a successful save is a widget that was
// hidden before hidden again.
void Shoot(QWidget& w, const char* name) {
  const bool wasVisible = w.isVisible();
  w.show();
  w.raise();
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  const QString file = QDir(g_out).filePath(QString::fromLatin1(name) + QStringLiteral(".png"));
  if (!w.grab().save(file)) {
    std::fprintf(stderr, "krv-setup-screenshots: cannot write %s\n", qPrintable(file));
    ++g_failures;
    return;
  }
  std::printf("%s\n", qPrintable(file));
  if (!wasVisible) w.hide();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // QApplication takes argc by reference and removes the Qt options it recognises, so this test
  // sees only the program's own arguments.
  if (argc != 2) {
    std::fprintf(stderr, "usage: krv-setup-screenshots OUTDIR   (OPOS_ROOT: a scratch configuration root)\n");
    return 2;
  }
  g_out = QString::fromLocal8Bit(argv[1]);
  // The result of mkpath is not checked here; an unusable directory shows up as failed saves in
  // Shoot.
  QDir().mkpath(g_out);

  CQtApartmentPump pump;
  // The provider wraps the pump, so it is cleared again at the end, before the pump and the
  // context go out of scope.
  krv::SetDialogProvider(std::make_shared<CQtDialogProvider>(&pump));
  // The context takes ownership of the prompt, but this raw pointer is kept for the models and for
  // the collected messages, which are printed at the end. It stays valid as long as the context
  // lives.
  auto* prompt = new CScriptedPrompt(true);
  CSetupContext context{std::unique_ptr<ISetupPrompt>(prompt)};
  // The context constructor has already run Reload. Without an install directory, none of the
  // catalogue-based devices below could be created.
  if (!context.Catalogue().HasInstallDir()) {
    std::fprintf(stderr, "krv-setup-screenshots: no install directory in the store of OPOS_ROOT\n");
    return 1;
  }

  // Sample devices: a network receipt printer, a display and a drawer on the printer.
  CDeviceStore& store = context.Store();
  std::string printerKey, displayKey;
  store.CreateDevice(DeviceCode::POSPrinter, "RCP-T1", context.Ports(), *prompt, &printerKey);
  {
    CPrinterConfigModel printer(store, context.Ports(), *prompt);
    if (printer.OpenExisting(DeviceCode::POSPrinter, printerKey)) {
      printer.SelectInterface(SetupInterface::Ethernet);
      printer.SetAddress("192.168.1.50:9100");
      printer.ldn = "FrontCounter";
      printer.Save(true);
    }
  }
  store.CreateDevice(DeviceCode::LineDisplay, "DSP-P1", context.Ports(), *prompt, &displayKey);
  {
    CCashDrawerConfigModel drawer(store, *prompt);
    // SaveForTest skips the first alias check and the messages. The drawer gets the key "DRW-K1",
    // or "DRW-K1_n" when that key is taken.
    if (drawer.OpenNew(printerKey)) drawer.SaveForTest();
  }

  {
    // This scope destroys the window and every dialog before the dialog provider is cleared. The
    // dialogs are declared after the window, so they are destroyed first and leave their parent's
    // child list.
    CDEVSETUPDlg window(context);
    window.RefillTree();
    window.SelectDevice(DeviceCode::POSPrinter, QString::fromStdString(printerKey));
    Shoot(window, "01-main-window");

    CSelectDevice select(context, &window);
    select.Choose(DeviceCode::POSPrinter, QStringLiteral("RCP-T1"));
    Shoot(select, "02-select-device");

    CSelectConnectPrinterDlg connect(context, &window);
    connect.Fill();
    Shoot(connect, "03-select-connected-printer");

    CConfigPrinterDlg config(context, &window);
    // A dialog that fails to open is simply not shot; this does not count as a failure.
    if (config.OpenExisting(DeviceCode::POSPrinter, printerKey)) Shoot(config, "04-config-printer");
    // Advanced() can return null, in which case picture 05 is skipped.
    if (CPrinterAdvancedModel* adv = config.Model().Advanced()) {
      CConfigPrinterAdvDlg advanced(*adv, context, &config);
      Shoot(advanced, "05-config-printer-advanced");
    }

    CConfigPrinterDlg display(context, &window);
    if (display.OpenExisting(DeviceCode::LineDisplay, displayKey)) Shoot(display, "06-config-display");

    // The shipped data hold no label printer: the dialog on the model's defaults.
    CLabelAdvancedModel label;
    // Empty values and an empty key make the model keep its defaults.
    label.Load(KeyValues(), std::string());
    CLabelAdvancedDlg labelDlg(label, context, &window);
    Shoot(labelDlg, "07-label-advanced");

    CConfigCashDlg cash(context, &window);
    const std::vector<std::string> drawers = store.DeviceKeys(DeviceCode::CashDrawer);
    // The drawer's key was chosen inside the drawer model, which is out of scope here, so it is
    // read back from the store.
    if (!drawers.empty() && cash.OpenExisting(drawers.front())) Shoot(cash, "08-config-cashdrawer");

    CPortRangeDlg range(context, &window);
    Shoot(range, "09-port-range");

    // The receipt printer's interactive health check, shown by the window's dialog host, on a
    // virtual printer whose port the script passes in.
    if (const char* port = std::getenv("KRV_SHOTS_PRINTER_PORT")) {
      std::string testKey;
      KeyValues values;
      // BuildNewDevice supplies a key and starting values, which OpenPending opens and Save
      // writes.
      if (store.BuildNewDevice(DeviceCode::POSPrinter, "RCP-T1", context.Ports(), &testKey, &values)) {
        CPrinterConfigModel printer(store, context.Ports(), *prompt);
        if (printer.OpenPending(DeviceCode::POSPrinter, testKey, values)) {
          printer.SelectInterface(SetupInterface::Ethernet);
          printer.SetAddress(std::string("127.0.0.1:") + port);
          printer.Save(true);
        }
      }
      window.RefillTree();
      window.SelectDevice(DeviceCode::POSPrinter, QString::fromStdString(testKey));
      // The poll checks every 20 ms for the shown dialog 1007. Once the dialog appears, the poll
      // stops, waits 600 ms, shoots the dialog and clicks its "id1" button.
      QTimer poll;
      QObject::connect(&poll, &QTimer::timeout, [&poll] {
        QDialog* dlg = CQtDialogProvider::FindShownDialog(1007);
        if (!dlg) return;
        poll.stop();
        // Let the refresh timer fill in the printer's state first.
        QTimer::singleShot(600, dlg, [dlg] {
          Shoot(*dlg, "10-printer-health-check");
          if (auto* exit = dlg->findChild<QPushButton*>(QStringLiteral("id1"))) exit->click();
        });
      });
      poll.start(20);
      // This timer, with no receiver, closes the dialog after 30 s even if the poll never shot it.
      QTimer::singleShot(30000, [] {  // never wait for ever
        if (QDialog* dlg = CQtDialogProvider::FindShownDialog(1007))
          if (auto* exit = dlg->findChild<QPushButton*>(QStringLiteral("id1"))) exit->click();
      });
      // This call comes last, after both timers are running, so they can act while it shows the
      // dialog.
      window.OnCheckHealth();
    }
  }
  // The provider is cleared while the pump and the context still exist.
  krv::SetDialogProvider(nullptr);
  for (const std::string& m : prompt->Messages()) std::fprintf(stderr, "message: %s\n", m.c_str());
  // The exit code is 1 if any PNG could not be written; dialogs that were not opened do not count.
  return g_failures == 0 ? 0 : 1;
}
