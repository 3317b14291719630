// bench-libs: krv_printdata krv_common krv_platform
// Character-set conversion speed: the same 40-line receipt written in each script, and one
// megabyte of it, through the print methods' text conversion (with the Arabic shaping and the
// Thai three-line composition where the settings ask for them), in UTF-16 input bytes per
// second; and the whole text path (conversion and translation) of the Latin, Arabic and Thai
// receipts. At the end of the run each rate is printed as a ratio to the Latin (1252) rate of
// the same kind and size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "printdata/PrintDataConverter.h"
#include "printdata/PrintSettings.h"
#include "printdata/PrintTextConversion.h"

namespace {

// The receipt with its article names in one script: 40 lines, the same layout for every script.
std::u16string Receipt(const std::u16string& shop, const std::u16string& article, const std::u16string& thanks) {
  std::u16string r;
  r += u"\x1b|cA\x1b|2C" + shop + u"\x1b|N\n";
  r += u"\x1b|cA12 Harbour Road\n\n";
  r += u"2024-05-17 12:34        Till 3  Op 17\n";
  r += u"------------------------------------------\n";
  for (int i = 0; i < 30; ++i) {
    char num[48];
    std::snprintf(num, sizeof num, " %02d   x%d   %7.2f\n", i, 1 + i % 3, 1.25 * (i + 1));
    std::u16string line = article;
    for (const char* p = num; *p; ++p) line.push_back(static_cast<char16_t>(*p));
    r += line;
  }
  r += u"------------------------------------------\n";
  r += u"\x1b|bCTOTAL                        182.50\x1b|N\n\n";
  r += u"\x1b|cA" + thanks + u"\n";
  r += u"\x1b|3lF\x1b|fP";
  return r;
}

std::u16string Megabyte(const std::u16string& receipt) {
  std::u16string r;
  while (r.size() * 2 < (1u << 20)) r += receipt;
  r.resize((1u << 20) / 2);
  return r;
}

struct Script {
  const char* name;
  int set;
  bool multiLang;
  std::u16string receipt;
  int printerPage = 0;  // 0: the set's own (34 for page 34)
  bool mixed1256 = false;
  bool thai3Pass = false;
};

const std::u16string kArabicShop = u"\u0633\u0648\u0642 \u0643\u0648\u0631\u0641\u0627\u0646";
// "Arabic coffee" with Arabic-Indic digits and a Latin word.
const std::u16string kArabicArticle =
    u"\u0642\u0647\u0648\u0629 \u0639\u0631\u0628\u064a\u0629 \u0662 SAR";
const std::u16string kArabicThanks = u"\u0634\u0643\u0631\u0627\u064b \u0644\u0632\u064a\u0627\u0631\u062a\u0643\u0645";
const std::u16string kThaiArticle = u"\u0e01\u0e32\u0e41\u0e1f\u0e23\u0e49\u0e2d\u0e19 \u0e19\u0e49\u0e33\u0e15\u0e32\u0e25";

const std::vector<Script>& Scripts() {
  static const std::vector<Script> scripts = {
      {"Latin1252", 1252, false, Receipt(u"KORVANE MARKT", u"Kaffeebohnen \u00E9l\u00E8ve", u"Vielen Dank! \u20AC")},
      {"Dbcs932", 932, false,
       Receipt(u"\u30B3\u30EB\u30D0\u30CD\u5E02\u5834", u"\u30B3\u30FC\u30D2\u30FC\u8C46\u5546\u54C1",
               u"\u3042\u308A\u304C\u3068\u3046\u3054\u3056\u3044\u307E\u3059")},
      {"Dbcs936MultiLang", 936, true,
       Receipt(u"\u79D1\u74E6\u5185\u5E02\u573A", u"\u5496\u5561\u8C46\u5546\u54C1\u540D\u79F0", u"\u8C22\u8C22\u60E0\u987E")},
      {"Thai11", 34, false,
       Receipt(u"\u0E15\u0E25\u0E32\u0E14", u"\u0E01\u0E32\u0E41\u0E1F\u0E44\u0E17\u0E22\u0E2A\u0E14",
               u"\u0E02\u0E2D\u0E1A\u0E04\u0E38\u0E13")},
      // VISCII from decomposed text: every accented letter as a base letter and a mark.
      {"VisciiDecomposed", 51, false,
       Receipt(u"Ch\u01A1\u0323 Ha\u0300 No\u0323i", u"Ca\u0300 ph\u00EA s\u01B0\u0303a",
               u"Ca\u0309m \u01A1n quy\u0301 kha\u0301ch")},
      {"Arabic1256", 1256, false, Receipt(kArabicShop, kArabicArticle, kArabicThanks), 40},
      {"Arabic1256Mixed", 1256, false, Receipt(kArabicShop, kArabicArticle, kArabicThanks), 40, true},
      {"Farsi", 27, false,
       Receipt(u"\u0628\u0627\u0632\u0627\u0631", u"\u0642\u0647\u0648\u0647 \u0633\u0644\u0627\u0645 \u06f2 \u0631\u06cc\u0627\u0644",
               u"\u0645\u062a\u0634\u06a9\u0631\u06cc\u0645"),
       27},
      // Thai with upper and lower vowels and tone marks on a three-line printer page.
      {"ThaiThreeLine", 34, false,
       Receipt(u"\u0e15\u0e25\u0e32\u0e14", kThaiArticle, u"\u0e02\u0e2d\u0e1a\u0e04\u0e38\u0e13\u0e17\u0e35\u0e48"), 34, false,
       true},
  };
  return scripts;
}

void Settings(krvpd::CPrintDataSettings& s, const Script& script) {
  s.m_config.m_nCharacterSet = script.set;
  s.m_config.m_nConversionSet = script.set;
  s.m_config.m_bMultiLang = script.multiLang;
  s.m_config.m_nPrinterCodePage = script.printerPage != 0 ? script.printerPage : script.set == 34 ? 34 : 0;
  s.m_config.m_bMixed1256 = script.mixed1256;
  s.m_config.m_bThai3Pass = script.thai3Pass;
  s.m_config.m_bCapRecPapercut = true;
}

void Convert(benchmark::State& state, const Script& script, bool megabyte) {
  const std::u16string text = megabyte ? Megabyte(script.receipt) : script.receipt;
  krvpd::CPrintDataSettings settings;
  Settings(settings, script);
  std::string out;
  for (auto _ : state) {
    krvpd::ConvertPrintText(text, settings, false, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size() * 2));
  state.counters["in_bytes"] = static_cast<double>(text.size() * 2);
  state.counters["out_bytes"] = static_cast<double>(out.size());
}

// Conversion and translation: what a PrintNormal does with the text.
void TextPath(benchmark::State& state, const Script& script) {
  const std::u16string& text = script.receipt;
  krvpd::CPrintDataSettings settings;
  Settings(settings, script);
  krvpd::CPrintDataConverter converter(settings);
  std::string bytes;
  for (auto _ : state) {
    krvpd::ConvertPrintText(text, settings, true, bytes);
    CKRVQueue out;
    converter.ConvertPrintData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
    benchmark::DoNotOptimize(out.GetData());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size() * 2));
  state.counters["in_bytes"] = static_cast<double>(text.size() * 2);
}

// Keeps each run's input rate and prints the ratios to the Latin rate at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.iterations == 0 || run.cpu_accumulated_time <= 0) continue;
      auto it = run.counters.find("in_bytes");
      if (it == run.counters.end()) continue;
      // CPU time: the machine running the benchmarks may be shared.
      m_rates[run.benchmark_name()] = it->second.value * static_cast<double>(run.iterations) / run.cpu_accumulated_time;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nInput rate as a ratio to Latin (1252) of the same kind and size (1.00 = as fast; then how many "
                "times slower):\n");
    for (const auto& [name, rate] : m_rates) {
      std::string base;
      if (name.rfind("Receipt/", 0) == 0) base = "Receipt/Latin1252";
      else if (name.rfind("Megabyte/", 0) == 0) base = "Megabyte/Latin1252";
      else if (name.rfind("TextPath/", 0) == 0) base = "TextPath/Latin1252";
      auto b = m_rates.find(base);
      if (b == m_rates.end() || b->second <= 0) continue;
      std::printf("  %-32s %6.2f  %5.2fx slower  (%.1f MB/s)\n", name.c_str(), rate / b->second, b->second / rate,
                  rate / 1e6);
    }
  }

 private:
  std::map<std::string, double> m_rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (const Script& s : Scripts()) {
    benchmark::RegisterBenchmark((std::string("Receipt/") + s.name).c_str(),
                                 [&s](benchmark::State& st) { Convert(st, s, false); });
    benchmark::RegisterBenchmark((std::string("Megabyte/") + s.name).c_str(),
                                 [&s](benchmark::State& st) { Convert(st, s, true); })
        ->Unit(benchmark::kMillisecond);
  }
  for (const Script& s : Scripts()) {
    const std::string name = s.name;
    if (name != "Latin1252" && name != "Arabic1256" && name != "ThaiThreeLine") continue;
    benchmark::RegisterBenchmark(("TextPath/" + name).c_str(), [&s](benchmark::State& st) { TextPath(st, s); });
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
