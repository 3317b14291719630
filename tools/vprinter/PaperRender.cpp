// PaperRender.cpp — draws the virtual printer's paper with FreeType and writes it with libpng.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <map>
#include <memory>
#include <tuple>

#include "tools/vprinter/Paper.h"

namespace krv::vprinter {
namespace {

constexpr int kTopMargin = 8;
constexpr int kBottomMargin = 16;
constexpr int kCutHeight = 24;
constexpr int kMaxHeight = 100000;  // rows; longer rolls are cut off at the end

// Fonts tried, in order, for characters DejaVu Sans Mono lacks (Thai, Khmer, CJK and kana),
// relative to the parent of the font folder; scripts/setup.sh installs their packages.
const char* const kFallbackFonts[] = {
    "tlwg/TlwgTypo.ttf",      // fonts-tlwg-typo-ttf
    "khmeros/KhmerOS.ttf",    // fonts-khmeros
    "wqy/wqy-microhei.ttc",   // fonts-wqy-microhei
};

struct FontSet {
  FT_Library lib = nullptr;
  FT_Face regular = nullptr;
  FT_Face bold = nullptr;
  std::vector<FT_Face> fallbacks;
  ~FontSet() {
    for (FT_Face f : fallbacks) FT_Done_Face(f);
    if (bold && bold != regular) FT_Done_Face(bold);
    if (regular) FT_Done_Face(regular);
    if (lib) FT_Done_FreeType(lib);
  }
};

// A glyph drawn in a font's base cell (coverage 0..255, cellW x cellH).
using CellBitmap = std::vector<uint8_t>;

class GlyphCache {
 public:
  explicit GlyphCache(FontSet& fonts) : m_fonts(fonts) {}

  const CellBitmap& Get(char32_t cp, uint8_t font, bool bold, bool wide, bool subscript = false) {
    auto key = std::make_tuple(cp, font, bold, wide, subscript);
    auto it = m_cache.find(key);
    if (it != m_cache.end()) return it->second;
    return m_cache.emplace(key, Draw(cp, font, bold, wide, subscript)).first->second;
  }

 private:
  // A character no font has: an empty box, as printers show an undefined character.
  static void DrawBox(CellBitmap& cell, int cw, int ch) {
    const int x0 = 1, x1 = cw - 2, y0 = ch / 6, y1 = ch - ch / 6 - 1;
    for (int x = x0; x <= x1; ++x) cell[static_cast<size_t>(y0 * cw + x)] = cell[static_cast<size_t>(y1 * cw + x)] = 255;
    for (int y = y0; y <= y1; ++y) cell[static_cast<size_t>(y * cw + x0)] = cell[static_cast<size_t>(y * cw + x1)] = 255;
  }

  CellBitmap Draw(char32_t cp, uint8_t font, bool bold, bool wide, bool subscript) {
    int cw, ch;
    FontCell(font, cw, ch);
    if (wide) cw *= 2;
    CellBitmap cell(static_cast<size_t>(cw * ch), 0);
    FT_Face face = bold ? m_fonts.bold : m_fonts.regular;
    if (cp != U' ' && FT_Get_Char_Index(face, cp) == 0) {
      face = nullptr;
      for (FT_Face f : m_fonts.fallbacks)
        if (FT_Get_Char_Index(f, cp) != 0) {
          face = f;
          break;
        }
      if (!face || cp == 0xFFFD) {
        DrawBox(cell, cw, ch);
        return cell;
      }
    }
    // Sized by the monospace font's cell, so every script fills the cell alike.
    FT_Face ref = m_fonts.regular;
    double upem = ref->units_per_EM;
    double asc = ref->ascender / upem, desc = -ref->descender / upem;
    FT_UInt index = FT_Get_Char_Index(ref, 'M');
    double adv = 0.6;
    if (FT_Load_Glyph(ref, index, FT_LOAD_NO_SCALE) == 0) adv = ref->glyph->metrics.horiAdvance / upem;
    int em = static_cast<int>(std::min((wide ? cw / 2 : cw) / adv, ch / (asc + desc)));
    if (wide) em = std::min(cw, ch);
    // Khmer stacks marks above and subscripts below the letter: its letters are drawn smaller,
    // so that one em above the baseline and 0.6 em below it fit the cell.
    const bool khmer = cp >= 0x1780 && cp <= 0x17FF;
    if (khmer) {
      em = std::min(em, static_cast<int>(ch / 1.6));
      asc = 1.0;
      desc = 0.6;
    }
    if (em < 4) em = 4;
    const int baseline = static_cast<int>(asc * em + 0.5) + (ch - static_cast<int>((asc + desc) * em + 0.5)) / 2;
    // A subscript consonant: the letter at 0.6 of the size, its top just under the baseline.
    FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(subscript ? std::max(4, em * 3 / 5) : em));
    if (FT_Load_Char(face, cp, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) != 0) return cell;
    FT_GlyphSlot g = face->glyph;
    int advPx = static_cast<int>(g->advance.x >> 6);
    if (advPx == 0) advPx = cw;  // a combining mark: placed over the cell it belongs to
    int ox = (cw - advPx) / 2 + g->bitmap_left;
    int oy = baseline - g->bitmap_top;
    if (khmer && (g->advance.x == 0 || subscript)) {
      // Khmer marks are drawn against the end of the letter before them; here they are
      // centred on the cell they stack on.
      ox = (cw - static_cast<int>(g->bitmap.width)) / 2;
    }
    if (subscript) oy = baseline + 1;
    for (unsigned r = 0; r < g->bitmap.rows; ++r) {
      for (unsigned c = 0; c < g->bitmap.width; ++c) {
        int x = ox + static_cast<int>(c), y = oy + static_cast<int>(r);
        if (x < 0 || y < 0 || x >= cw || y >= ch) continue;
        uint8_t v = g->bitmap.buffer[r * static_cast<unsigned>(g->bitmap.pitch) + c];
        cell[static_cast<size_t>(y * cw + x)] = std::max(cell[static_cast<size_t>(y * cw + x)], v);
      }
    }
    return cell;
  }

  FontSet& m_fonts;
  std::map<std::tuple<char32_t, uint8_t, bool, bool, bool>, CellBitmap> m_cache;
};

// Canvas in ink (0 white paper, 255 black).
struct Canvas {
  int w, h;
  std::vector<uint8_t> ink;
  Canvas(int width, int height) : w(width), h(height), ink(static_cast<size_t>(width) * height, 0) {}
  void Put(int x, int y, uint8_t v) {
    if (x >= 0 && y >= 0 && x < w && y < h) ink[static_cast<size_t>(y) * w + x] = v;
  }
  uint8_t At(int x, int y) const { return ink[static_cast<size_t>(y) * w + x]; }
};

int LineHeight(const PaperItem& it) {
  int h = 0;
  for (const auto& g : it.glyphs) {
    int cw, ch;
    FontCell(g.style.font, cw, ch);
    h = std::max(h, ch * g.style.heightMul);
  }
  return std::max(h, it.spacing);
}

int GlyphsHeight(const PaperItem& it) {
  int h = 0;
  for (const auto& g : it.glyphs) {
    int cw, ch;
    FontCell(g.style.font, cw, ch);
    h = std::max(h, ch * g.style.heightMul);
  }
  return h;
}

void DrawLine(Canvas& page, int top, const PaperItem& it, GlyphCache& cache, int width) {
  int lineH = LineHeight(it);
  Canvas line(width, lineH);
  int glyphsH = GlyphsHeight(it);
  int contentW = 0;
  for (const auto& g : it.glyphs) {
    int cw, ch;
    FontCell(g.style.font, cw, ch);
    if (g.wide) cw *= 2;
    contentW = std::max(contentW, g.x + (cw + g.style.charSpacing) * g.style.widthMul);
  }
  int usable = width - it.leftMargin;
  if (it.areaWidth) usable = std::min(usable, it.areaWidth);
  int origin = it.leftMargin;
  if (it.align == 1) origin += std::max(0, (usable - contentW) / 2);
  if (it.align == 2) origin += std::max(0, usable - contentW);
  for (const auto& g : it.glyphs) {
    int cw, ch;
    FontCell(g.style.font, cw, ch);
    if (g.wide) cw *= 2;
    int wm = g.style.widthMul, hm = g.style.heightMul;
    int cellW = (cw + g.style.charSpacing) * wm, cellH = ch * hm;
    int x0 = origin + g.x, y0 = glyphsH - cellH;
    const CellBitmap& bmp = cache.Get(g.cp, g.style.font, g.style.bold, g.wide, g.subscript);
    for (int y = 0; y < cellH; ++y) {
      for (int x = 0; x < cellW; ++x) {
        int bx = x / wm, by = y / hm;
        if (g.style.rotate90) {
          // A quarter turn clockwise, squeezed into the cell: the glyph's left edge on top.
          const int rx = bx * ch / std::max(cw, 1), ry = by * cw / std::max(ch, 1);
          bx = ry;
          by = ch - 1 - rx;
        }
        uint8_t v = bx >= 0 && bx < cw && by >= 0 && by < ch ? bmp[static_cast<size_t>(by * cw + bx)] : 0;
        if (g.combining) {
          // Over the letter's cell: only the mark's own ink.
          if (v) line.Put(x0 + x, y0 + y, g.style.reverse ? 0 : v);
          continue;
        }
        if (g.style.underline && y >= cellH - g.style.underline * hm) v = 255;
        if (g.style.reverse) v = static_cast<uint8_t>(255 - v);
        line.Put(x0 + x, y0 + y, v);
      }
    }
  }
  for (int y = 0; y < lineH; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t v = it.upsideDown ? line.At(width - 1 - x, lineH - 1 - y) : line.At(x, y);
      if (v) page.Put(x, top + y, v);
    }
  }
}

void DrawCut(Canvas& page, int top, bool partial) {
  int y = top + kCutHeight / 2;
  for (int x = 0; x < page.w; ++x) {
    bool dash = (x % 14) < 8;
    bool gap = partial && x > page.w / 2 - 12 && x < page.w / 2 + 12;  // the uncut bridge
    if (dash && !gap) page.Put(x, y, 200);
  }
}

void DrawImage(Canvas& page, int top, const PaperItem& it, int left = 0) {
  int origin = left;
  if (it.align == 1) origin = std::max(0, (page.w - it.width) / 2);
  if (it.align == 2) origin = std::max(0, page.w - it.width);
  for (int y = 0; y < it.height; ++y)
    for (int x = 0; x < it.width; ++x)
      if (uint8_t v = it.pixels[static_cast<size_t>(y) * it.width + x]) page.Put(origin + x, top + y, v);
}

// A page: its items laid out in the page's own frame, then turned by its direction. Blank rows
// after the last ink are left out (and before the first for the directions that start at the
// bottom), so that a tall page area does not print as blank paper.
Canvas DrawPage(const PaperItem& page, GlyphCache& cache) {
  const int lw = std::clamp(page.width, 1, 4096), lh = std::clamp(page.height, 1, 8192);
  Canvas logical(lw, lh);
  int y = 0;
  for (const auto& item : page.children) {
    // The printer keeps an alignment set on a page for standard mode; on the page it has no
    // effect.
    PaperItem it = item;
    it.align = 0;
    switch (it.kind) {
      case PaperItem::Kind::Line:
        if (it.pageY >= 0) y = it.pageY;
        if (y < lh) DrawLine(logical, y, it, cache, lw);
        y += LineHeight(it);
        break;
      case PaperItem::Kind::Feed: y += it.dots; break;
      case PaperItem::Kind::Image: {
        if (it.pageY >= 0) y = it.pageY;
        if (y < lh) DrawImage(logical, y, it, it.pageX);
        y += it.height;
        break;
      }
      default: break;
    }
  }
  const bool sideways = page.direction == 1 || page.direction == 3;
  const int aw = sideways ? lh : lw, ah = sideways ? lw : lh;  // the print area on the paper
  // The origin keeps the drawn page within the bounds of the area itself.
  const int ox = std::clamp(page.originX, 0, std::max(0, 4096 - aw));
  const int oy = std::clamp(page.originY, 0, std::max(0, 8192 - ah));
  const int pw = ox + aw, ph = oy + ah;
  Canvas turned(pw, ph);
  for (int ly = 0; ly < lh; ++ly) {
    for (int lx = 0; lx < lw; ++lx) {
      const uint8_t v = logical.At(lx, ly);
      if (!v) continue;
      switch (page.direction) {
        case 1: turned.Put(ox + ly, oy + ah - 1 - lx, v); break;
        case 2: turned.Put(ox + aw - 1 - lx, oy + ah - 1 - ly, v); break;
        case 3: turned.Put(ox + aw - 1 - ly, oy + lx, v); break;
        default: turned.Put(ox + lx, oy + ly, v); break;
      }
    }
  }
  auto rowBlank = [&](int r) {
    for (int x = 0; x < pw; ++x)
      if (turned.At(x, r)) return false;
    return true;
  };
  int first = 0, last = ph - 1;
  if (page.direction == 1 || page.direction == 2)
    while (first < last && rowBlank(first)) ++first;
  while (last > first && rowBlank(last)) --last;
  Canvas out(pw, last - first + 1);
  std::copy(turned.ink.begin() + static_cast<long>(first) * pw, turned.ink.begin() + static_cast<long>(last + 1) * pw,
            out.ink.begin());
  return out;
}

struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  FILE* file = nullptr;
  ~PngWriter() {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    if (file) std::fclose(file);
  }
};

bool WritePng(const Canvas& page, const std::string& path, std::string* error) {
  PngWriter w;
  w.file = std::fopen(path.c_str(), "wb");
  if (!w.file) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (w.png) w.info = png_create_info_struct(w.png);
  if (!w.png || !w.info) {
    if (error) *error = "libpng initialisation failed";
    return false;
  }
  std::vector<uint8_t> row(static_cast<size_t>(page.w));
  if (setjmp(png_jmpbuf(w.png))) {
    if (error) *error = "libpng failed writing " + path;
    return false;
  }
  png_init_io(w.png, w.file);
  png_set_IHDR(w.png, w.info, static_cast<png_uint_32>(page.w), static_cast<png_uint_32>(page.h), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(w.png, w.info);
  for (int y = 0; y < page.h; ++y) {
    for (int x = 0; x < page.w; ++x) row[static_cast<size_t>(x)] = static_cast<uint8_t>(255 - page.At(x, y));
    png_write_row(w.png, row.data());
  }
  png_write_end(w.png, w.info);
  return true;
}

}  // namespace

bool RenderPaperPng(const std::vector<PaperItem>& items, uint32_t widthDots, const std::string& fontDir,
                    const std::string& path, std::string* error) {
  FontSet fonts;
  if (FT_Init_FreeType(&fonts.lib) != 0) {
    if (error) *error = "FreeType initialisation failed";
    return false;
  }
  std::string regular = fontDir + "/DejaVuSansMono.ttf";
  std::string bold = fontDir + "/DejaVuSansMono-Bold.ttf";
  if (FT_New_Face(fonts.lib, regular.c_str(), 0, &fonts.regular) != 0) {
    if (error) *error = "cannot load the font " + regular + " (package fonts-dejavu-core)";
    return false;
  }
  if (FT_New_Face(fonts.lib, bold.c_str(), 0, &fonts.bold) != 0) fonts.bold = fonts.regular;
  const std::string fontsRoot = fontDir.substr(0, fontDir.find_last_of('/') == std::string::npos ? 0 : fontDir.find_last_of('/'));
  for (const char* name : kFallbackFonts) {
    FT_Face f = nullptr;
    if (FT_New_Face(fonts.lib, (fontsRoot + "/" + name).c_str(), 0, &f) == 0) fonts.fallbacks.push_back(f);
  }

  int width = static_cast<int>(widthDots ? widthDots : 576);
  int height = kTopMargin + kBottomMargin;
  for (const auto& it : items) {
    switch (it.kind) {
      case PaperItem::Kind::Line: height += LineHeight(it); break;
      case PaperItem::Kind::Feed: height += it.dots; break;
      case PaperItem::Kind::Cut: height += kCutHeight; break;
      case PaperItem::Kind::Image: height += it.height; break;
      case PaperItem::Kind::Page: break;  // counted once drawn
    }
  }
  GlyphCache cache(fonts);
  std::vector<Canvas> pages;
  for (const auto& it : items) {
    if (it.kind != PaperItem::Kind::Page) continue;
    pages.push_back(DrawPage(it, cache));
    height += pages.back().h;
  }
  height = std::min(height, kMaxHeight);
  Canvas page(width, height);
  size_t nextPage = 0;
  int y = kTopMargin;
  for (const auto& it : items) {
    if (y >= height) break;
    switch (it.kind) {
      case PaperItem::Kind::Line:
        DrawLine(page, y, it, cache, width);
        y += LineHeight(it);
        break;
      case PaperItem::Kind::Feed: y += it.dots; break;
      case PaperItem::Kind::Cut:
        DrawCut(page, y, it.partial);
        y += kCutHeight;
        break;
      case PaperItem::Kind::Image:
        DrawImage(page, y, it);
        y += it.height;
        break;
      case PaperItem::Kind::Page: {
        const Canvas& drawn = pages[nextPage++];
        for (int py = 0; py < drawn.h; ++py)
          for (int px = 0; px < drawn.w; ++px)
            if (uint8_t v = drawn.At(px, py)) page.Put(px, y + py, v);
        y += drawn.h;
        break;
      }
    }
  }
  return WritePng(page, path, error);
}

}  // namespace krv::vprinter
