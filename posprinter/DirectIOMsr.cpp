// DirectIOMsr.cpp — the card-reader commands of DirectIO (read all tracks, read one track,
// discard input, initialise the reader).
//
// The reader is a CKRVMSRParser on the printer's port under device id 8, created by the
// initialisation and deleted at ReleaseDevice and Close. Track bytes go to the application
// one character per byte; they never reach the monitor log, and every copy here is wiped.
#include <algorithm>

#include "msr/KRVMSRParser.h"
#include "platform/Bstr.h"
#include "posprinter/DirectIO.h"
#include "posprinter/OposConst.h"
#include "posprinter/POSPrinter.h"

using namespace opos;

namespace {

constexpr uint32_t kMsrLockMs = 10000;  // the initialisation's exchanges under the connection lock
constexpr char16_t kFieldSeparator = 0x1C;

void AppendBytes(std::u16string& out, const std::string& bytes) {
  for (char b : bytes) out.push_back(static_cast<char16_t>(static_cast<uint8_t>(b)));
}

void Wipe(std::string& s) {
  krv::SecureWipe(s.data(), s.size());
  s.clear();
}

void Wipe(std::u16string& s) {
  krv::SecureWipe(s.data(), s.size() * sizeof(char16_t));
  s.clear();
}

// Replaces the application's string (the old one is freed; null pString is ignored).
void SetString(BSTR* pString, const std::u16string& text) {
  if (!pString) return;
  SysFreeString(*pString);
  *pString = krv::BstrFrom(text);
}

}  // namespace

void CPOSPrinter::P_DeleteMsr() {
  m_bMsrReady = false;
  m_pMsrParser.reset();  // removes its receiver and closes device id 8 on the port
}

int32_t CPOSPrinter::P_DirectIOMsr(int32_t command, int32_t* pData, BSTR* pString) {
  switch (command) {
    case krvdio::kMsrInit: {
      m_log.Info("PTR_DI_MOBILE_MSR_INIT");
      if (m_pMsrParser) {
        m_bMsrReady = true;
        return OPOS_SUCCESS;
      }
      std::shared_ptr<CState> st = m_bClaimed ? krvstate::Find(m_dwID) : nullptr;
      if (!st) {
        m_log.Error("Failed to MSR Init");
        return OPOS_E_ILLEGAL;
      }
      // The reader's exchanges run with the printer's status receiver off and under the
      // connection lock, so no other exchange answers into them.
      IStatusSink* sink = st->GetSink(OWNER_POSPRINTER);
      st->SetSink(OWNER_POSPRINTER, nullptr);
      auto parser = std::make_unique<CKRVMSRParser>();
      bool ok = st->Lock(kMsrLockMs);
      if (ok) {
        ok = parser->Init(static_cast<int>(st->PortId()), true, CKRVMSRParser::kDeviceId, 0);
        st->Unlock();
      }
      st->SetSink(OWNER_POSPRINTER, sink);
      if (!ok) {
        m_log.Error("Failed to MSR Init");
        return OPOS_E_ILLEGAL;
      }
      m_pMsrParser = std::move(parser);
      m_bMsrReady = true;
      return OPOS_SUCCESS;
    }
    case krvdio::kMsrRead: {
      m_log.Info("+Mobile MSR Read");
      if (!m_pMsrParser || !m_bMsrReady) {
        m_log.Error("-Mobile MSR Read is not ready");
        return OPOS_E_ILLEGAL;
      }
      std::u16string text;
      int mask = 0;
      if (m_pMsrParser->IsDataReady()) {
        std::string track;
        for (int t = 1; t <= 3; ++t) {
          if (t > 1) text.push_back(kFieldSeparator);
          if (m_pMsrParser->TakeTrack(t, track)) mask |= 1 << (t - 1);
          AppendBytes(text, track);
          Wipe(track);
        }
      }
      if (mask == 0) {
        Wipe(text);
        SetString(pString, text);
        if (pData) *pData = 0;
        m_log.Error("-Mobile MSR Read : no card data");
        return OPOS_E_FAILURE;
      }
      SetString(pString, text);
      Wipe(text);
      if (pData) *pData = mask;
      m_log.Info("-Mobile MSR Read : tracks %d", mask);
      return OPOS_SUCCESS;
    }
    case krvdio::kMsrReadTrack1:
    case krvdio::kMsrReadTrack2:
    case krvdio::kMsrReadTrack3: {
      const int track = command - krvdio::kMsrReadTrack1 + 1;
      m_log.Info("+Mobile MSR Read track%d", track);
      if (!m_pMsrParser || !m_bMsrReady) {
        m_log.Error("-Mobile MSR Read is not ready");
        return OPOS_E_ILLEGAL;
      }
      std::string bytes;
      if (!m_pMsrParser->TakeTrack(track, bytes)) {
        SetString(pString, std::u16string());
        if (pData) *pData = 0;
        m_log.Error("-Mobile MSR Read track%d : no card data", track);
        return OPOS_E_FAILURE;
      }
      std::u16string text;
      AppendBytes(text, bytes);
      SetString(pString, text);
      if (pData) *pData = static_cast<int32_t>(bytes.size());
      Wipe(text);
      Wipe(bytes);
      return OPOS_SUCCESS;
    }
    case krvdio::kMsrReadClear: {
      m_log.Info("+Mobile MSR Read clear");
      std::shared_ptr<CState> st = krvstate::Find(m_dwID);
      if (st) st->Lock(0xFFFFFFFFu);
      if (st) st->Clear(CKRVMSRParser::kDeviceId);
      if (m_pMsrParser) m_pMsrParser->ClearInput();
      if (st) st->Unlock();
      return OPOS_SUCCESS;
    }
    default:
      m_log.Error("-DirectIO : card reader command %d not available", command);
      return OPOS_E_ILLEGAL;
  }
}
