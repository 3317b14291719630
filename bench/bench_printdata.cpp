// bench-libs: krv_printdata krv_common krv_platform
// Print-data translation speed: a typical 40-line receipt and one megabyte of plain text,
// reported as input bytes per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "printdata/PrintDataConverter.h"

namespace {

std::string Receipt() {
  std::string r;
  r += "\x1b|cA\x1b|2CKORVANE MARKET\x1b|N\n";
  r += "\x1b|cA12 Harbour Road, Springfield\n";
  r += "\x1b|cATel 555-0100  VAT 123456789\n\n";
  r += "2024-05-17 12:34        Till 3  Op 17\n";
  r += "------------------------------------------\n";
  for (int i = 0; i < 24; ++i) {
    char line[64];
    snprintf(line, sizeof line, "Article number %02d          x%d   %7.2f\n", i, 1 + i % 3, 1.25 * (i + 1));
    r += line;
  }
  r += "------------------------------------------\n";
  r += "\x1b|bCSUBTOTAL                           182.50\x1b|!bC\n";
  r += "VAT 20%                             30.42\n";
  r += "\x1b|2C\x1b|bCTOTAL              182.50\x1b|N\n";
  r += "CARD                               182.50\n\n";
  r += "\x1b|cA\x1b|uCThank you for shopping!\x1b|!uC\n";
  r += "\x1b|cA\x1b|rvC Returns within 30 days \x1b|!rvC\n";
  r += "\x1b|20Rs101h50w300a-2t-13d01234567890e\n";
  r += "\x1b|3lF\x1b|fP";
  return r;
}

std::string Megabyte() {
  std::string r;
  const std::string line = "The quick brown fox jumps over a lazy dog 0123\n";  // 48 bytes
  while (r.size() < (1u << 20)) r += line;
  r.resize(1u << 20);
  return r;
}

void Translate(benchmark::State& state, const std::string& text, int leftMargin) {
  krvpd::CPrintDataSettings settings;
  settings.m_config.m_bCapRecPapercut = true;
  settings.m_config.m_nFeedCut = 2;
  settings.m_config.m_nLeftMargin = leftMargin;
  settings.m_state.m_nRecLineChars = 56;  // font B: room for the 48-byte lines beside a margin
  krvpd::CPrintDataConverter converter(settings);
  size_t produced = 0;
  for (auto _ : state) {
    CKRVQueue out;
    converter.ConvertPrintData(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out);
    produced = out.GetLength();
    benchmark::DoNotOptimize(out.GetData());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["out_bytes"] = static_cast<double>(produced);
}

void BM_Receipt40Lines(benchmark::State& state) { Translate(state, Receipt(), 0); }
void BM_Text1MB(benchmark::State& state) { Translate(state, Megabyte(), 0); }
void BM_Text1MBWithLeftMargin(benchmark::State& state) { Translate(state, Megabyte(), 24); }

}  // namespace

BENCHMARK(BM_Receipt40Lines);
BENCHMARK(BM_Text1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Text1MBWithLeftMargin)->Unit(benchmark::kMillisecond);
