#include "port/FindUsbList.h"

#include <sys/stat.h>

#include <mutex>

#include "platform/Profile.h"
#include "platform/Registry.h"
#include "port/UsbDevicePath.h"

namespace {

bool IsHex4(std::string_view t) {
  if (t.size() != 4) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

}  // namespace

CFindUsbList CFindUsbList::BuiltIn() { return CFindUsbList({{std::string(kBuiltInVendorId), "0000"}}); }

CFindUsbList CFindUsbList::FromSetupInf(const std::string& file, std::vector<std::string>* problems) {
  bool anyKey = krv::ProfileKeyExists(file, u"SETUP", u"UsbVid");
  for (int i = 1; i <= kMaxPairs; ++i)
    anyKey = anyKey || krv::ProfileKeyExists(file, u"SETUP", u"UsbVidPid" + std::u16string(1, char16_t(u'0' + i)));
  if (!anyKey) return BuiltIn();
  std::vector<Pair> pairs;
  std::string vid = Narrow(krv::GetPrivateProfileString(file, u"SETUP", u"UsbVid", u""));
  if (IsHex4(vid)) {
    pairs.push_back({krv::usb::ToLowerAscii(vid), "0000"});
  } else if (!vid.empty() && problems) {
    problems->push_back("UsbVid=" + vid.substr(0, 32) + " is not four hex digits");
  }
  for (int i = 1; i <= kMaxPairs; ++i) {
    std::u16string key = u"UsbVidPid" + std::u16string(1, char16_t(u'0' + i));
    std::string v = Narrow(krv::GetPrivateProfileString(file, u"SETUP", key, u""));
    if (v.empty()) continue;
    if (v.size() == 9 && v[4] == ':' && IsHex4(v.substr(0, 4)) && IsHex4(v.substr(5))) {
      pairs.push_back({krv::usb::ToLowerAscii(v.substr(0, 4)), krv::usb::ToLowerAscii(v.substr(5))});
    } else if (problems) {
      problems->push_back("UsbVidPid" + std::to_string(i) + "=" + v.substr(0, 32) + " is not vvvv:pppp");
    }
  }
  return CFindUsbList(std::move(pairs));
}

std::shared_ptr<const CFindUsbList> CFindUsbList::Instance() {
  static std::mutex mutex;  // guards the cache below
  static std::string cachedFile;
  static struct timespec cachedTime {};
  static off_t cachedSize = -1;
  static std::shared_ptr<const CFindUsbList> cached;
  std::string file = krv::JoinPath(krv::InstallDir(), "setup.inf");
  struct stat st {};
  bool exists = ::stat(file.c_str(), &st) == 0;
  std::lock_guard<std::mutex> lock(mutex);
  off_t size = exists ? st.st_size : -1;
  if (cached && file == cachedFile && size == cachedSize && st.st_mtim.tv_sec == cachedTime.tv_sec &&
      st.st_mtim.tv_nsec == cachedTime.tv_nsec) {
    return cached;
  }
  cached = std::make_shared<const CFindUsbList>(FromSetupInf(file));
  cachedFile = file;
  cachedSize = size;
  cachedTime = exists ? st.st_mtim : timespec{};
  return cached;
}

bool CFindUsbList::Accepts(std::string_view vid, std::string_view pid) const {
  if (m_pairs.empty()) return true;
  std::string v = krv::usb::ToLowerAscii(vid), p = krv::usb::ToLowerAscii(pid);
  for (const auto& pair : m_pairs) {
    if (pair.vid != v) continue;
    if (pair.pid == "0000" || pair.pid == p) return true;
  }
  return false;
}
