// krv-setup show <class> <LDN>: the description box of a device and all its values.
#include "CliCommand.h"
#include "CliOptions.h"
#include "platform/Bstr.h"

namespace krv::setup::cli {
namespace {

// Maps the value type to the Windows registry type name printed in the value table.
std::string TypeName(krv::RegType t) {
  switch (t) {
    case krv::RegType::Sz: return "REG_SZ";
    case krv::RegType::ExpandSz: return "REG_EXPAND_SZ";
    case krv::RegType::Dword: return "REG_DWORD";
    case krv::RegType::MultiSz: return "REG_MULTI_SZ";
    case krv::RegType::Binary: return "REG_BINARY";
    case krv::RegType::Qword: return "REG_QWORD";
    // Any type not listed here, including none, prints as REG_NONE.
    default: return "REG_NONE";
  }
}

int RunShow(CContext& ctx) {
  if (auto bad = ctx.args.Unknown({})) return ctx.Usage("unknown option --" + *bad);
  const auto& p = ctx.args.Positional();
  if (p.size() != 2) return ctx.Usage("usage: krv-setup show <class> <LDN>");
  std::optional<DeviceCode> code = CodeFromName(p[0]);
  if (!code) return ctx.Usage("unknown class " + p[0]);
  // The name may be a key name or an alias; the resolved key name is used from here on, and an
  // unknown name ends with kExitRefused rather than a usage error.
  std::optional<std::string> key = ctx.store.ResolveName(*code, p[1]);
  if (!key) {
    std::fprintf(ctx.err, "krv-setup: no %s device %s\n", ClassKeyName(*code).c_str(), p[1].c_str());
    return kExitRefused;
  }
  // A POSPrinter request is switched to the code PrinterCodeOf gives for this key, so the
  // description and the values are read under that class, and the header line names it.
  if (*code == DeviceCode::POSPrinter) code = PrinterCodeOf(ctx.store, *key);
  std::string text = ctx.store.DescriptionText(*code, *key);
  std::string clean;
  // Dropping every '\r' turns the description's "\r\n" line ends into plain "\n" for the terminal.
  for (char c : text)
    if (c != '\r') clean += c;
  std::fprintf(ctx.out, "%s\n\nValues of %s\\%s:\n", clean.c_str(), ClassKeyName(*code).c_str(), key->c_str());
  // A device whose values cannot be read prints an empty table instead of failing the command.
  KeyValues v = ctx.store.DeviceValues(*code, *key).value_or(KeyValues{});
  for (const auto& [name, value] : v.All()) {
    const std::string n = name.empty() ? "(default)" : krv::U16ToUtf8(name);
    // Only DWORD values print as decimal numbers; every other type prints its string member
    // converted from UTF-16.
    std::string data = value.type == krv::RegType::Dword ? std::to_string(value.dword) : krv::U16ToUtf8(value.sz);
    // Name and type are padded to 22 and 10 columns, so "(default)   REG_SZ     text" stays
    // aligned.
    std::fprintf(ctx.out, "  %-22s %-10s %s\n", n.c_str(), TypeName(value.type).c_str(), data.c_str());
  }
  return kExitDone;
}

}  // namespace

KRV_SETUP_COMMAND({"show", "show <class> <LDN>", "a device's description and registry values",
                   "  class: POSPrinter, LabelPrinter, CashDrawer, LineDisplay, MSR; LDN: key name or alias\n", RunShow});

}  // namespace krv::setup::cli
