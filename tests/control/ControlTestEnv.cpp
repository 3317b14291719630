#include "ControlTestEnv.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/ComServer.h"
#include "platform/Registry.h"

namespace krvtest {

TempOposRoot::TempOposRoot() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "krv-control-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  m_path = tmpl;
  setenv("OPOS_ROOT", m_path.c_str(), 1);
  if (FAILED(krv::RegisterServerLibrary(KRV_FAKE_SERVICE_PATH))) throw std::runtime_error("DllRegisterServer failed");
}

TempOposRoot::~TempOposRoot() {
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

void TempOposRoot::DefineDevice(std::u16string_view cls, std::u16string_view name, std::u16string_view progId) const {
  std::u16string key = u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\";
  key.append(cls).append(u"\\").append(name);
  krv::Registry reg = krv::Registry::Default();
  reg.CreateKey(key);
  if (!progId.empty()) reg.SetString(key, u"", progId);
}

}  // namespace krvtest
