// SetupTypes.h — the device classes of the setup utility and the names that go with them.
//
// Texts in the setup model are UTF-8 std::string; registry names and values are converted at
// the store boundary.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krv::setup {

// Class codes as the setup utility numbers them (a bit each).
enum class DeviceCode : int {
  POSPrinter = 1,
  CashDrawer = 2,
  LineDisplay = 4,
  MSR = 8,
  SmartCardRW = 16,
  LabelPrinter = 32,
};

// The classes of the tree in display order (the label printers last).
inline constexpr DeviceCode kTreeClasses[] = {DeviceCode::POSPrinter, DeviceCode::CashDrawer,
                                              DeviceCode::LineDisplay, DeviceCode::MSR,
                                              DeviceCode::LabelPrinter};

// "HKEY_LOCAL_MACHINE\Software\OLEforRetail\ServiceOPOS\"
extern const std::u16string_view kServiceOposRoot;

// Registry class key name: "POSPrinter" for printers and label printers, "CashDrawer",
// "LineDisplay", "MSR", "SmartCardRW".
std::string ClassKeyName(DeviceCode code);
// Full path of the class key.
std::u16string ClassKeyPath(DeviceCode code);
// Full path of a device key under its class key.
std::u16string DeviceKeyPath(DeviceCode code, std::string_view key);
// Catalogue INF of the class: "posprn.inf", "poscash.inf", "posdisp.inf", "posmsr.inf",
// "posscr.inf", "lbprn.inf".
std::string CatalogueInfName(DeviceCode code);
// Category as the model selection names it: "POSPrinter", "LabelPrinter", "LineDisplay",
// "MSR", "SmartCardReader"; "CashDrawer" for drawers.
std::string CategoryName(DeviceCode code);
// Caption of the class node in the tree: "POS Printer", "Cash Drawer", "Display", "MSR",
// "Label Printer" ("Smart Card Reader" for code 16).
std::string ClassCaption(DeviceCode code);
// "DeviceClass" value a new device gets: "POSPrinter" for 1 and 32, "LineDisplay" for 4,
// "SmartCardRW" for 16, "CashDrawer" for 2, "MSR" otherwise.
std::string DeviceClassValue(DeviceCode code);
// A category or class name from the command line (case-insensitive; category names, class
// key names and tree captions are all accepted).
std::optional<DeviceCode> CodeFromName(std::string_view name);

// Case-insensitive ASCII comparison helpers used for registry names.
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
std::string ToUpperAscii(std::string_view text);

}  // namespace krv::setup
