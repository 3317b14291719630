// ImageRules.h — the argument checks and arithmetic of the bitmap, NV image and page-mode
// methods, as pure functions: the image argument check, the bitmap width rules, the MapMode
// conversions of picture widths, the NV key-code reply scan and the print-area parse.
//
// Every value an application or a printer hands in is taken as 64-bit before it is scaled or
// added, so no product wraps around and slips past a range check. Pure functions; safe from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace krvbmp {

constexpr int kResultIllegal = 106;
constexpr int kExtendedTooBig = 206;     // OPOS_EPTR_TOOBIG
constexpr int32_t kWidthAsIs = -11;      // PTR_BM_ASIS
constexpr int kNvSlots = 20;
constexpr size_t kNvReplyMax = 84;       // bytes of the key-code reply kept
constexpr int64_t kMaxCommandValue = 65535;  // largest two-byte command parameter

// One log line a rule asks for.
struct LogLine {
  bool error = false;
  std::string text;  // UTF-8
};

// The image argument check shared by PrintBitmap, PrintMemoryBitmap and SetBitmap. text is
// the file name (or the picture data); null stands for a null string. Returns 0 or 106; the
// failing rule's text is put into log.
int CheckImageParameters(int32_t station, const std::u16string_view* text, int32_t width, int32_t alignment,
                         LogLine& log);

// MapMode units to dots ((value * multiplier + addend) / divisor, integer division).
int64_t UnitsToDots(int mapMode, int64_t units);
// Picture pixels (dots) to MapMode units: dots 1, 0, 1; twips 1440, 104, 208; 0.001 inch 1000,
// 104, 208; 0.01 mm 2540, 104, 208.
int64_t PixelsToUnits(int mapMode, int64_t pixels);

// What the width rules read.
struct WidthInput {
  const char* method = "PrintBitmap";  // for the log texts
  int32_t width = 0;                   // as the application gave it (MapMode units, or -11)
  int32_t alignment = -1;
  int64_t pictureWidth = 0;            // pixels of the loaded picture
  int mapMode = 1;
  bool smartPaper = false;             // the printer reported smart paper reduction at claim
  int type = 0;                        // registry value Type
  int magnification = 100;             // [IMAGEFUNC] Magnification
  int imageAlign = 0;                  // [SPECIALFUNC] IMAGEALIGN
  int bmAsis = 0;                      // [SPECIALFUNC] BMASIS
  int fitToRecLineWidth = 0;           // [IMAGEFUNC] FitToRecLineWidth
  int64_t recLineWidth = 512;          // RecLineWidth as the property reads (MapMode units)
  int64_t recLineWidthDots = 512;      // the same in dots
};

struct WidthResult {
  int rc = 0;                 // 0 or 106
  int rcEx = 0;               // 206 when the width (or width and offset) exceeds the line
  int64_t widthDots = 0;      // 0: the picture keeps its own width
  int32_t alignment = -1;     // -1, -2, -3, or a left offset from 0 up (MapMode units)
  int64_t offsetDots = 0;     // blank dots before the picture for an alignment from 0 up
  std::vector<LogLine> log;
};

// The bitmap width rules, in order; a non-negative alignment is a distance from the left edge
// whose dots, with the picture's, must fit RecLineWidth.
WidthResult ApplyWidthRules(const WidthInput& in);

// SetAlign parameter for an OPOS alignment (-1 left 0, -2 centre 1, -3 right 2); a left
// offset prints left aligned.
int AlignCommand(int32_t alignment);

// Scans the reply to the NV key-code list request (37 72, one byte, then key pairs) over the
// bytes received (at most kNvReplyMax are looked at): a pair 20 (20 + n) with n 1..20 marks
// present[n - 1]. Returns the number of slots marked. Any length, also below 2, is safe.
int ScanNvKeyReply(const uint8_t* reply, int64_t received, bool present[kNvSlots]);

// The leading number of a text part as atoi reads it ("12abc" 12, "x" 0), saturated to
// +-10^12 so that later arithmetic cannot overflow.
int64_t LeadingNumber(std::u16string_view part);

// A print area "x,y,width,height" in MapMode units converted to dots (y and height doubled).
struct PrintArea {
  int64_t x = 0, y = 0, width = 0, height = 0;
};
// False when the text has fewer than four parts, a value is below 0, a converted value does
// not fit a command parameter (65535), or the area does not fit the page (areaWidth dots,
// areaHeight dots x 2).
bool ParsePrintArea(std::u16string_view text, int mapMode, int64_t areaWidth, int64_t areaHeight, PrintArea& out);

// A page area "width,height": false without a comma. Width in dots, height doubled.
bool ParsePageArea(std::u16string_view text, int64_t& width, int64_t& height);

}  // namespace krvbmp

namespace krvbmp {

// The printer commands a picture is turned into.
enum class PictureFormat { Column, Download, Nv, Grayscale, Lzma, Rle, Raster, Graphics };

struct FormatInput {
  int type = 0;              // registry value Type
  bool grayscale = false;    // [IMAGEFUNC] Grayscale
  bool lzma = false;
  bool rle = false;
  int model = 0;             // catalogue model code
  bool setBitmap = false;    // SetBitmap (its own two cases after the Type rule)
  bool downloadBitmap1 = false;  // SetBitmap of bitmap 1 on a printer with the MSW3-4 flag
  bool useNvImage = false;   // [NVImage] UseNVImage
};

// The first rule that applies: Type 1 or 3 column image; (SetBitmap) downloaded image for
// bitmap 1 with MSW3-4, NV image with UseNVImage; Grayscale; LZMA; RLE; model 1003 raster;
// graphics buffer.
PictureFormat ChoosePictureFormat(const FormatInput& in);

// Picture file formats as the OPOS PrintMemoryBitmap type names them (PTR_BMT_*): 1 BMP,
// 2 JPEG, 3 GIF, 4 PNG; 0 when the bytes are none of them.
int SniffPictureType(const uint8_t* bytes, size_t length);

}  // namespace krvbmp
