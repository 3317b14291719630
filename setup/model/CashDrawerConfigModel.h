// CashDrawerConfigModel.h — the cash drawer dialog: the connected printer, the logical device
// name, the drawer-kick pin and level, and the pulse times. A new drawer gets the key
// "DRW-K1", or "DRW-K1_%d" with the first free number, when it is first saved.
//
// Apply starts enabled for a new drawer (OK on an unedited new drawer still creates it) and
// disabled for an existing one; editing a field enables it.
#pragma once

#include <string>

#include "DeviceStore.h"

namespace krv::setup {

class CCashDrawerConfigModel {
 public:
  CCashDrawerConfigModel(CDeviceStore& store, ISetupPrompt& prompt);

  // A new drawer on a printer key.
  bool OpenNew(const std::string& printer);
  // An existing drawer key.
  bool OpenExisting(const std::string& key);

  bool IsNew() const { return m_key.empty(); }
  const std::string& Key() const { return m_key; }
  const std::string& DrawerModel() const { return m_model; }  // "DRW-K1"

  // ---- fields (call Edited() after changing one) ----
  std::string printer;   // connected printer, read-only in the dialog
  std::string ldn;
  int pin = 0;           // 0 "Number 2", 1 "Number 5"
  int level = 0;         // 0 "Low (0)", 1 "High (1)"
  std::string pulseOn = "100", pulseOff = "200";
  void Edited() { m_applyEnabled = true; }
  bool ApplyEnabled() const { return m_applyEnabled; }

  // OK: closes only when Apply is disabled; otherwise the alias check, the save and its
  // message ("CashDrawer Install Success." / "CashDrawer Install Failed"). The dialog closes
  // after OK whatever the outcome.
  SetupResult Ok();
  // Apply: as OK, then disables itself; after a success the drawer exists.
  SetupResult Apply();
  // The save of the device test: no first alias check, no message.
  SetupResult SaveForTest();

 private:
  SetupResult Save(bool firstAliasCheck, bool message);
  bool CheckFields(std::string* message) const;

  CDeviceStore& m_store;
  ISetupPrompt& m_prompt;
  std::string m_key;
  std::string m_model = "DRW-K1";
  std::string m_oldAlias;
  bool m_applyEnabled = false;
};

}  // namespace krv::setup
