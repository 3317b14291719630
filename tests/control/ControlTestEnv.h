// ControlTestEnv.h — a temporary configuration root with the fake service registered in it.
#pragma once

#include <string>
#include <string_view>

namespace krvtest {

// Creates a fresh OPOS_ROOT under the system temp folder, points the environment at it,
// registers the fake service library there (its DllRegisterServer) and removes it all again.
class TempOposRoot {
 public:
  TempOposRoot();
  ~TempOposRoot();
  TempOposRoot(const TempOposRoot&) = delete;
  TempOposRoot& operator=(const TempOposRoot&) = delete;

  const std::string& Path() const { return m_path; }
  // HKLM\Software\OLEforRetail\ServiceOPOS\<cls>\<name> with @ = progId (no default value when
  // progId is empty).
  void DefineDevice(std::u16string_view cls, std::u16string_view name, std::u16string_view progId) const;

 private:
  std::string m_path;
};

constexpr std::u16string_view kFakeProgId = u"KrvTest.FakeService.1";
constexpr std::u16string_view kIncompleteProgId = u"KrvTest.Incomplete.1";

}  // namespace krvtest
