// UsbDevicePath.h — the one builder of USB printer device paths, shared by the USB port, the
// port tools and the setup utility.
//
// A path names one attached printer the way configurations written for Windows name it:
//   \\?\usb#vid_vvvv&pid_pppp#<instance>#{a5dcbf10-6530-11d2-901f-00c04fb951ed}
// in lower case. The instance is the device's serial number when it has one of 1 to 64 bytes,
// every byte outside [0-9a-z._-] (after lower-casing A-Z) replaced by "_"; otherwise (no
// serial, an empty or a longer one) the device's bus port path ("1-1.4"), which is stable
// across re-plugging into the same socket. Device strings are untrusted: whatever they hold,
// the path has no "#", "|", "\" or control byte in its instance.
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace krv::usb {

inline constexpr std::string_view kUsbDeviceInterfaceGuid = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
inline constexpr size_t kMaxInstanceBytes = 64;

// The instance part for a serial and bus port path (see top).
std::string DeviceInstance(std::string_view serial, std::string_view busPortPath);
// The device path of a printer; vid and pid are four hex digits (case ignored).
std::string BuildDevicePath(std::string_view vid, std::string_view pid, std::string_view serial,
                            std::string_view busPortPath);

// The parts of a device path (case ignored); false when it is not of the form above.
struct DevicePathParts {
  std::string vid, pid, instance;  // lower case
};
bool ParseDevicePath(std::string_view path, DevicePathParts* parts);

// ASCII lower case of text.
std::string ToLowerAscii(std::string_view text);

}  // namespace krv::usb
