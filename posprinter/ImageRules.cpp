// ImageRules.cpp — argument checks and width/area arithmetic of the bitmap and page-mode methods.
#include "posprinter/ImageRules.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace krvbmp {

namespace {

std::string Format(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

constexpr int64_t kNumberLimit = 1000000000000LL;

}  // namespace

int CheckImageParameters(int32_t station, const std::u16string_view* text, int32_t width, int32_t alignment,
                         LogLine& log) {
  log = LogLine{true, {}};
  if (station != 2) {
    log.text = Format("Invalid station<%d> in CheckImageParameters", station);
    return kResultIllegal;
  }
  if (text == nullptr || text->empty()) {
    log.text = "FileName is Empty in CheckImageParameters";
    return kResultIllegal;
  }
  // A string whose characters are all zero holds no text.
  const size_t used = std::min(text->size(), text->find(u'\0'));
  if (used == 0) {
    log.text = Format("Invalid String Size<%d>  in CheckImageParameters", 0);
    return kResultIllegal;
  }
  if (width < 0 && width != kWidthAsIs) {
    log.text = Format("Invalid Width<%d> in CheckImageParameters", width);
    return kResultIllegal;
  }
  if (alignment < -3) {
    log.text = Format("Invalid Alignment<%d> in CheckImageParameters", alignment);
    return kResultIllegal;
  }
  log.error = false;
  return 0;
}

int64_t UnitsToDots(int mapMode, int64_t units) {
  switch (mapMode) {
    case 2: return (units * 208 + 720) / 1440;   // twips
    case 3: return (units * 208 + 500) / 1000;   // 0.001 inch
    case 4: return (units * 208 + 1270) / 2540;  // 0.01 mm
    default: return units;                       // dots
  }
}

int64_t PixelsToUnits(int mapMode, int64_t pixels) {
  switch (mapMode) {
    case 2: return (pixels * 1440 + 104) / 208;
    case 3: return (pixels * 1000 + 104) / 208;
    case 4: return (pixels * 2540 + 104) / 208;
    default: return pixels;
  }
}

WidthResult ApplyWidthRules(const WidthInput& in) {
  WidthResult r;
  int64_t w = in.width;
  int32_t a = in.alignment;
  if (w == kWidthAsIs) w = in.pictureWidth > 0 ? PixelsToUnits(in.mapMode, in.pictureWidth) : 0;
  if (in.smartPaper) w = w * 3 / 4;
  if (in.type == 1) w = std::min<int64_t>(w, 200);
  if (in.type == 3) w = std::min<int64_t>(w, 248);
  if (in.magnification != 100) w = static_cast<int64_t>(in.magnification) * w / 100;
  if (in.imageAlign != 0) {
    r.log.push_back({false, Format("Bitmap Alignment change : %d => %d", a, -2)});
    a = -2;
  }
  if (in.bmAsis >= 1) {
    r.log.push_back({false, Format("Bitmap Width change : %lld => %d", static_cast<long long>(w), in.bmAsis)});
    w = in.bmAsis;
  } else if (w > in.recLineWidth) {
    if (in.fitToRecLineWidth != 0) {
      w = in.recLineWidth;
    } else {
      r.log.push_back({true, Format("Invalid Width is OPOS_EPTR_TOOBIG<%lld> in %s", static_cast<long long>(w),
                                    in.method)});
      r.rc = kResultIllegal;
      r.rcEx = kExtendedTooBig;
      return r;
    }
  }
  r.widthDots = w > 0 ? UnitsToDots(in.mapMode, w) : 0;
  r.alignment = a;
  if (a >= 0) {
    r.offsetDots = UnitsToDots(in.mapMode, a);
    const int64_t pictureDots = r.widthDots > 0 ? r.widthDots : std::max<int64_t>(in.pictureWidth, 0);
    if (r.offsetDots + pictureDots > in.recLineWidthDots) {
      r.log.push_back({true, Format("Invalid Alignment is OPOS_EPTR_TOOBIG<%d> in %s", a, in.method)});
      r.rc = kResultIllegal;
      r.rcEx = kExtendedTooBig;
    }
  }
  return r;
}

int AlignCommand(int32_t alignment) {
  if (alignment >= -3 && alignment <= -1) return static_cast<uint8_t>(~static_cast<uint8_t>(alignment));
  return 0;
}

int ScanNvKeyReply(const uint8_t* reply, int64_t received, bool present[kNvSlots]) {
  if (reply == nullptr) return 0;
  const int64_t n = std::min<int64_t>(received, static_cast<int64_t>(kNvReplyMax));
  int marked = 0;
  for (int64_t i = 3; i < n - 2; i += 2) {
    if (reply[i] != 0x20) continue;
    const int slot = static_cast<int>(reply[i + 1]) - 32;
    if (slot >= 1 && slot <= kNvSlots) {
      present[slot - 1] = true;
      ++marked;
    }
  }
  return marked;
}

int64_t LeadingNumber(std::u16string_view part) {
  size_t i = 0;
  while (i < part.size() && (part[i] == u' ' || part[i] == u'\t')) ++i;
  bool negative = false;
  if (i < part.size() && (part[i] == u'-' || part[i] == u'+')) negative = part[i++] == u'-';
  int64_t v = 0;
  for (; i < part.size() && part[i] >= u'0' && part[i] <= u'9'; ++i) v = std::min(v * 10 + (part[i] - u'0'), kNumberLimit);
  return negative ? -v : v;
}

bool ParsePrintArea(std::u16string_view text, int mapMode, int64_t areaWidth, int64_t areaHeight, PrintArea& out) {
  std::u16string_view parts[4];
  size_t start = 0;
  for (int k = 0; k < 3; ++k) {
    const size_t comma = text.find(u',', start);
    if (comma == std::u16string_view::npos) return false;
    parts[k] = text.substr(start, comma - start);
    start = comma + 1;
  }
  parts[3] = text.substr(start);
  int64_t v[4];
  for (int k = 0; k < 4; ++k) {
    v[k] = LeadingNumber(parts[k]);
    if (v[k] < 0) return false;
  }
  PrintArea a;
  a.x = UnitsToDots(mapMode, v[0]);
  a.y = UnitsToDots(mapMode, v[1]) * 2;
  a.width = UnitsToDots(mapMode, v[2]);
  a.height = UnitsToDots(mapMode, v[3]) * 2;
  for (int64_t d : {a.x, a.y, a.width, a.height})
    if (d > kMaxCommandValue) return false;
  if (areaWidth < a.x + a.width || areaHeight < a.y + a.height) return false;
  out = a;
  return true;
}

bool ParsePageArea(std::u16string_view text, int64_t& width, int64_t& height) {
  const size_t comma = text.find(u',');
  if (comma == std::u16string_view::npos) return false;
  width = LeadingNumber(text.substr(0, comma));
  height = LeadingNumber(text.substr(comma + 1)) * 2;
  return true;
}

}  // namespace krvbmp

namespace krvbmp {

PictureFormat ChoosePictureFormat(const FormatInput& in) {
  if (in.type == 1 || in.type == 3) return PictureFormat::Column;
  if (in.setBitmap) {
    if (in.downloadBitmap1) return PictureFormat::Download;
    if (in.useNvImage) return PictureFormat::Nv;
  }
  if (in.grayscale) return PictureFormat::Grayscale;
  if (in.lzma) return PictureFormat::Lzma;
  if (in.rle) return PictureFormat::Rle;
  if (in.model == 1003) return PictureFormat::Raster;
  return PictureFormat::Graphics;
}

int SniffPictureType(const uint8_t* bytes, size_t length) {
  if (bytes == nullptr) return 0;
  if (length >= 2 && bytes[0] == 'B' && bytes[1] == 'M') return 1;
  if (length >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return 2;
  if (length >= 4 && bytes[0] == 'G' && bytes[1] == 'I' && bytes[2] == 'F' && bytes[3] == '8') return 3;
  if (length >= 8 && bytes[0] == 0x89 && bytes[1] == 'P' && bytes[2] == 'N' && bytes[3] == 'G') return 4;
  return 0;
}

}  // namespace krvbmp
