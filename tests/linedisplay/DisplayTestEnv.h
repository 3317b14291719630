// DisplayTestEnv.h — a temporary configuration root with ReceiptService and PanelService
// installed (removed again when the test program ends, also after failures), line-display and
// printer logical devices written as the setup utility writes them, INF files of the tests,
// the bytes a virtual display received and the monitor logs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/vdisplay/VirtualDisplay.h"

namespace krvtest {

// The root (created and installed on first use, removed at exit). Empty when the install failed.
const std::string& DisplayRoot();
// The install directory below the root (the shipped INF files).
std::string InstallDir();

struct DisplaySpec {
  std::string name;
  std::string inf = "DSP-K1.inf";  // a file of the install directory, or an absolute path
  int model = 5002;
  uint16_t tcpPort = 0;            // network display on 127.0.0.1
  std::string outputBuf = "4096";
  std::string towerPrinter;        // relayed through this printer (its port values are used)
  bool log = true;
  // Registry values left out (failure cases).
  bool noPort = false, noDeviceName = false, noInf = false;
};
void DefineDisplay(const DisplaySpec& d);

// A network printer on 127.0.0.1:tcpPort.
void DefinePrinter(const std::string& name, uint16_t tcpPort);
// A printer on serial port (e.g. "COM6", found through $OPOS_ROOT/dosdevices), no handshake.
void DefineSerialPrinter(const std::string& name, const std::string& port);

// Writes an INF into the root from a shipped one with [DISPLAY] (or other) keys replaced:
// each change is "SECTION/Key=value". Returns its path.
std::string WriteInf(const std::string& name, const std::string& base, const std::vector<std::string>& changes);

// Monitor log of a logical device, as UTF-8.
std::string MonitorLog(const std::string& name);

// Every byte the display received, in order (the decoded commands' bytes), without the
// network port's keep-alive probes.
std::vector<uint8_t> Received(const krv::vdisplay::VirtualDisplay& d);
// Waits until the display received at least n bytes.
bool WaitReceived(const krv::vdisplay::VirtualDisplay& d, size_t n, uint32_t timeoutMs = 10000);

std::vector<uint8_t> Bytes(std::initializer_list<int> list);
// b repeated n times.
std::vector<uint8_t> Repeat(uint8_t b, int n);
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts);
std::string Hex(const std::vector<uint8_t>& bytes);

}  // namespace krvtest
