// bench-libs: krv_control krv_vdisplay krv_linedisplay krv_platform
// The line display through the LineDisplay control object and PanelService, against the virtual
// display on 127.0.0.1, and the frame building of the window model:
//
//  - BM_DisplayTextReturn/<mode>: how long DisplayTextAt takes on the application's thread
//    with the display connected (0), gone (1: switched off, writes fail) or stalled (2: it stops
//    reading, writes block). Goal: median < 200 µs, p99 < 1 ms in every mode.
//  - BM_TextReachesDisplay: from DisplayTextAt until the virtual display has decoded the text.
//    Goal: p95 < 15 ms.
//  - BM_MarqueeTiming: a left marquee at MarqueeUnitWait 100 over 200 frames, the frame times as
//    the display received them; meanwhile another thread reads CursorRow every 20 ms. Goals:
//    interval mean within 2 %, p99 jitter < 10 ms, no drift, each call answered < 5 ms.
//  - BM_BytesPerUpdate: bytes of a 20-character segment, a 2 × 20 redraw (ScrollText) and a
//    1 × 20 marquee frame as they reach the display (goals 31, 52, 24 before prefixes).
//  - BM_MarqueeFrameBuild: one frame of a 1 × 512 window in a 1 × 20 viewport: the cells built
//    (only the viewport's) and the time.
//
// Times are counters (median_us, p99_us, ...). The setup (a temporary OPOS_ROOT with the services
// installed, a display on a free port) is made once per benchmark and removed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchPrinterSetup.h"
#include "control/OposControl.h"
#include "linedisplay/DisplayWindow.h"
#include "platform/Bstr.h"
#include "platform/Registry.h"
#include "tools/vdisplay/VirtualDisplay.h"

#ifndef KRV_BENCH_PANEL_LIBRARY
#define KRV_BENCH_PANEL_LIBRARY ""
#endif

namespace {

using Clock = std::chrono::steady_clock;
using krv::vdisplay::DisplayScreen;
using krv::vdisplay::VirtualDisplay;

// LineDisplay property indexes of the current window.
constexpr LONG kCursorRow = 5005, kMarqueeRepeatWait = 5013, kMarqueeType = 5014, kMarqueeUnitWait = 5015,
               kMarqueeFormat = 5017;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())) - 1));
  return v[i];
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Session {
  krvbench::CBenchRoot root;
  std::unique_ptr<VirtualDisplay> display;
  krv::opos::CLineDisplayControl control;
  std::string error;

  bool Start() {
    if (!root.Create()) return Fail(root.Error());
    const std::string install = std::string("\"") + KRV_BENCH_INSTALL_TOOL + "\" --data \"" + KRV_BENCH_DATA_DIR +
                                "\" --library \"" + KRV_BENCH_PANEL_LIBRARY + "\" >/dev/null";
    if (std::system(install.c_str()) != 0) return Fail("installing PanelService failed");
    krv::vdisplay::Options o;
    o.rows = 2;
    o.columns = 20;
    display = std::make_unique<VirtualDisplay>(o);
    if (!display->Start()) return Fail("virtual display: " + display->LastError());
    krv::Registry reg = krv::Registry::Default();
    const std::u16string key = u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\LineDisplay\\BenchDisplay";
    const bool ok = reg.SetString(key, u"", u"KORVANE.LineDisplay.ServiceObject.1.14") &&
                    reg.SetString(key, u"DeviceName", u"DSP-K2") && reg.SetString(key, u"DeviceDesc", u"display") &&
                    reg.SetString(key, u"Description", u"display") && reg.SetString(key, u"Port", u"Ethernet") &&
                    reg.SetString(key, u"TcpIp", u"127.0.0.1") && reg.SetDword(key, u"TcpPort", display->Port()) &&
                    reg.SetString(key, u"inf", krv::Utf8ToU16(root.Root() + "/install/DSP-K2.inf")) &&
                    reg.SetDword(key, u"Model", 5003) && reg.SetDword(key, u"Log", 0) &&
                    reg.SetString(key, u"OutputBuf", u"4096") && reg.SetString(key, u"InputBuf", u"4096");
    if (!ok) return Fail("cannot define the display");
    if (control.Open(u"BenchDisplay") != 0) return Fail("Open failed");
    if (control.ClaimDevice(5000) != 0) return Fail("ClaimDevice failed");
    control.SetDeviceEnabled(true);
    if (!control.GetDeviceEnabled()) return Fail("enable failed");
    return true;
  }
  ~Session() {
    control.Close();
    if (display) display->Stop();
  }
  bool Fail(std::string m) {
    error = std::move(m);
    return false;
  }
  // Waits until the display received at least bytes in total.
  bool WaitBytes(uint64_t bytes, int ms = 10000) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (display->BytesReceived() < bytes) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }
};

std::u16string Segment(int i) {
  std::u16string s = u"SEGMENT-0000-ABCDEFG";
  for (int k = 0; k < 4; ++k) s[static_cast<size_t>(11 - k)] = static_cast<char16_t>(u'0' + (i >> (4 * k)) % 10);
  return s;
}

void BM_DisplayTextReturn(benchmark::State& state) {
  Session s;
  if (!s.Start()) return state.SkipWithError(s.error.c_str());
  const int mode = static_cast<int>(state.range(0));
  if (mode == 1) s.display->SetAway(true);
  if (mode == 2) s.display->SetReading(false);
  std::vector<double> us;
  int i = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const LONG rc = s.control.DisplayTextAt(0, 0, Segment(i++), 0);
    us.push_back(Micros(Clock::now() - t0));
    if (rc != 0) return state.SkipWithError("DisplayTextAt failed");
  }
  if (mode == 1) s.display->SetAway(false);
  if (mode == 2) s.display->SetReading(true);
  s.control.ClearText();
  state.counters["median_us"] = Percentile(us, 0.5);
  state.counters["p99_us"] = Percentile(us, 0.99);
}
BENCHMARK(BM_DisplayTextReturn)->Arg(0)->Arg(1)->Arg(2)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_TextReachesDisplay(benchmark::State& state) {
  Session s;
  if (!s.Start()) return state.SkipWithError(s.error.c_str());
  std::vector<double> us;
  int i = 0;
  for (auto _ : state) {
    const std::u16string text = Segment(i++);
    const char digit = static_cast<char>(text[11]), tens = static_cast<char>(text[10]);
    const auto t0 = Clock::now();
    s.control.DisplayTextAt(0, 0, text, 0);
    const bool ok = s.display->WaitUntil(
        [&](const DisplayScreen& sc) { return sc.At(0, 11).ch == digit && sc.At(0, 10).ch == tens; }, 5000);
    us.push_back(Micros(Clock::now() - t0));
    if (!ok) return state.SkipWithError("the text did not arrive");
  }
  state.counters["median_us"] = Percentile(us, 0.5);
  state.counters["p95_us"] = Percentile(us, 0.95);
}
BENCHMARK(BM_TextReachesDisplay)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_MarqueeTiming(benchmark::State& state) {
  Session s;
  if (!s.Start()) return state.SkipWithError(s.error.c_str());
  constexpr int kFrames = 200;
  for (auto _ : state) {
    s.control.CreateWindow(0, 0, 1, 20, 1, 40);
    s.control.DisplayTextAt(0, 0, u"0123456789abcdefghijABCDEFGHIJklmnopqrst", 0);
    s.control.SetPropertyNumber(kMarqueeFormat, 0);
    s.control.SetPropertyNumber(kMarqueeUnitWait, 100);
    s.control.SetPropertyNumber(kMarqueeRepeatWait, 0);
    size_t start = 0;
    s.display->Inspect([&](const DisplayScreen& sc) { start = sc.Commands().size(); });
    std::atomic<bool> stop{false};
    std::vector<double> callUs;
    std::thread caller([&] {
      while (!stop) {
        const auto t0 = Clock::now();
        (void)s.control.GetPropertyNumber(kCursorRow);
        callUs.push_back(Micros(Clock::now() - t0));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    s.control.SetPropertyNumber(kMarqueeType, 3);
    std::vector<uint64_t> times;
    const bool ok = s.display->WaitUntil(
        [&](const DisplayScreen& sc) {
          times.clear();
          for (size_t i = start; i < sc.Commands().size(); ++i)
            if (sc.Commands()[i].name == "text" && sc.Commands()[i].bytes.size() == 20) times.push_back(sc.Commands()[i].timeMs);
          return times.size() >= kFrames;
        },
        60000);
    s.control.SetPropertyNumber(kMarqueeType, 0);
    stop = true;
    caller.join();
    if (!ok) return state.SkipWithError("too few frames");
    std::vector<double> intervals, jitter;
    for (size_t i = 1; i < kFrames; ++i) {
      intervals.push_back(static_cast<double>(times[i] - times[i - 1]));
      jitter.push_back(std::fabs(intervals.back() - 100.0));
    }
    double mean = 0;
    for (double v : intervals) mean += v;
    mean /= static_cast<double>(intervals.size());
    state.counters["interval_mean_ms"] = mean;
    state.counters["jitter_p99_ms"] = Percentile(jitter, 0.99);
    state.counters["drift_ms"] = static_cast<double>(times[kFrames - 1] - times[0]) - (kFrames - 1) * 100.0;
    state.counters["call_max_us"] = callUs.empty() ? 0 : *std::max_element(callUs.begin(), callUs.end());
    state.counters["call_p99_us"] = Percentile(callUs, 0.99);
  }
}
BENCHMARK(BM_MarqueeTiming)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BytesPerUpdate(benchmark::State& state) {
  Session s;
  if (!s.Start()) return state.SkipWithError(s.error.c_str());
  for (auto _ : state) {
    // The first output carries the code table; measure the ones after it.
    s.control.DisplayTextAt(1, 0, u"x", 0);
    s.WaitBytes(s.display->BytesReceived() + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint64_t before = s.display->BytesReceived();
    s.control.DisplayTextAt(0, 0, u"ABCDEFGHIJKLMNOPQRST", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state.counters["segment_20_bytes"] = static_cast<double>(s.display->BytesReceived() - before);
    before = s.display->BytesReceived();
    s.control.ScrollText(3, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state.counters["redraw_2x20_bytes"] = static_cast<double>(s.display->BytesReceived() - before);
    s.control.CreateWindow(0, 0, 1, 20, 1, 40);
    s.control.DisplayTextAt(0, 0, u"0123456789abcdefghijABCDEFGHIJklmnopqrst", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s.control.SetPropertyNumber(kMarqueeUnitWait, 100);
    before = s.display->BytesReceived();
    s.control.SetPropertyNumber(kMarqueeType, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    const uint64_t frames = 10;  // ticks at 100, 200, ... 1000 ms
    s.control.SetPropertyNumber(kMarqueeType, 0);
    state.counters["frame_1x20_bytes"] = static_cast<double>(s.display->BytesReceived() - before) / frames;
  }
}
BENCHMARK(BM_BytesPerUpdate)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MarqueeFrameBuild(benchmark::State& state) {
  krvdisp::CDisplayWindow w(1, 0, 0, 1, 20, 1, 512);
  std::vector<uint8_t> text(512, 'M');
  w.Put(0, 0, text.data(), text.size(), krvdisp::kAttrNormal);
  krvdisp::CellBlock frame;
  int step = 0;
  for (auto _ : state) {
    w.MarqueeFrame(krvdisp::kMarqueeLeft, 0, step, frame);
    benchmark::DoNotOptimize(frame.chars.data());
    step = (step + 1) % 513;
  }
  state.counters["cells_built"] = static_cast<double>(frame.chars.size());
}
BENCHMARK(BM_MarqueeFrameBuild);

}  // namespace
