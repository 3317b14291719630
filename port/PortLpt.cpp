/*
 * Turns a parallel-port description into the device name that the Linux half opens, and decodes
 * the status register from a status file's text or from a byte. CreateDeviceOption stores the
 * parsed name and whether it is valid. OpenPort later refuses the port while that flag is false.
 */
#include "port/PortLpt.h"

#include "common/KRVLog.h"

std::string ParseLptDescription(const std::string& text) {
  std::string upper;
  // Only ASCII letters are upper-cased, so "lpt1:" and "LPT1:" compare alike.
  for (char c : text) upper.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
  // The whole text when there is no ":" (a description "LPT1" names LPT1).
  std::string name = upper.substr(0, upper.find(':'));
  // Four to six characters means LPT plus one to three digits. A leading 0 is refused, so "LPT0"
  // and "LPT01" give empty while "LPT10" passes.
  if (name.size() < 4 || name.size() > 6 || name.compare(0, 3, "LPT") != 0 || name[3] == '0') return {};
  for (size_t i = 3; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return {};
  }
  return name;
}

bool LptStatusOnline(uint8_t status) {
  const bool noError = (status & 0x08) != 0;
  const bool selected = (status & 0x10) != 0;
  return noError || selected;
}

bool ParseLptStatusText(const char* text, size_t length, uint8_t* status) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // The two hex digits plus at most fourteen trailing white-space characters. "3f\n" gives 0x3F
  // and "3f x" fails. *status is written only on success.
  if (length < 2 || length > 16) return false;
  int hi = hex(text[0]), lo = hex(text[1]);
  if (hi < 0 || lo < 0) return false;
  for (size_t i = 2; i < length; ++i) {
    char c = text[i];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  *status = static_cast<uint8_t>(hi << 4 | lo);
  return true;
}

CPortLpt::CPortLpt(uint32_t portType) : CPortInterface(portType) { m_readInterval = 300; }

bool CPortLpt::CreateDeviceOption(uint32_t portType, const XStringW& portName) {
  m_deviceName = ParseLptDescription(portName.ToUtf8());
  // OpenPort checks m_bValid and fails while it is false.
  m_bValid = !m_deviceName.empty();
  if (!m_bValid) {
    KRV_TRACE_ERROR(m_portId, "Invalid port name : %@", portName);
    return false;
  }
  m_physicalPortName = XStringW::FromUtf8(m_deviceName);
  return true;
}
