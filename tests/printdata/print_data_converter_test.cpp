// Print-data translation: every sequence as a table of (settings, input, expected bytes, result).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "PrintBytes.h"
#include "printdata/PrintDataConverter.h"

using namespace pdtest;
using krvpd::CPrintDataSettings;

namespace {

using Setup = std::function<void(CPrintDataSettings&)>;

// One translation row: changes to the settings, the print data fed to ConvertPrintData, the
// complete output and the expected result code.
struct TranslationCase {
  const char* name;
  // Runs on default-constructed settings before the converter is built, so it can change both the
  // configuration and the running state.
  Setup setup;
  // A std::string so the input can hold ESC and other control bytes; its size, not a terminating
  // zero, marks the end.
  std::string input;
  Bytes expected;
  // 0 on success; the same value is expected in the settings' result code.
  int result;
};

// Lets gtest print a failing row by its name.
std::ostream& operator<<(std::ostream& os, const TranslationCase& c) { return os << c.name; }

// With the default settings the prologue only selects font A.
const Bytes P = Mode(0x00);

// Leaves the defaults untouched, so the output starts with P alone.
const Setup kDefaults = [](CPrintDataSettings&) {};
// Most cut rows need this capability; without it "\x1b|P" fails with 111, as
// "CutWithoutCapabilityFails" shows.
const Setup kPapercut = [](CPrintDataSettings& s) { s.m_config.m_bCapRecPapercut = true; };

// Align(1) differs from the Align(0) the converter sends after a bitmap, so the stored commands
// can be told apart in the output.
Bytes StoredCommands() { return Align(1); }
// Two arbitrary bytes that the converter copies out unchanged.
Bytes StoredImage() { return {0xAA, 0xBB}; }
// Registers bitmap n with its stored command bytes and image bytes; rows then print it with
// "\x1b|nB".
void StoreBitmap(CPrintDataSettings& s, int n) {
  CKRVQueue commands, image;
  const Bytes c = StoredCommands(), i = StoredImage();
  // Append takes a 32-bit length, hence the cast from size_t.
  commands.Append(c.data(), static_cast<uint32_t>(c.size()));
  image.Append(i.data(), static_cast<uint32_t>(i.size()));
  s.StoreBitmap(n, commands, image);
}

// Every output starts with P, even for empty input, because the prologue comes first. A failing
// sequence does not stop the rest: "ErrorsDoNotStopTheRest" still prints its bold B yet reports
// 106, and a later success keeps an earlier failure. Feeds go out in steps of at most 255: 600
// lines give 255 + 255 + 90, and 600 units under the default mapping give 4 × 255 + 180 = 1200
// dots. A barcode block's count covers "s101h50w300dABCe", which is sixteen bytes, so the Z after
// it prints as text.
const TranslationCase kTranslationCases[] = {
    // plain text and control bytes
    {"PlainLine", kDefaults, "ABC\n", P + Text("ABC") + Bytes{LF}, 0},
    {"EmptyText", kDefaults, "", P, 0},
    {"CarriageReturn", kDefaults, "A\rB", P + Bytes{'A', CR, 'B'}, 0},
    {"AutoLfAddsLineFeedAfterCarriageReturn", [](CPrintDataSettings& s) { s.m_config.m_bAutoLf = true; }, "A\rB",
     P + Bytes{'A', CR, LF, 'B'}, 0},
    {"AutoLfDoesNotDoubleAnExistingLineFeed", [](CPrintDataSettings& s) { s.m_config.m_bAutoLf = true; }, "A\r\nB",
     P + Bytes{'A', CR, LF, 'B'}, 0},
    {"AutoLfAtTheEndOfText", [](CPrintDataSettings& s) { s.m_config.m_bAutoLf = true; }, "A\r",
     P + Bytes{'A', CR, LF}, 0},
    {"VerticalTabGoesAheadOfBufferedText", kDefaults, "A\x0b\x0b\x01" "B", P + Bytes{0x0B, 0x0B, 0x01, 'A', 'B'}, 0},
    {"LoneVerticalTabGoesAheadOfBufferedText", kDefaults, "A\x0b" "B", P + Bytes{0x0B, 'A', 'B'}, 0},
    {"DleDc4DropsItsFirstTwoBytes", kDefaults, "\x10\x14\x02" "A", P + Bytes{0x02, 'A'}, 0},
    {"DleDc4OneIsText", kDefaults, "\x10\x14\x01", P + Bytes{0x10, 0x14, 0x01}, 0},
    {"DleDc4AtTheEndIsText", kDefaults, "A\x10\x14", P + Bytes{'A', 0x10, 0x14}, 0},
    {"LoneEscIsText", kDefaults, "A\x1b" "xB", P + Bytes{'A', ESC, 'x', 'B'}, 0},
    {"EscRStaysInItsPlaceInTheLine", kDefaults, "A\x1bR\x03" "B", P + Bytes{'A', ESC, 'R', 0x03, 'B'}, 0},
    {"EscRWithoutItsParameterIsText", kDefaults, "A\x1bR", P + Bytes{'A', ESC, 'R'}, 0},
    {"EscTPassesThroughByDefault", kDefaults, "A\x1bt\x10" "B", P + Bytes{'A', ESC, 't', 0x10, 'B'}, 0},
    {"EscTIsDroppedWhenIgnored", [](CPrintDataSettings& s) { s.m_config.m_bIgnoreEscT = true; }, "A\x1bt\x10" "B",
     P + Text("AB"), 0},
    // alignment
    {"AlignCentre", kDefaults, "\x1b|cA", P + Align(1), 0},
    {"AlignLeft", kDefaults, "\x1b|lA", P + Align(0), 0},
    {"AlignRight", kDefaults, "\x1b|rAX", P + Align(2) + Text("X"), 0},
    {"AlignWithNumberIsAppliedAndFails", kDefaults, "\x1b|3cA", P + Align(1), 111},
    {"AlignUnknownLetterFails", kDefaults, "\x1b|xA", P, 111},
    {"AlignWithoutLetterFails", kDefaults, "\x1b|A", P, 111},
    // character attributes
    {"BoldOnAndOff", kDefaults, "\x1b|bCX\x1b|!bCY\n", P + Bold(1) + Text("X") + Bold(0) + Text("Y") + Bytes{LF}, 0},
    {"BoldTwiceSendsOnce", kDefaults, "\x1b|bCX\x1b|bCY", P + Bold(1) + Text("XY"), 0},
    {"BoldWithNonZeroNumberIsIgnored", kDefaults, "\x1b|1bCX", P + Text("X"), 0},
    {"BoldOffWhileOffSendsNothing", kDefaults, "\x1b|!bCX", P + Text("X"), 0},
    {"UnderlineOnAndOff", kDefaults, "\x1b|2uCA\x1b|!uCB", P + Underline(1) + Text("A") + Underline(0) + Text("B"), 0},
    {"UnderlineThicknessFiveIsIllegal", kDefaults, "\x1b|5uCA", P + Text("A"), 106},
    {"DoubleWidthSentOnceBeforeText", kDefaults, "\x1b|2CAB", P + Mode(0x20) + Text("AB"), 0},
    {"DoubleHeight", kDefaults, "\x1b|3CA", P + Mode(0x10) + Text("A"), 0},
    {"DoubleWidthAndHeight", kDefaults, "\x1b|4CA\x1b|1CB", P + Mode(0x30) + Text("A") + Mode(0x00) + Text("B"), 0},
    {"NormalSizeWhenAlreadyNormalSendsNothing", kDefaults, "\x1b|1CA", P + Text("A"), 0},
    {"CharacterSizeOutOfRangeIsIllegal", kDefaults, "\x1b|5CA", P + Text("A"), 106},
    {"NormalEndsDoubleWidthThroughThePrologue", kDefaults, "\x1b|2CAB\x1b|NC", P + Mode(0x20) + Text("AB") + P + Text("C"), 0},
    {"ReverseEndsWithTheCall", kDefaults, "\x1b|rvCA", P + Reverse(1) + Text("A") + Reverse(0), 0},
    {"ReverseOff", kDefaults, "\x1b|rvCA\x1b|!rvCB", P + Reverse(1) + Text("A") + Reverse(0) + Text("B"), 0},
    {"NormalEndsReverse", kDefaults, "\x1b|rvCA\x1b|N", P + Reverse(1) + Text("A") + P + Reverse(0), 0},
    {"WidthScaleIsSentAndRepeatedBeforeText", kDefaults, "\x1b|2hCA", P + Size(0x10) + Size(0x10) + Text("A"), 0},
    {"HeightScale", kDefaults, "\x1b|3vCA", P + Size(0x02) + Size(0x02) + Text("A"), 0},
    {"WidthAndHeightScaleCombine", kDefaults, "\x1b|2hC\x1b|3vCA", P + Size(0x10) + Size(0x12) + Size(0x12) + Text("A"), 0},
    {"ScaleOutOfRangeIsIllegal", kDefaults, "\x1b|9hCA", P + Text("A"), 106},
    {"ScaleWithoutNumberIsIllegal", kDefaults, "\x1b|vCA", P + Text("A"), 106},
    {"WidthScaleOnTwoColourKind1UsesPrintMode", [](CPrintDataSettings& s) { s.m_config.m_nTwoColorKind = 1; },
     "\x1b|2hCA", P + Mode(0x20) + Text("A"), 0},
    {"ItalicIsIllegal", kDefaults, "\x1b|iCA", P + Text("A"), 106},
    {"FontCharacterSequenceIsIllegal", kDefaults, "\x1b|fCA", P + Text("A"), 106},
    {"SubscriptIsIllegal", kDefaults, "\x1b|tbC", P, 106},
    {"UnknownCharacterLetterFails", kDefaults, "\x1b|xCA", P + Text("A"), 111},
    {"OtherColourFamilySequenceIsIgnored", kDefaults, "\x1b|rxCA", P + Text("A"), 0},
    {"SecondColourKind2", [](CPrintDataSettings& s) { s.m_config.m_bCapRecColor = true; s.m_config.m_nTwoColorKind = 2; },
     "\x1b|rCA", P + CharColor(0x32) + Text("A"), 0},
    {"SecondColourKind3", [](CPrintDataSettings& s) { s.m_config.m_bCapRecColor = true; s.m_config.m_nTwoColorKind = 3; },
     "\x1b|rCA", P + PrintColor(1) + Text("A"), 0},
    {"SecondColourWithoutCapabilityDoesNothing", kDefaults, "\x1b|rCA", P + Text("A"), 0},
    // feeds
    {"FeedLines", kDefaults, "\x1b|3lF", P + FeedLines(3), 0},
    {"FeedLinesBelowOneFeedsOne", kDefaults, "\x1b|lF", P + FeedLines(1), 0},
    {"FeedLinesAbove255AreSplit", kDefaults, "\x1b|600lF", P + FeedLines(255) + FeedLines(255) + FeedLines(90), 0},
    {"FeedDotsAbove255AreSplit", kDefaults, "\x1b|600uF", P + Repeat(FeedDots(255), 4) + FeedDots(0xB4), 0},
    {"FeedUnitsInTwips", [](CPrintDataSettings& s) { s.m_config.m_nMapMode = 2; }, "\x1b|1440uF",
     P + FeedDots(255) + FeedDots(161), 0},
    {"FeedUnitsInMetric", [](CPrintDataSettings& s) { s.m_config.m_nMapMode = 4; }, "\x1b|100uF",
     P + FeedDots(16), 0},
    {"FeedUnitsBelowOneFeedOne", kDefaults, "\x1b|uF", P + FeedDots(2), 0},
    {"ReverseFeedFails", kDefaults, "\x1b|2rF", P, 111},
    {"FeedWithoutLetterFails", kDefaults, "\x1b|2F", P, 111},
    // raw bytes
    {"RawBytesGoOutUnchanged", kDefaults, "\x1b|2E\x1b|X", P + Bytes{ESC, '|', 'X'}, 0},
    {"RawBytesZeroDoesNothing", kDefaults, "\x1b|0EA", P + Text("A"), 0},
    {"RawByteCountStopsAtTheEnd", kDefaults, "\x1b|9EAB", P + Text("AB"), 0},
    {"RawByteCountSaturates", kDefaults, "\x1b|99999999999999999999EAB", P + Text("AB"), 0},
    // logos
    // A logo is print data of its own: translated with its own prologue.
    {"TopLogoText", [](CPrintDataSettings& s) { s.m_config.m_topLogoText = XStringA("LOGO"); }, "\x1b|tL",
     P + P + Text("LOGO"), 0},
    {"BottomLogoText", [](CPrintDataSettings& s) { s.m_config.m_bottomLogoText = XStringA("END"); }, "\x1b|bLX",
     P + P + Text("ENDX"), 0},
    {"LogoPrintsItsStoredBitmap",
     [](CPrintDataSettings& s) { StoreBitmap(s, 1); s.m_config.m_topLogoText = XStringA("\x1b|1B"); }, "\x1b|tL",
     P + P + StoredCommands() + StoredImage() + Align(0), 0},
    {"LogoInsideALogoIsNotExpanded",
     [](CPrintDataSettings& s) { s.m_config.m_topLogoText = XStringA("A\x1b|tL\x1b|bLB"); s.m_config.m_bottomLogoText = XStringA("Z"); },
     "\x1b|tL", P + P + Text("AB"), 0},
    {"LogoFailureIsTheCallsResult", [](CPrintDataSettings& s) { s.m_config.m_bottomLogoText = XStringA("\x1b|2BA"); },
     "\x1b|bLX", P + P + Text("AX"), 111},
    {"LogoSuccessKeepsAnEarlierFailure", [](CPrintDataSettings& s) { s.m_config.m_topLogoText = XStringA("L"); },
     "\x1b|2B\x1b|tL", P + P + Text("L"), 111},
    {"LogoWithNumberFails", [](CPrintDataSettings& s) { s.m_config.m_topLogoText = XStringA("LOGO"); }, "\x1b|1tL", P, 111},
    {"MissingLogoPrintsNothing", kDefaults, "\x1b|tL", P, 0},
    {"UnknownLogoFails", kDefaults, "\x1b|xL", P, 111},
    // fonts
    {"FontB", kDefaults, "\x1b|1fTA", P + Mode(0x01) + Text("A"), 0},
    {"FontA", kDefaults, "\x1b|0fTA", P + Mode(0x00) + Text("A"), 0},
    {"FontC", kDefaults, "\x1b|2fTA", P + FontC() + Mode(0x01) + FontC() + Text("A"), 0},
    {"FontAboveTwoIsIllegal", kDefaults, "\x1b|3fTA", P + Text("A"), 106},
    {"FontWithOtherLetterIsIllegal", kDefaults, "\x1b|1xT", P, 106},
    // bitmaps
    {"StoredBitmap", [](CPrintDataSettings& s) { StoreBitmap(s, 2); }, "\x1b|2B",
     P + StoredCommands() + StoredImage() + Align(0), 0},
    {"StoredBitmapOnTwoColourKind1ResetsSpacing",
     [](CPrintDataSettings& s) { StoreBitmap(s, 2); s.m_config.m_nTwoColorKind = 1; s.m_state.m_nLineSpacing = 30; },
     "\x1b|2B", P + StoredCommands() + StoredImage() + Align(0) + Spacing(60), 0},
    {"MissingBitmapFails", kDefaults, "\x1b|2BA", P + Text("A"), 111},
    {"NvBitmap", [](CPrintDataSettings& s) { s.m_config.m_bUseNVImage = true; }, "\x1b|3B",
     P + Align(1) + NvPrint(0x20, 0x23) + Align(0), 0},
    {"NvBitmapWithStoredCommands",
     [](CPrintDataSettings& s) { s.m_config.m_bUseNVImage = true; s.m_config.m_nNVImageAlignment = -3; StoreBitmap(s, 3); },
     "\x1b|3B", P + Align(2) + StoredCommands() + NvPrint(0x20, 0x23) + Align(0), 0},
    {"NvBitmapOutsideTheSlotsFails", [](CPrintDataSettings& s) { s.m_config.m_bUseNVImage = true; }, "\x1b|300B", P, 111},
    {"NvBitmapZeroFails", [](CPrintDataSettings& s) { s.m_config.m_bUseNVImage = true; }, "\x1b|B", P, 111},
    {"DownloadedBitmapOne",
     [](CPrintDataSettings& s) { StoreBitmap(s, 1); s.m_config.m_bBitmap1Downloaded = true; }, "\x1b|1B",
     P + StoredCommands() + DownloadPrint() + Align(0), 0},
    {"BitmapIgnoredInPrintHeadMode",
     [](CPrintDataSettings& s) { StoreBitmap(s, 2); s.m_config.m_bPrintHead = true; }, "\x1b|2B", P, 0},
    // cuts
    {"CutWithFeedCut", [](CPrintDataSettings& s) { s.m_config.m_bCapRecPapercut = true; s.m_config.m_nFeedCut = 3; },
     "\x1b|100P", P + Bytes{LF, LF, LF} + PartialCut(), 0},
    {"CutAbove100Fails", [](CPrintDataSettings& s) { s.m_config.m_bCapRecPapercut = true; s.m_config.m_nFeedCut = 3; },
     "\x1b|101P", P, 111},
    {"CutWithoutCapabilityFails", kDefaults, "\x1b|P", P, 111},
    {"CutWithOtherLetterFails", kPapercut, "\x1b|xP", P, 111},
    {"FeedAndCut", kPapercut, "\x1b|fP", P + FeedAndCut(), 0},
    {"FeedAndCutEjectsOnPresenter",
     [](CPrintDataSettings& s) { s.m_config.m_bCapRecPapercut = true; s.m_config.m_bPresenter = true; s.m_config.m_bFullEject = true; },
     "\x1b|fP", P + FeedAndCut() + Eject(0x05), 0},
    {"MarkFeedOnOrdinaryModelFeedsAndCuts",
     [](CPrintDataSettings& s) { s.m_config.m_bCapRecPapercut = true; s.m_config.m_nCapRecMarkFeed = 1; }, "\x1b|P",
     P + FeedAndCut(), 0},
    {"BlackMarkModelInBlackMarkModeFormFeeds",
     [](CPrintDataSettings& s) {
       // In black-mark mode the cut becomes a single FF, not the feed-and-cut that mark feed gives
       // on an ordinary model.
       s.m_config.m_bCapRecPapercut = true; s.m_config.m_nCapRecMarkFeed = 1;
       s.m_config.m_bBlackMarkModel = true; s.m_config.m_bBlackMarkMode = true;
     },
     "\x1b|P", P + Bytes{FF}, 0},
    {"BlackMarkModelOutOfBlackMarkModeCutsAndEjects",
     [](CPrintDataSettings& s) {
       // Black-mark mode is left off, so a partial cut goes out; the eject uses 0x03 because
       // m_bFullEject stays false, while "FeedAndCutEjectsOnPresenter" sets it and gets 0x05.
       s.m_config.m_bCapRecPapercut = true; s.m_config.m_nCapRecMarkFeed = 1;
       s.m_config.m_bBlackMarkModel = true; s.m_config.m_bPresenter = true;
     },
     "\x1b|P", P + PartialCut() + Eject(0x03), 0},
    {"CutPauseSendsReleaseAndFormFeed",
     [](CPrintDataSettings& s) { s.m_config.m_bCutPause = true; s.m_qwTick = 10000; }, "\x1b|P",
     P + Bytes{0x10, 0x05, 0x08, 0x01, FF}, 0},
    {"CutPauseWithinPauseTimeSendsOnlyFormFeed",
     [](CPrintDataSettings& s) { s.m_config.m_bCutPause = true; s.m_qwTick = 10000; s.m_state.m_qwLastPauseTick = 6000; },
     "\x1b|P", P + Bytes{FF}, 0},
    {"LogosAroundACut",
     [](CPrintDataSettings& s) {
       // Two lines to the cutter become two LFs between the bottom logo and the cut; the bottom
       // logo prints before the cut and the top logo after it.
       s.m_config.m_bCapRecPapercut = true; s.m_config.m_nRecLinesToPaperCut = 2;
       // Alignment −1 gives Align(0) in front of the bottom logo.
       s.m_config.m_bottomLogo.m_imageAddress = W("12"); s.m_config.m_bottomLogo.m_nAlignment = -1;
       // Alignment −3 gives Align(2); each logo is followed by Align(0).
       s.m_config.m_topLogo.m_imageAddress = W("34"); s.m_config.m_topLogo.m_nAlignment = -3;
       // Both flags are set, so both logos appear around this one cut.
       s.m_state.m_bBottomLogoPending = true; s.m_state.m_bTopLogoPending = true;
     },
     "\x1b|P", P + Align(0) + NvPrint('1', '2') + Align(0) + Bytes{LF, LF} + PartialCut() + Align(2) + NvPrint('3', '4') + Align(0), 0},
    {"TopLogoWaitsWhenPrintedImmediately",
     [](CPrintDataSettings& s) {
       // With m_bPrintLogoImmediately set, the pending top logo does not follow this feed-and-cut;
       // the output is only P and FeedAndCut.
       s.m_config.m_bCapRecPapercut = true; s.m_config.m_bPrintLogoImmediately = true;
       s.m_config.m_topLogo.m_imageAddress = W("34"); s.m_state.m_bTopLogoPending = true;
     },
     "\x1b|fP", P + FeedAndCut(), 0},
    {"LogosAroundAFeedAndCut",
     [](CPrintDataSettings& s) {
       // m_nFeedCut = 1 puts one LF in front of the bottom logo, whereas in "CutWithFeedCut" a
       // value of 3 gives three LFs in front of the cut.
       s.m_config.m_bCapRecPapercut = true; s.m_config.m_nFeedCut = 1;
       // No alignment is set here, and both logos come out behind Align(1).
       s.m_config.m_bottomLogo.m_imageAddress = W("12");
       s.m_config.m_topLogo.m_imageAddress = W("34");
       s.m_state.m_bBottomLogoPending = true; s.m_state.m_bTopLogoPending = true;
     },
     "\x1b|fP", P + Bytes{LF} + Align(1) + NvPrint('1', '2') + Align(0) + FeedAndCut() + Align(1) + NvPrint('3', '4') + Align(0), 0},
    // barcodes (no generator: only the alignment)
    {"BarcodeBlockAddsItsAlignmentAndTranslationContinues", kDefaults, "\x1b|16Rs101h50w300dABCeZ", P + Align(1) + Text("Z"), 0},
    {"BarcodeBlockLeftAlignment", kDefaults, "\x1b|15Rs101a-1d0123e", P + Align(0), 0},
    {"BarcodeBlockLongerThanTheText", kDefaults, "\x1b|99Rs101a-3d01", P + Align(2), 0},
    // malformed sequences
    {"UnknownCommandIsSkipped", kDefaults, "\x1b|xyZA", P + Text("A"), 111},
    {"TwoLettersWithoutCommandPrintAsText", kDefaults, "\x1b|ab5", P + Bytes{ESC, '|', 'a', 'b', '5'}, 111},
    {"TwoLettersAtTheEndPrintAsText", kDefaults, "A\x1b|ab", P + Bytes{'A', ESC, '|', 'a', 'b'}, 111},
    {"LowerCaseLetterAtTheEndIsDropped", kDefaults, "A\x1b|b", P + Text("A"), 111},
    {"NumberAtTheEndIsDropped", kDefaults, "A\x1b|2", P + Text("A"), 111},
    {"BareEscapeBarAtTheEndIsDropped", kDefaults, "A\x1b|", P + Text("A"), 111},
    {"OneLetterTakesAnyCommandCharacter", kDefaults, "\x1b|b%A", P + Text("A"), 111},
    {"ErrorsDoNotStopTheRest", kDefaults, "\x1b|iCA\x1b|bCB", P + Text("A") + Bold(1) + Text("B"), 106},
    // Thai markers
    {"ThaiLineMarker", kDefaults, "A\x07" "B", P + Text("A") + FeedDots(5) + Position(0, 0) + Text("B"), 0},
    {"ThaiLineMarkerWithThaiFirmware", [](CPrintDataSettings& s) { s.m_config.m_bThaiFw = true; }, "A\x07",
     P + Text("A") + Bytes{LF}, 0},
    {"ThaiUpperMarkerOnThaiPage", [](CPrintDataSettings& s) { s.m_config.m_nPrinterCodePage = 23; }, "A\x08" "B",
     P + Text("A") + FeedDots(5) + Text("B"), 0},
    {"ThaiLowerMarkerGoesAheadOfTheLine", [](CPrintDataSettings& s) { s.m_config.m_nPrinterCodePage = 23; }, "A\x09" "B",
     P + FeedDots(8) + Text("AB"), 0},
    {"ThaiMarkersAreTextElsewhere", kDefaults, "\x08\x09", P + Bytes{0x08, 0x09}, 0},
    // PRINTHEAD: blank lines are held back
    {"PrintHeadHoldsTrailingBlankLines", [](CPrintDataSettings& s) { s.m_config.m_bPrintHead = true; }, "A\n\n\n",
     P + Bytes{'A', LF}, 0},
    {"PrintHeadSendsHeldLinesBeforeText", [](CPrintDataSettings& s) { s.m_config.m_bPrintHead = true; }, "A\n\n  \nB\n",
     P + Bytes{'A', LF, LF, LF, 'B', LF}, 0},
    {"PrintHeadBlankCarriageReturnLineFeedCountsOnce", [](CPrintDataSettings& s) { s.m_config.m_bPrintHead = true; },
     "\r\nB\n", P + Bytes{LF, 'B', LF}, 0},
    {"PrintHeadTextBeforeAnEscapeStillGetsItsLineFeed", [](CPrintDataSettings& s) { s.m_config.m_bPrintHead = true; },
     "A\x1b|bC\n", P + Text("A") + Bold(1) + Bytes{LF}, 0},
    {"PrintHeadCutDropsHeldLinesAndFeedsToTheCutter",
     [](CPrintDataSettings& s) {
       // The held blank lines are dropped at the cut; head distance 300 with offset 0 is fed as
       // 255 + 45 dots before Align(0) and the cut.
       s.m_config.m_bPrintHead = true; s.m_config.m_bCapRecPapercut = true;
       s.m_config.m_nHeadDistance = 300; s.m_config.m_nHeadOffset = 0;
     },
     "A\n\n\x1b|P", P + Bytes{'A', LF} + FeedDots(255) + FeedDots(45) + Align(0) + PartialCut(), 0},
};

// Value-parameterised fixture; each row builds its own settings and converter.
class Translation : public ::testing::TestWithParam<TranslationCase> {};

TEST_P(Translation, ProducesExactBytesAndResult) {
  const TranslationCase& c = GetParam();
  // Fresh settings for each row, so no state carries over between rows.
  CPrintDataSettings settings;
  // Applied before construction, so the converter starts from the changed settings.
  c.setup(settings);
  // The converter writes its result code back into these settings, which the test reads after the
  // call.
  krvpd::CPrintDataConverter converter(settings);
  CKRVQueue out;
  // The input goes in with the string's size, so embedded control bytes are all passed.
  const int result = converter.ConvertPrintData(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size(), out);
  // The whole output, prologue included, must match.
  EXPECT_EQ(Of(out), c.expected);
  // The return value and the stored result code must agree.
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(settings.m_state.m_nResultCode, c.result);
}

// Names come straight from the rows, all of which are letters and digits.
INSTANTIATE_TEST_SUITE_P(Sequences, Translation, ::testing::ValuesIn(kTranslationCases),
                         [](const ::testing::TestParamInfo<TranslationCase>& info) { return std::string(info.param.name); });

// --- the prologue -------------------------------------------------------------------------------
struct PrologueCase {
  // Also the instance name, once the characters that are not alphanumeric are replaced.
  const char* name;
  // Sets pending state or configuration; the prologue must send exactly what that setup enables.
  Setup setup;
  // The complete prologue output for that setup.
  Bytes expected;
};

std::ostream& operator<<(std::ostream& os, const PrologueCase& c) { return os << c.name; }

// The order, as "Everything" shows, is alignment, colour, code page, international set,
// upside-down, print mode, line spacing and character spacing. Line spacing goes out doubled and
// capped at 255: 30 gives 60, 24 gives 48 and 200 gives 255. Any alignment other than left is
// reset with Align(0). The colour command depends on m_nTwoColorKind: kind 2 gives
// CharColor(0x31), while kinds 1 and 3 give PrintColor(0). Font B is selected when the line holds
// 56 characters or when the printer reports font B.
const PrologueCase kPrologueCases[] = {
    {"Nothing pending", kDefaults, Mode(0)},
    {"AlignmentNotLeft", [](CPrintDataSettings& s) { s.m_state.m_alignment = krvpd::kRememberRight; }, Align(0) + Mode(0)},
    {"ColourSelectedKind2",
     [](CPrintDataSettings& s) { s.m_config.m_bCapRecColor = true; s.m_config.m_nTwoColorKind = 2; s.m_state.m_bColorSelected = true; },
     CharColor(0x31) + Mode(0)},
    {"ColourSelectedKind1",
     [](CPrintDataSettings& s) { s.m_config.m_bCapRecColor = true; s.m_config.m_nTwoColorKind = 1; s.m_state.m_bColorSelected = true; },
     PrintColor(0) + Mode(0)},
    {"CodePage", [](CPrintDataSettings& s) { s.m_config.m_nPrinterCodePage = 16; s.m_state.m_bCodePageChanged = true; },
     CodePage(16) + Mode(0)},
    {"CodePageUtf8SendsNothing",
     [](CPrintDataSettings& s) { s.m_config.m_nCharacterSet = 997; s.m_state.m_bCodePageChanged = true; }, Mode(0)},
    {"DoubleByteFont",
     [](CPrintDataSettings& s) {
       // Character set 932 with printer code page 4 gives MultiByte(4), and no separate CodePage
       // command is sent.
       s.m_config.m_bMultiLang = true; s.m_config.m_nCharacterSet = 932; s.m_config.m_nPrinterCodePage = 4;
       s.m_state.m_bCodePageChanged = true; s.m_state.m_bMultiBytePending = true;
     },
     MultiByte(4) + Mode(0)},
    {"LeaveDoubleByteFont",
     [](CPrintDataSettings& s) {
       // Character set 1252 with the multi-byte flag still pending gives MultiByte(0) first, then
       // CodePage(16).
       s.m_config.m_bMultiLang = true; s.m_config.m_nCharacterSet = 1252; s.m_config.m_nPrinterCodePage = 16;
       s.m_state.m_bCodePageChanged = true; s.m_state.m_bMultiBytePending = true;
     },
     MultiByte(0) + CodePage(16) + Mode(0)},
    {"ThaiModeOnMobilePrinter",
     [](CPrintDataSettings& s) { s.m_config.m_bRecMobile = true; s.m_config.m_nPrinterCodePage = 23; s.m_state.m_bCodePageChanged = true; },
     CodePage(23) + ThaiMode(1) + Mode(0)},
    {"ThaiModeThreePass",
     [](CPrintDataSettings& s) {
       // Three-pass Thai gives ThaiMode(0), Unicode shaping gives ThaiMode(2) and plain code page
       // 23 gives ThaiMode(1); each comes right after CodePage.
       s.m_config.m_bRecMobile = true; s.m_config.m_bThai3Pass = true; s.m_config.m_nPrinterCodePage = 34;
       s.m_state.m_bCodePageChanged = true;
     },
     CodePage(34) + ThaiMode(0) + Mode(0)},
    {"ThaiModeUnicodeShaping",
     [](CPrintDataSettings& s) {
       s.m_config.m_bRecMobile = true; s.m_config.m_bUniShape = true; s.m_config.m_nPrinterCodePage = 39;
       s.m_state.m_bCodePageChanged = true;
     },
     CodePage(39) + ThaiMode(2) + Mode(0)},
    {"ThaiModeNotOnExcludedModel",
     [](CPrintDataSettings& s) {
       // On an excluded model the code page is still sent, but no Thai mode follows.
       s.m_config.m_bRecMobile = true; s.m_config.m_bThaiModeExcluded = true; s.m_config.m_nPrinterCodePage = 23;
       s.m_state.m_bCodePageChanged = true;
     },
     CodePage(23) + Mode(0)},
    {"InternationalSet",
     [](CPrintDataSettings& s) { s.m_config.m_nInternationalCharSet = 8; s.m_state.m_bInternationalChanged = true; },
     Intl(8) + Mode(0)},
    {"UpsideDown", [](CPrintDataSettings& s) { s.m_config.m_bCapRecRotate180 = true; s.m_config.m_nRotatePrint = 259; },
     UpsideDown(1) + Mode(0)},
    {"UpsideDownAlreadySent",
     [](CPrintDataSettings& s) { s.m_config.m_bCapRecRotate180 = true; s.m_config.m_nRotatePrint = 259; s.m_state.m_nUpsideDown = 1; },
     Mode(0)},
    {"FontBForMoreCharactersThanFontA", [](CPrintDataSettings& s) { s.m_state.m_nRecLineChars = 56; }, Mode(1)},
    {"FontBReportedByThePrinter", [](CPrintDataSettings& s) { s.m_config.m_bFontBReported = true; }, Mode(1)},
    {"FontCInPlaceOfFontB", [](CPrintDataSettings& s) { s.m_state.m_nRecLineChars = 56; s.m_state.m_bFontC = true; },
     Mode(1) + FontC()},
    {"LineSpacing", [](CPrintDataSettings& s) { s.m_state.m_nLineSpacing = 30; s.m_state.m_bLineSpacingChanged = true; },
     Mode(0) + Spacing(60)},
    {"LineSpacingSaturates", [](CPrintDataSettings& s) { s.m_state.m_nLineSpacing = 200; s.m_state.m_bLineSpacingChanged = true; },
     Mode(0) + Spacing(255)},
    {"CharacterSpacing", [](CPrintDataSettings& s) { s.m_config.m_nCharSpace = 2; }, Mode(0) + CharSpacing(2)},
    {"NoCharacterSpacingOnThaiPages", [](CPrintDataSettings& s) { s.m_config.m_nCharSpace = 2; s.m_config.m_nPrinterCodePage = 31; },
     Mode(0)},
    {"Everything",
     [](CPrintDataSettings& s) {
       // Centre alignment is remembered, so Align(0) comes first.
       s.m_state.m_alignment = krvpd::kRememberCentre;
       // Kind 3 gives PrintColor(0), the same as kind 1.
       s.m_config.m_bCapRecColor = true; s.m_config.m_nTwoColorKind = 3; s.m_state.m_bColorSelected = true;
       s.m_config.m_nPrinterCodePage = 2; s.m_state.m_bCodePageChanged = true;
       s.m_config.m_nInternationalCharSet = 3; s.m_state.m_bInternationalChanged = true;
       // Rotation 259 together with the rotate capability gives UpsideDown(1).
       s.m_config.m_bCapRecRotate180 = true; s.m_config.m_nRotatePrint = 259;
       // 24 goes out as Spacing(48).
       s.m_state.m_nLineSpacing = 24; s.m_state.m_bLineSpacingChanged = true;
       // Character spacing comes last, as CharSpacing(1).
       s.m_config.m_nCharSpace = 1;
     },
     Align(0) + PrintColor(0) + CodePage(2) + Intl(3) + UpsideDown(1) + Mode(0) + Spacing(48) + CharSpacing(1)},
};

// Fixture for the prologue rows; each row builds its own settings.
class Prologue : public ::testing::TestWithParam<PrologueCase> {};

TEST_P(Prologue, SendsPendingSettingsInOrderAndClearsTheirFlags) {
  CPrintDataSettings settings;
  // Setup runs before the converter is built, as in the translation rows.
  GetParam().setup(settings);
  krvpd::CPrintDataConverter converter(settings);
  // Set the same way before both calls, so the second prologue differs from the first only by what
  // the first one cleared.
  settings.m_state.m_bRotationChanged = true;
  COPOSCommand builder;
  // Writes the prologue alone into the builder, with no print data.
  converter.ApplyPrintState(builder);
  EXPECT_EQ(Of(builder.GetQueue()), GetParam().expected);
  // Everything pending went out: a second prologue only selects the font again.
  COPOSCommand again;
  settings.m_state.m_bRotationChanged = true;
  converter.ApplyPrintState(again);
  const Bytes second = Of(again.GetQueue());
  // These are the ESC commands for alignment, code page, international set, upside-down, line
  // spacing and print colour, as their bytes appear in the builder tables; none may appear again.
  for (uint8_t once : {uint8_t(0x61), uint8_t(0x74), uint8_t(0x52), uint8_t(0x7B), uint8_t(0x33), uint8_t(0x72)}) {
    // Searched as a two-byte pair, so a lone byte of the same value does not count.
    const Bytes command{ESC, once};
    EXPECT_EQ(std::search(second.begin(), second.end(), command.begin(), command.end()), second.end())
        << "sent twice: ESC " << int(once);
  }
  // The first call must clear each pending flag.
  EXPECT_FALSE(settings.m_state.m_bCodePageChanged);
  EXPECT_FALSE(settings.m_state.m_bInternationalChanged);
  EXPECT_FALSE(settings.m_state.m_bLineSpacingChanged);
  // The colour flag may stay set only on a printer without colour capability.
  EXPECT_FALSE(settings.m_state.m_bColorSelected && settings.m_config.m_bCapRecColor);
  // After Align(0) the remembered alignment is left.
  EXPECT_EQ(settings.m_state.m_alignment, krvpd::kRememberLeft);
}

INSTANTIATE_TEST_SUITE_P(PendingSettings, Prologue, ::testing::ValuesIn(kPrologueCases),
                         [](const ::testing::TestParamInfo<PrologueCase>& info) {
                           // Names such as "Nothing pending" contain a space, which gtest does not
                           // accept in parameter names.
                           std::string n = info.param.name;
                           // Each character that is not a letter or digit becomes '_'; the cast to
                           // unsigned char keeps isalnum defined for bytes above 0x7F.
                           for (char& ch : n) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

}  // namespace
