/*
 * Reads the device catalogue from INF files under one install directory. Load takes that directory
 * from the registry value "Installdir" (SetInstallDir sets it directly), and every query returns
 * an empty list, false or nullopt while it is empty. Models lists the usable model sections of a
 * class's catalogue INF, and Model reads one section's strings and numbers. The version and the
 * drawer printer settings come from setup.inf in the same directory.
 */
#include "SetupCatalogue.h"

#include <sys/stat.h>

#include <set>

#include "SetupPrompt.h"
#include "platform/Bstr.h"
#include "platform/Profile.h"

namespace krv::setup {

namespace {
// True only for a regular file, so a directory or a path that stat cannot reach counts as absent.
bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
// The present flag is only ever cleared, never set back to true, so a caller can share one flag
// across several reads and see false if any key was missing; a missing key returns an empty
// string.
std::string Str(const std::string& file, std::u16string_view section, std::u16string_view key, bool* present) {
  if (!krv::ProfileKeyExists(file, section, key)) {
    if (present) *present = false;
    return {};
  }
  return krv::U16ToUtf8(krv::GetPrivateProfileString(file, section, key, u""));
}
}  // namespace

CSetupCatalogue::CSetupCatalogue(krv::Registry registry) : m_registry(std::move(registry)) {}

bool CSetupCatalogue::Load(ISetupPrompt* prompt) {
  m_installDir.clear();
  std::optional<std::u16string> dir = m_registry.GetString(krv::kServiceInfoKey, u"Installdir");
  if (dir && !dir->empty()) {
    m_installDir = krv::NormalizeSeparators(krv::U16ToUtf8(*dir));
    while (m_installDir.size() > 1 && m_installDir.back() == '/') m_installDir.pop_back();
    return true;
  }
  if (prompt) prompt->Message("Failed to road registry!");
  return false;
}

// Unlike Load, trailing separators are kept here.
void CSetupCatalogue::SetInstallDir(std::string dir) { m_installDir = krv::NormalizeSeparators(dir); }

bool CSetupCatalogue::LabelSupported() const {
  return HasInstallDir() && IsFile(krv::JoinPath(m_installDir, "lbprn.inf")) &&
         IsFile(krv::JoinPath(m_installDir, "LabelService.so"));
}

std::vector<DeviceCode> CSetupCatalogue::Categories() const {
  std::vector<DeviceCode> out{DeviceCode::POSPrinter};
  if (LabelSupported()) out.push_back(DeviceCode::LabelPrinter);
  out.push_back(DeviceCode::LineDisplay);
  out.push_back(DeviceCode::MSR);
  return out;
}

std::vector<std::string> CSetupCatalogue::Models(DeviceCode code) const {
  std::vector<std::string> out;
  if (!HasInstallDir()) return out;
  if (code == DeviceCode::LabelPrinter && !LabelSupported()) return out;
  std::set<std::u16string> seen;
  // Names are collected in file order.
  for (const std::u16string& name : krv::GetProfileSectionNames(CatalogueFile(code))) {
    // A name that cannot be one registry key component is skipped before the duplicate check.
    if (!krv::Registry::IsValidKeyComponent(name)) continue;
    std::string upper = ToUpperAscii(krv::U16ToUtf8(name));
    // Duplicates are found by the upper-cased name, so of "Tm1" and "TM1" only the first is kept;
    // the name is marked seen before the SOName check, so a later same-named section is skipped
    // even when the first one lacked SOName.
    if (!seen.insert(krv::Utf8ToU16(upper)).second) continue;
    // Sections that are settings, not models, carry no service object.
    if (!krv::ProfileKeyExists(CatalogueFile(code), name, u"SOName")) continue;
    out.push_back(krv::U16ToUtf8(name));
  }
  return out;
}

bool CSetupCatalogue::HasSection(DeviceCode code, const std::string& name) const {
  if (!HasInstallDir()) return false;
  // Matches any section case-insensitively, without the key-name or SOName filters that Models
  // applies.
  for (const std::u16string& s : krv::GetProfileSectionNames(CatalogueFile(code))) {
    if (EqualsNoCase(krv::U16ToUtf8(s), name)) return true;
  }
  return false;
}

std::optional<ModelInfo> CSetupCatalogue::Model(DeviceCode code, const std::string& name) const {
  if (!HasInstallDir() || !krv::Registry::IsValidKeyComponent(krv::Utf8ToU16(name))) return std::nullopt;
  if (code == DeviceCode::LabelPrinter && !LabelSupported()) return std::nullopt;
  const std::string file = CatalogueFile(code);
  const std::u16string section = krv::Utf8ToU16(name);
  ModelInfo m;
  m.code = code;
  m.name = name;
  // One flag is shared by the five string reads, so any single missing key makes the whole section
  // unusable.
  bool present = true;
  m.deviceDesc = Str(file, section, u"DeviceDesc", &present);
  m.soName = Str(file, section, u"SOName", &present);
  m.description = Str(file, section, u"Description", &present);
  m.vid = Str(file, section, u"Vid", &present);
  m.pid = Str(file, section, u"Pid", &present);
  if (!present) return std::nullopt;
  // Missing numeric keys read as 0 and do not make the section unusable.
  auto num = [&](std::u16string_view key) {
    return static_cast<uint32_t>(krv::GetPrivateProfileInt(file, section, key, 0));
  };
  m.type = num(u"TYPE");
  m.port = num(u"PORT");
  m.modelCode = num(u"MODELCODE");
  m.portN = num(u"PORT_N");
  m.modelCodeN = num(u"MODELCODE_N");
  return m;
}

std::optional<std::string> CSetupCatalogue::SetupVersion() const {
  if (!HasInstallDir()) return std::nullopt;
  bool present = true;
  std::string v = Str(SetupInf(), u"Description", u"Version", &present);
  if (!present) return std::nullopt;
  return v;
}

std::string CSetupCatalogue::CatalogueFile(DeviceCode code) const {
  return krv::JoinPath(m_installDir, CatalogueInfName(code));
}
std::string CSetupCatalogue::SetupInf() const { return krv::JoinPath(m_installDir, "setup.inf"); }
std::string CSetupCatalogue::ModelInf(const std::string& model) const {
  return krv::JoinPath(m_installDir, model + ".inf");
}

std::vector<std::string> CSetupCatalogue::DrawerPrinterPrefixes() const {
  std::vector<std::string> out;
  // Prefix 1 defaults to "RCP" and prefix 2 to nothing; empty results are dropped, so the list
  // holds zero to two prefixes.
  for (std::u16string_view key : {std::u16string_view(u"DrawerPrinterPrefix1"), std::u16string_view(u"DrawerPrinterPrefix2")}) {
    const std::u16string def = key.back() == u'1' ? u"RCP" : u"";
    std::string v = krv::U16ToUtf8(krv::GetPrivateProfileString(SetupInf(), u"SETUP", key, def));
    if (!v.empty()) out.push_back(v);
  }
  return out;
}

std::string CSetupCatalogue::DrawerExcludedModel() const {
  // Empty when setup.inf has no such key.
  return krv::U16ToUtf8(krv::GetPrivateProfileString(SetupInf(), u"SETUP", u"DrawerExcludedModel", u""));
}

}  // namespace krv::setup
