// bench-libs: krv_msr krv_port krv_common krv_platform
// Card data and enciphered logs:
//  - EncipherForLog of one 2 KiB print call (1024 UTF-16 characters, and 2048 for a margin)
//    with the key read from the key file, as each logged print call does; goal: under 1 ms.
//  - Triple DES decryption of 4 KiB through the self-contained CTDesSPP and through OpenSSL
//    (CKRVTDes); goal: CTDesSPP within 4x of OpenSSL.
//  - A three-track plain swipe handed to the parser in one chunk and in 1-byte chunks;
//    goal: 1-byte chunks within 3x of one chunk.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "msr/KRVMSRParser.h"
#include "msr/KRVTDes.h"
#include "msr/LogCipher.h"
#include "msr/TDesSPP.h"

namespace {

const char kKeyHex[] = "0123456789ABCDEFFEDCBA987654321089ABCDEF01234567";

// A configuration root with a key file for the whole run, removed at exit.
struct KeyRoot {
  std::string dir;
  KeyRoot() {
    char tmpl[] = "/tmp/krv-bench-msr-XXXXXX";
    const char* d = mkdtemp(tmpl);
    dir = d ? d : "/tmp";
    setenv("OPOS_ROOT", dir.c_str(), 1);
    const std::string key = dir + "/tdes.key";
    std::ofstream(key) << kKeyHex << "\n";
    ::chmod(key.c_str(), 0600);
  }
  ~KeyRoot() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};
KeyRoot& Root() {
  static KeyRoot root;
  return root;
}

void BM_EncipherForLog(benchmark::State& state) {
  Root();
  std::u16string text;
  const std::u16string line = u"Caf\u00e9 cr\u00e8me br\u00fbl\u00e9e      x2    EUR 12.90\n";
  while (text.size() < static_cast<size_t>(state.range(0))) text += line;
  text.resize(static_cast<size_t>(state.range(0)));
  bool missing = false;
  for (auto _ : state) {
    XStringW hex = krvmsr::EncipherForLog(text, &missing);
    benchmark::DoNotOptimize(hex.GetBuffer());
  }
  if (missing) state.SkipWithError("no key");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_EncipherForLog)->Arg(1024)->Arg(2048)->Unit(benchmark::kMicrosecond);

std::vector<uint8_t> Key() {
  std::vector<uint8_t> k;
  for (size_t i = 0; i < 48; i += 2) k.push_back(static_cast<uint8_t>(std::stoul(std::string(kKeyHex + i, 2), nullptr, 16)));
  return k;
}

void BM_DecryptOpenSsl(benchmark::State& state) {
  std::vector<uint8_t> key = Key(), in(4096, 0x5A), out(4096);
  CKRVTDes tdes;
  tdes.SetKey(key.data(), 24);
  for (auto _ : state) {
    benchmark::DoNotOptimize(tdes.DecryptBytes(in.data(), 4096, out.data()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_DecryptOpenSsl);

void BM_DecryptTDesSPP(benchmark::State& state) {
  std::vector<uint8_t> key = Key(), work(4096, 0x5A);
  CTDesSPP spp;
  spp.SetKey(key.data());
  for (auto _ : state) {
    for (size_t i = 0; i < work.size(); i += 8) spp.DecryptBlock(work.data() + i);
    benchmark::DoNotOptimize(work.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_DecryptTDesSPP);

std::vector<uint8_t> ThreeTrackSwipe() {
  std::vector<uint8_t> s = {0x02, 'F', '0', '0', '0', '0'};
  const std::string t1 = "%B4111111111111111^CARDHOLDER/TEST^25121010000000000000000000000000000?";
  const std::string t2 = ";4111111111111111=25121010000000000000?";
  const std::string t3 = ";011234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234?";
  s.insert(s.end(), t1.begin(), t1.end());
  s.push_back(0x1C);
  s.insert(s.end(), t2.begin(), t2.end());
  s.push_back(0x1C);
  s.insert(s.end(), t3.begin(), t3.end());
  s.insert(s.end(), {0x03, 0x0D, 0x0A});
  return s;
}

void Swipe(benchmark::State& state, size_t chunk) {
  const std::vector<uint8_t> swipe = ThreeTrackSwipe();
  CKRVMSRParser parser;
  parser.Configure(CKRVMSRParser::Config{});
  std::string track;
  for (auto _ : state) {
    for (size_t i = 0; i < swipe.size(); i += chunk)
      parser.InputData(swipe.data() + i, static_cast<uint32_t>(std::min(chunk, swipe.size() - i)));
    parser.TakeTrack(1, track);
    parser.TakeTrack(2, track);
    parser.TakeTrack(3, track);
  }
  if (parser.SwipeCount() != state.iterations()) state.SkipWithError("swipe not processed once");
}
void BM_SwipeOneChunk(benchmark::State& state) { Swipe(state, 1u << 20); }
void BM_SwipeByteChunks(benchmark::State& state) { Swipe(state, 1); }
BENCHMARK(BM_SwipeOneChunk);
BENCHMARK(BM_SwipeByteChunks);

}  // namespace
