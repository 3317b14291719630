// krv-setup modify <class> <LDN> [address] [options]: changes fields of a device's dialog and
// saves them in one transaction.
#include "CashDrawerConfigModel.h"
#include "CliCommand.h"
#include "CliOptions.h"

namespace krv::setup::cli {
namespace {

// A drawer is edited through its own model and takes no address. Every other class goes through
// the printer dialog model with the device options.
int RunModify(CContext& ctx) {
  const auto& p = ctx.args.Positional();
  if (p.size() < 2 || p.size() > 3) return ctx.Usage("usage: krv-setup modify <class> <LDN> [IP[:port]|port] [options]");
  std::optional<DeviceCode> code = CodeFromName(p[0]);
  if (!code) return ctx.Usage("unknown class " + p[0]);
  // ResolveName turns the name argument into the device key; a miss is reported on err and
  // refused.
  std::optional<std::string> key = ctx.store.ResolveName(*code, p[1]);
  if (!key) {
    std::fprintf(ctx.err, "krv-setup: no %s device %s\n", ClassKeyName(*code).c_str(), p[1].c_str());
    return kExitRefused;
  }
  if (*code == DeviceCode::CashDrawer) {
    if (p.size() == 3) return ctx.Usage("a drawer has no port of its own");
    if (auto bad = ctx.args.Unknown(DrawerOptions())) return ctx.Usage("unknown option --" + *bad);
    if (int rc = ctx.RequireWritable()) return rc;
    CCashDrawerConfigModel model(ctx.store, ctx.prompt);
    if (!model.OpenExisting(*key)) return kExitRefused;
    if (int rc = ApplyDrawerOptions(ctx, model)) return rc;
    // When the options changed nothing, it says so and exits successfully without calling Ok.
    if (!model.ApplyEnabled()) {
      std::fprintf(ctx.out, "nothing to change\n");
      return kExitDone;
    }
    return ExitOf(model.Ok());
  }
  // The class is taken again from the key's service value, so a label printer named under
  // POSPrinter, or the reverse, opens with the right settings.
  if (*code == DeviceCode::POSPrinter || *code == DeviceCode::LabelPrinter) code = PrinterCodeOf(ctx.store, *key);
  if (auto bad = ctx.args.Unknown(DeviceOptions())) return ctx.Usage("unknown option --" + *bad);
  if (int rc = ctx.RequireWritable()) return rc;
  CPrinterConfigModel model(ctx.store, ctx.ports, ctx.prompt);
  if (!model.OpenExisting(*code, *key)) return kExitRefused;
  if (int rc = ApplyDeviceOptions(ctx, model, p.size() == 3 ? p[2] : std::string())) return rc;
  return ExitOf(model.Save());
}

std::string Help() {
  return std::string(kDeviceOptionsHelp) + "\n" + kDrawerOptionsHelp +
         "\nexamples:\n"
         "  krv-setup modify POSPrinter RCP-T1 --font B --charset 858\n"
         "  krv-setup modify POSPrinter RCP-T1 10.0.0.7:9100\n"
         "  krv-setup modify LineDisplay DSP-K3 --tower RCP-T1\n"
         "  krv-setup modify CashDrawer DRW-K1 --pulse-on 200\n";
}

// Built at static initialization, before the registration below stores its c_str(). kHelp lives
// for the whole program, so that pointer stays valid.
const std::string kHelp = Help();

}  // namespace

KRV_SETUP_COMMAND({"modify", "modify <class> <LDN> [IP[:port]|port] [options]", "change a device's settings",
                   kHelp.c_str(), RunModify});

}  // namespace krv::setup::cli
