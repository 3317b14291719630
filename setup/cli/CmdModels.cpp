// krv-setup models [category]: the device models the installation's catalogues offer.
#include "CliCommand.h"

namespace krv::setup::cli {
namespace {

// Prints every catalogue category, or only the category named by the first positional argument.
// Each model line shows the name padded to 12 columns and its description.
int RunModels(CContext& ctx) {
  if (auto bad = ctx.args.Unknown({})) return ctx.Usage("unknown option --" + *bad);
  if (!ctx.catalogue.HasInstallDir()) {
    ctx.prompt.Message("Failed to road registry!");
    return kExitRefused;
  }
  std::vector<DeviceCode> codes = ctx.catalogue.Categories();
  if (!ctx.args.Positional().empty()) {
    std::optional<DeviceCode> code = CodeFromName(ctx.args.Positional()[0]);
    if (!code) return ctx.Usage("unknown category " + ctx.args.Positional()[0]);
    codes = {*code};
  }
  for (DeviceCode code : codes) {
    std::fprintf(ctx.out, "%s\n", CategoryName(code).c_str());
    for (const std::string& name : ctx.catalogue.Models(code)) {
      // A model whose section cannot be read is still listed, marked as incomplete.
      std::optional<ModelInfo> m = ctx.catalogue.Model(code, name);
      std::fprintf(ctx.out, "  %-12s %s\n", name.c_str(), m ? m->deviceDesc.c_str() : "(incomplete section)");
    }
  }
  return kExitDone;
}

}  // namespace

KRV_SETUP_COMMAND({"models", "models [category]", "the models that can be added (POSPrinter, LineDisplay, ...)",
                   "  categories: POSPrinter, LabelPrinter (when its service is installed), LineDisplay, MSR\n",
                   RunModels});

}  // namespace krv::setup::cli
