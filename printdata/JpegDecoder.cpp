// JpegDecoder.cpp — JPEG pictures through libjpeg(-turbo): grey, YCbCr/RGB, CMYK/YCCK,
// baseline and progressive. Warnings (corrupt data, premature end) fail the whole picture.
#include <cstdio>  // jpeglib.h needs FILE and size_t first

#include <jpeglib.h>

#include <csetjmp>
#include <vector>

#include "printdata/ImageDecoder.h"
#include "printdata/ImageDecoderPriv.h"

namespace krvimg {

namespace {

// OnProgress compares libjpeg's input scan number against this limit while a progressive file is
// read.
constexpr int kMaxScans = 1000;  // progressive files with more scans are refused (decoding cost)

// pub must stay the first member: libjpeg only holds the jpeg_error_mgr pointer, and OnError casts
// it back to the whole ErrorManager to reach jump.
struct ErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

// Replaces libjpeg's default exit. Control jumps back to the setjmp in DecodeInto, which then
// returns false; JpegState lives in DecodeJpeg's frame, so its destructor still runs.
void OnError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  longjmp(err->jump, 1);
}

void OnMessage(j_common_ptr cinfo, int level) {
  // Level −1 is a warning (corrupt data, premature end of data): refuse the picture.
  if (level < 0) OnError(cinfo);
}

// libjpeg calls this repeatedly during decoding; it is the only place where the scan count can be
// stopped before all scans are read.
void OnProgress(j_common_ptr cinfo) {
  if (cinfo->is_decompressor) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kMaxScans) OnError(cinfo);
  }
}

// created ensures jpeg_destroy_decompress runs only after jpeg_create_decompress succeeded,
// including after a jump out of DecodeInto.
struct JpegState {
  jpeg_decompress_struct cinfo{};
  ErrorManager err{};
  jpeg_progress_mgr progress{};
  Bytes cmykRow;
  bool created = false;
  ~JpegState() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

bool DecodeInto(JpegState& s, const uint8_t* bytes, size_t length, CKRVBitmap& out) {
  // setjmp returns 0 on the direct call and nonzero when OnError jumps back.
  if (setjmp(s.err.jump)) return false;
  jpeg_create_decompress(&s.cinfo);
  s.created = true;
  s.cinfo.mem->max_memory_to_use = 512L * 1024 * 1024;
  s.progress.progress_monitor = OnProgress;
  s.cinfo.progress = &s.progress;
  jpeg_mem_src(&s.cinfo, bytes, static_cast<unsigned long>(length));
  // The size check follows immediately after the header, so a refused size never reaches
  // jpeg_start_decompress or Create.
  if (jpeg_read_header(&s.cinfo, TRUE) != JPEG_HEADER_OK) return false;
  if (!SizeAllowed(s.cinfo.image_width, s.cinfo.image_height)) return false;

  const bool gray = s.cinfo.jpeg_color_space == JCS_GRAYSCALE;
  const bool cmyk = s.cinfo.jpeg_color_space == JCS_CMYK || s.cinfo.jpeg_color_space == JCS_YCCK;
  // JCS_EXT_BGRA writes B, G, R, A bytes straight into the Bgra32 rows; CMYK instead goes through
  // a scratch row.
  s.cinfo.out_color_space = gray ? JCS_GRAYSCALE : (cmyk ? JCS_CMYK : JCS_EXT_BGRA);
  jpeg_start_decompress(&s.cinfo);
  const int w = static_cast<int>(s.cinfo.output_width), h = static_cast<int>(s.cinfo.output_height);
  // Pixels are not zeroed, because the scanline loop writes every row or the whole picture fails.
  if (!out.Create(w, h, gray ? PixelFormat::Gray8 : PixelFormat::Bgra32, false)) return false;
  if (cmyk) s.cmykRow.assign(static_cast<size_t>(w) * 4, 0);
  // Files written by one well-known editor store CMYK inverted (it sets the Adobe marker).
  const bool inverted = s.cinfo.saw_Adobe_marker;
  while (s.cinfo.output_scanline < s.cinfo.output_height) {
    const int y = static_cast<int>(s.cinfo.output_scanline);
    JSAMPROW row = cmyk ? s.cmykRow.data() : out.Row(y);
    if (jpeg_read_scanlines(&s.cinfo, &row, 1) != 1) return false;
    if (cmyk) {
      uint8_t* dst = out.Row(y);
      const uint8_t* src = s.cmykRow.data();
      for (int x = 0; x < w; ++x, src += 4, dst += 4) {
        int c = src[0], m = src[1], yy = src[2], k = src[3];
        // Without the Adobe marker the samples count as ink amounts and are flipped, so 255 means
        // no ink; for example all four at 0 give white.
        if (!inverted) {
          c = 255 - c;
          m = 255 - m;
          yy = 255 - yy;
          k = 255 - k;
        }
        // Each channel is the inverted ink times the inverted black, divided by 255; for example
        // yy = 200 and k = 128 give 100. Yellow drives blue and cyan drives red.
        dst[0] = static_cast<uint8_t>(yy * k / 255);
        dst[1] = static_cast<uint8_t>(m * k / 255);
        dst[2] = static_cast<uint8_t>(c * k / 255);
        dst[3] = 0xFF;
      }
    }
  }
  // Reading the rest of the data up to the end marker can still raise a warning, which also fails
  // the picture through OnMessage.
  jpeg_finish_decompress(&s.cinfo);
  return true;
}

}  // namespace

bool DecodeJpeg(const uint8_t* bytes, size_t length, CKRVBitmap& out) {
  out.Release();
  if (bytes == nullptr || length < 3) return false;
  JpegState s;
  // The error manager must be installed before jpeg_create_decompress, because that call already
  // reports failures through cinfo.err.
  s.cinfo.err = jpeg_std_error(&s.err.pub);
  s.err.pub.error_exit = OnError;
  s.err.pub.emit_message = OnMessage;
  bool ok = false;
  try {
    ok = DecodeInto(s, bytes, length, out);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  // Release covers both a false return and a bad_alloc, so no half-decoded rows remain in out.
  if (!ok) out.Release();
  return ok;
}

}  // namespace krvimg
