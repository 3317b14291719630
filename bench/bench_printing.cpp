// bench-libs: krv_control krv_vprinter krv_printdata krv_common krv_platform
// Printing through the POSPrinter service, measured against the virtual printer on 127.0.0.1:
//
//  - BM_AsyncPrintNormalCall: what an asynchronous PrintNormal costs the application thread
//    (the call through the control object until it returns with an OutputID). The calls go in
//    batches; between batches the clock stops until every OutputComplete has arrived, so the
//    queue never grows without bound.
//  - BM_ConfirmedReceipts_* and BM_WrittenReceipts_ServiceSync: receipts per second, end to
//    end, through the service with synchronous PrintNormal (returns once the receipt is written;
//    it does not wait for the printer), with TransactionPrint (synchronous, returns once the
//    printer confirmed the receipt) and with asynchronous PrintNormal (a batch of calls, then
//    every OutputComplete); beside them the same receipt's bytes written straight to a socket
//    of an identical virtual printer, each receipt (or each batch of 16) followed by the
//    completion query and its reply, and once more with the network port's pause after each
//    write, which bounds what the service can reach.
//
// The service benchmarks skip with an error when a print method does not return 0. After the
// run a short table sets the receipt rates beside each other.
//
// The service, its control object and one virtual printer are set up once for the whole run
// (BenchPrinterSetup.h: a temporary OPOS_ROOT with the services installed, a logical device
// "BenchPrinter" for the printer's port) and taken down before the program ends.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchPrinterSetup.h"
#include "common/KRVQueue.h"
#include "control/OposControl.h"
#include "platform/CodePage.h"
#include "printdata/PrintDataConverter.h"
#include "tools/vprinter/VirtualPrinter.h"

namespace {

using krv::opos::CPosPrinterControl;

constexpr LONG kReceiptStation = 2;           // PTR_S_RECEIPT
constexpr LONG kTransactionBegin = 11;        // PTR_TP_TRANSACTION
constexpr LONG kTransactionEnd = 12;          // PTR_TP_NORMAL
constexpr uint32_t kEventTimeoutMs = 20000;   // longest wait for a batch's OutputComplete events
constexpr uint32_t kReplyTimeoutMs = 5000;    // longest wait for a completion reply on the raw socket
constexpr int kCallBatch = 32;                // asynchronous calls between two drains
constexpr int kReceiptBatch = 16;             // receipts per asynchronous batch / pipelined raw batch
constexpr uint8_t kCompletionQuery[] = {0x1D, 0x49, 0x01};
constexpr uint8_t kCompletionReply = 0x20;    // the virtual printer's default reply byte
// The virtual printer keeps the newest 50000 items of its paper and, once full, drops the
// oldest item after every command, which costs far more than the printing itself. The
// benchmarks forget the printer's record (clock stopped) after this many receipts, so the roll
// never fills and the numbers show the path to the printer, not its bookkeeping.
constexpr uint64_t kReceiptsPerRecord = 400;

// ---- the receipt ----------------------------------------------------------------------------

// A typical 40-line receipt with the usual escape sequences (centre, bold, double size,
// underline, reverse), a feed and a full cut at the end.
std::u16string Receipt() {
  std::u16string r;
  r += u"\x1b|cA\x1b|bC\x1b|4CKORVANE MARKET\x1b|N\n";
  r += u"\x1b|cA12 Harbour Road, Springfield\n";
  r += u"\x1b|cATel 555-0100  VAT 123456789\n\n";
  r += u"2024-05-17 12:34        Till 3  Op 17\n";
  r += u"------------------------------------------\n";
  for (int i = 0; i < 24; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "Article number %02d          x%d   %7.2f\n", i, 1 + i % 3, 1.25 * (i + 1));
    for (const char* p = line; *p; ++p) r.push_back(static_cast<char16_t>(*p));
  }
  r += u"------------------------------------------\n";
  r += u"\x1b|bCSUBTOTAL                           182.50\x1b|N\n";
  r += u"VAT 20%                             30.42\n";
  r += u"\x1b|bC\x1b|2CTOTAL              182.50\x1b|N\n";
  r += u"CARD                               182.50\n\n";
  r += u"\x1b|cA\x1b|uCThank you for shopping!\x1b|N\n";
  r += u"\x1b|cA\x1b|rvC Returns within 30 days \x1b|N\n";
  r += u"\x1b|3lF\x1b|fP";
  return r;
}

const std::u16string kOneLine = u"Coffee beans 500 g                   12.90\n";

// The receipt as printer commands: converted to code page 1252 and translated by the
// print-data translator with a cutter and a 42-column receipt station.
std::string ReceiptBytes() {
  std::string text;
  krv::WideToMultiByte(1252, Receipt(), text);
  krvpd::CPrintDataSettings settings;
  settings.m_config.m_bCapRecPapercut = true;
  settings.m_config.m_nFeedCut = 2;
  settings.m_state.m_nRecLineChars = 42;
  krvpd::CPrintDataConverter converter(settings);
  CKRVQueue out;
  converter.ConvertPrintData(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out);
  return std::string(reinterpret_cast<const char*>(out.GetData()), out.GetLength());
}

// ---- results for the closing table -----------------------------------------------------------

std::mutex g_ratesMutex;                  // guards g_rates; taken alone
std::map<std::string, double> g_rates;    // what was measured -> receipts per second

void RecordRate(const std::string& name, uint64_t receipts, std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  if (receipts == 0 || seconds <= 0) return;
  std::lock_guard<std::mutex> lock(g_ratesMutex);
  g_rates[name] = static_cast<double>(receipts) / seconds;
}

// ---- the service session ----------------------------------------------------------------------

// What the event handlers record. Handlers run on the control object's apartment thread; the
// benchmark thread waits here.
struct EventRecord {
  std::mutex mutex;                 // guards everything below; no other lock is taken inside
  std::condition_variable changed;  // signalled after every recorded event
  uint64_t completed = 0;           // OutputComplete events
  LONG lastOutputId = 0;
  uint64_t errors = 0;              // Error events (answered with CLEAR)
  std::string firstError;
};

std::string ResultText(LONG rc, LONG rcEx) {
  return "ResultCode " + std::to_string(rc) + ", ResultCodeExtended " + std::to_string(rcEx);
}

// One virtual printer and one opened, claimed and enabled POSPrinter control object for it.
class CServiceSession {
 public:
  CServiceSession() {
    krv::vprinter::Options options;
    options.recordLimitBytes = 1u << 20;
    m_printer = std::make_unique<krv::vprinter::VirtualPrinter>(options);
    if (!m_root.Create()) {
      m_error = m_root.Error();
      return;
    }
    if (!m_printer->Start()) {
      m_error = "the virtual printer cannot listen: " + m_printer->LastError();
      return;
    }
    // KRV_BENCH_MONITOR_LOG=1 switches the device's monitor log on (it slows the service down)
    // and keeps the configuration root, with the log below it, after the run.
    const char* logSwitch = std::getenv("KRV_BENCH_MONITOR_LOG");
    m_keepRoot = logSwitch != nullptr && std::string(logSwitch) == "1";
    if (!m_root.DefinePrinter("BenchPrinter", m_printer->Port(), m_keepRoot)) {
      m_error = m_root.Error();
      return;
    }
    m_control = std::make_unique<CPosPrinterControl>();
    krv::opos::ControlEvents handlers;
    auto events = m_events;
    handlers.outputCompleteEvent = [events](LONG id) {
      std::lock_guard<std::mutex> lock(events->mutex);
      ++events->completed;
      events->lastOutputId = id;
      events->changed.notify_all();
    };
    handlers.errorEvent = [events](LONG rc, LONG rcEx, LONG locus, LONG& response) {
      response = krv::opos::OPOS_ER_CLEAR;
      std::lock_guard<std::mutex> lock(events->mutex);
      if (events->errors++ == 0) events->firstError = "Error event: " + ResultText(rc, rcEx);
      events->changed.notify_all();
    };
    m_control->SetEvents(handlers);
    const LONG openRc = m_control->Open(u"BenchPrinter");
    if (openRc != krv::opos::OPOS_SUCCESS) {
      m_error = "Open failed: " + std::to_string(openRc) + ", OpenResult " + std::to_string(m_control->GetOpenResult());
      return;
    }
    m_opened = true;
    const LONG claimRc = m_control->ClaimDevice(3000);
    if (claimRc != krv::opos::OPOS_SUCCESS) {
      m_error = "ClaimDevice failed: " + ResultText(claimRc, m_control->GetResultCodeExtended());
      return;
    }
    m_claimed = true;
    m_control->SetDeviceEnabled(true);
    if (m_control->GetResultCode() != krv::opos::OPOS_SUCCESS) {
      m_error = "DeviceEnabled = true failed: " +
                ResultText(m_control->GetResultCode(), m_control->GetResultCodeExtended());
      return;
    }
    m_enabled = true;
  }

  ~CServiceSession() {
    if (m_control) {
      if (m_enabled) m_control->SetDeviceEnabled(false);
      if (m_claimed) m_control->ReleaseDevice();
      if (m_opened) m_control->Close();
      m_control.reset();
    }
    if (m_printer) m_printer->Stop();
    if (m_keepRoot) {
      std::printf("configuration root with the monitor log kept: %s\n", m_root.Root().c_str());
      m_root.Keep();
    } else {
      m_root.Remove();
    }
  }

  bool Ready() const { return m_error.empty(); }
  const std::string& Error() const { return m_error; }
  CPosPrinterControl& Control() { return *m_control; }
  krv::vprinter::VirtualPrinter& Printer() { return *m_printer; }

  // Sets AsyncMode; false with the reason in why.
  bool SetAsync(bool async, std::string& why) {
    m_control->SetAsyncMode(async);
    const LONG rc = m_control->GetResultCode();
    if (rc == krv::opos::OPOS_SUCCESS) return true;
    why = std::string("AsyncMode = ") + (async ? "true" : "false") + " failed: " +
          ResultText(rc, m_control->GetResultCodeExtended());
    return false;
  }

  // One PrintNormal on the receipt station; false with the reason in why.
  bool Print(const std::u16string& data, std::string& why) {
    const LONG rc = m_control->PrintNormal(kReceiptStation, data);
    if (rc == krv::opos::OPOS_SUCCESS) {
      ++m_issuedAsync;
      return true;
    }
    why = "PrintNormal failed: " + ResultText(rc, m_control->GetResultCodeExtended());
    return false;
  }

  // TransactionPrint on the receipt station; false with the reason in why.
  bool Transaction(LONG control, std::string& why) {
    const LONG rc = m_control->TransactionPrint(kReceiptStation, control);
    if (rc == krv::opos::OPOS_SUCCESS) return true;
    why = "TransactionPrint(" + std::to_string(control) + ") failed: " +
          ResultText(rc, m_control->GetResultCodeExtended());
    return false;
  }

  // Counts a synchronous call that Print counted as asynchronous.
  void ForgetIssued() { --m_issuedAsync; }

  // Waits until every asynchronous PrintNormal made so far has its OutputComplete event.
  bool WaitAllCompleted(std::string& why) {
    std::unique_lock<std::mutex> lock(m_events->mutex);
    const uint64_t target = m_issuedAsync;
    const bool done = m_events->changed.wait_for(lock, std::chrono::milliseconds(kEventTimeoutMs), [&] {
      return m_events->completed >= target || m_events->errors != 0;
    });
    if (m_events->errors != 0) {
      why = m_events->firstError;
      return false;
    }
    if (!done) {
      why = "no OutputComplete within " + std::to_string(kEventTimeoutMs) + " ms (" +
            std::to_string(m_events->completed) + " of " + std::to_string(target) + " outputs completed)";
      return false;
    }
    return true;
  }

 private:
  krvbench::CBenchRoot m_root;
  std::unique_ptr<krv::vprinter::VirtualPrinter> m_printer;
  std::unique_ptr<CPosPrinterControl> m_control;
  std::shared_ptr<EventRecord> m_events = std::make_shared<EventRecord>();
  uint64_t m_issuedAsync = 0;  // successful PrintNormal calls in asynchronous mode (benchmark thread only)
  bool m_opened = false, m_claimed = false, m_enabled = false;
  bool m_keepRoot = false;
  std::string m_error;
};

std::unique_ptr<CServiceSession>& SessionSlot() {
  static std::unique_ptr<CServiceSession> session;
  return session;
}

// The session, set up on first use; nullptr (with the benchmark skipped) when it cannot be.
CServiceSession* Session(benchmark::State& state) {
  auto& slot = SessionSlot();
  if (!slot) slot = std::make_unique<CServiceSession>();
  if (!slot->Ready()) {
    state.SkipWithError(slot->Error().c_str());
    return nullptr;
  }
  return slot.get();
}

// Counts printed receipts; when the printer's record holds kReceiptsPerRecord of them, forgets
// it with the clock stopped. Call only while the printer is idle (every receipt confirmed).
class CRecordKeeper {
 public:
  explicit CRecordKeeper(krv::vprinter::VirtualPrinter& printer) : m_printer(printer) { m_printer.ClearRecord(); }
  void Printed(benchmark::State& state, uint64_t receipts, bool timing = true) {
    m_receipts += receipts;
    if (m_receipts < kReceiptsPerRecord) return;
    m_receipts = 0;
    if (timing) state.PauseTiming();
    const auto start = std::chrono::steady_clock::now();
    m_printer.ClearRecord();
    m_paused += std::chrono::steady_clock::now() - start;
    if (timing) state.ResumeTiming();
  }
  // Time spent forgetting the record (to leave out of the rates).
  std::chrono::steady_clock::duration Paused() const { return m_paused; }

 private:
  krv::vprinter::VirtualPrinter& m_printer;
  uint64_t m_receipts = 0;
  std::chrono::steady_clock::duration m_paused{};
};

// Printer counters over one benchmark run, reported per receipt.
void ReportPrinterCounters(benchmark::State& state, const krv::vprinter::Counters& before,
                           const krv::vprinter::Counters& after, uint64_t receipts) {
  if (receipts == 0) return;
  const double n = static_cast<double>(receipts);
  state.counters["bytes_per_receipt"] = static_cast<double>(after.bytesReceived - before.bytesReceived) / n;
  state.counters["queries_per_receipt"] = static_cast<double>(after.completionQueries - before.completionQueries) / n;
  state.counters["jobs"] = static_cast<double>(after.jobs - before.jobs);
}

// ---- 1. the cost of an asynchronous PrintNormal call --------------------------------------------

void BM_AsyncPrintNormalCall(benchmark::State& state) {
  CServiceSession* s = Session(state);
  if (!s) return;
  const std::u16string data = state.range(0) == 0 ? kOneLine : Receipt();
  std::string why;
  if (!s->SetAsync(true, why) || !s->WaitAllCompleted(why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  CRecordKeeper record(s->Printer());
  const auto before = s->Printer().GetCounters();
  int inBatch = 0;
  for (auto _ : state) {
    if (!s->Print(data, why)) {
      state.SkipWithError(why.c_str());
      break;
    }
    if (++inBatch == kCallBatch) {
      inBatch = 0;
      state.PauseTiming();
      const bool drained = s->WaitAllCompleted(why);
      if (drained) record.Printed(state, kCallBatch, false);
      state.ResumeTiming();
      if (!drained) {
        state.SkipWithError(why.c_str());
        break;
      }
    }
  }
  if (!s->WaitAllCompleted(why) && !state.error_occurred()) state.SkipWithError(why.c_str());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel(state.range(0) == 0 ? "one line" : "40-line receipt");
  ReportPrinterCounters(state, before, s->Printer().GetCounters(), state.iterations());
}

// ---- 2. confirmed receipts per second -------------------------------------------------------

// Synchronous PrintNormal: the call returns once the receipt is written to the printer.
void BM_WrittenReceipts_ServiceSync(benchmark::State& state) {
  CServiceSession* s = Session(state);
  if (!s) return;
  const std::u16string receipt = Receipt();
  std::string why;
  if (!s->SetAsync(false, why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  CRecordKeeper record(s->Printer());
  const auto before = s->Printer().GetCounters();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!s->Print(receipt, why)) {
      state.SkipWithError(why.c_str());
      break;
    }
    s->ForgetIssued();
    record.Printed(state, 1);
  }
  if (state.error_occurred()) return;
  const auto elapsed = std::chrono::steady_clock::now() - start - record.Paused();
  // Confirmed means the printer answered a completion query after the receipt; say so when
  // the calls returned without one (synchronous PrintNormal does not ask).
  const uint64_t replies = s->Printer().GetCounters().completionReplies - before.completionReplies;
  const bool confirmed = replies >= static_cast<uint64_t>(state.iterations());
  if (!confirmed)
    state.SetLabel("only " + std::to_string(replies) + " completion replies for " +
                   std::to_string(state.iterations()) + " receipts");
  RecordRate(confirmed ? "service, synchronous PrintNormal"
                       : "service, synchronous PrintNormal (returns unconfirmed)",
             state.iterations(), elapsed);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(s->Printer().GetCounters().bytesReceived - before.bytesReceived));
  ReportPrinterCounters(state, before, s->Printer().GetCounters(), state.iterations());
}

// The synchronous path that waits for the printer: the receipt collected by TransactionPrint
// and printed by its end, which returns once the completion query is answered.
void BM_ConfirmedReceipts_ServiceTransaction(benchmark::State& state) {
  CServiceSession* s = Session(state);
  if (!s) return;
  const std::u16string receipt = Receipt();
  std::string why;
  if (!s->SetAsync(false, why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  CRecordKeeper record(s->Printer());
  const auto before = s->Printer().GetCounters();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!s->Transaction(kTransactionBegin, why) || !s->Print(receipt, why) || !s->Transaction(kTransactionEnd, why)) {
      state.SkipWithError(why.c_str());
      break;
    }
    s->ForgetIssued();
    record.Printed(state, 1);
  }
  if (state.error_occurred()) return;
  RecordRate("service, TransactionPrint (synchronous, confirmed)", state.iterations(),
             std::chrono::steady_clock::now() - start - record.Paused());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(s->Printer().GetCounters().bytesReceived - before.bytesReceived));
  ReportPrinterCounters(state, before, s->Printer().GetCounters(), state.iterations());
}

// Asynchronous PrintNormal: a batch of receipts, then every OutputComplete.
void BM_ConfirmedReceipts_ServiceAsync(benchmark::State& state) {
  CServiceSession* s = Session(state);
  if (!s) return;
  const std::u16string receipt = Receipt();
  std::string why;
  if (!s->SetAsync(true, why) || !s->WaitAllCompleted(why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  CRecordKeeper record(s->Printer());
  const auto before = s->Printer().GetCounters();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < kReceiptBatch; ++i) {
      if (!s->Print(receipt, why)) break;
    }
    if (!why.empty() || !s->WaitAllCompleted(why)) {
      state.SkipWithError(why.c_str());
      break;
    }
    record.Printed(state, kReceiptBatch);
  }
  if (state.error_occurred()) return;
  const uint64_t receipts = state.iterations() * kReceiptBatch;
  RecordRate("service, asynchronous PrintNormal (batches of " + std::to_string(kReceiptBatch) + ")", receipts,
             std::chrono::steady_clock::now() - start - record.Paused());
  state.SetItemsProcessed(static_cast<int64_t>(receipts));
  state.SetBytesProcessed(static_cast<int64_t>(s->Printer().GetCounters().bytesReceived - before.bytesReceived));
  ReportPrinterCounters(state, before, s->Printer().GetCounters(), receipts);
}

// A plain TCP client of the virtual printer, set up as the service sets up its socket.
class CRawClient {
 public:
  ~CRawClient() {
    if (m_fd >= 0) ::close(m_fd);
  }
  bool Connect(uint16_t port, std::string& why) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return Fail("socket: ", why);
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return Fail("connect: ", why);
    return true;
  }
  bool Send(const void* data, size_t length, std::string& why) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
      const ssize_t n = ::send(m_fd, p, length, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail("send: ", why);
      p += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }
  // Reads one byte, waiting at most timeoutMs.
  bool ReadByte(uint8_t& b, uint32_t timeoutMs, std::string& why) {
    pollfd pfd{m_fd, POLLIN, 0};
    for (;;) {
      const int ready = ::poll(&pfd, 1, static_cast<int>(timeoutMs));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        why = "no completion reply within " + std::to_string(timeoutMs) + " ms";
        return false;
      }
      if (ready < 0) return Fail("poll: ", why);
      const ssize_t n = ::recv(m_fd, &b, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        why = "the printer closed the connection";
        return false;
      }
      if (n < 0) return Fail("recv: ", why);
      return true;
    }
  }

 private:
  bool Fail(const char* what, std::string& why) {
    why = std::string(what) + std::strerror(errno);
    return false;
  }
  int m_fd = -1;
};

// The receipt's bytes straight to the socket: range(0) receipts, then the completion query,
// then its reply. range(0) == 1 confirms every receipt as synchronous printing does. With
// range(1) == 1 each receipt is followed by the pause the network port makes after a write of
// that size (10 ms per whole 1000 bytes), to show how much of the service's time that is.
void BM_ConfirmedReceipts_RawSocket(benchmark::State& state) {
  const int perQuery = static_cast<int>(state.range(0));
  const bool paced = state.range(1) != 0;
  const std::string receipt = ReceiptBytes();
  std::string batch;
  for (int i = 0; i < perQuery; ++i) batch += receipt;
  batch.append(reinterpret_cast<const char*>(kCompletionQuery), sizeof kCompletionQuery);

  krv::vprinter::Options options;
  options.recordLimitBytes = 1u << 20;
  krv::vprinter::VirtualPrinter printer(options);
  std::string why;
  CRawClient client;
  if (!printer.Start()) {
    state.SkipWithError(("the virtual printer cannot listen: " + printer.LastError()).c_str());
    return;
  }
  if (!client.Connect(printer.Port(), why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  CRecordKeeper record(printer);
  const auto before = printer.GetCounters();
  const auto start = std::chrono::steady_clock::now();
  const auto pause = std::chrono::milliseconds(paced ? (receipt.size() / 1000) * 10 : 0);
  for (auto _ : state) {
    uint8_t reply = 0;
    bool sent = true;
    if (paced) {
      for (int i = 0; i < perQuery && sent; ++i) {
        sent = client.Send(receipt.data(), receipt.size(), why);
        std::this_thread::sleep_for(pause);
      }
      sent = sent && client.Send(kCompletionQuery, sizeof kCompletionQuery, why);
    } else {
      sent = client.Send(batch.data(), batch.size(), why);
    }
    if (!sent || !client.ReadByte(reply, kReplyTimeoutMs, why)) {
      state.SkipWithError(why.c_str());
      break;
    }
    if (reply != kCompletionReply) {
      state.SkipWithError(("unexpected reply byte " + std::to_string(reply)).c_str());
      break;
    }
    record.Printed(state, static_cast<uint64_t>(perQuery));
  }
  if (state.error_occurred()) return;
  const uint64_t receipts = state.iterations() * static_cast<uint64_t>(perQuery);
  RecordRate((perQuery == 1 ? std::string("raw socket, every receipt confirmed")
                            : "raw socket, " + std::to_string(perQuery) + " receipts per confirmation") +
                 (paced ? ", paced as the port" : ""),
             receipts, std::chrono::steady_clock::now() - start - record.Paused());
  state.SetItemsProcessed(static_cast<int64_t>(receipts));
  state.SetBytesProcessed(static_cast<int64_t>(receipts * receipt.size()));
  ReportPrinterCounters(state, before, printer.GetCounters(), receipts);
}

}  // namespace

// Short runs: the machine is shared. Service benchmarks run on real time (the application
// thread mostly waits for the apartment and print threads).
BENCHMARK(BM_ConfirmedReceipts_RawSocket)
    ->ArgNames({"receipts_per_query", "paced"})
    ->Args({1, 0})
    ->Args({kReceiptBatch, 0})
    ->Args({1, 1})
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK(BM_WrittenReceipts_ServiceSync)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ConfirmedReceipts_ServiceTransaction)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ConfirmedReceipts_ServiceAsync)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_AsyncPrintNormalCall)->Arg(0)->Iterations(256)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AsyncPrintNormalCall)->Arg(1)->Iterations(128)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  {
    std::lock_guard<std::mutex> lock(g_ratesMutex);
    if (!g_rates.empty()) {
      std::printf("\nReceipts per second on loopback (the same receipt; %% of the raw socket with every\n"
                  "receipt confirmed):\n");
      double raw = 0;
      if (auto it = g_rates.find("raw socket, every receipt confirmed"); it != g_rates.end()) raw = it->second;
      for (const auto& [name, rate] : g_rates) {
        if (raw > 0)
          std::printf("  %-58s %10.0f /s  %6.1f%%\n", name.c_str(), rate, 100.0 * rate / raw);
        else
          std::printf("  %-58s %10.0f /s\n", name.c_str(), rate);
      }
    }
  }
  SessionSlot().reset();  // disable, release and close the device, stop the printer, remove the root
  benchmark::Shutdown();
  return 0;
}
