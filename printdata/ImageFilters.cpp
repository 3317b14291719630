// ImageFilters.cpp — brightness, compositing, resampling, grey, dithering and thresholds.
#include "printdata/ImageFilters.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace krvimg {

namespace {

inline uint8_t Clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Grey value of every pixel of a row into out (Gray8 copies).
void GrayRow(const CKRVBitmap& bmp, int y, uint8_t* out) {
  const uint8_t* src = bmp.Row(y);
  const int w = bmp.Width();
  if (bmp.IsGray()) {
    std::copy(src, src + w, out);
    return;
  }
  for (int x = 0; x < w; ++x) out[x] = GrayOf(src[4 * x + 2], src[4 * x + 1], src[4 * x]);
}

// Alpha of a pixel (255 when the picture has none).
inline uint8_t AlphaAt(const CKRVBitmap& bmp, const uint8_t* alphaRow, const uint8_t* row, int x) {
  if (!bmp.HasAlpha()) return 0xFF;
  if (bmp.IsGray()) return alphaRow ? alphaRow[x] : 0xFF;
  return row[x * 4 + 3];
}

// --- resampling -------------------------------------------------------------------------------

constexpr int kWeightBits = 14;
constexpr int kWeightOne = 1 << kWeightBits;

// For every output position: the first source index and the fixed-point weights of the source
// samples it takes (summing to kWeightOne).
struct WeightTable {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<int> offset;  // into weights
  std::vector<int32_t> weights;
};

WeightTable MakeWeights(int src, int dst) {
  WeightTable t;
  t.first.resize(dst);
  t.count.resize(dst);
  t.offset.resize(dst);
  const double scale = static_cast<double>(src) / dst;
  std::vector<double> tmp;
  for (int i = 0; i < dst; ++i) {
    tmp.clear();
    int first = 0;
    if (dst < src) {
      // Area average: the output sample covers [i·s, (i+1)·s) of the source.
      const double a = i * scale, b = (i + 1) * scale;
      first = static_cast<int>(std::floor(a));
      const int last = std::min(src - 1, static_cast<int>(std::ceil(b)) - 1);
      for (int k = first; k <= last; ++k) {
        const double lo = std::max<double>(a, k), hi = std::min<double>(b, k + 1);
        tmp.push_back(std::max(0.0, hi - lo));
      }
    } else {
      // Bilinear: centre of the output sample mapped into the source.
      double pos = (i + 0.5) * scale - 0.5;
      if (pos < 0) pos = 0;
      if (pos > src - 1) pos = src - 1;
      first = static_cast<int>(std::floor(pos));
      const double f = pos - first;
      tmp.push_back(1.0 - f);
      if (first + 1 < src) tmp.push_back(f);
    }
    double sum = 0;
    for (double v : tmp) sum += v;
    t.first[i] = first;
    t.count[i] = static_cast<int>(tmp.size());
    t.offset[i] = static_cast<int>(t.weights.size());
    int acc = 0;
    for (size_t k = 0; k < tmp.size(); ++k) {
      int wgt = static_cast<int>(std::lround(tmp[k] / sum * kWeightOne));
      if (k + 1 == tmp.size()) wgt = kWeightOne - acc;  // exact sum
      acc += wgt;
      t.weights.push_back(wgt);
    }
  }
  return t;
}

// Resamples rows horizontally: each of rows rows of srcW × ch bytes to dstW × ch bytes.
void ResampleRows(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride, int rows, int ch,
                  const WeightTable& t, int dstW) {
  for (int y = 0; y < rows; ++y) {
    const uint8_t* s = src + srcStride * y;
    uint8_t* d = dst + dstStride * y;
    for (int x = 0; x < dstW; ++x) {
      const int32_t* w = t.weights.data() + t.offset[x];
      const uint8_t* p = s + static_cast<size_t>(t.first[x]) * ch;
      for (int c = 0; c < ch; ++c) {
        int32_t acc = 0;
        for (int k = 0; k < t.count[x]; ++k) acc += w[k] * p[k * ch + c];
        d[x * ch + c] = Clamp255((acc + kWeightOne / 2) >> kWeightBits);
      }
    }
  }
}

// Resamples columns: rows of width × ch bytes, srcH rows to dstH rows.
void ResampleColumns(const uint8_t* src, uint8_t* dst, size_t stride, const WeightTable& t, int dstH) {
  std::vector<int32_t> acc(stride);
  for (int y = 0; y < dstH; ++y) {
    std::fill(acc.begin(), acc.end(), 0);
    const int32_t* w = t.weights.data() + t.offset[y];
    for (int k = 0; k < t.count[y]; ++k) {
      const uint8_t* s = src + stride * static_cast<size_t>(t.first[y] + k);
      const int32_t wk = w[k];
      for (size_t i = 0; i < stride; ++i) acc[i] += wk * s[i];
    }
    uint8_t* d = dst + stride * y;
    for (size_t i = 0; i < stride; ++i) d[i] = Clamp255((acc[i] + kWeightOne / 2) >> kWeightBits);
  }
}

bool ResamplePlane(const Bytes& src, int sw, int sh, int ch, Bytes& dst, int dw, int dh) {
  const WeightTable tx = MakeWeights(sw, dw);
  const WeightTable ty = MakeWeights(sh, dh);
  Bytes mid;
  dst.resize(static_cast<size_t>(dw) * dh * ch);
  if (static_cast<int64_t>(dw) * sh <= static_cast<int64_t>(sw) * dh) {
    // Horizontal first (the smaller intermediate).
    mid.resize(static_cast<size_t>(dw) * sh * ch);
    ResampleRows(src.data(), static_cast<size_t>(sw) * ch, mid.data(), static_cast<size_t>(dw) * ch, sh, ch, tx, dw);
    ResampleColumns(mid.data(), dst.data(), static_cast<size_t>(dw) * ch, ty, dh);
  } else {
    mid.resize(static_cast<size_t>(sw) * dh * ch);
    ResampleColumns(src.data(), mid.data(), static_cast<size_t>(sw) * ch, ty, dh);
    ResampleRows(mid.data(), static_cast<size_t>(sw) * ch, dst.data(), static_cast<size_t>(dw) * ch, dh, ch, tx, dw);
  }
  return true;
}

// --- dithering ---------------------------------------------------------------------------------

struct Tap {
  int dx, dy, w;
};
struct Kernel {
  int divisor;
  std::vector<Tap> taps;
};

const Kernel& DiffusionKernel(int method) {
  static const Kernel kFloyd{16, {{1, 0, 7}, {-1, 1, 3}, {0, 1, 5}, {1, 1, 1}}};
  static const Kernel kBurkes{32, {{1, 0, 8}, {2, 0, 4}, {-2, 1, 2}, {-1, 1, 4}, {0, 1, 8}, {1, 1, 4}, {2, 1, 2}}};
  static const Kernel kStucki{42,
                              {{1, 0, 8}, {2, 0, 4}, {-2, 1, 2}, {-1, 1, 4}, {0, 1, 8}, {1, 1, 4}, {2, 1, 2},
                               {-2, 2, 1}, {-1, 2, 2}, {0, 2, 4}, {1, 2, 2}, {2, 2, 1}}};
  static const Kernel kJarvis{48,
                              {{1, 0, 7}, {2, 0, 5}, {-2, 1, 3}, {-1, 1, 5}, {0, 1, 7}, {1, 1, 5}, {2, 1, 3},
                               {-2, 2, 1}, {-1, 2, 3}, {0, 2, 5}, {1, 2, 3}, {2, 2, 1}}};
  static const Kernel kSierra{32,
                              {{1, 0, 5}, {2, 0, 3}, {-2, 1, 2}, {-1, 1, 4}, {0, 1, 5}, {1, 1, 4}, {2, 1, 2},
                               {-1, 2, 2}, {0, 2, 3}, {1, 2, 2}}};
  static const Kernel kStevenson{200,
                                 {{2, 0, 32}, {-3, 1, 12}, {-1, 1, 26}, {1, 1, 30}, {3, 1, 16}, {-2, 2, 12},
                                  {0, 2, 26}, {2, 2, 12}, {-3, 3, 5}, {-1, 3, 12}, {1, 3, 12}, {3, 3, 5}}};
  switch (method) {
    case 2: return kBurkes;
    case 3: return kStucki;
    case 4: return kJarvis;
    case 5: return kSierra;
    case 6: return kStevenson;
    default: return kFloyd;
  }
}

// Rounded quotient of an accumulated error numerator.
inline int DivRound(int num, int div) { return num >= 0 ? (num + div / 2) / div : -((-num + div / 2) / div); }

// Error diffusion over a grey plane in place; errors are kept as numerators (sum of error ×
// weight) in a ring of rows so that no error is lost to early division.
void DiffuseErrors(uint8_t* plane, int w, int h, const Kernel& k) {
  constexpr int kPad = 3;
  int rows = 1;
  for (const Tap& t : k.taps) rows = std::max(rows, t.dy + 1);
  const size_t rowLen = static_cast<size_t>(w) + 2 * kPad;
  std::vector<int32_t> err(rowLen * rows, 0);
  for (int y = 0; y < h; ++y) {
    int32_t* cur = err.data() + rowLen * (y % rows) + kPad;
    uint8_t* p = plane + static_cast<size_t>(w) * y;
    for (int x = 0; x < w; ++x) {
      const int v = p[x] + DivRound(cur[x], k.divisor);
      const int out = v < 128 ? 0 : 255;
      p[x] = static_cast<uint8_t>(out);
      const int e = v - out;
      for (const Tap& t : k.taps) {
        int32_t* r = err.data() + rowLen * ((y + t.dy) % rows) + kPad;
        r[x + t.dx] += e * t.w;
      }
    }
    std::fill(cur - kPad, cur - kPad + rowLen, 0);
  }
}

// One Floyd–Steinberg pixel: the error numerators are divided by 16 with rounding by a shift,
// the decision is branch-free; returns the error (−127..127 plus the incoming error).
inline int32_t FloydPixel(uint8_t& px, int32_t num) {
  const int32_t v = px + ((num + 8) >> 4);
  const int32_t white = v >= 128;
  px = static_cast<uint8_t>(white * 255);
  return v - white * 255;
}

inline void FloydSpread(int32_t* below, int x, int32_t e) {
  below[x - 1] += 3 * e;
  below[x] += 5 * e;
  below[x + 1] += e;
}

// Floyd–Steinberg with the kernel written out (the common case, kept fast). The error carried
// along a row makes one long chain of dependent steps; two rows are diffused together, the
// second two pixels behind the first (all it needs from the first row is then complete), so the
// two chains run side by side. The result is that of the plain row-by-row order.
void DiffuseFloyd(uint8_t* plane, int w, int h) {
  std::vector<int32_t> a(static_cast<size_t>(w) + 2, 0), b(a), c(a);
  int32_t* e0 = a.data() + 1;  // error numerators for row y
  int32_t* e1 = b.data() + 1;  // for row y + 1
  int32_t* e2 = c.data() + 1;  // for row y + 2
  int y = 0;
  for (; y + 1 < h; y += 2) {
    uint8_t* p0 = plane + static_cast<size_t>(w) * y;
    uint8_t* p1 = p0 + w;
    int32_t c0 = 0, c1 = 0;
    auto first = [&](int x) {
      const int32_t e = FloydPixel(p0[x], e0[x] + c0);
      c0 = 7 * e;
      FloydSpread(e1, x, e);
    };
    auto second = [&](int x) {
      const int32_t e = FloydPixel(p1[x], e1[x] + c1);
      c1 = 7 * e;
      FloydSpread(e2, x, e);
    };
    const int lead = std::min(2, w);
    for (int x = 0; x < lead; ++x) first(x);
    for (int x = 2; x < w; ++x) {
      first(x);
      second(x - 2);
    }
    for (int x = std::max(0, w - 2); x < w; ++x) second(x);
    std::fill(e0 - 1, e0 + w + 1, 0);
    std::fill(e1 - 1, e1 + w + 1, 0);
    std::swap(e0, e2);
  }
  if (y < h) {
    uint8_t* p0 = plane + static_cast<size_t>(w) * y;
    int32_t c0 = 0;
    for (int x = 0; x < w; ++x) {
      const int32_t e = FloydPixel(p0[x], e0[x] + c0);
      c0 = 7 * e;
      FloydSpread(e1, x, e);
    }
  }
}

void OrderedDither(uint8_t* plane, int w, int h, int n) {
  static const uint8_t kBayer4[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  static const uint8_t kBayer8[8][8] = {{0, 32, 8, 40, 2, 34, 10, 42},   {48, 16, 56, 24, 50, 18, 58, 26},
                                        {12, 44, 4, 36, 14, 46, 6, 38},  {60, 28, 52, 20, 62, 30, 54, 22},
                                        {3, 35, 11, 43, 1, 33, 9, 41},   {51, 19, 59, 27, 49, 17, 57, 25},
                                        {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21}};
  // Threshold of cell m: (m + 0.5) × 256 / n², a pixel below it prints.
  int thr[8][8];
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const int m = n == 4 ? kBayer4[y][x] : kBayer8[y][x];
      thr[y][x] = ((2 * m + 1) * 128) / (n * n);
    }
  for (int y = 0; y < h; ++y) {
    uint8_t* p = plane + static_cast<size_t>(w) * y;
    const int* t = thr[y % n];
    for (int x = 0; x < w; ++x) p[x] = p[x] < t[x % n] ? 0 : 255;
  }
}

}  // namespace

void AdjustBrightness(CKRVBitmap& bmp, int delta) {
  if (!bmp.IsValid() || delta == 0) return;
  std::array<uint8_t, 256> lut;
  for (int i = 0; i < 256; ++i) lut[i] = Clamp255(i + delta);
  uint8_t* p = bmp.Pixels().data();
  const size_t n = static_cast<size_t>(bmp.Width()) * bmp.Height();
  if (bmp.IsGray()) {
    for (size_t i = 0; i < n; ++i) p[i] = lut[p[i]];
  } else {
    for (size_t i = 0; i < n; ++i, p += 4) {
      p[0] = lut[p[0]];
      p[1] = lut[p[1]];
      p[2] = lut[p[2]];
    }
  }
}

void CompositeOverWhite(CKRVBitmap& bmp) {
  if (!bmp.IsValid() || !bmp.HasAlpha()) return;
  const size_t n = static_cast<size_t>(bmp.Width()) * bmp.Height();
  auto over = [](int c, int a) { return static_cast<uint8_t>(255 - ((255 - c) * a + 127) / 255); };
  uint8_t* p = bmp.Pixels().data();
  if (bmp.IsGray()) {
    const uint8_t* a = bmp.Alpha().data();
    for (size_t i = 0; i < n; ++i) p[i] = over(p[i], a[i]);
  } else {
    for (size_t i = 0; i < n; ++i, p += 4) {
      const int a = p[3];
      if (a == 255) continue;
      p[0] = over(p[0], a);
      p[1] = over(p[1], a);
      p[2] = over(p[2], a);
    }
  }
}

bool Resample(CKRVBitmap& bmp, int w, int h) {
  if (!bmp.IsValid() || !SizeAllowed(w, h)) return false;
  if (w == bmp.Width() && h == bmp.Height()) return true;
  CKRVBitmap out;
  try {
    if (!out.Create(w, h, bmp.Format(), bmp.HasAlpha(), false)) return false;
    ResamplePlane(bmp.Pixels(), bmp.Width(), bmp.Height(), bmp.BytesPerPixel(), out.Pixels(), w, h);
    if (bmp.IsGray() && bmp.HasAlpha()) ResamplePlane(bmp.Alpha(), bmp.Width(), bmp.Height(), 1, out.Alpha(), w, h);
  } catch (const std::bad_alloc&) {
    return false;
  }
  bmp.Swap(out);
  return true;
}

void ToGray(CKRVBitmap& bmp) {
  if (!bmp.IsValid() || bmp.IsGray()) return;
  CKRVBitmap out;
  if (!out.Create(bmp.Width(), bmp.Height(), PixelFormat::Gray8, bmp.HasAlpha(), false)) return;
  for (int y = 0; y < bmp.Height(); ++y) {
    GrayRow(bmp, y, out.Row(y));
    if (bmp.HasAlpha()) {
      const uint8_t* s = bmp.Row(y);
      uint8_t* a = out.AlphaRow(y);
      for (int x = 0; x < bmp.Width(); ++x) a[x] = s[x * 4 + 3];
    }
  }
  bmp.Swap(out);
}

void Dither(CKRVBitmap& bmp, int method) {
  if (!bmp.IsValid()) return;
  method = std::clamp(method, 0, 7);
  ToGray(bmp);
  const int w = bmp.Width(), h = bmp.Height();
  uint8_t* plane = bmp.Pixels().data();
  switch (method) {
    case 0: DiffuseFloyd(plane, w, h); break;
    case 1: OrderedDither(plane, w, h, 4); break;
    case 7: OrderedDither(plane, w, h, 8); break;
    default: DiffuseErrors(plane, w, h, DiffusionKernel(method)); break;
  }
  if (bmp.HasAlpha()) {
    const uint8_t* a = bmp.Alpha().data();
    const size_t n = static_cast<size_t>(w) * h;
    for (size_t i = 0; i < n; ++i)
      if (a[i] == 0) plane[i] = 255;
  }
}

int OptimalThreshold(const CKRVBitmap& bmp) {
  if (!bmp.IsValid()) return -1;
  std::array<uint64_t, 256> hist{};
  Bytes row(bmp.Width());
  for (int y = 0; y < bmp.Height(); ++y) {
    GrayRow(bmp, y, row.data());
    const uint8_t* src = bmp.Row(y);
    const uint8_t* arow = bmp.AlphaRow(y);
    for (int x = 0; x < bmp.Width(); ++x)
      if (AlphaAt(bmp, arow, src, x) != 0) ++hist[row[x]];
  }
  uint64_t total = 0;
  double sumAll = 0;
  int distinct = 0;
  for (int i = 0; i < 256; ++i) {
    total += hist[i];
    sumAll += static_cast<double>(i) * hist[i];
    if (hist[i]) ++distinct;
  }
  if (distinct < 2) return -1;
  // t splits into "grey < t" and "grey >= t"; maximise the between-class variance.
  double bestVar = -1;
  int best = -1;
  uint64_t w0 = 0;
  double sum0 = 0;
  for (int t = 1; t < 256; ++t) {
    w0 += hist[t - 1];
    sum0 += static_cast<double>(t - 1) * hist[t - 1];
    const uint64_t w1 = total - w0;
    if (w0 == 0 || w1 == 0) continue;
    const double m0 = sum0 / w0, m1 = (sumAll - sum0) / w1;
    const double v = static_cast<double>(w0) * w1 * (m0 - m1) * (m0 - m1);
    if (v > bestVar) {
      bestVar = v;
      best = t;
    }
  }
  return best;
}

bool AdaptiveThreshold(CKRVBitmap& bmp, int boxSize, int bias, double balance) {
  if (!bmp.IsValid() || boxSize < 1) return false;
  const int global = OptimalThreshold(bmp);
  if (global < 0) return false;
  ToGray(bmp);
  const int w = bmp.Width(), h = bmp.Height();
  const int before = boxSize / 2, after = boxSize - before - 1;
  uint8_t* plane = bmp.Pixels().data();
  // Box sums by a row-by-row integral: column sums over the rows of the box, then a running
  // sum along the row. The output rows are written into a copy so the sums read the input.
  Bytes out(static_cast<size_t>(w) * h);
  std::vector<uint32_t> col(w, 0);
  int top = 0, bottom = -1;  // rows summed into col
  const double fixedPart = (1.0 - balance) * global + bias;
  for (int y = 0; y < h; ++y) {
    const int wantTop = std::max(0, y - before), wantBottom = std::min(h - 1, y + after);
    while (bottom < wantBottom) {
      ++bottom;
      const uint8_t* r = plane + static_cast<size_t>(w) * bottom;
      for (int x = 0; x < w; ++x) col[x] += r[x];
    }
    while (top < wantTop) {
      const uint8_t* r = plane + static_cast<size_t>(w) * top;
      for (int x = 0; x < w; ++x) col[x] -= r[x];
      ++top;
    }
    const int rowsIn = bottom - top + 1;
    uint64_t run = 0;
    int left = 0, right = -1;
    const uint8_t* src = plane + static_cast<size_t>(w) * y;
    uint8_t* dst = out.data() + static_cast<size_t>(w) * y;
    for (int x = 0; x < w; ++x) {
      const int wantLeft = std::max(0, x - before), wantRight = std::min(w - 1, x + after);
      while (right < wantRight) run += col[++right];
      while (left < wantLeft) run -= col[left++];
      const double mean = static_cast<double>(run) / (static_cast<double>(rowsIn) * (right - left + 1));
      const double t = balance * mean + fixedPart;
      dst[x] = src[x] < t ? 0 : 255;
    }
  }
  std::copy(out.begin(), out.end(), plane);
  return true;
}

}  // namespace krvimg
