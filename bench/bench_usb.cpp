// bench-libs: krv_port krv_catalogue krv_common krv_platform
// One enumeration of the attached USB printers (what the observer does every 100 ms, and
// every open): eight printers in a fake sysfs tree. Goal: under 1 ms per enumeration.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "port/FindUsbList.h"
#include "port/RegistUsb.h"

namespace {

namespace fs = std::filesystem;

class FakeTree {
 public:
  explicit FakeTree(int printers) {
    char templ[] = "/tmp/krv_bench_usb_XXXXXX";
    m_dir = ::mkdtemp(templ);
    const fs::path devices = fs::path(m_dir) / "sys/bus/usb/devices";
    for (int i = 1; i <= printers; ++i) {
      const std::string bus = "1-" + std::to_string(i);
      fs::create_directories(devices / bus);
      std::ofstream(devices / bus / "idVendor") << "fff8\n";
      std::ofstream(devices / bus / "idProduct") << "0e2" << i % 10 << "\n";
      std::ofstream(devices / bus / "serial") << "SERIAL" << i << "\n";
      const fs::path intf = devices / (bus + ":1.0");
      fs::create_directories(intf / "usbmisc" / ("lp" + std::to_string(i - 1)));
      std::ofstream(intf / "bInterfaceClass") << "07\n";
    }
    // A hub and its interface, as every real tree has.
    fs::create_directories(devices / "usb1");
    fs::create_directories(devices / "1-0:1.0");
  }
  ~FakeTree() { fs::remove_all(m_dir); }
  SUsbRoots Roots() const { return SUsbRoots{m_dir + "/sys", m_dir + "/dev"}; }

 private:
  std::string m_dir;
};

void BM_UsbEnumerationOf8Printers(benchmark::State& state) {
  FakeTree tree(8);
  const SUsbRoots roots = tree.Roots();
  const CFindUsbList filter = CFindUsbList::BuiltIn();
  for (auto _ : state) {
    CRegistUsb list;
    list.Enumerate(filter, roots, -1);
    if (list.Devices().size() != 8) state.SkipWithError("expected 8 printers");
    benchmark::DoNotOptimize(list.Devices().data());
  }
}
BENCHMARK(BM_UsbEnumerationOf8Printers)->Unit(benchmark::kMicrosecond);

}  // namespace
