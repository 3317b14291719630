// krv-setup check <class> <LDN>: reads a device as the service's open does and names every
// missing or invalid value.
#include "CliCommand.h"
#include "DeviceCheck.h"

namespace krv::setup::cli {
namespace {

int RunCheck(CContext& ctx) {
  const auto& p = ctx.args.Positional();
  if (p.size() != 2) return ctx.Usage("usage: krv-setup check <class> <LDN>");
  if (auto bad = ctx.args.Unknown({})) return ctx.Usage("unknown option --" + *bad);
  std::optional<DeviceCode> code = CodeFromName(p[0]);
  if (!code) return ctx.Usage("unknown class " + p[0]);
  const DeviceCheckReport report = CheckDevice(ctx.store.Registry(), *code, p[1]);
  std::fputs(DeviceCheckText(report, *code, p[1]).c_str(), report.Ok() ? ctx.out : ctx.err);
  return report.Ok() ? kExitDone : kExitRefused;
}

}  // namespace

KRV_SETUP_COMMAND({"check", "check <class> <LDN>", "name each missing or invalid value of a device",
                   "  krv-setup check POSPrinter RCP-T1\n", RunCheck});

}  // namespace krv::setup::cli
