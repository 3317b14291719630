// SetupCatalogue.h — the device models the installation offers: the catalogue INF files of
// the install directory (one section per model), setup.inf and the per-model INF files.
//
// The install directory is the "Installdir" value of the ServiceInfo key, read from the
// registry itself: when it is missing the lists are empty and Load() says "Failed to road
// registry!".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SetupTypes.h"
#include "platform/Registry.h"

namespace krv::setup {

class ISetupPrompt;

// One catalogue section.
struct ModelInfo {
  DeviceCode code = DeviceCode::POSPrinter;
  std::string name;  // the section name
  std::string deviceDesc, soName, description, vid, pid;
  uint32_t type = 0, port = 0, modelCode = 0, portN = 0, modelCodeN = 0;
};

class CSetupCatalogue {
 public:
  explicit CSetupCatalogue(krv::Registry registry);

  // Reads "Installdir". False (and "Failed to road registry!" through the prompt, when one is
  // given) when the value is missing or empty.
  bool Load(ISetupPrompt* prompt = nullptr);
  // The same catalogue with a given install directory (tests, tools).
  void SetInstallDir(std::string dir);

  bool HasInstallDir() const { return !m_installDir.empty(); }
  const std::string& InstallDir() const { return m_installDir; }
  const krv::Registry& Registry() const { return m_registry; }

  // Label printers are offered when "lbprn.inf" and the label service library
  // ("LabelService.so") are both in the install directory.
  bool LabelSupported() const;
  // Categories of the model selection: POSPrinter, LabelPrinter (when supported),
  // LineDisplay, MSR.
  std::vector<DeviceCode> Categories() const;
  // Section names of the class's catalogue INF, each once, in file order. Names that cannot
  // be one registry key component are left out.
  std::vector<std::string> Models(DeviceCode code) const;
  // The section of a model; nullopt when one of DeviceDesc, SOName, Description, Vid, Pid is
  // missing, the name is not a usable key name, or there is no install directory.
  std::optional<ModelInfo> Model(DeviceCode code, const std::string& name) const;
  // True when the catalogue of the class has a section of that name (the tree filter).
  bool HasSection(DeviceCode code, const std::string& name) const;

  // setup.inf [Description] "Version"; nullopt when missing.
  std::optional<std::string> SetupVersion() const;

  std::string CatalogueFile(DeviceCode code) const;  // <Installdir>/<catalogue INF>
  std::string SetupInf() const;                      // <Installdir>/setup.inf
  std::string ModelInf(const std::string& model) const;  // <Installdir>/<model>.inf

  // setup.inf [SETUP] settings of the drawer's printer list: the printer-name prefixes
  // (default "RCP") and the excluded model number.
  std::vector<std::string> DrawerPrinterPrefixes() const;
  std::string DrawerExcludedModel() const;

 private:
  krv::Registry m_registry;
  std::string m_installDir;
};

}  // namespace krv::setup
