/*
 * Builds the receipt printer's advanced-setting state from the device's registry values, falling
 * back to the model INF, and turns that state back into registry writes. Load (or LoadDefaults)
 * must run first. It fills the characterSets, fonts and imageModes lists that the selection
 * indices point into. It also records m_swapIndex, which AddToBatch uses to write the extra "C"
 * entry of a two-font printer as font B with UsingFontC set. The Select helpers change indices
 * from command-line text, and Check range-tests the plain numbers before AddToBatch writes them.
 */
#include "PrinterAdvancedModel.h"

#include <algorithm>

#include "platform/Bstr.h"
#include "platform/Profile.h"

namespace krv::setup {

namespace {

// Splits at commas, trims spaces at both ends and drops empty items, so " 437(USA), ,850 " gives
// {"437(USA)", "850"} and empty text gives an empty list; the <= bound lets the item after the
// last comma be read.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(start, comma - start);
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (!item.empty()) out.push_back(item);
    start = comma + 1;
  }
  return out;
}

// Returns the text before the first '(' without trailing spaces, or the whole text when there is
// no '(': "437 (USA)" gives "437".
std::string BeforeParen(const std::string& entry) {
  std::string s = entry.substr(0, entry.find('('));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Load adds the Grayscale image mode when this returns true or when the INF's CapGrayscale flag is
// set.
bool IsGrayscaleModel(uint32_t model) {
  return model == 1024 || model == 1025 || (model >= 1028 && model <= 1030) || model == 1033 || model == 1034 ||
         (model >= 1036 && model <= 1038);
}

krv::RegValue Dw(uint32_t n) {
  krv::RegValue v;
  v.type = krv::RegType::Dword;
  v.dword = n;
  return v;
}

}  // namespace

const std::vector<std::string>& CPrinterAdvancedModel::ThaiModes() {
  static const std::vector<std::string> list{"Disable", "Enable"};
  return list;
}

const std::vector<std::string>& CPrinterAdvancedModel::InternationalCharsets() {
  static const std::vector<std::string> list{"USA",   "France", "Germany", "UK",         "Denmark I",
                                             "Sweden", "Italy", "Spain",   "Japan",      "Norway",
                                             "Denmark II", "Spain II", "Latin America", "Korea"};
  return list;
}

std::vector<std::string> CPrinterAdvancedModel::LeftMargins() {
  std::vector<std::string> out;
  for (int i = 0; i <= 96; ++i) out.push_back(std::to_string(i));
  return out;
}

std::vector<std::string> CPrinterAdvancedModel::CharSpaces() { return {"0", "1", "2"}; }

// An empty KeyValues makes every registry lookup in Load miss, so each value comes from the INF
// and the DefaultFont branch is skipped.
void CPrinterAdvancedModel::LoadDefaults(const std::string& inf, uint32_t modelCode) { Load(KeyValues{}, inf, modelCode); }

void CPrinterAdvancedModel::Load(const KeyValues& values, const std::string& inf, uint32_t modelCode) {
  auto infInt = [&](std::u16string_view section, std::u16string_view key, int def) {
    return krv::GetPrivateProfileInt(inf, section, key, def);
  };
  auto infStr = [&](std::u16string_view section, std::u16string_view key) {
    return krv::U16ToUtf8(krv::GetPrivateProfileString(inf, section, key, u""));
  };
  // A registry value wins whenever it exists.
  auto pick = [&](std::string_view reg, std::u16string_view section, std::u16string_view key, int def) -> int {
    if (values.Has(reg)) return static_cast<int>(values.Dword(reg));
    return infInt(section, key, def);
  };

  // Character set.
  characterSets = SplitList(infStr(u"POSPRINTER", u"CharacterSetList"));
  // -1 means no selection; it stays that way when neither the registry nor the INF has
  // CharacterSet, and AddToBatch then writes no CharacterSet value.
  characterSet = -1;
  // Existence is tested apart from pick, because pick's default 0 cannot tell a missing value from
  // a stored 0.
  const bool hasSet = values.Has("CharacterSet") || krv::ProfileKeyExists(inf, u"POSPRINTER", u"CharacterSet");
  m_characterSetValue = static_cast<uint32_t>(pick("CharacterSet", u"POSPRINTER", u"CharacterSet", 0));
  if (hasSet) {
    // Entries are matched by their number before '(', so value 437 selects "437(USA)"; the loop
    // does not stop, so the last match wins.
    const std::string want = std::to_string(m_characterSetValue);
    for (size_t i = 0; i < characterSets.size(); ++i)
      if (BeforeParen(characterSets[i]) == want) characterSet = static_cast<int>(i);
    if (characterSet < 0) {  // a value the list lacks stays selectable and is kept
      characterSets.push_back(want);
      characterSet = static_cast<int>(characterSets.size() - 1);
    }
  }

  // Fonts: one letter per RecLineCharsList entry; a printer with fewer than three fonts also
  // offers "C" (font B and C swapped).
  const std::vector<std::string> lineChars = SplitList(infStr(u"POSPRINTER", u"RecLineCharsList"));
  fonts.clear();
  // Index i of fonts lines up with index i of RecLineCharsList, for up to 26 letters.
  for (size_t i = 0; i < lineChars.size() && i < 26; ++i) fonts.push_back(std::string(1, static_cast<char>('A' + i)));
  // One font gives {"A","C"} and two give {"A","B","C"}; with three or more there is no extra
  // entry and "C" is a real font.
  const bool swapEntry = !fonts.empty() && fonts.size() < 3;
  if (swapEntry) fonts.push_back("C");
  const int swapIndex = swapEntry ? static_cast<int>(fonts.size() - 1) : -1;
  m_swapIndex = swapIndex;
  const bool usingFontC = pick("UsingFontC", u"SPECIALFUNC", u"SWAPFONTC", 0) != 0;
  font = fonts.empty() ? -1 : 0;
  if (values.Has("DefaultFont")) {
    const std::string letter = ToUpperAscii(values.String("DefaultFont"));
    // A stored "C", or a stored "B" with UsingFontC set, maps to the swap entry: two fonts,
    // DefaultFont "b" and UsingFontC 1 give index 2.
    if (swapEntry && (letter == "C" || (letter == "B" && usingFontC))) {
      font = swapIndex;
    } else {
      font = -1;
      for (size_t i = 0; i + (swapEntry ? 1 : 0) < fonts.size(); ++i)
        if (fonts[i] == letter) font = static_cast<int>(i);
      // An unknown letter is appended and selected; an empty one leaves font at -1, so AddToBatch
      // writes neither DefaultFont nor UsingFontC.
      if (font < 0 && !letter.empty()) {
        fonts.push_back(letter);
        font = static_cast<int>(fonts.size() - 1);
      }
    }
  } else {
    // Without a stored font, the INF's RecLineChars picks the list position holding the same
    // number. With the list "42,56" and RecLineChars 56 this gives font 1 (B), or the swap entry
    // when SWAPFONTC is set; no match keeps font 0.
    const std::string chars = std::to_string(infInt(u"POSPRINTER", u"RecLineChars", 0));
    for (size_t i = 0; i < lineChars.size(); ++i)
      if (lineChars[i] == chars) font = static_cast<int>(i);
    if (font == 1 && usingFontC && swapEntry) font = swapIndex;
  }

  // Any nonzero value counts as Enable and is kept as 1.
  thai = pick("Thai3Pass", u"SPECIALFUNC", u"THAI3PASS", 0) != 0 ? 1 : 0;
  internationalCharset = pick("InternationalCharSet", u"POSPRINTER", u"InternationalCharSet", 0);
  leftMargin = pick("LeftMargine", u"SPECIALFUNC", u"LEFTMARGINE", 0);
  charSpace = pick("CharSpace", u"SPECIALFUNC", u"CHARSPACE", 0);
  feedCut = pick("FeedCut", u"SPECIALFUNC", u"FEEDCUT", 0);

  imageModes = {"None", "Mono Dithering"};
  const bool grayscale = infInt(u"IMAGEFUNC", u"CapGrayscale", 0) != 0 || IsGrayscaleModel(modelCode);
  if (grayscale) imageModes.push_back("Grayscale");
  // Grayscale wins over dithering, but only when it is offered: a stored ImageGrayscale 1 on a
  // model without it falls through to the dithering test.
  imageMode = 0;
  if (grayscale && pick("ImageGrayscale", u"IMAGEFUNC", u"Grayscale", 0) != 0)
    imageMode = 2;
  else if (pick("ImageDithering", u"IMAGEFUNC", u"Dithering", 0) != 0)
    imageMode = 1;
  brightness = pick("ImageBrightness", u"IMAGEFUNC", u"Brightness", 0);
  // These defaults apply only when neither the registry nor the INF has the value; the three
  // uint32 fields below are written back unchanged.
  threshold = pick("ImageThresholdValue", u"IMAGEFUNC", u"Threshold", 127);
  imageRle = static_cast<uint32_t>(pick("ImageRLE", u"IMAGEFUNC", u"RLE", 0));
  imageSplitCount = static_cast<uint32_t>(pick("ImageSplitCount", u"IMAGEFUNC", u"SplitCount", 246));
  imageTwoColor = static_cast<uint32_t>(pick("ImageTwoColor", u"IMAGEFUNC", u"TwoColor", 0));
}

bool CPrinterAdvancedModel::SelectCharacterSet(const std::string& text) {
  for (size_t i = 0; i < characterSets.size(); ++i) {
    // Either a whole-entry match or a number-only match counts, so "437" and "437(USA)" both
    // select "437(USA)"; the first match wins.
    if (characterSets[i] == text || BeforeParen(characterSets[i]) == BeforeParen(text)) {
      characterSet = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

bool CPrinterAdvancedModel::SelectFont(const std::string& letter) {
  // Every entry is an uppercase letter, so uppercasing the input makes the match case-insensitive;
  // on a two-font printer "C" selects the swap entry.
  const std::string want = ToUpperAscii(letter);
  for (size_t i = 0; i < fonts.size(); ++i) {
    if (fonts[i] == want) {
      font = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

bool CPrinterAdvancedModel::SelectImageMode(const std::string& text) {
  for (size_t i = 0; i < imageModes.size(); ++i) {
    // Any casing of "dithering" also selects index 1, "Mono Dithering".
    if (EqualsNoCase(imageModes[i], text) || (i == 1 && EqualsNoCase(text, "dithering"))) {
      imageMode = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

bool CPrinterAdvancedModel::SelectInternationalCharset(const std::string& text) {
  const auto& list = InternationalCharsets();
  for (size_t i = 0; i < list.size(); ++i) {
    if (EqualsNoCase(list[i], text)) {
      internationalCharset = static_cast<int>(i);
      return true;
    }
  }
  // Otherwise one or two digits are read as an index, and the length limit keeps stoi in range;
  // with 14 entries, "13" selects Korea and "14" fails.
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      text.size() < 3) {
    const int n = std::stoi(text);
    if (n < static_cast<int>(list.size())) {
      internationalCharset = n;
      return true;
    }
  }
  return false;
}

bool CPrinterAdvancedModel::Check(std::string* message) const {
  // message may be null; when it is given, it receives the text of the first failing check in the
  // order below.
  auto fail = [&](const char* text) {
    if (message) *message = text;
    return false;
  };
  if (brightness < 0 || brightness > 100) return fail("Image Brightness must be 0 to 100.");
  if (threshold < 0 || threshold > 255) return fail("Threshold value must be 0 to 255.");
  if (feedCut < 0 || feedCut > 9) return fail("Cut paper after feeding must be 0 to 9 lines.");
  if (leftMargin < 0) return fail("Left margine must be 0 to 96.");
  if (charSpace < 0) return fail("Character right-space must be 0 to 2.");
  if (internationalCharset < 0) return fail("International charset is not in the list.");
  return true;
}

void CPrinterAdvancedModel::AddToBatch(krv::RegistryBatch& batch, const std::u16string& keyPath) const {
  if (characterSet >= 0 && characterSet < static_cast<int>(characterSets.size())) {
    // The leading digits of the part before '(' give the number: "437(USA)" writes 437, and an
    // entry that starts with a non-digit writes 0.
    const std::string number = BeforeParen(characterSets[characterSet]);
    uint32_t value = 0;
    for (char c : number) {
      if (c < '0' || c > '9') break;
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    batch.SetValue(keyPath, u"CharacterSet", Dw(value));
  }
  // An out-of-range font writes neither value. On a one-font printer the "C" entry sits at index
  // 1, so it fails the >= 2 test and is written as "C" with UsingFontC 0.
  if (font >= 0 && font < static_cast<int>(fonts.size())) {
    if (font == m_swapIndex && m_swapIndex >= 2) {
      // Font C of a two-font printer is font B with B and C swapped: the service then takes
      // the second RecLineCharsList number, which exists.
      batch.SetString(keyPath, u"DefaultFont", u"B");
      batch.SetValue(keyPath, u"UsingFontC", Dw(1));
    } else {
      batch.SetString(keyPath, u"DefaultFont", krv::Utf8ToU16(fonts[font]));
      batch.SetValue(keyPath, u"UsingFontC", Dw(0));
    }
  }
  // Signed fields are cast to unsigned as they stand; Save runs Check through CheckFields first,
  // which keeps them from being negative.
  batch.SetValue(keyPath, u"Thai3Pass", Dw(static_cast<uint32_t>(thai)));
  batch.SetValue(keyPath, u"InternationalCharSet", Dw(static_cast<uint32_t>(internationalCharset)));
  batch.SetValue(keyPath, u"LeftMargine", Dw(static_cast<uint32_t>(leftMargin)));
  batch.SetValue(keyPath, u"CharSpace", Dw(static_cast<uint32_t>(charSpace)));
  batch.SetValue(keyPath, u"ImageDithering", Dw(imageMode == 1 ? 1 : 0));
  batch.SetValue(keyPath, u"ImageGrayscale", Dw(imageMode == 2 ? 1 : 0));
  batch.SetValue(keyPath, u"ImageBrightness", Dw(static_cast<uint32_t>(brightness)));
  batch.SetValue(keyPath, u"ImageThresholdValue", Dw(static_cast<uint32_t>(threshold)));
  batch.SetValue(keyPath, u"FeedCut", Dw(static_cast<uint32_t>(feedCut)));
  batch.SetValue(keyPath, u"ImageRLE", Dw(imageRle));
  batch.SetValue(keyPath, u"ImageSplitCount", Dw(imageSplitCount));
  batch.SetValue(keyPath, u"ImageTwoColor", Dw(imageTwoColor));
}

}  // namespace krv::setup
