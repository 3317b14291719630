/*
 * Turns command-line options into edits of the printer and cash-drawer configuration models,
 * checking each value against what the model offers and stopping at the first bad one with a usage
 * message. ApplyDeviceOptions first sends an optional positional address to either the ip or the
 * port slot. It then selects the interface, since selecting one resets the port list and buffers.
 * Only after that does it set the port, serial fields, logging, tower relay and whichever receipt
 * or label settings the model exposes. ApplyDrawerOptions maps pin and level to the model's
 * indices and calls Edited once when anything changed. The add and modify commands share the
 * option sets and help texts.
 */
#include "CliOptions.h"

#include <cstdio>

#include "platform/Bstr.h"

namespace krv::setup::cli {

namespace {

// Puts ", " between entries for use in error messages; an empty list gives an empty result.
std::string Join(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& s : list) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Accepts an optional leading '-' followed only by digits, so "+5", " 5" and a lone "-" fail. The
// nine-character cap keeps std::stoi inside int range: "-99999999" parses, while "1234567890" is
// refused. On failure *value is left untouched.
bool ParseInt(const std::string& text, int* value) {
  if (text.empty() || text.size() > 9) return false;
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  for (size_t j = i; j < text.size(); ++j)
    if (text[j] < '0' || text[j] > '9') return false;
  *value = std::stoi(text);
  return true;
}

// "on"/"off", "1"/"0", "yes"/"no", "enable"/"disable".
bool ParseSwitch(const std::string& text, bool* value) {
  // Matching is case-insensitive, so "ON" or "Yes" also work; when nothing matches, *value keeps
  // its old content and the caller reports usage.
  for (const char* on : {"on", "1", "yes", "true", "enable"})
    if (EqualsNoCase(text, on)) return *value = true, true;
  for (const char* off : {"off", "0", "no", "false", "disable"})
    if (EqualsNoCase(text, off)) return *value = false, true;
  return false;
}

// Case-insensitive lookup that stores the list's own spelling, so "com1" is stored as "COM1" when
// the list offers "COM1". The first match wins, and on a miss *value is left alone.
bool Pick(const std::vector<std::string>& list, const std::string& text, std::string* value) {
  for (const std::string& e : list) {
    if (EqualsNoCase(e, text)) {
      *value = e;
      return true;
    }
  }
  return false;
}

}  // namespace

// Built once on the first call. Unknown() rejects any option outside this set, so a new option has
// to be added here as well as handled in ApplyDeviceOptions.
const std::set<std::string>& DeviceOptions() {
  static const std::set<std::string> options{
      "ldn", "interface", "port", "ip", "tcp-port", "baud", "bits", "parity", "stop", "flow", "in", "out",
      "input-sleep", "out-interval", "log", "binary", "log-days", "tower", "usb",
      // advanced (receipt printers)
      "charset", "font", "thai", "intl", "left-margin", "char-space", "image", "brightness", "threshold", "feed-cut",
      "advanced-default",
      // label printers
      "print-mode", "media", "operation", "orientation", "speed", "density", "hri", "tearoff", "offset", "cut-period",
      "paper-width", "paper-length", "left", "top", "rtl", "label-default"};
  return options;
}

// The only options a drawer accepts; the add-drawer and modify commands check against them before
// opening a model, and ApplyDrawerOptions checks again.
const std::set<std::string>& DrawerOptions() {
  static const std::set<std::string> options{"ldn", "pin", "level", "pulse-on", "pulse-off"};
  return options;
}

const char* const kDeviceOptionsHelp =
    "device options (the fields of the configuration dialog):\n"
    "  --ldn NAME            logical device name (alias applications may open); \"\" removes it\n"
    "  --interface I         serial, bluetooth, parallel, usb, ethernet or wireless\n"
    "  --port NAME           COMn / LPTn (serial, parallel) or the USB device (USB001:, vid:pid)\n"
    "  --ip A.B.C.D[:PORT]   network address (selects ethernet unless --interface says wireless)\n"
    "  --tcp-port N          TCP port, 1-65535 (default 9100)\n"
    "  --baud N --bits 7|8 --parity NONE|ODD|EVEN --stop 1 --flow DTR/DSR|Xon/Xoff|None\n"
    "  --in N --out N        input and output buffer (output: a whole number, at least 1)\n"
    "  --log on|off --binary on|off --log-days N\n"
    "  --tower PRINTER       (display 5004) relay through a printer; --tower \"\" stops it\n"
    "receipt printers:\n"
    "  --charset N --font A|B|C --thai on|off --intl NAME|N --left-margin 0-96\n"
    "  --char-space 0-2 --image none|dithering|grayscale --brightness 0-100\n"
    "  --threshold 0-255 --feed-cut 0-9 --advanced-default (reload the model's INF values)\n"
    "label printers:\n"
    "  --print-mode --media --operation (text or stored letter) --orientation 0|1\n"
    "  --speed --density --hri 1-4 --tearoff --offset -100-100 --cut-period 1-10\n"
    "  --paper-width --paper-length --left --top (dots) --rtl on|off --label-default\n";

const char* const kDrawerOptionsHelp =
    "drawer options:\n"
    "  --ldn NAME            logical device name (alias)\n"
    "  --pin 2|5             drawer-kick connector pin\n"
    "  --level low|high      signal level that means open (0 or 1)\n"
    "  --pulse-on MS         pulse on time, 100-510\n"
    "  --pulse-off MS        pulse off time, 0-510\n";

// Reads a string value of the device key under the POSPrinter class. If it contains "LabelPrinter"
// the key counts as a label printer; otherwise, including when the value is missing, it counts as
// a receipt printer.
DeviceCode PrinterCodeOf(const CDeviceStore& store, const std::string& key) {
  std::optional<std::u16string> so = store.Registry().GetString(DeviceKeyPath(DeviceCode::POSPrinter, key), u"");
  if (so && krv::U16ToUtf8(*so).find("LabelPrinter") != std::string::npos) return DeviceCode::LabelPrinter;
  return DeviceCode::POSPrinter;
}

// Returns kExitDone or the exit code of the first error. The callers shown return on any nonzero
// result before saving, so a rejected option never reaches the store.
int ApplyDeviceOptions(CContext& ctx, CPrinterConfigModel& m, const std::string& addressArg) {
  const CArgs& a = ctx.args;
  if (std::optional<std::string> bad = a.Unknown(DeviceOptions())) return ctx.Usage("unknown option --" + *bad);
  auto usage = [&](const std::string& text) { return ctx.Usage(text); };

  // A positional address goes to ip when InterfaceFromPort classes it as Ethernet, and to the port
  // otherwise. Giving the same thing again as --ip or --port is refused rather than letting one
  // silently win.
  std::string address = addressArg;
  std::optional<std::string> ip = a.Value("ip");
  std::optional<std::string> portOpt = a.Value("port");
  if (!address.empty()) {
    const SetupInterface kind = InterfaceFromPort(ToUpperAscii(address));
    if (kind == SetupInterface::Ethernet) {
      if (ip) return usage("give the address once");
      ip = address;
    } else {
      if (portOpt) return usage("give the port once");
      portOpt = address;
    }
  }

  // The interface first: it resets the port list and the buffers.
  std::optional<std::string> iface = a.Value("interface");
  // Without --interface the kind is inferred. --ip means ethernet and --usb means usb. A port name
  // becomes serial or parallel by its class, and any other port falls to usb.
  if (!iface) {
    if (ip) iface = "ethernet";
    else if (a.Has("usb")) iface = "usb";
    else if (portOpt) {
      const SetupInterface k = InterfaceFromPort(ToUpperAscii(*portOpt));
      iface = k == SetupInterface::Serial ? "serial" : k == SetupInterface::Parallel ? "parallel" : "usb";
    }
  }
  if (iface) {
    // bt and wl separate bluetooth from serial and wireless from ethernet on the same
    // SetupInterface; "network" is a second spelling of ethernet.
    struct Kind { const char* name; SetupInterface i; bool bt, wl; };
    static const Kind kinds[] = {{"serial", SetupInterface::Serial, false, false},
                                 {"bluetooth", SetupInterface::Serial, true, false},
                                 {"parallel", SetupInterface::Parallel, false, false},
                                 {"usb", SetupInterface::Usb, false, false},
                                 {"ethernet", SetupInterface::Ethernet, false, false},
                                 {"network", SetupInterface::Ethernet, false, false},
                                 {"wireless", SetupInterface::Ethernet, false, true}};
    const Kind* k = nullptr;
    for (const Kind& c : kinds)
      if (EqualsNoCase(*iface, c.name)) k = &c;
    if (!k) return usage("--interface is serial, bluetooth, parallel, usb, ethernet or wireless");
    // SelectInterface is skipped when the model already has this exact kind, so the current port
    // list and buffers survive. A refused switch ends with kExitRefused and no usage text.
    const bool same = m.iface == k->i && m.bluetooth == k->bt && m.wireless == k->wl;
    if (!same && !m.SelectInterface(k->i, k->bt, k->wl)) return kExitRefused;
  }
  // The --usb value is used as the port only now, after the interface switch, because the switch
  // rebuilds the list the port is checked against.
  if (a.Has("usb") && !portOpt) portOpt = a.Value("usb");

  if (portOpt) {
    if (m.iface == SetupInterface::Usb) {
      if (!m.SelectUsb(*portOpt)) {
        std::string names;
        // Each attached device is shown as "name (vid:pid)" so the user can retry with one of
        // them.
        for (const SetupUsbDevice& d : m.UsbList()) names += (names.empty() ? "" : ", ") + d.portName + " (" + d.vid + ":" + d.pid + ")";
        return usage("no USB device " + *portOpt + (names.empty() ? " (none attached)" : " (attached: " + names + ")"));
      }
    } else if (m.iface == SetupInterface::Ethernet) {
      return usage("a network device takes --ip, not --port");
    } else {
      std::string chosen;
      // Serial and parallel ports must be ones the model's port list offers; the list's spelling
      // is what gets stored.
      if (!Pick(m.PortList(), *portOpt, &chosen)) return usage("port " + *portOpt + " is not offered (" + Join(m.PortList()) + ")");
      m.port = chosen;
    }
  }
  // SetAddress takes A.B.C.D with an optional port. A false result stops here, before any later
  // option is applied.
  if (ip && !m.SetAddress(*ip)) return usage("--ip: " + *ip + " is not an IPv4 address A.B.C.D[:1-65535]");
  // Taken as text. This function applies no range to tcp-port, in, out, input-sleep or
  // out-interval.
  if (auto v = a.Value("tcp-port")) m.tcpPort = *v;

  if (auto v = a.Value("baud")) {
    if (!Pick(m.BaudList(), *v, &m.baud)) return usage("--baud is one of " + Join(m.BaudList()));
  }
  if (auto v = a.Value("bits")) {
    if (!Pick(CPrinterConfigModel::BitLengthList(), *v, &m.bitLength)) return usage("--bits is 7 or 8");
  }
  // A parity name resolves to its index in the model's list. Otherwise a number from 0 to 2, or
  // the model's current index, is taken as is. For example, "EVEN" gives its list position, and
  // "2" gives 2 when no list entry reads "2".
  if (auto v = a.Value("parity")) {
    const std::vector<std::string> list = m.ParityList();
    int index = -1;
    for (size_t i = 0; i < list.size(); ++i)
      if (EqualsNoCase(list[i], *v)) index = static_cast<int>(i);
    int n = -1;
    if (index < 0 && ParseInt(*v, &n) && ((n >= 0 && n <= 2) || n == m.parity)) index = n;
    if (index < 0) return usage("--parity is NONE, ODD or EVEN");
    m.parity = index;
  }
  if (auto v = a.Value("stop")) {
    if (*v != "1" && *v != "0") return usage("--stop is 1");
  }
  if (auto v = a.Value("flow")) {
    if (!Pick(CPrinterConfigModel::HandShakeList(), *v, &m.handShake)) return usage("--flow is DTR/DSR, Xon/Xoff or None");
  }
  if (auto v = a.Value("in")) m.inputBuf = *v;
  if (auto v = a.Value("out")) m.outputBuf = *v;
  if (auto v = a.Value("input-sleep")) m.inputSleep = *v;
  if (auto v = a.Value("out-interval")) m.outInterval = *v;
  if (auto v = a.Value("ldn")) m.ldn = *v;
  if (auto v = a.Value("log")) {
    if (!ParseSwitch(*v, &m.log)) return usage("--log is on or off");
  }
  if (auto v = a.Value("binary")) {
    if (!ParseSwitch(*v, &m.binary)) return usage("--binary is on or off");
  }
  // Negative counts are refused, so the cast to uint32_t keeps the parsed value.
  if (auto v = a.Value("log-days")) {
    int n = 0;
    if (!ParseInt(*v, &n) || n < 0) return usage("--log-days is a number of days");
    m.logSavingDays = static_cast<uint32_t>(n);
  }
  // Only a model-5004 display may relay. An empty value turns the relay off. Any other value turns
  // it on first, then must name a printer from TowerPrinterList.
  if (auto v = a.Value("tower")) {
    if (!m.IsTowerDisplay()) return usage("--tower is for displays of model code 5004");
    if (v->empty()) {
      m.SetThroughPrinter(false);
    } else {
      if (!m.SetThroughPrinter(true)) return kExitRefused;
      std::string chosen;
      if (!Pick(m.TowerPrinterList(), *v, &chosen))
        return usage("--tower is one of " + Join(m.TowerPrinterList()));
      m.towerPrinter = chosen;
    }
  }

  // Leaves *target untouched when the option is absent. On a bad number it prints the usage text
  // itself and returns false, which is why the callers return kExitUsage instead of a Usage
  // result.
  auto number = [&](const char* name, int* target) -> bool {
    if (auto v = a.Value(name)) {
      if (!ParseInt(*v, target)) {
        ctx.Usage(std::string("--") + name + " is a number");
        return false;
      }
    }
    return true;
  };

  // These names are refused when the model has no matching settings, so they fail with a clear
  // message instead of being ignored.
  static const char* const advanced[] = {"charset", "font", "thai", "intl", "left-margin", "char-space", "image",
                                         "brightness", "threshold", "feed-cut", "advanced-default"};
  static const char* const label[] = {"print-mode", "media", "operation", "orientation", "speed", "density", "hri",
                                      "tearoff", "offset", "cut-period", "paper-width", "paper-length", "left", "top",
                                      "rtl", "label-default"};
  if (CPrinterAdvancedModel* adv = m.Advanced()) {
    // Defaults load before the single options, so "--advanced-default --font B" ends with font B
    // on top of the model's INF values.
    if (a.Has("advanced-default")) adv->LoadDefaults(m.InfFile(), m.ModelCode());
    if (auto v = a.Value("charset")) {
      if (!adv->SelectCharacterSet(*v)) return usage("--charset is one of " + Join(adv->characterSets));
    }
    if (auto v = a.Value("font")) {
      if (!adv->SelectFont(*v)) return usage("--font is one of " + Join(adv->fonts));
    }
    if (auto v = a.Value("thai")) {
      bool on = false;
      if (!ParseSwitch(*v, &on)) return usage("--thai is on or off");
      // thai is an int field, so the switch is stored as 1 or 0.
      adv->thai = on ? 1 : 0;
    }
    if (auto v = a.Value("intl")) {
      if (!adv->SelectInternationalCharset(*v))
        return usage("--intl is one of " + Join(CPrinterAdvancedModel::InternationalCharsets()) + " (or its index)");
    }
    if (auto v = a.Value("image")) {
      if (!adv->SelectImageMode(*v)) return usage("--image is one of " + Join(adv->imageModes));
    }
    if (!number("left-margin", &adv->leftMargin) || !number("char-space", &adv->charSpace) ||
        !number("brightness", &adv->brightness) || !number("threshold", &adv->threshold) ||
        !number("feed-cut", &adv->feedCut))
      return kExitUsage;
    // These checks run only when the option was given, after number() has stored it. For example,
    // --left-margin 100 is stored and then refused.
    if (a.Has("left-margin") && (adv->leftMargin < 0 || adv->leftMargin > 96)) return usage("--left-margin is 0 to 96");
    if (a.Has("char-space") && (adv->charSpace < 0 || adv->charSpace > 2)) return usage("--char-space is 0, 1 or 2");
  } else {
    for (const char* o : advanced)
      if (a.Has(o)) return usage(std::string("--") + o + " is a receipt printer setting");
  }
  if (CLabelAdvancedModel* lab = m.Label()) {
    // Loaded before the single label options, so those override the defaults.
    if (a.Has("label-default")) lab->LoadDefaults();
    if (auto v = a.Value("print-mode")) {
      if (!CLabelAdvancedModel::SelectByText(lab->printModes, *v, &lab->printMode))
        return usage("--print-mode is one of " + Join(lab->printModes));
    }
    if (auto v = a.Value("media")) {
      if (!CLabelAdvancedModel::SelectByText(lab->mediaTypes, *v, &lab->mediaType))
        return usage("--media is one of " + Join(lab->mediaTypes));
    }
    if (auto v = a.Value("operation")) {
      if (!CLabelAdvancedModel::SelectByText(lab->operationModes, *v, &lab->operationMode))
        return usage("--operation is one of " + Join(lab->operationModes));
    }
    // Accepts a name from Orientations() or the index 0 or 1.
    if (auto v = a.Value("orientation")) {
      if (!CLabelAdvancedModel::SelectByText(CLabelAdvancedModel::Orientations(), *v, &lab->orientation) &&
          !(ParseInt(*v, &lab->orientation) && (lab->orientation == 0 || lab->orientation == 1)))
        return usage("--orientation is 0 (Top to Bottom) or 1 (Bottom to Top)");
    }
    if (auto v = a.Value("rtl")) {
      if (!ParseSwitch(*v, &lab->rightToLeft)) return usage("--rtl is on or off");
    }
    // Label numbers get no range check here; only a value that fails to parse stops.
    if (!number("speed", &lab->speed) || !number("density", &lab->density) || !number("hri", &lab->hriSize) ||
        !number("tearoff", &lab->tearOff) || !number("offset", &lab->offset) || !number("cut-period", &lab->cutPeriod) ||
        !number("paper-width", &lab->paperWidth) || !number("paper-length", &lab->paperLength) ||
        !number("left", &lab->leftMargin) || !number("top", &lab->topMargin))
      return kExitUsage;
  } else {
    for (const char* o : label)
      if (a.Has(o)) return usage(std::string("--") + o + " is a label printer setting");
  }
  // Reached only when every given option was applied.
  return kExitDone;
}

// Same return contract as ApplyDeviceOptions. edited records whether any option was given, so
// Edited runs once and only in that case.
int ApplyDrawerOptions(CContext& ctx, CCashDrawerConfigModel& m) {
  const CArgs& a = ctx.args;
  if (std::optional<std::string> bad = a.Unknown(DrawerOptions())) return ctx.Usage("unknown option --" + *bad);
  bool edited = false;
  if (auto v = a.Value("ldn")) m.ldn = *v, edited = true;
  if (auto v = a.Value("pin")) {
    // The model keeps the connector pin as an index: pin 2 is 0 and pin 5 is 1.
    if (*v == "2") m.pin = 0;
    else if (*v == "5") m.pin = 1;
    else return ctx.Usage("--pin is 2 or 5");
    edited = true;
  }
  if (auto v = a.Value("level")) {
    // "low" or "0" gives 0 and "high" or "1" gives 1; the words match case-insensitively.
    if (EqualsNoCase(*v, "low") || *v == "0") m.level = 0;
    else if (EqualsNoCase(*v, "high") || *v == "1") m.level = 1;
    else return ctx.Usage("--level is low (0) or high (1)");
    edited = true;
  }
  // Pulse times are stored as the given text.
  if (auto v = a.Value("pulse-on")) m.pulseOn = *v, edited = true;
  if (auto v = a.Value("pulse-off")) m.pulseOff = *v, edited = true;
  // The modify command then asks ApplyEnabled whether anything needs saving.
  if (edited) m.Edited();
  return kExitDone;
}

}  // namespace krv::setup::cli
