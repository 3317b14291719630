// PaperInk.h — the ink of the virtual printer's paper picture, for tests that check where and
// how something was printed: the picture rendered to a PNG file, read back with libpng, and
// reduced to its dark dots (cropped to their bounding box) or to that box alone.
#pragma once

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/vprinter/VirtualPrinter.h"

namespace krvtest {

// Grey values of the paper picture, one byte per dot (0 black, 255 white).
struct PaperPixels {
  int w = 0, h = 0;
  std::vector<uint8_t> px;
  bool Dark(int x, int y) const { return px[static_cast<size_t>(y) * w + x] < 128; }
};

// Renders the paper into a file in dir (removed again) and reads it; empty when that fails
// (error tells why).
inline PaperPixels ReadPaper(const krv::vprinter::VirtualPrinter& vp, const std::string& dir, std::string* error) {
  PaperPixels paper;
  const std::string path = dir + "/paper_" + std::to_string(::getpid()) + ".png";
  if (!vp.RenderPng(path, error)) return paper;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str())) {
    image.format = PNG_FORMAT_GRAY;
    paper.px.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, paper.px.data(), 0, nullptr)) {
      paper.w = static_cast<int>(image.width);
      paper.h = static_cast<int>(image.height);
    } else {
      paper.px.clear();
      if (error) *error = "unreadable picture " + path;
    }
  } else if (error) {
    *error = "unreadable picture " + path;
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return paper;
}

// The bounding box of the dark dots (x0 < 0: none).
struct InkBox {
  int x0 = -1, y0 = -1, x1 = -1, y1 = -1;
  int Width() const { return x1 - x0 + 1; }
  int Height() const { return y1 - y0 + 1; }
};

inline InkBox BoxOf(const PaperPixels& paper) {
  InkBox box;
  for (int y = 0; y < paper.h; ++y)
    for (int x = 0; x < paper.w; ++x)
      if (paper.Dark(x, y)) {
        if (box.x0 < 0 || x < box.x0) box.x0 = x;
        if (box.y0 < 0) box.y0 = y;
        box.x1 = std::max(box.x1, x);
        box.y1 = y;
      }
  return box;
}

// The dark dots cropped to their bounding box (1 dark, 0 light).
struct Ink {
  int w = 0, h = 0;
  std::vector<uint8_t> px;
  uint8_t At(int x, int y) const { return px[static_cast<size_t>(y) * w + x]; }
  bool operator==(const Ink&) const = default;
};

inline Ink InkOf(const PaperPixels& paper) {
  const InkBox box = BoxOf(paper);
  Ink ink;
  if (box.x0 < 0) return ink;
  ink.w = box.Width();
  ink.h = box.Height();
  for (int y = box.y0; y <= box.y1; ++y)
    for (int x = box.x0; x <= box.x1; ++x) ink.px.push_back(paper.Dark(x, y) ? 1 : 0);
  return ink;
}

// The ink turned by quarterTurns clockwise.
inline Ink Turned(const Ink& in, int quarterTurns) {
  Ink out = in;
  for (int t = 0; t < quarterTurns; ++t) {
    Ink r;
    r.w = out.h;
    r.h = out.w;
    r.px.assign(out.px.size(), 0);
    for (int y = 0; y < out.h; ++y)
      for (int x = 0; x < out.w; ++x) r.px[static_cast<size_t>(x) * r.w + (r.w - 1 - y)] = out.At(x, y);
    out = r;
  }
  return out;
}

}  // namespace krvtest
