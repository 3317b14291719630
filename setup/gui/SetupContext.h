// SetupContext.h — what every window of the setup program works on: the store, the catalogue,
// the port lists, how the models speak to the user, how helper programs are started, and
// whether this user may change the store.
//
// The program makes one context at start-up (Qt message boxes, QProcess); tests make theirs
// over a temporary OPOS_ROOT with a scripted prompt.
//
// Threading: GUI thread only.
#pragma once

#include <memory>
#include <string>

#include "platform/Registry.h"
#include "setup/model/DeviceStore.h"
#include "setup/model/SetupCatalogue.h"
#include "setup/model/SetupPorts.h"
#include "setup/model/SetupPrompt.h"
#include "setup/model/StoreAccess.h"
#include "setup/model/VirtualComSearch.h"

namespace krv::setup {

class CSetupContext {
 public:
  // The store of the configuration root ($OPOS_ROOT). prompt and runner: null for the Qt ones.
  CSetupContext(std::unique_ptr<ISetupPrompt> prompt = nullptr, std::unique_ptr<IProcessRunner> runner = nullptr);
  ~CSetupContext();

  // Reads the install directory again ("Failed to road registry!" when it is missing), the
  // window title and the port settings, and checks the store's rights.
  void Reload();

  CSetupCatalogue& Catalogue() { return m_catalogue; }
  CDeviceStore& Store() { return *m_store; }
  ISetupPorts& Ports() { return *m_ports; }
  ISetupPrompt& Prompt() { return *m_prompt; }
  IProcessRunner& Runner() { return *m_runner; }

  const StoreAccess& Access() const { return m_access; }
  bool ReadOnly() const { return !m_access.writable; }
  // Tests: act as if the store could not be written.
  void ForceReadOnly(const std::string& reason, const std::string& group);

  // setup.inf [Description] VersionDescription: the main window's title; empty when missing.
  const std::string& VersionDescription() const { return m_versionDescription; }
  // setup.inf [SPECIAL] FindAvailablePort = 1: only present ports, no Port Range button.
  bool FindAvailablePort() const { return m_findAvailablePort; }

 private:
  std::unique_ptr<ISetupPrompt> m_prompt;
  std::unique_ptr<IProcessRunner> m_runner;
  CSetupCatalogue m_catalogue;
  std::unique_ptr<CDeviceStore> m_store;
  std::unique_ptr<ISetupPorts> m_ports;
  StoreAccess m_access;
  std::string m_versionDescription;
  bool m_findAvailablePort = false;
  bool m_forcedReadOnly = false;
};

}  // namespace krv::setup
