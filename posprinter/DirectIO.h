// DirectIO.h — the POSPrinter's DirectIO command numbers.
//
// Every command has a fixed number. With [DIRECTIO] PREDEFINE = 1 applications use the fixed
// numbers; with PREDEFINE = 0 they use the numbers the INF file assigns (0: not assigned).
// 102 is the drawer kick in both modes, whatever the INF says.
#pragma once

#include <cstdint>
#include <string>

#include "posprinter/PrinterConfig.h"

namespace krvdio {

enum Command : int32_t {
  kUnknown = -1,
  kDirectOutput = 0,
  kInternationalChar = 1,
  kK1NvPrint = 2,
  kK2NvPrint = 3,
  kK3NvPrint = 4,
  kMsrRead = 5,
  kMsrReadTrack1 = 6,
  kMsrReadTrack2 = 7,
  kMsrReadTrack3 = 8,
  kMsrReadClear = 9,
  kMsrInit = 12,
  kBeep = 13,
  kPresenterStatus = 14,
  kDrawerKick = 102,
};

// The fixed number of an application's command number, kUnknown when it names no command.
// With PREDEFINE 0 a command number 0 names no command (0 marks unassigned INF entries).
int32_t FixedCommand(const CPrinterConfig::DirectIo& cfg, int32_t command);

// The INF key of a fixed number ("" for the drawer kick and unknown numbers).
const char* InfKey(int32_t fixedCommand);

// The INF keys whose number is the drawer kick's 102 (they can never be reached), separated by
// ", "; empty when none.
std::string KeysShadowedByDrawerKick(const CPrinterConfig::DirectIo& cfg);

}  // namespace krvdio
