// fuzz-libs: krv_catalogue krv_common krv_platform
// The catalogue loader with arbitrary family texts: it either rejects a text or keeps only
// entries with a name, vid and pid of four hex digits (or none) and lookups by every name work.
// The first byte chooses the family.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "catalogue/KRVDeviceList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto family = static_cast<CKRVDeviceList::Family>(data[0] % CKRVDeviceList::kFamilyCount);
  CKRVDeviceList list;
  bool ok = list.AddFamilyText(family, std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!ok && !list.Records().empty()) std::abort();
  for (const auto& r : list.Records()) {
    if (r.name.empty()) std::abort();
    if (!r.vid.empty() && !krvcat::IsHex4(r.vid)) std::abort();
    if (!r.pid.empty() && (!krvcat::IsHex4(r.pid) || r.pid == "0000")) std::abort();
    if (list.Find(r.name) == nullptr) std::abort();
    for (const auto& a : r.aliases)
      if (a.empty() || list.Find(a) == nullptr) std::abort();
    CKRVDeviceList::GetKindName(r.GetKind());
  }
  return 0;
}
