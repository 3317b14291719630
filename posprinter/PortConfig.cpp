// PortConfig.cpp — reading a logical device's connection values from the registry.
#include "posprinter/PortConfig.h"

#include "platform/Registry.h"
#include "port/RegistUsb.h"

namespace krvcfg {

XStringW RegText(const krv::Registry& reg, const std::u16string& key, const char16_t* name) {
  auto v = reg.GetString(key, name);
  return v ? XStringW(*v) : XStringW();
}
int RegTextInt(const krv::Registry& reg, const std::u16string& key, const char16_t* name) {
  auto v = reg.GetString(key, name);
  // A value that does not start with a number also gives 0, the same as an absent one.
  return v ? krvcfg::TextToInt(*v) : 0;
}
uint32_t RegDword(const krv::Registry& reg, const std::u16string& key, const char16_t* name, uint32_t def) {
  auto v = reg.GetDword(key, name);
  return v ? *v : def;
}

// Parentheses do not nest: the first ")" ends the dropped part. An unmatched "(" drops everything
// to the end, and a ")" outside parentheses is kept.
XStringW DropParenthesised(const XStringW& text) {
  XStringW out;
  bool inside = false;
  for (int i = 0; i < text.GetLength(); ++i) {
    char16_t c = text.GetAt(i);
    if (inside) {
      if (c == u')') inside = false;
      continue;
    }
    if (c == u'(') {
      inside = true;
      continue;
    }
    out.AppendChar(c);
  }
  return out;
}


// Only the name is checked; deviceClass is appended as given.
std::u16string DeviceKey(std::u16string_view deviceClass, std::u16string_view name) {
  if (!krv::Registry::IsValidKeyComponent(name)) return {};
  std::u16string key(kServiceOposKey);
  key.append(deviceClass);
  key.push_back(u'\\');
  key.append(name);
  return key;
}

// Digits accumulate in 64 bits and clamp at INT32_MAX. So "99999999999" gives 2147483647 and
// "-99999999999" gives -2147483647. Reading stops at the first non-digit, so "12ab" gives 12.
int TextToInt(std::u16string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  int64_t v = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    v = v * 10 + (text[i] - u'0');
    if (v > INT32_MAX) v = INT32_MAX;
  }
  return static_cast<int>(negative ? -v : v);
}

// Example: "1.2.35" takes "35" and gives 1014035. A text ending in "." gives 1014000.
int VersionToServiceObjectVersion(std::u16string_view version) {
  size_t dot = version.rfind(u'.');
  std::u16string_view build = dot == std::u16string_view::npos ? version : version.substr(dot + 1);
  return 1014000 + TextToInt(build);
}

// Ethernet and wireless share one kind, and an unrecognised type gets the USB value.
int PortKindOf(const SPortConfig& cfg) {
  switch (cfg.type) {
    case SPortConfig::kSerial: return 32;
    case SPortConfig::kParallel: return 64;
    case SPortConfig::kUsb: return 16;
    case SPortConfig::kEthernet:
    case SPortConfig::kWireless: return 2;
    case SPortConfig::kBluetooth: return 4;
    default: return 16;
  }
}

// Serial gives the name and the five line settings joined by ':'. Parallel gives the name with a
// trailing ':'. Network gives the name alone when the TCP port is 9100, otherwise name:port. Any
// other type gives the name alone.
XStringW PortDescriptionOf(const SPortConfig& cfg) {
  XStringW d;
  switch (cfg.type) {
    case SPortConfig::kSerial:
      d.Format("%@:%d:%d:%d:%d:%d", cfg.portName, cfg.baudOrTcpPort, cfg.dataBits, cfg.parity, cfg.stopBits,
               cfg.flowControl);
      break;
    case SPortConfig::kParallel:
      d.Format("%@:", cfg.portName);
      break;
    case SPortConfig::kEthernet:
    case SPortConfig::kWireless:
      if (cfg.baudOrTcpPort == 9100)
        d = cfg.portName;
      else
        d.Format("%@:%d", cfg.portName, cfg.baudOrTcpPort);
      break;
    default:
      d = cfg.portName;
      break;
  }
  return d;
}

// The first three characters of Port choose the kind: COM, LPT and USB, with anything else read as
// a network port. The buffer sizes are read for every kind. Fields that a kind does not read keep
// whatever out already held.
void ReadConnectionValues(const krv::Registry& reg, const std::u16string& key, bool bluetoothType,
                          SPortConfig& out, const CSOLog& log) {
  out.portValue = RegText(reg, key, u"Port");
  out.portName = out.portValue;
  XStringW prefix = out.portValue.Left(3);
  if (prefix == u"COM") {
    out.type = SPortConfig::kSerial;
    out.baudOrTcpPort = RegTextInt(reg, key, u"BaudRate");
    out.dataBits = RegTextInt(reg, key, u"BitLength");
    out.parity = RegTextInt(reg, key, u"Parity");
    out.stopBits = RegTextInt(reg, key, u"Stop");
    XStringW handShake = RegText(reg, key, u"HandShake");
    // Any other HandShake text, including an absent value, gives 0.
    if (handShake == u"Xon/Xoff")
      out.flowControl = 1;
    else if (handShake == u"None")
      out.flowControl = 2;
    else
      out.flowControl = 0;
    out.usingBT = static_cast<int>(RegDword(reg, key, u"UsingBT", 0));
    // A serial port with UsingBT 1 becomes Bluetooth only when the caller asks for it.
    if (out.usingBT == 1 && bluetoothType) out.type = SPortConfig::kBluetooth;
    log.Info("%s, BaudRate=%d, DataBits=%d, Parity=%d, StopBits=%d, HandShake=%s, UsingBT=%d", out.portName,
             out.baudOrTcpPort, out.dataBits, out.parity, out.stopBits, handShake, out.usingBT);
  } else if (prefix == u"LPT") {
    out.type = SPortConfig::kParallel;
    log.Info("Port : LPT");
  } else if (prefix == u"USB") {
    out.type = SPortConfig::kUsb;
    (void)RegDword(reg, key, u"UsbCount", 0);
    XStringW pid = RegText(reg, key, u"Pid");
    XStringW vid = RegText(reg, key, u"Vid");
    // The port name becomes the path of the printer attached with that product id (the
    // first one when several are). With none attached now it is the product id form, which
    // the port resolves again when it is opened.
    if (!pid.IsEmpty()) {
      std::string path = krv::usb::FindPathByProductId(pid.ToUtf8());
      if (!path.empty()) {
        out.portName = XStringW::FromUtf8(path);
        log.Info("Port : USB <UsbDeviceName=%s, Vid=%s, Pid=%s>", out.portName, vid, pid);
      } else {
        out.portName = XStringW(u"pid_") + pid;
        log.Info("not search USB Port <UsbDeviceName=%s, Vid=%s, Pid=%s>", out.portName, vid, pid);
      }
    } else {
      log.Info("Port : USB <UsbDeviceName=%s, Vid=%s, Pid=%s>", out.portName, vid, pid);
    }
  } else {
    out.type = SPortConfig::kEthernet;
    // For a network port the name comes from TcpIp, while portValue keeps the Port text.
    out.portName = RegText(reg, key, u"TcpIp");
    out.baudOrTcpPort = static_cast<int>(RegDword(reg, key, u"TcpPort", 0));
    out.wireless = static_cast<int>(RegDword(reg, key, u"Wireless", 0));
    if (out.wireless == 1) out.type = SPortConfig::kWireless;
    log.Info("Port : Ethernet <TcpIp=%s, TcpPort=%d, Wireless=%d>", out.portName, out.baudOrTcpPort, out.wireless);
  }
  out.outputBuf = RegTextInt(reg, key, u"OutputBuf");
  out.inputBuf = RegTextInt(reg, key, u"InputBuf");
  log.Info("Port Configuration <OutputBuf=%d, InputBuf=%d>", out.outputBuf, out.inputBuf);
}

}  // namespace krvcfg
