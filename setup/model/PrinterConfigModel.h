// PrinterConfigModel.h — the configuration dialog of a printer, display, card reader or
// label printer: logical device name, interface and port settings, buffers, logging, the
// printer relay of a tower display, and (for receipt and label printers) the advanced
// settings. Save() runs the checks in order and writes everything in one transaction.
//
// Save order: a port is chosen for serial, parallel and USB; the serial port is used by no
// other device (names compared without case and by the node behind dosdevices); the alias
// checks; the output buffer (a whole number of at least 1); the TCP port (1-65535) and IPv4
// address (four numbers 0-255, not 0.0.0.0); the advanced checks; then one registry batch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DeviceStore.h"
#include "LabelAdvancedModel.h"
#include "PrinterAdvancedModel.h"
#include "SetupPorts.h"

namespace krv::setup {

enum class SetupInterface { Serial, Parallel, Usb, Ethernet };

// Which interface buttons are enabled.
struct InterfaceOffer {
  bool serial = false, bluetooth = false, parallel = false, usb = false, ethernet = false, wireless = false;
  bool Offers(SetupInterface i) const;
};
// From "PortType_N" (bits) or, when it is 0, the older "PortType".
InterfaceOffer OfferFromPortType(uint32_t portTypeN, uint32_t portType);

// Interface from the first three characters of "Port".
SetupInterface InterfaceFromPort(const std::string& port);

class CPrinterConfigModel {
 public:
  CPrinterConfigModel(CDeviceStore& store, ISetupPorts& ports, ISetupPrompt& prompt);

  // Opens the dialog on an existing device key.
  bool OpenExisting(DeviceCode code, const std::string& key);
  // Opens the dialog on a new device: either a key just created, or (pending) the values of a
  // device not yet written, which the save creates in the same transaction. Buffers come from
  // the model INF; an unusable INF says "Failed to load Inf file." and fails.
  bool OpenNew(DeviceCode code, const std::string& key);
  bool OpenPending(DeviceCode code, const std::string& key, const KeyValues& values);

  DeviceCode Code() const { return m_code; }
  const std::string& Key() const { return m_key; }
  bool IsNew() const { return m_new; }
  const KeyValues& Stored() const { return m_values; }
  uint32_t ModelCode() const { return m_modelCode; }
  const std::string& InfFile() const { return m_inf; }

  // ---- fields ----
  std::string deviceName;  // read-only
  std::string ldn;         // alias, may be empty
  InterfaceOffer offer;
  SetupInterface iface = SetupInterface::Serial;
  bool bluetooth = false, wireless = false;
  std::string port;        // serial or parallel port name
  int usbIndex = -1;       // index into UsbList()
  std::string ip = "0.0.0.0";
  std::string tcpPort = "9100";
  std::string baud = "9600", bitLength = "8", handShake = "DTR/DSR";
  int parity = 0, stop = 0;
  std::string inputBuf = "4096", outputBuf = "4096", inputSleep = "0", outInterval = "0";
  bool log = false, binary = false;
  uint32_t logSavingDays = 14;
  bool throughPrinter = false;
  std::string towerPrinter;

  // ---- lists (a stored value a list lacks is an extra entry) ----
  std::vector<std::string> PortList() const;          // by the current interface
  const std::vector<SetupUsbDevice>& UsbList() const { return m_usb; }
  std::vector<std::string> BaudList() const;
  static const std::vector<std::string>& BitLengthList();   // "7", "8"
  std::vector<std::string> ParityList() const;              // "NONE", "ODD", "EVEN"
  static const std::vector<std::string>& StopList();        // "1"
  static const std::vector<std::string>& HandShakeList();   // "DTR/DSR", "Xon/Xoff", "None"
  std::vector<std::string> TowerPrinterList() const;

  // ---- enabled states ----
  bool IsTowerDisplay() const;   // LineDisplay of model code 5004
  bool SerialSettingsEnabled() const;
  bool PortControlsEnabled() const;  // false while relayed through a printer
  bool HasAdvanced() const { return m_advanced.has_value(); }
  bool HasLabel() const { return m_label.has_value(); }
  CPrinterAdvancedModel* Advanced() { return m_advanced ? &*m_advanced : nullptr; }
  CLabelAdvancedModel* Label() { return m_label ? &*m_label : nullptr; }

  // ---- actions ----
  // Choosing an interface refills the port list (first entry selected) and the buffers from
  // the model INF; false with "Wrong I/F selection!" for an interface not offered.
  bool SelectInterface(SetupInterface i, bool withBluetooth = false, bool withWireless = false);
  // "Through connected printer": true with the first tower printer chosen, false with "No
  // printer available to connect." when there is none.
  bool SetThroughPrinter(bool on);
  // Sets the network address from "a.b.c.d" or "a.b.c.d:port".
  bool SetAddress(const std::string& text);
  // Selects a USB device by its port name, device name or "vid:pid".
  bool SelectUsb(const std::string& text);

  // OK: checks, one transaction, "Installed Success!" (unless quiet, the device test's save).
  SetupResult Save(bool quiet = false);

 private:
  bool Open(DeviceCode code, const std::string& key, const KeyValues& values, bool isNew, bool pending);
  void FillBuffersFromInf();
  bool CheckSerialConflict();
  bool CheckFields(std::string* message) const;

  CDeviceStore& m_store;
  ISetupPorts& m_ports;
  ISetupPrompt& m_prompt;
  DeviceCode m_code = DeviceCode::POSPrinter;
  std::string m_key;
  bool m_new = false, m_pending = false;
  KeyValues m_values;
  std::string m_inf;
  uint32_t m_modelCode = 0;
  std::string m_oldAlias;
  std::string m_storedPort;  // the port the device had when opened
  std::vector<SetupUsbDevice> m_usb;
  std::optional<CPrinterAdvancedModel> m_advanced;
  std::optional<CLabelAdvancedModel> m_label;
};

// Checks used by the models and the command line.
bool IsWholeNumber(const std::string& text);
bool IsValidIpv4(const std::string& text);
bool ParseTcpPort(const std::string& text, uint32_t* port);

}  // namespace krv::setup
