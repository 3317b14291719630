// The display command language: the builder's bytes, the start-up and clear sequences of each
// model, the glyph column encoding, the CharacterSet → code-table map and the brightness levels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DisplayTestEnv.h"
#include "linedisplay/DisplayCommand.h"

using namespace krvtest;

namespace {

// Checks the display command builder byte for byte. Each case runs one builder call on a fresh
// CDisplayCommand and compares the returned count with the expected length. It then compares the
// buffer, copied out by Of, as Hex text so a mismatch prints readable bytes. The start-up and
// clear sequences are checked the same way per model. The free functions for glyph columns, code
// tables and brightness levels are checked as plain value maps.
std::vector<uint8_t> Of(const CDisplayCommand& c) { return std::vector<uint8_t>(c.GetData(), c.GetData() + c.GetLength()); }

}  // namespace

// The count each method returns must equal the bytes it appended: a method that miscounts fails
// the first check, and one that counts right but writes wrong bytes fails the second.
TEST(DisplayCommandTest, EveryOperationAppendsItsBytesAndReturnsTheirCount) {
  // Five column bytes for DefineCharacter; they reappear unchanged after its six header bytes,
  // with 5 passed as the width.
  const uint8_t glyph[] = {0x1F, 0x24, 0x44, 0x24, 0x1F};
  const uint8_t raster[] = {0xF0, 0x0F};
  struct Case {
    const char* name;
    std::function<uint32_t(CDisplayCommand&)> op;
    std::vector<uint8_t> bytes;
  };
  // Parameters are copied as bytes: SetWindowArea(1,1,1,20,2) ends in 0x14 0x02, and
  // EscHashCommand with m=1 must leave the buffer empty and return 0.
  const Case cases[] = {
      {"InitializeDisplay", [](CDisplayCommand& c) { return c.InitializeDisplay(); }, Bytes({0x1B, 0x40})},
      {"SelectPeripheral", [](CDisplayCommand& c) { return c.SelectPeripheral(2); }, Bytes({0x1B, 0x3D, 0x02})},
      {"MoveCursor", [](CDisplayCommand& c) { return c.MoveCursor(3, 2); }, Bytes({0x1F, 0x24, 0x03, 0x02})},
      {"ClearScreen", [](CDisplayCommand& c) { return c.ClearScreen(); }, Bytes({0x0C})},
      {"SetWindowArea", [](CDisplayCommand& c) { return c.SetWindowArea(1, 1, 1, 20, 2); },
       Bytes({0x1B, 0x57, 0x01, 0x01, 0x01, 0x01, 0x14, 0x02})},
      {"CancelWindowArea", [](CDisplayCommand& c) { return c.CancelWindowArea(1); }, Bytes({0x1B, 0x57, 0x01, 0x00})},
      {"OverwriteMode", [](CDisplayCommand& c) { return c.OverwriteMode(); }, Bytes({0x1F, 0x01})},
      {"HorizontalScrollMode", [](CDisplayCommand& c) { return c.HorizontalScrollMode(); }, Bytes({0x1F, 0x03})},
      {"SetBlink", [](CDisplayCommand& c) { return c.SetBlink(5); }, Bytes({0x1F, 0x45, 0x05})},
      {"SetReverse", [](CDisplayCommand& c) { return c.SetReverse(1); }, Bytes({0x1F, 0x72, 0x01})},
      {"SetCursorDisplay", [](CDisplayCommand& c) { return c.SetCursorDisplay(0); }, Bytes({0x1F, 0x43, 0x00})},
      {"SetBrightness", [](CDisplayCommand& c) { return c.SetBrightness(4); }, Bytes({0x1F, 0x58, 0x04})},
      {"SetDescriptorLamp", [](CDisplayCommand& c) { return c.SetDescriptorLamp(1, 7); }, Bytes({0x1F, 0x23, 0x01, 0x07})},
      {"EscHashCommand m=0", [](CDisplayCommand& c) { return c.EscHashCommand(0, 9); }, Bytes({0x1B, 0x23, 0x00, 0x09})},
      {"EscHashCommand m=1 appends nothing", [](CDisplayCommand& c) { return c.EscHashCommand(1, 9); }, {}},
      {"DefineCharacter", [&](CDisplayCommand& c) { return c.DefineCharacter(0x41, 5, glyph); },
       Bytes({0x1B, 0x26, 0x01, 0x41, 0x41, 0x05, 0x1F, 0x24, 0x44, 0x24, 0x1F})},
      {"SelectCodeTable", [](CDisplayCommand& c) { return c.SelectCodeTable(16); }, Bytes({0x1B, 0x74, 0x10})},
      {"SelectInternationalSet", [](CDisplayCommand& c) { return c.SelectInternationalSet(7); }, Bytes({0x1B, 0x52, 0x07})},
      {"DefineBitmap", [&](CDisplayCommand& c) { return c.DefineBitmap(1, 1, 2, raster); },
       Bytes({0x1B, 0x49, 0x00, 0x01, 0x01, 0x02, 0xF0, 0x0F})},
      {"ShowBitmap", [](CDisplayCommand& c) { return c.ShowBitmap(64, 8, 1); }, Bytes({0x1B, 0x49, 0x03, 0x40, 0x08, 0x01})},
      {"parameters modulo 256", [](CDisplayCommand& c) { return c.MoveCursor(257, -1); }, Bytes({0x1F, 0x24, 0x01, 0xFF})},
  };
  for (const Case& k : cases) {
    // A new builder per case, so no bytes of an earlier case are in the buffer.
    CDisplayCommand c;
    EXPECT_EQ(k.op(c), k.bytes.size()) << k.name;
    EXPECT_EQ(Hex(Of(c)), Hex(k.bytes)) << k.name;
  }
}

TEST(DisplayCommandTest, StartupSequenceOfEachModel) {
  // For 20 columns: select prefix and cursor to 1,1, then 20 repeats on row one, cursor to 1,2 and
  // 19 repeats. One more byte follows in horizontal-scroll mode, then overwrite mode and the
  // cursor home. That is 7+20+4+19+9 = 59 bytes, so model 5002 with its 2-byte initialize sends
  // 61.
  const auto blankLines = Cat({Bytes({0x1B, 0x3D, 0x02, 0x1F, 0x24, 0x01, 0x01}), Repeat(0x7F, 20),
                               Bytes({0x1F, 0x24, 0x01, 0x02}), Repeat(0x7F, 19),
                               Bytes({0x1F, 0x03, 0x7F, 0x1F, 0x01, 0x1F, 0x24, 0x01, 0x01})});
  std::vector<uint8_t> hashes;
  // EscHashCommand(0, n) for n = 1..20, four bytes each, 80 bytes that model 5001 sends after
  // turning the cursor display off.
  for (int n = 1; n <= 20; ++n) hashes.insert(hashes.end(), {0x1B, 0x23, 0x00, static_cast<uint8_t>(n)});
  struct Case {
    int model;
    std::vector<uint8_t> bytes;
  };
  // Models 5003 and 5005 add only the select prefix; 5004 and the unlisted 4711 get the initialize
  // command alone.
  const Case cases[] = {
      {5001, Cat({Bytes({0x1B, 0x40}), blankLines, Bytes({0x1B, 0x3D, 0x02, 0x1F, 0x43, 0x00}), hashes,
                  Bytes({0x1F, 0x24, 0x01, 0x01})})},
      {5002, Cat({Bytes({0x1B, 0x40}), blankLines})},
      {5003, Bytes({0x1B, 0x40, 0x1B, 0x3D, 0x02})},
      {5004, Bytes({0x1B, 0x40})},
      {5005, Bytes({0x1B, 0x40, 0x1B, 0x3D, 0x02})},
      {4711, Bytes({0x1B, 0x40})},
  };
  for (const Case& k : cases) {
    CDisplayCommand c;
    // The 20 is the column count the blank-line part is sized by.
    EXPECT_EQ(c.StartupSequence(k.model, 20), k.bytes.size()) << k.model;
    EXPECT_EQ(Hex(Of(c)), Hex(k.bytes)) << k.model;
  }
}

TEST(DisplayCommandTest, ClearSequenceIsAlwaysTwentyByTwoAndDropsThePrefixOnlyFor5004) {
  // The body is SetWindowArea(1,1,1,20,2), MoveCursor(1,1), ClearScreen and CancelWindowArea(1)
  // for every model; the unlisted 1234 gets the select prefix as well.
  const auto body = Bytes({0x1B, 0x57, 0x01, 0x01, 0x01, 0x01, 0x14, 0x02, 0x1F, 0x24, 0x01, 0x01, 0x0C, 0x1B, 0x57, 0x01, 0x00});
  for (int model : {5001, 5002, 5003, 5005, 1234}) {
    CDisplayCommand c;
    c.ClearSequence(model);
    EXPECT_EQ(Hex(Of(c)), Hex(Cat({Bytes({0x1B, 0x3D, 0x02}), body}))) << model;
  }
  // Only 5004 leaves out the three-byte select prefix.
  CDisplayCommand c;
  c.ClearSequence(5004);
  EXPECT_EQ(Hex(Of(c)), Hex(body));
}

TEST(DisplayCommandTest, GlyphColumnsTakeSevenRowsAndMissingRowsAreEmpty) {
  // An "A", bit 7 the leftmost dot.
  const std::string a("\x20\x50\x88\x88\xF8\x88\x88", 7);
  // Row r lands in bit 6 − r of each column byte. Column 0 takes bit 7 of rows 2..6, giving bits
  // 4..0, which is 0x1F. Column 2 takes bit 5 of rows 0 and 4, giving 0x40 | 0x04, which is 0x44.
  EXPECT_EQ(Hex(krvdisp::GlyphColumns(a, 5)), "1F 24 44 24 1F");
  // An eighth row is not used.
  EXPECT_EQ(Hex(krvdisp::GlyphColumns(a + "\xFF", 5)), "1F 24 44 24 1F");
  // A glyph of six rows: the seventh row is empty (nothing is read beyond the glyph).
  EXPECT_EQ(Hex(krvdisp::GlyphColumns(a.substr(0, 6), 5)), "1E 24 44 24 1E");
  // An empty glyph still yields one zero byte per requested column.
  EXPECT_EQ(Hex(krvdisp::GlyphColumns(std::string(), 3)), "00 00 00");
  // The eighth column is bit 0 of each row.
  EXPECT_EQ(krvdisp::GlyphColumns(std::string(7, '\xFF'), 8).back(), 0x7F);
}

TEST(DisplayCommandTest, CharacterSetsMapToTheDisplaysCodeTables) {
  // 437 and 998 both select table 0, and the sets 1, 20, 32, 49, 50 and 51 map to tables of the
  // same number. Sets without a table, 0 and negative values give -1.
  const std::pair<int, int> cases[] = {
      {437, 0},   {998, 0},   {1, 1},     {850, 2},   {860, 3},   {863, 4},   {865, 5},   {1250, 14}, {1251, 15},
      {1252, 16}, {866, 17},  {852, 18},  {858, 19},  {20, 20},   {862, 21},  {1254, 25}, {1257, 26}, {864, 27},
      {775, 28},  {737, 29},  {1253, 30}, {857, 31},  {32, 32},   {1255, 33}, {855, 36},  {928, 38},  {1256, 40},
      {1258, 41}, {49, 49},   {50, 50},   {51, 51},   {999, -1},  {874, -1},  {0, -1},    {-437, -1},
  };
  for (auto [set, table] : cases) EXPECT_EQ(krvdisp::CodeTableOf(set), table) << set;
}

TEST(DisplayCommandTest, BrightnessLevelsByTwenties) {
  // The level is the value divided by 20: 45 / 20 = 2 and 79 / 20 = 3, while 100 would give 5 but
  // stops at 4.
  const std::pair<int, int> cases[] = {{0, 0},  {19, 0}, {20, 1}, {39, 1}, {40, 2},  {45, 2},
                                       {59, 2}, {60, 3}, {79, 3}, {80, 4}, {100, 4}};
  for (auto [value, level] : cases) EXPECT_EQ(krvdisp::BrightnessLevel(value), level) << value;
}
