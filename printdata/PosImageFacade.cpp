// PosImageFacade.cpp — the transfer formats of a picture.
#include "printdata/PosImageFacade.h"

#include <algorithm>
#include <chrono>

#include "common/KRVLog.h"
#include "printdata/LzmaPacker.h"

namespace {

constexpr int kLog = krvtrace::kGeneralChannel;
constexpr int kMaxTwoByte = 0xFFFF;
constexpr uint8_t kLzmaEnd[4] = {0x08, 0x43, 0x4C, 0xFF};

using Clock = std::chrono::steady_clock;

int ElapsedMs(Clock::time_point start) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

void LogTime(const char* what, Clock::time_point start) {
  krvtrace::Info(kLog, "XDiff::TimeTrace", __LINE__, "%s: %d ms", what, ElapsedMs(start));
}

// A builder whose bytes reach the facade's queue only when the whole picture was built.
class CBuild : public CKRVPosEmul {};

}  // namespace

// Builds the band list by repeating the band height and giving the last band the rest. For
// example, 100 rows with splitCount 0 and maxRows 40 give 40, 40, 20. A splitCount of 50 is capped
// to 40. Zero or negative rows give an empty list, and a maxRows below 1 is raised to 1, which
// keeps the loop advancing.
std::vector<int> CPosImageFacade::SplitBands(int rows, int splitCount, int maxRows) {
  std::vector<int> bands;
  if (rows <= 0) return bands;
  maxRows = std::max(1, maxRows);
  const int band = splitCount > 0 ? std::min(splitCount, maxRows) : maxRows;
  for (int done = 0; done < rows; done += band) bands.push_back(std::min(band, rows - done));
  return bands;
}

// The band list and packed planes are cleared before the picture check, so any failed conversion
// leaves GetBandHeights empty. The threshold passed on is the resolved one, so an automatic −1 has
// become a concrete value.
bool CPosImageFacade::Prepare(const XImageParams& params, int& threshold, bool grayscale) {
  m_bandHeights.clear();
  m_packed.Release();
  if (!IsValid()) return false;
  const auto start = Clock::now();
  const bool ok = Process(params.brightness, params.width, grayscale, params.dithering, params.threshold);
  LogTime("************* Image Process ", start);
  if (!ok) return false;
  threshold = ResolveThreshold(params.threshold);
  return true;
}

// Called only after the whole picture was built in a separate builder. If appending to the real
// queue yields 0 bytes, the band list and planes are dropped so that they never describe bytes
// that did not reach the queue.
uint32_t CPosImageFacade::Commit(const CKRVQueue& build) {
  if (build.IsEmpty()) return 0;
  const uint32_t n = AppendGrowing(GetQueue(), build.GetData(), build.GetLength());
  if (n == 0) {
    m_bandHeights.clear();
    m_packed.Release();
  }
  return n;
}

// One-bit picture stored and printed band by band. Each band's data length (rows × bytesPerRow)
// must fit the two-byte limit, so rows per band are capped at kMaxTwoByte / bytesPerRow. For
// example, 72 bytes per row (576 dots) allows 910 rows per band.
uint32_t CPosImageFacade::MakeGraphics(const XImageParams& params) {
  int t = 0;
  if (!Prepare(params, t, params.grayscale) || !PackOneBit(t, m_packed)) return 0;
  const auto start = Clock::now();
  const int x = m_packed.bytesPerRow;
  if (x * 8 > kMaxTwoByte) {
    KRV_TRACE_ERROR(kLog, "MakeGraphics: %d dots wide refused", m_packed.width);
    return 0;
  }
  // A private builder: a failure halfway through returns 0 with nothing of this picture in the
  // facade's queue.
  CBuild b;
  const std::vector<int> bands = SplitBands(m_packed.height, params.splitCount, kMaxTwoByte / x);
  int row = 0;
  for (int h : bands) {
    const uint32_t len = static_cast<uint32_t>(h) * x;
    // Row(0, row) is used as the start of h consecutive packed rows, so a band is one contiguous
    // run of h × x bytes.
    if (b.StoreGraphics(h, x, '1') == 0 || b.AppendRaw(m_packed.Row(0, row), len) != len ||
        b.PrintStoredGraphics() == 0)
      return 0;
    row += h;
  }
  m_bandHeights = bands;
  LogTime("************* Command Convert ", start);
  return Commit(b.GetQueue());
}

// There is no width check here: the bands are only capped at kMaxTwoByte rows each.
uint32_t CPosImageFacade::MakeRaster(const XImageParams& params) {
  int t = 0;
  if (!Prepare(params, t, params.grayscale) || !PackOneBit(t, m_packed)) return 0;
  const auto start = Clock::now();
  const int x = m_packed.bytesPerRow;
  CBuild b;
  const std::vector<int> bands = SplitBands(m_packed.height, params.splitCount, kMaxTwoByte);
  int row = 0;
  for (int h : bands) {
    const uint32_t len = static_cast<uint32_t>(h) * x;
    if (b.RasterImage(h, x) == 0 || b.AppendRaw(m_packed.Row(0, row), len) != len) return 0;
    row += h;
  }
  m_bandHeights = bands;
  LogTime("************* Command Convert ", start);
  return Commit(b.GetQueue());
}

uint32_t CPosImageFacade::MakeRLE(const XImageParams& params) {
  int t = 0;
  if (!Prepare(params, t, params.grayscale) || !PackOneBit(t, m_packed)) return 0;
  const auto start = Clock::now();
  const int x = m_packed.bytesPerRow;
  if (x * 8 > kMaxTwoByte) {
    KRV_TRACE_ERROR(kLog, "MakeRLE: %d dots wide refused", m_packed.width);
    return 0;
  }
  CBuild b;
  const std::vector<int> bands = SplitBands(m_packed.height, params.splitCount, kMaxTwoByte);
  int row = 0;
  for (int h : bands) {
    const uint32_t len = static_cast<uint32_t>(h) * x;
    // The run-length code goes straight into the builder's queue between the header and the end
    // command. A band whose coding returns 0 fails the whole picture.
    if (b.CompressedRasterHeader(h, x, 0) == 0 || RunLengthEncode(m_packed.Row(0, row), len, b.GetQueue()) == 0 ||
        b.CompressedRasterEnd() == 0)
      return 0;
    row += h;
  }
  m_bandHeights = bands;
  LogTime("************* Command Convert ", start);
  return Commit(b.GetQueue());
}

// Band loop over the four grey planes produced by PackGray16, sent as separate compressed bands
// with the header argument 4 + p, planes 0 to 3, for every band.
uint32_t CPosImageFacade::MakeGrayscale(const XImageParams& params) {
  // Sixteen levels need no threshold: an automatic one would turn the picture black and white.
  m_bandHeights.clear();
  m_packed.Release();
  if (!IsValid()) return 0;
  auto start = Clock::now();
  const bool ok = Process(params.brightness, params.width, true, params.dithering, params.threshold);
  LogTime("************* Image Process ", start);
  if (!ok || !PackGray16(m_packed)) return 0;
  start = Clock::now();
  const int x = m_packed.bytesPerRow;
  if (x * 8 > kMaxTwoByte) {
    KRV_TRACE_ERROR(kLog, "MakeGrayscale: %d dots wide refused", m_packed.width);
    return 0;
  }
  CBuild b;
  const std::vector<int> bands = SplitBands(m_packed.height, params.splitCount, kMaxTwoByte);
  int row = 0;
  for (int h : bands) {
    const uint32_t len = static_cast<uint32_t>(h) * x;
    for (int p = 0; p < 4; ++p) {
      if (b.CompressedRasterHeader(h, x, 4 + p) == 0 ||
          RunLengthEncode(m_packed.Row(p, row), len, b.GetQueue()) == 0 || b.CompressedRasterEnd() == 0)
        return 0;
    }
    row += h;
  }
  m_bandHeights = bands;
  LogTime("************* Command Convert ", start);
  return Commit(b.GetQueue());
}

uint32_t CPosImageFacade::MakeLzma(const XImageParams& params) {
  int t = 0;
  if (!Prepare(params, t, params.grayscale) || !PackOneBit(t, m_packed)) return 0;
  const auto start = Clock::now();
  const int x = m_packed.bytesPerRow;
  // The packed length has three bytes: bands small enough that even incompressible data fits.
  const uint32_t maxBand = ((0xFFFFFFu - CLzmaPacker::Bound(0)) / 3) * 2 - 8;
  // Rows per band are chosen so that h × x stays within maxBand, which keeps even the worst-case
  // packed size inside the three-byte length field. The result is also capped at kMaxTwoByte rows.
  const int maxRows = static_cast<int>(std::min<uint32_t>(kMaxTwoByte, maxBand / static_cast<uint32_t>(x)));
  CBuild b;
  CLzmaPacker packer;
  CKRVData block;
  const std::vector<int> bands = SplitBands(m_packed.height, params.splitCount, maxRows);
  int row = 0;
  for (int h : bands) {
    // block is reused for every band and is cleared first, so the length check against packed
    // compares only this band's bytes.
    block.Clear();
    const uint32_t packed = CreateLzmaImageData(packer, h, x, m_packed.Row(0, row), block);
    if (packed == 0 || b.LzmaImageHeader(packed) == 0 || b.AppendQueue(block) != packed ||
        b.AppendRaw(kLzmaEnd, sizeof kLzmaEnd) == 0)
      return 0;
    row += h;
  }
  m_bandHeights = bands;
  LogTime("************* Command Convert ", start);
  return Commit(b.GetQueue());
}

// The whole picture is one NV definition, so the band list holds just its height. Each plane is
// preceded by its colour byte: '1' for plane 0, '2' for the second plane of the two-colour rule.
uint32_t CPosImageFacade::MakeNvImage(const XStringW& key, const XImageParams& params, bool secondColour) {
  int t = 0;
  if (!Prepare(params, t, params.grayscale)) return 0;
  if (!(secondColour ? PackTwoColour(t, m_packed) : PackOneBit(t, m_packed))) return 0;
  const auto start = Clock::now();
  CBuild b;
  if (b.DefineNvGraphics(key, m_packed.planes, m_packed.height, m_packed.bytesPerRow) == 0) return 0;
  const uint32_t len = static_cast<uint32_t>(m_packed.PlaneSize());
  for (int p = 0; p < m_packed.planes; ++p) {
    const uint8_t colour = static_cast<uint8_t>('1' + p);
    if (b.AppendRaw(&colour, 1) == 0 || b.AppendRaw(m_packed.Plane(p), len) != len) return 0;
  }
  m_bandHeights = {m_packed.height};
  LogTime("************* Command Convert ", start);
  return Commit(b.GetQueue());
}

// Column-image strips of 8 rows. The target width (the picture's own width when params.width is 0)
// is capped at kColumnImageMaxWidth before processing, so no strip is wider than 200 columns.
uint32_t CPosImageFacade::MakeColumnImage(const XImageParams& params) {
  XImageParams p = params;
  const int own = p.width > 0 ? p.width : GetWidth();
  p.width = std::min(own, kColumnImageMaxWidth);
  int t = 0;
  if (!Prepare(p, t, p.grayscale) || !PackColumnColours(t, m_packed)) return 0;
  const auto start = Clock::now();
  const int w = m_packed.width;
  CBuild b;
  krvimg::Bytes first(w), second(w);
  const uint8_t colour0[] = {0x1B, 0x72, 0x00}, colour1[] = {0x1B, 0x72, 0x01}, cr = 0x0D;
  // Each 8-row strip becomes one byte per column and colour, with the strip's top row in bit 7.
  // For example, a printing pixel at row top + 2 and x = 10 sets bit 0x20 of first[10] or
  // second[10].
  for (int top = 0; top < m_packed.height; top += 8) {
    std::fill(first.begin(), first.end(), 0);
    std::fill(second.begin(), second.end(), 0);
    // Rows past the last one stay blank.
    for (int k = 0; k < 8 && top + k < m_packed.height; ++k) {
      const uint8_t* r0 = m_packed.Row(0, top + k);
      const uint8_t* r1 = m_packed.Row(1, top + k);
      const uint8_t bit = static_cast<uint8_t>(0x80 >> k);
      for (int x = 0; x < w; ++x) {
        const uint8_t m = static_cast<uint8_t>(0x80 >> (x & 7));
        if (r0[x >> 3] & m) first[x] |= bit;
        if (r1[x >> 3] & m) second[x] |= bit;
      }
    }
    if (b.AppendRaw(colour0, 3) == 0 || b.BitImageColumns(w) == 0 ||
        b.AppendRaw(first.data(), static_cast<uint32_t>(w)) == 0 || b.AppendRaw(&cr, 1) == 0 ||
        b.AppendRaw(colour1, 3) == 0 || b.BitImageColumns(w) == 0 ||
        b.AppendRaw(second.data(), static_cast<uint32_t>(w)) == 0 || b.FeedDots(16) == 0)
      return 0;
    // The band list is filled here strip by strip (Prepare emptied it). A 20-row picture records
    // 8, 8, 4.
    m_bandHeights.push_back(std::min(8, m_packed.height - top));
  }
  LogTime("************* Command Convert ", start);
  return Commit(b.GetQueue());
}

// One-bit picture for the download-image commands. Width is counted in whole bytes and height in
// 8-row groups. For example, 100 × 100 dots gives x = 13 and y = 13, that is 169 bytes, within
// every limit.
uint32_t CPosImageFacade::MakeDownloadImage(const XImageParams& params) {
  int t = 0;
  if (!Prepare(params, t, params.grayscale) || !PackOneBit(t, m_packed)) return 0;
  const int x = m_packed.bytesPerRow;  // ceil(width / 8): the last columns padded blank
  const int y = (m_packed.height + 7) / 8;
  if (x > kDownloadMaxX || y > kDownloadMaxY || x * y > kDownloadMaxBytes) {
    KRV_TRACE_ERROR(kLog, "MakeDownloadImage: %d x %d bytes refused", x, y);
    m_packed.Release();
    return 0;
  }
  const auto start = Clock::now();
  const int columns = x * 8;
  // The data is column-major: column c owns y bytes, and row r lands in bit 7 − r mod 8 of byte r
  // / 8. The x × 8 − width padding columns stay zero.
  krvimg::Bytes data(static_cast<size_t>(columns) * y, 0);
  for (int c = 0; c < m_packed.width; ++c) {
    const uint8_t m = static_cast<uint8_t>(0x80 >> (c & 7));
    for (int r = 0; r < m_packed.height; ++r)
      if (m_packed.Row(0, r)[c >> 3] & m) data[static_cast<size_t>(c) * y + r / 8] |= static_cast<uint8_t>(0x80 >> (r & 7));
  }
  CBuild b;
  if (b.DefineDownloadImage(x, y) == 0 || b.AppendRaw(data.data(), static_cast<uint32_t>(data.size())) == 0 ||
      b.PrintDownloadImage(0) == 0)
    return 0;
  m_bandHeights = {m_packed.height};
  LogTime("************* Command Convert ", start);
  return Commit(b.GetQueue());
}
