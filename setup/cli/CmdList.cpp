// krv-setup list [--all]: the registered devices as the main window's tree shows them.
#include "CliCommand.h"
#include "platform/Bstr.h"

namespace krv::setup::cli {
namespace {

// Walks the class tree and prints one line per device: its key, its LDN if set, and where it
// connects.
int RunList(CContext& ctx) {
  if (auto bad = ctx.args.Unknown({"all"})) return ctx.Usage("unknown option --" + *bad);
  if (!ctx.args.Positional().empty()) return ctx.Usage("list takes no arguments");
  const bool all = ctx.args.Has("all");
  std::fprintf(ctx.out, "Device\n");
  for (const ClassNode& node : ctx.store.Tree()) {
    std::fprintf(ctx.out, "  %s\n", node.caption.c_str());
    std::vector<std::string> keys = node.devices;
    // --all replaces the tree's device list with every subkey of the class in the registry.
    if (all) {
      keys.clear();
      for (const std::u16string& k : ctx.store.Registry().EnumSubKeys(ClassKeyPath(node.code))) keys.push_back(krv::U16ToUtf8(k));
    }
    for (const std::string& key : keys) {
      if (all && node.code == DeviceCode::LabelPrinter) {
        // the printer key is listed once, under POS Printer
        continue;
      }
      // A key whose values cannot be read still prints, with empty fields, instead of ending the
      // listing.
      KeyValues v = ctx.store.DeviceValues(node.code, key).value_or(KeyValues{});
      std::string line = "    " + key;
      const std::string alias = v.String("LDN");
      if (!alias.empty()) line += "  (LDN " + alias + ")";
      // The connection column works as follows. A drawer shows its printer, and a relayed display
      // shows its tower printer. A Port of "Ethernet", or one not starting with COM, LPT or USB,
      // prints TcpIp:TcpPort. Anything else prints the port, so Port COM1 prints "  COM1".
      if (node.code == DeviceCode::CashDrawer)
        line += "  printer " + v.String("POSPrinter");
      else if (!v.String("TowerPrinter").empty())
        line += "  via printer " + v.String("TowerPrinter");
      else if (v.String("Port") == "Ethernet" || (!v.String("Port").empty() && v.String("Port").substr(0, 3) != "COM" &&
                                                  v.String("Port").substr(0, 3) != "LPT" && v.String("Port").substr(0, 3) != "USB"))
        line += "  " + v.String("TcpIp") + ":" + v.String("TcpPort");
      else
        line += "  " + v.String("Port");
      // Keys outside the tree are marked hidden. The exception is a POSPrinter key that belongs to
      // the system as a label printer, which is checked only when label support is installed.
      if (all) {
        bool shown = false;
        for (const std::string& d : node.devices) shown = shown || d == key;
        if (!shown && node.code == DeviceCode::POSPrinter && ctx.catalogue.LabelSupported())
          shown = ctx.store.BelongsToSystem(DeviceCode::LabelPrinter, key);
        if (!shown) line += "  [hidden: not a device of this system]";
      }
      std::fprintf(ctx.out, "%s\n", line.c_str());
    }
  }
  return kExitDone;
}

}  // namespace

KRV_SETUP_COMMAND({"list", "list [--all]", "the registered devices by class (--all: also keys the tree hides)",
                   "  --all   also list keys that are not devices of this system (other services,\n"
                   "          names beginning with \"[\", keys of unknown models)\n",
                   RunList});

}  // namespace krv::setup::cli
