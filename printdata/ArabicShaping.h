// ArabicShaping.h — contextual forms and visual order of Arabic text for printers that print
// one glyph per byte from left to right.
//
// Two paths:
//  - the print path (PrintNormal, PrintImmediate): text in code page 1256 with the Arabic-Indic
//    digits at B0–B9, handled line by line by one of three line processors (run, word, word
//    order kept); contextual glyphs are the printer's page-22 (864 layout) bytes;
//  - the converter path (ValidateData, test page): bytes already in the 864 layout, each word
//    shaped by its letters' positions, then the line put into visual order.
//
// All functions are pure: bytes in, bytes out, driven by a settings value. Output size never
// follows from a guess at the input length; buffers grow as bytes are appended.
//
// Threading: none; no shared state beyond constant tables.
#pragma once

#include <string>
#include <string_view>

namespace krvpd {

// Settings of the print path (INF [SPECIALFUNC] values and the CharacterSet).
struct CArabicSettings {
  int m_nCharacterSet = 1256;       // 864 or 1256: the page a MIXED1256 run starts in
  bool m_bMixed1256 = false;        // MIXED1256: switch pages inside runs
  bool m_bVariableArabic = true;    // VARIABLE_ARABIC: contextual forms
  bool m_bReverseArabic = true;     // REVERSE_ARABIC: runs reversed into visual order
  bool m_bNewProcess = true;        // USE_NEW_ARABIC_PROCESS: word processor, else run processor
  bool m_bReverseWordOrder = false; // USE_REVERSE_WORD_ORDER: word processor keeping word order
  bool m_bIgnoreEscT = false;       // IGNORE_ESC_t: the application's ESC t are dropped first
};

// Printer page numbers and their selection (ESC t n).
constexpr unsigned char kPage864 = 0x16;   // 22
constexpr unsigned char kPage1256 = 0x28;  // 40

// The whole print path: every line (each keeping its line feed) through the configured line
// processor. emittedPageSwitch, when given, is set when the result holds page switches of the
// shaping's own.
std::string ConvertArabicLines(std::string_view text, const CArabicSettings& settings,
                               bool* emittedPageSwitch = nullptr);

// One line (with or without its line feed) through each processor.
std::string ProcessArabicRunLine(std::string_view line, const CArabicSettings& settings);
std::string ProcessArabicWordLine(std::string_view line, const CArabicSettings& settings);
std::string ProcessArabicWordOrderLine(std::string_view line, const CArabicSettings& settings);

// An Arabic run in visual order → contextual printer bytes (page switches with MIXED1256);
// unchanged when VARIABLE_ARABIC is off.
std::string ShapeArabic(std::string_view run, const CArabicSettings& settings);
// The run reversed when REVERSE_ARABIC is set, else unchanged.
std::string ReverseArabic(std::string_view run, const CArabicSettings& settings);

// Converter path. logLine, when given, receives the log lines of dropped bytes.
using ArabicLogFn = void (*)(void* context, const char* line);

// A word in the 864 layout → the forms its letters take at the start, end or inside the word.
std::string ConvertArabicWord(std::string_view word, ArabicLogFn log = nullptr, void* context = nullptr);
// A line: each word (a space stays with the word before it) through ConvertArabicWord.
std::string ConvertArabicLine(std::string_view line, ArabicLogFn log = nullptr, void* context = nullptr);
// A shaped line → visual order: right-to-left words grouped and reversed, others kept.
std::string ReorderArabicLine(std::string_view line);
// The converter's whole processing of its bytes: line by line, shaped, reordered, each line
// followed by a line feed. The page-1256 glyph of alef with hamza below, written by the
// converter as 16 74 1B C5 28 74 1B, leaves as ESC t 40, C5, ESC t 22 wherever its word lands.
std::string ConvertArabicClassText(std::string_view bytes, ArabicLogFn log = nullptr, void* context = nullptr);

}  // namespace krvpd
