// PortConfig.h — the connection values of a logical device (registry "Port" and what belongs
// to its kind) as the shared connection takes them, and the registry helpers every service
// object's configuration reading uses.
//
// Not synchronised: read once at OpenService on the service object's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/XString.h"
#include "posprinter/SOLog.h"

namespace krv {
class Registry;
}

// Port configuration record, handed to the shared connection.
struct SPortConfig {
  enum Type : int { kSerial = 1, kParallel = 2, kUsb = 4, kEthernet = 8, kBluetooth = 16, kWireless = 32 };
  XStringW portName;        // Port, the USB device path, or TcpIp
  XStringW portValue;       // the registry value "Port" as read (classifies the port)
  int type = 0;
  int baudOrTcpPort = 0;    // BaudRate (serial) or TcpPort (network)
  int dataBits = 0;
  int stopBits = 0;
  int parity = 0;
  int flowControl = 0;      // 0 hardware, 1 Xon/Xoff, 2 none
  int inputBuf = 0;
  int outputBuf = 0;
  int usingBT = 0;
  int wireless = 0;
  int connectTimeout = 2500;  // [DETAIL] TcpTimeout
  int pingTimeout = 1000;     // [DETAIL] ConnTimeout
  int pingCount = 3;          // [DETAIL] ConnRetryCount
  int readTimeout = 200;      // [DETAIL] ReadTimeout

  // Reached over TCP/IP: neither serial, Bluetooth serial, parallel nor USB.
  bool IsNetwork() const { return type != kSerial && type != kParallel && type != kUsb && type != kBluetooth; }
};

// Registry helpers shared by the loaders.
namespace krvcfg {
constexpr const char16_t* kServiceOposKey = u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\";
constexpr const char16_t* kServiceInfoKey = u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceInfo\\KORVANE OPOS";
// "HKEY_LOCAL_MACHINE\Software\OLEforRetail\ServiceOPOS\<deviceClass>\<name>"; empty when the
// name cannot be a key component.
std::u16string DeviceKey(std::u16string_view deviceClass, std::u16string_view name);
// Decimal text as the plain string-to-integer conversion reads it: leading blanks, a sign,
// digits; anything else gives 0.
int TextToInt(std::u16string_view text);
// 1014000 + the integer after the last "." (the whole text without a ".").
int VersionToServiceObjectVersion(std::u16string_view version);
// The port kind given to the port manager and the description, from the record's type.
int PortKindOf(const SPortConfig& cfg);
XStringW PortDescriptionOf(const SPortConfig& cfg);
// Registry reads: a string value (empty when absent), a string value read as decimal text (0
// when absent), a DWORD value (def when absent).
XStringW RegText(const krv::Registry& reg, const std::u16string& key, const char16_t* name);
int RegTextInt(const krv::Registry& reg, const std::u16string& key, const char16_t* name);
uint32_t RegDword(const krv::Registry& reg, const std::u16string& key, const char16_t* name, uint32_t def);
// "437(USA),850(Multilingual)" → "437,850": every character from a "(" up to and including
// the next ")" is dropped.
XStringW DropParenthesised(const XStringW& text);
// Reads Port and the connection values of a POSPrinter key (steps 2 and 3 of the registry
// load). bluetoothType: UsingBT = 1 gives type 16 (the printer) or keeps 1 (the drawer).
void ReadConnectionValues(const krv::Registry& reg, const std::u16string& key, bool bluetoothType,
                          SPortConfig& out, const CSOLog& log);
}  // namespace krvcfg
