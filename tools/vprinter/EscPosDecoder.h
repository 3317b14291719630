// EscPosDecoder.h — splits a printer command stream into commands.
//
// One table-driven decoder serves the virtual printer's engine (which executes the commands)
// and the listing (which names them). It knows the ESC/POS commands the services send, the
// maker's own commands (08 ..., 1F 1F ...), the real-time requests (10 ...) and the queries.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace krv::vprinter {

enum class Op : uint16_t {
  Text, Nul, LineFeed, CarriageReturn, FormFeed, Tab, Unknown,
  // settings
  Initialize, SelectPeripheral, Align, LineSpacing, DefaultLineSpacing, PrintMode, CharSize,
  Underline, Bold, DoubleStrike, Reverse, UpsideDown, CharSpacing, PrintColor, CharColor,
  CodePage, InternationalSet, SelectFont, MultiByteFont, FontC, ThaiMode, AbsolutePosition,
  RelativePosition, LeftMargin, PrintAreaWidth, Rotate90, KanjiOn, KanjiOff,
  // paper
  FeedDots, FeedLines, Cut, FeedAndCut, Eject, PresenterStatus,
  // page mode
  PageMode, StandardMode, PageArea, PageDirection, PageVerticalPosition, PrintPage,
  // barcodes, symbols, images
  BarcodeHeight, BarcodeWidth, HriPosition, HriFont, Barcode, Symbol2D, Graphics,
  NvGraphicsDefine, BitImage, DownloadImageDefine, DownloadImagePrint, RasterImage,
  CompressedRaster, CompressedRasterEnd, LzmaImage, NvPrintFs, NvPrintMaker, NvPrintEscG,
  LzmaImageEnd,     // 08 C L FF
  // devices
  DrawerPulse, Beep,
  // queries and status
  PrinterId,        // GS I n
  AutoStatus,       // GS a n
  MemorySwitch,     // GS ( E
  BlackMarkQuery,   // 08 5E 41 44 49 50 01
  StatisticsQuery,  // 08 0E 53 23 1E 01 n
  // real-time
  RealTimeStatus,   // 10 04 n
  RealTimeRequest,  // 10 05 n [..]
  RealTimePulse,    // 10 14 fn ...
  RealTimeDuplex,   // 10 1D ... (a GS command processed out of the print order)
  MakerPrefix,      // 08 1C (the command that follows belongs to the presenter functions)
  TakenRegister,    // 08 1C "TAKEN" pos id
  ThaiOrMisc,       // 1F ...
  CardReader,       // 08 4D 53 pL pH fn m ... (card reader functions)
};

enum class DecodeStatus { Complete, NeedMore };

struct Command {
  Op op = Op::Unknown;
  size_t length = 0;        // bytes of the whole command (header + payload)
  size_t headerLength = 0;  // bytes before the payload (equals length without payload)
  const char* mnemonic = "";  // "GS I", "ESC @", ...
  const char* name = "";      // "transmit printer ID", ...
  uint32_t n[4] = {0, 0, 0, 0};  // parameters, meaning per op
  const char* note = nullptr;    // remark for the listing (odd length fields, ...)
  bool realTimeForm = false;     // a GS command behind DLE: executed even while not ready
};

// Decodes the command at bytes[0..length). NeedMore when the command is not complete; then
// out.headerLength/out.length are set when the header is complete and tells the payload size
// (length == 0 otherwise). Text runs end before a control byte (< 0x20) or the end of input;
// with utf8 set a run never ends inside a UTF-8 sequence unless the input ends there.
DecodeStatus DecodeCommand(const uint8_t* bytes, size_t length, bool utf8, Command& out);

// True for the commands that a printer executes even while it is not ready.
bool IsRealTime(Op op);

// "1D 49 42" style hex of at most maxBytes bytes ("..." appended when cut).
std::string HexBytes(const uint8_t* bytes, size_t length, size_t maxBytes = 24);

// Describes a decoded command for the listing: "GS I 66  transmit printer ID (vendor name)".
std::string DescribeCommand(const Command& c, const uint8_t* bytes);

}  // namespace krv::vprinter
