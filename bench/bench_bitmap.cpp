// bench-libs: krv_control krv_vprinter krv_printdata krv_common krv_platform png jpeg gif
// PrintBitmap of a PNG file through the POSPrinter service against the virtual printer on
// 127.0.0.1, beside the file's load (read and decode) alone: the difference is what the
// conversion and the sending add to the decode.
//
//  - BM_PngFileDecodeAlone: CPosImageFacade::Load of the file.
//  - BM_PrintBitmapPngFile: a synchronous PrintBitmap of the same file (as is, centred) through
//    the control object; it returns once the picture has been written to the printer.
//    Argument 1 runs a synchronous one-line PrintNormal instead: the fixed cost of a synchronous
//    print, to subtract.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "bench/BenchPrinterSetup.h"
#include "control/OposControl.h"
#include "printdata/PosImageFacade.h"
#include "tests/image/ImageFixtures.h"
#include "tools/vprinter/VirtualPrinter.h"

namespace {

using krv::opos::CPosPrinterControl;

constexpr int kWidth = 512, kHeight = 600;

// A logo-like picture the width of the paper: a soft disc, text-like stripes, transparent margins.
imgtest::Rgba Picture() {
  imgtest::Rgba p(kWidth, kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const double r = std::hypot(x - kWidth / 2.0, (y % 300) - 150.0);
      uint8_t v = static_cast<uint8_t>(std::clamp(255.0 - r * 0.9, 0.0, 255.0));
      if ((y / 24) % 3 == 0 && (x / 12) % 2 == 0 && x > 40 && x < kWidth - 40) v = 20;
      const uint8_t a = (x < 16 || x >= kWidth - 16) ? 0 : 255;
      p.Set(x, y, v, static_cast<uint8_t>(255 - v / 2), static_cast<uint8_t>(v / 3 + 80), a);
    }
  return p;
}

// The PNG file in the temporary folder, removed at exit.
class PngOnDisk {
 public:
  PngOnDisk() {
    char name[] = "/tmp/krv-bench-bitmap-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return;
    const imgtest::Bytes f = imgtest::WritePng(Picture(), imgtest::PngKind::Rgba);
    if (write(fd, f.data(), f.size()) == static_cast<ssize_t>(f.size())) m_path = name;
    close(fd);
    if (m_path.empty()) unlink(name);
  }
  ~PngOnDisk() {
    if (!m_path.empty()) unlink(m_path.c_str());
  }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

const PngOnDisk& DiskFile() {
  static PngOnDisk file;
  return file;
}

void BM_PngFileDecodeAlone(benchmark::State& state) {
  const XStringW path = XStringW::FromUtf8(DiskFile().Path());
  for (auto _ : state) {
    CPosImageFacade f;
    if (!f.Load(path, true)) state.SkipWithError("cannot load the picture file");
  }
}
BENCHMARK(BM_PngFileDecodeAlone)->Unit(benchmark::kMillisecond);

void BM_PrintBitmapPngFile(benchmark::State& state) {
  if (DiskFile().Path().empty()) return state.SkipWithError("cannot write the picture file");
  krvbench::CBenchRoot root;
  if (!root.Create()) return state.SkipWithError(root.Error().c_str());
  krv::vprinter::Options options;
  options.recordLimitBytes = 1u << 20;
  krv::vprinter::VirtualPrinter printer(options);
  if (!printer.Start()) return state.SkipWithError("the virtual printer cannot listen");
  if (!root.DefinePrinter("BenchBitmap", printer.Port())) {
    printer.Stop();
    return state.SkipWithError(root.Error().c_str());
  }
  {
    CPosPrinterControl ptr;
    const bool ready = ptr.Open(u"BenchBitmap") == 0 && ptr.ClaimDevice(3000) == 0 &&
                       (ptr.SetDeviceEnabled(true), ptr.GetDeviceEnabled());
    if (!ready) {
      state.SkipWithError("cannot open, claim and enable the bench printer");
    } else {
      const std::u16string path = krv::Utf8ToU16(DiskFile().Path());
      for (auto _ : state) {
        const LONG rc = state.range(0) == 0 ? ptr.PrintBitmap(2, path, -11, -2) : ptr.PrintNormal(2, u"x\n");
        if (rc != 0) {
          state.SkipWithError(("PrintBitmap failed: " + std::to_string(rc)).c_str());
          break;
        }
      }
    }
    ptr.Close();
  }
  printer.Stop();
}
BENCHMARK(BM_PrintBitmapPngFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace
