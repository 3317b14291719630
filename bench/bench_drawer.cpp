// bench-libs: krv_control krv_vprinter krv_platform
// The cash drawer through the CashDrawer control object and ReceiptService, against the virtual
// printer on 127.0.0.1:
//
//  - BM_OpenDrawerToPulse: from the application's OpenDrawer call until the printer has the
//    drawer-kick pulse (the real-time form, taken by the printer as it arrives).
//  - BM_DrawerReportToStatusUpdate: from the printer's drawer switch changing (its automatic
//    status report goes out at once) until the application's StatusUpdate handler has run: read
//    thread, drawer status, event queue, event thread, event window on the apartment.
//
// Each iteration is timed on its own; the median and the 90th percentile are reported as
// counters (median_ms, p90_ms). The setup (a temporary OPOS_ROOT with the services installed,
// a printer and its drawer, the drawer enabled) is made once and removed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/BenchPrinterSetup.h"
#include "control/OposControl.h"
#include "platform/Bstr.h"
#include "platform/Registry.h"
#include "tools/vprinter/VirtualPrinter.h"

namespace {

using Clock = std::chrono::steady_clock;

// The events the drawer's handler saw; the benchmark thread waits here.
struct StatusSeen {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t count = 0;
  long last = -1;
};

struct Session {
  krvbench::CBenchRoot root;
  std::unique_ptr<krv::vprinter::VirtualPrinter> printer;
  std::shared_ptr<StatusSeen> seen = std::make_shared<StatusSeen>();
  krv::opos::CCashDrawerControl drawer;
  std::string error;

  bool Start() {
    if (!root.Create()) return Fail(root.Error());
    printer = std::make_unique<krv::vprinter::VirtualPrinter>();
    if (!printer->Start()) return Fail("virtual printer: " + printer->LastError());
    if (!root.DefinePrinter("BenchDrawerPrinter", printer->Port())) return Fail(root.Error());
    krv::Registry reg = krv::Registry::Default();
    const std::u16string key = u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\CashDrawer\\BenchDrawer";
    const bool ok = reg.SetString(key, u"", u"KORVANE.CashDrawer.ServiceObject.1.14") &&
                    reg.SetString(key, u"DeviceName", u"DRW-K1") && reg.SetString(key, u"DeviceDesc", u"drawer") &&
                    reg.SetString(key, u"POSPrinter", u"BenchDrawerPrinter") &&
                    reg.SetString(key, u"OpenLevel", u"1") && reg.SetString(key, u"ConnectorPinNo", u"0") &&
                    reg.SetString(key, u"PulseOnTime", u"100") && reg.SetString(key, u"PulseOffTime", u"200");
    if (!ok) return Fail("cannot write the drawer's key");
    krv::opos::ControlEvents ev;
    std::shared_ptr<StatusSeen> seen = this->seen;
    ev.statusUpdateEvent = [seen](LONG status) {
      std::lock_guard<std::mutex> lock(seen->mutex);
      ++seen->count;
      seen->last = status;
      seen->changed.notify_all();
    };
    drawer.SetEvents(ev);
    if (const LONG rc = drawer.Open(u"BenchDrawer"); rc != 0) return Fail("Open = " + std::to_string(rc));
    drawer.SetDeviceEnabled(true);
    if (const LONG rc = drawer.GetResultCode(); rc != 0) return Fail("DeviceEnabled = " + std::to_string(rc));
    return true;
  }
  ~Session() {
    if (drawer.IsOpen()) {
      drawer.SetDeviceEnabled(false);
      drawer.Close();
    }
    if (printer) printer->Stop();
  }
  bool Fail(std::string e) {
    error = std::move(e);
    return false;
  }
};

std::unique_ptr<Session>& SessionSlot() {
  static std::unique_ptr<Session> s;
  return s;
}

Session* GetSession(benchmark::State& state) {
  auto& s = SessionSlot();
  if (!s) {
    s = std::make_unique<Session>();
    if (!s->Start()) {
      state.SkipWithError(s->error.c_str());
      return nullptr;
    }
  }
  if (!s->error.empty()) {
    state.SkipWithError(s->error.c_str());
    return nullptr;
  }
  return s.get();
}

void Report(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
}

void BM_OpenDrawerToPulse(benchmark::State& state) {
  Session* s = GetSession(state);
  if (!s) return;
  std::vector<double> ms;
  for (auto _ : state) {
    const uint64_t kicks = s->printer->GetCounters().drawerKicks;
    const auto begin = Clock::now();
    const LONG rc = s->drawer.OpenDrawer();
    const bool got = s->printer->WaitUntil([kicks](const krv::vprinter::Counters& c) { return c.drawerKicks > kicks; },
                                           5000);
    const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    if (rc != 0 || !got) {
      state.SkipWithError(rc != 0 ? "OpenDrawer failed" : "no pulse within 5 s");
      return;
    }
    state.SetIterationTime(elapsed / 1000.0);
    ms.push_back(elapsed);
    state.PauseTiming();
    s->printer->SetDrawerOpen(false);
    state.ResumeTiming();
  }
  Report(state, ms);
}

void BM_DrawerReportToStatusUpdate(benchmark::State& state) {
  Session* s = GetSession(state);
  if (!s) return;
  std::vector<double> ms;
  bool open = s->printer->IsDrawerOpen();
  for (auto _ : state) {
    open = !open;
    const long expected = open ? 1 : 0;
    uint64_t before;
    {
      std::lock_guard<std::mutex> lock(s->seen->mutex);
      before = s->seen->count;
    }
    const auto begin = Clock::now();
    s->printer->SetDrawerOpen(open);
    bool got;
    {
      std::unique_lock<std::mutex> lock(s->seen->mutex);
      got = s->seen->changed.wait_for(lock, std::chrono::seconds(5), [&] {
        return s->seen->count > before && s->seen->last == expected;
      });
    }
    const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    if (!got) {
      state.SkipWithError("no StatusUpdate within 5 s");
      return;
    }
    state.SetIterationTime(elapsed / 1000.0);
    ms.push_back(elapsed);
  }
  Report(state, ms);
}

BENCHMARK(BM_OpenDrawerToPulse)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawerReportToStatusUpdate)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  SessionSlot().reset();  // disable and close the drawer, stop the printer, remove the root
  benchmark::Shutdown();
  return 0;
}
