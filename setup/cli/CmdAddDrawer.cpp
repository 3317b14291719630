// krv-setup add-drawer <printer> [options]: a cash drawer on a printer's drawer-kick connector.
#include "CashDrawerConfigModel.h"
#include "CliCommand.h"
#include "CliOptions.h"

namespace krv::setup::cli {
namespace {

// A drawer can hang only on a printer that DrawerPrinters lists. The name matches
// case-insensitively, and the registry's spelling is the one used.
int RunAddDrawer(CContext& ctx) {
  const auto& p = ctx.args.Positional();
  if (p.size() != 1) return ctx.Usage("usage: krv-setup add-drawer <printer> [options]");
  if (auto bad = ctx.args.Unknown(DrawerOptions())) return ctx.Usage("unknown option --" + *bad);
  const std::vector<std::string> printers = ctx.store.DrawerPrinters();
  if (printers.empty()) {
    ctx.prompt.Message("Not Installed Printer can connect with the CashDrawer!!");
    return kExitRefused;
  }
  std::string printer;
  for (const std::string& k : printers)
    if (EqualsNoCase(k, p[0])) printer = k;
  if (printer.empty()) {
    std::string list;
    for (const std::string& k : printers) list += (list.empty() ? "" : ", ") + k;
    std::fprintf(ctx.err, "krv-setup: %s is not a printer a drawer can hang on (%s)\n", p[0].c_str(), list.c_str());
    return kExitRefused;
  }
  if (int rc = ctx.RequireWritable()) return rc;
  CCashDrawerConfigModel model(ctx.store, ctx.prompt);
  // OpenNew ties the drawer to that printer. Options are applied next, then Ok writes it, and
  // Key() gives the key printed on success.
  model.OpenNew(printer);
  if (int rc = ApplyDrawerOptions(ctx, model)) return rc;
  const SetupResult r = model.Ok();
  if (r == SetupResult::Done) std::fprintf(ctx.out, "added CashDrawer %s\n", model.Key().c_str());
  return ExitOf(r);
}

}  // namespace

KRV_SETUP_COMMAND({"add-drawer", "add-drawer <printer> [options]",
                   "add a cash drawer on a printer (key DRW-K1, DRW-K1_1, ...)",
                   "  krv-setup add-drawer RCP-T1 --pin 5 --level high --pulse-on 200 --pulse-off 200\n\n", RunAddDrawer});

}  // namespace krv::setup::cli
