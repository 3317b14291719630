// PortScan.cpp — see PortScan.h.
#include "setup/model/PortScan.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include "platform/Bstr.h"
#include "platform/Profile.h"
#include "platform/Registry.h"

namespace krv::setup {

namespace fs = std::filesystem;

namespace {

std::string Env(const char* name, const char* def) {
  const char* v = std::getenv(name);
  // An unset or empty variable gives the default.
  return (v && *v) ? std::string(v) : std::string(def);
}

// "ttyUSB12" with prefix "ttyUSB" -> 12; -1 when the rest is not a plain decimal number.
int NodeIndex(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return -1;
  std::string_view digits = name.substr(prefix.size());
  // More than four digits is rejected, which keeps n within an int and every index below 10000;
  // e.g. "ttyS01" gives 1, and "ttyS" alone gives -1.
  if (digits.size() > 4) return -1;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string Canonical(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  // Empty when the path cannot be resolved, e.g. a dangling link or a missing node.
  return ec ? std::string() : c.string();
}

// The first line of a small sysfs attribute, trimmed.
std::string ReadAttribute(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  // A missing or unreadable file gives an empty string.
  if (!in || !std::getline(in, line)) return {};
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  return line;
}

// A serial UART is there when the kernel gives it a type other than 0 (PORT_UNKNOWN).
bool UartPresent(const PortRoots& roots, int index) {
  const std::string type = ReadAttribute(fs::path(roots.sysfs) / "class/tty" / ("ttyS" + std::to_string(index)) / "type");
  if (type.empty()) return false;
  for (char c : type)
    if (c < '0' || c > '9') return false;
  return std::atoi(type.c_str()) != 0;
}

std::string SetupInf(const std::string& installDir) { return JoinPath(installDir, "setup.inf"); }

int ReadRange(const std::string& inf, std::u16string_view key, int def) {
  const int v = GetPrivateProfileInt(inf, u"Description", key, def);
  // e.g. a COMRange of 0 or 300 reads as the default 10.
  return (v < 1 || v > kMaxPortRange) ? def : v;
}

// Reads one range, applies the bound and rewrites a range below it.
int ApplyRange(const std::string& inf, std::u16string_view key, int def, int bound, std::vector<std::string>* notes) {
  const int range = ReadRange(inf, key, def);
  // A zero bound (not scanned, or no LPT present) leaves the range as read.
  if (bound == 0) return range;
  if (range < bound) {
    std::string error;
    const std::string name = U16ToUtf8(std::u16string(key));
    if (WritePrivateProfileString(inf, u"Description", key, Utf8ToU16(std::to_string(bound)), &error))
      notes->push_back(name + " rewritten as " + std::to_string(bound) + " in " + inf);
    else
      notes->push_back(name + " not rewritten as " + std::to_string(bound) + ": " + error);
  }
  // The bound is returned even when the range is higher, and the file is then left alone: with a
  // bound of 20, COMRange 50 gives 20 unchanged, and COMRange 5 is rewritten as 20.
  return bound;
}

}  // namespace

PortRoots PortRoots::FromEnvironment() {
  PortRoots r;
  r.sysfs = Env("KRV_SYSFS_ROOT", "/sys");
  r.dev = Env("KRV_DEV_ROOT", "/dev");
  // dosdevices is placed under ConfigRoot().
  r.dosdevices = ConfigRoot() + "/dosdevices";
  return r;
}

int PortScan::ComBound() const {
  if (!scanned) return 0;
  if (presentCom.empty()) return kDefaultComRange;
  // e.g. a highest COM of 12 gives 20, 10 gives 20, and 9 gives 10.
  return 10 * (presentCom.back() / 10 + 1);
}

// presentLpt is ascending, so its last element is the highest.
int PortScan::LptBound() const { return presentLpt.empty() ? 0 : presentLpt.back(); }

const OfferedPort* PortScan::FindOffered(int comNumber) const {
  for (const OfferedPort& o : offered)
    if (o.number == comNumber) return &o;
  return nullptr;
}

PortScan ScanPorts(const PortRoots& roots) {
  PortScan scan;
  std::error_code ec;
  fs::directory_iterator devIt(roots.dev, ec);
  // An unreadable device folder leaves scanned false and every list empty.
  if (ec) return scan;
  scan.scanned = true;

  // dosdevices entries: a name takes its number over, a link to an existing node is present.
  std::set<int> comTaken, lptTaken, com, lpt;
  std::set<std::string> linkedNodes;  // canonical targets of all links
  if (!roots.dosdevices.empty()) {
    std::error_code dec;
    for (fs::directory_iterator it(roots.dosdevices, dec), end; !dec && it != end; it.increment(dec)) {
      const std::string name = it->path().filename().string();
      const int c = PortNumber(name, "com"), l = PortNumber(name, "lpt");
      // PortNumber ignores case and a trailing colon, so "COM3" and "com3:" count as well.
      if (c == 0 && l == 0) continue;
      // A link names its node; anything else but a folder is the node itself (the port opens
      // the entry either way).
      std::error_code lec;
      const fs::file_status st = it->symlink_status(lec);
      if (lec || fs::is_directory(st)) continue;
      (c ? comTaken : lptTaken).insert(c ? c : l);
      // The number is taken before this check, so a dangling entry keeps its ttyS or lp node and
      // any offered port off that number without being present.
      const std::string target = Canonical(it->path());
      if (target.empty()) continue;  // dangling
      // Remembering the targets lets the node loop skip USB and Bluetooth nodes that a link
      // already names.
      linkedNodes.insert(target);
      (c ? com : lpt).insert(c ? c : l);
    }
  }

  // Device nodes.
  std::map<int, std::string> unlinked;  // ordered by kind (ttyUSB, ttyACM, rfcomm), then index
  static constexpr std::string_view kSerialKinds[] = {"ttyUSB", "ttyACM", "rfcomm"};
  for (fs::directory_iterator end; devIt != end; devIt.increment(ec)) {
    // An iteration error ends the scan with what was gathered so far.
    if (ec) break;
    const std::string name = devIt->path().filename().string();
    int k;
    if ((k = NodeIndex(name, "ttyS")) >= 0) {
      // k below 256 keeps COM k+1 within the range; e.g. ttyS0 becomes COM1.
      if (k < kMaxPortRange && !comTaken.count(k + 1) && UartPresent(roots, k)) com.insert(k + 1);
      continue;
    }
    if ((k = NodeIndex(name, "lp")) >= 0) {
      // lp nodes count without any presence check.
      if (k < kMaxPortRange && !lptTaken.count(k + 1)) lpt.insert(k + 1);
      continue;
    }
    for (int kind = 0; kind < 3; ++kind) {
      if ((k = NodeIndex(name, kSerialKinds[kind])) < 0) continue;
      const std::string node = Canonical(devIt->path());
      // Keys of kind*100000+k sort by kind, then by index, and cannot collide because k has at
      // most four digits; e.g. ttyACM3 is 100003 and follows every ttyUSB.
      if (!node.empty() && !linkedNodes.count(node)) unlinked.emplace(kind * 100000 + k, devIt->path().string());
      break;
    }
  }

  // Offered ports: the first free COM numbers, in the order ttyUSB, ttyACM, rfcomm.
  if (!unlinked.empty()) {
    std::map<std::string, std::string> byId;  // canonical node -> by-id path
    const fs::path byIdDir = fs::path(roots.dev) / "serial/by-id";
    std::error_code bec;
    for (fs::directory_iterator it(byIdDir, bec), end; !bec && it != end; it.increment(bec)) {
      const std::string target = Canonical(it->path());
      // Maps each by-id link's canonical node to the by-id path, so an offered node is linked
      // through that name when it has one.
      if (!target.empty()) byId.emplace(target, it->path().string());
    }
    // e.g. with COM1 and COM2 present and com5 taken, three nodes get 3, 4 and 6.
    int next = 1;
    for (const auto& [order, node] : unlinked) {
      while (next <= kMaxPortRange && (com.count(next) || comTaken.count(next))) ++next;
      // Once a number above 256 would be needed, the remaining nodes are not offered.
      if (next > kMaxPortRange) break;
      OfferedPort o;
      o.number = next;
      o.node = node;
      auto b = byId.find(Canonical(node));
      o.linkTarget = b != byId.end() ? b->second : node;
      scan.offered.push_back(o);
      // Marking the number present makes presentCom include offered ports and keeps the next node
      // off it.
      com.insert(next);
    }
  }
  scan.presentCom.assign(com.begin(), com.end());
  scan.presentLpt.assign(lpt.begin(), lpt.end());
  return scan;
}

std::vector<std::string> PortSettings::SerialPorts() const {
  std::vector<std::string> out;
  // With FindAvailablePort only scanned ports are listed; otherwise every number up to the bound
  // is listed, present or not.
  if (findAvailablePort) {
    for (int n : scan.presentCom) out.push_back("COM" + std::to_string(n));
  } else {
    for (int n = 1; n <= comBound; ++n) out.push_back("COM" + std::to_string(n));
  }
  return out;
}

std::vector<std::string> PortSettings::ParallelPorts() const {
  std::vector<std::string> out;
  if (findAvailablePort) {
    for (int n : scan.presentLpt) out.push_back("LPT" + std::to_string(n));
  } else {
    for (int n = 1; n <= lptBound; ++n) out.push_back("LPT" + std::to_string(n));
  }
  return out;
}

PortSettings LoadPortSettings(const std::string& installDir, const PortRoots& roots) {
  PortSettings s;
  s.scan = ScanPorts(roots);
  if (installDir.empty()) {  // no install directory: the defaults, and no file to rewrite
    // A zero scan bound falls back to the default; setup.inf is neither read nor rewritten.
    s.comBound = s.scan.ComBound() ? s.scan.ComBound() : kDefaultComRange;
    s.lptBound = s.scan.LptBound() ? s.scan.LptBound() : kDefaultLptRange;
    return s;
  }
  const std::string inf = SetupInf(installDir);
  s.comBound = ApplyRange(inf, u"COMRange", kDefaultComRange, s.scan.ComBound(), &s.notes);
  s.lptBound = ApplyRange(inf, u"LPTRange", kDefaultLptRange, s.scan.LptBound(), &s.notes);
  // Only the value 1 turns the option on.
  s.findAvailablePort = GetPrivateProfileInt(inf, u"SPECIAL", u"FindAvailablePort", 0) == 1;
  return s;
}

PortRanges ReadPortRanges(const std::string& installDir) {
  const std::string inf = SetupInf(installDir);
  return PortRanges{ReadRange(inf, u"COMRange", kDefaultComRange), ReadRange(inf, u"LPTRange", kDefaultLptRange)};
}

bool WritePortRanges(const std::string& installDir, const PortRanges& ranges, std::string* error) {
  // Both numbers are checked before either is written.
  for (int v : {ranges.com, ranges.lpt}) {
    if (v < 1 || v > kMaxPortRange) {
      if (error) *error = "a port range must be 1 to " + std::to_string(kMaxPortRange);
      return false;
    }
  }
  const std::string inf = SetupInf(installDir);
  // && stops after a failed COMRange write, so LPTRange is then left as it was.
  return WritePrivateProfileString(inf, u"Description", u"COMRange", Utf8ToU16(std::to_string(ranges.com)), error) &&
         WritePrivateProfileString(inf, u"Description", u"LPTRange", Utf8ToU16(std::to_string(ranges.lpt)), error);
}

int PortNumber(std::string_view name, std::string_view prefix) {
  // The literal is the four characters backslash, backslash, dot, backslash; e.g. "\\.\COM12:"
  // gives 12.
  if (name.substr(0, 4) == "\\\\.\\") name.remove_prefix(4);
  if (!name.empty() && name.back() == ':') name.remove_suffix(1);
  // One to three characters must follow the prefix.
  if (name.size() <= prefix.size() || name.size() > prefix.size() + 3) return 0;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    char p = prefix[i];
    if (p >= 'A' && p <= 'Z') p = static_cast<char>(p + 0x20);
    if (c != p) return 0;
  }
  std::string_view digits = name.substr(prefix.size());
  // A leading zero is rejected, so "COM0" and "COM07" give 0.
  if (digits[0] == '0') return 0;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n <= kMaxPortRange ? n : 0;
}

bool LinkOfferedPort(const PortScan& scan, const PortRoots& roots, std::string_view portName, std::string* error) {
  const int n = PortNumber(portName, "COM");
  const OfferedPort* o = n ? scan.FindOffered(n) : nullptr;
  // A name that is not an offered port needs no link, and that counts as success.
  if (!o) return true;
  std::error_code ec;
  fs::create_directories(roots.dosdevices, ec);
  const fs::path link = fs::path(roots.dosdevices) / ("com" + std::to_string(n));
  // The error from create_directories is not checked; create_symlink resets ec, so only its own
  // outcome decides, and a link that already exists makes it fail.
  fs::create_symlink(o->linkTarget, link, ec);
  if (ec) {
    if (error) *error = "cannot link " + link.string() + " to " + o->linkTarget + ": " + ec.message();
    return false;
  }
  return true;
}

std::string PortNode(const PortRoots& roots, std::string_view portName) {
  int n = PortNumber(portName, "COM");
  const bool isCom = n != 0;
  if (!isCom) n = PortNumber(portName, "LPT");
  if (n == 0) return {};
  const fs::path link = fs::path(roots.dosdevices) / ((isCom ? "com" : "lpt") + std::to_string(n));
  std::error_code ec;
  fs::path node;
  // A link counts even when dangling, since symlink_status does not follow it.
  if (fs::exists(fs::symlink_status(link, ec)))
    node = link;
  else
    node = fs::path(roots.dev) / ((isCom ? "ttyS" : "lp") + std::to_string(n - 1));
  const std::string c = Canonical(node);
  if (!c.empty()) return c;
  if (node == link) {
    fs::path t = fs::read_symlink(link, ec);
    // A dangling link gives its raw target, or the link path when that cannot be read.
    return ec ? link.string() : t.string();
  }
  // A default node that does not exist is returned without canonicalizing.
  return node.string();
}

}  // namespace krv::setup
