// PrintPipeline.cpp — the POSPrinter print methods, the dispatcher, the low-level write with
// chunking and retries, the completion queries, the asynchronous print thread with its
// Error/retry/clear handshake, and the taken queue of presenter printers.
//
// Locks: m_asyncQueueMutex guards the job lists and is never held while writing to the port or
// waiting for a reply, so PrintNormal, ClearOutput and Close stay responsive while a printer is
// stuck. Each request/response exchange holds the connection lock from its request to its
// reply. Worker threads report through their jobs and events, never through ResultCode.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/Bstr.h"
#include "platform/CodePage.h"
#include "posprinter/OposConst.h"
#include "posprinter/POSPrinter.h"
#include "printdata/PrintDataConverter.h"
#include "printdata/PrintSettings.h"
#include "printdata/PrintTextConversion.h"

using namespace opos;

namespace {

// This is the chunk size used for writes when the port's OutputBuf is 0 or negative.
constexpr uint32_t kDefaultOutputBuf = 4096;
// This many short chunks are allowed in one P_WriteBuf call before it gives up.
constexpr int kWriteRetries = 5;
constexpr uint32_t kRetryDelayMs = 1000;        // an Error answered RETRY re-sends no sooner
// Async jobs wait this long for their completion reply unless config type 2 sets its own time.
// kSyncCompletionMs is TransactionPrint's wait for a receipt's end.
constexpr uint32_t kDefaultCompletionMs = 300000;
constexpr uint32_t kSyncCompletionMs = 15000;
constexpr int32_t kStationReceipt = 2;
constexpr int32_t kTransaction = 11;

// The bytes are zeroed before clearing, so converted print data do not remain in the string's
// memory.
void Wipe(std::string& s) {
  if (!s.empty()) std::memset(s.data(), 0, s.size());
  s.clear();
}

// Only these reply bytes count as a finished print in CHK_AsyncBufferStatus. Other bytes are read
// and dropped.
bool IsCompletionByte(uint8_t b) {
  return b == 0x0D || b == 0x20 || b == 0x2E || b == 0x30 || b == 0x40 || b == 0x41;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Conversion and translation

int32_t CPOSPrinter::PrintData(const char* method, int32_t station, BSTR data, bool immediate, bool validateOnly) {
  // This is the common path of PrintNormal, PrintImmediate and ValidateData. Text becomes printer
  // bytes, either decoded from BinaryConversion or converted by code page. Unless only validating,
  // an active rotation diverts the bytes to the sideways text or the upside-down buffer; otherwise
  // they are translated and dispatched. ValidateData translates into a scratch buffer and restores
  // the translator state, so nothing is printed or remembered.
  const XStringW name = XStringW::FromUtf8(method);
  std::u16string text = krv::BstrToU16(data);
  if (m_bEncLog)
    m_log.Info("m_ctlPosPrinter1.%s(%d, \"%s\");\n(len:%d)", name, station, LogTextOfPrintData(text),
               static_cast<int>(text.size()));
  else
    m_log.Info("m_ctlPosPrinter1.%s(%d, \"%s\");", name, station, XStringW(text));
  // Immediate and validate calls skip the idle requirement, so they run while async jobs are
  // pending.
  const int bits = validateOnly || immediate ? (kNeedClaim | kNeedEnable) : (kNeedClaim | kNeedEnable | kNeedIdle);
  if (!APS_CheckPreconditions(bits)) {
    m_log.Error("APS_CheckPreconditions error in %s.", name);
    return m_resultCode;
  }
  // ValidateData accepts any station.
  if (!validateOnly && station != kStationReceipt) {
    m_log.Error("Invalid Station(%d) in %s", station, name);
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  std::string bytes;
  bool converted = true;
  if (m_binaryConversion != 0) {
    // Binary data are the printer's bytes already: no code-page conversion.
    converted = FromBinaryConversion(text, bytes);
    // With addLastLf the data end in a line feed unless they already do, so empty data become a
    // single line feed.
    if (converted && m_config.addLastLf && (bytes.empty() || bytes.back() != '\n')) bytes.push_back('\n');
  } else {
    CMutexExLock settingsLock(m_printSettings.Mutex());
    if (validateOnly) {
      krvpd::ConvertValidateText(text, m_printSettings, bytes);
      if (m_config.addLastLf && (bytes.empty() || bytes.back() != '\n')) bytes.push_back('\n');
    } else
      krvpd::ConvertPrintText(text, m_printSettings, m_config.addLastLf != 0, bytes);
  }
  std::fill(text.begin(), text.end(), u'\0');
  if (!converted) {
    m_log.Error("-%s : BinaryConversion error", name);
    Wipe(bytes);
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  // text has already been zeroed, so the original length is read again from data.
  m_log.Info("%s : actualLength=%d, strLength=%d", name, static_cast<int>(bytes.size()),
             static_cast<int>(krv::BstrToU16(data).size()));
  // Sideways text is kept as untranslated bytes; RotatePrint translates it later with page mode
  // forced.
  if (!validateOnly && SidewaysActive()) {
    // Printed sideways by RotatePrint when it turns back.
    m_page.m_sideways += bytes;
    Wipe(bytes);
    m_resultCode = OPOS_SUCCESS;
    m_log.Info("-%s = %d", name, static_cast<int>(m_resultCode));
    return m_resultCode;
  }

  CKRVQueue buffer;
  {
    CMutexExLock settingsLock(m_printSettings.Mutex());
    krvpd::IPrintSettings& settings = PreparedPrintSettings();
    krvpd::CPrintDataConverter converter(settings);
    if (validateOnly) {
      // Translation into a scratch buffer; the remembered printer state stays as it was.
      const krvpd::CPrintDataState saved = settings.State();
      int rc = converter.ConvertPrintData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), buffer);
      settings.State() = saved;
      Wipe(bytes);
      // ValidateData returns the translator's own code.
      m_resultCode = rc;
      m_log.Info("-ValidateData");
      return m_resultCode;
    }
    converter.ConvertPrintData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), buffer);
    if (UpsideDownActive()) {
      // Kept until RotatePrint turns back to normal.
      if (!buffer.IsEmpty())
        CKRVDeviceLanguage::AppendGrowing(m_page.m_rotationBuffer, buffer.GetData(), buffer.GetLength());
      Wipe(bytes);
      m_resultCode = OPOS_SUCCESS;
      m_log.Info("-%s = %d", name, static_cast<int>(m_resultCode));
      return m_resultCode;
    }
    // The top logo waiting since the last cut goes in front of the data.
    krvpd::CPrintDataState& st = settings.State();
    // The top logo is put in front only once, because the pending flag clears as soon as it is
    // used.
    if (settings.Config().m_bPrintLogoImmediately && st.m_bTopLogoPending) {
      st.m_bTopLogoPending = false;
      CKRVDeviceLanguage logo;
      converter.AppendLogo(logo, settings.Config().m_topLogo);
      CKRVQueue withLogo;
      withLogo.AppendQueue(logo.GetQueue());
      withLogo.AppendQueue(buffer);
      buffer = std::move(withLogo);
    }
  }
  Wipe(bytes);
  // m_bImmediate makes P_PrintOrEnqueue write directly with P_DoPrintData and skip the async
  // queue, unless an active page or transaction collects the data first. It is reset right after.
  if (immediate) {
    m_bImmediate = true;
    P_PrintOrEnqueue(false, buffer);
    m_bImmediate = false;
  } else {
    P_PrintOrEnqueue(m_bAsyncMode, buffer);
  }
  m_log.Info("-%s = %d", name, static_cast<int>(m_resultCode));
  return m_resultCode;
}

int32_t CPOSPrinter::PrintNormal(int32_t station, BSTR data) {
  return PrintData("PrintNormal", station, data, false, false);
}

int32_t CPOSPrinter::PrintImmediate(int32_t station, BSTR data) {
  return PrintData("PrintImmediate", station, data, true, false);
}

int32_t CPOSPrinter::ValidateData(int32_t station, BSTR data) {
  return PrintData("ValidateData", station, data, false, true);
}

int32_t CPOSPrinter::CutPaper(int32_t percentage) {
  m_log.Info("m_ctlPosPrinter1.CutPaper(%d);", percentage);
  if (!APS_CheckPreconditions(kNeedClaim | kNeedEnable | kNeedIdle)) {
    m_log.Error("APS_CheckPreconditions error in CutPaper.");
    return m_resultCode;
  }
  // The unsigned cast rejects negative percentages along with those above 100. A printer without
  // cut capability is still accepted when cutPause is set.
  if (static_cast<uint32_t>(percentage) > 100u || (!m_config.capRecPapercut && !m_config.cutPause)) {
    m_log.Error("-CutPaper <m_CapRecPapercut : %d>", m_config.capRecPapercut);
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  // The cut is written as the escape sequence ESC|nP and translated like text, so the translator's
  // handling of cuts applies.
  std::string seq = "\x1b|" + std::to_string(percentage) + "P";
  CKRVQueue buffer;
  {
    CMutexExLock settingsLock(m_printSettings.Mutex());
    krvpd::CPrintDataConverter converter(PreparedPrintSettings());
    converter.ConvertPrintData(reinterpret_cast<const uint8_t*>(seq.data()), seq.size(), buffer);
  }
  P_PrintOrEnqueue(m_bAsyncMode, buffer);
  m_log.Info("-CutPaper");
  return m_resultCode;
}

// ---------------------------------------------------------------------------------------------
// Dispatcher

void CPOSPrinter::SetPrintError(int32_t rc, int32_t rcEx) {
  // Records an output error for the error properties: level 2, the receipt station, and the text
  // of the result codes. The string has its own mutex because the print thread also calls this.
  m_errorLevel = 2;
  m_errorStation = kStationReceipt;
  CMutexExLock lock(m_errorStringMutex);
  m_errorString = ResultCodeText(rc, rcEx);
}

// Routes one translated job in this order. An active page collects it; then an open transaction;
// then PrintImmediate writes it now. Otherwise AsyncMode queues it with a new output id, and
// synchronous mode writes it after a state check. The collecting and queuing paths return success
// with both codes zeroed.
int32_t CPOSPrinter::P_PrintOrEnqueue(bool async, CKRVQueue& buffer) {
  m_resultCode = 0;
  m_resultCodeExtended = 0;
  if (m_page.m_bActive) {
    if (!buffer.IsEmpty()) CKRVDeviceLanguage::AppendGrowing(m_page.m_buffer, buffer.GetData(), buffer.GetLength());
    return OPOS_SUCCESS;
  }
  if (m_bInTransaction) {
    m_log.Info("Add to transaction in P_PrintOrEnqueue");
    m_transactionBuffer.AppendQueue(buffer);
    return OPOS_SUCCESS;
  }
  CPrintData job;
  job.data.AppendQueue(buffer);
  if (m_bImmediate) {
    if (P_DoPrintData(job)) {
      m_bSyncError = false;
    } else {
      m_log.Error("Immediate Printing error in P_PrintOrEnqueue.");
      SetPrintError(job.resultCode, job.resultCodeExtended);
      m_bSyncError = true;
    }
    RefreshState();
    m_resultCode = job.resultCode;
    m_resultCodeExtended = job.resultCodeExtended;
    return m_resultCode;
  }
  if (async) {
    auto queued = std::make_unique<CPrintData>(std::move(job));
    CMutexExLock lock(m_asyncQueueMutex);
    // The id is taken under the queue mutex, so ids increase in queue order. The print thread
    // reports OutputComplete with it.
    queued->outputId = ++m_outputID;
    m_AsyncPrintDataQueue.push_back(std::move(queued));
    UpdateOutputState();
    return OPOS_SUCCESS;
  }
  // A synchronous write checks the printer state first, and a failing state gives its code without
  // writing anything.
  if (!P_PrintStateToRC(&job.resultCode, &job.resultCodeExtended)) {
    m_log.Error("P_PrintStateToRC error(%s) in P_PrintOrEnqueue : synchronous mode",
                ResultCodeText(job.resultCode, job.resultCodeExtended));
  } else if (P_DoPrintData(job)) {
    m_bSyncError = false;
    RefreshState();
    return OPOS_SUCCESS;
  } else {
    m_log.Error("synchronous printing error(%s) in P_PrintOrEnqueue",
                ResultCodeText(job.resultCode, job.resultCodeExtended));
  }
  // A synchronous failure sets the error properties and m_bSyncError. RefreshState turns that into
  // the Error state until a later synchronous success, ClearOutput or StartPipeline clears it.
  SetPrintError(job.resultCode, job.resultCodeExtended);
  m_bSyncError = true;
  RefreshState();
  m_resultCode = job.resultCode;
  m_resultCodeExtended = job.resultCodeExtended;
  return m_resultCode;
}

// Writes one job and fills in its result codes.
bool CPOSPrinter::P_DoPrintData(CPrintData& job) {
  job.resultCode = 0;
  job.resultCodeExtended = 0;
  // An unclaimed device reports success without writing.
  if (!m_bClaimed) {
    m_log.Info("-P_DoPrintData : m_Claimed == FALSE");
    return true;
  }
  if (const uint32_t missing = m_dwFaildLength.load()) {
    // Complete a command that a failed write cut off.
    m_log.Info("m_dwFaildLength(%d) in P_DoPrintData", static_cast<int>(missing));
    // The zero fill is as long as the last attempted chunk, and its result codes are discarded.
    std::string zeros(missing, '\0');
    int32_t rc = 0, rcEx = 0;
    P_WriteWithStateCheck(reinterpret_cast<const uint8_t*>(zeros.data()), missing, rc, rcEx);
  }
  uint32_t written = 0;
  const bool ok = P_WriteWithStateCheck(job.data.GetData(), job.data.GetLength(), job.resultCode,
                                        job.resultCodeExtended, &written);
  // Config types 1 and 3 pause 100 ms after every job; a stop or abort ends the pause early.
  if (m_config.type == 1 || m_config.type == 3) PipelineSleep(100);
  if (!ok)
    m_log.Error("total written bytes(%d/%d) in DoPrintData", static_cast<int>(written),
                static_cast<int>(job.data.GetLength()));
  return ok;
}

// The state is checked, then the bytes are written. After a short write the state is checked
// again. If it reports no error, the short write becomes OPOS_E_FAILURE with extended code 410,
// replacing what P_WriteBuf set; otherwise the state's code stands.
bool CPOSPrinter::P_WriteWithStateCheck(const uint8_t* bytes, uint32_t length, int32_t& rc, int32_t& rcEx,
                                        uint32_t* pWritten) {
  if (pWritten) *pWritten = 0;
  if (!P_PrintStateToRC(&rc, &rcEx)) return false;
  const uint32_t written = P_WriteBuf(bytes, length, &rc, &rcEx);
  if (pWritten) *pWritten = written;
  if (written < length) {
    m_log.Error("Send Error(%d/%d) in P_WriteWithStateCheck", static_cast<int>(written), static_cast<int>(length));
    if (P_PrintStateToRC(&rc, &rcEx)) {
      rc = OPOS_E_FAILURE;
      rcEx = 410;
    }
    return false;
  }
  return true;
}

bool CPOSPrinter::PipelineInterrupted() const { return m_bStop || m_asyncAbort.IsSet(); }

// Returns true only when the full time passed; a stop or abort ends the wait early and gives
// false.
bool CPOSPrinter::PipelineSleep(uint32_t ms) {
  const int which = CEventEx::WaitAny({&m_asyncStop, &m_asyncAbort}, ms);
  return which < 0 && !m_bStop;
}

// Writes in chunks of at most OutputBuf bytes under the connection lock. Each short chunk costs
// one retry and a pause of 800 ms for config type 1 or 500 ms otherwise. The loop stops on a zero
// write on a serial port, a failing state, power off or offline, exhausted retries, an abort or a
// stop. It returns the bytes written; on a shortfall it keeps the last chunk size in
// m_dwFaildLength.
uint32_t CPOSPrinter::P_WriteBuf(const uint8_t* bytes, uint32_t length, int32_t* prc, int32_t* prcEx) {
  if (!m_bClaimed || length == 0) return 0;
  // Cleared at the start, so only the latest write's shortfall is remembered.
  m_dwFaildLength = 0;
  std::shared_ptr<CState> st = krvstate::Find(m_dwID);
  if (!st) return 0;
  const XStringW& portValue = m_config.port.portValue;
  const bool serial = portValue.StartsWith(u"COM");
  const bool network = m_config.port.IsNetwork();
  const uint32_t chunkMax = m_config.port.outputBuf > 0 ? static_cast<uint32_t>(m_config.port.outputBuf)
                                                        : kDefaultOutputBuf;
  // The connection lock, waited for without limit but given up when the service stops.
  while (!st->Lock(100)) {
    if (PipelineInterrupted()) return 0;
  }
  int retries = kWriteRetries;
  uint32_t written = 0, lastChunk = 0;
  bool failed = false;
  while (written < length && !m_bStop) {
    const uint32_t chunk = std::min(length - written, chunkMax);
    lastChunk = chunk;
    int n = st->Write(bytes + written, chunk);
    if (n < 0) n = 0;
    written += static_cast<uint32_t>(n);
    // Network jobs larger than one chunk pause 70 ms between chunks.
    if (network && length > chunkMax && written < length) PipelineSleep(70);
    // Example: 10000 bytes with OutputBuf 4096 go out as 4096, 4096 and 1808. If the second chunk
    // writes only 1000, retries drop to 4, the loop pauses and then continues from byte 5096.
    if (static_cast<uint32_t>(n) < chunk) {
      --retries;
      PipelineSleep(m_config.type == 1 ? 800 : 500);
      if (serial && n == 0) {
        m_log.Error("using serial in P_WriteBuf");
        failed = true;
      } else if (!P_PrintStateToRC(prc, prcEx)) {
        failed = true;
      } else {
        m_log.Error("Send Fail(Fail Count=%d,  SendData=%d/%d) in P_WriteBuf.", kWriteRetries - retries,
                    static_cast<int>(written), static_cast<int>(length));
      }
    }
    // Power is checked after every chunk, so a printer going offline ends the write even while
    // chunks succeed.
    const int32_t power = m_powerState;
    if (power == OPOS_PS_OFF) {
      m_log.Error("PowerState is OFF in P_WriteBuf.");
      failed = true;
    } else if (power == OPOS_PS_OFFLINE || power == OPOS_PS_OFF_OFFLINE) {
      m_log.Error("PowerState is OFFLINE in P_WriteBuf.");
      failed = true;
    }
    if (retries <= 0 || m_asyncAbort.IsSet()) failed = true;
    if (failed) break;
  }
  if (written < length) {
    m_log.Error("Timeout(%d/%d) in P_WriteBuf.", static_cast<int>(written), static_cast<int>(length));
    // prc may be null, as in the completion-query resends, and a code already set by a failing
    // state check is kept.
    if (prc && *prc == 0) {
      *prc = OPOS_E_FAILURE;
      if (prcEx) *prcEx = OPOS_E_TIMEOUT;
    }
    m_dwFaildLength = lastChunk;
  }
  st->Unlock();
  return written;
}

// ---------------------------------------------------------------------------------------------
// Completion queries

void CPOSPrinter::CompletionRequest(CKRVQueue& q) const {
  // Appends the completion query whose reply the CHK_*BufferStatus methods wait for. Model 2001,
  // and presenter models with rtDuplexCmd, use their own request bytes.
  if (m_config.model == 2001) {
    static const uint8_t k[] = {0x1D, 0x49, 0x43};
    q.Append(k, sizeof(k));
  } else if (m_config.takenModel && m_config.rtDuplexCmd) {
    static const uint8_t k[] = {0x10, 0x1D, 0x49, 0x01};
    q.Append(k, sizeof(k));
  } else {
    static const uint8_t k[] = {0x1D, 0x49, 0x01};
    q.Append(k, sizeof(k));
  }
}

// Sends the completion query, then reads single bytes until a completion byte arrives, the state
// check fails, the device is released, the pipeline is interrupted or timeoutMs passes. Unless
// noResend is set, the query is sent again every 5 s (10 s for config type 1). It returns true
// only on a completion byte. Timeout, release and interruption give OPOS_E_TIMEOUT, while a failed
// state check keeps the state's codes.
bool CPOSPrinter::CHK_AsyncBufferStatus(int32_t& rc, int32_t& rcEx, uint32_t timeoutMs, bool noResend) {
  m_log.Info(" ********* CHK_AsyncBufferedStatus");
  if (!P_PrintStateToRC(&rc, &rcEx)) return false;
  std::shared_ptr<CState> st = krvstate::Find(m_dwID);
  if (!st) {
    rc = OPOS_E_FAILURE;
    return false;
  }
  CKRVQueue request;
  CompletionRequest(request);
  const uint32_t resendMs = m_config.type == 1 ? 10000 : 5000;
  // The connection lock covers the request and its reply: no other requester takes the byte.
  while (!st->Lock(100)) {
    if (PipelineInterrupted()) {
      rc = OPOS_E_TIMEOUT;
      rcEx = 0;
      return false;
    }
  }
  st->Clear(OWNER_POSPRINTER);
  if (P_WriteBuf(request.GetData(), request.GetLength(), &rc, &rcEx) < request.GetLength()) {
    st->Unlock();
    if (rc == 0) rc = OPOS_E_FAILURE;
    return false;
  }
  const uint64_t begin = krv::TickMs();
  uint64_t lastSend = begin;
  bool ok = false, stateFailed = false;
  while (true) {
    // A released device confirms nothing: the job ends unconfirmed.
    if (!m_bClaimed || PipelineInterrupted()) break;
    if (st->WaitReadAvailable(100, 1, OWNER_POSPRINTER) >= 1) {
      uint8_t b = 0;
      // A byte that is not a completion byte is dropped and the wait goes on.
      if (st->Read(&b, 1, 500, OWNER_POSPRINTER) == 1) {
        m_log.Info(" ********* [GS I] OutputComplete Read Value : %x)", static_cast<int>(b));
        if (IsCompletionByte(b)) {
          m_log.Info(" ********* [GS I] OutputComplete Read Success in CHK_AsyncBufferStatus<time:%d>",
                     static_cast<int>(krv::TickMs() - begin));
          ok = true;
          break;
        }
      }
    }
    if (!P_PrintStateToRC(&rc, &rcEx)) {
      m_log.Error("Error Occured in CHK_AsyncBufferStatus<time:%d>", static_cast<int>(krv::TickMs() - begin));
      stateFailed = true;
      break;
    }
    const uint64_t now = krv::TickMs();
    if (now - begin >= timeoutMs) {
      m_log.Error(" ********* [GS I] OutputComplete Timeout in CHK_AsyncBufferStatus<time:%d>",
                  static_cast<int>(now - begin));
      break;
    }
    if (!noResend && now - lastSend >= resendMs) {
      st->Clear(OWNER_POSPRINTER);
      P_WriteBuf(request.GetData(), request.GetLength());
      lastSend = now;
    }
  }
  st->Clear(OWNER_POSPRINTER);
  st->Unlock();
  if (!ok && !stateFailed) {
    rc = OPOS_E_TIMEOUT;
    rcEx = 0;
  }
  return ok;
}

// This is the synchronous variant used by TransactionPrint. With no connection state or no claim
// there is nothing to confirm, so it returns true. The lock is waited for without limit, any byte
// that arrives counts as completion, and the query is always resent every 5 s (10 s for config
// type 1).
bool CPOSPrinter::CHK_SyncBufferStatus(int32_t& rc, int32_t& rcEx, uint32_t timeoutMs) {
  rc = 0;
  rcEx = 0;
  std::shared_ptr<CState> st = krvstate::Find(m_dwID);
  if (!st || !m_bClaimed) return true;
  CKRVQueue request;
  CompletionRequest(request);
  const uint32_t resendMs = m_config.type == 1 ? 10000 : 5000;
  if (!P_PrintStateToRC(&rc, &rcEx)) return false;
  st->Lock(krv::kInfinite);
  st->Clear(OWNER_POSPRINTER);
  if (P_WriteBuf(request.GetData(), request.GetLength(), &rc, &rcEx) < request.GetLength()) {
    st->Unlock();
    if (rc == 0) rc = OPOS_E_FAILURE;
    return false;
  }
  const uint64_t begin = krv::TickMs();
  uint64_t lastSend = begin;
  bool ok = false, stateFailed = false;
  while (!m_bStop) {
    // Polling in 50 ms steps alternates with 10 ms of message pumping, so a reply is seen within
    // about 60 ms.
    if (st->WaitReadAvailable(50, 1, OWNER_POSPRINTER) >= 1) {
      uint8_t b = 0;
      st->Read(&b, 1, 500, OWNER_POSPRINTER);
      m_log.Info("Output Complete Read Success<time:%d>", static_cast<int>(krv::TickMs() - begin));
      ok = true;
      break;
    }
    if (!P_PrintStateToRC(&rc, &rcEx)) {
      m_log.Error("Error Occured in CHK_SyncBufferStatus<time:%d>", static_cast<int>(krv::TickMs() - begin));
      stateFailed = true;
      break;
    }
    const uint64_t now = krv::TickMs();
    if (now - begin >= timeoutMs) {
      m_log.Error("timeout in CHK_SyncBufferStatus");
      break;
    }
    if (now - lastSend >= resendMs) {
      st->Clear(OWNER_POSPRINTER);
      P_WriteBuf(request.GetData(), request.GetLength());
      lastSend = now;
    }
    // The calling thread's window messages are handled while it waits.
    krv::Apartment::WaitPumping([] { return false; }, 10);
  }
  st->Clear(OWNER_POSPRINTER);
  st->Unlock();
  if (!ok && !stateFailed) {
    rc = OPOS_E_TIMEOUT;
    rcEx = 0;
  }
  return ok;
}

// ---------------------------------------------------------------------------------------------
// TransactionPrint, ClearOutput, FlagWhenIdle, AsyncMode

int32_t CPOSPrinter::TransactionPrint(int32_t station, int32_t control) {
  // Control 11 opens a transaction; a second open keeps the data already collected. Any other
  // control ends an open transaction and sends the collected data as one job, or does nothing when
  // none is open. In synchronous mode on presenter models the job starts with the kTaken header,
  // carrying the POS number and an id.
  m_log.Info("m_ctlPosPrinter1.TransactionPrint(%d, %d);", station, control);
  if (!APS_CheckPreconditions(kNeedClaim | kNeedEnable | kNeedIdle)) {
    m_log.Error("APS_CheckPreconditions error in TransactionPrint.");
    return m_resultCode;
  }
  if (station != kStationReceipt) {
    m_log.Error("Invalid Station <%d> or CapTrasaction <%d> in TransactionPrint", station, 1);
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  if (control == kTransaction) {
    if (!m_bInTransaction) {
      m_log.Info("TransactionPrint: Beginning transaction");
      m_bInTransaction = true;
      m_transactionBuffer.Clear();
    }
    return m_resultCode;
  }
  // Ending without an open transaction returns the current result code unchanged.
  if (!m_bInTransaction) return m_resultCode;
  m_bInTransaction = false;
  if (!m_transactionBuffer.IsEmpty()) {
    CKRVQueue job;
    // kRelease goes in front only with cutPause set and at least pauseTime ms since the last
    // release.
    if (m_config.cutPause && krv::TickMs() - m_lastPauseRelease >= static_cast<uint64_t>(m_config.pauseTime)) {
      static const uint8_t kRelease[] = {0x10, 0x05, 0x08, 0x01};
      job.Append(kRelease, sizeof(kRelease));
      m_lastPauseRelease = krv::TickMs();
    }
    // The taken header and the taken queue are used only in synchronous mode.
    const bool taken = m_config.takenModel != 0 && !m_bAsyncMode;
    int32_t takenId = 0;
    if (taken) {
      {
        CMutexExLock lock(m_takenMutex);
        takenId = m_nextTakenId;
      }
      static const uint8_t kTaken[] = {0x08, 0x1C, 'T', 'A', 'K', 'E', 'N'};
      job.Append(kTaken, sizeof(kTaken));
      job.AppendByte(static_cast<uint8_t>(m_config.takenPosNum & 0xFF));
      job.AppendByte(static_cast<uint8_t>(takenId & 0xFF));
    }
    job.AppendQueue(m_transactionBuffer);
    m_transactionBuffer.Clear();
    P_PrintOrEnqueue(m_bAsyncMode, job);
    // Completion is awaited only for a synchronous job that was written without error. Presenter
    // jobs are kept in the taken queue instead, until the printer reports them taken.
    if (!m_bAsyncMode && m_resultCode == 0) {
      if (!taken) {
        // The receipt was written; when its end is not confirmed in time the failure is
        // returned (the same bytes are not queued again, so it is never printed twice).
        int32_t rc = 0, rcEx = 0;
        if (!CHK_SyncBufferStatus(rc, rcEx, kSyncCompletionMs)) {
          m_resultCode = rc;
          m_resultCodeExtended = rcEx;
        }
      } else {
        auto kept = std::make_unique<CPrintData>();
        kept->takenId = takenId;
        kept->data.AppendQueue(job);
        CMutexExLock lock(m_takenMutex);
        m_takenQueue.push_back(std::move(kept));
        // After 255 the next id is 1.
        m_nextTakenId = m_nextTakenId >= 255 ? 1 : m_nextTakenId + 1;
        m_log.Info("Added data id=%d in TakenQueue, QueueCount=%d", takenId, static_cast<int>(m_takenQueue.size()));
      }
    }
  }
  m_log.Info("-TransactionPrint: Ending transaction - %s ", ResultCodeText(m_resultCode, m_resultCodeExtended));
  return m_resultCode;
}

// Drops the queued and unconfirmed jobs but not m_pJobInHand, which the print thread holds, so
// UpdateOutputState still counts that job.
void CPOSPrinter::ClearQueues(bool log) {
  CMutexExLock lock(m_asyncQueueMutex);
  if (log) m_log.Info("AsyncQueueMutex Lock in ClearOutput");
  if (log) m_log.Info("ClearQueue m_AsyncPrintDataQueue in ClearOutput");
  m_AsyncPrintDataQueue.clear();
  if (log) m_log.Info("ClearQueue m_AsyncPDQInProgress in ClearOutput");
  m_AsyncPDQInProgress.clear();
  UpdateOutputState();
  if (log) m_log.Info("AsyncQueueMutex Unlock in ClearOutput");
}

// When m_bInternalClear is already set, the call log and the precondition check are skipped and
// m_resultCode is left alone. Besides the async lists it clears the taken queue, an open
// transaction, pending rotation data and the synchronous error.
int32_t CPOSPrinter::ClearOutput() {
  const bool internal = m_bInternalClear;
  if (!internal) {
    m_log.Info("m_ctlPosPrinter1.ClearOutput();");
    if (!APS_CheckPreconditions(kNeedClaim)) {
      m_log.Error("APS_CheckPreconditions error in ClearOutput.");
      return m_resultCode;
    }
  }
  m_bInternalClear = true;
  // A job that the print thread is writing or confirming stays with it.
  ClearQueues(true);
  if (m_config.takenModel) {
    CMutexExLock lock(m_takenMutex);
    m_takenQueue.clear();
  }
  m_bInTransaction = false;
  m_transactionBuffer.Clear();
  ResetRotation();
  m_bSyncError = false;
  RefreshState();
  // The flag marks only the clear of ReleaseDevice: the next call of the application is its own.
  m_bInternalClear = internal;
  m_log.Info("-ClearOutput");
  if (!internal) m_resultCode = OPOS_SUCCESS;
  return OPOS_SUCCESS;
}

// Setting true arms m_bIdlePending. UpdateOutputState then sends StatusUpdate 1001 at once if
// nothing is pending, otherwise when the last job finishes.
int32_t CPOSPrinter::DoFlagWhenIdle(bool value) {
  {
    CMutexExLock lock(m_asyncQueueMutex);
    m_log.Info("AsyncQueueMutex Lock in DoFlagWhenIdle");
    m_bFlagWhenIdle = value;
    m_bIdlePending = value;
    UpdateOutputState();
    m_log.Info("AsyncQueueMutex Unlock in DoFlagWhenIdle");
  }
  m_resultCode = OPOS_SUCCESS;
  m_log.Info("-DoFlagWhenIdle");
  return m_resultCode;
}

// Only jobs dispatched afterwards are affected; jobs already queued stay queued.
int32_t CPOSPrinter::DoAsyncMode(bool value) {
  m_bAsyncMode = value;
  m_resultCode = OPOS_SUCCESS;
  m_log.Info("-DoAsyncMode");
  return m_resultCode;
}

// ---------------------------------------------------------------------------------------------
// Output state

void CPOSPrinter::UpdateOutputState() {
  // Every caller in this file holds m_asyncQueueMutex. The count covers queued, unconfirmed and
  // in-hand jobs. A non-zero count wakes the print thread; zero resets the wake event and sends a
  // pending FlagWhenIdle StatusUpdate once.
  const int pending = static_cast<int>(m_AsyncPrintDataQueue.size() + m_AsyncPDQInProgress.size()) +
                      (m_pJobInHand ? 1 : 0);
  m_pendingJobs = pending;
  if (pending > 0) {
    m_asyncWake.Set();
  } else {
    m_asyncWake.Reset();
    if (m_bIdlePending) {
      m_bIdlePending = false;
      QueueEvent(new CStatusUpdateEvent(1001));
    }
  }
  RefreshState();
}

// Error wins over busy and busy over idle, while a closed device stays CLOSED. This runs under the
// event queue's mutex.
void CPOSPrinter::RefreshState() {
  CMutexExLock lock(m_eventQueue.Mutex());
  if (m_state == OPOS_S_CLOSED) return;
  m_state = (m_bErrorPending || m_bSyncError) ? OPOS_S_ERROR : m_pendingJobs > 0 ? OPOS_S_BUSY : OPOS_S_IDLE;
}

void CPOSPrinter::AsyncJobCounts(int& queued, int& inProgress) {
  CMutexExLock lock(m_asyncQueueMutex);
  queued = static_cast<int>(m_AsyncPrintDataQueue.size());
  inProgress = static_cast<int>(m_AsyncPDQInProgress.size()) + (m_pJobInHand ? 1 : 0);
}

int CPOSPrinter::TakenQueueCount() {
  CMutexExLock lock(m_takenMutex);
  return static_cast<int>(m_takenQueue.size());
}

// Polls every 100 ms until no job is queued or in progress, or the state is neither IDLE nor BUSY,
// such as ERROR. From pass 21, after about two seconds, m_asyncAbort is set.
void CPOSPrinter::WaitOutputDrained() {
  for (int pass = 1;; ++pass) {
    int queued = 0, inProgress = 0;
    AsyncJobCounts(queued, inProgress);
    m_log.Info("DeviceEnabled<remainQueue:%d, remainProgress:%d", queued, inProgress);
    const int32_t state = GetState();
    if (queued + inProgress == 0 || (state != OPOS_S_IDLE && state != OPOS_S_BUSY)) break;
    // From the 21st pass on, writes, completion waits and retry sleeps give up.
    if (pass >= 21) m_asyncAbort.Set();
    krv::SleepMs(100);
  }
}

// ---------------------------------------------------------------------------------------------
// Asynchronous print thread

void CPOSPrinter::StartPipeline() {
  // The stop event and error flags are reset before the threads start, so a stop from an earlier
  // session does not end them, and the Error answer defaults to RETRY.
  m_asyncStop.Reset();
  m_bStatusStop = false;
  m_bErrorPending = false;
  m_bSyncError = false;
  m_errorResponse = OPOS_ER_RETRY;
  m_asyncThread = std::make_unique<XThread>();
  m_asyncThread->StartProc("AsyncPrintThread", [this] { AsyncPrintHandlerWorker(); });
  m_statusThread = std::make_unique<XThread>();
  m_statusThread->StartProc("StatusWorker", [this] { StatusWorker(); });
}

// Sets the events the worker threads wait on and joins the status thread.
void CPOSPrinter::StopPipeline() {
  // A print thread waiting for the answer to an Error takes the stop as CLEAR.
  m_errorResponse = OPOS_ER_CLEAR;
  m_asyncStop.Set();
  m_errorResponseEvent.Set();
  m_bStatusStop = true;
  m_statusTaskEvent.Set();
  if (m_statusThread) {
    m_statusThread->QuitAndJoin();
    m_statusThread.reset();
  }
}

// The print thread takes the front job under the queue mutex, writes it without the mutex, then
// moves it to the unconfirmed list. When the queue empties or the list reaches progressCheckCount,
// the last job is confirmed with one completion query. A failure queues an Error event and waits
// for the application's answer. CLEAR drops all jobs; RETRY puts the unconfirmed ones back in
// front, with one extra line feed.
void CPOSPrinter::AsyncPrintHandlerWorker() {
  m_log.Info("Start AsyncPrintHandlerWorker");
  // Config type 2 takes its completion wait from asyncTimeoutMs (at least 1 ms); other types wait
  // kDefaultCompletionMs.
  const uint32_t completionMs =
      m_config.type == 2 ? static_cast<uint32_t>(std::max(1, m_config.asyncTimeoutMs)) : kDefaultCompletionMs;
  // At least one job per completion query.
  const size_t batch = static_cast<size_t>(std::max(1, m_config.progressCheckCount));
  while (true) {
    m_bAsyncBusy = false;
    CEventEx::WaitAny({&m_asyncWake, &m_asyncStop}, krv::kInfinite);
    if (m_bStop || m_asyncStop.IsSet()) break;

    m_asyncQueueMutex.Lock();
    m_bAsyncBusy = true;
    m_log.Info("1(start) AsyncQueueMutex Lock in AsyncPrintHandlerWorker");
    UpdateOutputState();
    // A wake with only unconfirmed jobs left loops again after a 1 ms sleep.
    if (m_AsyncPrintDataQueue.empty()) {
      m_asyncQueueMutex.Unlock();
      m_log.Info("5(end) AsyncQueueMutex Unlock in AsyncPrintHandlerWorker");
      krv::SleepMs(1);
      continue;
    }
    std::unique_ptr<CPrintData> job = std::move(m_AsyncPrintDataQueue.front());
    m_AsyncPrintDataQueue.pop_front();
    m_bInternalClear = false;
    // m_pJobInHand keeps the job counted as pending while it is in neither list and the mutex is
    // released.
    m_pJobInHand = job.get();
    m_asyncQueueMutex.Unlock();

    // A release during the write counts as a failure, so the job is not confirmed.
    bool ok = P_DoPrintData(*job) && m_bClaimed;

    m_asyncQueueMutex.Lock();
    m_pJobInHand = nullptr;
    int32_t failRc = job->resultCode, failRcEx = job->resultCodeExtended;
    m_AsyncPDQInProgress.push_back(std::move(job));
    // Example with progressCheckCount 3 and five queued jobs: jobs 1 to 3 are written and the
    // third is queried, which completes all three. Jobs 4 and 5 follow, and job 5 is queried when
    // the queue empties.
    if (ok && (m_AsyncPrintDataQueue.empty() || m_AsyncPDQInProgress.size() >= batch)) {
      // One completion query confirms everything written before it.
      std::unique_ptr<CPrintData> last = std::move(m_AsyncPDQInProgress.back());
      m_AsyncPDQInProgress.pop_back();
      m_pJobInHand = last.get();
      m_asyncQueueMutex.Unlock();
      m_log.Info("3(normal-GSI) AsyncQueueMutex Unlock in AsyncPrintHandlerWorker");
      // Without status capability, the successful write alone completes the batch.
      if (m_bStatusCapable) ok = CHK_AsyncBufferStatus(last->resultCode, last->resultCodeExtended, completionMs, false);
      m_asyncQueueMutex.Lock();
      m_log.Info("3(normal-GSI) AsyncQueueMutex Lock in AsyncPrintHandlerWorker");
      m_pJobInHand = nullptr;
      failRc = last->resultCode;
      failRcEx = last->resultCodeExtended;
      m_AsyncPDQInProgress.push_back(std::move(last));
      if (ok) {
        // A confirmed batch lets the next RETRY add a line feed again.
        m_bLfAdded = false;
        // The internal line-feed job has output id 0 and raises no OutputComplete.
        for (auto& done : m_AsyncPDQInProgress)
          if (done->outputId != 0) QueueEvent(new COutputCompleteEvent(done->outputId));
        m_AsyncPDQInProgress.clear();
        UpdateOutputState();
      }
    }
    if (ok) {
      m_asyncQueueMutex.Unlock();
      m_log.Info("5(end) AsyncQueueMutex Unlock in AsyncPrintHandlerWorker");
      continue;
    }

    if (!m_bClaimed) {
      // Released meanwhile: what was not confirmed is dropped, without an Error nobody could
      // answer and without an OutputComplete the printer never gave.
      m_AsyncPrintDataQueue.clear();
      m_AsyncPDQInProgress.clear();
      UpdateOutputState();
      m_asyncQueueMutex.Unlock();
      continue;
    }
    // Failure: the application decides through the Error event.
    if (failRc == 0) failRc = OPOS_E_FAILURE;
    // The Error carries the failed job's codes, or OPOS_E_FAILURE when the job left none.
    SetPrintError(failRc, failRcEx);
    m_bErrorPending = true;
    // The event is reset before the Error is queued, so an answer given as soon as the application
    // sees the Error is not erased.
    m_errorResponseEvent.Reset();
    m_errorTick = krv::TickMs();
    const uint64_t errorTick = m_errorTick;
    UpdateOutputState();
    QueueEvent(new CErrorEvent(failRc, failRcEx, 1 /* OPOS_EL_OUTPUT */, OPOS_ER_RETRY));
    m_asyncQueueMutex.Unlock();
    m_log.Info("4(error-GSI) AsyncQueueMutex Unlock in AsyncPrintHandlerWorker");
    m_log.Info("*AsyncPrint: Wait for delivery to app's response.");
    // There is no timeout: only the answer or a stop ends this wait.
    CEventEx::WaitAny({&m_errorResponseEvent, &m_asyncStop}, krv::kInfinite);
    m_errorLevel = 1;
    m_errorStation = 0;
    {
      CMutexExLock lock(m_errorStringMutex);
      m_errorString.Empty();
    }
    // A stop ends the thread with the jobs still in their lists.
    if (m_asyncStop.IsSet()) {
      m_bErrorPending = false;
      break;
    }
    if (m_errorResponse == OPOS_ER_CLEAR) {
      m_log.Info("*AsyncPrint: Error response = CLEAR");
      m_bErrorPending = false;
      // ClearQueues takes the queue mutex itself, so it is taken again only afterwards.
      ClearQueues(false);
      m_asyncQueueMutex.Lock();
      m_log.Info("4(error-Clear) AsyncQueueMutex Lock in AsyncPrintHandlerWorker");
    } else {
      m_log.Info("*AsyncPrint: Error response = RETRY");
      const uint64_t elapsed = krv::TickMs() - errorTick;
      // Example: answered 300 ms after the Error, RETRY sleeps the remaining 700 ms before sending
      // again.
      if (elapsed < kRetryDelayMs) PipelineSleep(static_cast<uint32_t>(kRetryDelayMs - elapsed));
      m_asyncQueueMutex.Lock();
      m_log.Info("4(error-Retry) AsyncQueueMutex Lock in AsyncPrintHandlerWorker");
      // Every unconfirmed job goes back in front of the queue, in its order.
      while (!m_AsyncPDQInProgress.empty()) {
        m_AsyncPrintDataQueue.push_front(std::move(m_AsyncPDQInProgress.back()));
        m_AsyncPDQInProgress.pop_back();
      }
      // Only one line feed per run of failures: m_bLfAdded stays set until a batch is confirmed.
      if (!m_bLfAdded) {
        m_log.Info("*AsyncPrint: Add LF Command");
        auto lf = std::make_unique<CPrintData>();  // internal: no OutputComplete of its own
        lf->data.AppendByte(0x0A);
        m_AsyncPrintDataQueue.push_front(std::move(lf));
        m_bLfAdded = true;
      } else {
        m_log.Info("*AsyncPrint: Skip add LF Command");
      }
      m_bErrorPending = false;
    }
    UpdateOutputState();
    m_asyncQueueMutex.Unlock();
    m_log.Info("5(end) AsyncQueueMutex Unlock in AsyncPrintHandlerWorker");
  }
  m_bAsyncBusy = false;
}

// ---------------------------------------------------------------------------------------------
// Taken queue (presenter printers)

void CPOSPrinter::StartTakenThread() {
  // Only presenter models get this thread, and only one at a time.
  if (!m_config.takenModel || m_takenThread) return;
  m_bTakenStop = false;
  m_takenThread = std::make_unique<XThread>();
  m_takenThread->StartProc("TakenHandlerThread", [this] { TakenHandlerWorker(); });
}

// Waits 500 ms for the thread, then joins without limit; the taken queue is emptied afterwards.
void CPOSPrinter::StopTakenThread() {
  if (!m_takenThread) return;
  m_bTakenStop = true;
  m_takenThread->Quit();
  if (!m_takenThread->Join(500)) {
    m_log.Info("call TerminateThread : TakenHandlerThread");
    m_takenThread->Join();  // never killed: its waits end within a second
    m_log.Info("call TerminateThread Completed: TakenHandlerThread");
  }
  m_takenThread.reset();
  CMutexExLock lock(m_takenMutex);
  m_takenQueue.clear();
}

// The kept jobs are copied under the taken mutex and written without it, so TransactionPrint and
// ClearOutput are not held up by the writes. Writing stops once power is neither online nor
// unknown.
void CPOSPrinter::ReWriteTakenQueue(CState& st) {
  std::vector<CKRVQueue> copies;
  {
    CMutexExLock lock(m_takenMutex);
    m_log.Info("ReWriteTakenQueue:TakenQueue(remainCount=%d)", static_cast<int>(m_takenQueue.size()));
    for (auto& e : m_takenQueue) {
      m_log.Info("ReWrite TakenId=%d", e->takenId);
      copies.push_back(e->data);
    }
  }
  (void)st;
  for (CKRVQueue& q : copies) {
    if (m_powerState != OPOS_PS_ONLINE && m_powerState != OPOS_PS_UNKNOWN) break;
    P_WriteBuf(q.GetData(), q.GetLength());
  }
}

// Polls the connection for 9-byte taken reports while power is online or unknown. A report with
// the expected three header bytes and a zero last byte may name a completed id for this POS
// number, which is then removed from the taken queue. With POS and completed id both 0xFF and
// nothing left in the printer, every kept job is written again.
void CPOSPrinter::TakenHandlerWorker() {
  {
    CMutexExLock lock(m_takenMutex);
    m_takenQueue.clear();
  }
  while (!m_bTakenStop && !m_bStop) {
    std::shared_ptr<CState> st = krvstate::Find(m_dwID);
    if (!st || (m_powerState != OPOS_PS_ONLINE && m_powerState != OPOS_PS_UNKNOWN)) {
      krv::SleepMs(100);
      continue;
    }
    // The taken reports are read under the connection lock, so no query's reply is taken here.
    if (!st->Lock(50)) continue;
    int available = st->WaitReadAvailable(50, 9, OWNER_POSPRINTER);
    // While the device is disabled, incoming input is cleared and the reports are not read.
    if (!m_bDeviceEnabled) {
      st->Clear(OWNER_POSPRINTER);
      st->Unlock();
      krv::SleepMs(10);
      continue;
    }
    if (available < 9) {
      st->Unlock();
      krv::SleepMs(10);
      continue;
    }
    uint8_t r[9] = {};
    int n = st->Read(r, 9, 1000, OWNER_POSPRINTER);
    st->Unlock();
    if (n < 9 || r[0] != 0x5F || r[1] != 0x54 || r[2] != 0x4B || r[8] != 0) continue;
    const int pos = r[3], completed = r[4], remain = r[5], next = r[7];
    // Completed ids 0 and 0xFF are never treated as removals.
    if (completed != 0 && completed != 0xFF && pos == (m_config.takenPosNum & 0xFF)) {
      m_log.Info("RemoveTakenQueue: nCompletedTakenId=%d, nNextTakenId=%d, remain in Printer=%d", completed, next,
                 remain);
      CMutexExLock lock(m_takenMutex);
      auto it = std::find_if(m_takenQueue.begin(), m_takenQueue.end(),
                             [&](const std::unique_ptr<CPrintData>& e) { return e->takenId == completed; });
      if (it != m_takenQueue.end()) {
        m_takenQueue.erase(it);
        m_log.Info("Complete&Delete data id=%d in TakenQueue(remainCount=%d), remain in Printer=%d\n", completed,
                   static_cast<int>(m_takenQueue.size()), remain);
      }
    } else if (pos == 0xFF && completed == 0xFF && remain == 0) {
      ReWriteTakenQueue(*st);
    }
  }
  CMutexExLock lock(m_takenMutex);
  m_takenQueue.clear();
}
