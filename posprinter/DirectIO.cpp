// DirectIO.cpp — the POSPrinter's DirectIO commands: raw output, international character set,
// NV image printing of three printer families, the beeper, the presenter query and the drawer
// kick. The card-reader commands are in DirectIOMsr.cpp.
//
// Every command that writes checks that all of its bytes went out (else OPOS_E_FAILURE); the
// presenter query holds the connection lock from its request to its reply.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/Bstr.h"
#include "platform/CodePage.h"
#include "posprinter/DirectIO.h"
#include "posprinter/OposConst.h"
#include "posprinter/POSPrinter.h"

using namespace opos;

namespace krvdio {

namespace {

struct Entry {
  int32_t fixed;
  int CPrinterConfig::DirectIo::*infNumber;
  const char* key;
};

constexpr Entry kTable[] = {
    {kDirectOutput, &CPrinterConfig::DirectIo::directOutput, "DIRECTOUTPUT"},
    {kInternationalChar, &CPrinterConfig::DirectIo::internationalChar, "INTERNATIONALCHAR"},
    {kK1NvPrint, &CPrinterConfig::DirectIo::k1NvPrint, "K1NVPRINT"},
    {kK2NvPrint, &CPrinterConfig::DirectIo::k2NvPrint, "K2NVPRINT"},
    {kK3NvPrint, &CPrinterConfig::DirectIo::k3NvPrint, "K3NVPRINT"},
    {kMsrRead, &CPrinterConfig::DirectIo::mobileMsrRead, "MOBILEMSRREAD"},
    {kMsrReadTrack1, &CPrinterConfig::DirectIo::mobileMsrReadTrack1, "MOBILEMSRREADTRACK1"},
    {kMsrReadTrack2, &CPrinterConfig::DirectIo::mobileMsrReadTrack2, "MOBILEMSRREADTRACK2"},
    {kMsrReadTrack3, &CPrinterConfig::DirectIo::mobileMsrReadTrack3, "MOBILEMSRREADTRACK3"},
    {kMsrReadClear, &CPrinterConfig::DirectIo::mobileMsrReadClear, "MOBILEMSRREADCLEAR"},
    {kMsrInit, &CPrinterConfig::DirectIo::mobileMsrInit, "MOBILEMSRINIT"},
    {kBeep, &CPrinterConfig::DirectIo::mobileBeep, "MOBILEBEEP"},
    {kPresenterStatus, &CPrinterConfig::DirectIo::getPresenterStatus, "GETPRESENTERSTATUS"},
};

}  // namespace

// The drawer kick is matched before the table, so it wins over any entry configured with the same
// number. If several INF numbers are equal, the first table entry wins. An INF number of 0 never
// matches.
int32_t FixedCommand(const CPrinterConfig::DirectIo& cfg, int32_t command) {
  if (command == kDrawerKick) return kDrawerKick;
  for (const Entry& e : kTable) {
    if (cfg.predefine != 0 ? command == e.fixed : (command != 0 && command == cfg.*e.infNumber)) return e.fixed;
  }
  return kUnknown;
}

// Returns an empty key for codes not in the table, such as kDrawerKick.
const char* InfKey(int32_t fixedCommand) {
  for (const Entry& e : kTable)
    if (e.fixed == fixedCommand) return e.key;
  return "";
}

// Lists, comma-separated, the INF keys whose configured number equals kDrawerKick. FixedCommand
// can never return these commands.
std::string KeysShadowedByDrawerKick(const CPrinterConfig::DirectIo& cfg) {
  std::string keys;
  for (const Entry& e : kTable) {
    if (cfg.*e.infNumber != kDrawerKick) continue;
    if (!keys.empty()) keys += ", ";
    keys += e.key;
  }
  return keys;
}

}  // namespace krvdio

namespace {

constexpr uint8_t kBeepCommand[] = {0x1B, 0x23, 0x6D, 0x00, 0x60};
constexpr int kBeepCount = 3;
constexpr uint32_t kBeepPauseMs = 900;
constexpr uint8_t kPresenterQuery[] = {0x1D, 0x65, 0x06, 0x00};
constexpr uint32_t kPresenterReplyMs = 1500;
constexpr uint32_t kPresenterLockMs = 3000;
constexpr uint8_t kDrawerKickCommand[] = {0x1B, 0x70, 0x00, 0x48, 0x32};

// The decimal value of text when it is a number 0..255 written in digits only.
bool ParseByte(std::u16string_view text, int& value) {
  // At most three digits, so the value stays within 999 and cannot overflow. For example, "255"
  // gives 255, "256" is rejected and "0042" is rejected for its length.
  if (text.empty() || text.size() > 3) return false;
  value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    value = value * 10 + (c - u'0');
  }
  return value <= 255;
}

}  // namespace

int32_t CPOSPrinter::DirectIO(int32_t command, int32_t* pData, BSTR* pString) {
  m_log.Info("m_ctlPosPrinter1.DirectIO(%d);", command);
  // Only idleness is required here. The presenter query and the drawer kick check the claim
  // themselves.
  if (!APS_CheckPreconditions(kNeedIdle)) {
    m_log.Error("APS_CheckPreconditions error in DirectIO.");
    return m_resultCode;
  }
  m_log.Info("DirectIO <Command : %d>", command);
  m_log.Info("DirectIO <Pre-define : %d>", m_config.directIo.predefine);
  // Without predefined numbers, 0 marks a command as unassigned in the configuration, so it is
  // rejected here.
  if (m_config.directIo.predefine == 0 && command == 0) {
    m_log.Error("Command value is greater than zero.");
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  const std::u16string text = pString ? krv::BstrToU16(*pString) : std::u16string();
  int32_t rc = OPOS_E_ILLEGAL;
  switch (const int32_t fixed = krvdio::FixedCommand(m_config.directIo, command)) {
    case krvdio::kDirectOutput: rc = DIO_RawOutput(text); break;
    case krvdio::kInternationalChar: rc = DIO_InternationalChar(pData); break;
    case krvdio::kK1NvPrint:
    case krvdio::kK2NvPrint:
    case krvdio::kK3NvPrint: rc = DIO_NvPrint(fixed, text); break;
    case krvdio::kMsrRead:
    case krvdio::kMsrReadTrack1:
    case krvdio::kMsrReadTrack2:
    case krvdio::kMsrReadTrack3:
    case krvdio::kMsrReadClear:
    case krvdio::kMsrInit: rc = P_DirectIOMsr(fixed, pData, pString); break;
    case krvdio::kBeep: rc = DIO_Beep(); break;
    case krvdio::kPresenterStatus: rc = DIO_PresenterStatus(pData); break;
    case krvdio::kDrawerKick: rc = DIO_DrawerKick(); break;
    default: m_log.Error("-DirectIO : unknown command %d", command); break;
  }
  return m_resultCode = rc;
}

// Returns OPOS_E_FAILURE if fewer bytes were written than asked. The extended code is set only on
// that path.
int32_t CPOSPrinter::DIO_Write(const uint8_t* bytes, uint32_t length) {
  const uint32_t written = P_WriteBuf(bytes, length);
  if (written < length) {
    m_log.Error("-DirectIO : written bytes(%d/%d)", static_cast<int>(written), static_cast<int>(length));
    m_resultCodeExtended = 0;
    return OPOS_E_FAILURE;
  }
  return OPOS_SUCCESS;
}

int32_t CPOSPrinter::DIO_RawOutput(const std::u16string& text) {
  m_log.Info("PTR_DI_OUTPUT <pString : %s>", LogTextOfPrintData(text));
  std::string bytes;
  // A failed conversion returns OPOS_E_ILLEGAL before anything is written.
  if (!krv::WideToMultiByte(krv::kCpAcp, text, bytes)) return OPOS_E_ILLEGAL;
  // The converted bytes, not the characters: a double-byte page gives more bytes than characters.
  const int32_t rc = DIO_Write(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  if (!bytes.empty()) krv::SecureWipe(bytes.data(), bytes.size());
  return rc;
}

int32_t CPOSPrinter::DIO_InternationalChar(const int32_t* pData) {
  if (!pData) return OPOS_E_ILLEGAL;
  // Only the low byte of *pData is used. For example, 0x105 selects set 5.
  const int set = *pData & 0xFF;
  m_log.Info("PTR_DI_INTERNATIONAL_CHAR=%d", set);
  CMutexExLock settingsLock(m_printSettings.Mutex());
  m_printSettings.SetInternationalCharSet(set);
  return OPOS_SUCCESS;
}

int32_t CPOSPrinter::DIO_NvPrint(int32_t fixed, const std::u16string& text) {
  // Nine bytes is the longest of the three commands (K2), so every variant fits.
  uint8_t command[9] = {};
  uint32_t length = 0;
  if (fixed == krvdio::kK2NvPrint) {
    m_log.Info("PTR_DI_K2NV_PRINT");
    int n = 0;
    // K2 needs two or three digits. For example, "7" is rejected, while "07" selects image 7.
    if (text.size() < 2 || !ParseByte(text, n)) {
      m_log.Error("-DirectIO : K2NV image number must be a number 0..255 of at least two digits");
      return OPOS_E_ILLEGAL;
    }
    const uint8_t k2[] = {0x08, 0x5E, 0x4C, 0x04, 0x00, 0x45, static_cast<uint8_t>(n), 0x01, 0x01};
    std::memcpy(command, k2, sizeof(k2));
    length = sizeof(k2);
  } else {
    const bool k1 = fixed == krvdio::kK1NvPrint;
    m_log.Info(k1 ? "PTR_DI_K1NV_PRINT" : "PTR_DI_K3NV_PRINT");
    if (text.empty() || text[0] > 0xFF) {
      m_log.Error("-DirectIO : NV image key must be one character U+0000..U+00FF");
      return OPOS_E_ILLEGAL;
    }
    // K1 and K3 use only the first character. Any characters after it are ignored.
    const uint8_t n = static_cast<uint8_t>(text[0]);
    if (k1) {
      const uint8_t k1Command[] = {0x1C, 0x70, n, 0x00};
      std::memcpy(command, k1Command, sizeof(k1Command));
      length = sizeof(k1Command);
    } else {
      const uint8_t k3Command[] = {0x1B, 0x67, n};
      std::memcpy(command, k3Command, sizeof(k3Command));
      length = sizeof(k3Command);
    }
  }
  return DIO_Write(command, length);
}

int32_t CPOSPrinter::DIO_Beep() {
  // Sends three beeps with 900 ms between them and none after the last, so the caller blocks for
  // about 1.8 s. The first failed write stops the loop and its code is returned.
  for (int i = 0; i < kBeepCount; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kBeepPauseMs));
    const int32_t rc = DIO_Write(kBeepCommand, sizeof(kBeepCommand));
    if (rc != OPOS_SUCCESS) return rc;
  }
  return OPOS_SUCCESS;
}

int32_t CPOSPrinter::DIO_PresenterStatus(int32_t* pData) {
  if (!pData) return OPOS_E_ILLEGAL;
  std::shared_ptr<CState> st = m_bClaimed ? krvstate::Find(m_dwID) : nullptr;
  if (!st) {
    m_log.Error("-DirectIO : presenter status needs the claimed printer");
    return OPOS_E_FAILURE;
  }
  if (!st->Lock(kPresenterLockMs)) {
    m_log.Error("GetPresenterStatus Locked - exiting");
    return OPOS_E_FAILURE;
  }
  // The reply is read only if the whole query went out. The lock is released before either error
  // is reported, so it is freed on every path after Lock succeeds.
  st->Clear(OWNER_POSPRINTER);
  const int written = st->Write(kPresenterQuery, sizeof(kPresenterQuery));
  uint8_t reply = 0;
  int got = 0;
  if (written == static_cast<int>(sizeof(kPresenterQuery))) got = st->Read(&reply, 1, kPresenterReplyMs, OWNER_POSPRINTER);
  st->Unlock();
  if (written != static_cast<int>(sizeof(kPresenterQuery))) {
    m_log.Error("-DirectIO : presenter query written bytes(%d/%d)", written < 0 ? 0 : written,
                static_cast<int>(sizeof(kPresenterQuery)));
    return OPOS_E_FAILURE;
  }
  if (got != 1) {
    m_log.Error("-DirectIO : no presenter status");
    return OPOS_E_FAILURE;
  }
  *pData = reply;
  return OPOS_SUCCESS;
}

int32_t CPOSPrinter::DIO_DrawerKick() {
  if (!m_bClaimed) {
    m_log.Error("-DirectIO : drawer kick needs the claimed printer");
    return OPOS_E_FAILURE;
  }
  CKRVQueue buffer;
  buffer.Append(kDrawerKickCommand, sizeof(kDrawerKickCommand));
  // Uses the same m_bAsyncMode choice of immediate or queued output that MarkFeed uses for its
  // feed.
  return P_PrintOrEnqueue(m_bAsyncMode, buffer);
}
