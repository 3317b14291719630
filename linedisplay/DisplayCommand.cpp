// DisplayCommand.cpp — the display command builder and its fixed sequences.
#include "linedisplay/DisplayCommand.h"

#include <initializer_list>

namespace {

uint8_t B(int v) { return static_cast<uint8_t>(v & 0xFF); }

}  // namespace

namespace krvdisp {

bool SendsSelectPrefix(int model) { return model != kModelK3; }

bool SendsDescriptorCommand(int model) { return model == kModelP1; }

int CodeTableOf(int characterSet) {
  struct Pair {
    int set, table;
  };
  static const Pair kMap[] = {
      {437, 0},   {998, 0},   {1, 1},     {850, 2},   {860, 3},   {863, 4},   {865, 5},   {1250, 14},
      {1251, 15}, {1252, 16}, {866, 17},  {852, 18},  {858, 19},  {20, 20},   {862, 21},  {1254, 25},
      {1257, 26}, {864, 27},  {775, 28},  {737, 29},  {1253, 30}, {857, 31},  {32, 32},   {1255, 33},
      {855, 36},  {928, 38},  {1256, 40}, {1258, 41}, {49, 49},   {50, 50},   {51, 51},
  };
  for (const Pair& p : kMap)
    if (p.set == characterSet) return p.table;
  return -1;
}

int BrightnessLevel(int value) {
  if (value < 20) return 0;
  if (value < 40) return 1;
  if (value < 60) return 2;
  if (value < 80) return 3;
  return 4;
}

std::vector<uint8_t> GlyphColumns(std::string_view rows, int width) {
  std::vector<uint8_t> columns(width > 0 ? static_cast<size_t>(width) : 0, 0);
  for (int i = 0; i < width; ++i) {
    const unsigned mask = i < 8 ? 0x80u >> i : 0u;
    uint8_t column = 0;
    // Seven dot rows at most; a glyph with fewer rows leaves the rest empty.
    for (int r = 0; r < 7 && r < static_cast<int>(rows.size()); ++r)
      if (static_cast<uint8_t>(rows[static_cast<size_t>(r)]) & mask) column |= static_cast<uint8_t>(0x40 >> r);
    columns[static_cast<size_t>(i)] = column;
  }
  return columns;
}

}  // namespace krvdisp

uint32_t CDisplayCommand::AppendBytes(const uint8_t* data, uint32_t length) {
  if (length == 0) return 0;
  return AppendGrowing(GetQueue(), data, length);
}

uint32_t CDisplayCommand::AppendByte(uint8_t b) { return AppendBytes(&b, 1); }

namespace {
uint32_t EmitCodes(CDisplayCommand& c, std::initializer_list<int> bytes) {
  uint8_t buf[16];
  uint32_t n = 0;
  for (int b : bytes) buf[n++] = B(b);
  return c.AppendBytes(buf, n);
}
}  // namespace

uint32_t CDisplayCommand::InitializeDisplay() { return EmitCodes(*this, {0x1B, 0x40}); }
uint32_t CDisplayCommand::SelectPeripheral(int n) { return EmitCodes(*this, {0x1B, 0x3D, n}); }
uint32_t CDisplayCommand::MoveCursor(int x, int y) { return EmitCodes(*this, {0x1F, 0x24, x, y}); }
uint32_t CDisplayCommand::ClearScreen() { return EmitCodes(*this, {0x0C}); }
uint32_t CDisplayCommand::SetWindowArea(int n, int x1, int y1, int x2, int y2) {
  return EmitCodes(*this, {0x1B, 0x57, n, 0x01, x1, y1, x2, y2});
}
uint32_t CDisplayCommand::CancelWindowArea(int n) { return EmitCodes(*this, {0x1B, 0x57, n, 0x00}); }
uint32_t CDisplayCommand::OverwriteMode() { return EmitCodes(*this, {0x1F, 0x01}); }
uint32_t CDisplayCommand::HorizontalScrollMode() { return EmitCodes(*this, {0x1F, 0x03}); }
uint32_t CDisplayCommand::SetBlink(int n) { return EmitCodes(*this, {0x1F, 0x45, n}); }
uint32_t CDisplayCommand::SetReverse(int n) { return EmitCodes(*this, {0x1F, 0x72, n}); }
uint32_t CDisplayCommand::SetCursorDisplay(int n) { return EmitCodes(*this, {0x1F, 0x43, n}); }
uint32_t CDisplayCommand::SetBrightness(int n) { return EmitCodes(*this, {0x1F, 0x58, n}); }
uint32_t CDisplayCommand::SetDescriptorLamp(int s, int n) { return EmitCodes(*this, {0x1F, 0x23, s, n}); }
uint32_t CDisplayCommand::EscHashCommand(int m, int n) {
  if (m != 0) return 0;
  return EmitCodes(*this, {0x1B, 0x23, m, n});
}
uint32_t CDisplayCommand::DefineCharacter(int c, int w, const uint8_t* data) {
  uint32_t n = EmitCodes(*this, {0x1B, 0x26, 0x01, c, c, w});
  if (w > 0 && data) n += AppendBytes(data, static_cast<uint32_t>(w));
  return n;
}
uint32_t CDisplayCommand::SelectCodeTable(int n) { return EmitCodes(*this, {0x1B, 0x74, n}); }
uint32_t CDisplayCommand::SelectInternationalSet(int n) { return EmitCodes(*this, {0x1B, 0x52, n}); }
uint32_t CDisplayCommand::DefineBitmap(int n, int b, int h, const uint8_t* data) {
  uint32_t count = EmitCodes(*this, {0x1B, 0x49, 0x00, n, b, h});
  const int64_t size = static_cast<int64_t>(b) * h;
  if (size > 0 && data) count += AppendBytes(data, static_cast<uint32_t>(size));
  return count;
}
uint32_t CDisplayCommand::ShowBitmap(int x, int y, int n) { return EmitCodes(*this, {0x1B, 0x49, 0x03, x, y, n}); }

uint32_t CDisplayCommand::StartupSequence(int model, int deviceColumns) {
  using namespace krvdisp;
  const uint32_t before = GetLength();
  InitializeDisplay();
  if (model == kModelK2 || model == kModelK2b) SelectPeripheral(2);
  if (model == kModelP1 || model == kModelK1) {
    SelectPeripheral(2);
    MoveCursor(1, 1);
    for (int i = 0; i < deviceColumns; ++i) AppendByte(kBlank);
    MoveCursor(1, 2);
    for (int i = 0; i < deviceColumns - 1; ++i) AppendByte(kBlank);
    // The last cell is written in horizontal scroll mode, so that the display does not wrap.
    HorizontalScrollMode();
    AppendByte(kBlank);
    OverwriteMode();
    MoveCursor(1, 1);
  }
  if (model == kModelP1) {
    SelectPeripheral(2);
    SetCursorDisplay(0);
    for (int n = 1; n <= deviceColumns; ++n) EscHashCommand(0, n);
    MoveCursor(1, 1);
  }
  return GetLength() - before;
}

uint32_t CDisplayCommand::ClearSequence(int model) {
  const uint32_t before = GetLength();
  if (krvdisp::SendsSelectPrefix(model)) SelectPeripheral(2);
  SetWindowArea(1, 1, 1, 20, 2);
  MoveCursor(1, 1);
  ClearScreen();
  CancelWindowArea(1);
  return GetLength() - before;
}
