// DisplayRender.cpp — the screen as a PNG picture (libpng's simplified writer).
//
// Layout, in dots scaled by kScale: the character cells (6 x 8 dots each: a 5 x 7 shape and a
// gap; user-defined glyphs replace the built-in shape of their code; bytes without a shape,
// such as 7F, are blank; reverse cells are inverted; the shown cursor underlines its cell), the
// MaximumX x MaximumY dot layer below them, and a row of the 20 descriptor lamps at the bottom.
// Brightness 0..4 sets how bright lit dots are.
#include <png.h>

#include <algorithm>
#include <vector>

#include "tools/vdisplay/DisplayRender.h"
#include "tools/vdisplay/Font5x7.h"

namespace krv::vdisplay {
namespace {

constexpr int kScale = 3;
constexpr int kMargin = 4;   // dots around and between the panels
constexpr uint8_t kBack = 16, kUnlit = 40;

struct Canvas {
  int w, h;
  std::vector<uint8_t> px;
  void Dot(int x, int y, uint8_t v) {  // one display dot = kScale x kScale pixels
    for (int dy = 0; dy < kScale; ++dy)
      for (int dx = 0; dx < kScale; ++dx) {
        int px_ = x * kScale + dx, py = y * kScale + dy;
        if (px_ >= 0 && px_ < w && py >= 0 && py < h) px[static_cast<size_t>(py * w + px_)] = v;
      }
  }
};

}  // namespace

bool RenderScreenPng(const DisplayScreen& s, const std::string& path, std::string* error) {
  const int rows = s.Rows(), cols = s.Columns();
  const int widthDots = std::max(cols * 6, s.DotsX()) + 2 * kMargin;
  const int lampsY = kMargin + rows * 8 + kMargin + s.DotsY() + kMargin;
  const int heightDots = lampsY + 4 + kMargin;
  Canvas c{widthDots * kScale, heightDots * kScale, {}};
  c.px.assign(static_cast<size_t>(c.w) * static_cast<size_t>(c.h), kBack);
  const uint8_t lit = static_cast<uint8_t>(kUnlit + 20 + s.Brightness() * 48);

  for (int r = 0; r < rows; ++r)
    for (int col = 0; col < cols; ++col) {
      const Cell& cell = s.At(r, col);
      uint8_t shape[6] = {0, 0, 0, 0, 0, 0};
      if (const std::vector<uint8_t>* g = s.Glyph(cell.ch)) {
        for (size_t i = 0; i < std::min<size_t>(g->size(), 6); ++i) {
          uint8_t b = (*g)[i], v = 0;  // glyph columns: bit 6 top row .. bit 0 row 7
          for (int bit = 0; bit < 7; ++bit)
            if (b & (0x40 >> bit)) v = static_cast<uint8_t>(v | (1 << bit));
          shape[i] = v;
        }
      } else if (cell.ch >= 0x20 && cell.ch <= 0x7E) {
        std::copy(kFont5x7[cell.ch - 0x20], kFont5x7[cell.ch - 0x20] + 5, shape);
      }
      const int x0 = kMargin + col * 6, y0 = kMargin + r * 8;
      for (int x = 0; x < 6; ++x)
        for (int y = 0; y < 8; ++y) {
          bool on = y < 7 && (shape[x] >> y) & 1;
          if (cell.reverse) on = !on;
          if (s.CursorShown() && r == s.CursorRow() && col == s.CursorColumn() && y == 7 && x < 5) on = true;
          c.Dot(x0 + x, y0 + y, on ? lit : kUnlit);
        }
    }
  const int dotsTop = kMargin + rows * 8 + kMargin;
  for (int y = 0; y < s.DotsY(); ++y)
    for (int x = 0; x < s.DotsX(); ++x) c.Dot(kMargin + x, dotsTop + y, s.Dot(x, y) ? lit : kUnlit);
  for (int n = 1; n <= kLamps; ++n)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) c.Dot(kMargin + (n - 1) * 6 + x, lampsY + y, s.Lamp(n) ? lit : kUnlit);

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(c.w);
  image.height = static_cast<png_uint_32>(c.h);
  image.format = PNG_FORMAT_GRAY;
  if (!png_image_write_to_file(&image, path.c_str(), 0, c.px.data(), 0, nullptr)) {
    if (error) *error = "cannot write " + path + ": " + image.message;
    return false;
  }
  return true;
}

}  // namespace krv::vdisplay
