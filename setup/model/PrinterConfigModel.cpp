/*
 * Holds the connection settings of one device being set up and saves them to the device store. An
 * Open call reads the stored values into the public fields, picks an interface the model offers
 * and matches a USB device. It also creates the advanced model for POS printers or the label model
 * for label printers. Callers then change fields through the Select and Set methods. Save checks
 * the port, serial conflicts, the LDN and the field ranges in that order, applies a single
 * RegistryBatch, and refreshes the cached state that later saves rely on.
 */
#include "PrinterConfigModel.h"

#include <unistd.h>

#include <cstdio>

#include "SetupPrompt.h"
#include "platform/Bstr.h"
#include "platform/Profile.h"

namespace krv::setup {

namespace {

krv::RegValue Dw(uint32_t n) {
  krv::RegValue v;
  v.type = krv::RegType::Dword;
  v.dword = n;
  return v;
}

const std::vector<std::string>& Bauds() {
  static const std::vector<std::string> list{"9600", "19200", "38400", "57600", "115200"};
  return list;
}

// noCase is used for port and tower-printer names; baud rates use an exact compare.
bool Contains(const std::vector<std::string>& list, const std::string& s, bool noCase = false) {
  for (const std::string& e : list)
    if (noCase ? EqualsNoCase(e, s) : e == s) return true;
  return false;
}

}  // namespace

// ---- helpers ----

bool InterfaceOffer::Offers(SetupInterface i) const {
  // Bluetooth and wireless are variants of serial and Ethernet, so only the four base flags are
  // consulted; a value outside the enum gives false.
  switch (i) {
    case SetupInterface::Serial: return serial;
    case SetupInterface::Parallel: return parallel;
    case SetupInterface::Usb: return usb;
    case SetupInterface::Ethernet: return ethernet;
  }
  return false;
}

// A nonzero PortType_N bitmask wins over PortType. Bits 1 or 2 give serial (2 also Bluetooth), 4
// gives parallel, 8 gives USB, and 16 or 32 give Ethernet (32 also wireless), so n = 10 offers
// serial, Bluetooth and USB.
InterfaceOffer OfferFromPortType(uint32_t n, uint32_t t) {
  InterfaceOffer o;
  if (n != 0) {
    o.serial = (n & 3) != 0;
    o.bluetooth = (n & 2) != 0;
    o.parallel = (n & 4) != 0;
    o.usb = (n & 8) != 0;
    o.ethernet = (n & 48) != 0;
    o.wireless = (n & 32) != 0;
    return o;
  }
  // Only the listed PortType codes limit the offer; any other code, including 0, offers every
  // interface.
  switch (t) {
    case 1: o.serial = true; break;
    case 2: o.serial = o.parallel = true; break;
    case 4: o.serial = o.bluetooth = o.usb = true; break;
    case 5: o.serial = o.bluetooth = o.parallel = o.ethernet = o.wireless = true; break;
    case 6: o.serial = o.usb = true; break;
    case 7: o.parallel = true; break;
    case 8: o.serial = o.bluetooth = o.usb = o.ethernet = o.wireless = true; break;
    case 9: o.serial = o.parallel = o.usb = true; break;
    case 10:
    case 11: o.usb = true; break;
    default: o.serial = o.bluetooth = o.parallel = o.usb = o.ethernet = o.wireless = true; break;
  }
  return o;
}

SetupInterface InterfaceFromPort(const std::string& port) {
  // Only the first three characters count, case-sensitively; anything else, including an empty
  // port or the saved "Ethernet", means Ethernet.
  const std::string head = port.substr(0, 3);
  if (head == "COM") return SetupInterface::Serial;
  if (head == "LPT") return SetupInterface::Parallel;
  if (head == "USB") return SetupInterface::Usb;
  return SetupInterface::Ethernet;
}

bool IsWholeNumber(const std::string& text) {
  // Nine digits at most keeps the value below 2^32, so callers' stoul cannot overflow.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool IsValidIpv4(const std::string& text) {
  int parts = 0;
  bool allZero = true;
  size_t i = 0;
  while (true) {
    size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    if (j == i || j - i > 3) return false;
    const int n = std::stoi(text.substr(i, j - i));
    if (n > 255) return false;
    if (n != 0) allZero = false;
    ++parts;
    if (j == text.size()) break;
    if (text[j] != '.' || parts == 4) return false;
    i = j + 1;
  }
  return parts == 4 && !allZero;
}

bool ParseTcpPort(const std::string& text, uint32_t* port) {
  if (!IsWholeNumber(text)) return false;
  const unsigned long n = std::stoul(text);
  if (n < 1 || n > 65535) return false;
  if (port) *port = static_cast<uint32_t>(n);
  return true;
}

// ---- the model ----

CPrinterConfigModel::CPrinterConfigModel(CDeviceStore& store, ISetupPorts& ports, ISetupPrompt& prompt)
    : m_store(store), m_ports(ports), m_prompt(prompt) {}

bool CPrinterConfigModel::OpenExisting(DeviceCode code, const std::string& key) {
  std::optional<KeyValues> values = m_store.DeviceValues(code, key);
  if (!values) return false;
  return Open(code, key, *values, false, false);
}

bool CPrinterConfigModel::OpenNew(DeviceCode code, const std::string& key) {
  std::optional<KeyValues> values = m_store.DeviceValues(code, key);
  if (!values) {
    m_prompt.Message("Failed to load Inf file.");
    return false;
  }
  return Open(code, key, *values, true, false);
}

// The values come from the caller rather than the store, and the pending flag makes Save delete
// and rebuild the key from them.
bool CPrinterConfigModel::OpenPending(DeviceCode code, const std::string& key, const KeyValues& values) {
  return Open(code, key, values, true, true);
}

bool CPrinterConfigModel::Open(DeviceCode code, const std::string& key, const KeyValues& v, bool isNew, bool pending) {
  m_code = code;
  m_key = key;
  m_new = isNew;
  m_pending = pending;
  m_values = v;
  m_inf = v.String("inf");
  m_modelCode = v.Dword("Model");
  deviceName = v.String("DeviceName");
  ldn = v.String("LDN");
  // A pending device has no alias yet, so Save passes an empty old alias to AddAliasChange.
  m_oldAlias = pending ? std::string() : ldn;
  offer = OfferFromPortType(v.Dword("PortType_N"), v.Dword("PortType"));

  port = v.String("Port");
  m_storedPort = port;
  iface = InterfaceFromPort(port);
  bluetooth = iface == SetupInterface::Serial && v.Dword("UsingBT") == 1;
  wireless = iface == SetupInterface::Ethernet && v.Dword("Wireless") == 1;
  baud = v.String("BaudRate", "9600");
  // Stored serial values are normalised: any BitLength other than "7" becomes "8", an unknown
  // HandShake becomes DTR/DSR, and stop is always reset to 0.
  bitLength = v.String("BitLength") == "7" ? "7" : "8";
  const std::string hs = v.String("HandShake");
  handShake = hs == "Xon/Xoff" ? "Xon/Xoff" : hs == "None" ? "None" : "DTR/DSR";
  parity = static_cast<int>(v.Dword("Parity"));
  stop = 0;
  inputBuf = v.String("InputBuf", "4096");
  outputBuf = v.String("OutputBuf", "4096");
  inputSleep = v.String("InputSleep", "0");
  outInterval = v.String("Out_Interval", "0");
  ip = v.String("TcpIp", "0.0.0.0");
  tcpPort = v.String("TcpPort", "9100");
  log = v.Dword("Log") != 0;
  binary = v.Dword("Binary") != 0;
  logSavingDays = v.Dword("LogSavingDays", 14);
  // Only the tower display model reads TowerPrinter; a nonempty name turns on through-printer
  // mode, which disables the port controls.
  towerPrinter = IsTowerDisplay() ? v.String("TowerPrinter") : std::string();
  throughPrinter = !towerPrinter.empty();

  m_usb = m_ports.UsbDevices();
  usbIndex = -1;
  const std::string usbName = v.String("UsbDeviceName");
  // A device matches by its stored USB device name or, ignoring case, by its port name; the loop
  // does not stop, so the last match wins.
  for (size_t i = 0; i < m_usb.size(); ++i) {
    if ((!usbName.empty() && m_usb[i].deviceName == usbName) || EqualsNoCase(m_usb[i].portName, port))
      usbIndex = static_cast<int>(i);
  }
  if (usbIndex < 0 && iface == SetupInterface::Usb) {
    // The stored device is not attached now: it stays the choice, with its stored values.
    m_usb.push_back(SetupUsbDevice{port, usbName, v.String("Vid"), v.String("Pid"), {}});
    usbIndex = static_cast<int>(m_usb.size() - 1);
  }

  // A new device needs a readable INF, because its buffer sizes and the advanced settings are read
  // from it.
  if (isNew) {
    if (m_inf.empty() || ::access(m_inf.c_str(), R_OK) != 0) {
      m_prompt.Message("Failed to load Inf file.");
      return false;
    }
    // A new Ethernet device starts at TCP port 9100 and turns wireless on when PortType_N has the
    // wireless bit 32 but not bit 16.
    if (iface == SetupInterface::Ethernet) {
      tcpPort = "9100";
      if (offer.wireless && (v.Dword("PortType_N") & 16) == 0 && v.Dword("PortType_N") != 0) wireless = true;
    }
  }
  // An interface the model does not offer (a network default of a parallel/USB model) gives
  // way to the first one it offers.
  if (!offer.Offers(iface)) {
    // The fallback order is serial, parallel, USB, then Ethernet. SelectInterface reloads buffer
    // sizes from the INF even for an existing device, so the branch below runs only when the
    // interface is kept.
    for (SetupInterface i : {SetupInterface::Serial, SetupInterface::Parallel, SetupInterface::Usb, SetupInterface::Ethernet}) {
      if (offer.Offers(i)) {
        SelectInterface(i);
        break;
      }
    }
  } else if (isNew) {
    FillBuffersFromInf();
  }

  // A USB customer display shows up as a serial port of its own.
  if (code == DeviceCode::LineDisplay && m_modelCode != 5001 && !throughPrinter && offer.serial &&
      (isNew || iface == SetupInterface::Serial)) {
    // When no display port is found the port stays as it is; when one is found, SelectInterface
    // runs first, because it clears the port when the interface changes.
    if (std::optional<std::string> p = m_ports.DisplayPort(deviceName, m_prompt)) {
      if (iface != SetupInterface::Serial) SelectInterface(SetupInterface::Serial);
      port = *p;
    }
  }

  // Both sub-models are reset so that reopening with another device class leaves no stale one
  // behind.
  m_advanced.reset();
  m_label.reset();
  if (code == DeviceCode::POSPrinter) {
    m_advanced.emplace();
    m_advanced->Load(v, m_inf, m_modelCode);
  } else if (code == DeviceCode::LabelPrinter) {
    m_label.emplace();
    m_label->Load(v, m_inf);
  }
  return true;
}

void CPrinterConfigModel::FillBuffersFromInf() {
  // Ethernet keeps these key names; any key missing from the INF gives 4096.
  const char16_t* out = u"ETHOUTBUF";
  const char16_t* in = u"ETHINBUF";
  switch (iface) {
    case SetupInterface::Serial:
      out = bluetooth ? u"BTOUTBUF" : u"SERIALOUTBUF";
      in = bluetooth ? u"BTINBUF" : u"SERIALINBUF";
      break;
    case SetupInterface::Parallel:
      out = u"PARALLELOUTBUF";
      in = u"PARALLELINBUF";
      break;
    case SetupInterface::Usb:
      out = u"USBOUTBUF";
      in = u"USBINBUF";
      break;
    case SetupInterface::Ethernet: break;
  }
  outputBuf = krv::U16ToUtf8(krv::GetPrivateProfileString(m_inf, u"OUTPUTBUFFER", out, u"4096"));
  inputBuf = krv::U16ToUtf8(krv::GetPrivateProfileString(m_inf, u"INPUTBUFFER", in, u"4096"));
}

std::vector<std::string> CPrinterConfigModel::PortList() const {
  std::vector<std::string> list;
  if (iface == SetupInterface::Serial)
    list = m_ports.SerialPorts();
  else if (iface == SetupInterface::Parallel)
    list = m_ports.ParallelPorts();
  else
    return list;
  // USB and Ethernet have no port list. The current port is added when the system list lacks it
  // (ignoring case), so a stored port of an absent device stays selectable.
  if (!port.empty() && !Contains(list, port, true)) list.push_back(port);
  return list;
}

std::vector<std::string> CPrinterConfigModel::BaudList() const {
  std::vector<std::string> list = Bauds();
  if (!baud.empty() && !Contains(list, baud)) list.push_back(baud);
  return list;
}

const std::vector<std::string>& CPrinterConfigModel::BitLengthList() {
  static const std::vector<std::string> list{"7", "8"};
  return list;
}

std::vector<std::string> CPrinterConfigModel::ParityList() const {
  std::vector<std::string> list{"NONE", "ODD", "EVEN"};
  // Parity values 0 to 2 are named; a stored value of 3 or more is shown as its number at the end.
  if (parity >= 3) list.push_back(std::to_string(parity));
  return list;
}

const std::vector<std::string>& CPrinterConfigModel::StopList() {
  static const std::vector<std::string> list{"1"};
  return list;
}

const std::vector<std::string>& CPrinterConfigModel::HandShakeList() {
  static const std::vector<std::string> list{"DTR/DSR", "Xon/Xoff", "None"};
  return list;
}

std::vector<std::string> CPrinterConfigModel::TowerPrinterList() const { return m_store.TowerPrinters(); }

// Open and Save read and write TowerPrinter only when this is true.
bool CPrinterConfigModel::IsTowerDisplay() const { return m_code == DeviceCode::LineDisplay && m_modelCode == 5004; }
bool CPrinterConfigModel::SerialSettingsEnabled() const { return iface == SetupInterface::Serial && PortControlsEnabled(); }
bool CPrinterConfigModel::PortControlsEnabled() const { return !throughPrinter; }

bool CPrinterConfigModel::SelectInterface(SetupInterface i, bool withBluetooth, bool withWireless) {
  if (!offer.Offers(i) || (withBluetooth && (i != SetupInterface::Serial || !offer.bluetooth)) ||
      (withWireless && (i != SetupInterface::Ethernet || !offer.wireless))) {
    m_prompt.Message("Wrong I/F selection!");
    return false;
  }
  const bool changed = i != iface;
  iface = i;
  bluetooth = withBluetooth;
  wireless = withWireless;
  // On a change the port is cleared and refilled with the first serial or parallel port, since
  // PortList no longer re-adds the cleared one. USB takes the first device, and an invalid TCP
  // port becomes 9100.
  if (changed) {
    port.clear();
    if (i == SetupInterface::Serial || i == SetupInterface::Parallel) {
      const std::vector<std::string> list = PortList();
      if (!list.empty()) port = list.front();
    }
    if (i == SetupInterface::Usb) usbIndex = m_usb.empty() ? -1 : 0;
    if (i == SetupInterface::Ethernet && !ParseTcpPort(tcpPort, nullptr)) tcpPort = "9100";
  }
  // Buffers are reloaded even when the interface is unchanged, so turning Bluetooth on for serial
  // switches to the BT buffer keys.
  FillBuffersFromInf();
  return true;
}

bool CPrinterConfigModel::SetThroughPrinter(bool on) {
  if (!on) {
    throughPrinter = false;
    towerPrinter.clear();
    return true;
  }
  // The current tower printer is kept if it is still listed, ignoring case, or else the first one
  // is taken; an empty list turns the mode off and fails.
  const std::vector<std::string> list = TowerPrinterList();
  if (list.empty()) {
    m_prompt.Message("No printer available to connect.");
    throughPrinter = false;
    towerPrinter.clear();
    return false;
  }
  throughPrinter = true;
  if (!Contains(list, towerPrinter, true)) towerPrinter = list.front();
  return true;
}

bool CPrinterConfigModel::SetAddress(const std::string& text) {
  std::string host = text;
  std::string portText;
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    portText = text.substr(colon + 1);
    if (!ParseTcpPort(portText, nullptr)) return false;
  }
  if (!IsValidIpv4(host)) return false;
  ip = host;
  if (!portText.empty()) tcpPort = portText;
  return true;
}

bool CPrinterConfigModel::SelectUsb(const std::string& text) {
  for (size_t i = 0; i < m_usb.size(); ++i) {
    const SetupUsbDevice& d = m_usb[i];
    // Matches the port name with or without a trailing ':', the device name exactly, or "vid:pid"
    // ignoring case; the first match wins.
    if (EqualsNoCase(d.portName, text) || EqualsNoCase(d.portName, text + ":") || d.deviceName == text ||
        EqualsNoCase(d.vid + ":" + d.pid, text)) {
      usbIndex = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

bool CPrinterConfigModel::CheckSerialConflict() {
  if (iface != SetupInterface::Serial || throughPrinter || port.empty()) return true;
  const std::string node = m_ports.PortNode(port);
  for (DeviceCode c : {DeviceCode::POSPrinter, DeviceCode::LineDisplay, DeviceCode::MSR, DeviceCode::SmartCardRW}) {
    for (const std::string& k : m_store.DeviceKeys(c)) {
      // The device being edited is skipped when both the class key name and the key (ignoring
      // case) are the same.
      if (ClassKeyName(c) == ClassKeyName(m_code) && EqualsNoCase(k, m_key)) continue;
      std::optional<KeyValues> other = m_store.DeviceValues(c, k);
      if (!other || !other->String("TowerPrinter").empty()) continue;
      const std::string otherPort = other->String("Port");
      if (InterfaceFromPort(otherPort) != SetupInterface::Serial) continue;
      bool same = EqualsNoCase(otherPort, port);
      // Different names that resolve to the same nonempty PortNode also count as the same port.
      if (!same && !node.empty()) same = m_ports.PortNode(otherPort) == node;
      if (same) {
        // On a conflict the port reverts to the last saved one, and the clashing name is reported.
        const std::string chosen = port;
        port = m_storedPort;
        m_prompt.Message("Other device used port. : " + chosen);
        return false;
      }
    }
  }
  return true;
}

bool CPrinterConfigModel::CheckFields(std::string* message) const {
  // message must not be null: it is written unconditionally, and the sub-model checks write their
  // own text into it.
  auto fail = [&](const char* text) {
    *message = text;
    return false;
  };
  if (!IsWholeNumber(outputBuf) || std::stoul(outputBuf) < 1) return fail("Output Buffer Value Error!");
  if (!throughPrinter) {
    if (iface == SetupInterface::Ethernet) {
      if (!IsValidIpv4(ip)) return fail("IP Address Value Error!");
      if (!ParseTcpPort(tcpPort, nullptr)) return fail("TCP Port Value Error!");
    }
  }
  if (m_advanced && !m_advanced->Check(message)) return false;
  if (m_label && !m_label->Check(message)) return false;
  return true;
}

SetupResult CPrinterConfigModel::Save(bool quiet) {
  // A local interface needs a port before anything else is looked at.
  if (!throughPrinter) {
    if ((iface == SetupInterface::Serial || iface == SetupInterface::Parallel) && port.empty()) {
      m_prompt.Message("Select Port!");
      return SetupResult::Stopped;
    }
    if (iface == SetupInterface::Usb && (usbIndex < 0 || usbIndex >= static_cast<int>(m_usb.size()))) {
      m_prompt.Message("Select Port!");
      return SetupResult::Stopped;
    }
  }
  // quiet skips this conflict check as well as the success message.
  if (!quiet && !CheckSerialConflict()) return SetupResult::Stopped;
  // The LDN must be usable as a registry key name, then allowed by the store, and confirmed by the
  // user if it is already taken.
  if (!ldn.empty() && !krv::Registry::IsValidKeyComponent(krv::Utf8ToU16(ldn))) {
    m_prompt.Message("Device will not be set to " + ldn);
    return SetupResult::Stopped;
  }
  if (!m_store.AliasTargetAllowed(m_code, m_key, ldn)) {
    m_prompt.Message("Device will not be set to " + ldn);
    return SetupResult::Stopped;
  }
  if (m_store.AliasNeedsQuestion(m_code, m_key, ldn) &&
      !m_prompt.AskYesNo("This LDN already exists.\nDo you want to update?"))
    return SetupResult::Stopped;
  std::string message;
  if (!CheckFields(&message)) {
    m_prompt.Message(message);
    return SetupResult::Stopped;
  }
  // The serial port is prepared only after every check passes; every return up to here leaves the
  // store untouched, because the batch is applied only at the end.
  if (!throughPrinter && iface == SetupInterface::Serial) {
    std::string error;
    if (!m_ports.PreparePort(port, &error)) {
      m_prompt.Message("Failed to prepare " + port + ": " + error);
      return SetupResult::Stopped;
    }
  }

  const std::u16string key = DeviceKeyPath(m_code, m_key);
  krv::RegistryBatch batch;
  if (m_pending) {
    batch.DeleteKey(key);  // a key without "DeviceName" keeps no stale value
    batch.CreateKey(key);
    AddValues(batch, key, m_values);
  }
  // The alias change joins the same batch, so it is applied together with the values.
  m_store.AddAliasChange(batch, m_code, m_key, m_oldAlias, ldn);
  auto sz = [&](std::u16string_view name, const std::string& value) { batch.SetString(key, name, krv::Utf8ToU16(value)); };
  sz(u"LDN", ldn);
  if (!baud.empty()) sz(u"BaudRate", baud);
  sz(u"BitLength", bitLength);
  sz(u"HandShake", handShake);
  sz(u"InputBuf", inputBuf);
  sz(u"OutputBuf", outputBuf);
  sz(u"InputSleep", inputSleep);
  sz(u"Out_Interval", outInterval);
  // Parity and Stop are written as strings, and Timeout repeats the InputSleep value.
  sz(u"Parity", std::to_string(parity));
  sz(u"Stop", std::to_string(stop));
  sz(u"Timeout", inputSleep);
  switch (iface) {
    case SetupInterface::Usb:
      if (usbIndex >= 0 && usbIndex < static_cast<int>(m_usb.size())) {
        const SetupUsbDevice& d = m_usb[usbIndex];
        sz(u"Port", d.portName);
        sz(u"Vid", d.vid);
        sz(u"Pid", d.pid);
        sz(u"UsbDeviceName", d.deviceName);
        // UsbCount is the one-based position of the chosen device in m_usb.
        batch.SetValue(key, u"UsbCount", Dw(static_cast<uint32_t>(usbIndex + 1)));
      }
      break;
    case SetupInterface::Serial:
      if (!port.empty()) sz(u"Port", port);
      batch.SetValue(key, u"UsingBT", Dw(bluetooth ? 1 : 0));
      break;
    case SetupInterface::Parallel:
      if (!port.empty()) sz(u"Port", port);
      break;
    case SetupInterface::Ethernet: {
      // 9100 stays only if tcpPort fails to parse, which CheckFields prevents unless
      // through-printer mode is on; the literal Port "Ethernet" reads back as Ethernet in
      // InterfaceFromPort.
      uint32_t tcp = 9100;
      ParseTcpPort(tcpPort, &tcp);
      sz(u"Port", "Ethernet");
      sz(u"TcpIp", ip);
      batch.SetValue(key, u"TcpPort", Dw(tcp));
      batch.SetValue(key, u"Wireless", Dw(wireless ? 1 : 0));
      break;
    }
  }
  batch.SetValue(key, u"Log", Dw(log ? 1 : 0));
  batch.SetValue(key, u"LogSavingDays", Dw(logSavingDays));
  batch.SetValue(key, u"Binary", Dw(binary ? 1 : 0));
  if (m_advanced) m_advanced->AddToBatch(batch, key);
  if (m_label) m_label->AddToBatch(batch, key);
  // An empty TowerPrinter is written when through-printer mode is off, so a removed link does not
  // remain stored.
  if (IsTowerDisplay()) sz(u"TowerPrinter", throughPrinter ? towerPrinter : std::string());

  // On failure the cached state stays as it was, so Save can be called again.
  if (!m_store.Apply(batch)) {
    m_prompt.Message("Failed to write the settings: " + m_store.LastError());
    return SetupResult::StoreFailed;
  }
  // After a write the key is no longer pending, the written LDN becomes the old alias for the next
  // save, and the saved port becomes the one CheckSerialConflict reverts to.
  m_pending = false;
  m_new = false;
  m_oldAlias = ldn;
  m_storedPort = port;
  if (std::optional<KeyValues> v = m_store.DeviceValues(m_code, m_key)) m_values = std::move(*v);
  if (!quiet) m_prompt.Message("Installed Success!");
  return SetupResult::Done;
}

}  // namespace krv::setup
