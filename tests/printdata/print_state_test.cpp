// Print-data translation: state kept between calls, rotated printing and the left-margin pass.
#include <gtest/gtest.h>

#include <string>

#include "PrintBytes.h"
#include "printdata/PrintDataConverter.h"

using namespace pdtest;
using krvpd::CPrintDataConverter;
using krvpd::CPrintDataSettings;

namespace {

// Prefix the converter writes ahead of the first printed bytes under default settings; most
// expectations begin with it, and a command that restores state carried from an earlier call
// (alignment, colour) comes before it.
const Bytes P = Mode(0x00);

// Builds a new converter for each call over the same settings object, so anything carried between
// calls lives in the settings (m_state), not in the converter; the return code is stored only when
// a pointer is given.
Bytes Convert(CPrintDataSettings& s, const std::string& text, int* result = nullptr) {
  CPrintDataConverter converter(s);
  CKRVQueue out;
  const int rc = converter.ConvertPrintData(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out);
  if (result) *result = rc;
  return Of(out);
}

// Same as Convert, but through ConvertRotatedData.
Bytes Rotated(CPrintDataSettings& s, const std::string& text, int* result = nullptr) {
  CPrintDataConverter converter(s);
  CKRVQueue out;
  const int rc = converter.ConvertRotatedData(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out);
  if (result) *result = rc;
  return Of(out);
}

// Runs only the left-margin pass and returns its text; the copy uses the byte length, so zero
// bytes inside the result are kept.
std::string Wrap(CPrintDataSettings& s, const std::string& text) {
  CPrintDataConverter converter(s);
  const XStringA wrapped = converter.WrapLeftMargin(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return std::string(wrapped.GetBuffer(), static_cast<size_t>(wrapped.GetByteLength()));
}

TEST(PrintState, RememberedAlignmentIsResetByTheNextCall) {
  CPrintDataSettings s;
  // Centre alignment applies in this call and is recorded in m_state, so the next call can undo
  // it.
  EXPECT_EQ(Convert(s, "\x1b|cAX"), P + Align(1) + Text("X"));
  EXPECT_EQ(s.m_state.m_alignment, krvpd::kRememberCentre);
  // The next call first restores left alignment, ahead even of the mode prefix, and records left
  // again.
  EXPECT_EQ(Convert(s, "Y"), Align(0) + P + Text("Y"));
  EXPECT_EQ(s.m_state.m_alignment, krvpd::kRememberLeft);
}

TEST(PrintState, SecondColourLastsUntilTheNextCall) {
  CPrintDataSettings s;
  // Both the colour capability and kind 2 are set; the second-colour sequence gives a different
  // CharColor value from the one used to restore.
  s.m_config.m_bCapRecColor = true;
  s.m_config.m_nTwoColorKind = 2;
  EXPECT_EQ(Convert(s, "\x1b|rCX"), P + CharColor(0x32) + Text("X"));
  EXPECT_EQ(Convert(s, "Y"), CharColor(0x31) + P + Text("Y"));
  // The restoring colour command appears only once: the third call carries no colour command.
  EXPECT_EQ(Convert(s, "Z"), P + Text("Z"));
}

TEST(PrintState, ZeroTerminatedTextStopsAtItsTerminator) {
  CPrintDataSettings s;
  CPrintDataConverter converter(s);
  CKRVQueue out;
  // The zero-terminated overload stops at the terminator and returns 0 here.
  EXPECT_EQ(converter.ConvertPrintData("AB\n", out), 0);
  EXPECT_EQ(Of(out), P + B('A', 'B', LF));
}

TEST(PrintState, OutputIsAppendedBehindWhatTheQueueHolds) {
  CPrintDataSettings s;
  CPrintDataConverter converter(s);
  CKRVQueue out;
  // A byte already in the queue stays first: conversion appends rather than replacing.
  out.AppendText("#");
  converter.ConvertPrintData(XStringA("A"), out);
  EXPECT_EQ(Of(out), B('#') + P + Text("A"));
}

// Counts of freed buffers, and of freed buffers that still held a non-zero byte; CheckReleased
// writes both.
int g_released = 0;
int g_dirty = 0;

// Release hook, called with each buffer being freed; a buffer counts as dirty once, at its first
// non-zero byte, and the scan stops there.
void CheckReleased(const void* p, size_t n) {
  const auto* bytes = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (bytes[i] != 0) {
      ++g_dirty;
      break;
    }
  ++g_released;
}

// The command buffer becomes the output of an empty queue; every buffer the translation lets go
// of (the output's former one, the line buffer, the output itself) is zero when freed.
TEST(PrintState, TranslationFreesOnlyWipedBuffers) {
  auto settings = [](CPrintDataSettings& s) {
    s.m_config.m_nPrinterCodePage = 34;
    s.m_config.m_bThai3Pass = true;
  };
  // Input that mixes alignment, text, low control bytes, high bytes and a bold sequence, run under
  // code page 34 with m_bThai3Pass set.
  const std::string text = "\x1b|cAPIN 1234\n\x07\x08 \xe8\x09\xa1\x0a\x1b|bCsecret\x1b|N\n";
  CPrintDataSettings first;
  settings(first);
  // Expected bytes come from a run without the hook, so the hooked run checks only that wiping
  // changes no output.
  const Bytes expected = Convert(first, text);
  CPrintDataSettings s;
  settings(s);
  g_released = 0;
  g_dirty = 0;
  // The hook is installed before the converter exists, and the inner scope destroys converter and
  // queue before the hook is removed, so their final releases are counted too.
  krv::SetReleaseHook(&CheckReleased);
  {
    CPrintDataConverter converter(s);
    CKRVQueue out;
    converter.ConvertPrintData(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out);
    EXPECT_EQ(Of(out), expected);
  }
  krv::SetReleaseHook(nullptr);
  // At least three releases, those listed above the test, and not one of them dirty.
  EXPECT_GE(g_released, 3);
  EXPECT_EQ(g_dirty, 0);
}

TEST(PrintState, FontChangeWritesLineMetricsBackAndMarksSpacing) {
  CPrintDataSettings s;
  // Font A has 42 columns and height 24, font B has 56 columns and height 17, and the default
  // spacing is 30.
  s.m_config.m_nFontAChars = 42;
  s.m_config.m_nFontBChars = 56;
  s.m_config.m_nFontBHeight = 17;
  s.m_config.m_nFontAHeight = 24;
  s.m_config.m_nDefaultSpacing = 30;
  // Selecting font B writes its column count and height back into m_state, sets a spacing of 21
  // and flags the change; m_nMetricsChanges counts this one write-back.
  Convert(s, "\x1b|1fT");
  EXPECT_EQ(s.m_state.m_nRecLineChars, 56);
  EXPECT_EQ(s.m_state.m_nLineHeight, 17);
  EXPECT_EQ(s.m_state.m_nLineSpacing, 21);
  EXPECT_TRUE(s.m_state.m_bLineSpacingChanged);
  EXPECT_EQ(s.m_nMetricsChanges, 1);
  // The next call prints in font B with the new spacing.
  EXPECT_EQ(Convert(s, "A"), Mode(1) + Spacing(42) + Text("A"));

  // Font C keeps font B's 56 columns but returns spacing to the default 30, and the next call adds
  // FontC() after Mode(1); in both calls the Spacing command carries twice the stored spacing: 21
  // gives 42, 30 gives 60.
  Convert(s, "\x1b|2fT");
  EXPECT_TRUE(s.m_state.m_bFontC);
  EXPECT_EQ(s.m_state.m_nRecLineChars, 56);
  EXPECT_EQ(s.m_state.m_nLineSpacing, 30);
  EXPECT_EQ(Convert(s, "A"), Mode(1) + FontC() + Spacing(60) + Text("A"));

  // Font A clears font C and restores 42 columns and height 24.
  Convert(s, "\x1b|0fT");
  EXPECT_FALSE(s.m_state.m_bFontC);
  EXPECT_EQ(s.m_state.m_nRecLineChars, 42);
  EXPECT_EQ(s.m_state.m_nLineHeight, 24);
}

TEST(PrintState, CutRaisesConfiguredLogosForTheNextCut) {
  CPrintDataSettings s;
  s.m_config.m_bCapRecPapercut = true;
  s.m_config.m_topLogo.m_bConfigured = true;
  s.m_config.m_topLogo.m_imageAddress = W("T1");
  // Papercut capability plus immediate logo printing make a cut mark the configured top logo as
  // pending; the bottom logo is not configured and stays unmarked.
  s.m_config.m_bPrintLogoImmediately = true;
  EXPECT_EQ(Convert(s, "\x1b|P"), P + PartialCut());
  EXPECT_TRUE(s.m_state.m_bTopLogoPending);
  EXPECT_FALSE(s.m_state.m_bBottomLogoPending);

  // The service puts the pending top logo in front of the next print.
  CPrintDataConverter converter(s);
  COPOSCommand logo;
  // AppendLogo centres, prints the logo at its image address T1, then returns to left alignment.
  converter.AppendLogo(logo, s.m_config.m_topLogo);
  EXPECT_EQ(Of(logo.GetQueue()), Align(1) + NvPrint('T', '1') + Align(0));
}

TEST(PrintState, FailedCutLeavesLogosAlone) {
  CPrintDataSettings s;
  s.m_config.m_bottomLogo.m_bConfigured = true;
  int rc = 0;
  // No papercut capability is set, so the cut returns 111 and leaves the configured bottom logo
  // unmarked.
  Convert(s, "\x1b|P", &rc);
  EXPECT_EQ(rc, 111);
  EXPECT_FALSE(s.m_state.m_bBottomLogoPending);
}

TEST(PrintState, PrintHeadDeferredLinesCarryOverToTheNextCall) {
  CPrintDataSettings s;
  s.m_config.m_bPrintHead = true;
  // With m_bPrintHead the first line feed after text is written and the two following ones are
  // held in m_state instead.
  EXPECT_EQ(Convert(s, "A\n\n\n"), P + B('A', LF));
  EXPECT_EQ(s.m_state.m_nDeferredLineFeeds, 2);
  // The held feeds are written before the next call's text, then the count is cleared.
  EXPECT_EQ(Convert(s, "B\n"), P + B(LF, LF, 'B', LF));
  EXPECT_EQ(s.m_state.m_nDeferredLineFeeds, 0);
}

TEST(PrintState, FlushDeferredLinesReportsBlankLines) {
  CPrintDataSettings s;
  s.m_state.m_nDeferredLineFeeds = 2;
  CPrintDataConverter converter(s);
  COPOSCommand builder;
  CKRVQueue blank, text;
  blank.AppendText("   ");
  text.AppendText(" x");
  // A line of spaces only writes nothing, returns false and keeps the held count, so feeds before
  // blank lines stay deferred.
  EXPECT_FALSE(converter.FlushDeferredLines(builder, blank));
  EXPECT_EQ(builder.GetLength(), 0u);
  EXPECT_EQ(s.m_state.m_nDeferredLineFeeds, 2);
  // A line with a visible character writes the held feeds, then the line itself, and clears the
  // count.
  EXPECT_TRUE(converter.FlushDeferredLines(builder, text));
  EXPECT_EQ(Of(builder.GetQueue()), B(LF, LF, ' ', 'x'));
  EXPECT_EQ(s.m_state.m_nDeferredLineFeeds, 0);
}

TEST(PrintState, CutPauseRemembersTheReleaseTime) {
  CPrintDataSettings s;
  s.m_config.m_bCutPause = true;
  s.m_qwTick = 20000;
  // The first cut sends the pause command before FF and records the tick it was sent at.
  EXPECT_EQ(Convert(s, "\x1b|P"), P + B(0x10, 0x05, 0x08, 0x01, FF));
  EXPECT_EQ(s.m_state.m_qwLastPauseTick, 20000u);
  s.m_qwTick = 24000;
  // At 4000 ticks after the recorded tick, the cut sends only FF.
  EXPECT_EQ(Convert(s, "\x1b|P"), P + B(FF));
  s.m_qwTick = 25001;
  // At 5001 ticks after it, the pause is sent again.
  EXPECT_EQ(Convert(s, "\x1b|P"), P + B(0x10, 0x05, 0x08, 0x01, FF));
}

TEST(PrintState, HugeFeedIsBoundedAndSplit) {
  CPrintDataSettings s;
  // A twenty-digit count is bounded to 65535 lines and split into 257 commands of 255 lines each
  // (257 × 255 = 65535); a dot feed is bounded and split the same way.
  const Bytes out = Convert(s, "\x1b|99999999999999999999lF");
  EXPECT_EQ(out, P + Repeat(FeedLines(255), 257));  // 65535 lines at most
  const Bytes dots = Convert(s, "\x1b|99999999999uF");
  EXPECT_EQ(dots, P + Repeat(FeedDots(255), 257));
}

// --- rotated printing ----------------------------------------------------------------------------
TEST(RotatedData, LineFeedBecomesADotFeedAndMarkersAreText) {
  CPrintDataSettings s;
  s.m_config.m_bPrintHead = true;  // no PRINTHEAD handling sideways
  s.m_config.m_bIgnoreEscT = true;
  // Each line feed becomes a 30-dot feed, while the marker bytes and the ESC t sequence pass
  // through as plain bytes.
  EXPECT_EQ(Rotated(s, "AB\n\n\x05\x0b\x10\x14\x02\x1bt\x01"),
            P + B('A', 'B') + FeedDots(30) + FeedDots(30) + B(0x05, 0x0B, 0x10, 0x14, 0x02, ESC, 't', 0x01));
}

TEST(RotatedData, EscapeSequencesAreTranslated) {
  CPrintDataSettings s;
  int rc = 0;
  // Bold is translated; the trailing sequence adds no bytes, and the call returns 106.
  EXPECT_EQ(Rotated(s, "\x1b|bCA\x1b|iC", &rc), P + Bold(1) + Text("A"));
  EXPECT_EQ(rc, 106);
}

TEST(RotatedData, CutsCarryNoLogosOrPresenter) {
  CPrintDataSettings s;
  s.m_config.m_bCapRecPapercut = true;
  s.m_config.m_nFeedCut = 1;
  s.m_config.m_bPresenter = true;
  s.m_state.m_bBottomLogoPending = true;
  // A cut feeds one line (m_nFeedCut = 1) and then cuts, with no presenter or logo bytes even
  // though both are enabled.
  EXPECT_EQ(Rotated(s, "\x1b|P"), P + B(LF) + PartialCut());
  EXPECT_EQ(Rotated(s, "\x1b|fP"), P + B(LF) + FeedAndCut());
  // With mark-feed capability the plain cut also becomes FeedAndCut.
  s.m_config.m_nCapRecMarkFeed = 1;
  EXPECT_EQ(Rotated(s, "\x1b|P"), P + B(LF) + FeedAndCut());
  // The pending bottom logo is left as it was.
  EXPECT_TRUE(s.m_state.m_bBottomLogoPending);
}

// --- left margin -----------------------------------------------------------------------------------
class LeftMargin : public ::testing::Test {
 protected:
  // A 24-dot margin over a 12-dot width is two columns, which leaves 8 of a 10-column line for
  // text.
  void SetUp() override {
    s.m_config.m_nLeftMargin = 24;  // two columns of 12 dots
    s.m_config.m_nFontAChars = 10;
    s.m_config.m_nFontAWidth = 12;
    s.m_state.m_nRecLineChars = 10;  // 8 usable columns
  }
  CPrintDataSettings s;
};

TEST_F(LeftMargin, EveryLineStartsWithAMarker) {
  // 0x05 marks the start of each line, including an empty one after CR LF; empty input gets no
  // marker.
  EXPECT_EQ(Wrap(s, "ABC\nDEF"), "\x05" "ABC\n\x05" "DEF");
  EXPECT_EQ(Wrap(s, "A\r\n\n"), "\x05" "A\r\n\x05\n");
  EXPECT_EQ(Wrap(s, ""), "");
}

TEST_F(LeftMargin, LongLinesAreWrappedAtTheUsableColumns) {
  // Ten characters over eight usable columns: eight on the first line, two after the wrap.
  EXPECT_EQ(Wrap(s, "ABCDEFGHIJ"), "\x05" "ABCDEFGH\n\x05" "IJ");
}

TEST_F(LeftMargin, WrappedLineIsFilledWithSpaces) {
  s.m_config.m_bMultiLang = true;
  // Code page 932 with multi-language on makes 0x82 0xA0 one double-byte character.
  s.m_config.m_nCharacterSet = 932;
  // Seven columns, then a double-byte character of two columns: one space fills the line.
  EXPECT_EQ(Wrap(s, "AAAAAAA\x82\xA0"), "\x05" "AAAAAAA \n\x05\x82\xA0");
}

TEST_F(LeftMargin, DoubleWidthCountsTwoColumns) {
  // Under double width, ABCD fill eight columns and E wraps; the sequences themselves take no
  // columns.
  EXPECT_EQ(Wrap(s, "\x1b|2CABCDE\x1b|NFG"), "\x05\x1b|2CABCD\n\x05" "E\x1b|NFG");
  // The number before hC scales columns: A and B at 3 take six, and C at 1 takes one, seven in
  // all, so nothing wraps.
  EXPECT_EQ(Wrap(s, "\x1b|3hCAB\x1b|1CC"), "\x05\x1b|3hCAB\x1b|1CC");
}

TEST_F(LeftMargin, SequencesCountNoColumnsAndFeedsStartANewLine) {
  // The bold and feed sequences count no columns; the feed ends the line, so CD starts after a new
  // marker without any newline byte.
  EXPECT_EQ(Wrap(s, "AB\x1b|bC\x1b|3lFCD"), "\x05" "AB\x1b|bC\x1b|3lF\x05" "CD");
}

TEST_F(LeftMargin, RawBytesAndBarcodeBlocksAreNeverWrapped) {
  // The four bytes after \x1b|4E count no columns, and the barcode block up to its closing e is
  // left whole, so neither line wraps.
  EXPECT_EQ(Wrap(s, "AAAAAAA\x1b|4E\x01\x02\x03\x04" "B"), "\x05" "AAAAAAA\x1b|4E\x01\x02\x03\x04" "B");
  EXPECT_EQ(Wrap(s, "AAAAAAA\x1b|12Rs101d0123456e"), "\x05" "AAAAAAA\x1b|12Rs101d0123456e");
}

TEST_F(LeftMargin, ThaiMarkersResetTheColumns) {
  // With code page 23, the 0x07 byte resets the column count, so two runs of six columns never
  // reach eight.
  s.m_config.m_nPrinterCodePage = 23;
  EXPECT_EQ(Wrap(s, "AAAAAA\x07" "BBBBBB"), "\x05" "AAAAAA\x07" "BBBBBB");
}

TEST_F(LeftMargin, WithoutUsableColumnsLinesAreMarkedButNotWrapped) {
  // A zero font width gives no column count to wrap at, yet every line is still marked.
  s.m_config.m_nFontAWidth = 0;
  EXPECT_EQ(Wrap(s, "ABCDEFGHIJKL\nX"), "\x05" "ABCDEFGHIJKL\n\x05" "X");
  s.m_config.m_nFontAWidth = 12;
  // A margin wider than the line leaves no usable columns, so nothing wraps.
  s.m_config.m_nLeftMargin = 1000;
  EXPECT_EQ(Wrap(s, "ABCDEFGHIJKL"), "\x05" "ABCDEFGHIJKL");
}

TEST_F(LeftMargin, CharacterWiderThanTheLineStillPrints) {
  // At scale 8, the A alone fills all eight columns and is still written; B moves to the next line
  // rather than being dropped.
  EXPECT_EQ(Wrap(s, "\x1b|8hCAB"), "\x05\x1b|8hCA\n\x05" "B");
}

TEST_F(LeftMargin, TranslationPositionsEveryLineAtTheMargin) {
  // The translation turns each marker into a Position command at the 24-dot margin.
  EXPECT_EQ(Convert(s, "AB\nC"), P + Position(24, 0) + B('A', 'B', LF) + Position(24, 0) + Text("C"));
}

TEST_F(LeftMargin, FontBColumnsApplyWhenFontBIsActive) {
  // m_nRecLineChars matches the font B count, so font B's width applies: 24 / 8 gives 3 margin
  // columns.
  s.m_config.m_nFontBChars = 12;
  s.m_config.m_nFontBWidth = 8;
  s.m_state.m_nRecLineChars = 12;  // font B: 12 - 3 = 9 usable columns
  EXPECT_EQ(Wrap(s, "ABCDEFGHIJ"), "\x05" "ABCDEFGHI\n\x05" "J");
}

}  // namespace
