// PrintDataConverter.h — translation of OPOS print data (text with ESC | sequences, already in
// the printer's code page) into the printer's command stream.
//
// One pass over the bytes: printable bytes gather in a line buffer that is flushed as one block
// at every control byte or escape sequence; attribute commands are sent lazily, only when the
// wanted value differs from the last one sent. Errors never stop the translation: the offending
// sequence is skipped (or printed as text), the result code (106 illegal, 111 failure) is kept
// in the settings' state and returned, and the rest of the text is translated.
//
// Numbers and lengths taken from the text are bounded: counts never reach past the end of the
// text, numbers saturate, feeds are split into commands of at most 255 units and limited to
// kMaxFeedUnits per sequence.
//
// Threading: an object is used by one thread at a time (the thread of the print call, under the
// service's print lock). It keeps no state of its own between calls: everything lasting lives in
// the IPrintSettings object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/KRVQueue.h"
#include "common/XString.h"
#include "printdata/KRVDeviceLanguage.h"
#include "printdata/PrintSettings.h"

namespace krvpd {

// Internal marker bytes in the text handed to the translator.
constexpr uint8_t kMarkLineStart = 0x05;  // written by WrapLeftMargin
constexpr uint8_t kMarkThaiLine = 0x07;   // Thai preparation
constexpr uint8_t kMarkThaiUpper = 0x08;
constexpr uint8_t kMarkThaiLower = 0x09;

constexpr int kMaxEscNumber = 999999999;  // ESC | numbers saturate here
constexpr int kMaxFeedUnits = 65535;      // largest feed one sequence sends (lines or half dots)

// An ESC | sequence as read from the text.
struct CEscSequence {
  bool m_bValid = false;     // false: two lower-case letters without a command letter
  bool m_bComplete = false;  // false: the text ended inside the sequence
  bool m_bOff = false;       // "!"
  bool m_bHasNumber = false;
  int m_nNumber = 0;
  char m_letters[3] = {0, 0, 0};
  int m_nLetters = 0;
  uint8_t m_command = 0;
  size_t m_nLength = 0;      // bytes from the ESC up to and including the command
};

// Reads the sequence at text[pos] (which holds ESC and text[pos + 1] holds '|').
CEscSequence ParseEscSequence(const uint8_t* text, size_t length, size_t pos);

// MapMode units to dots: (value * multiplier + addend) / divisor.
long long MapModeToDots(int mapMode, long long value);

class CPrintDataConverter {
 public:
  explicit CPrintDataConverter(IPrintSettings& settings) : m_settings(settings) {}

  // Translates the text into out; returns the result code (0, 106 or 111). The zero-terminated
  // form stops at the first zero byte; the others translate every byte.
  int ConvertPrintData(const char* text, CKRVQueue& out);
  int ConvertPrintData(const XStringA& text, CKRVQueue& out);
  int ConvertPrintData(const uint8_t* text, size_t length, CKRVQueue& out);

  // The variant for sideways printing in page mode.
  int ConvertRotatedData(const char* text, CKRVQueue& out);
  int ConvertRotatedData(const uint8_t* text, size_t length, CKRVQueue& out);

  // Appends the commands of every pending device setting.
  void ApplyPrintState(CKRVDeviceLanguage& builder);

  // Re-wraps the text for the left margin, with a line-start marker (05) before every line.
  XStringA WrapLeftMargin(const XStringA& text);
  XStringA WrapLeftMargin(const uint8_t* text, size_t length);

  // PRINTHEAD mode: appends the deferred line feeds and the line; returns false (appending
  // nothing) when the line holds only spaces.
  bool FlushDeferredLines(CKRVDeviceLanguage& builder, const CKRVQueue& line);

  // Appends a logo printed around a cut: its alignment, the NV image, the remembered alignment.
  void AppendLogo(CKRVDeviceLanguage& builder, const CLogoConfig& logo);

 private:
  struct Walk;
  int Convert(const uint8_t* text, size_t length, CKRVQueue& out, bool rotated);
  bool FontBActive();
  void Log(const char* line);
  void LogFeedCut();

  IPrintSettings& m_settings;
  int m_nLogoDepth = 0;  // above 0 while a logo is translated (its own logo sequences do nothing)
};

}  // namespace krvpd
