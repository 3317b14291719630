// SymbolEngine.h — the virtual printer's barcodes and two-dimensional symbols.
//
// A CSymbolEngine keeps what the barcode and GS ( k setting commands select (height, module
// width, HRI position and font, the per-class symbol settings and stored data) and turns each
// GS k and each GS ( k print function into a picture, the way a printer does: with libzint,
// from the command data, at the module size and height in force. Data the printer would refuse
// are reported as refused, with the reason; nothing is ever drawn for them.
//
// Class 33 is Data Matrix on a mobile model and the stacked GS1 DataBar on the others.
// SetCompositeSize is read as the service's builder writes it: both sizes behind a length of 3.
//
// Not thread-safe: the virtual printer calls it under its state mutex; the listing uses its
// own instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace krv::vprinter {

class CPaper;

struct SymbolOutcome {
  enum class Kind { Nothing, Drawn, Refused, NotDrawn };
  Kind kind = Kind::Nothing;  // Nothing: a setting, or a store without printing
  std::string what;           // "Code 128", "QR Code", ...
  std::string reason;         // Refused / NotDrawn: why
  std::string text;           // the data as a scanner reads them (Drawn)
  int width = 0;              // Drawn: picture in dots, one byte per dot (255 black)
  int height = 0;
  std::vector<uint8_t> pixels;
  std::string hri;            // human-readable text to print with a one-dimensional code
  int hriPosition = 0;        // 0 none, 1 above, 2 below, 3 both
  int hriFont = 0;            // 0 font A, 1 font B
};

class CSymbolEngine {
 public:
  CSymbolEngine(bool mobile, int paperWidthDots) : m_mobile(mobile), m_paperWidth(paperWidthDots) {}

  // ESC @: every setting back to its default, stored symbol data dropped.
  void Reset();
  // True for the commands Execute takes: GS h, GS w, GS H, GS f, GS k, GS ( k.
  static bool Handles(const uint8_t* cmd, size_t length);
  // Executes one complete command.
  SymbolOutcome Execute(const uint8_t* cmd, size_t length);
  // A short note for the listing about the outcome ("drawn: Code 128 \"AB12\"", "refused: ...").
  static std::string Describe(const SymbolOutcome& o);

  // Code 128 data with the printer's set escapes ("{A", "{B", "{C", "{S", "{1".."{4", "{{")
  // as a scanner reads them; false with a reason when the printer refuses them.
  static bool DecodeCode128(const uint8_t* data, size_t length, std::string& text, std::string& reason);
  // UPC-E from the 11- or 12-digit UPC-A form (number system 0), zero-suppressed: the seven
  // digits number system + six; false when the number cannot be suppressed.
  static bool SuppressUpcA(const std::string& upcA, std::string& upcE);

 private:
  SymbolOutcome Linear(uint8_t m, const uint8_t* data, size_t n);
  SymbolOutcome Print2D(uint8_t cn);
  // Parameter byte i of the setting cn/fn, or fallback when it was never set.
  int Setting(int cn, int fn, int fallback, size_t i = 0) const;

  bool m_mobile;
  int m_paperWidth;
  // GS h / GS w / GS H / GS f
  int m_height = 162;
  int m_moduleWidth = 3;
  int m_hriPosition = 0;
  int m_hriFont = 0;
  // GS ( k settings per symbol class (cn -> fn -> parameter bytes) and stored data per class.
  std::map<int, std::map<int, std::vector<uint8_t>>> m_settings;
  std::map<int, std::vector<uint8_t>> m_stored;
};

// Puts an outcome on the paper: the picture with its human-readable line above and/or below,
// or a placeholder line naming a refused or undrawn symbol.
void PrintSymbol(CPaper& paper, const SymbolOutcome& o);

}  // namespace krv::vprinter
