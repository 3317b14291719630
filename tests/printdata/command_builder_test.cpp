// Command builders: exact bytes of every operation, return values, refused length fields.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "PrintBytes.h"
#include "platform/CodePage.h"
#include "printdata/KRVDeviceLanguage.h"

using namespace pdtest;

namespace {

struct BuilderCase {
  // Used both as the gtest parameter name and by operator<<, so it must be unique and made only of
  // letters and digits.
  const char* name;
  // Returns the builder's own count of appended bytes, which the test compares with how much the
  // queue grew.
  std::function<uint32_t(COPOSCommand&)> op;
  // Only the bytes of this call; the fixture queues an LF before it and prepends that LF when
  // comparing.
  Bytes expected;
};

// Lets gtest print a failing case by its name rather than as a dump of the std::function.
std::ostream& operator<<(std::ostream& os, const BuilderCase& c) { return os << c.name; }

// Multi-byte numeric fields are little-endian: SetAbsolutePosition(300) gives 0x2C 0x01 because
// 300 is 0x012C, and SetPageArea(0, 0, 512, 1662) ends 0x00 0x02 0x7E 0x06. The GS ( k length
// fields count the bytes after themselves: "ABC" gives 0x06, which is 3 data bytes plus 0x31 0x50
// 0x30, and the stacked DataBar "12" gives 0x06, which is 2 plus four fixed bytes.
// RasterImage(300, 72) writes 72 before 300. SetPrintMode keeps only the low byte, and PartialCut
// emits the same three bytes whatever its argument.
const BuilderCase kBuilderCases[] = {
    // text attributes and layout
    {"SetAlign", [](COPOSCommand& b) { return b.SetAlign(1); }, {ESC, 0x61, 0x01}},
    {"SetLineSpacing", [](COPOSCommand& b) { return b.SetLineSpacing(60); }, {ESC, 0x33, 0x3C}},
    {"SetPrintMode", [](COPOSCommand& b) { return b.SetPrintMode(0xB9); }, {ESC, 0x21, 0xB9}},
    {"SetPrintModeTakesLowByte", [](COPOSCommand& b) { return b.SetPrintMode(0x101); }, {ESC, 0x21, 0x01}},
    {"SetCharSize", [](COPOSCommand& b) { return b.SetCharSize(0x11); }, {GS, 0x21, 0x11}},
    {"SetUnderline", [](COPOSCommand& b) { return b.SetUnderline(1); }, {ESC, 0x2D, 0x01}},
    {"SetBold", [](COPOSCommand& b) { return b.SetBold(0); }, {ESC, 0x45, 0x00}},
    {"SetReverse", [](COPOSCommand& b) { return b.SetReverse(1); }, {GS, 0x42, 0x01}},
    {"SetUpsideDown", [](COPOSCommand& b) { return b.SetUpsideDown(1); }, {ESC, 0x7B, 0x01}},
    {"SetCharSpacing", [](COPOSCommand& b) { return b.SetCharSpacing(3); }, {ESC, 0x20, 0x03}},
    {"SetPrintColor", [](COPOSCommand& b) { return b.SetPrintColor(1); }, {ESC, 0x72, 0x01}},
    {"SetCharColor", [](COPOSCommand& b) { return b.SetCharColor(0x32); }, {GS, 0x28, 0x4E, 0x02, 0x00, 0x30, 0x32}},
    {"SetCodePage", [](COPOSCommand& b) { return b.SetCodePage(16); }, {ESC, 0x74, 0x10}},
    {"SetInternationalSet", [](COPOSCommand& b) { return b.SetInternationalSet(8); }, {ESC, 0x52, 0x08}},
    {"SetMultiByteFont", [](COPOSCommand& b) { return b.SetMultiByteFont(4); }, {BS, 0x53, 0x46, 0x04}},
    {"SetFontC", [](COPOSCommand& b) { return b.SetFontC(0x43); }, {BS, 0x4D, 0x00, 0x43}},
    {"SetThaiMode", [](COPOSCommand& b) { return b.SetThaiMode(2); }, {US, US, 0x09, 0x02}},
    {"SetAbsolutePosition300", [](COPOSCommand& b) { return b.SetAbsolutePosition(300); }, {ESC, 0x24, 0x2C, 0x01}},
    {"SetAbsolutePositionMax", [](COPOSCommand& b) { return b.SetAbsolutePosition(65535); }, {ESC, 0x24, 0xFF, 0xFF}},
    // paper movement and cutting
    {"CarriageReturn", [](COPOSCommand& b) { return b.CarriageReturn(); }, {CR}},
    {"LineFeed", [](COPOSCommand& b) { return b.LineFeed(); }, {LF}},
    {"FormFeed", [](COPOSCommand& b) { return b.FormFeed(); }, {FF}},
    {"FeedDots", [](COPOSCommand& b) { return b.FeedDots(255); }, {ESC, 0x4A, 0xFF}},
    {"FeedLines", [](COPOSCommand& b) { return b.FeedLines(3); }, {ESC, 0x64, 0x03}},
    {"PartialCutIgnoresItsArgument", [](COPOSCommand& b) { return b.PartialCut(50); }, {GS, 0x56, 0x01}},
    {"FeedAndCut", [](COPOSCommand& b) { return b.FeedAndCut(0); }, {GS, 0x56, 0x42, 0x00}},
    {"EjectFull", [](COPOSCommand& b) { return b.Eject(1); }, {GS, 0x65, 0x05, 0x00}},
    {"EjectOther", [](COPOSCommand& b) { return b.Eject(0); }, {GS, 0x65, 0x03, 0x00}},
    // page mode
    {"SelectPageMode", [](COPOSCommand& b) { return b.SelectPageMode(); }, {ESC, 0x4C}},
    {"SetPageArea", [](COPOSCommand& b) { return b.SetPageArea(0, 0, 512, 1662); },
     {ESC, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x7E, 0x06}},
    {"SetPageDirection", [](COPOSCommand& b) { return b.SetPageDirection(3); }, {ESC, 0x54, 0x03}},
    {"SetPageVerticalPositionZero", [](COPOSCommand& b) { return b.SetPageVerticalPosition(0); }, {GS, 0x24, 0x00, 0x00}},
    // one-dimensional barcodes
    {"SetBarcodeHeight", [](COPOSCommand& b) { return b.SetBarcodeHeight(162); }, {GS, 0x68, 0xA2}},
    {"SetBarcodeModuleWidth", [](COPOSCommand& b) { return b.SetBarcodeModuleWidth(3); }, {GS, 0x77, 0x03}},
    {"SetHriPosition", [](COPOSCommand& b) { return b.SetHriPosition(2); }, {GS, 0x48, 0x02}},
    {"SetHriFont", [](COPOSCommand& b) { return b.SetHriFont(1); }, {GS, 0x66, 0x01}},
    {"SelectBarcode", [](COPOSCommand& b) { return b.SelectBarcode(73); }, {GS, 0x6B, 0x49}},
    // two-dimensional symbol parameters
    {"SetPdf417Columns", [](COPOSCommand& b) { return b.SetPdf417Columns(0); }, {GS, 0x28, 0x6B, 0x03, 0x00, 0x30, 0x41, 0x00}},
    {"SetPdf417Rows", [](COPOSCommand& b) { return b.SetPdf417Rows(5); }, {GS, 0x28, 0x6B, 0x03, 0x00, 0x30, 0x42, 0x05}},
    {"SetPdf417ModuleWidth", [](COPOSCommand& b) { return b.SetPdf417ModuleWidth(3); }, {GS, 0x28, 0x6B, 0x03, 0x00, 0x30, 0x43, 0x03}},
    {"SetPdf417RowHeight", [](COPOSCommand& b) { return b.SetPdf417RowHeight(4); }, {GS, 0x28, 0x6B, 0x03, 0x00, 0x30, 0x44, 0x04}},
    {"SetPdf417ErrorLevel", [](COPOSCommand& b) { return b.SetPdf417ErrorLevel(0x31); }, {GS, 0x28, 0x6B, 0x04, 0x00, 0x30, 0x45, 0x30, 0x31}},
    {"SetQrModel", [](COPOSCommand& b) { return b.SetQrModel(0x32); }, {GS, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, 0x32, 0x00}},
    {"SetQrModuleSize", [](COPOSCommand& b) { return b.SetQrModuleSize(6); }, {GS, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, 0x06}},
    {"SetQrErrorLevel", [](COPOSCommand& b) { return b.SetQrErrorLevel(0x33); }, {GS, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x45, 0x33}},
    {"SetMaxiCodeMode", [](COPOSCommand& b) { return b.SetMaxiCodeMode(0x32); }, {GS, 0x28, 0x6B, 0x03, 0x00, 0x32, 0x41, 0x32}},
    {"SetMatrixModuleWidth", [](COPOSCommand& b) { return b.SetMatrixModuleWidth(4); }, {GS, 0x28, 0x6B, 0x03, 0x00, 0x33, 0x43, 0x04}},
    {"SetMatrixModuleSize", [](COPOSCommand& b) { return b.SetMatrixModuleSize(4); }, {GS, 0x28, 0x6B, 0x03, 0x00, 0x3D, 0x43, 0x04}},
    {"SetCompositeSize", [](COPOSCommand& b) { return b.SetCompositeSize(2, 3); }, {GS, 0x28, 0x6B, 0x03, 0x00, 0x34, 0x42, 0x02, 0x03}},
    {"SetCompositeHri", [](COPOSCommand& b) { return b.SetCompositeHri(1); }, {GS, 0x28, 0x6B, 0x03, 0x00, 0x34, 0x46, 0x01}},
    {"SetAztecModuleSize", [](COPOSCommand& b) { return b.SetAztecModuleSize(8); }, {GS, 0x28, 0x6B, 0x03, 0x00, 0x35, 0x41, 0x08}},
    {"SetAztecErrorLevel", [](COPOSCommand& b) { return b.SetAztecErrorLevel(0x32); }, {GS, 0x28, 0x6B, 0x03, 0x00, 0x35, 0x42, 0x32}},
    {"SetAztecMode", [](COPOSCommand& b) { return b.SetAztecMode(2); }, {GS, 0x28, 0x6B, 0x03, 0x00, 0x35, 0x43, 0x02}},
    // symbol data
    {"Print2DSymbol", [](COPOSCommand& b) { return b.Print2DSymbol(0x31, W("ABC")); },
     {GS, 0x28, 0x6B, 0x06, 0x00, 0x31, 0x50, 0x30, 'A', 'B', 'C', GS, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30}},
    {"PrintStackedDataBar", [](COPOSCommand& b) { return b.PrintStackedDataBar(W("12")); },
     {GS, 0x28, 0x6B, 0x06, 0x00, 0x33, 0x50, 0x30, 0x48, '1', '2', GS, 0x28, 0x6B, 0x03, 0x00, 0x33, 0x51, 0x30}},
    {"PrintComposite", [](COPOSCommand& b) { return b.PrintComposite('2', W("X")); },
     {GS, 0x28, 0x6B, 0x03, 0x00, 0x34, 0x41, '2', GS, 0x28, 0x6B, 0x04, 0x00, 0x34, 0x50, 0x30, 'X', GS, 0x28, 0x6B,
      0x03, 0x00, 0x34, 0x51, 0x30}},
    // bit images and graphics
    {"BitImageColumns", [](COPOSCommand& b) { return b.BitImageColumns(200); }, {ESC, 0x2A, 0x00, 0xC8, 0x00}},
    {"DefineDownloadImage", [](COPOSCommand& b) { return b.DefineDownloadImage(64, 12); }, {GS, 0x2A, 0x40, 0x0C}},
    {"PrintDownloadImage", [](COPOSCommand& b) { return b.PrintDownloadImage(0); }, {GS, 0x2F, 0x00}},
    {"RasterImage", [](COPOSCommand& b) { return b.RasterImage(300, 72); }, {GS, 0x76, 0x30, 0x00, 0x48, 0x00, 0x2C, 0x01}},
    {"StoreGraphics", [](COPOSCommand& b) { return b.StoreGraphics(100, 64, '1'); },
     {GS, 0x28, 0x4C, 0x00, 0x19, 0x30, 0x70, 0x30, 0x01, 0x01, 0x31, 0x00, 0x02, 0x64, 0x00}},
    {"PrintStoredGraphics", [](COPOSCommand& b) { return b.PrintStoredGraphics(); }, {GS, 0x28, 0x4C, 0x02, 0x00, 0x30, 0x32}},
    {"CompressedRasterHeader", [](COPOSCommand& b) { return b.CompressedRasterHeader(246, 72, 0); },
     {BS, 0x43, 0x52, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x02, 0xF6, 0x00}},
    {"CompressedRasterEnd", [](COPOSCommand& b) { return b.CompressedRasterEnd(); }, {BS, 0x43, 0x52, 0xFF, 0x00}},
    {"LzmaImageHeader", [](COPOSCommand& b) { return b.LzmaImageHeader(0x012345); }, {BS, 0x43, 0x4C, 0x00, 0x00, 0x45, 0x23, 0x01}},
    {"DefineNvGraphics", [](COPOSCommand& b) { return b.DefineNvGraphics(W(" !"), 1, 300, 72); },
     {GS, 0x38, 0x4C, 0x60, 0x54, 0x00, 0x00, 0x30, 0x43, 0x34, 0x20, 0x21, 0x01, 0x40, 0x02, 0x2C, 0x01}},
    {"PrintNvGraphicsOneCharacterKey", [](COPOSCommand& b) { return b.PrintNvGraphics(W("A")); },
     {GS, 0x28, 0x4C, 0x06, 0x00, 0x30, 0x45, 0x41, 0x00, 0x01, 0x01}},
    {"PrintNvGraphicsEmptyKey", [](COPOSCommand& b) { return b.PrintNvGraphics(W("")); },
     {GS, 0x28, 0x4C, 0x06, 0x00, 0x30, 0x45, 0x00, 0x00, 0x01, 0x01}},
    {"PrintNvGraphicsByCode", [](COPOSCommand& b) { return b.PrintNvGraphics(0x20, 0x23); },
     {GS, 0x28, 0x4C, 0x06, 0x00, 0x30, 0x45, 0x20, 0x23, 0x01, 0x01}},
    {"DeleteNvGraphics", [](COPOSCommand& b) { return b.DeleteNvGraphics(0x20, 0x21); },
     {GS, 0x28, 0x4C, 0x04, 0x00, 0x30, 0x42, 0x20, 0x21}},
    // raw data
    {"AppendRaw", [](COPOSCommand& b) { const uint8_t x[] = {0, 1, 2}; return b.AppendRaw(x, 3); }, {0x00, 0x01, 0x02}},
    {"AppendText", [](COPOSCommand& b) { return b.AppendText("hi"); }, {'h', 'i'}},
    {"AppendQueue", [](COPOSCommand& b) { CKRVQueue q; q.AppendText("xyz"); return b.AppendQueue(q); }, {'x', 'y', 'z'}},
};

// Value-parameterised fixture with no state of its own; each row builds its own builder.
class BuilderCommand : public ::testing::TestWithParam<BuilderCase> {};

TEST_P(BuilderCommand, AppendsExactBytesBehindExistingOnesAndReturnsTheirCount) {
  const BuilderCase& c = GetParam();
  COPOSCommand builder;
  builder.LineFeed();  // something already queued
  // Measured after the LF, so the expected count excludes bytes that were queued before the call.
  const uint32_t before = builder.GetLength();
  const uint32_t appended = c.op(builder);
  // The returned count must equal the growth exactly, so a call that writes bytes but returns 0,
  // or returns a count without writing, fails here.
  EXPECT_EQ(appended, builder.GetLength() - before);
  // Comparing the whole queue also proves the earlier LF is untouched and the new bytes come after
  // it.
  EXPECT_EQ(Of(builder.GetQueue()), Bytes{LF} + c.expected);
}

// The fourth argument names each instance after its row, which gtest accepts because every name in
// this table is alphanumeric.
INSTANTIATE_TEST_SUITE_P(AllCommands, BuilderCommand, ::testing::ValuesIn(kBuilderCases),
                         [](const ::testing::TestParamInfo<BuilderCase>& info) { return std::string(info.param.name); });

// Values that a length or position field cannot carry are refused whole, never truncated.
struct RefusedCase {
  // Also the test name; the rows keep it unique.
  const char* name;
  // Must return 0 and leave the builder empty.
  std::function<uint32_t(COPOSCommand&)> op;
};

// Each value is one past what its field holds. Print2DSymbol with 65533 characters would need a
// length of 65533 + 3 = 65536. The stacked DataBar's four fixed bytes make 65532 its first refused
// count. LzmaImageHeader has three bytes, so 0x1000000 would need a fourth. In the accepted rows
// the value 72 appears as 0x0240, which is 576 = 72 × 8, so 8192 would need 65536.
// StoreGraphics(100, 64) carries 0x1900, which is 6400 = 100 × 64, while 1000 × 72 = 72000.
const RefusedCase kRefusedCases[] = {
    {"AbsolutePositionAbove65535", [](COPOSCommand& b) { return b.SetAbsolutePosition(65536); }},
    {"AbsolutePositionNegative", [](COPOSCommand& b) { return b.SetAbsolutePosition(-1); }},
    {"PageAreaAbove65535", [](COPOSCommand& b) { return b.SetPageArea(0, 0, 70000, 10); }},
    {"PageVerticalPositionAbove65535", [](COPOSCommand& b) { return b.SetPageVerticalPosition(65536); }},
    {"Print2DSymbolLongerThanItsLength",
     [](COPOSCommand& b) { return b.Print2DSymbol(0x31, XStringW(std::u16string(65533, u'A'))); }},
    {"StackedDataBarLongerThanItsLength",
     [](COPOSCommand& b) { return b.PrintStackedDataBar(XStringW(std::u16string(65532, u'1'))); }},
    {"CompositeLongerThanItsLength", [](COPOSCommand& b) { return b.PrintComposite('2', XStringW(std::u16string(65533, u'1'))); }},
    {"BitImageOf256Columns", [](COPOSCommand& b) { return b.BitImageColumns(256); }},
    {"RasterImageOfTooManyRows", [](COPOSCommand& b) { return b.RasterImage(65536, 72); }},
    {"StoreGraphicsOfMoreThan65535Bytes", [](COPOSCommand& b) { return b.StoreGraphics(1000, 72, '1'); }},
    {"CompressedRasterTooWide", [](COPOSCommand& b) { return b.CompressedRasterHeader(10, 8192, 0); }},
    {"LzmaBlockOver24Bits", [](COPOSCommand& b) { return b.LzmaImageHeader(0x1000000); }},
    {"NvGraphicsTooWide", [](COPOSCommand& b) { return b.DefineNvGraphics(W("  "), 1, 10, 8192); }},
};

// A separate fixture, so the refusals form their own suite of rows.
class BuilderRefusal : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(BuilderRefusal, AppendsNothingAndReturnsZero) {
  // A fresh, empty builder, so any byte written before a refusal would show up in the length.
  COPOSCommand builder;
  // Zero is the refusal signal; a partial count is a failure.
  EXPECT_EQ(GetParam().op(builder), 0u);
  EXPECT_EQ(builder.GetLength(), 0u);
}

// Names come straight from the rows, as in the accepted suite.
INSTANTIATE_TEST_SUITE_P(Overflows, BuilderRefusal, ::testing::ValuesIn(kRefusedCases),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// The other side of the 65533 refusal: 65532 characters plus the three fixed bytes fill the 16-bit
// length exactly.
TEST(BuilderSymbolData, LongestSymbolFillsTheLengthField) {
  COPOSCommand builder;
  const uint32_t n = builder.Print2DSymbol(0x31, XStringW(std::u16string(65532, u'A')));
  // Eight bytes of store header (GS ( k, two length bytes, 0x31 0x50 0x30), then the data, then
  // the eight-byte print command, laid out as in the "Print2DSymbol" row.
  ASSERT_EQ(n, 8u + 65532u + 8u);
  // Only the command prefix and its length field are checked; the 65532 data bytes are not
  // compared.
  const Bytes head(builder.GetData(), builder.GetData() + 5);
  // 0xFF 0xFF is 65535 = 65532 + 3, little-endian.
  EXPECT_EQ(head, (Bytes{GS, 0x28, 0x6B, 0xFF, 0xFF}));
}

// The length field counts bytes after conversion, not source characters or UTF-8 bytes.
TEST(BuilderSymbolData, IsConvertedToTheAnsiCodePageBeforeItIsCounted) {
  // Must precede the call, because the conversion inside Print2DSymbol uses the code page set
  // here.
  krv::SetAnsiCodePage(1252);
  COPOSCommand builder;
  builder.Print2DSymbol(0x31, W("\xC3\xA9\xE2\x82\xAC"));  // e-acute and the euro sign
  // Five UTF-8 bytes become the two single bytes 0xE9 and 0x80, so the length is 2 + 3 = 0x05.
  EXPECT_EQ(Of(builder.GetQueue()), (Bytes{GS, 0x28, 0x6B, 0x05, 0x00, 0x31, 0x50, 0x30, 0xE9, 0x80, GS, 0x28, 0x6B,
                                           0x03, 0x00, 0x31, 0x51, 0x30}));
}

// A static form for callers that supply their own memory instead of a queue.
TEST(BuilderRasterHeader, WritesTheSameBytesIntoACallersBuffer) {
  // Exactly the eight bytes the header needs, zero-filled so that unwritten bytes would show up as
  // zero.
  uint8_t out[8] = {};
  // Returns the number of bytes written; the bytes match the "RasterImage" row.
  ASSERT_EQ(CKRVDeviceLanguage::RasterImageHeader(out, 300, 72), 8u);
  EXPECT_EQ(Bytes(out, out + 8), (Bytes{GS, 0x76, 0x30, 0x00, 0x48, 0x00, 0x2C, 0x01}));
}

// Many small appends make the queue's buffer grow again and again; the test checks that no byte is
// lost or moved.
TEST(BuilderGrowth, ManySmallAppendsKeepEveryByte) {
  COPOSCommand builder;
  // Each call adds three bytes; i & 0xFF keeps the argument inside one byte, so its values repeat
  // every 256 calls.
  for (int i = 0; i < 100000; ++i) builder.FeedDots(i & 0xFF);
  ASSERT_EQ(builder.GetLength(), 300000u);
  // Command i starts at offset 3 × i and its parameter is its third byte, so offset 233 holds 77 &
  // 0xFF = 77.
  EXPECT_EQ(builder.GetData()[3 * 77 + 2], 77);
  // Capacity may exceed the length but must not fall below it.
  EXPECT_GE(builder.GetQueue().GetCapacity(), builder.GetLength());
}

// Appends a queue to itself while the buffer has to grow, so the source is the very buffer being
// enlarged.
TEST(BuilderGrowth, AppendingItsOwnQueueSurvivesTheGrowth) {
  COPOSCommand builder;
  for (int i = 0; i < 15; ++i) builder.FeedDots(i);  // 45 of the 64 bytes
  // Copied before the append, because the queue itself is about to change.
  const Bytes first = Of(builder.GetQueue());
  // 45 more bytes make 90, so the append must still read all 45 original bytes while it enlarges
  // the buffer.
  ASSERT_EQ(builder.AppendQueue(builder.GetQueue()), 45u);  // needs a larger buffer
  // The doubled content shows that the second half was copied from the original 45 bytes.
  EXPECT_EQ(Of(builder.GetQueue()), first + first);
  // The constructor argument sets the initial capacity exactly and reserves space without adding
  // any bytes.
  COPOSCommand sized(256);
  EXPECT_EQ(sized.GetQueue().GetCapacity(), 256u);
  EXPECT_TRUE(sized.GetQueue().IsEmpty());
}

}  // namespace
