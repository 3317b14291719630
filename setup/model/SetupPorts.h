// SetupPorts.h — the port lists the configuration dialogs offer, behind an interface so the
// system scan (present ports, port ranges, USB devices, the virtual serial port of a USB
// display) can be supplied by the port library and replaced in tests.
//
// CRangeSetupPorts is the plain fallback: COM1 to COMRange and LPT1 to LPTRange of setup.inf,
// no USB devices, no virtual serial port.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace krv::setup {

class ISetupPrompt;

// One attached USB device as the USB interface lists it.
struct SetupUsbDevice {
  std::string portName;    // "USB001:", numbered from 1 in list order
  std::string deviceName;  // value "UsbDeviceName": the device path in the form the USB port resolves
  std::string vid, pid;    // four hexadecimal characters each
  std::string instance;    // device instance (shown, not stored)
};

class ISetupPorts {
 public:
  virtual ~ISetupPorts() = default;
  // "COM%d" names offered for the serial interface, in order.
  virtual std::vector<std::string> SerialPorts() = 0;
  // "LPT%d" names offered for the parallel interface, in order.
  virtual std::vector<std::string> ParallelPorts() = 0;
  // The attached USB devices the setup accepts.
  virtual std::vector<SetupUsbDevice> UsbDevices() = 0;
  // The serial port of a USB customer display of the given model name ("DSP-K1"), asking
  // through the prompt to search again or to install the driver; nullopt when none is found.
  virtual std::optional<std::string> DisplayPort(const std::string& model, ISetupPrompt& prompt) {
    return std::nullopt;
  }
  // Makes a chosen port name usable before it is stored (a present tty offered under a free
  // COM number gets its dosdevices link). False with the reason when it cannot.
  virtual bool PreparePort(const std::string& port, std::string* error) { return true; }
  // The device node behind a port name (for conflict checks); empty when unknown.
  virtual std::string PortNode(const std::string& port);
};

class CRangeSetupPorts : public ISetupPorts {
 public:
  // setupInf: "<Installdir>/setup.inf" (COMRange default 10, LPTRange default 2; a value
  // outside 1-256 takes its default).
  explicit CRangeSetupPorts(std::string setupInf) : m_setupInf(std::move(setupInf)) {}
  std::vector<std::string> SerialPorts() override;
  std::vector<std::string> ParallelPorts() override;
  std::vector<SetupUsbDevice> UsbDevices() override { return m_usb; }
  // Tests hand in USB devices.
  void SetUsbDevices(std::vector<SetupUsbDevice> devices) { m_usb = std::move(devices); }

 private:
  std::string m_setupInf;
  std::vector<SetupUsbDevice> m_usb;
};

}  // namespace krv::setup
