// DisplayCommand.h — the customer display's command language: the builders every output of
// the line display uses, and the fixed sequences and tables built on them (start-up sequences
// per model, the clear sequence, the CharacterSet → code-table map, the glyph column encoding).
//
// Each operation appends its bytes to the builder's queue and returns how many it appended.
// Single-byte parameters are taken modulo 256. An output builds one fresh builder, hands its
// bytes to the service's WriteBuf and drops it: builders are never shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "printdata/KRVDeviceLanguage.h"

// Model codes of the displays (registry value "Model").
namespace krvdisp {
constexpr int kModelP1 = 5001;  // full start-up: blank both lines, cursor off, column reset
constexpr int kModelK1 = 5002;  // start-up blanks both lines
constexpr int kModelK2 = 5003;  // start-up selects the display
constexpr int kModelK3 = 5004;  // initialise only; no select-display prefix anywhere
constexpr int kModelK2b = 5005; // as 5003

constexpr uint8_t kBlank = 0x7F;  // the displays' blank character

// Whether clear, descriptor and lamp output start with 1B 3D 02 (select the display).
bool SendsSelectPrefix(int model);
// Whether SetDescriptor sends the lamp command (only model 5001 has lamps).
bool SendsDescriptorCommand(int model);
// The display's code-table number of an OPOS CharacterSet, or -1 when the display has none.
int CodeTableOf(int characterSet);
// Brightness level 0..4 of a DeviceBrightness value already clamped to 0..100.
int BrightnessLevel(int value);
// The column bytes of a glyph given as one byte per dot row (bit 7 the leftmost dot): for
// column i the dot mask is 80 >> i; bit 6 of a column byte is row 0 ... bit 0 row 6. Rows the
// glyph does not have (fewer than seven) are empty, rows past the seventh are not used.
std::vector<uint8_t> GlyphColumns(std::string_view rows, int width);
}  // namespace krvdisp

class CDisplayCommand : public CKRVDeviceLanguage {
 public:
  CDisplayCommand() = default;

  uint32_t InitializeDisplay();                                // 1B 40
  uint32_t SelectPeripheral(int n);                            // 1B 3D n
  uint32_t MoveCursor(int x, int y);                           // 1F 24 x y (from 1)
  uint32_t ClearScreen();                                      // 0C
  uint32_t SetWindowArea(int n, int x1, int y1, int x2, int y2);  // 1B 57 n 01 x1 y1 x2 y2
  uint32_t CancelWindowArea(int n);                            // 1B 57 n 00
  uint32_t OverwriteMode();                                    // 1F 01
  uint32_t HorizontalScrollMode();                             // 1F 03
  uint32_t SetBlink(int n);                                    // 1F 45 n
  uint32_t SetReverse(int n);                                  // 1F 72 n
  uint32_t SetCursorDisplay(int n);                            // 1F 43 n
  uint32_t SetBrightness(int n);                               // 1F 58 n
  uint32_t SetDescriptorLamp(int s, int n);                    // 1F 23 s n
  uint32_t EscHashCommand(int m, int n);                       // 1B 23 m n, only when m is 0
  uint32_t DefineCharacter(int c, int w, const uint8_t* data); // 1B 26 01 c c w data[w]
  uint32_t SelectCodeTable(int n);                             // 1B 74 n
  uint32_t SelectInternationalSet(int n);                      // 1B 52 n
  uint32_t DefineBitmap(int n, int b, int h, const uint8_t* data);  // 1B 49 00 n b h data[b*h]
  uint32_t ShowBitmap(int x, int y, int n);                    // 1B 49 03 x y n
  uint32_t AppendByte(uint8_t b);
  uint32_t AppendBytes(const uint8_t* data, uint32_t length);

  // The start-up sequence ClaimDevice writes for a model.
  uint32_t StartupSequence(int model, int deviceColumns);
  // The clear sequence of ClearText on window 0: always a 20 × 2 area.
  uint32_t ClearSequence(int model);
};

// The command part of the display bitmap builder: the same operations, no members of its own.
class CDisplayEmul : public CDisplayCommand {
 public:
  CDisplayEmul() = default;
};
