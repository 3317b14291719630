#include "port/PortCom.h"

#include <cctype>
#include <vector>

#include "common/KRVLog.h"

namespace {

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Decimal 1 .. 2^31-1, no overflow whatever the length.
bool ParseBaud(const std::string& s, uint32_t* out) {
  if (!AllDigits(s)) return false;
  uint64_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0x7FFFFFFFu) return false;
  }
  if (v == 0) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool ParseDevice(const std::string& s) {
  if (s.size() < 4 || s.size() > 6 || s.compare(0, 3, "COM") != 0) return false;
  std::string digits = s.substr(3);
  return AllDigits(digits) && digits[0] != '0';
}

bool ParseParity(const std::string& s, int* out) {
  static const struct {
    const char* word;
    int value;
  } kWords[] = {{"N", 0}, {"NONE", 0}, {"O", 1}, {"ODD", 1},   {"E", 2}, {"EVEN", 2}, {"M", 3},
                {"MARK", 3}, {"S", 4}, {"SPACE", 4}, {"0", 0}, {"1", 1},  {"2", 2},    {"3", 3}, {"4", 4}};
  for (const auto& w : kWords) {
    if (s == w.word) return *out = w.value, true;
  }
  return false;
}

bool ParseFlow(const std::string& s, int* out) {
  static const struct {
    const char* word;
    int value;
  } kWords[] = {{"H", 0},       {"HARDWARE", 0}, {"D", 0}, {"DTR/DSR", 0},  {"R", 0},
                {"RTS/CTS", 0}, {"S", 1},        {"SOFTWARE", 1}, {"X", 1}, {"XON/XOFF", 1},
                {"N", 2},       {"NONE", 2},     {"0", 0}, {"1", 1},        {"2", 2}};
  for (const auto& w : kWords) {
    if (s == w.word) return *out = w.value, true;
  }
  return false;
}

}  // namespace

bool ParseComDescription(const std::string& text, ComDescription* out) {
  std::string upper = Upper(text);
  if (upper.compare(0, 3, "COM") != 0) return false;
  std::vector<std::string> fields;
  size_t start = 0;
  while (start <= upper.size()) {
    size_t colon = upper.find(':', start);
    if (colon == std::string::npos) colon = upper.size();
    if (colon > start) {
      if (fields.size() == 6) return false;
      fields.push_back(upper.substr(start, colon - start));
    }
    start = colon + 1;
  }
  ComDescription d;
  if (fields.empty() || !ParseDevice(fields[0])) return false;
  d.deviceName = fields[0];
  if (fields.size() > 1 && !ParseBaud(fields[1], &d.baud)) return false;
  if (fields.size() > 2) {
    const std::string& f = fields[2];
    if (f.size() != 1 || f[0] < '5' || f[0] > '8') return false;
    d.dataBits = f[0] - '0';
  }
  if (fields.size() > 3 && !ParseParity(fields[3], &d.parity)) return false;
  if (fields.size() > 4) {
    const std::string& f = fields[4];
    if (f.size() != 1 || f[0] < '0' || f[0] > '2') return false;
    d.stopBits = f[0] - '0';
  }
  if (fields.size() > 5 && !ParseFlow(fields[5], &d.flowControl)) return false;
  *out = d;
  return true;
}

bool ParseModemLines(const char* text, size_t length, uint32_t* mask) {
  if (length > CPortCom::kLinesFileMax) return false;
  uint32_t m = 0;
  size_t i = 0;
  while (i < length) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',') {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < length && text[i] != ' ' && text[i] != '\t' && text[i] != '\r' && text[i] != '\n' && text[i] != ',') ++i;
    std::string word = Upper(std::string(text + start, i - start));
    if (word == "CTS") m |= kModemCts;
    else if (word == "DSR") m |= kModemDsr;
    else if (word == "RI" || word == "RING") m |= kModemRing;
    else if (word == "DCD" || word == "RLSD") m |= kModemRlsd;
    else return false;
  }
  *mask = m;
  return true;
}

CPortCom::CPortCom(uint32_t portType) : CPortInterface(portType) {
  // The read step waits for input itself (read timeout), so the pause between steps is short:
  // an XOFF or a change of the lines is seen at once.
  m_readInterval = 10;
}

void CPortCom::SetFlowControl(uint32_t mode) {
  m_hardwareMode = mode <= 2 ? mode : 0;
  if (m_hardwareMode == 1) {
    m_bCheckCts = false;
    m_bCheckDsr = true;
  } else if (m_hardwareMode == 2) {
    m_bCheckCts = true;
    m_bCheckDsr = false;
  }
  if (m_hardwareMode != 0) {
    m_readConstant = 100;
    m_writeMultiplier = 10;
    m_writeConstant = 20000;
  }
}

void CPortCom::SetSerialLines(uint32_t checkCts, uint32_t checkDsr) {
  m_bCheckCts = checkCts != 0;
  m_bCheckDsr = checkDsr != 0;
}

bool CPortCom::CreateDeviceOption(uint32_t portType, const XStringW& portName) {
  ComDescription d;
  if (!ParseComDescription(portName.ToUtf8(), &d)) {
    KRV_TRACE_ERROR(m_portId, "Invalid port name : %@", portName);
    m_bValid = false;
    return false;
  }
  if (portType == kPortBtPRN) {
    // The RFCOMM link carries bytes, not a line: its settings are fixed, only the rate is kept.
    d.dataBits = 8;
    d.parity = 0;
    d.stopBits = 0;
    d.flowControl = kFlowHardware;
    m_bluetoothStack = 0;  // the system's own stack
    KRV_TRACE_INFO(m_portId, "Bluetooth stack : %d", m_bluetoothStack);
  }
  m_desc = d;
  m_physicalPortName = XStringW::FromUtf8(d.deviceName);
  m_readConstant = 50;
  m_writeMultiplier = 10;
  m_writeConstant = 5000;
  if (d.flowControl == kFlowHardware && m_hardwareMode != 0) SetFlowControl(m_hardwareMode);
  m_bValid = true;
  return true;
}
