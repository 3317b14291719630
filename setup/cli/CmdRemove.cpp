// krv-setup remove <class> <LDN>: deletes a device (after the question; --yes answers it).
#include "CliCommand.h"
#include "CliOptions.h"

namespace krv::setup::cli {
namespace {

int RunRemove(CContext& ctx) {
  const auto& p = ctx.args.Positional();
  if (p.size() != 2) return ctx.Usage("usage: krv-setup remove <class> <LDN>");
  if (auto bad = ctx.args.Unknown({})) return ctx.Usage("unknown option --" + *bad);
  std::optional<DeviceCode> code = CodeFromName(p[0]);
  if (!code) return ctx.Usage("unknown class " + p[0]);
  // Only a key name removes a device: an alias could name another device tomorrow.
  if (!ctx.store.DeviceExists(*code, p[1])) {
    std::fprintf(ctx.err, "krv-setup: no %s device key %s\n", ClassKeyName(*code).c_str(), p[1].c_str());
    return kExitRefused;
  }
  if (int rc = ctx.RequireWritable()) return rc;
  const SetupResult r = ctx.store.RemoveDevice(*code, p[1], ctx.prompt);
  if (r == SetupResult::StoreFailed)
    std::fprintf(ctx.err, "krv-setup: %s\n", ctx.store.LastError().c_str());
  else if (r == SetupResult::Done)
    std::fprintf(ctx.out, "removed %s %s\n", ClassKeyName(*code).c_str(), p[1].c_str());
  return ExitOf(r);
}

}  // namespace

KRV_SETUP_COMMAND({"remove", "remove <class> <LDN>", "remove a device (its alias too, while it names it)",
                   "  krv-setup remove POSPrinter RCP-T1_1 --yes\n", RunRemove});

}  // namespace krv::setup::cli
