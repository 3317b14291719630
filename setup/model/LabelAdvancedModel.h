// LabelAdvancedModel.h — the label printer's media settings dialog: print, media and
// operation modes, orientation, speed, density, HRI size, adjustments, cutting period, paper
// size and margins.
//
// The mode combos are stored by the first letter of their text ("Smart Calibration" as "A");
// numbers as DWORDs. Values start from the device key, else from the model INF's [LABEL].
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DeviceStore.h"

namespace krv::setup {

class CLabelAdvancedModel {
 public:
  void Load(const KeyValues& values, const std::string& inf);
  // "&Default": the values of the model INF.
  void LoadDefaults();

  // Lists, by the model's capabilities.
  std::vector<std::string> printModes;      // "Direct thermal"[, "Thermal transfer"]
  std::vector<std::string> mediaTypes;      // "Gap", "Black mark", "Continuous"[, "Smart Calibration"]
  std::vector<std::string> operationModes;  // "Tear Off"[, "Cutter"][, "Rewinder"]
  static const std::vector<std::string>& Orientations();  // "Top to Bottom", "Bottom to Top"

  int printMode = 0, mediaType = 0, operationMode = 0, orientation = 0;
  int speed = 0, density = 0, hriSize = 1, tearOff = 0, offset = 0, cutPeriod = 1;
  int paperWidth = 0, paperLength = 0, leftMargin = 0, topMargin = 0;
  bool rightToLeft = false;
  std::string languageType = "SLCS";
  // Kept as read.
  int offsetLength = 0, gapLength = 0, backFeed = 0, backFeedStep = 0;

  // Limits from the INF: [LABEL] SpeedMin (0), SpeedMax (6), DensityMax (20).
  int speedMin = 0, speedMax = 6, densityMax = 20;
  std::string SpeedRangeText() const;    // "(%d - %d)"
  std::string DensityRangeText() const;  // "(1 - %d)"

  // Enabled states: "Paper Length :" is disabled while "Smart Calibration" is selected;
  // "Cutting Period :" is enabled only while "Cutter" is selected.
  bool PaperLengthEnabled() const;
  bool CutPeriodEnabled() const;

  // Selection by text or by stored letter (command line).
  static bool SelectByText(const std::vector<std::string>& list, const std::string& text, int* index);

  bool Check(std::string* message) const;
  void AddToBatch(krv::RegistryBatch& batch, const std::u16string& keyPath) const;

 private:
  void ApplyValues(const KeyValues* values);
  std::string m_inf;
};

}  // namespace krv::setup
