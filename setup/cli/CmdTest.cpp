// krv-setup test <class> <LDN> [--dialog] [--batch]: tests a device through its control object
// as the main window's CheckHealth button does (with --dialog: as the configuration dialog's
// Check Health button, which saves the device first). The service's interactive dialog is
// shown on the terminal; with --batch or without a terminal it is closed at once.
#include <memory>

#include "CashDrawerConfigModel.h"
#include "CliCommand.h"
#include "DeviceTest.h"
#include "PrinterConfigModel.h"
#include "TerminalDialogProvider.h"
#include "platform/ApartmentDialog.h"
#include "platform/Bstr.h"

namespace krv::setup::cli {
namespace {

// Registers the terminal dialog host for the test and removes it again.
class DialogHostScope {
 public:
  DialogHostScope(bool interactive, FILE* out)
      : m_old(krv::SetDialogProvider(std::make_shared<CTerminalDialogProvider>(interactive, out))) {}
  ~DialogHostScope() { krv::SetDialogProvider(m_old); }

 private:
  std::shared_ptr<krv::IDialogProvider> m_old;
};

int ExitOfTest(DeviceTestOutcome outcome) { return outcome == DeviceTestOutcome::kPassed ? kExitDone : kExitRefused; }

int RunTest(CContext& ctx) {
  const auto& p = ctx.args.Positional();
  if (p.size() != 2) return ctx.Usage("usage: krv-setup test <class> <LDN> [--dialog] [--batch]");
  if (auto bad = ctx.args.Unknown({"dialog"})) return ctx.Usage("unknown option --" + *bad);
  const std::optional<DeviceCode> code = CodeFromName(p[0]);
  if (!code) return ctx.Usage("unknown class " + p[0]);
  const std::string& key = p[1];
  const bool dialog = ctx.args.Has("dialog");
  if (*code == DeviceCode::SmartCardRW) {
    std::fprintf(ctx.err, "krv-setup: %s devices are not tested\n", p[0].c_str());
    return kExitRefused;
  }

  CDeviceTestHost host;
  DialogHostScope dialogs(!ctx.args.Has("batch") && CTerminalDialogProvider::TerminalAvailable(), ctx.out);
  const TestMessageSink message = [&ctx](const std::u16string& text) { ctx.prompt.Message(krv::U16ToUtf8(text)); };
  const std::u16string name = krv::Utf8ToU16(key);

  if (!dialog) {
    const DeviceTestOutcome o =
        RunMainWindowTest(krv::Utf8ToU16(ClassCaption(*code)), name, host.Controls(), message);
    if (o == DeviceTestOutcome::kNotRun) return ctx.Usage("no control object for " + p[0]);
    return ExitOfTest(o);
  }

  // The dialogs save before they test, so the service reads what the dialog holds.
  if (int rc = ctx.RequireWritable()) return rc;
  if (*code == DeviceCode::CashDrawer) {
    CCashDrawerConfigModel model(ctx.store, ctx.prompt);
    if (!model.OpenExisting(key)) return kExitRefused;
    const SetupResult saved = model.SaveForTest();
    if (saved != SetupResult::Done) return ExitOf(saved);
    return ExitOfTest(RunCashDrawerDialogTest(krv::Utf8ToU16(model.Key()), host.Drawer(), message));
  }
  CPrinterConfigModel model(ctx.store, ctx.ports, ctx.prompt);
  if (!model.OpenExisting(*code, key)) return kExitRefused;
  const SetupResult saved = model.Save(true);
  if (saved != SetupResult::Done) return ExitOf(saved);
  const DeviceTestOutcome o = RunConfigDialogTest(static_cast<int>(*code), name, host.Controls(), message);
  if (o == DeviceTestOutcome::kNotRun) return ctx.Usage("no control object for " + p[0]);
  return ExitOfTest(o);
}

}  // namespace

KRV_SETUP_COMMAND({"test", "test <class> <LDN> [--dialog] [--batch]",
                   "open, claim and enable a device through its control object, then its health check",
                   "Runs the main window's test: Open, ClaimDevice, DeviceEnabled, then the service's\n"
                   "interactive CheckHealth (shown here; type a button's number). A step that fails\n"
                   "prints its message and the test ends (exit 1).\n"
                   "  --dialog   the configuration dialog's test: the device is saved as it stands first\n"
                   "  --batch    close the health check's dialog at once (also without a terminal)\n"
                   "\n"
                   "  krv-setup test POSPrinter RCP-T1\n"
                   "  krv-setup test CashDrawer DRW-K1 --dialog --batch\n",
                   RunTest});

}  // namespace krv::setup::cli
