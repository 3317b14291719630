// EscPosDecoder.cpp — command framing and names of the printer command language.
#include "tools/vprinter/EscPosDecoder.h"

#include <cstdio>
#include <cstring>

namespace krv::vprinter {
namespace {

// A long printable run is split into several text commands of about this size.
constexpr size_t kMaxTextRun = 4096;
// Longest barcode data accepted in the NUL-terminated GS k form before the bytes are given up as
// unknown.
constexpr size_t kMaxBarcodeData = 255;

// A view of the bytes received so far (b, len) plus the command being filled. Each helper sets the
// op, names and lengths, then reports NeedMore until len covers c.length.
struct Builder {
  const uint8_t* b;
  size_t len;
  Command& c;

  // A command of fixed size n with name; parameters are read once the bytes are there.
  DecodeStatus Fixed(size_t n, Op op, const char* mnemonic, const char* name) {
    c.op = op;
    c.mnemonic = mnemonic;
    c.name = name;
    // Fixed commands have no payload, so length equals headerLength and DescribeCommand reports 0
    // payload bytes.
    c.length = c.headerLength = n;
    return len < n ? DecodeStatus::NeedMore : DecodeStatus::Complete;
  }
  // A command with a header of h bytes followed by payload bytes; the header must be complete
  // before this is called.
  DecodeStatus Payload(size_t h, uint64_t payload, Op op, const char* mnemonic, const char* name) {
    c.op = op;
    c.mnemonic = mnemonic;
    c.name = name;
    c.headerLength = h;
    // The payload may be up to 64 bits wide; e.g. h = 5 with 600 payload bytes gives length 605,
    // and NeedMore until 605 bytes are buffered.
    c.length = h + static_cast<size_t>(payload);
    return len < c.length ? DecodeStatus::NeedMore : DecodeStatus::Complete;
  }
  DecodeStatus Need(Op op, const char* mnemonic, const char* name) {
    c.op = op;
    c.mnemonic = mnemonic;
    c.name = name;
    // A length of 0 tells the caller that only the kind of command is known, not yet its size.
    c.length = c.headerLength = 0;
    return DecodeStatus::NeedMore;
  }
  // The n bytes are consumed as one unknown command, so decoding resumes right after them.
  DecodeStatus Unknown(size_t n) {
    c.op = Op::Unknown;
    c.mnemonic = "?";
    c.name = "unknown command";
    c.length = c.headerLength = n;
    return len < n ? DecodeStatus::NeedMore : DecodeStatus::Complete;
  }
  // Reads past len give 0, so parameters of an incomplete command read as zero rather than out of
  // range. U16 is little-endian: bytes 2C 01 give 300.
  uint32_t U8(size_t i) const { return i < len ? b[i] : 0; }
  uint32_t U16(size_t i) const { return U8(i) | (U8(i + 1) << 8); }
};

// Three-byte commands that break out of the switch take their one parameter from byte 2 at the
// end. Commands with wider or several parameters return directly.
DecodeStatus DecodeEsc(Builder& d) {
  if (d.len < 2) return d.Need(Op::Unknown, "ESC", "");
  Command& c = d.c;
  DecodeStatus s;
  switch (d.b[1]) {
    case 0x40: return d.Fixed(2, Op::Initialize, "ESC @", "initialize printer");
    case 0x3D: s = d.Fixed(3, Op::SelectPeripheral, "ESC =", "select peripheral device"); break;
    case 0x61: s = d.Fixed(3, Op::Align, "ESC a", "select justification"); break;
    case 0x33: s = d.Fixed(3, Op::LineSpacing, "ESC 3", "set line spacing"); break;
    case 0x32: return d.Fixed(2, Op::DefaultLineSpacing, "ESC 2", "default line spacing");
    case 0x21: s = d.Fixed(3, Op::PrintMode, "ESC !", "select print mode"); break;
    case 0x2D: s = d.Fixed(3, Op::Underline, "ESC -", "underline"); break;
    case 0x45: s = d.Fixed(3, Op::Bold, "ESC E", "emphasized"); break;
    case 0x47: s = d.Fixed(3, Op::DoubleStrike, "ESC G", "double-strike"); break;
    case 0x7B: s = d.Fixed(3, Op::UpsideDown, "ESC {", "upside-down"); break;
    case 0x20: s = d.Fixed(3, Op::CharSpacing, "ESC SP", "character spacing"); break;
    case 0x72: s = d.Fixed(3, Op::PrintColor, "ESC r", "select print colour"); break;
    case 0x74: s = d.Fixed(3, Op::CodePage, "ESC t", "select code page"); break;
    case 0x52: s = d.Fixed(3, Op::InternationalSet, "ESC R", "international character set"); break;
    case 0x4D: s = d.Fixed(3, Op::SelectFont, "ESC M", "select font"); break;
    case 0x56: s = d.Fixed(3, Op::Rotate90, "ESC V", "90-degree rotation"); break;
    case 0x4A: s = d.Fixed(3, Op::FeedDots, "ESC J", "print and feed dots"); break;
    case 0x64: s = d.Fixed(3, Op::FeedLines, "ESC d", "print and feed lines"); break;
    case 0x54: s = d.Fixed(3, Op::PageDirection, "ESC T", "page-mode direction"); break;
    case 0x67: s = d.Fixed(3, Op::NvPrintEscG, "ESC g", "print NV image"); break;
    // Decoded only so that its three bytes are skipped as one command; it has no Op of its own.
    case 0x55: s = d.Fixed(3, Op::Unknown, "ESC U", "unidirectional printing"); break;
    case 0x4C: return d.Fixed(2, Op::PageMode, "ESC L", "select page mode");
    case 0x53: return d.Fixed(2, Op::StandardMode, "ESC S", "select standard mode");
    case 0x0C: return d.Fixed(2, Op::PrintPage, "ESC FF", "print page-mode data");
    case 0x69: return d.Fixed(2, Op::Cut, "ESC i", "partial cut");
    case 0x6D: return d.Fixed(2, Op::Cut, "ESC m", "partial cut");
    case 0x24:
      s = d.Fixed(4, Op::AbsolutePosition, "ESC $", "absolute print position");
      if (s == DecodeStatus::Complete) c.n[0] = d.U16(2);
      return s;
    case 0x5C:
      s = d.Fixed(4, Op::RelativePosition, "ESC \\", "relative print position");
      if (s == DecodeStatus::Complete) c.n[0] = d.U16(2);
      return s;
    case 0x57:
      s = d.Fixed(10, Op::PageArea, "ESC W", "page-mode print area");
      if (s == DecodeStatus::Complete)
        for (int i = 0; i < 4; ++i) c.n[i] = d.U16(2 + 2 * i);
      return s;
    case 0x70:
      s = d.Fixed(5, Op::DrawerPulse, "ESC p", "drawer kick pulse");
      if (s == DecodeStatus::Complete) {
        c.n[0] = d.U8(2);
        c.n[1] = d.U8(3);
        c.n[2] = d.U8(4);
      }
      return s;
    case 0x23:
      s = d.Fixed(5, Op::Beep, "ESC #", "beeper");
      return s;
    case 0x42:
      s = d.Fixed(4, Op::Beep, "ESC B", "beeper");
      return s;
    case 0x63:
      s = d.Fixed(4, Op::Unknown, "ESC c", "paper sensor / panel setting");
      return s;
    case 0x2A: {
      if (d.len < 5) return d.Need(Op::BitImage, "ESC *", "bit image");
      uint32_t m = d.U8(2), n = d.U16(3);
      // Modes 32 and 33 take three bytes per column: ESC * 33 with n = 200 carries 600 data bytes,
      // 605 bytes in all.
      uint64_t payload = (m == 32 || m == 33) ? 3ull * n : n;
      s = d.Payload(5, payload, Op::BitImage, "ESC *", "bit image");
      c.n[0] = m;
      c.n[1] = n;
      return s;
    }
    default:
      return d.Unknown(2);
  }
  if (s == DecodeStatus::Complete) c.n[0] = d.U8(2);
  return s;
}

// GS ( L and GS 8 L: the length field should count the ten parameter bytes behind it plus
// the image data; some builders count the image data alone. Both are accepted.
uint64_t GraphicsPayload(uint64_t p, uint64_t imageBytes, Command& c) {
  // Example: a 16 by 2 dot image has 2 bytes per row, so 4 image bytes; a length field of 4
  // becomes 14, while 14 is taken as it stands.
  if (imageBytes > 0 && p == imageBytes) {
    c.note = "length field counts the image data only";
    return 10 + imageBytes;
  }
  return p;
}

DecodeStatus DecodeGs(Builder& d) {
  if (d.len < 2) return d.Need(Op::Unknown, "GS", "");
  Command& c = d.c;
  DecodeStatus s;
  // As in DecodeEsc, three-byte commands that break out take byte 2 as their parameter at the end.
  switch (d.b[1]) {
    case 0x21: s = d.Fixed(3, Op::CharSize, "GS !", "character size"); break;
    case 0x42: s = d.Fixed(3, Op::Reverse, "GS B", "reverse printing"); break;
    case 0x49: s = d.Fixed(3, Op::PrinterId, "GS I", "transmit printer ID"); break;
    case 0x61: s = d.Fixed(3, Op::AutoStatus, "GS a", "automatic status back"); break;
    case 0x2F: s = d.Fixed(3, Op::DownloadImagePrint, "GS /", "print downloaded image"); break;
    case 0x68: s = d.Fixed(3, Op::BarcodeHeight, "GS h", "barcode height"); break;
    case 0x77: s = d.Fixed(3, Op::BarcodeWidth, "GS w", "barcode module width"); break;
    case 0x48: s = d.Fixed(3, Op::HriPosition, "GS H", "HRI position"); break;
    case 0x66: s = d.Fixed(3, Op::HriFont, "GS f", "HRI font"); break;
    case 0x72: s = d.Fixed(3, Op::Unknown, "GS r", "transmit status"); break;
    case 0x24:
      s = d.Fixed(4, Op::PageVerticalPosition, "GS $", "page-mode vertical position");
      if (s == DecodeStatus::Complete) c.n[0] = d.U16(2);
      return s;
    case 0x4C:
      s = d.Fixed(4, Op::LeftMargin, "GS L", "left margin");
      if (s == DecodeStatus::Complete) c.n[0] = d.U16(2);
      return s;
    case 0x57:
      s = d.Fixed(4, Op::PrintAreaWidth, "GS W", "print area width");
      if (s == DecodeStatus::Complete) c.n[0] = d.U16(2);
      return s;
    case 0x50: s = d.Fixed(4, Op::Unknown, "GS P", "motion units"); break;
    case 0x56: {
      // Modes 0, 1, 48 and 49 are three bytes. Any other mode is taken as feed-and-cut with a
      // fourth byte n, modes 65 and 97 being the full-cut ones.
      if (d.len < 3) return d.Need(Op::Cut, "GS V", "cut");
      uint32_t m = d.U8(2);
      if (m == 0 || m == 1 || m == 48 || m == 49) {
        s = d.Fixed(3, Op::Cut, "GS V", m == 0 || m == 48 ? "full cut" : "partial cut");
        c.n[0] = m;
        return s;
      }
      s = d.Fixed(4, Op::FeedAndCut, "GS V", m == 65 || m == 97 ? "feed and full cut" : "feed and partial cut");
      c.n[0] = m;
      c.n[1] = d.U8(3);
      return s;
    }
    case 0x65: {
      // Always four bytes; a byte 2 of 6 turns it into the presenter status query of the same
      // length. n[0] reads 0 until byte 2 arrives.
      s = d.Fixed(4, Op::Eject, "GS e", "presenter: eject ticket");
      c.n[0] = d.U8(2);
      if (d.len >= 3 && d.U8(2) == 6) {
        c.op = Op::PresenterStatus;
        c.name = "presenter: transmit status";
      }
      return s;
    }
    case 0x28: {
      // Header is fn at byte 2 and a 16-bit length at bytes 3..4, counting the bytes after those
      // five.
      if (d.len < 5) return d.Need(Op::Unknown, "GS (", "");
      uint32_t fn = d.U8(2);
      uint64_t p = d.U16(3);
      Op op = Op::Unknown;
      const char* mn = "GS (";
      const char* name = "extended command";
      switch (fn) {
        case 0x45: op = Op::MemorySwitch; mn = "GS ( E"; name = "user setup (memory switches)"; break;
        case 0x6B: op = Op::Symbol2D; mn = "GS ( k"; name = "2D symbol"; break;
        case 0x4C: op = Op::Graphics; mn = "GS ( L"; name = "graphics"; break;
        case 0x4E: op = Op::CharColor; mn = "GS ( N"; name = "character colour"; break;
        case 0x41: mn = "GS ( A"; name = "test print"; break;
        default: break;
      }
      // For GS ( L 30 70 the image size is known once yH (byte 14) is in. With 7..14 bytes
      // buffered, the decoder waits instead of trusting the length field. With 5 or 6 bytes
      // neither branch applies, and Payload waits because the length is at least 7. Example: x =
      // 20 dots and y = 3 rows give 3 bytes per row, 9 image bytes.
      if (fn == 0x4C && p >= 2 && d.len >= 15 && d.U8(5) == 0x30 && d.U8(6) == 0x70) {
        // 30 70 a bx by c xL xH yL yH: x in dots, y in rows
        uint64_t x = d.U16(11), y = d.U16(13);
        p = GraphicsPayload(p, ((x + 7) / 8) * y, c);
      } else if (fn == 0x4C && p >= 2 && d.len < 15 && d.len >= 7 && d.U8(5) == 0x30 && d.U8(6) == 0x70) {
        return d.Need(op, mn, name);
      }
      // Only a length of exactly 3 is checked; bytes 5 and 6 decide whether one extra byte belongs
      // to the command.
      if (fn == 0x6B && p == 3) {
        // The composite module sizes (cn 34, fn 42) carry both sizes behind a length of 3.
        if (d.len < 7) return d.Need(op, mn, name);
        if (d.U8(5) == 0x34 && d.U8(6) == 0x42) {
          p = 4;
          c.note = "two sizes behind a length of 3";
        }
      }
      s = d.Payload(5, p, op, mn, name);
      // n[0] and n[1] read 0 until bytes 5 and 6 arrive; n[2] is the length after any correction
      // above.
      c.n[0] = d.len > 5 ? d.U8(5) : 0;  // m
      c.n[1] = d.len > 6 ? d.U8(6) : 0;  // fn
      c.n[2] = static_cast<uint32_t>(p);
      return s;
    }
    case 0x38: {
      if (d.len < 3) return d.Need(Op::NvGraphicsDefine, "GS 8 L", "define NV graphics");
      if (d.U8(2) != 0x4C) return d.Unknown(2);
      // The 4-byte length sits at bytes 3..6, and the header up to yH (byte 16) must be in before
      // the sizes can be checked, hence 17 bytes.
      if (d.len < 7 + 10) return d.Need(Op::NvGraphicsDefine, "GS 8 L", "define NV graphics");
      uint64_t p = static_cast<uint64_t>(d.U8(3)) | (static_cast<uint64_t>(d.U8(4)) << 8) |
                   (static_cast<uint64_t>(d.U8(5)) << 16) | (static_cast<uint64_t>(d.U8(6)) << 24);
      // 30 43 34 k1 k2 b xL xH yL yH
      uint64_t colours = d.U8(12), x = d.U16(13), y = d.U16(15);
      // Each plane is led by its colour byte; the maker's form counts the image data alone.
      const uint64_t imageBytes = colours * ((x + 7) / 8) * y;
      // Example: one colour, x = 16 and y = 2 give 4 image bytes; a length field of 4 becomes 10 +
      // 4 + 1 = 15, adding one colour byte per plane.
      if (imageBytes > 0 && p == imageBytes) {
        c.note = "length field counts the image data only";
        p = 10 + imageBytes + colours;
      }
      s = d.Payload(7, p, Op::NvGraphicsDefine, "GS 8 L", "define NV graphics");
      // Bytes 10 and 11 are the two key bytes (k1 k2 in the layout above).
      c.n[0] = d.U8(10);
      c.n[1] = d.U8(11);
      c.n[2] = static_cast<uint32_t>(x);
      c.n[3] = static_cast<uint32_t>(y);
      return s;
    }
    case 0x2A: {
      if (d.len < 4) return d.Need(Op::DownloadImageDefine, "GS *", "define downloaded image");
      uint64_t x = d.U8(2), y = d.U8(3);
      // x and y count units of 8 dots: x = 2, y = 3 carry 48 data bytes for a 16 by 24 dot image.
      s = d.Payload(4, x * y * 8, Op::DownloadImageDefine, "GS *", "define downloaded image");
      c.n[0] = static_cast<uint32_t>(x * 8);
      c.n[1] = static_cast<uint32_t>(y * 8);
      return s;
    }
    case 0x76: {
      if (d.len < 8) return d.Need(Op::RasterImage, "GS v 0", "raster bit image");
      // x is bytes per row and y the rows, so the payload is x * y; byte 3 is the mode.
      uint64_t x = d.U16(4), y = d.U16(6);
      s = d.Payload(8, x * y, Op::RasterImage, "GS v 0", "raster bit image");
      c.n[0] = d.U8(3);
      c.n[1] = static_cast<uint32_t>(x);
      c.n[2] = static_cast<uint32_t>(y);
      return s;
    }
    case 0x6B: {
      if (d.len < 3) return d.Need(Op::Barcode, "GS k", "barcode");
      uint32_t m = d.U8(2);
      // In the NUL-terminated form the length includes the NUL and n[1] counts the data: GS k 4
      // 'A' 'B' 00 has length 6 and n[1] = 2.
      if (m <= 6) {
        for (size_t i = 3; i < d.len && i < 3 + kMaxBarcodeData + 1; ++i) {
          if (d.b[i] == 0) {
            s = d.Payload(3, i + 1 - 3, Op::Barcode, "GS k", "barcode");
            c.n[0] = m;
            c.n[1] = static_cast<uint32_t>(i - 3);
            return s;
          }
        }
        // When 256 bytes follow without a NUL, only the three header bytes are skipped as unknown,
        // so decoding can pick up again inside the data.
        if (d.len >= 3 + kMaxBarcodeData + 1) return d.Unknown(3);
        return d.Need(Op::Barcode, "GS k", "barcode");
      }
      if (d.len < 4) return d.Need(Op::Barcode, "GS k", "barcode");
      // Modes above 6 give the data length in byte 3.
      s = d.Payload(4, d.U8(3), Op::Barcode, "GS k", "barcode");
      c.n[0] = m;
      c.n[1] = d.U8(3);
      return s;
    }
    default:
      return d.Unknown(2);
  }
  if (s == DecodeStatus::Complete) c.n[0] = d.U8(2);
  return s;
}

DecodeStatus DecodeDle(Builder& d) {
  if (d.len < 2) return d.Need(Op::Unknown, "DLE", "");
  Command& c = d.c;
  DecodeStatus s;
  switch (d.b[1]) {
    case 0x04:
      s = d.Fixed(3, Op::RealTimeStatus, "DLE EOT", "real-time status transmission");
      c.n[0] = d.U8(2);
      return s;
    case 0x05:
      if (d.len < 3) return d.Need(Op::RealTimeRequest, "DLE ENQ", "real-time request");
      // DLE ENQ with byte 2 = 8 is four bytes long; every other request is three.
      s = d.Fixed(d.U8(2) == 0x08 ? 4 : 3, Op::RealTimeRequest, "DLE ENQ", "real-time request");
      c.n[0] = d.U8(2);
      c.n[1] = d.U8(3);
      return s;
    case 0x14: {
      if (d.len < 3) return d.Need(Op::RealTimePulse, "DLE DC4", "real-time command");
      uint32_t fn = d.U8(2);
      // Functions 1 and 2 are five bytes, 7 is four, 8 is ten, and any other function three. For
      // the pulse, n[1] is the pin m and n[2] the on time t.
      size_t n = fn == 1 || fn == 2 ? 5 : fn == 7 ? 4 : fn == 8 ? 10 : 3;
      s = d.Fixed(n, Op::RealTimePulse, "DLE DC4", fn == 1 ? "real-time drawer pulse" : "real-time command");
      c.n[0] = fn;
      c.n[1] = d.U8(3);
      c.n[2] = d.U8(4);
      return s;
    }
    case 0x1D: {
      // The GS decoder sees the bytes after DLE; its lengths then grow by one for the DLE. A
      // length of 0 (size not yet known) stays 0.
      Builder inner{d.b + 1, d.len - 1, d.c};
      s = DecodeGs(inner);
      if (c.length) c.length += 1, c.headerLength += 1;
      c.note = "real-time form";
      c.realTimeForm = true;
      return s;
    }
    default:
      // Only the DLE byte is skipped, so the next byte is decoded as a command of its own.
      return d.Unknown(1);
  }
}

// Commands led by 0x08. An unrecognised second byte skips just the 0x08.
DecodeStatus DecodeMaker(Builder& d) {
  if (d.len < 2) return d.Need(Op::Unknown, "08", "");
  Command& c = d.c;
  DecodeStatus s;
  switch (d.b[1]) {
    case 0x53:
      if (d.len < 3) return d.Need(Op::MultiByteFont, "08 S F", "double-byte font");
      if (d.U8(2) != 0x46) return d.Unknown(1);
      s = d.Fixed(4, Op::MultiByteFont, "08 S F", "double-byte font");
      c.n[0] = d.U8(3);
      return s;
    case 0x4D:
      if (d.len >= 3 && d.U8(2) == 0x53) {  // 08 M S: the card reader's functions
        if (d.len < 5) return d.Need(Op::CardReader, "08 M S", "card reader function");
        // Header of five bytes with a 16-bit length; n[0] is the function byte at offset 5, the
        // same byte CardReader::Answer reads.
        s = d.Payload(5, d.U16(3), Op::CardReader, "08 M S", "card reader function");
        if (d.len > 5) c.n[0] = d.U8(5);
        return s;
      }
      s = d.Fixed(4, Op::FontC, "08 M", "font selection");
      c.n[0] = d.U8(3);
      return s;
    case 0x43: {
      if (d.len < 4) return d.Need(Op::CompressedRaster, "08 C", "");
      if (d.U8(2) == 0x52) {
        if (d.U8(3) == 0xFF) return d.Fixed(5, Op::CompressedRasterEnd, "08 C R FF", "end of compressed raster band");
        // The band has a 12-byte header, and its data runs up to the five-byte end marker. The
        // marker is not part of this command; it then decodes as its own 08 C R FF command. The
        // search starts again at byte 12 on every call as more bytes arrive.
        if (d.len < 12) return d.Need(Op::CompressedRaster, "08 C R", "compressed raster band");
        // The band's run-length data runs up to the band end command.
        static const uint8_t kEnd[] = {0x08, 0x43, 0x52, 0xFF, 0x00};
        for (size_t i = 12; i + sizeof(kEnd) <= d.len; ++i) {
          if (std::memcmp(d.b + i, kEnd, sizeof(kEnd)) == 0) {
            s = d.Payload(12, i - 12, Op::CompressedRaster, "08 C R", "compressed raster band");
            c.n[0] = d.U8(3);
            c.n[1] = d.U16(8);
            c.n[2] = d.U16(10);
            return s;
          }
        }
        return d.Need(Op::CompressedRaster, "08 C R", "compressed raster band");
      }
      if (d.U8(2) == 0x4C) {
        if (d.U8(3) == 0xFF) return d.Fixed(4, Op::LzmaImageEnd, "08 C L FF", "end of LZMA image");
        if (d.len < 8) return d.Need(Op::LzmaImage, "08 C L", "LZMA image");
        // Three-byte little-endian data length at bytes 5..7.
        uint64_t n = d.U8(5) | (d.U8(6) << 8) | (d.U8(7) << 16);
        s = d.Payload(8, n, Op::LzmaImage, "08 C L", "LZMA image");
        c.n[0] = static_cast<uint32_t>(n);
        return s;
      }
      return d.Unknown(1);
    }
    case 0x5E: {
      if (d.len < 3) return d.Need(Op::Unknown, "08 ^", "");
      if (d.U8(2) == 0x41) {
        s = d.Fixed(7, Op::BlackMarkQuery, "08 ^ A", "transmit black-mark setting");
        return s;
      }
      if (d.U8(2) == 0x4C) {
        if (d.len < 5) return d.Need(Op::NvPrintMaker, "08 ^ L", "print NV image");
        // The payload counts from byte 5, and n[0] is its second byte (byte 6).
        s = d.Payload(5, d.U16(3), Op::NvPrintMaker, "08 ^ L", "print NV image");
        c.n[0] = d.U8(6);
        return s;
      }
      return d.Unknown(1);
    }
    case 0x0E:
      // Seven bytes; byte 6 selects the counter, which DescribeCommand names cutter (0x63) or head
      // (0x68).
      s = d.Fixed(7, Op::StatisticsQuery, "08 SO", "transmit maintenance counter");
      c.n[0] = d.U8(6);
      return s;
    case 0x1C: {
      static const uint8_t kTaken[] = {'T', 'A', 'K', 'E', 'N'};
      // Compares only as many of the five letters as have arrived, so 08 1C alone, or 08 1C 54,
      // waits for more. A mismatch in any letter that has arrived makes it the two-byte prefix
      // command.
      size_t have = d.len - 2 < 5 ? d.len - 2 : 5;
      if (std::memcmp(d.b + 2, kTaken, have) == 0) {
        if (d.len < 9) return d.Need(Op::TakenRegister, "08 FS TAKEN", "register ticket for taken report");
        // Nine bytes: byte 7 is the position and byte 8 the ticket.
        s = d.Fixed(9, Op::TakenRegister, "08 FS TAKEN", "register ticket for taken report");
        c.n[0] = d.U8(7);
        c.n[1] = d.U8(8);
        return s;
      }
      return d.Fixed(2, Op::MakerPrefix, "08 FS", "presenter function prefix");
    }
    default:
      return d.Unknown(1);
  }
}

// Length of a UTF-8 sequence from its lead byte; continuation bytes and invalid leads count as one
// byte so a text run always advances.
size_t Utf8SequenceLength(uint8_t lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;  // stray continuation or invalid lead: one byte
}

}  // namespace

DecodeStatus DecodeCommand(const uint8_t* bytes, size_t length, bool utf8, Command& out) {
  out = Command{};
  if (length == 0) return DecodeStatus::NeedMore;
  Builder d{bytes, length, out};
  uint8_t b0 = bytes[0];
  switch (b0) {
    case 0x00: return d.Fixed(1, Op::Nul, "NUL", "ignored");
    case 0x0A: return d.Fixed(1, Op::LineFeed, "LF", "print and line feed");
    case 0x0D: return d.Fixed(1, Op::CarriageReturn, "CR", "carriage return");
    case 0x0C: return d.Fixed(1, Op::FormFeed, "FF", "form feed");
    case 0x09: return d.Fixed(1, Op::Tab, "HT", "horizontal tab");
    case 0x1B: return DecodeEsc(d);
    case 0x1D: return DecodeGs(d);
    case 0x10: return DecodeDle(d);
    case 0x08: return DecodeMaker(d);
    case 0x1C:
      if (length < 2) return d.Need(Op::Unknown, "FS", "");
      if (bytes[1] == 0x70) {
        DecodeStatus s = d.Fixed(4, Op::NvPrintFs, "FS p", "print NV bit image");
        out.n[0] = d.U8(2);
        out.n[1] = d.U8(3);
        return s;
      }
      if (bytes[1] == 0x26) return d.Fixed(2, Op::KanjiOn, "FS &", "double-byte mode on");
      if (bytes[1] == 0x2E) return d.Fixed(2, Op::KanjiOff, "FS .", "double-byte mode off");
      return d.Unknown(2);
    case 0x1F:
      if (length < 3) return d.Need(Op::ThaiMode, "1F 1F", "");
      if (bytes[1] == 0x1F && bytes[2] == 0x09) {
        DecodeStatus s = d.Fixed(4, Op::ThaiMode, "1F 1F 09", "Thai print mode");
        out.n[0] = d.U8(3);
        return s;
      }
      return d.Unknown(1);
    default:
      break;
  }
  if (b0 < 0x20) return d.Unknown(1);
  size_t i = 0;
  // The run stops at the first control byte, once it reaches 4096 bytes (a few bytes past that to
  // finish a UTF-8 sequence), or before a UTF-8 sequence that has not fully arrived; "Hi\n" gives
  // a 2-byte text command.
  while (i < length && i < kMaxTextRun && bytes[i] >= 0x20) {
    if (utf8 && bytes[i] >= 0x80) {
      size_t n = Utf8SequenceLength(bytes[i]);
      if (i + n > length) break;  // the rest of the sequence has not arrived
      i += n;
    } else {
      ++i;
    }
  }
  // Reached only when the very first byte leads a UTF-8 sequence whose remaining bytes have not
  // arrived.
  if (i == 0) return d.Need(Op::Text, "TEXT", "text");
  out.op = Op::Text;
  out.mnemonic = "TEXT";
  out.name = "text";
  out.length = out.headerLength = i;
  return DecodeStatus::Complete;
}

bool IsRealTime(Op op) {
  return op == Op::RealTimeStatus || op == Op::RealTimeRequest || op == Op::RealTimePulse ||
         op == Op::RealTimeDuplex;
}

// Upper-case hex separated by spaces, cut at maxBytes with " ..." after it: 1B 40 0A with maxBytes
// 2 gives "1B 40 ...".
std::string HexBytes(const uint8_t* bytes, size_t length, size_t maxBytes) {
  std::string s;
  char buf[4];
  size_t n = length < maxBytes ? length : maxBytes;
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
    if (i) s += ' ';
    s += buf;
  }
  if (n < length) s += " ...";
  return s;
}

namespace {

const char* AlignName(uint32_t n) {
  switch (n) {
    case 0: case 48: return "left";
    case 1: case 49: return "centre";
    case 2: case 50: return "right";
    default: return "?";
  }
}

const char* OnOff(uint32_t n) { return (n & 1) ? "on" : "off"; }

std::string PrinterIdName(uint32_t n) {
  switch (n) {
    case 0x01: return "model ID (completion query)";
    case 0x02: return "type ID (presenter query)";
    case 0x03: return "version ID (smart paper query)";
    case 0x04: return "interface ID (hub check)";
    case 0x42: return "maker name (vendor query)";
    case 0x43: return "model name (completion query)";
    case 0xFA: return "encoding (encoding query)";
    default: return "information " + std::to_string(n);
  }
}

}  // namespace

// b holds the command's own bytes, at least c.length of them, for the kinds that print raw bytes
// (cut, memory switch, barcode).
std::string DescribeCommand(const Command& c, const uint8_t* b) {
  char buf[160];
  std::string s = c.mnemonic;
  auto add = [&](const std::string& t) { s += t; };
  switch (c.op) {
    case Op::Align: std::snprintf(buf, sizeof buf, " %u  %s: %s", c.n[0], c.name, AlignName(c.n[0])); add(buf); break;
    case Op::PrintMode: {
      std::snprintf(buf, sizeof buf, " 0x%02X  %s:%s%s%s%s%s", c.n[0], c.name, (c.n[0] & 1) ? " font B" : " font A",
                    (c.n[0] & 8) ? " bold" : "", (c.n[0] & 16) ? " double-height" : "",
                    (c.n[0] & 32) ? " double-width" : "", (c.n[0] & 128) ? " underline" : "");
      add(buf);
      break;
    }
    case Op::CharSize:
      // The high nibble is the width and the low nibble the height, each plus one: 0x11 gives x2
      // and x2, 0x70 gives width x8 and height x1.
      std::snprintf(buf, sizeof buf, " 0x%02X  %s: width x%u, height x%u", c.n[0], c.name, (c.n[0] >> 4) + 1, (c.n[0] & 15) + 1);
      add(buf);
      break;
    case Op::Underline: case Op::Bold: case Op::DoubleStrike: case Op::Reverse: case Op::UpsideDown:
    case Op::Rotate90:
      std::snprintf(buf, sizeof buf, " %u  %s %s", c.n[0], c.name, OnOff(c.n[0]));
      add(buf);
      break;
    case Op::PrinterId:
      std::snprintf(buf, sizeof buf, " %u  %s: %s", c.n[0], c.name, PrinterIdName(c.n[0]).c_str());
      add(buf);
      break;
    case Op::AutoStatus:
      std::snprintf(buf, sizeof buf, " 0x%02X  %s %s", c.n[0], c.name, c.n[0] ? "on" : "off");
      add(buf);
      break;
    case Op::RealTimeStatus: {
      static const char* kinds[] = {"?", "printer", "off-line cause", "error cause", "paper sensor"};
      std::snprintf(buf, sizeof buf, " %u  %s: %s", c.n[0], c.name, c.n[0] <= 4 ? kinds[c.n[0]] : "?");
      add(buf);
      break;
    }
    case Op::Cut: case Op::FeedAndCut:
      // Only the GS V form shows its parameters; ESC i, ESC m and the DLE-prefixed form start with
      // another byte and show the name alone.
      if (c.length >= 3 && b[0] == 0x1D)
        std::snprintf(buf, sizeof buf, " %u%s  %s", c.n[0], c.op == Op::FeedAndCut ? (" " + std::to_string(c.n[1])).c_str() : "", c.name);
      else
        std::snprintf(buf, sizeof buf, "  %s", c.name);
      add(buf);
      break;
    case Op::MemorySwitch:
      std::snprintf(buf, sizeof buf, "  %s: fn %u, switch %u", c.name, c.n[0], c.length > 6 ? b[6] : 0);
      add(buf);
      break;
    case Op::Graphics: case Op::Symbol2D: case Op::CharColor:
      // Payload size is the bytes after the five-byte header.
      std::snprintf(buf, sizeof buf, "  %s: m 0x%02X fn 0x%02X, %zu bytes", c.name, c.n[0], c.n[1], c.length - c.headerLength);
      add(buf);
      break;
    case Op::NvGraphicsDefine:
      std::snprintf(buf, sizeof buf, "  %s: key %02X %02X, %ux%u dots", c.name, c.n[0], c.n[1], c.n[2], c.n[3]);
      add(buf);
      break;
    case Op::RasterImage:
      std::snprintf(buf, sizeof buf, "  %s: %u bytes x %u rows", c.name, c.n[1], c.n[2]);
      add(buf);
      break;
    case Op::Barcode:
      // Both branches subtract 4 for different reasons. The NUL form is 3 header bytes plus data
      // plus the NUL, and the counted form is 4 header bytes plus data, so either way exactly the
      // data is printed.
      std::snprintf(buf, sizeof buf, " %u  %s: \"%.*s\"", c.n[0], c.name,
                    static_cast<int>(c.n[0] <= 6 ? c.length - 4 : c.length - 4),
                    reinterpret_cast<const char*>(b + (c.n[0] <= 6 ? 3 : 4)));
      add(buf);
      break;
    case Op::DrawerPulse:
      // On and off times are in units of 2 ms, so 25 shows as 50 ms; the pin is the low bit of m,
      // so '1' (0x31) shows pin 1.
      std::snprintf(buf, sizeof buf, " %u %u %u  %s: pin %u, on %u ms, off %u ms", c.n[0], c.n[1], c.n[2], c.name, c.n[0] & 1,
                    c.n[1] * 2, c.n[2] * 2);
      add(buf);
      break;
    case Op::RealTimePulse:
      // t counts 100 ms units: t = 3 shows 300 ms, and values outside 1..8 are marked as ignored,
      // matching the drawer's check.
      if (c.n[0] == 1)
        std::snprintf(buf, sizeof buf, " %u %u %u  %s: pin %u, on %u ms%s", c.n[0], c.n[1], c.n[2], c.name, c.n[1] & 1,
                      c.n[2] * 100, c.n[2] >= 1 && c.n[2] <= 8 ? "" : " (t outside 1..8: ignored)");
      else
        std::snprintf(buf, sizeof buf, " %u  %s", c.n[0], c.name);
      add(buf);
      break;
    case Op::TakenRegister:
      std::snprintf(buf, sizeof buf, "  %s: position %u, ticket %u", c.name, c.n[0], c.n[1]);
      add(buf);
      break;
    case Op::StatisticsQuery:
      std::snprintf(buf, sizeof buf, " %u  %s: %s", c.n[0], c.name, c.n[0] == 0x63 ? "cutter" : c.n[0] == 0x68 ? "head" : "?");
      add(buf);
      break;
    case Op::AbsolutePosition: case Op::RelativePosition: case Op::PageVerticalPosition: case Op::LeftMargin:
    case Op::PrintAreaWidth: case Op::LineSpacing: case Op::FeedDots: case Op::FeedLines: case Op::CharSpacing:
    case Op::CodePage: case Op::InternationalSet: case Op::SelectFont: case Op::PrintColor: case Op::SelectPeripheral:
    case Op::BarcodeHeight: case Op::BarcodeWidth: case Op::HriPosition: case Op::HriFont: case Op::PageDirection:
    case Op::MultiByteFont: case Op::FontC: case Op::ThaiMode: case Op::NvPrintEscG: case Op::DownloadImagePrint:
      std::snprintf(buf, sizeof buf, " %u  %s", c.n[0], c.name);
      add(buf);
      break;
    case Op::PageArea:
      std::snprintf(buf, sizeof buf, "  %s: x %u y %u, %u x %u", c.name, c.n[0], c.n[1], c.n[2], c.n[3]);
      add(buf);
      break;
    default:
      // Commands still waiting for their second byte have an empty name and show the mnemonic
      // alone.
      if (c.name && *c.name) {
        s += "  ";
        s += c.name;
      }
      break;
  }
  // A decoder note such as "real-time form" or a corrected length field is appended in
  // parentheses.
  if (c.note) {
    s += " (";
    s += c.note;
    s += ")";
  }
  return s;
}

}  // namespace krv::vprinter
