/*
 * Builds the fallback port lists as numbered names, COM1 to COMn and LPT1 to LPTn, with n read
 * from setup.inf [Description].
 */
#include "SetupPorts.h"

#include "platform/Profile.h"
#include "platform/Registry.h"

namespace krv::setup {

// The default node lookup goes straight to the platform's port resolution.
std::string ISetupPorts::PortNode(const std::string& port) { return krv::ResolvePortDevice(port); }

namespace {
int Range(const std::string& setupInf, std::u16string_view key, int def) {
  const int v = krv::GetPrivateProfileInt(setupInf, u"Description", key, def);
  // An out-of-range value falls back to the default, so COMRange=0 or 300 gives COM1 to COM10.
  return (v < 1 || v > 256) ? def : v;
}
std::vector<std::string> Names(const char* prefix, int last) {
  std::vector<std::string> out;
  for (int i = 1; i <= last; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}
}  // namespace

std::vector<std::string> CRangeSetupPorts::SerialPorts() { return Names("COM", Range(m_setupInf, u"COMRange", 10)); }
std::vector<std::string> CRangeSetupPorts::ParallelPorts() { return Names("LPT", Range(m_setupInf, u"LPTRange", 2)); }

}  // namespace krv::setup
