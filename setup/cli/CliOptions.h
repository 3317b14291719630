// CliOptions.h — the dialog fields as command-line options, applied to the dialog models.
#pragma once

#include <set>
#include <string>

#include "CashDrawerConfigModel.h"
#include "CliCommand.h"
#include "PrinterConfigModel.h"

namespace krv::setup::cli {

// Options of the printer/display/card-reader dialog, its advanced and label settings.
const std::set<std::string>& DeviceOptions();
// Options of the cash drawer dialog.
const std::set<std::string>& DrawerOptions();
// Help text of both.
extern const char* const kDeviceOptionsHelp;
extern const char* const kDrawerOptionsHelp;

// Applies the options (address: an optional positional "IP[:port]", "COMn", "LPTn" or USB
// port name). kExitDone, or the exit code after a message on err.
int ApplyDeviceOptions(CContext& ctx, CPrinterConfigModel& model, const std::string& address);
int ApplyDrawerOptions(CContext& ctx, CCashDrawerConfigModel& model);

// The class of a device key under POSPrinter: label printer when its service is one.
DeviceCode PrinterCodeOf(const CDeviceStore& store, const std::string& key);

}  // namespace krv::setup::cli
