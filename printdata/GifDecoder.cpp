// GifDecoder.cpp — GIF pictures through giflib: the first frame on the logical screen, its
// transparent index (graphics control extension) as alpha.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "printdata/ImageDecoder.h"
#include "printdata/ImageDecoderPriv.h"

namespace krvimg {

namespace {

// Read cursor over the caller's buffer; pos never passes length.
struct MemoryReader {
  const uint8_t* data;
  size_t length;
  size_t pos;
};

// giflib's input callback: copies up to n bytes, fewer at the end of the data and 0 once it is
// used up.
int ReadFromMemory(GifFileType* gif, GifByteType* out, int n) {
  auto* r = static_cast<MemoryReader*>(gif->UserData);
  if (n < 0) return 0;
  const size_t take = std::min(static_cast<size_t>(n), r->length - r->pos);
  std::memcpy(out, r->data + r->pos, take);
  r->pos += take;
  return static_cast<int>(take);
}

// Closes the giflib handle on every way out of DecodeGif, an exception included.
struct GifCloser {
  GifFileType* gif = nullptr;
  ~GifCloser() {
    int err = 0;
    if (gif) DGifCloseFile(gif, &err);
  }
};

// Walks the records up to the first image descriptor, keeping the transparent index from a
// graphics control extension seen before it, and decodes only that frame.
bool DecodeFirstFrame(GifFileType* gif, CKRVBitmap& out) {
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return false;
    if (type == TERMINATE_RECORD_TYPE) return false;  // no frame at all
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return false;
      // ext[0] is the block length; a graphics control block needs 4 bytes.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // The remaining sub-blocks must be read before the next record type.
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return false;
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;

    if (DGifGetImageDesc(gif) == GIF_ERROR) return false;
    const GifImageDesc& d = gif->Image;
    if (!SizeAllowed(d.Width, d.Height) || d.Left < 0 || d.Top < 0) return false;
    // The frame's own colour map wins over the global one.
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (map == nullptr) return false;
    // The canvas is the logical screen when the frame lies inside it, else the frame itself.
    int cw = gif->SWidth, ch = gif->SHeight, left = d.Left, top = d.Top;
    // Example: screen 100x50, frame 80x40 at left 30: 30 + 80 > 100, so the canvas becomes 80x40
    // at 0,0.
    if (!SizeAllowed(cw, ch) || static_cast<int64_t>(left) + d.Width > cw ||
        static_cast<int64_t>(top) + d.Height > ch) {
      cw = d.Width;
      ch = d.Height;
      left = top = 0;
    }
    const bool covers = cw == d.Width && ch == d.Height;
    const bool alpha = transparent >= 0 || !covers;
    if (!out.Create(cw, ch, PixelFormat::Bgra32, alpha)) return false;
    if (!covers) {
      // Outside the first frame nothing is drawn yet: transparent.
      std::fill(out.Pixels().begin(), out.Pixels().end(), 0xFF);
      for (int y = 0; y < ch; ++y) {
        uint8_t* p = out.Row(y);
        for (int x = 0; x < cw; ++x) p[x * 4 + 3] = 0;
      }
    }
    std::vector<GifPixelType> line(d.Width);
    // Interlaced rows come in four passes: 0,8,16…; 4,12…; 2,6,10…; 1,3,5…; DGifGetLine returns
    // them in file order.
    static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    const int passes = d.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const int start = d.Interlace ? kStart[pass] : 0, step = d.Interlace ? kStep[pass] : 1;
      for (int y = start; y < d.Height; y += step) {
        if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) return false;
        uint8_t* p = out.Row(top + y) + static_cast<size_t>(left) * 4;
        for (int x = 0; x < d.Width; ++x, p += 4) {
          const int i = line[x];
          // A transparent pixel is written as white with alpha 0.
          if (i == transparent) {
            p[0] = p[1] = p[2] = 0xFF;
            p[3] = 0;
            continue;
          }
          if (i < map->ColorCount) {
            p[0] = map->Colors[i].Blue;
            p[1] = map->Colors[i].Green;
            p[2] = map->Colors[i].Red;
          } else {
            p[0] = p[1] = p[2] = 0;  // index outside the colour map
          }
          p[3] = 0xFF;
        }
      }
    }
    return true;
  }
}

}  // namespace

bool DecodeGif(const uint8_t* bytes, size_t length, CKRVBitmap& out) {
  out.Release();
  // 13 bytes are the 6-byte signature plus the 7-byte logical screen descriptor.
  if (bytes == nullptr || length < 13) return false;
  MemoryReader reader{bytes, length, 0};
  int err = 0;
  GifCloser c;
  c.gif = DGifOpen(&reader, ReadFromMemory, &err);
  if (c.gif == nullptr) return false;
  bool ok = false;
  // A std::bad_alloc thrown while decoding counts as a failure.
  try {
    ok = DecodeFirstFrame(c.gif, out);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) {
    // Any partly filled bitmap is released on failure.
    out.Release();
    return false;
  }
  KeepAlphaOnlyIfUsed(out);
  return true;
}

}  // namespace krvimg
