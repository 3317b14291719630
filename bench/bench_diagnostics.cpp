// bench-libs: krv_control krv_vprinter krv_common krv_platform
// RetrieveStatistics through the POSPrinter control object against the virtual printer on
// 127.0.0.1: one call asks the printer for its cutter and head counters (one exchange under
// the connection lock) and builds the statistics document. Goal: under 250 ms per call.
//
// The service, its control object and one virtual printer are set up once (BenchPrinterSetup.h:
// a temporary OPOS_ROOT with the services installed) and taken down before the program ends.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench/BenchPrinterSetup.h"
#include "control/OposControl.h"
#include "tools/vprinter/VirtualPrinter.h"

namespace {

using krv::opos::CPosPrinterControl;

constexpr double kGoalMs = 250.0;

class CStatisticsSession {
 public:
  CStatisticsSession() {
    krv::vprinter::Options options;
    options.statCutterBase = 1234;
    options.statHeadBase = 98765;
    m_printer = std::make_unique<krv::vprinter::VirtualPrinter>(options);
    if (!m_root.Create()) {
      Fail(m_root.Error());
      return;
    }
    if (!m_printer->Start()) {
      Fail("the virtual printer cannot listen: " + m_printer->LastError());
      return;
    }
    // RCP-T1 reports statistics.
    if (!m_root.DefinePrinter("BenchStatistics", m_printer->Port())) {
      Fail(m_root.Error());
      return;
    }
    m_control = std::make_unique<CPosPrinterControl>();
    if (m_control->Open(u"BenchStatistics") != 0) {
      Fail("Open failed");
      return;
    }
    m_opened = true;
    if (m_control->ClaimDevice(3000) != 0) {
      Fail("ClaimDevice failed");
      return;
    }
    m_claimed = true;
    m_control->SetDeviceEnabled(true);
    if (m_control->GetResultCode() != 0) {
      Fail("DeviceEnabled = true failed");
      return;
    }
    m_enabled = true;
  }
  ~CStatisticsSession() {
    if (m_control) {
      if (m_enabled) m_control->SetDeviceEnabled(false);
      if (m_claimed) m_control->ReleaseDevice();
      if (m_opened) m_control->Close();
      m_control.reset();
    }
    if (m_printer) m_printer->Stop();
    m_root.Remove();
  }
  bool Ready() const { return m_error.empty(); }
  const std::string& Error() const { return m_error; }
  CPosPrinterControl& Control() { return *m_control; }

 private:
  void Fail(std::string why) { m_error = std::move(why); }

  krvbench::CBenchRoot m_root;
  std::unique_ptr<krv::vprinter::VirtualPrinter> m_printer;
  std::unique_ptr<CPosPrinterControl> m_control;
  bool m_opened = false, m_claimed = false, m_enabled = false;
  std::string m_error;
};

CStatisticsSession* g_session = nullptr;  // created by the first benchmark, deleted by main

CStatisticsSession& Session() {
  if (!g_session) g_session = new CStatisticsSession();
  return *g_session;
}

void BM_RetrieveStatistics(benchmark::State& state) {
  CStatisticsSession& s = Session();
  if (!s.Ready()) {
    state.SkipWithError(s.Error().c_str());
    return;
  }
  for (auto _ : state) {
    std::u16string doc;
    const LONG rc = s.Control().RetrieveStatistics(&doc);
    if (rc != 0 || doc.find(u"<Name>Cutter</Name>") == std::u16string::npos) {
      state.SkipWithError(("RetrieveStatistics = " + std::to_string(rc)).c_str());
      return;
    }
    benchmark::DoNotOptimize(doc);
  }
  state.counters["goal_ms"] = kGoalMs;
}

}  // namespace

BENCHMARK(BM_RetrieveStatistics)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

// benchmark_main's main, then the session goes (its destructor closes the device and removes
// the configuration root) before static destruction.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_session;
  return 0;
}
