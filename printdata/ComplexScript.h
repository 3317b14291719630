// ComplexScript.h — preparation of Arabic, Farsi and Thai text before the escape-sequence
// translation: contextual forms, visual order, Thai three-line composition.
//
// Each function takes the text already converted into the printer page's bytes and gives the
// bytes to translate. Threading: none of their own; they run under the print-settings lock.
#pragma once

#include <string>

#include "printdata/ArabicShaping.h"
#include "printdata/ThaiComposition.h"

namespace krvpd {

class IPrintSettings;
struct CPrintDataConfig;
struct CPrintDataState;

// The shaping settings taken from the print settings.
CArabicSettings ArabicSettingsOf(const CPrintDataConfig& cfg);
CThaiComposeSettings ThaiSettingsOf(const CPrintDataConfig& cfg, const CPrintDataState& st);

// PrintNormal / PrintImmediate with CharacterSet 864 or 1256: text is page-1256 bytes
// (Arabic-Indic digits already at B0–B9); processed line by line in place.
void ConvertArabicLines(std::string& text, IPrintSettings& settings);

// THAI3PASS on a Thai printer page (23, 31, 34, 35, 39): composes three print lines per
// source line with the Thai line markers; in place.
void ComposeThaiLines(std::string& text, IPrintSettings& settings);

// The Arabic converter's line processing (ValidateData, test page): bytes of the IBM 864
// table → result, each line shaped word by word and reordered.
void ConvertArabicClassLines(std::string& bytes, std::string& result, IPrintSettings* log);

// The Farsi converter's line processing: bytes of the Farsi page → result, each line shaped
// and reordered.
void ConvertFarsiLines(std::string& bytes, std::string& result, IPrintSettings* log);

}  // namespace krvpd
