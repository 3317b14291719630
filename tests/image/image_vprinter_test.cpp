// Every transfer format sent to the virtual printer decodes back to exactly the dots the
// conversion made.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include <string>

#include "ImageTestUtil.h"
#include "tools/vprinter/VirtualPrinter.h"

using namespace imgtest;
using krv::vprinter::DecodedPicture;
using krv::vprinter::VirtualPrinter;

namespace {

// A virtual printer on 127.0.0.1 and one connection to it.
class Session {
 public:
  // Failures here are only EXPECTs, so after a failed start or connect the session goes on and the
  // later Print fails instead.
  Session() {
    EXPECT_TRUE(m_vp.Start());
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(m_vp.Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  // The connection is closed before the printer stops.
  ~Session() {
    if (m_fd >= 0) ::close(m_fd);
    m_vp.Stop();
  }
  VirtualPrinter& Printer() { return m_vp; }

  // Sends bytes and waits until the printer has executed them (a completion query behind them).
  void Print(const Bytes& bytes) {
    // The caller's bytes are copied so that the completion query can be appended behind them.
    Bytes b = bytes;
    b.insert(b.end(), {0x1D, 0x49, 0x01});
    size_t done = 0;
    // send may write only part of the buffer, so the loop resends the rest; MSG_NOSIGNAL gives an
    // error instead of SIGPIPE if the printer has closed the connection.
    while (done < b.size()) {
      const ssize_t n = ::send(m_fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
    // Each Print adds one query, so the n-th Print waits, for up to 60000 ms, until at least n
    // completion replies are counted.
    const uint64_t want = ++m_queries;
    ASSERT_TRUE(m_vp.WaitUntil([&](const krv::vprinter::Counters& c) { return c.completionReplies >= want; }, 60000));
  }

 private:
  VirtualPrinter m_vp;
  int m_fd = -1;
  uint64_t m_queries = 0;
};

// Stacks the decoded pictures (bands) of one command into planes of the full picture height.
XPackedImage Stack(const std::vector<DecodedPicture>& pics, const std::string& command, int height) {
  // Width and plane count are the largest of the matching bands; an empty image comes back when no
  // band matches or Create fails.
  XPackedImage out;
  int w = 0, planes = 0;
  for (const DecodedPicture& p : pics)
    if (p.command == command) {
      w = std::max(w, p.width);
      planes = std::max(planes, p.planes);
    }
  if (w == 0 || !out.Create(w, height, planes)) return out;
  int row = 0;
  for (const DecodedPicture& p : pics) {
    if (p.command != command) continue;
    // Bands are placed in the order received; rows past height are dropped, and a narrower band
    // fills only the first bytesPerRow bytes of each row.
    for (int y = 0; y < p.height && row + y < height; ++y)
      for (int pl = 0; pl < p.planes; ++pl)
        std::copy(p.Row(pl, y), p.Row(pl, y) + p.bytesPerRow, out.Row(pl, row + y));
    // row advances by the full band height even when some of its rows were dropped.
    row += p.height;
  }
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Bits(const XPackedImage& p) { return Bytes(p.bits.begin(), p.bits.end()); }

Rgba Mixed(int w, int h) {
  Rgba p = Pattern(w, h);
  // Adds a row across the middle whose red channel ramps with x; for w = 40, x = 20 gives 20 × 255
  // / 40 = 127.
  for (int x = 0; x < w; ++x) p.Set(x, h / 2, static_cast<uint8_t>(x * 255 / w), 100, 30);
  // A transparent pixel at (5,5), set only when the picture is larger than 5 in both directions.
  if (w > 5 && h > 5) p.Set(5, 5, 0, 0, 0, 0);
  return p;
}

// Random dots: run-length coding gains nothing, a band stays as long as its picture data.
Rgba Noise(int w, int h) {
  Rgba p(w, h);
  uint32_t seed = 7;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // A fixed seed makes the dots the same on every run; bit 16 of each new value decides
      // whether the dot is black.
      seed = seed * 1103515245u + 12345u;
      if (seed & 0x10000) p.Set(x, y, 0, 0, 0);
    }
  return p;
}

// split is passed as splitCount; bands are the band heights expected both from the facade and,
// apart from the column case, from the printer.
struct RoundTrip {
  const char* name;
  const char* command;  // the decoded pictures to stack
  uint32_t (*make)(CPosImageFacade&, const XImageParams&);
  int w, h, split;
  std::vector<int> bands;
};

// Band heights add up to the picture height: 2000 rows split by 246 give eight bands of 246 (1968
// rows) and one of 32.
const RoundTrip kRoundTrips[] = {
    {"graphics", "GS ( L", [](CPosImageFacade& f, const XImageParams& p) { return f.MakeGraphics(p); }, 40, 250, 100,
     {100, 100, 50}},
    {"raster", "GS v 0", [](CPosImageFacade& f, const XImageParams& p) { return f.MakeRaster(p); }, 40, 250, 100,
     {100, 100, 50}},
    {"rle", "08 C R", [](CPosImageFacade& f, const XImageParams& p) { return f.MakeRLE(p); }, 40, 250, 100,
     {100, 100, 50}},
    {"lzma", "08 C L", [](CPosImageFacade& f, const XImageParams& p) { return f.MakeLzma(p); }, 40, 250, 100,
     {100, 100, 50}},
    {"grey", "08 C R grey", [](CPosImageFacade& f, const XImageParams& p) { return f.MakeGrayscale(p); }, 40, 250,
     100, {100, 100, 50}},
    {"nv", "GS 8 L", [](CPosImageFacade& f, const XImageParams& p) { return f.MakeNvImage(XStringW(u" !"), p); }, 37,
     21, 0, {21}},
    {"nv_two_colours", "GS 8 L",
     [](CPosImageFacade& f, const XImageParams& p) { return f.MakeNvImage(XStringW(u" \""), p, true); }, 37, 21, 0,
     {21}},
    {"column", "ESC *", [](CPosImageFacade& f, const XImageParams& p) { return f.MakeColumnImage(p); }, 37, 21, 0,
     {8, 8, 5}},
    {"download", "GS *", [](CPosImageFacade& f, const XImageParams& p) { return f.MakeDownloadImage(p); }, 37, 21, 0,
     {21}},
    {"graphics_wide_tall", "GS ( L", [](CPosImageFacade& f, const XImageParams& p) { return f.MakeGraphics(p); },
     576, 2000, 0, {910, 910, 180}},
    {"lzma_wide_tall", "08 C L", [](CPosImageFacade& f, const XImageParams& p) { return f.MakeLzma(p); }, 576, 2000,
     0, {2000}},
    {"rle_wide_tall", "08 C R", [](CPosImageFacade& f, const XImageParams& p) { return f.MakeRLE(p); }, 576, 2000,
     246, {246, 246, 246, 246, 246, 246, 246, 246, 32}},
    // One band of about 150 KB whose end is known only at its end marker: held whole too.
    {"rle_noise_one_band", "08 C R", [](CPosImageFacade& f, const XImageParams& p) { return f.MakeRLE(p); }, 576,
     2000, 0, {2000}},
    {"lzma_noise", "08 C L", [](CPosImageFacade& f, const XImageParams& p) { return f.MakeLzma(p); }, 576, 2000, 0,
     {2000}},
};

class PrinterRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(PrinterRoundTrip, DecodesTheBitsTheConversionMade) {
  const RoundTrip& t = GetParam();
  CPosImageFacade f;
  // Cases whose name contains "noise" convert the random picture, all others the mixed one.
  ASSERT_TRUE(LoadPicture(f, std::string(t.name).find("noise") != std::string::npos ? Noise(t.w, t.h) : Mixed(t.w, t.h)));
  XImageParams p;
  p.splitCount = t.split;
  ASSERT_GT(t.make(f, p), 0u);
  EXPECT_EQ(f.GetBandHeights(), t.bands);
  Session s;
  s.Print(Of(f.GetQueue()));
  const std::vector<DecodedPicture> pics = s.Printer().Pictures();
  EXPECT_EQ(s.Printer().MalformedPictures(), 0u);
  const XPackedImage& made = f.GetPacked();
  // The download command is compared dot by dot instead of through Stack, because its picture is
  // larger than the converted one.
  if (std::string(t.name) == "download") {
    // The downloaded image is whole bytes of 8 dots in both directions; the rest is blank.
    ASSERT_EQ(pics.size(), 1u);
    const DecodedPicture& d = pics[0];
    EXPECT_EQ(d.width, 40);
    // 37 × 21 is rounded up to the next multiples of 8: 40 × 24.
    EXPECT_EQ(d.height, 24);
    for (int y = 0; y < d.height; ++y)
      for (int x = 0; x < d.width; ++x) {
        // Dots are packed most significant bit first: x = 9 is byte 1, mask 0x80 >> 1 = 0x40.
        const bool want = y < made.height && x < made.width && (made.Row(0, y)[x / 8] & (0x80 >> (x % 8)));
        ASSERT_EQ((d.Row(0, y)[x / 8] & (0x80 >> (x % 8))) != 0, want) << x << "," << y;
      }
    return;
  }
  std::vector<int> bands;
  for (const DecodedPicture& d : pics)
    if (d.command == t.command) bands.push_back(d.height);
  if (std::string(t.name) == "column") {
    EXPECT_EQ(bands, std::vector<int>({8, 8, 8}));  // rows past the last are blank
  } else {
    EXPECT_EQ(bands, t.bands);
  }
  // Stacking to made.height drops the three blank rows the column case adds (24 rows for a picture
  // of 21).
  const XPackedImage got = Stack(pics, t.command, made.height);
  EXPECT_EQ(got.bytesPerRow, made.bytesPerRow);  // widths travel as whole bytes of 8 dots
  EXPECT_EQ(got.planes, made.planes);
  EXPECT_EQ(Bits(got), Bits(made));
}

INSTANTIATE_TEST_SUITE_P(Image, PrinterRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImagePrinter, StoredImagesPrintByKeyAndAreListed) {
  CPosImageFacade f;
  ASSERT_TRUE(LoadPicture(f, Mixed(16, 8)));
  ASSERT_GT(f.MakeNvImage(XStringW(u" #"), {}), 0u);
  Session s;
  // Keys are given as two hex bytes, so 20 25 is the key listed as 2025.
  EXPECT_EQ(s.Printer().Execute("nv add 20 25 16 8"), "ok");
  EXPECT_EQ(s.Printer().Execute("nv add 20 26"), "ok");
  EXPECT_EQ(s.Printer().Execute("nv remove 20 26"), "ok");
  // A bad argument gives this exact error and changes nothing.
  EXPECT_EQ(s.Printer().Execute("nv add zz 26"), "error: bad argument \"add zz 26\" for nv");
  s.Print(Of(f.GetQueue()));
  // The image made under key 20 23 (a space and '#') was stored by the queue, and 2025 stays
  // stored from the command above, while 2026 was removed.
  EXPECT_EQ(s.Printer().Execute("nv list"), "ok 2023 2025");
  CPosImageFacade g;
  g.PrintNvGraphics(0x20, 0x23);
  g.PrintNvGraphics(0x20, 0x30);  // not stored: a placeholder
  g.DeleteNvGraphics(0x20, 0x25);
  s.Print(Of(g.GetQueue()));
  EXPECT_EQ(s.Printer().Execute("nv list"), "ok 2023");
  // One picture in all: printing the unstored key must not record a decoded picture.
  EXPECT_EQ(s.Printer().Pictures().size(), 1u);
}

// GS ( L whose length counts its ten parameter bytes as well (the standard form) decodes alike.
TEST(ImagePrinter, GraphicsLengthWithOrWithoutParameterBytes) {
  // The length byte 0x0C (12) counts the ten bytes that follow it up to the data plus the two data
  // bytes A5 5A.
  const Bytes store = {0x1D, 0x28, 0x4C, 0x0C, 0x00, 0x30, 0x70, 0x30, 0x01, 0x01, 0x31, 0x10, 0x00, 0x01, 0x00, 0xA5, 0x5A};
  const Bytes print = {0x1D, 0x28, 0x4C, 0x02, 0x00, 0x30, 0x32};
  Bytes dataOnly = store;
  // dataOnly changes only the length to 2, counting the data bytes alone.
  dataOnly[3] = 0x02;
  Session s;
  // Each store is followed by a print, so two pictures are expected, both with the same two data
  // bytes.
  s.Print(store + print + dataOnly + print);
  const auto pics = s.Printer().Pictures();
  ASSERT_EQ(pics.size(), 2u);
  for (const DecodedPicture& p : pics) EXPECT_EQ(p.bits, Bytes({0xA5, 0x5A}));
}

// What the printer decoded is drawn on the paper picture: the dots of a black square.
TEST(ImagePrinter, PicturesAreDrawnOnThePaper) {
  CPosImageFacade f;
  // A 40 × 20 picture that is black all over.
  ASSERT_TRUE(LoadPicture(f, Rgba(40, 20, 0, 0, 0)));
  ASSERT_GT(f.MakeGrayscale({}), 0u);
  Session s;
  s.Print(Of(f.GetQueue()));
  char name[] = "/tmp/krv-image-paper-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string error;
  const bool rendered = s.Printer().RenderPng(name, &error);
  // When no paper picture can be rendered the test is skipped, not failed.
  if (!rendered) {
    unlink(name);
    GTEST_SKIP() << "paper picture not available: " << error;
  }
  CKRVImage paper;
  const bool loaded = paper.Load(XStringW::FromUtf8(name), true);
  unlink(name);
  ASSERT_TRUE(loaded);
  const krvimg::CKRVBitmap& b = paper.GetBitmap();
  int dark = 0;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      // Only the first byte of each pixel is read; below 64 counts as dark.
      const uint8_t* px = b.Row(y) + x * b.BytesPerPixel();
      if (px[0] < 64) ++dark;
    }
  // Exactly one dark pixel per dot of the square: 800.
  EXPECT_EQ(dark, 40 * 20);
}

// Data that does not match the header: counted as malformed, nothing drawn or kept.
TEST(ImagePrinter, MalformedPicturesAreRefused) {
  const Bytes rleTooShort = {0x08, 0x43, 0x52, 0x00, 0, 0, 0, 0, 0x10, 0x00, 0x02, 0x00, 0x41, 0x08, 0x43, 0x52, 0xFF, 0x00};
  const Bytes rleTooLong = {0x08, 0x43, 0x52, 0x00, 0, 0, 0, 0, 0x08, 0x00, 0x01, 0x00, 0x00, 0x05, 0x08, 0x43, 0x52, 0xFF, 0x00};
  const Bytes lzmaGarbage = {0x08, 0x43, 0x4C, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x5D, 0, 0, 0x10, 0, 0xFF, 0xFF, 0xFF,
                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x08, 0x43, 0x4C, 0xFF};
  Session s;
  s.Print(rleTooShort + rleTooLong + lzmaGarbage);
  // Each of the three sequences is counted once as malformed.
  EXPECT_EQ(s.Printer().MalformedPictures(), 3u);
  EXPECT_TRUE(s.Printer().Pictures().empty());
}

}  // namespace
