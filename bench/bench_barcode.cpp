// bench-libs: krv_printdata krv_common krv_platform
// Symbol building for one PrintBarCode call: a Code 128 of a typical receipt number and a QR
// code of 100 bytes, from the request to the finished command bytes. Goal: at most 5 us each.
#include <benchmark/benchmark.h>

#include <string>

#include "printdata/PosBarcode.h"

namespace {

void BuildCode128(benchmark::State& state) {
  const std::string data = "RCPT-2024-0517-1234-0042";
  for (auto _ : state) {
    krvpd::COPOSBarcode b;
    b.SetQrOptions(0, 3);
    b.SetRequest(false, krvpd::kSymCode128, -2, -13, 42, 42, 512);
    int rc = b.MakeBarcode(data, krvpd::kSymCode128, 80, 400, false);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(b.GetData());
  }
}
BENCHMARK(BuildCode128);

void BuildQrCode100(benchmark::State& state) {
  std::string data = "https://receipts.example.com/r/";
  while (data.size() < 100) data.push_back(static_cast<char>('a' + data.size() % 26));
  for (auto _ : state) {
    krvpd::COPOSBarcode b;
    b.SetQrOptions(0, 3);
    b.SetRequest(false, krvpd::kSymQrCode, -2, -13, 42, 42, 512);
    int rc = b.MakeBarcode(data, krvpd::kSymQrCode, 0, 200, false);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(b.GetData());
  }
}
BENCHMARK(BuildQrCode100);

}  // namespace
