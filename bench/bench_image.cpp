// bench-libs: krv_printdata krv_common png jpeg gif
// Picture conversion speed: a 576 × 2000 RGBA picture to graphics-buffer bands (Floyd–Steinberg
// and thresholded), to LZMA and run-length bands, and a PNG file's decode alone beside its
// decode plus conversion.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "printdata/ImageDecoder.h"
#include "printdata/PosImageFacade.h"
#include "tests/image/ImageFixtures.h"

namespace {

constexpr int kWidth = 576, kHeight = 2000;

// A logo-like picture: a soft gradient, dark shapes, text-like stripes and transparent margins.
imgtest::Rgba Picture() {
  imgtest::Rgba p(kWidth, kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const double r = std::hypot(x - 288.0, (y % 500) - 250.0);
      uint8_t v = static_cast<uint8_t>(std::clamp(255.0 - r * 0.9, 0.0, 255.0));
      if ((y / 24) % 3 == 0 && (x / 12) % 2 == 0 && x > 40 && x < 536) v = 20;
      const uint8_t a = (x < 16 || x >= kWidth - 16) ? 0 : 255;
      p.Set(x, y, v, static_cast<uint8_t>(255 - v / 2), static_cast<uint8_t>(v / 3 + 80), a);
    }
  return p;
}

const imgtest::Bytes& PngFile() {
  static const imgtest::Bytes file = imgtest::WritePng(Picture(), imgtest::PngKind::Rgba);
  return file;
}

const krvimg::CKRVBitmap& Decoded() {
  static krvimg::CKRVBitmap bmp = [] {
    krvimg::CKRVBitmap b;
    krvimg::DecodeImage(PngFile().data(), PngFile().size(), b);
    return b;
  }();
  return bmp;
}

template <typename Make>
void Convert(benchmark::State& state, Make make, XImageParams params) {
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    CPosImageFacade f;
    f.SetBitmap(Decoded());
    state.ResumeTiming();
    bytes = make(f, params);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
}

void BM_GraphicsFloydSteinberg(benchmark::State& state) {
  XImageParams p;
  p.dithering = 0;
  p.splitCount = 246;
  Convert(state, [](CPosImageFacade& f, const XImageParams& q) { return f.MakeGraphics(q); }, p);
}
BENCHMARK(BM_GraphicsFloydSteinberg)->Unit(benchmark::kMillisecond);

void BM_GraphicsThreshold(benchmark::State& state) {
  XImageParams p;
  p.splitCount = 246;
  Convert(state, [](CPosImageFacade& f, const XImageParams& q) { return f.MakeGraphics(q); }, p);
}
BENCHMARK(BM_GraphicsThreshold)->Unit(benchmark::kMillisecond);

void BM_LzmaBands(benchmark::State& state) {
  XImageParams p;
  p.splitCount = 246;
  Convert(state, [](CPosImageFacade& f, const XImageParams& q) { return f.MakeLzma(q); }, p);
}
BENCHMARK(BM_LzmaBands)->Unit(benchmark::kMillisecond);

// Dithered dots compress far less than flat areas: the slow case of the packer.
void BM_LzmaBandsDithered(benchmark::State& state) {
  XImageParams p;
  p.splitCount = 246;
  p.dithering = 0;
  Convert(state, [](CPosImageFacade& f, const XImageParams& q) { return f.MakeLzma(q); }, p);
}
BENCHMARK(BM_LzmaBandsDithered)->Unit(benchmark::kMillisecond);

void BM_RleBands(benchmark::State& state) {
  XImageParams p;
  p.splitCount = 246;
  Convert(state, [](CPosImageFacade& f, const XImageParams& q) { return f.MakeRLE(q); }, p);
}
BENCHMARK(BM_RleBands)->Unit(benchmark::kMillisecond);

void BM_GreyBands(benchmark::State& state) {
  XImageParams p;
  p.splitCount = 246;
  Convert(state, [](CPosImageFacade& f, const XImageParams& q) { return f.MakeGrayscale(q); }, p);
}
BENCHMARK(BM_GreyBands)->Unit(benchmark::kMillisecond);

// The PNG file loaded (read and decoded) alone, and loaded and converted: the conversion's
// share is the difference.
class PngOnDisk {
 public:
  PngOnDisk() {
    char name[] = "/tmp/krv-bench-image-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) {
      const imgtest::Bytes& f = PngFile();
      if (write(fd, f.data(), f.size()) == static_cast<ssize_t>(f.size())) m_path = name;
      close(fd);
      if (m_path.empty()) unlink(name);
    }
  }
  ~PngOnDisk() {
    if (!m_path.empty()) unlink(m_path.c_str());
  }
  XStringW Path() const { return XStringW::FromUtf8(m_path); }

 private:
  std::string m_path;
};

const PngOnDisk& DiskFile() {
  static PngOnDisk file;
  return file;
}

void BM_PngFileLoad(benchmark::State& state) {
  const XStringW path = DiskFile().Path();
  for (auto _ : state) {
    CPosImageFacade f;
    if (!f.Load(path, true)) state.SkipWithError("cannot load the picture file");
  }
}
BENCHMARK(BM_PngFileLoad)->Unit(benchmark::kMillisecond);

void BM_PngFileLoadAndGraphics(benchmark::State& state) {
  const XStringW path = DiskFile().Path();
  XImageParams p;
  p.splitCount = 246;
  for (auto _ : state) {
    CPosImageFacade f;
    if (!f.Load(path, true)) state.SkipWithError("cannot load the picture file");
    benchmark::DoNotOptimize(f.MakeGraphics(p));
  }
}
BENCHMARK(BM_PngFileLoadAndGraphics)->Unit(benchmark::kMillisecond);

}  // namespace
