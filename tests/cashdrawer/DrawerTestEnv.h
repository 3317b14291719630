// DrawerTestEnv.h — a temporary configuration root with the receipt services installed (removed
// again when the test program ends, also after failures), printer and cash-drawer logical
// devices written as the setup utility writes them, the virtual printer's received bytes and
// the monitor logs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace krvtest {

// The root (created and installed on first use, removed at exit). Empty when the install failed.
const std::string& DrawerRoot();

// A network printer on 127.0.0.1:tcpPort.
void DefinePrinter(const std::string& name, uint16_t tcpPort, bool log = true);

struct DrawerSpec {
  std::string name;
  std::string printer;
  int pulseOnTime = 100;
  int pulseOffTime = 200;
  int connectorPinNo = 0;
  int openLevel = 1;
};
void DefineDrawer(const DrawerSpec& d);

// poscash.inf [SPECIALFUNC] of the installation.
void SetDrawerInf(int sequence, int openCheck);

// Monitor log of a logical device, as UTF-8.
std::string MonitorLog(const std::string& name);

// Non-probe bytes the virtual printer received, in order.
template <class VP>
std::vector<uint8_t> ReceivedBytes(const VP& p) {
  std::vector<uint8_t> all;
  for (const auto& chunk : p.ReceivedChunks()) {
    bool probe = true;
    for (uint8_t b : chunk.bytes) probe = probe && b == 0;
    if (!probe) all.insert(all.end(), chunk.bytes.begin(), chunk.bytes.end());
  }
  return all;
}

bool ContainsBytes(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle);
size_t CountBytes(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle);
// Position of needle in hay at or after from; npos when none.
size_t FindBytes(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle, size_t from = 0);

}  // namespace krvtest
