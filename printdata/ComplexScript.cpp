// ComplexScript.cpp — Arabic, Farsi and Thai line processing.
//
// Pass-through for now: the text goes to the translator as converted.
#include "printdata/ComplexScript.h"

#include "printdata/PrintSettings.h"

namespace krvpd {

void ConvertArabicLines(std::string& text, IPrintSettings& settings) {}

void ComposeThaiLines(std::string& text, IPrintSettings& settings) {}

void ConvertArabicClassLines(std::string& bytes, std::string& result, IPrintSettings* log) { result.swap(bytes); }

void ConvertFarsiLines(std::string& bytes, std::string& result, IPrintSettings* log) { result.swap(bytes); }

}  // namespace krvpd
