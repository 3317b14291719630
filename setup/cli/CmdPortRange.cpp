// krv-setup port-range [--com N] [--lpt N] [--default]: shows or sets setup.inf COMRange and
// LPTRange, as the Port Range dialog does.
#include <cstdlib>

#include "CliCommand.h"
#include "PortScan.h"

namespace krv::setup::cli {
namespace {

// The comma expression calls CArgs::RegisterFlag("default") during static initialization. The
// constant only records that the call ran, and RunPortRange refers to it.
const bool kFlags = (CArgs::RegisterFlag("default"), true);

// Accepts digits only, at most three, within 1 to kMaxPortRange: "020" gives 20, while "0" and
// "-5" fail.
bool ParseRange(const std::string& text, int* out) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *out = std::atoi(text.c_str());
  return *out >= 1 && *out <= kMaxPortRange;
}

int RunPortRange(CContext& ctx) {
  (void)kFlags;
  if (!ctx.args.Positional().empty()) return ctx.Usage("usage: krv-setup port-range [--com N] [--lpt N] [--default]");
  if (auto bad = ctx.args.Unknown({"com", "lpt", "default"})) return ctx.Usage("unknown option --" + *bad);
  if (!ctx.catalogue.HasInstallDir()) {
    std::fprintf(ctx.err, "krv-setup: Failed to road registry!\n");
    return kExitRefused;
  }
  const std::string& dir = ctx.catalogue.InstallDir();
  // --default starts from PortRanges{} instead of the file, so a --com or --lpt given with it
  // replaces only its own field.
  PortRanges ranges = ctx.args.Has("default") ? PortRanges{} : ReadPortRanges(dir);
  // With no option the command only reads. The values printed at the end are the ones in effect
  // after any write.
  const bool write = ctx.args.Has("default") || ctx.args.Has("com") || ctx.args.Has("lpt");
  if (auto v = ctx.args.Value("com"); v && !ParseRange(*v, &ranges.com))
    return ctx.Usage("--com takes 1 to " + std::to_string(kMaxPortRange));
  if (auto v = ctx.args.Value("lpt"); v && !ParseRange(*v, &ranges.lpt))
    return ctx.Usage("--lpt takes 1 to " + std::to_string(kMaxPortRange));
  if (write) {
    if (int rc = ctx.RequireWritable()) return rc;
    std::string error;
    // WritePortRanges fills error on failure; the message is printed and the command refuses.
    if (!WritePortRanges(dir, ranges, &error)) {
      std::fprintf(ctx.err, "krv-setup: %s\n", error.c_str());
      return kExitRefused;
    }
  }
  std::fprintf(ctx.out, "COMRange=%d\nLPTRange=%d\n", ranges.com, ranges.lpt);
  return kExitDone;
}

}  // namespace

KRV_SETUP_COMMAND({"port-range", "port-range [--com N] [--lpt N] [--default]",
                   "show or set the highest COM and LPT numbers offered (setup.inf)",
                   "  --com N     COMRange, 1 to 256 (the dialog offers 1 to 50)\n"
                   "  --lpt N     LPTRange, 1 to 256 (the dialog offers 1 to 10)\n"
                   "  --default   COMRange 10 and LPTRange 2\n"
                   "A scan that finds higher ports raises the ranges by itself.\n"
                   "\n"
                   "  krv-setup port-range\n"
                   "  krv-setup port-range --com 20 --lpt 3\n",
                   RunPortRange});

}  // namespace krv::setup::cli
