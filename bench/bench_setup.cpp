// bench-libs: krv_setup_model
// The setup model: refilling the device tree with 500 registered devices (goal: at most
// 20 ms), and a dialog save, which must replace the registry store exactly once.
#include <benchmark/benchmark.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "setup/model/DeviceStore.h"
#include "setup/model/PrinterConfigModel.h"
#include "setup/model/SetupCatalogue.h"
#include "setup/model/SetupPorts.h"
#include "setup/model/SetupPrompt.h"
#include "platform/Bstr.h"

namespace fs = std::filesystem;
using namespace krv::setup;

namespace {

// A configuration root with the shipped INF files and 500 printers, made once.
struct BenchRoot {
  static std::string MakeRoot() {
    char tmpl[] = "/tmp/krv-bench-setup-XXXXXX";
    std::string d = mkdtemp(tmpl);
    setenv("OPOS_ROOT", d.c_str(), 1);
    return d;
  }
  BenchRoot() {
    const fs::path data = KRV_BENCH_DATA_DIR;
    fs::create_directories(dir + "/install");
    for (const auto& e : fs::directory_iterator(data))
      if (e.path().extension() == ".inf") fs::copy_file(e.path(), dir + "/install/" + e.path().filename().string());
    krv::Registry reg = krv::Registry::Default();
    reg.SetString(krv::kServiceInfoKey, u"Installdir", krv::Utf8ToU16(dir + "/install"));
    catalogue.Load();
    krv::RegistryBatch batch;
    CRangeSetupPorts ports(dir + "/install/setup.inf");
    for (int i = 0; i < 500; ++i) {
      const char* models[] = {"RCP-T1", "RCP-T2", "RCP-M1", "RCP-K01"};
      std::string key;
      KeyValues values;
      store.BuildNewDevice(DeviceCode::POSPrinter, models[i % 4], ports, &key, &values);
      key = std::string(models[i % 4]) + "_" + std::to_string(i);
      AddValues(batch, DeviceKeyPath(DeviceCode::POSPrinter, key), values);
    }
    if (!store.Apply(batch)) std::fprintf(stderr, "bench_setup: %s\n", store.LastError().c_str());
  }
  ~BenchRoot() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string dir = MakeRoot();  // first: the members below read $OPOS_ROOT
  CSetupCatalogue catalogue{krv::Registry::Default()};
  CDeviceStore store{catalogue};
};

BenchRoot& Root() {
  static BenchRoot root;
  return root;
}

void BM_TreeRefill500(benchmark::State& state) {
  BenchRoot& root = Root();
  size_t shown = 0;
  for (auto _ : state) {
    auto tree = root.store.Tree();
    shown = tree[0].devices.size();
    benchmark::DoNotOptimize(tree);
  }
  state.counters["devices"] = static_cast<double>(shown);
  state.SetLabel("goal: <= 20 ms per refill");
}
BENCHMARK(BM_TreeRefill500)->Unit(benchmark::kMillisecond);

void BM_SaveOneDevice(benchmark::State& state) {
  BenchRoot& root = Root();
  CRangeSetupPorts ports(root.dir + "/install/setup.inf");
  CScriptedPrompt prompt(true);
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  inotify_add_watch(fd, root.dir.c_str(), IN_MOVED_TO);
  int saves = 0, replacements = 0;
  for (auto _ : state) {
    CPrinterConfigModel m(root.store, ports, prompt);
    m.OpenExisting(DeviceCode::POSPrinter, "RCP-T1_0");
    m.SelectInterface(SetupInterface::Ethernet);
    m.SetAddress("10.0.0." + std::to_string(1 + saves % 200));
    m.ldn = "Front";
    if (m.Save(true) == SetupResult::Done) ++saves;
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len && std::string(e->name) == "registry.reg") ++replacements;
        p += sizeof(inotify_event) + e->len;
      }
    }
  }
  close(fd);
  state.counters["replacements_per_save"] = saves ? static_cast<double>(replacements) / saves : 0;
  state.SetLabel("goal: one store replacement per save");
}
BENCHMARK(BM_SaveOneDevice)->Unit(benchmark::kMillisecond);

}  // namespace
