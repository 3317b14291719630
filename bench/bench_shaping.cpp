// bench-libs: krv_printdata krv_common krv_platform
// Complex-script preparation on the print path: the print-text conversion of the same 40-line
// receipt in Latin (1252), Arabic (page 1256, word processor, MIXED1256 off and on), Farsi
// and Thai (page 34 with the three-line composition), in UTF-16 input bytes per second, and of
// about 1 MB of it (the cost must stay linear). The last benchmark prints each script's rate
// as a ratio to the Latin rate.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdio>
#include <string>

#include "printdata/PrintSettings.h"
#include "printdata/PrintTextConversion.h"

namespace {

std::u16string Receipt(const std::u16string& line, size_t units) {
  std::u16string r;
  while (r.size() < units) r += line;
  return r;
}

// One receipt: 40 lines of about 42 columns.
constexpr size_t kReceiptUnits = 40 * 42;
constexpr size_t kMegabyteUnits = 512 * 1024;  // 1 MB of UTF-16

const std::u16string kLatinLine = u"Caf\u00e9 cr\u00e8me br\u00fbl\u00e9e      x2    EUR 12.90\n";
// "Arabic coffee 2 x 12.90" with Arabic-Indic digits and a Latin word.
const std::u16string kArabicLine =
    u"\u0642\u0647\u0648\u0629 \u0639\u0631\u0628\u064a\u0629 \u0662 x \u0661\u0662.\u0669\u0660 SAR\n";
const std::u16string kFarsiLine = u"\u0642\u0647\u0648\u0647 \u0633\u0644\u0627\u0645 \u06f2 x \u06f1\u06f2 \u0631\u06cc\u0627\u0644\n";
// Thai with upper and lower vowels and tone marks.
const std::u16string kThaiLine = u"\u0e01\u0e32\u0e41\u0e1f\u0e23\u0e49\u0e2d\u0e19 \u0e19\u0e49\u0e33\u0e15\u0e32\u0e25 \u0e2a\u0e38\u0e14\u0e17\u0e35\u0e48  2 x 45.00\n";

enum Script { kLatin, kArabic, kArabicMixed, kFarsi, kThai };

krvpd::CPrintDataSettings SettingsFor(Script s) {
  krvpd::CPrintDataSettings st;
  krvpd::CPrintDataConfig& c = st.m_config;
  switch (s) {
    case kLatin: c.m_nCharacterSet = c.m_nConversionSet = 1252; c.m_nPrinterCodePage = 16; break;
    case kArabic:
    case kArabicMixed:
      c.m_nCharacterSet = c.m_nConversionSet = 1256;
      c.m_nPrinterCodePage = 40;
      c.m_bMixed1256 = s == kArabicMixed;
      break;
    case kFarsi: c.m_nCharacterSet = c.m_nConversionSet = 27; c.m_nPrinterCodePage = 27; break;
    case kThai:
      c.m_nCharacterSet = c.m_nConversionSet = 34;
      c.m_nPrinterCodePage = 34;
      c.m_bThai3Pass = true;
      break;
  }
  return st;
}

const std::u16string& LineOf(Script s) {
  switch (s) {
    case kLatin: return kLatinLine;
    case kArabic:
    case kArabicMixed: return kArabicLine;
    case kFarsi: return kFarsiLine;
    default: return kThaiLine;
  }
}

void Convert(benchmark::State& state, Script script, size_t units) {
  const std::u16string text = Receipt(LineOf(script), units);
  krvpd::CPrintDataSettings settings = SettingsFor(script);
  std::string out;
  for (auto _ : state) {
    krvpd::ConvertPrintText(text, settings, false, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size() * 2));
  state.counters["out_bytes"] = static_cast<double>(out.size());
}

double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// UTF-16 input bytes per CPU second of one script, timed directly (for the ratios; CPU time,
// as the machine running it may be shared).
double Rate(Script script) {
  const std::u16string text = Receipt(LineOf(script), kReceiptUnits);
  krvpd::CPrintDataSettings settings = SettingsFor(script);
  std::string out;
  const double start = ThreadSeconds();
  int rounds = 0;
  double spent = 0;
  do {
    for (int i = 0; i < 50; ++i) {
      krvpd::ConvertPrintText(text, settings, false, out);
      benchmark::DoNotOptimize(out.data());
    }
    rounds += 50;
    spent = ThreadSeconds() - start;
  } while (spent < 0.2);
  return static_cast<double>(text.size() * 2) * rounds / spent;
}

void RatiosToLatin(benchmark::State& state) {
  double latin = 0, arabic = 0, mixed = 0, farsi = 0, thai = 0;
  for (auto _ : state) {
    latin = Rate(kLatin);
    arabic = Rate(kArabic);
    mixed = Rate(kArabicMixed);
    farsi = Rate(kFarsi);
    thai = Rate(kThai);
  }
  state.counters["arabic"] = latin / arabic;
  state.counters["arabic_mixed1256"] = latin / mixed;
  state.counters["farsi"] = latin / farsi;
  state.counters["thai_three_line"] = latin / thai;
  std::printf("\nTimes slower than Latin (1252) at %.1f MB/s: Arabic %.2fx, Arabic MIXED1256 %.2fx, Farsi %.2fx, "
              "Thai three-line %.2fx\n",
              latin / 1e6, latin / arabic, latin / mixed, latin / farsi, latin / thai);
}

}  // namespace

BENCHMARK_CAPTURE(Convert, Latin1252, kLatin, kReceiptUnits);
BENCHMARK_CAPTURE(Convert, Arabic1256, kArabic, kReceiptUnits);
BENCHMARK_CAPTURE(Convert, Arabic1256Mixed, kArabicMixed, kReceiptUnits);
BENCHMARK_CAPTURE(Convert, Farsi, kFarsi, kReceiptUnits);
BENCHMARK_CAPTURE(Convert, ThaiThreeLine, kThai, kReceiptUnits);
BENCHMARK_CAPTURE(Convert, Latin1252_1MB, kLatin, kMegabyteUnits);
BENCHMARK_CAPTURE(Convert, Arabic1256_1MB, kArabic, kMegabyteUnits);
BENCHMARK_CAPTURE(Convert, Farsi_1MB, kFarsi, kMegabyteUnits);
BENCHMARK_CAPTURE(Convert, ThaiThreeLine_1MB, kThai, kMegabyteUnits);
BENCHMARK(RatiosToLatin)->Iterations(1)->Unit(benchmark::kMillisecond);
