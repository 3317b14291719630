// PrinterAdvancedModel.h — the receipt printer's "Advanced Setting" dialog: character set,
// default font, Thai combination, international character set, margins, image processing,
// brightness, threshold and feed before cut.
//
// Values start from the device key when present, else from the model INF. Every value is
// written as a DWORD except "DefaultFont" (a string, as the service reads it). The third font
// "C" of a printer with two fonts is written as DefaultFont "B" with UsingFontC 1 (font B and C
// swapped), which the service opens; a printer whose RecLineCharsList has three entries has a
// real font "C".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DeviceStore.h"

namespace krv::setup {

class CPrinterAdvancedModel {
 public:
  // values: the device key; inf: the model INF; modelCode: the "Model" value.
  void Load(const KeyValues& values, const std::string& inf, uint32_t modelCode);
  // Reloads from the INF only (no registry values).
  void LoadDefaults(const std::string& inf, uint32_t modelCode);

  // Lists (a stored value a list lacks is an extra entry at the end).
  std::vector<std::string> characterSets;  // CharacterSetList entries, shown whole
  std::vector<std::string> fonts;          // "A", "B", ... then "C"
  std::vector<std::string> imageModes;     // "None", "Mono Dithering"[, "Grayscale"]
  static const std::vector<std::string>& ThaiModes();              // "Disable", "Enable"
  static const std::vector<std::string>& InternationalCharsets();  // "USA" ... "Korea"
  static std::vector<std::string> LeftMargins();                   // "0" .. "96"
  static std::vector<std::string> CharSpaces();                    // "0", "1", "2"

  // Current selections and numbers.
  int characterSet = 0;  // index into characterSets
  int font = 0;          // index into fonts
  int thai = 0;          // 0 Disable, 1 Enable
  int internationalCharset = 0;
  int leftMargin = 0;
  int charSpace = 0;
  int imageMode = 0;     // index into imageModes
  int brightness = 0;    // 0..100
  int threshold = 127;   // 0..255
  int feedCut = 0;       // 0..9
  // Kept as read.
  uint32_t imageRle = 0, imageSplitCount = 246, imageTwoColor = 0;

  // Selection helpers for the command line (by text; false when the text is not an entry).
  bool SelectCharacterSet(const std::string& text);  // "437" or "437(USA)"
  bool SelectFont(const std::string& letter);
  bool SelectImageMode(const std::string& text);
  bool SelectInternationalCharset(const std::string& text);  // name or index

  // Range checks of the numbers; the message text of the first failure.
  bool Check(std::string* message) const;
  // Adds the values to a batch.
  void AddToBatch(krv::RegistryBatch& batch, const std::u16string& keyPath) const;

 private:
  uint32_t m_characterSetValue = 0;
  int m_swapIndex = -1;  // the "C" entry of a two-font printer (font B and C swapped)
};

}  // namespace krv::setup
