// bench-libs: krv_common krv_platform
// Foundation pieces on the print path: code-page conversion of receipt text (single-byte,
// double-byte and UTF-8 pages, both directions) and the byte queue, in which command streams
// are built 64 bytes at a time. The queue grows to exactly length + n on every append that does
// not fit, so filling it by small appends copies the whole content again and again: the fill
// benchmarks below run at several sizes and fit the growth (BigO) to make that cost visible,
// beside a fill into a queue reserved up front.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "common/KRVQueue.h"
#include "platform/CodePage.h"

namespace {

// About one receipt of text: 40 lines of 42 columns with a few accented letters.
std::u16string ReceiptText() {
  std::u16string r;
  const std::u16string line = u"Caf\u00e9 cr\u00e8me br\u00fbl\u00e9e      x2    EUR 12.90\n";
  while (r.size() < 40 * 42) r += line;
  return r;
}

// Japanese text for the double-byte page 932 (with ASCII digits in between).
std::u16string KanaKanjiText() {
  std::u16string r;
  const std::u16string line = u"\u30b3\u30fc\u30d2\u30fc\u8c46 500g   1,290\u5186\n";
  while (r.size() < 40 * 21) r += line;
  return r;
}

void Encode(benchmark::State& state, unsigned codePage, const std::u16string& text) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!krv::WideToMultiByte(codePage, text, out)) {
      state.SkipWithError("code page not supported");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size() * 2));
  state.counters["out_bytes"] = static_cast<double>(out.size());
}

void Decode(benchmark::State& state, unsigned codePage, const std::u16string& text) {
  std::string bytes;
  if (!krv::WideToMultiByte(codePage, text, bytes)) {
    state.SkipWithError("code page not supported");
    return;
  }
  std::u16string out;
  for (auto _ : state) {
    out.clear();
    krv::MultiByteToWide(codePage, bytes, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

void BM_CodePageEncode1252(benchmark::State& s) { Encode(s, 1252, ReceiptText()); }
void BM_CodePageEncodeUtf8(benchmark::State& s) { Encode(s, krv::kCpUtf8, ReceiptText()); }
void BM_CodePageEncode932(benchmark::State& s) { Encode(s, 932, KanaKanjiText()); }
void BM_CodePageDecode1252(benchmark::State& s) { Decode(s, 1252, ReceiptText()); }
void BM_CodePageDecodeUtf8(benchmark::State& s) { Decode(s, krv::kCpUtf8, ReceiptText()); }
void BM_CodePageDecode932(benchmark::State& s) { Decode(s, 932, KanaKanjiText()); }

constexpr uint32_t kChunk = 64;

// Appends 64-byte chunks to a fresh queue until it holds range(0) bytes.
void BM_QueueAppend64Growing(benchmark::State& state) {
  const uint32_t total = static_cast<uint32_t>(state.range(0));
  uint8_t chunk[kChunk];
  for (uint32_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<uint8_t>(i);
  for (auto _ : state) {
    CKRVQueue q;
    for (uint32_t n = 0; n < total; n += kChunk) q.Append(chunk, kChunk);
    benchmark::DoNotOptimize(q.GetData());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * total);
  state.SetComplexityN(total);
}

// The same fill into a queue reserved for the whole content first: no growth copies.
void BM_QueueAppend64Reserved(benchmark::State& state) {
  const uint32_t total = static_cast<uint32_t>(state.range(0));
  uint8_t chunk[kChunk];
  for (uint32_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<uint8_t>(i);
  for (auto _ : state) {
    CKRVQueue q(total);
    for (uint32_t n = 0; n < total; n += kChunk) q.Append(chunk, kChunk);
    benchmark::DoNotOptimize(q.GetData());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * total);
  state.SetComplexityN(total);
}

// Takes a 4096-byte chunk at a time from the front of a 1 MB queue, as the writer does when
// it sends a job in OutputBuf-sized pieces.
void BM_QueueTake4096From1MB(benchmark::State& state) {
  constexpr uint32_t kTotal = 1u << 20;
  std::string content(kTotal, 'x');
  uint8_t buffer[4096];
  for (auto _ : state) {
    state.PauseTiming();
    CKRVQueue q(kTotal);
    q.Append(content.data(), kTotal);
    state.ResumeTiming();
    while (!q.IsEmpty()) q.Take(buffer, sizeof buffer);
    benchmark::DoNotOptimize(buffer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTotal);
}

}  // namespace

BENCHMARK(BM_CodePageEncode1252)->MinTime(0.2);
BENCHMARK(BM_CodePageEncodeUtf8)->MinTime(0.2);
BENCHMARK(BM_CodePageEncode932)->MinTime(0.2);
BENCHMARK(BM_CodePageDecode1252)->MinTime(0.2);
BENCHMARK(BM_CodePageDecodeUtf8)->MinTime(0.2);
BENCHMARK(BM_CodePageDecode932)->MinTime(0.2);

BENCHMARK(BM_QueueAppend64Growing)
    ->RangeMultiplier(4)
    ->Range(16 << 10, 1 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.2)
    ->Complexity();  // best fit; the rows per size show the growth
BENCHMARK(BM_QueueAppend64Reserved)
    ->RangeMultiplier(4)
    ->Range(16 << 10, 1 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.2)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_QueueTake4096From1MB)->Unit(benchmark::kMicrosecond)->MinTime(0.2);
