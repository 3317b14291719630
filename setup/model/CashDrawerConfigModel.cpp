/*
 * Edits one cash drawer's registry key through CDeviceStore. OpenNew and OpenExisting fill the
 * public fields, and the apply flag records whether a save is due. Save checks the LDN and the
 * pulse times, reads the model's catalogue entry and writes every value in one RegistryBatch. Ok,
 * Apply and SaveForTest all go through Save and differ only in the first alias check and the
 * messages. After a successful save, m_key and m_oldAlias hold what was written, so a later save
 * updates the same key and moves that alias.
 */
#include "CashDrawerConfigModel.h"

#include "PrinterConfigModel.h"
#include "SetupPrompt.h"
#include "platform/Bstr.h"
#include "platform/Profile.h"

namespace krv::setup {

CCashDrawerConfigModel::CCashDrawerConfigModel(CDeviceStore& store, ISetupPrompt& prompt)
    : m_store(store), m_prompt(prompt) {}

// m_model is left unchanged here, so a new drawer uses the model this object already holds,
// "DRW-K1" when freshly constructed.
bool CCashDrawerConfigModel::OpenNew(const std::string& printerKey) {
  m_key.clear();
  m_oldAlias.clear();
  printer = printerKey;
  ldn.clear();
  pin = 0;
  level = 0;
  pulseOn = "100";
  pulseOff = "200";
  // A new drawer is saved by OK even when no field was touched.
  m_applyEnabled = true;
  return true;
}

bool CCashDrawerConfigModel::OpenExisting(const std::string& key) {
  std::optional<KeyValues> v = m_store.DeviceValues(DeviceCode::CashDrawer, key);
  if (!v) return false;
  m_key = key;
  m_model = v->String("DeviceName", "DRW-K1");
  if (m_model.empty()) m_model = "DRW-K1";
  printer = v->String("POSPrinter");
  ldn = v->String("LDN");
  m_oldAlias = ldn;
  // Any stored value other than 1, including a missing one, reads as 0.
  pin = v->Dword("ConnectorPinNo") == 1 ? 1 : 0;
  level = v->Dword("OpenLevel") == 1 ? 1 : 0;
  pulseOn = v->String("PulseOnTime", "100");
  pulseOff = v->String("PulseOffTime", "200");
  m_applyEnabled = false;
  return true;
}

bool CCashDrawerConfigModel::CheckFields(std::string* message) const {
  // IsWholeNumber is tested first so stoul only sees digits. For example, "90" fails, "510"
  // passes, and a pulse-off value of "0" passes.
  if (!IsWholeNumber(pulseOn) || std::stoul(pulseOn) < 100 || std::stoul(pulseOn) > 510) {
    *message = "Pulse On Time must be 100 to 510 ms.";
    return false;
  }
  if (!IsWholeNumber(pulseOff) || std::stoul(pulseOff) > 510) {
    *message = "Pulse Off Time must be 0 to 510 ms.";
    return false;
  }
  return true;
}

SetupResult CCashDrawerConfigModel::Ok() {
  if (!m_applyEnabled) return SetupResult::Done;  // nothing edited: OK only closes
  return Save(true, true);
}

SetupResult CCashDrawerConfigModel::Apply() {
  const SetupResult r = Save(true, true);
  // Apply is disabled even when the save stopped or failed.
  m_applyEnabled = false;
  return r;
}

SetupResult CCashDrawerConfigModel::SaveForTest() { return Save(false, false); }

SetupResult CCashDrawerConfigModel::Save(bool firstAliasCheck, bool message) {
  // The key a new drawer will get: "DRW-K1", else "DRW-K1_1", "_2", ...
  std::string key = m_key;
  if (key.empty()) {
    key = m_model;
    // Only a new drawer searches for a key. For example, if "DRW-K1" and "DRW-K1_1" exist, the key
    // becomes "DRW-K1_2". An existing drawer keeps its key.
    for (int n = 1; m_store.DeviceExists(DeviceCode::CashDrawer, key); ++n) key = m_model + "_" + std::to_string(n);
  }
  // An empty LDN skips this test and is written as an empty string.
  if (!ldn.empty() && !krv::Registry::IsValidKeyComponent(krv::Utf8ToU16(ldn))) {
    m_prompt.Message("Device will not be set to " + ldn);
    return SetupResult::Stopped;
  }
  if (firstAliasCheck && !m_store.AliasTargetAllowed(DeviceCode::CashDrawer, key, ldn)) {
    m_prompt.Message("Device will not be set to " + ldn);
    return SetupResult::Stopped;
  }
  std::string why;
  if (!CheckFields(&why)) {
    m_prompt.Message(why);
    return SetupResult::Stopped;
  }
  // Only stops from this point on add "CashDrawer Install Failed". Earlier stops show just their
  // own message.
  auto failed = [&](SetupResult r) {
    if (message) m_prompt.Message("CashDrawer Install Failed");
    return r;
  };
  if (m_store.AliasNeedsQuestion(DeviceCode::CashDrawer, key, ldn) &&
      !m_prompt.AskYesNo("This LDN already exists.\nDo you want to update?"))
    return failed(SetupResult::Stopped);

  const CSetupCatalogue& cat = m_store.Catalogue();
  const std::string inf = cat.CatalogueFile(DeviceCode::CashDrawer);
  const std::u16string section = krv::Utf8ToU16(m_model);
  for (std::u16string_view k : {u"DeviceDesc", u"SOName", u"Description"})
    if (!cat.HasInstallDir() || !krv::ProfileKeyExists(inf, section, k)) return failed(SetupResult::Stopped);
  std::optional<std::string> version = cat.SetupVersion();
  if (!version || printer.empty()) return failed(SetupResult::Stopped);
  auto get = [&](std::u16string_view k) { return krv::GetPrivateProfileString(inf, section, k, u""); };

  const std::u16string path = DeviceKeyPath(DeviceCode::CashDrawer, key);
  krv::RegistryBatch batch;
  // Only a new drawer creates its key. The alias change goes into the same batch, so the alias and
  // the values are applied together.
  if (m_key.empty()) batch.CreateKey(path);
  m_store.AddAliasChange(batch, DeviceCode::CashDrawer, key, m_oldAlias, ldn);
  auto sz = [&](std::u16string_view name, const std::u16string& value) { batch.SetString(path, name, value); };
  auto u = [](const std::string& s) { return krv::Utf8ToU16(s); };
  sz(u"", get(u"SOName"));
  sz(u"Description", get(u"Description"));
  sz(u"DeviceName", u(m_model));
  sz(u"DeviceDesc", get(u"DeviceDesc"));
  sz(u"Version", u(*version));
  sz(u"DeviceClass", u"CashDrawer");
  sz(u"LDN", u(ldn));
  sz(u"POSPrinter", u(printer));
  // Every value, including the numeric ones, is written as a string.
  sz(u"OpenLevel", level == 1 ? u"1" : u"0");
  sz(u"ConnectorPinNo", pin == 1 ? u"1" : u"0");
  sz(u"PulseOffTime", u(pulseOff));
  sz(u"PulseOnTime", u(pulseOn));
  sz(u"comp", u"KORVANE");
  // On failure, m_key stays as it was, so a new drawer is still new and the next save picks its
  // key again.
  if (!m_store.Apply(batch)) {
    m_prompt.Message("Failed to write the settings: " + m_store.LastError());
    return failed(SetupResult::StoreFailed);
  }
  m_key = key;
  m_oldAlias = ldn;
  if (message) m_prompt.Message("CashDrawer Install Success.");
  return SetupResult::Done;
}

}  // namespace krv::setup
