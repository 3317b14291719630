/*
 * Maps each DeviceCode to its registry class key name, catalogue INF, category name, tree caption
 * and DeviceClass value, and builds registry paths under the ServiceOPOS root from them.
 * CodeFromName turns these names back into a code for command-line input. The case-insensitive
 * ASCII helpers compare registry names byte by byte.
 */
#include "SetupTypes.h"

#include <cctype>

#include "platform/Bstr.h"

namespace krv::setup {

const std::u16string_view kServiceOposRoot = u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\";

std::string ClassKeyName(DeviceCode code) {
  switch (code) {
    case DeviceCode::POSPrinter:
    // Label printers share the printer class key, so both kinds of device live under "POSPrinter".
    case DeviceCode::LabelPrinter: return "POSPrinter";
    case DeviceCode::CashDrawer: return "CashDrawer";
    case DeviceCode::LineDisplay: return "LineDisplay";
    case DeviceCode::MSR: return "MSR";
    case DeviceCode::SmartCardRW: return "SmartCardRW";
  }
  // A value outside the enum lands under "MSR", the same fallback DeviceClassValue uses.
  return "MSR";
}

std::u16string ClassKeyPath(DeviceCode code) {
  std::u16string path(kServiceOposRoot);
  path += krv::Utf8ToU16(ClassKeyName(code));
  return path;
}

// For example LineDisplay with key "DSP1" gives the class path followed by "LineDisplay\DSP1".
std::u16string DeviceKeyPath(DeviceCode code, std::string_view key) {
  std::u16string path = ClassKeyPath(code);
  path += u'\\';
  path += krv::Utf8ToU16(key);
  return path;
}

std::string CatalogueInfName(DeviceCode code) {
  switch (code) {
    case DeviceCode::POSPrinter: return "posprn.inf";
    case DeviceCode::CashDrawer: return "poscash.inf";
    case DeviceCode::LineDisplay: return "posdisp.inf";
    case DeviceCode::MSR: return "posmsr.inf";
    case DeviceCode::SmartCardRW: return "posscr.inf";
    case DeviceCode::LabelPrinter: return "lbprn.inf";
  }
  // A value outside the enum gives an empty name.
  return {};
}

std::string CategoryName(DeviceCode code) {
  switch (code) {
    case DeviceCode::POSPrinter: return "POSPrinter";
    case DeviceCode::CashDrawer: return "CashDrawer";
    case DeviceCode::LineDisplay: return "LineDisplay";
    case DeviceCode::MSR: return "MSR";
    case DeviceCode::SmartCardRW: return "SmartCardReader";
    case DeviceCode::LabelPrinter: return "LabelPrinter";
  }
  return {};
}

std::string ClassCaption(DeviceCode code) {
  switch (code) {
    case DeviceCode::POSPrinter: return "POS Printer";
    case DeviceCode::CashDrawer: return "Cash Drawer";
    case DeviceCode::LineDisplay: return "Display";
    case DeviceCode::MSR: return "MSR";
    case DeviceCode::SmartCardRW: return "Smart Card Reader";
    case DeviceCode::LabelPrinter: return "Label Printer";
  }
  return {};
}

std::string DeviceClassValue(DeviceCode code) {
  switch (code) {
    case DeviceCode::POSPrinter:
    case DeviceCode::LabelPrinter: return "POSPrinter";
    case DeviceCode::LineDisplay: return "LineDisplay";
    case DeviceCode::SmartCardRW: return "SmartCardRW";
    case DeviceCode::CashDrawer: return "CashDrawer";
    default: return "MSR";
  }
}

std::optional<DeviceCode> CodeFromName(std::string_view name) {
  static constexpr DeviceCode all[] = {DeviceCode::POSPrinter, DeviceCode::CashDrawer, DeviceCode::LineDisplay,
                                       DeviceCode::MSR, DeviceCode::SmartCardRW, DeviceCode::LabelPrinter};
  // Category names and captions of every class are tried before any class key name; since
  // POSPrinter comes first, "POSPrinter" always yields POSPrinter and never LabelPrinter, whose
  // key name is also "POSPrinter".
  for (DeviceCode c : all) {
    if (EqualsNoCase(name, CategoryName(c)) || EqualsNoCase(name, ClassCaption(c))) return c;
  }
  // This pass only adds names that differ from the category names, such as "SmartCardRW".
  for (DeviceCode c : all) {
    if (EqualsNoCase(name, ClassKeyName(c))) return c;
  }
  // Short aliases accepted last.
  if (EqualsNoCase(name, "Printer")) return DeviceCode::POSPrinter;
  if (EqualsNoCase(name, "Drawer")) return DeviceCode::CashDrawer;
  return std::nullopt;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // Strings of different length are unequal without scanning.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Bytes are cast to unsigned char because std::toupper on a negative char value is undefined.
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string ToUpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace krv::setup
