// DeviceStore.h — the registered logical devices: the tree of the main window, the description
// of a device, creation of a device for a catalogue model, removal, the LDN alias rules and
// the one-transaction save every dialog model ends in.
//
// A device is a key "<class key>\<name>"; its optional alias ("LDN") is a string value of the
// class key named by the alias whose data is the device's key name. Keys whose names begin
// with "[" are never devices and are skipped wherever keys are enumerated.
//
// Threading: one thread (the window's or the command line's); every write is one
// Registry::Apply, so other processes see a device before or after a save, never half of it.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "SetupCatalogue.h"
#include "SetupTypes.h"
#include "platform/Registry.h"

namespace krv::setup {

class ISetupPorts;
class ISetupPrompt;

// How a model operation ended.
enum class SetupResult {
  Done,         // saved (or nothing to do)
  Stopped,      // a check or the user stopped it; nothing written
  StoreFailed,  // the registry transaction failed; nothing written (reason in LastError)
};

struct ClassNode {
  DeviceCode code;
  std::string caption;
  std::vector<std::string> devices;  // key names, in the store's order
};

// All values of one key, looked up case-insensitively by name.
class KeyValues {
 public:
  KeyValues() = default;
  explicit KeyValues(std::vector<std::pair<std::u16string, krv::RegValue>> values);
  bool Has(std::string_view name) const;
  const krv::RegValue* Find(std::string_view name) const;
  // A string value (a DWORD as decimal text); def when missing.
  std::string String(std::string_view name, std::string_view def = {}) const;
  // A DWORD (a string as its leading decimal number); def when missing.
  uint32_t Dword(std::string_view name, uint32_t def = 0) const;
  void Set(std::string_view name, krv::RegValue value);
  const std::vector<std::pair<std::u16string, krv::RegValue>>& All() const { return m_values; }

 private:
  std::vector<std::pair<std::u16string, krv::RegValue>> m_values;
};

class CDeviceStore {
 public:
  explicit CDeviceStore(const CSetupCatalogue& catalogue);

  const CSetupCatalogue& Catalogue() const { return m_catalogue; }
  krv::Registry& Registry() { return m_registry; }
  const krv::Registry& Registry() const { return m_registry; }

  // Key names under the class key, in the store's order, without names beginning with "[".
  std::vector<std::string> DeviceKeys(DeviceCode code) const;
  // A key the tree shows: its name without a trailing "_<digits>" is a section of the class's
  // catalogue and, under the POSPrinter key, its default value contains "KORVANE" and
  // "POSPrinter" ("LabelPrinter" for label printers).
  bool BelongsToSystem(DeviceCode code, const std::string& key) const;
  // The tree: one node per class (label printers only when supported) with the shown keys.
  std::vector<ClassNode> Tree() const;
  // The description box text of a device.
  std::string DescriptionText(DeviceCode code, const std::string& key) const;
  // All values of a device key; nullopt when the key is missing.
  std::optional<KeyValues> DeviceValues(DeviceCode code, const std::string& key) const;
  bool DeviceExists(DeviceCode code, const std::string& key) const;
  // The device key an application name opens: the key itself, else the key named by the
  // class key's alias value of that name (one level).
  std::optional<std::string> ResolveName(DeviceCode code, const std::string& name) const;

  // The key name a new device of the model gets: the model name, else "<model>_1", "_2", ...
  // up to the first key without a readable "DeviceName".
  std::string NewDeviceKey(DeviceCode code, const std::string& model) const;
  // The values of a new device of the model (first key of the batch: the key is emptied, then
  // written). Fills *key; false with "Failed to load Inf file." when the model cannot be used.
  bool BuildNewDevice(DeviceCode code, const std::string& model, ISetupPorts& ports, std::string* key,
                      KeyValues* values) const;
  // Creates the device at once (the model selection's "Next"). The prompt hears
  // "Failed to load Inf file." when the model cannot be used.
  SetupResult CreateDevice(DeviceCode code, const std::string& model, ISetupPorts& ports, ISetupPrompt& prompt,
                           std::string* key);
  // Removes a device after the question "Are you sure you want to delete all setting
  // information about %s?" (OK/Cancel); its alias value goes only while it still names it.
  SetupResult RemoveDevice(DeviceCode code, const std::string& key, ISetupPrompt& prompt);

  // The printers a cash drawer may hang on (keys with one of the configured prefixes).
  std::vector<std::string> DrawerPrinters() const;
  // The printers a display of model code 5004 may be relayed through ("RCP-T1", "RCP-T2").
  std::vector<std::string> TowerPrinters() const;

  // Alias rules, for a device key and a new alias (not empty):
  // the first check ("Device will not be set to %s"): false when another device key carries
  // the alias as its name and the class key's value of that name does not name this key;
  bool AliasTargetAllowed(DeviceCode code, const std::string& key, const std::string& alias) const;
  // the question ("This LDN already exists.\nDo you want to update?") is needed when the class
  // key's value of that name names another key.
  bool AliasNeedsQuestion(DeviceCode code, const std::string& key, const std::string& alias) const;
  // Adds the alias change to a batch: the old alias value goes when it names this key and
  // the new one is set. (The caller writes the device's "LDN" value.)
  void AddAliasChange(krv::RegistryBatch& batch, DeviceCode code, const std::string& key,
                      const std::string& oldAlias, const std::string& alias) const;

  // Applies a batch as one transaction. False with LastError() when the store refused it.
  bool Apply(const krv::RegistryBatch& batch);
  const std::string& LastError() const { return m_lastError; }
  // Whether this process may write the store; the reason when not.
  bool Writable(std::string* reason) const;

 private:
  // Upper-cased section names of the class's catalogue.
  std::set<std::string> SectionSet(DeviceCode code) const;
  bool BelongsToSystem(DeviceCode code, const std::string& key, const std::set<std::string>& sections) const;

  const CSetupCatalogue& m_catalogue;
  krv::Registry m_registry;
  std::string m_lastError;
};

// Adds every value of a KeyValues to a batch for a device key.
void AddValues(krv::RegistryBatch& batch, const std::u16string& keyPath, const KeyValues& values);

}  // namespace krv::setup
