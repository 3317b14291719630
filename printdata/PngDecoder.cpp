// PngDecoder.cpp — PNG pictures through libpng: every colour type and bit depth, tRNS,
// interlacing. Errors (also benign ones and a short stream) fail the whole picture.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

#include "printdata/ImageDecoder.h"
#include "printdata/ImageDecoderPriv.h"

namespace krvimg {

namespace {

// Read cursor over the caller's bytes. pos never exceeds length, and it starts at 8 because
// DecodePng has already checked the signature.
struct MemoryReader {
  const uint8_t* data;
  size_t length;
  size_t pos;
};

// Comparing n with length - pos cannot overflow because pos ≤ length. A short stream calls
// png_error, which ends in OnError's longjmp, so memcpy never reads past the end.
void ReadFromMemory(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (n > r->length - r->pos) png_error(png, "truncated");
  std::memcpy(out, r->data + r->pos, n);
  r->pos += n;
}

// Every libpng error, whatever its message, jumps back to the setjmp in DecodeInto, which then
// returns false. Warnings are dropped.
void OnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void OnWarning(png_structp, png_const_charp) {}

// The state that must survive a longjmp lives outside the function that calls setjmp.
struct PngState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<png_bytep> rows;
  Bytes twoChannel;  // grey + alpha rows before they are split
  // s lives in DecodePng's frame, so this destructor frees the libpng structures on every return,
  // including after a longjmp out of DecodeInto.
  ~PngState() { png_destroy_read_struct(&png, &info, nullptr); }
};

bool DecodeInto(PngState& s, MemoryReader& reader, CKRVBitmap& out) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_set_read_fn(s.png, &reader, ReadFromMemory);
  // The side limits and the chunk allocation cap make libpng itself raise an error on oversized
  // input, which ends up as a false result.
  png_set_user_limits(s.png, kMaxImageSide, kMaxImageSide);
  png_set_chunk_malloc_max(s.png, 8u * 1024 * 1024);
  // A 0 here turns benign errors into real errors, so they also fail the picture.
  png_set_benign_errors(s.png, 0);
  png_read_info(s.png, s.info);

  png_uint_32 w = 0, h = 0;
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(s.png, s.info, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
  if (!SizeAllowed(w, h)) return false;

  const bool trns = png_get_valid(s.png, s.info, PNG_INFO_tRNS) != 0;
  // True for grey and grey+alpha colour types. alpha also counts tRNS, because png_set_expand
  // turns it into an alpha channel.
  const bool gray = (colour & PNG_COLOR_MASK_COLOR) == 0 && colour != PNG_COLOR_TYPE_PALETTE;
  const bool alpha = (colour & PNG_COLOR_MASK_ALPHA) != 0 || trns;

  png_set_expand(s.png);  // palette to RGB, low-bit grey to 8 bits, tRNS to alpha
  png_set_strip_16(s.png);
  if (!gray) {
    // Colour pixels are read in B, G, R order to match Bgra32. Without alpha, a 0xFF filler after
    // each pixel still gives 4 bytes per pixel.
    png_set_bgr(s.png);
    if (!alpha) png_set_filler(s.png, 0xFF, PNG_FILLER_AFTER);
  }
  // This call makes png_read_image run all the Adam7 passes, so the rows come out de-interlaced.
  png_set_interlace_handling(s.png);
  png_read_update_info(s.png, s.info);

  const size_t channels = png_get_channels(s.png, s.info);
  // Checks that the transforms produced the layout the bitmap expects: 1 channel for grey, 2 for
  // grey+alpha, 4 for colour.
  if ((gray && channels != (alpha ? 2u : 1u)) || (!gray && channels != 4)) return false;
  if (!out.Create(static_cast<int>(w), static_cast<int>(h), gray ? PixelFormat::Gray8 : PixelFormat::Bgra32, alpha))
    return false;
  s.rows.resize(h);
  // libpng writes grey+alpha interleaved, but the bitmap keeps alpha in its own plane. Those rows
  // go into twoChannel and are split below; all other formats are read straight into out's rows.
  if (gray && alpha) {
    s.twoChannel.assign(static_cast<size_t>(w) * 2 * h, 0);
    for (png_uint_32 y = 0; y < h; ++y) s.rows[y] = s.twoChannel.data() + static_cast<size_t>(w) * 2 * y;
  } else {
    for (png_uint_32 y = 0; y < h; ++y) s.rows[y] = out.Row(static_cast<int>(y));
  }
  png_read_image(s.png, s.rows.data());
  // png_read_end consumes the chunks after the image data, so a stream cut short there still fails
  // the picture.
  png_read_end(s.png, nullptr);
  if (gray && alpha) {
    for (png_uint_32 y = 0; y < h; ++y) {
      const uint8_t* src = s.rows[y];
      uint8_t* g = out.Row(static_cast<int>(y));
      uint8_t* a = out.AlphaRow(static_cast<int>(y));
      // Splits the interleaved bytes: for source bytes g0 a0 g1 a1, g[0] = g0, a[0] = a0, g[1] =
      // g1, a[1] = a1.
      for (png_uint_32 x = 0; x < w; ++x) {
        g[x] = src[2 * x];
        a[x] = src[2 * x + 1];
      }
    }
  }
  return true;
}

}  // namespace

bool DecodePng(const uint8_t* bytes, size_t length, CKRVBitmap& out) {
  // Releasing first means out is empty on every false return, including the early signature check.
  out.Release();
  if (bytes == nullptr || length < 8 || png_sig_cmp(bytes, 0, 8) != 0) return false;
  PngState s;
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
  if (s.png == nullptr) return false;
  s.info = png_create_info_struct(s.png);
  if (s.info == nullptr) return false;
  // pos 8 matches png_set_sig_bytes(8), so libpng does not ask for the signature again.
  MemoryReader reader{bytes, length, 8};
  png_set_sig_bytes(s.png, 8);
  bool ok = false;
  // A std::bad_alloc thrown by the row vector, twoChannel or the bitmap becomes an ordinary false
  // result.
  try {
    ok = DecodeInto(s, reader, out);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) {
    out.Release();
    return false;
  }
  KeepAlphaOnlyIfUsed(out);
  return true;
}

}  // namespace krvimg
