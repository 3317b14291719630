// bench-libs: krv_port krv_vprinter krv_common krv_platform
// Serial throughput through the port manager: 64 KiB handed to the manager's Write for a
// serial port whose device is a pty, the other end being the virtual printer reading at the
// line rate the port set (--pace). The time runs from the Write call until the printer has
// the last byte (for XON/XOFF: until it has printed the last line).
//
//  - flow none and hardware (DSR/CTS gate, lines on): the goal is at least 95 % of the line
//    rate (baud / 10 bytes per second for 8N1).
//  - XON/XOFF: the printer prints slower than the line (half the line rate) from a 4 KiB
//    buffer, sending XOFF at 3/4 and XON at 1/4 of it; the goal is at least 90 % of the
//    printer's own rate.
//
// At 9600 baud 64 KiB take over a minute per case, so those cases send 8 KiB unless
// KRV_BENCH_PORTS_FULL=1 is set. Each case runs once (the line rate, not the CPU, sets the
// time). Output: time per case, "line_pct" (or "printer_pct") as a counter.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "port/PortInterface.h"
#include "port/PortListMng.h"
#include "tools/vprinter/VirtualPrinter.h"

namespace {

namespace fs = std::filesystem;
using krv::vprinter::Flow;

constexpr size_t kLineBytes = 48;  // 47 characters and a line feed

std::vector<uint8_t> TextLines(size_t bytes) {
  std::vector<uint8_t> data;
  data.reserve(bytes);
  while (data.size() + kLineBytes <= bytes) {
    for (size_t i = 0; i + 1 < kLineBytes; ++i) data.push_back(static_cast<uint8_t>('A' + (data.size() + i) % 26));
    data.push_back('\n');
  }
  return data;
}

struct Root {
  Root() {
    std::string tmpl = (fs::temp_directory_path() / "krv-bench-ports-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
    ::setenv("OPOS_ROOT", path.c_str(), 1);
    fs::create_directories(path + "/dosdevices");
  }
  ~Root() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

// flowCode: "N" none, "H" hardware, "S" software.
void RunCase(benchmark::State& state, uint32_t baud, const char* flowCode) {
  const bool full = std::getenv("KRV_BENCH_PORTS_FULL") != nullptr;
  const size_t bytes = (baud < 38400 && !full) ? 8 * 1024 : 64 * 1024;
  const bool software = flowCode[0] == 'S';
  Root root;
  krv::vprinter::Options o;
  o.pty = true;
  o.pace = true;
  o.ptyLink = root.path + "/dosdevices/com5";
  o.linesFile = root.path + "/dosdevices/com5.lines";
  o.flow = software ? Flow::XonXoff : Flow::None;
  const double lineRate = baud / 10.0;  // bytes per second, 8N1
  double printerRate = lineRate;
  if (software) {
    o.inputBufferBytes = 4096;
    o.lineTimeMs = static_cast<uint32_t>(kLineBytes * 1000.0 / (lineRate / 2) + 0.5);
    printerRate = kLineBytes * 1000.0 / o.lineTimeMs;
  }
  krv::vprinter::VirtualPrinter vp(o);
  if (!vp.Start()) {
    state.SkipWithError(vp.LastError().c_str());
    return;
  }
  auto mng = CPortListMng::Instance();
  const std::string description = "COM5:" + std::to_string(baud) + ":8:N:1:" + flowCode;
  int id = mng->Create(kPortComPRN, XStringW::FromUtf8(description), 1);
  // The printer writes its lines file as it starts; wait for it before the open checks them.
  for (int i = 0; i < 200 && !fs::exists(o.linesFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (id <= 0 || mng->OpenPort(id, 1) != 1) {
    state.SkipWithError("the serial port did not open");
    mng->Remove(id, 1);
    return;
  }
  const std::vector<uint8_t> data = TextLines(bytes);
  const uint64_t lines = data.size() / kLineBytes;
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    uint32_t written = mng->Write(id, data.data(), static_cast<uint32_t>(data.size()));
    bool done = vp.WaitUntil(
        [&](const krv::vprinter::Counters& c) {
          return software ? c.textLines >= lines : c.bytesReceived >= data.size();
        },
        static_cast<uint32_t>(data.size() * 1000.0 / printerRate * 3 + 10000));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (written != data.size() || !done) state.SkipWithError("not everything arrived");
  }
  const double rate = data.size() / seconds;
  if (software) state.counters["printer_pct"] = 100.0 * rate / printerRate;
  else state.counters["line_pct"] = 100.0 * rate / lineRate;
  state.counters["bytes"] = static_cast<double>(data.size());
  mng->ClosePort(id, 1);
  mng->Remove(id, 1);
  vp.Stop();
}

void BM_Serial9600_None(benchmark::State& s) { RunCase(s, 9600, "N"); }
void BM_Serial9600_Hardware(benchmark::State& s) { RunCase(s, 9600, "H"); }
void BM_Serial9600_XonXoff(benchmark::State& s) { RunCase(s, 9600, "S"); }
void BM_Serial115200_None(benchmark::State& s) { RunCase(s, 115200, "N"); }
void BM_Serial115200_Hardware(benchmark::State& s) { RunCase(s, 115200, "H"); }
void BM_Serial115200_XonXoff(benchmark::State& s) { RunCase(s, 115200, "S"); }

BENCHMARK(BM_Serial115200_None)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Serial115200_Hardware)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Serial115200_XonXoff)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Serial9600_None)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Serial9600_Hardware)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Serial9600_XonXoff)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
