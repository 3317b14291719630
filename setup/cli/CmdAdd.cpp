// krv-setup add <category> <model> [address] [options]: a new logical device of a catalogue
// model, configured and written in one transaction.
#include "CliCommand.h"
#include "CliOptions.h"

namespace krv::setup::cli {
namespace {

// Checks go from cheapest to costliest: arguments and options first, then the installation and
// write access, and only then is a new key built. A rejected call therefore changes nothing. The
// optional third positional is passed on as the address.
int RunAdd(CContext& ctx) {
  const auto& p = ctx.args.Positional();
  if (p.size() < 2 || p.size() > 3) return ctx.Usage("usage: krv-setup add <category> <model> [IP[:port]|COMn|LPTn]");
  std::optional<DeviceCode> code = CodeFromName(p[0]);
  if (!code) return ctx.Usage("unknown category " + p[0] + " (POSPrinter, LabelPrinter, LineDisplay, MSR)");
  if (*code == DeviceCode::CashDrawer) return ctx.Usage("a cash drawer is added with: krv-setup add-drawer <printer>");
  if (*code == DeviceCode::SmartCardRW) return ctx.Usage("smart-card readers cannot be added");
  // Options are checked before the catalogue is touched, so a mistyped option is reported even
  // when the installation is broken.
  if (auto bad = ctx.args.Unknown(DeviceOptions())) return ctx.Usage("unknown option --" + *bad);
  if (!ctx.catalogue.HasInstallDir()) {
    ctx.prompt.Message("Failed to road registry!");
    return kExitRefused;
  }
  if (*code == DeviceCode::LabelPrinter && !ctx.catalogue.LabelSupported()) {
    std::fprintf(ctx.err, "krv-setup: label printers are not installed (lbprn.inf and LabelService.so in %s)\n",
                 ctx.catalogue.InstallDir().c_str());
    return kExitRefused;
  }
  if (int rc = ctx.RequireWritable()) return rc;

  std::string key;
  KeyValues values;
  // BuildNewDevice picks the new key and fills values from the model's catalogue entry.
  // OpenPending loads them into the dialog model, so options apply on top of the defaults.
  if (!ctx.store.BuildNewDevice(*code, p[1], ctx.ports, &key, &values)) {
    ctx.prompt.Message("Failed to load Inf file.");
    return kExitRefused;
  }
  CPrinterConfigModel model(ctx.store, ctx.ports, ctx.prompt);
  if (!model.OpenPending(*code, key, values)) return kExitRefused;
  if (int rc = ApplyDeviceOptions(ctx, model, p.size() == 3 ? p[2] : std::string())) return rc;
  // Save stores the device. The success line names the class and the new key, and ExitOf turns
  // every result into the exit code.
  const SetupResult r = model.Save();
  if (r == SetupResult::Done) std::fprintf(ctx.out, "added %s %s\n", ClassKeyName(*code).c_str(), key.c_str());
  return ExitOf(r);
}

}  // namespace


KRV_SETUP_COMMAND({"add", "add <category> <model> [IP[:port]|port] [options]",
                   "add a device of a model (key: the model name, then _1, _2, ...)",
                   "The device starts from the model's defaults; a network printer needs only its address:\n"
                   "  krv-setup add POSPrinter RCP-T1 192.168.1.50\n"
                   "  krv-setup add POSPrinter RCP-T2 COM1 --baud 115200 --ldn Receipt\n"
                   "  krv-setup add LineDisplay DSP-P1 --interface serial --port COM2\n\n"
                   "device options (see also krv-setup modify --help):\n"
                   "  --ldn --interface --port --ip --tcp-port --baud --bits --parity --stop --flow --in --out\n"
                   "  --log --binary --log-days --tower --charset --font --thai --intl --left-margin\n"
                   "  --char-space --image --brightness --threshold --feed-cut and the label options\n",
                   RunAdd});

}  // namespace krv::setup::cli
