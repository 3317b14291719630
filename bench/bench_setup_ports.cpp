// bench-libs: krv_setup_model
// The setup's port scan over a fake sysfs and /dev with 64 ttys: 32 on-board UARTs (half with
// a UART behind them), 16 USB serial adapters with by-id names, 8 ACM devices and 8 RFCOMM
// nodes, 12 of them linked in dosdevices. Goal: one scan within 5 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "setup/model/PortScan.h"

namespace fs = std::filesystem;

namespace {

struct Tree {
  std::string dir;
  Tree() {
    char templ[] = "/tmp/krv_bench_setupports_XXXXXX";
    dir = ::mkdtemp(templ) ? templ : "";
    for (const char* d : {"/sys/class/tty", "/dev/serial/by-id", "/root/dosdevices"}) fs::create_directories(dir + d);
    for (int i = 0; i < 32; ++i) {
      const std::string n = "ttyS" + std::to_string(i);
      std::ofstream(dir + "/dev/" + n);
      fs::create_directories(dir + "/sys/class/tty/" + n);
      std::ofstream(dir + "/sys/class/tty/" + n + "/type") << (i % 2 ? 0 : 4) << "\n";
    }
    auto add = [&](const std::string& n, bool byId) {
      std::ofstream(dir + "/dev/" + n);
      if (byId) fs::create_symlink("../../" + n, dir + "/dev/serial/by-id/usb-Maker_" + n + "-if00");
    };
    for (int i = 0; i < 16; ++i) add("ttyUSB" + std::to_string(i), true);
    for (int i = 0; i < 8; ++i) add("ttyACM" + std::to_string(i), false);
    for (int i = 0; i < 8; ++i) add("rfcomm" + std::to_string(i), false);
    for (int i = 0; i < 12; ++i)
      fs::create_symlink(dir + "/dev/ttyUSB" + std::to_string(i), dir + "/root/dosdevices/com" + std::to_string(40 + i));
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_ScanPorts64Ttys(benchmark::State& state) {
  Tree tree;
  const krv::setup::PortRoots roots{tree.dir + "/sys", tree.dir + "/dev", tree.dir + "/root/dosdevices"};
  size_t offered = 0;
  for (auto _ : state) {
    const krv::setup::PortScan scan = krv::setup::ScanPorts(roots);
    offered = scan.offered.size();
    benchmark::DoNotOptimize(scan.presentCom.data());
  }
  state.counters["offered"] = static_cast<double>(offered);
}
BENCHMARK(BM_ScanPorts64Ttys)->Unit(benchmark::kMillisecond);

}  // namespace
