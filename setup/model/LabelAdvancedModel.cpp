/*
 * Holds the label printer's media settings as they pass between the device's stored values, the
 * model INF and the registry. Load keeps the INF path and fills every field through ApplyValues.
 * ApplyValues takes each setting from the given values when they have it, and from the INF's
 * [LABEL] section otherwise. LoadDefaults does the same with the INF alone, so it relies on the
 * path kept by an earlier Load. The mode lists are rebuilt from the INF's capability flags on each
 * load, and each mode is selected by its stored letter. Check reports the first field out of
 * range, and AddToBatch writes the modes back as letters and the numbers as DWORDs.
 */
#include "LabelAdvancedModel.h"

#include <cstdio>

#include "platform/Bstr.h"
#include "platform/Profile.h"

namespace krv::setup {

namespace {

// Stored letter of a mode text.
std::string LetterOf(const std::string& text) {
  // "Smart Calibration" is the one text whose letter is not its first character; an empty text
  // gives an empty letter.
  if (text == "Smart Calibration") return "A";
  return text.empty() ? std::string() : std::string(1, text[0]);
}

// Text of a stored letter within a list; empty when the list has no entry for it.
int IndexOfLetter(const std::vector<std::string>& list, const std::string& letter) {
  // Returns the index of the first entry whose letter matches, case ignored, or -1 when none does;
  // e.g. "b" in {"Gap", "Black mark", "Continuous"} gives 1.
  for (size_t i = 0; i < list.size(); ++i)
    if (EqualsNoCase(LetterOf(list[i]), letter)) return static_cast<int>(i);
  return -1;
}

// Negative values wrap in the cast: -5 is stored as 4294967291, which num reads back as -5 through
// its int32_t cast.
krv::RegValue Dw(int n) {
  krv::RegValue v;
  v.type = krv::RegType::Dword;
  v.dword = static_cast<uint32_t>(n);
  return v;
}

}  // namespace

const std::vector<std::string>& CLabelAdvancedModel::Orientations() {
  static const std::vector<std::string> list{"Top to Bottom", "Bottom to Top"};
  return list;
}

void CLabelAdvancedModel::Load(const KeyValues& values, const std::string& inf) {
  // The path is stored before ApplyValues because its lambdas read m_inf.
  m_inf = inf;
  ApplyValues(&values);
}

// With no values, every field comes from the INF path kept by the last Load; before any Load that
// path is empty.
void CLabelAdvancedModel::LoadDefaults() { ApplyValues(nullptr); }

void CLabelAdvancedModel::ApplyValues(const KeyValues* values) {
  const std::string& inf = m_inf;
  auto infInt = [&](std::u16string_view section, std::u16string_view key, int def) {
    return krv::GetPrivateProfileInt(inf, section, key, def);
  };
  auto num = [&](std::string_view name, int def = 0) -> int {
    // The int32_t cast turns a DWORD above 2147483647 back into a negative number.
    if (values && values->Has(name)) return static_cast<int>(static_cast<int32_t>(values->Dword(name)));
    return infInt(u"LABEL", krv::Utf8ToU16(name), def);
  };
  auto str = [&](std::string_view name, const char* def) -> std::string {
    if (values && values->Has(name)) return values->String(name);
    return krv::U16ToUtf8(krv::GetPrivateProfileString(inf, u"LABEL", krv::Utf8ToU16(name), krv::Utf8ToU16(def)));
  };

  // Limits and capability flags always come from the INF, even when stored values are given.
  speedMin = infInt(u"LABEL", u"SpeedMin", 0);
  speedMax = infInt(u"LABEL", u"SpeedMax", 6);
  densityMax = infInt(u"LABEL", u"DensityMax", 20);
  const bool cutter = infInt(u"POSPRINTER", u"CapRecPapercut", 0) != 0;
  const bool rewinder = infInt(u"LABEL", u"CapRewinder", 0) != 0;
  const bool ribbon = infInt(u"LABEL", u"CapRibbon", 0) != 0;
  const bool sensing = infInt(u"LABEL", u"CapMediaSensing", 0) != 0;

  // The lists are rebuilt on each load, so an extra entry appended by an earlier select does not
  // carry over.
  printModes = {"Direct thermal"};
  if (ribbon) printModes.push_back("Thermal transfer");
  mediaTypes = {"Gap", "Black mark", "Continuous"};
  if (sensing) mediaTypes.push_back("Smart Calibration");
  operationModes = {"Tear Off"};
  if (cutter) operationModes.push_back("Cutter");
  if (rewinder) operationModes.push_back("Rewinder");

  // A stored letter the model's list lacks stays as an extra entry and is written back.
  auto select = [](std::vector<std::string>& list, const std::string& letter, const char* const* names) {
    int i = IndexOfLetter(list, letter);
    // An empty letter selects entry 0. An unknown letter appends the full name whose letter
    // matches, or the bare letter when no name matches; e.g. "C" on a model without CapRecPapercut
    // appends "Cutter" as entry 1.
    if (i >= 0 || letter.empty()) return i < 0 ? 0 : i;
    std::string text = letter;
    for (const char* const* n = names; *n; ++n)
      if (EqualsNoCase(LetterOf(*n), letter)) text = *n;
    list.push_back(text);
    return static_cast<int>(list.size() - 1);
  };
  static const char* const printNames[] = {"Direct thermal", "Thermal transfer", nullptr};
  static const char* const mediaNames[] = {"Gap", "Black mark", "Continuous", "Smart Calibration", nullptr};
  static const char* const operationNames[] = {"Tear Off", "Cutter", "Rewinder", nullptr};
  printMode = select(printModes, str("PrintType", "D"), printNames);
  // With the default "A" on a model without CapMediaSensing, "Smart Calibration" is appended and
  // selected.
  mediaType = select(mediaTypes, str("PaperType", "A"), mediaNames);
  operationMode = select(operationModes, str("OperationMode", "T"), operationNames);
  languageType = str("LanguageType", "SLCS");
  // str can give an empty string when the stored value is empty, so it is replaced here.
  if (languageType.empty()) languageType = "SLCS";

  // Any nonzero stored value selects the second orientation.
  orientation = num("Orientation") != 0 ? 1 : 0;
  speed = num("PrintSpeed");
  density = num("Density");
  hriSize = num("HRISize");
  tearOff = num("TearOffPosition");
  offset = num("OffsetPosition");
  cutPeriod = num("CutterPeriod");
  paperWidth = num("PaperWidth");
  paperLength = num("PaperLength");
  leftMargin = num("LeftMargin");
  topMargin = num("TopMargin");
  rightToLeft = num("RightToLeft") != 0;
  offsetLength = num("OffsetLength");
  gapLength = num("GapLength");
  backFeed = num("BackFeed");
  backFeedStep = num("BackFeedStep");
}

std::string CLabelAdvancedModel::SpeedRangeText() const {
  char buf[64];
  // e.g. speedMin 0 and speedMax 6 give "(0 - 6)".
  std::snprintf(buf, sizeof buf, "(%d - %d)", speedMin, speedMax);
  return buf;
}

std::string CLabelAdvancedModel::DensityRangeText() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "(1 - %d)", densityMax);
  return buf;
}

bool CLabelAdvancedModel::PaperLengthEnabled() const {
  // Enabled whenever the index is outside the list.
  return !(mediaType >= 0 && mediaType < static_cast<int>(mediaTypes.size()) && mediaTypes[mediaType] == "Smart Calibration");
}

bool CLabelAdvancedModel::CutPeriodEnabled() const {
  // Disabled whenever the index is outside the list.
  return operationMode >= 0 && operationMode < static_cast<int>(operationModes.size()) &&
         operationModes[operationMode] == "Cutter";
}

bool CLabelAdvancedModel::SelectByText(const std::vector<std::string>& list, const std::string& text, int* index) {
  for (size_t i = 0; i < list.size(); ++i) {
    // The full text is tried first, case ignored, so "cutter" selects "Cutter"; a one-character
    // text such as "c" then matches by letter. *index is left unchanged when false is returned.
    if (EqualsNoCase(list[i], text)) {
      *index = static_cast<int>(i);
      return true;
    }
  }
  if (text.size() == 1) {
    const int i = IndexOfLetter(list, text);
    if (i >= 0) {
      *index = i;
      return true;
    }
  }
  return false;
}

bool CLabelAdvancedModel::Check(std::string* message) const {
  auto fail = [&](std::string text) {
    if (message) *message = std::move(text);
    return false;
  };
  // Checks run in this order and only the first failure's text is stored; message may be null.
  if (speed < speedMin || speed > speedMax) return fail("Speed must be " + SpeedRangeText() + ".");
  if (density < 0 || density > densityMax) return fail("Density must be " + DensityRangeText() + ".");
  if (hriSize < 0 || hriSize > 4) return fail("HRI Size must be (1 - 4).");
  if (tearOff < -100 || tearOff > 100) return fail("TearOff adjust must be (-100 - 100).");
  if (offset < -100 || offset > 100) return fail("Offset adjust must be (-100 - 100).");
  if (cutPeriod < 0 || cutPeriod > 10) return fail("Cutting Period must be (1 - 10).");
  if (paperWidth < 0 || paperLength < 0 || leftMargin < 0 || topMargin < 0)
    return fail("Paper sizes and margins are dots: 0 or more.");
  return true;
}

void CLabelAdvancedModel::AddToBatch(krv::RegistryBatch& batch, const std::u16string& key) const {
  auto letter = [](const std::vector<std::string>& list, int i) {
    // An index outside the list writes an empty letter.
    return i >= 0 && i < static_cast<int>(list.size()) ? LetterOf(list[i]) : std::string();
  };
  batch.SetString(key, u"LanguageType", krv::Utf8ToU16(languageType));
  batch.SetString(key, u"PrintType", krv::Utf8ToU16(letter(printModes, printMode)));
  batch.SetString(key, u"PaperType", krv::Utf8ToU16(letter(mediaTypes, mediaType)));
  batch.SetString(key, u"OperationMode", krv::Utf8ToU16(letter(operationModes, operationMode)));
  batch.SetValue(key, u"PaperWidth", Dw(paperWidth));
  batch.SetValue(key, u"PaperLength", Dw(paperLength));
  batch.SetValue(key, u"LeftMargin", Dw(leftMargin));
  batch.SetValue(key, u"TopMargin", Dw(topMargin));
  batch.SetValue(key, u"OffsetLength", Dw(offsetLength));
  batch.SetValue(key, u"GapLength", Dw(gapLength));
  batch.SetValue(key, u"BackFeed", Dw(backFeed));
  batch.SetValue(key, u"BackFeedStep", Dw(backFeedStep));
  batch.SetValue(key, u"OffsetPosition", Dw(offset));
  batch.SetValue(key, u"TearOffPosition", Dw(tearOff));
  batch.SetValue(key, u"CutterPeriod", Dw(cutPeriod));
  batch.SetValue(key, u"Orientation", Dw(orientation));
  batch.SetValue(key, u"PrintSpeed", Dw(speed));
  batch.SetValue(key, u"Density", Dw(density));
  batch.SetValue(key, u"HRISize", Dw(hriSize));
  batch.SetValue(key, u"RightToLeft", Dw(rightToLeft ? 1 : 0));
}

}  // namespace krv::setup
