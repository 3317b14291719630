// PrintTextConversion.h — the print methods' text conversion: Unicode print data into the
// bytes the escape-sequence translator takes, by the CharacterSet in force.
//
//   101        page 874; after the closing line feed the Thai mapping
//   864, 1256  page 1256 with Arabic-Indic and Persian digits at B0–B9, then the Arabic lines
//   997        UTF-8
//   others     the CharacterSet's converter with "?", then on a Thai printer page with
//              THAI3PASS the three-line composition
//
// Threading: called under the print-settings lock (it reads the configuration and writes the
// state's once-per-CharacterSet log flag).
#pragma once

#include <string>
#include <string_view>

namespace krvpd {

class IPrintSettings;

// Converts text into out (replaced). addLastLf appends "\n" when the bytes do not end with it.
void ConvertPrintText(std::u16string_view text, IPrintSettings& settings, bool addLastLf, std::string& out);

// The bytes ValidateData translates: the CharacterSet's converter for every set.
void ConvertValidateText(std::u16string_view text, IPrintSettings& settings, std::string& out);

// The bytes of the CheckHealth test page: the CharacterSet's converter for every set, as
// ValidateData, then the Thai three-line composition where PrintNormal would compose.
void ConvertTestPageText(std::u16string_view text, IPrintSettings& settings, std::string& out);

// True for the printer pages of the Thai three-line composition.
bool IsThaiComposePage(int printerCodePage);

}  // namespace krvpd
