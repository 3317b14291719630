/*
 * Builds and checks the Windows-style device paths of USB printers. BuildDevicePath joins the
 * lower-cased ids with the instance from DeviceInstance, which is either the sanitised serial or
 * the sanitised bus port path. ParseDevicePath checks the same shape and the same instance byte
 * set, and returns the parts. A path built from four-digit hex ids therefore parses back into the
 * same lower-case parts. The functions share no state.
 */
#include "port/UsbDevicePath.h"

namespace krv::usb {
namespace {

// Only lower-case digits are accepted here, because ParseDevicePath lower-cases the whole path
// first, so "ABCD" still passes as "abcd".
bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool IsInstanceByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' || c == '-';
}

// Sanitised keeps the length byte for byte: "AB#1" becomes "ab_1", and each byte of a multi-byte
// UTF-8 character becomes its own "_".
std::string Sanitised(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    out.push_back(IsInstanceByte(c) ? c : '_');
  }
  return out;
}

bool IsHex4(std::string_view t) {
  if (t.size() != 4) return false;
  for (char c : t)
    if (!IsHexDigit(c)) return false;
  return true;
}

}  // namespace

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  return out;
}

std::string DeviceInstance(std::string_view serial, std::string_view busPortPath) {
  // A serial of 1 to 64 bytes is used. An empty serial, or one of 65 bytes or more, falls back to
  // the bus port path cut to 64 bytes. If that is empty too, the instance is "_", so the instance
  // is never empty, which ParseDevicePath requires.
  if (!serial.empty() && serial.size() <= kMaxInstanceBytes) return Sanitised(serial);
  std::string bus = Sanitised(busPortPath.substr(0, kMaxInstanceBytes));
  return bus.empty() ? std::string("_") : bus;
}

std::string BuildDevicePath(std::string_view vid, std::string_view pid, std::string_view serial,
                            std::string_view busPortPath) {
  std::string path = "\\\\?\\usb#vid_";
  // substr(0, 4) caps each id at four characters; a shorter id is used as it stands.
  path += ToLowerAscii(vid.substr(0, 4));
  path += "&pid_";
  path += ToLowerAscii(pid.substr(0, 4));
  path += "#";
  path += DeviceInstance(serial, busPortPath);
  path += "#";
  path += kUsbDeviceInterfaceGuid;
  return path;
}

bool ParseDevicePath(std::string_view path, DevicePathParts* parts) {
  std::string p = ToLowerAscii(path);
  const std::string_view head = "\\\\?\\usb#vid_";
  if (p.compare(0, head.size(), head) != 0) return false;
  size_t at = head.size();
  // vvvv&pid_pppp#
  if (p.size() < at + 14 || p.compare(at + 4, 5, "&pid_") != 0 || p[at + 13] != '#') return false;
  std::string vid = p.substr(at, 4), pid = p.substr(at + 9, 4);
  if (!IsHex4(vid) || !IsHex4(pid)) return false;
  at += 14;
  size_t end = p.find('#', at);
  // The instance must run up to the next "#" and hold 1 to 64 bytes.
  if (end == std::string::npos || end == at || end - at > kMaxInstanceBytes) return false;
  std::string instance = p.substr(at, end - at);
  for (char c : instance)
    if (!IsInstanceByte(c)) return false;
  // Everything after the second "#" must equal the interface GUID exactly, so trailing text makes
  // the parse fail.
  if (p.compare(end + 1, std::string::npos, kUsbDeviceInterfaceGuid) != 0) return false;
  // parts may be null; the call then only validates.
  if (parts) *parts = {vid, pid, instance};
  return true;
}

}  // namespace krv::usb
