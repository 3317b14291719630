// FindUsbList.h — the filter of accepted USB printers: (vendor id, product id) pairs, product
// "0000" accepting every product of the vendor.
//
// The filter comes from setup.inf [SETUP] in the install directory, keys shared with the setup
// utility:
//   UsbVid=vvvv                the maker's vendor id: every product of it is accepted
//   UsbVidPid1=vvvv:pppp ... UsbVidPid4=vvvv:pppp   further pairs (older devices)
// When none of these keys is present the built-in filter applies (the maker's vendor id).
// Keys present but all empty give an empty filter, which accepts every device.
//
// Threading: a filter is immutable once built; Instance() may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CFindUsbList {
 public:
  struct Pair {
    std::string vid, pid;  // lower-case hex; pid "0000" = every product
  };
  // The maker's vendor id of the built-in filter (a placeholder until the deployment sets its
  // own in setup.inf).
  static constexpr std::string_view kBuiltInVendorId = "fff8";
  static constexpr int kMaxPairs = 4;

  // The filter of "<Installdir>/setup.inf", read again when that file changes.
  static std::shared_ptr<const CFindUsbList> Instance();
  // The filter of one setup.inf (built-in when the file or its keys are missing). Malformed
  // values are skipped and described in *problems.
  static CFindUsbList FromSetupInf(const std::string& file, std::vector<std::string>* problems = nullptr);
  static CFindUsbList BuiltIn();

  CFindUsbList() = default;
  explicit CFindUsbList(std::vector<Pair> pairs) : m_pairs(std::move(pairs)) {}

  bool IsEmpty() const { return m_pairs.empty(); }
  // True when an entry accepts the ids (case ignored); an empty filter accepts everything.
  bool Accepts(std::string_view vid, std::string_view pid) const;
  const std::vector<Pair>& Pairs() const { return m_pairs; }

 private:
  std::vector<Pair> m_pairs;
};
