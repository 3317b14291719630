// PictureDecoder.cpp — decoding and drawing of the picture commands.
#include "tools/vprinter/PictureDecoder.h"

#include <lzma.h>

#include <algorithm>
#include <cstring>

namespace krv::vprinter {

namespace {

inline uint32_t U16(const std::vector<uint8_t>& b, size_t at) { return b[at] | (b[at + 1] << 8); }

// A picture of w × h dots in planes, zeroed; false when the size is out of bounds.
bool Make(DecodedPicture& p, const char* command, uint64_t w, uint64_t h, int planes) {
  if (w == 0 || h == 0 || w > 0xFFFFu * 8 || h > 0xFFFFFFu || w * h > CPictureDecoder::kMaxDots) return false;
  p = DecodedPicture{};
  p.command = command;
  p.width = static_cast<int>(w);
  p.height = static_cast<int>(h);
  p.planes = planes;
  p.bytesPerRow = static_cast<int>((w + 7) / 8);
  p.bits.assign(static_cast<size_t>(p.bytesPerRow) * p.height * planes, 0);
  return true;
}

// Run-length code of the compressed bands: 00 and FF are followed by a count (1..255), other
// bytes stand for themselves. The output must fill out exactly.
bool RunLengthDecode(const uint8_t* src, size_t n, uint8_t* out, size_t outLen) {
  size_t o = 0;
  for (size_t i = 0; i < n;) {
    const uint8_t c = src[i++];
    if (c != 0x00 && c != 0xFF) {
      if (o >= outLen) return false;
      out[o++] = c;
      continue;
    }
    if (i >= n) return false;
    const uint8_t count = src[i++];
    if (count == 0 || count > outLen - o) return false;
    std::memset(out + o, c, count);
    o += count;
  }
  return o == outLen;
}

bool LzmaAloneDecode(const uint8_t* p, size_t n, std::vector<uint8_t>& out) {
  if (n < 13) return false;
  uint64_t size = 0;
  for (int i = 0; i < 8; ++i) size |= static_cast<uint64_t>(p[5 + i]) << (8 * i);
  const bool known = size != UINT64_MAX;
  if (known && size > CPictureDecoder::kMaxUnpacked) return false;
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&s, 64u << 20) != LZMA_OK) return false;
  out.assign(known ? size : CPictureDecoder::kMaxUnpacked, 0);
  s.next_in = p;
  s.avail_in = n;
  s.next_out = out.data();
  s.avail_out = out.size();
  lzma_ret r = LZMA_OK;
  while (r == LZMA_OK && s.avail_out > 0 && s.avail_in > 0) r = lzma_code(&s, LZMA_FINISH);
  if (r == LZMA_OK && s.avail_out > 0) r = lzma_code(&s, LZMA_FINISH);
  const size_t produced = out.size() - s.avail_out;
  lzma_end(&s);
  if (known ? produced != size : r != LZMA_STREAM_END) return false;
  if (r != LZMA_OK && r != LZMA_STREAM_END) return false;
  out.resize(produced);
  return true;
}

}  // namespace

bool CPictureDecoder::IsPictureCommand(Op op) {
  switch (op) {
    case Op::RasterImage: case Op::Graphics: case Op::NvGraphicsDefine: case Op::DownloadImageDefine:
    case Op::CompressedRaster: case Op::LzmaImage: case Op::BitImage:
      return true;
    default:
      return false;
  }
}

bool CPictureDecoder::Bad(const char*) {
  ++m_malformed;
  return true;
}

void CPictureDecoder::Keep(DecodedPicture p) {
  // The oldest go first when the count or the bytes kept would pass their limits.
  size_t drop = 0, dropped = 0;
  while (drop < m_pictures.size() &&
         (m_pictures.size() - drop >= kMaxKept || m_keptBytes - dropped + p.bits.size() > kMaxKeptBytes)) {
    dropped += m_pictures[drop].bits.size();
    ++drop;
  }
  m_pictures.erase(m_pictures.begin(), m_pictures.begin() + static_cast<long>(drop));
  m_keptBytes -= dropped;
  m_keptBytes += p.bits.size();
  m_pictures.push_back(std::move(p));
}

void CPictureDecoder::Clear() {
  m_pictures.clear();
  m_keptBytes = 0;
  m_graphics.clear();
  m_greyPlanes.clear();
  m_columnsPending = false;
  m_malformed = 0;
}

void CPictureDecoder::Draw(const DecodedPicture& p, CPaper& paper, bool grey16) const {
  // The paper is as wide as the print head: dots beyond it are not drawn.
  const int w = std::min<int>(p.width, static_cast<int>(paper.WidthDots()));
  const int h = std::min(p.height, 0xFFFF);
  if (w <= 0 || h <= 0) return;
  std::vector<uint8_t> px(static_cast<size_t>(w) * h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t m = static_cast<uint8_t>(0x80 >> (x & 7));
      uint8_t v = 0;
      if (grey16) {
        int level = 0;
        for (int j = 0; j < 4 && j < p.planes; ++j)
          if (p.Row(j, y)[x >> 3] & m) level |= 8 >> j;
        v = static_cast<uint8_t>(level * 17);
      } else if (p.Row(0, y)[x >> 3] & m) {
        v = 255;
      } else if (p.planes > 1 && (p.Row(1, y)[x >> 3] & m)) {
        v = 128;  // second colour
      }
      px[static_cast<size_t>(y) * w + x] = v;
    }
  paper.Image(w, h, std::move(px));
}

void CPictureDecoder::FlushColumns(CPaper& paper) {
  if (!m_columnsPending) return;
  m_columnsPending = false;
  Draw(m_columns, paper, false);
  Keep(std::move(m_columns));
  m_columns = DecodedPicture{};
}

void CPictureDecoder::BeforeCommand(const Command& c, CPaper& paper) {
  if (c.op == Op::PrintColor) m_printColour = (c.n[0] & 1);
  if (m_columnsPending && c.op != Op::BitImage && c.op != Op::CarriageReturn && c.op != Op::PrintColor) {
    if (c.op == Op::FeedDots) m_feedCredit = m_columns.height;
    FlushColumns(paper);
  } else if (c.op != Op::FeedDots) {
    m_feedCredit = 0;
  }
}

void CPictureDecoder::PreloadNv(uint8_t k1, uint8_t k2, int width, int height) {
  DecodedPicture p;
  if (!Make(p, "GS 8 L", std::max(width, 8), std::max(height, 1), 1)) return;
  p.key1 = k1;
  p.key2 = k2;
  m_nv[{k1, k2}] = std::move(p);
}

void CPictureDecoder::RemoveNv(uint8_t k1, uint8_t k2) { m_nv.erase({k1, k2}); }

bool CPictureDecoder::Handle(const Command& c, const std::vector<uint8_t>& b, CPaper& paper,
                             std::set<std::pair<uint8_t, uint8_t>>& nvKeys) {
  switch (c.op) {
    case Op::RasterImage: {
      // 1D 76 30 m xL xH yL yH data
      const uint64_t x = c.n[1], y = c.n[2];
      DecodedPicture p;
      if (b.size() < 8 + x * y || !Make(p, "GS v 0", x * 8, y, 1)) return Bad("GS v 0");
      std::copy(b.begin() + 8, b.begin() + 8 + static_cast<long>(x * y), p.bits.begin());
      Draw(p, paper, false);
      Keep(std::move(p));
      return true;
    }
    case Op::Graphics: {
      if (b.size() < 7) return false;
      const uint8_t fn = b[6];
      if (fn == 0x70) {
        // 30 70 a bx by c xL xH yL yH data: one colour plane into the graphics buffer.
        if (b.size() < 15) return Bad("GS ( L 70");
        const uint64_t x = U16(b, 11), y = U16(b, 13);
        const int colour = b[10];
        DecodedPicture p;
        if (!Make(p, "GS ( L", x, y, 1) || b.size() - 15 < p.bits.size()) return Bad("GS ( L 70");
        std::copy(b.begin() + 15, b.begin() + 15 + static_cast<long>(p.bits.size()), p.bits.begin());
        m_graphics[colour] = std::move(p);
        return true;
      }
      if (fn == 0x32) {
        // Print the buffer: colour '1' first, '2' second.
        if (m_graphics.empty()) return true;
        int w = 0, h = 0;
        for (const auto& g : m_graphics) {
          w = std::max(w, g.second.width);
          h = std::max(h, g.second.height);
        }
        DecodedPicture p;
        if (!Make(p, "GS ( L", w, h, static_cast<int>(m_graphics.size()))) {
          m_graphics.clear();
          return Bad("GS ( L 32");
        }
        int plane = 0;
        for (const auto& g : m_graphics) {
          for (int y = 0; y < g.second.height; ++y)
            std::copy(g.second.Row(0, y), g.second.Row(0, y) + g.second.bytesPerRow,
                      p.bits.begin() + (static_cast<long>(plane) * h + y) * p.bytesPerRow);
          ++plane;
        }
        m_graphics.clear();
        Draw(p, paper, false);
        Keep(std::move(p));
        return true;
      }
      if (fn == 0x45 && b.size() >= 9) {
        const auto it = m_nv.find({b[7], b[8]});
        if (it == m_nv.end()) {
          char text[48];
          std::snprintf(text, sizeof text, "[NV graphics %02X %02X not stored]", b[7], b[8]);
          paper.Placeholder(text);
        } else {
          Draw(it->second, paper, false);
        }
        return true;
      }
      if (fn == 0x42 && b.size() >= 9) {
        m_nv.erase({b[7], b[8]});
        nvKeys.erase({b[7], b[8]});
        return true;
      }
      if (fn == 0x41) {
        m_nv.clear();
        nvKeys.clear();
        return true;
      }
      return false;  // key list and other functions: the engine
    }
    case Op::CompressedRaster: {
      // 08 43 52 c 00 00 00 00 wL wH hL hH run-length data
      if (b.size() < 12) return Bad("08 C R");
      const int plane = b[3];
      const uint64_t w = U16(b, 8), h = U16(b, 10);
      DecodedPicture p;
      const bool grey = plane >= 4 && plane <= 7;
      if (!Make(p, grey ? "08 C R grey" : "08 C R", w, h, 1) ||
          !RunLengthDecode(b.data() + 12, b.size() - 12, p.bits.data(), p.bits.size()))
        return Bad("08 C R");
      if (!grey) {
        Draw(p, paper, false);
        Keep(std::move(p));
        return true;
      }
      m_greyPlanes[plane - 4] = std::move(p);
      if (plane != 7) return true;
      // The fourth plane completes the band.
      DecodedPicture band;
      if (m_greyPlanes.size() != 4 || !Make(band, "08 C R grey", w, h, 4)) {
        m_greyPlanes.clear();
        return Bad("08 C R grey");
      }
      for (auto& g : m_greyPlanes) {
        if (g.second.width != band.width || g.second.height != band.height) {
          m_greyPlanes.clear();
          return Bad("08 C R grey");
        }
        std::copy(g.second.bits.begin(), g.second.bits.end(),
                  band.bits.begin() + static_cast<long>(g.first) * static_cast<long>(g.second.bits.size()));
      }
      m_greyPlanes.clear();
      Draw(band, paper, true);
      Keep(std::move(band));
      return true;
    }
    case Op::LzmaImage: {
      // 08 43 4C 00 00 s0 s1 s2, then an LZMA-Alone block holding a GS v 0 command.
      std::vector<uint8_t> inner;
      if (b.size() < 8 || !LzmaAloneDecode(b.data() + 8, b.size() - 8, inner)) return Bad("08 C L");
      if (inner.size() < 8 || inner[0] != 0x1D || inner[1] != 0x76 || inner[2] != 0x30) return Bad("08 C L");
      const uint64_t x = U16(inner, 4), y = U16(inner, 6);
      DecodedPicture p;
      if (inner.size() != 8 + x * y || !Make(p, "08 C L", x * 8, y, 1)) return Bad("08 C L");
      std::copy(inner.begin() + 8, inner.end(), p.bits.begin());
      Draw(p, paper, false);
      Keep(std::move(p));
      return true;
    }
    case Op::BitImage: {
      // 1B 2A m nL nH: 8-dot (m 0, 1) or 24-dot (m 32, 33) columns; ESC r picks the colour.
      const uint32_t m = c.n[0], n = c.n[1];
      const int rows = (m == 32 || m == 33) ? 24 : 8;
      const size_t perColumn = static_cast<size_t>(rows / 8);
      if (n == 0 || b.size() < 5 + n * perColumn) return Bad("ESC *");
      if (m_columnsPending && (m_columns.height != rows || m_columns.width < static_cast<int>(n))) {
        // A wider or taller line: start it over on a larger canvas.
        DecodedPicture wider;
        if (!Make(wider, "ESC *", std::max<int>(n, m_columns.width), rows, 2)) return Bad("ESC *");
        if (m_columns.height == rows)
          for (int pl = 0; pl < 2; ++pl)
            for (int y = 0; y < rows; ++y)
              std::copy(m_columns.Row(pl, y), m_columns.Row(pl, y) + m_columns.bytesPerRow,
                        wider.bits.begin() + (static_cast<long>(pl) * rows + y) * wider.bytesPerRow);
        else
          FlushColumns(paper);
        m_columns = std::move(wider);
      } else if (!m_columnsPending && !Make(m_columns, "ESC *", n, rows, 2)) {
        return Bad("ESC *");
      }
      m_columnsPending = true;
      const int plane = m_printColour;
      for (uint32_t col = 0; col < n; ++col)
        for (int r = 0; r < rows; ++r) {
          const uint8_t byte = b[5 + col * perColumn + r / 8];
          if (byte & (0x80 >> (r & 7)))
            m_columns.bits[(static_cast<size_t>(plane) * rows + r) * m_columns.bytesPerRow + col / 8] |=
                static_cast<uint8_t>(0x80 >> (col & 7));
        }
      return true;
    }
    case Op::DownloadImageDefine: {
      // 1D 2A x y, then x × 8 columns of y bytes (top dot in bit 7).
      if (b.size() < 4) return Bad("GS *");
      const uint64_t cols = b[2] * 8ull, bytesPerCol = b[3];
      DecodedPicture p;
      if (b.size() < 4 + cols * bytesPerCol || !Make(p, "GS *", cols, bytesPerCol * 8, 1)) return Bad("GS *");
      for (uint64_t col = 0; col < cols; ++col)
        for (uint64_t r = 0; r < bytesPerCol * 8; ++r)
          if (b[4 + col * bytesPerCol + r / 8] & (0x80 >> (r & 7)))
            p.bits[r * p.bytesPerRow + col / 8] |= static_cast<uint8_t>(0x80 >> (col & 7));
      m_download = p;
      m_haveDownload = true;
      Keep(std::move(p));
      return true;
    }
    case Op::DownloadImagePrint:
      if (m_haveDownload)
        Draw(m_download, paper, false);
      else
        paper.Placeholder("[no downloaded image]");
      return true;
    case Op::NvGraphicsDefine: {
      // 1D 38 4C p1 p2 p3 p4 30 43 34 k1 k2 b xL xH yL yH, then b planes each led by its colour
      // byte (a form without the colour bytes is read too).
      if (b.size() < 17) return Bad("GS 8 L");
      const int planes = b[12];
      const uint64_t x = U16(b, 13), y = U16(b, 15);
      DecodedPicture p;
      if (planes < 1 || planes > 4 || !Make(p, "GS 8 L", x, y, planes)) return Bad("GS 8 L");
      const size_t k = static_cast<size_t>(p.bytesPerRow) * p.height;
      const size_t avail = b.size() - 17;
      const bool led = avail >= planes * (k + 1);
      if (!led && avail < planes * k) return Bad("GS 8 L");
      size_t at = 17;
      for (int pl = 0; pl < planes; ++pl) {
        if (led) ++at;  // colour byte
        std::copy(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + k),
                  p.bits.begin() + static_cast<long>(pl * k));
        at += k;
      }
      p.key1 = b[10];
      p.key2 = b[11];
      nvKeys.insert({p.key1, p.key2});
      if (m_nv.size() >= kMaxStored && m_nv.find({p.key1, p.key2}) == m_nv.end()) return Bad("GS 8 L full");
      m_nv[{p.key1, p.key2}] = p;
      Keep(std::move(p));
      return true;
    }
    case Op::FeedDots: {
      // The feed behind a column image line moves the paper past the rows it printed.
      if (m_feedCredit == 0) return false;
      const int dots = static_cast<int>((c.n[0] + 1) / 2) - m_feedCredit;
      m_feedCredit = 0;
      if (dots > 0) paper.FeedDots(dots);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace krv::vprinter
