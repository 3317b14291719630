/*
 * Diagnoses one configured device for krv-setup without writing anything. CheckDevice resolves the
 * name, as a key or an alias, through a freshly loaded catalogue and store. It then appends
 * readable problems from value-type checks, connection checks and checks of the model's INF file,
 * choosing the checks by device class. Each check only appends, so one run reports many problems;
 * checks are skipped only where a missing value makes them meaningless. DeviceCheckText turns the
 * report into printed text that ends with a suggested krv-setup command.
 */
#include "DeviceCheck.h"

#include <unistd.h>

#include "DeviceStore.h"
#include "PrinterConfigModel.h"
#include "platform/Bstr.h"
#include "platform/Profile.h"

namespace krv::setup {

namespace {

using krv::RegType;

// Splits a comma list, cuts each item at "(" and trims spaces. For example, "42,56(x), 64" gives
// "42", "56", "64". Empty items, including one after a trailing comma, are dropped, and an empty
// text gives an empty list.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(start, comma - start);
    const size_t paren = item.find('(');
    if (paren != std::string::npos) item.resize(paren);
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (!item.empty()) out.push_back(item);
    start = comma + 1;
  }
  return out;
}

// Values the services read as DWORDs and as strings: a value of the other type reads as
// missing there.
constexpr const char* kDwordValues[] = {"UsingBT", "UsbCount", "TcpPort", "Wireless", "Log", "Binary", "Type", "Model",
                                        "CharacterSet", "InternationalCharSet", "LeftMargine", "CharSpace", "FeedCut",
                                        "Thai3Pass", "UsingFontC", "ImageGrayscale", "ImageRLE", "ImageSplitCount",
                                        "ImageBrightness", "ImageDithering", "ImageThresholdValue"};
constexpr const char* kStringValues[] = {"Port", "BaudRate", "BitLength", "Parity", "Stop", "HandShake", "Vid", "Pid",
                                         "TcpIp", "OutputBuf", "InputBuf", "inf", "DeviceDesc", "DeviceName",
                                         "Description", "Version", "DefaultFont", "TowerPrinter", "LDN"};

// Values that are absent are not reported; only a stored value of the wrong type is. The DWORD
// message is used for any non-DWORD type.
void CheckTypes(const KeyValues& v, const std::string& where, std::vector<std::string>& problems) {
  for (const char* name : kDwordValues) {
    const krv::RegValue* r = v.Find(name);
    if (r && r->type != RegType::Dword)
      problems.push_back(where + "\"" + name + "\" is stored as a string; the service reads a DWORD and ignores it");
  }
  for (const char* name : kStringValues) {
    const krv::RegValue* r = v.Find(name);
    if (r && r->type != RegType::Sz && r->type != RegType::ExpandSz)
      problems.push_back(where + "\"" + name + "\" is not a string; the service reads it as empty");
  }
}

// The connection values of a key (printer, display, card reader).
void CheckConnection(const KeyValues& v, const std::string& where, std::vector<std::string>& problems) {
  const std::string port = v.String("Port");
  // With no port nothing else is checked, not even OutputBuf.
  if (port.empty()) {
    problems.push_back(where + "\"Port\" is empty: set it to COMn, LPTn, the USB port name or Ethernet");
    return;
  }
  switch (InterfaceFromPort(port)) {
    case SetupInterface::Serial:
      if (v.Dword("BaudRate") == 0) problems.push_back(where + "\"BaudRate\" is missing or not a number");
      break;
    // A parallel port has no values beyond the port itself to check.
    case SetupInterface::Parallel: break;
    case SetupInterface::Usb:
      if (v.String("Pid").empty()) problems.push_back(where + "\"Pid\" is empty: the USB printer cannot be found");
      break;
    case SetupInterface::Ethernet: {
      const std::string ip = v.String("TcpIp");
      if (IsValidIpv4(port) || (port.find('.') != std::string::npos && port != "Ethernet"))
        problems.push_back(where + "\"Port\" holds an address (" + port +
                           "): a network device has Port=Ethernet and the address in \"TcpIp\"");
      if (!v.Has("TcpIp"))
        problems.push_back(where + "\"TcpIp\" is missing: the network address of the device");
      else if (!IsValidIpv4(ip))
        problems.push_back(where + "\"TcpIp\" (" + ip + ") is not an IPv4 address");
      const krv::RegValue* tcp = v.Find("TcpPort");
      // A TcpPort stored as a string is not range-checked here; CheckTypes reports its type.
      if (!tcp)
        problems.push_back(where + "\"TcpPort\" is missing: the TCP port (9100 for raw printing)");
      else if (tcp->type == RegType::Dword && (tcp->dword == 0 || tcp->dword > 65535))
        problems.push_back(where + "\"TcpPort\" (" + std::to_string(tcp->dword) + ") is not a TCP port 1-65535");
      break;
    }
  }
  const std::string out = v.String("OutputBuf");
  // An empty or non-numeric OutputBuf, or "0", is reported; "512" passes.
  if (!IsWholeNumber(out) || std::stoul(out) == 0)
    problems.push_back(where + "\"OutputBuf\" (" + out + ") is not a whole number of at least 1");
}

// Returns the path only when the file is readable. Otherwise it reports the problem and returns an
// empty string, and callers skip their INF checks.
std::string InfOf(const KeyValues& v, const std::string& where, std::vector<std::string>& problems) {
  const std::string inf = v.String("inf");
  if (inf.empty()) {
    problems.push_back(where + "\"inf\" is missing: the path of the model's INF file");
    return {};
  }
  const std::string path = krv::NormalizeSeparators(inf);
  if (::access(path.c_str(), R_OK) != 0) {
    problems.push_back(where + "\"inf\" names " + inf + ", which cannot be read");
    return {};
  }
  return path;
}

void CheckPrinterInf(const KeyValues& v, const std::string& inf, std::vector<std::string>& problems) {
  for (const char16_t* key : {u"DPIHIGH", u"DPIWIDTH"}) {
    // A value of 0 counts the same as a missing key.
    if (krv::GetPrivateProfileInt(inf, u"DETAIL", key, 0) == 0)
      problems.push_back("the INF has no [DETAIL] " + krv::U16ToUtf8(key));
  }
  if (krv::GetPrivateProfileInt(inf, u"POSPRINTER", u"RecLineWidth", 0) == 0)
    problems.push_back("the INF has no [POSPRINTER] RecLineWidth");
  const std::vector<std::string> list =
      SplitList(krv::U16ToUtf8(krv::GetPrivateProfileString(inf, u"POSPRINTER", u"RecLineCharsList", u"")));
  if (v.Has("DefaultFont")) {
    const std::string font = ToUpperAscii(v.String("DefaultFont"));
    // 99 marks a letter other than A, B or C. For example, "b" becomes "B", index 1, which with a
    // list of "42,56" finds "56" and passes. "C" with that list is reported with the UsingFontC
    // hint.
    const size_t index = font == "A" ? 0 : font == "B" ? 1 : font == "C" ? 2 : 99;
    if (index == 99)
      problems.push_back("\"DefaultFont\" (" + font + ") is not A, B or C");
    else if (index >= list.size() || std::stoul("0" + list[index]) == 0)
      problems.push_back("\"DefaultFont\" " + font + " has no entry in RecLineCharsList (" +
                         krv::U16ToUtf8(krv::GetPrivateProfileString(inf, u"POSPRINTER", u"RecLineCharsList", u"")) +
                         ")" + (font == "C" ? ": use B with UsingFontC=1" : ""));
  } else if (krv::GetPrivateProfileInt(inf, u"POSPRINTER", u"RecLineChars", 0) == 0) {
    problems.push_back("neither \"DefaultFont\" nor the INF's [POSPRINTER] RecLineChars gives a line width");
  }
}

}  // namespace

DeviceCheckReport CheckDevice(const krv::Registry& registry, DeviceCode code, const std::string& name) {
  DeviceCheckReport report;
  // Load is called without a prompt; the report itself carries the findings.
  CSetupCatalogue catalogue(registry);
  catalogue.Load();
  CDeviceStore store(catalogue);
  std::optional<std::string> key = store.ResolveName(code, name);
  if (!key) {
    report.problems.push_back("no key \"" + name + "\" under " + ClassKeyName(code) +
                              " and no alias of that name on the class key");
    return report;
  }
  report.found = true;
  report.key = *key;
  // Missing values become an empty set, so each check reports what is absent.
  KeyValues v = store.DeviceValues(code, *key).value_or(KeyValues{});
  std::vector<std::string>& p = report.problems;
  CheckTypes(v, "", p);
  if (v.String("").empty()) p.push_back("the default value is empty: it names the service object");
  if (v.String("DeviceName").empty()) p.push_back("\"DeviceName\" is empty");

  // A label printer lives under the printer class too; its service reads its own INF keys.
  if (code == DeviceCode::POSPrinter && v.String("").find("LabelPrinter") != std::string::npos)
    code = DeviceCode::LabelPrinter;
  switch (code) {
    case DeviceCode::POSPrinter: {
      CheckConnection(v, "", p);
      const std::string inf = InfOf(v, "", p);
      if (!inf.empty()) CheckPrinterInf(v, inf, p);
      break;
    }
    case DeviceCode::LabelPrinter:
      CheckConnection(v, "", p);
      InfOf(v, "", p);
      break;
    // A drawer has no connection of its own; the printer it names is checked in its place, with a
    // prefix on each problem.
    case DeviceCode::CashDrawer: {
      const std::string printer = v.String("POSPrinter");
      if (printer.empty()) {
        p.push_back("\"POSPrinter\" is empty: the logical name of the printer the drawer hangs on");
        break;
      }
      std::optional<KeyValues> pv = store.DeviceValues(DeviceCode::POSPrinter, printer);
      if (!pv) {
        p.push_back("\"POSPrinter\" names " + printer + ", which is no key under POSPrinter");
        break;
      }
      const std::string where = "printer " + printer + ": ";
      CheckTypes(*pv, where, p);
      CheckConnection(*pv, where, p);
      InfOf(*pv, where, p);
      break;
    }
    case DeviceCode::LineDisplay: {
      if (v.Dword("Model") == 0) p.push_back("\"Model\" is missing or 0: the display model code");
      const std::string inf = InfOf(v, "", p);
      const std::string tower = v.String("TowerPrinter");
      // A display with a tower printer is checked on that printer's connection, otherwise on its
      // own.
      if (!tower.empty()) {
        std::optional<KeyValues> pv = store.DeviceValues(DeviceCode::POSPrinter, tower);
        if (!pv)
          p.push_back("\"TowerPrinter\" names " + tower + ", which is no key under POSPrinter");
        else
          CheckConnection(*pv, "printer " + tower + ": ", p);
      } else {
        CheckConnection(v, "", p);
      }
      // The INF's CharacterSet is compared as a decimal string with the list entries, and only
      // when the INF has that key.
      if (!inf.empty() && krv::ProfileKeyExists(inf, u"DISPLAY", u"CharacterSet")) {
        const std::string set = std::to_string(krv::GetPrivateProfileInt(inf, u"DISPLAY", u"CharacterSet", 0));
        const std::vector<std::string> list =
            SplitList(krv::U16ToUtf8(krv::GetPrivateProfileString(inf, u"DISPLAY", u"CharacterSetList", u"")));
        bool found = false;
        for (const std::string& e : list) found = found || e == set;
        if (!found) p.push_back("the INF's [DISPLAY] CharacterSet " + set + " is not in its CharacterSetList");
      }
      break;
    }
    default:
      CheckConnection(v, "", p);
      break;
  }
  return report;
}

std::string DeviceCheckText(const DeviceCheckReport& report, DeviceCode code, const std::string& name) {
  std::string out;
  if (!report.found) {
    // front() relies on CheckDevice pushing exactly one problem whenever found is false.
    out = ClassKeyName(code) + " \"" + name + "\": " + report.problems.front() + "\n";
    out += "  add it with: krv-setup add " + CategoryName(code) + " <model> (krv-setup models lists them)\n";
    return out;
  }
  const std::string label =
      ClassKeyName(code) + " \"" + name + "\"" + (report.key != name ? " (alias of " + report.key + ")" : "");
  if (report.problems.empty()) return label + ": the configuration is complete\n";
  out = label + ":\n";
  for (const std::string& p : report.problems) out += "  - " + p + "\n";
  // The suggested command names the resolved key, not the alias.
  out += "  fix it with: krv-setup modify " + ClassKeyName(code) + " " + report.key + " --help\n";
  return out;
}

}  // namespace krv::setup
