// VirtualPrinter.cpp — print engine, replies, status reports and scripting of the virtual printer.
#include "tools/vprinter/VirtualPrinter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "tools/vprinter/VPrinterImpl.h"

namespace krv::vprinter {
namespace {

// A command longer than this (outside picture and symbol commands) is not buffered whole once its
// header is in: EngineLoop passes its payload through with skipRemaining.
constexpr size_t kHoldLimit = 8 * 1024;       // longer commands stream through the engine
// 16 MiB: picture, barcode and 2D-symbol commands up to this size are held whole so they can be
// drawn; holdFor lets the input buffer cap grow to their length.
constexpr size_t kPictureHoldLimit = 16u << 20;  // picture commands are held whole up to this
// Given to paper.Trim after every command to bound what the paper keeps.
constexpr size_t kMaxPaperItems = 50000;      // lines, feeds and cuts kept for the picture

// Steady-clock milliseconds, used only as differences (NowMs subtracts startMs), so changes to the
// wall clock do not move them.
uint64_t SteadyMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Queries a printer answers from its controller, without printing anything.
bool IsIdentificationQuery(const Command& c, const std::vector<uint8_t>& b) {
  // EngineLoop uses this only when answerQueriesWhileNotReady is set, to exempt a command from
  // being discarded while the printer is not ready. Graphics counts only for function 0x40.
  switch (c.op) {
    case Op::PrinterId:
      return !(c.n[0] == 0x01 || c.n[0] == 0x43);  // the completion queries wait for the print
    case Op::AutoStatus:
    case Op::MemorySwitch:
    case Op::BlackMarkQuery:
    case Op::StatisticsQuery:
    case Op::PresenterStatus:
    case Op::CardReader:
      return true;
    case Op::Graphics:
      return c.n[1] == 0x40;  // key list of the NV graphics
    default:
      return false;
  }
}

// Status report groups as automatic status back selects them: bit 0 drawer, bit 1 on-line
// state (cover, off-line), bit 2 errors, bit 3 paper sensor.
uint8_t ChangedGroups(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // A report that is not four bytes (lastAsbSent is empty after a new connection) counts as
  // changed in all four groups. In byte 0, bit 0x04 is the drawer and 0x68 covers the off-line
  // (0x08) and cover (0x20) bits of StatusReportLocked. Example: the cover opens, a[0] 0x30 vs
  // b[0] 0x10, XOR 0x20 & 0x68 is non-zero, so g = 2.
  if (a.size() != 4 || b.size() != 4) return 0x0F;
  uint8_t g = 0;
  if ((a[0] ^ b[0]) & 0x04) g |= 1;
  if ((a[0] ^ b[0]) & 0x68) g |= 2;
  if (a[1] != b[1]) g |= 4;
  if (a[2] != b[2]) g |= 8;
  return g;
}

// escapeHigh: bytes 80–FF as \xNN (code-page text, which is no UTF-8).
std::string Quote(const uint8_t* p, size_t n, bool escapeHigh = false) {
  // Quote and backslash are escaped, control bytes and DEL become \xNN; for example the bytes 41
  // 0A 22 give "A\x0A\"".
  std::string s = "\"";
  char buf[8];
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = p[i];
    if (b == '"' || b == '\\') {
      s += '\\';
      s += static_cast<char>(b);
    } else if (b >= 0x20 && b != 0x7F && !(escapeHigh && b >= 0x80)) {
      s += static_cast<char>(b);  // UTF-8 and code-page bytes as they are
    } else {
      std::snprintf(buf, sizeof buf, "\\x%02X", b);
      s += buf;
    }
  }
  return s + "\"";
}

// The listing of one connection's stream; times[i] is the time of byte i (nullptr: no times).
void ListStream(std::ostringstream& out, const std::vector<uint8_t>& s, const std::vector<uint64_t>* times,
                const std::vector<uint8_t>* discarded, bool utf8, bool mobile = false, int paperWidth = 576) {
  // A private engine, so listing a stream never changes the live engine's barcode settings or
  // stored symbol data.
  CSymbolEngine symbols(mobile, paperWidth);  // says which symbols a printer draws or refuses
  size_t i = 0;
  char buf[64];
  CTextDecoder text;  // the page and double-byte font in force, to show text as printed
  text.SetUtf8(utf8);
  while (i < s.size()) {
    Command c;
    // On NeedMore, the rest of the stream is shown as one incomplete command, because no later
    // byte can be placed before its parameters arrive.
    DecodeStatus st = DecodeCommand(s.data() + i, s.size() - i, utf8, c);
    size_t len = c.length;
    bool incomplete = st == DecodeStatus::NeedMore;
    if (incomplete) len = s.size() - i;
    // Guards against a zero length so the loop always advances.
    if (len == 0) len = 1;
    size_t repeat = 1;
    // A run of NUL bytes becomes one line; five zeros in a row print as "NUL x5".
    if (!incomplete && c.op == Op::Nul) {
      while (i + repeat < s.size() && s[i + repeat] == 0) ++repeat;
      len = repeat;
    }
    if (times) {
      // Seconds with milliseconds, taken from the arrival time of the chunk the byte came in.
      std::snprintf(buf, sizeof buf, "%9.3f  ", static_cast<double>((*times)[i]) / 1000.0);
      out << buf;
    }
    if (c.op == Op::Text && !incomplete) {
      out << "TEXT " << Quote(s.data() + i, len, !utf8);
      // Bytes beyond ASCII: also the characters the printer prints for them.
      if (std::any_of(s.data() + i, s.data() + i + len, [](uint8_t b) { return b >= 0x80; })) {
        // Decodes with the page and double-byte font that the earlier commands of this stream
        // selected in text.
        const std::string printed = DecodedUtf8(text, s.data() + i, len);
        out << "  = " << Quote(reinterpret_cast<const uint8_t*>(printed.data()), printed.size());
      }
    } else {
      if (!incomplete) {
        // Following the code-page, font and reset commands keeps later TEXT lines decoded as the
        // printer would print them at that point in the stream.
        if (c.op == Op::CodePage) text.SetPage(static_cast<uint8_t>(c.n[0]));
        else if (c.op == Op::MultiByteFont) text.SetMultiByteFont(static_cast<uint8_t>(c.n[0]));
        else if (c.op == Op::Initialize) text.Reset();
      }
      std::string hex = HexBytes(s.data() + i, len, c.op == Op::Nul ? 4 : 16);
      std::snprintf(buf, sizeof buf, "%-49s ", hex.c_str());
      out << buf;
      if (c.op == Op::Nul)
        out << "NUL x" << repeat << "  ignored (liveness probe or padding)";
      else if (incomplete)
        out << c.mnemonic << "  " << c.name;  // its parameters never arrived
      else
        out << DescribeCommand(c, s.data() + i);
      // ESC @ resets the listing's symbol engine, as Execute does for the live one, so the notes
      // match what was printed.
      if (!incomplete && c.op == Op::Initialize) symbols.Reset();
      // Each GS h, w, H, f, k or ( k runs through the private engine; settings update it, prints
      // add a note such as drawn or refused.
      if (!incomplete && CSymbolEngine::Handles(s.data() + i, len)) {
        const std::string note = CSymbolEngine::Describe(symbols.Execute(s.data() + i, len));
        if (!note.empty()) out << "  [" << note << "]";
      }
      // For example "[incomplete: 3 of 10 bytes]", or "?" when the decoder did not know the full
      // length.
      if (incomplete) out << "  [incomplete: " << len << " of " << (c.length ? std::to_string(c.length) : "?") << " bytes]";
    }
    // The flag of the command's first byte decides, as in EngineLoop.
    if (discarded && (*discarded)[i]) out << "  [discarded: printer not ready]";
    out << "\n";
    i += len;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Impl: state and engine

uint64_t VirtualPrinter::Impl::NowMs() const { return SteadyMs() - startMs; }

// Near-end paper still counts as ready; only empty paper, open cover, off-line or a fault stop the
// printer.
bool VirtualPrinter::Impl::ReadyLocked() const {
  return !coverOpen && paperState != Paper::Empty && !offline && fault == Fault::None;
}

std::vector<uint8_t> VirtualPrinter::Impl::StatusReportLocked() const {
  uint8_t b1 = 0x10;
  if (DrawerSensorLocked()) b1 |= 0x04;
  if (offline) b1 |= 0x08;
  if (coverOpen) b1 |= 0x20;
  uint8_t b2 = 0x00;
  switch (fault) {
    case Fault::None: break;
    case Fault::Mechanical: b2 = 0x04; break;
    case Fault::AutoCutter: b2 = 0x08; break;
    case Fault::Unrecoverable: b2 = 0x20; break;
    case Fault::AutoRecoverable: b2 = 0x40; break;
  }
  // Empty paper wins over near-end, and presenter paper shows only while the roll is ok.
  uint8_t b3 = paperState == Paper::Empty ? 0x0F : paperState == Paper::NearEnd ? 0x03 : presenterPaper ? 0x80 : 0x00;
  return {b1, b2, b3, 0x0F};
}

// The answer to DLE EOT n: base 0x12 plus the bits of the group n asks about. Example: n = 4 with
// empty paper gives 0x12 | 0x0C | 0x60 = 0x7E. ScanRealTimeLocked calls it only with n 1..4.
uint8_t VirtualPrinter::Impl::RealTimeStatusLocked(uint32_t n) const {
  uint8_t r = 0x12;
  switch (n) {
    case 1:
      if (DrawerSensorLocked()) r |= 0x04;
      if (offline) r |= 0x08;
      break;
    case 2:
      if (coverOpen) r |= 0x04;
      if (paperState == Paper::Empty) r |= 0x20;
      if (fault != Fault::None) r |= 0x40;
      break;
    case 3:
      if (fault == Fault::Mechanical) r |= 0x04;
      if (fault == Fault::AutoCutter) r |= 0x08;
      if (fault == Fault::Unrecoverable) r |= 0x20;
      if (fault == Fault::AutoRecoverable) r |= 0x40;
      break;
    case 4:
      // Near-end or empty sets 0x0C; empty alone also sets 0x60.
      if (paperState != Paper::Ok) r |= 0x0C;
      if (paperState == Paper::Empty) r |= 0x60;
      break;
    default:
      break;
  }
  return r;
}

// Records a job only when something printable arrived. Index counts from 1, and interrupted jobs
// are kept in the list but not counted in counters.jobs.
void VirtualPrinter::Impl::EndJobLocked(bool interrupted) {
  if (!currentJobHasContent) return;
  currentJob.index = jobs.size() + 1;
  currentJob.interrupted = interrupted;
  if (!interrupted) ++counters.jobs;
  jobs.push_back(std::move(currentJob));
  currentJob = Job{};
  currentJobHasContent = false;
}

void VirtualPrinter::Impl::OnNotReadyLocked() {
  // The printer stops and throws away what it had not printed yet. Identification queries
  // waiting among those bytes are still answered (the printer answers them with its cover
  // open), so they stay in the buffer, marked as discarded: only they will be executed.
  if (opt.answerQueriesWhileNotReady) {
    // Every pending byte is flagged; EngineLoop then discards all of them except exempt commands,
    // which are still executed.
    std::fill(inFlag.begin() + static_cast<long>(inPos), inFlag.end(), 1);
  } else {
    // Without that option the pending input is dropped at once and counted as discarded.
    counters.bytesDiscarded += Pending();
    inBuf.clear();
    inFlag.clear();
    inPos = 0;
  }
  // A long command being passed through: the rest of its payload is discarded too, even after the
  // printer is ready again.
  if (skipRemaining) skipDiscarding = true;
  EndJobLocked(true);
  // PrintDelay and the completion delay watch this counter to end their waits early.
  ++notReadyGeneration;
  // The network thread may have paused reading because the buffer was full; the buffer has just
  // been emptied or will only shrink, so it is woken to read again.
  if (readPausedForBuffer) Wake();
}

// lastAsbSent is emptied so the first report on the new connection counts as changed in every
// group; rtCarry is emptied so half a request from the old connection is not joined to the new
// one's bytes.
void VirtualPrinter::Impl::NewConnectionLocked() {
  ++connectionNo;
  ++counters.connections;
  connected = true;
  asbEnabled = false;
  asbMask = 0;
  lastAsbSent.clear();
  rtCarry.clear();
}

void VirtualPrinter::Impl::MaybeSendStatus(bool force) {
  // The documented lock order: message, then send, then state. Holding m_sendMutex from the
  // decision to the send keeps reports on the wire in the order they were decided.
  std::lock_guard<std::mutex> ml(m_messageMutex);
  std::lock_guard<std::mutex> sl(m_sendMutex);
  std::vector<uint8_t> report;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    if (!opt.autoStatusAllowed || !asbEnabled || !connected) return;
    std::vector<uint8_t> now = StatusReportLocked();
    // Sent when forced, or when the report changed in a group the mask selects. Example: mask 0x02
    // with only the drawer changed gives ChangedGroups 1, and 1 & 2 = 0, so nothing is sent and
    // lastAsbSent stays old.
    if (force || (now != lastAsbSent && (ChangedGroups(now, lastAsbSent) & asbMask))) {
      report = now;
      lastAsbSent = now;
      ++counters.statusReports;
      m_cv.notify_all();
    }
  }
  if (!report.empty()) SendHoldingSendMutex(report);
}

// m_mutex is released around Send because no send lock may be taken while it is held; the caller
// must expect the state to have changed when lk is held again.
void VirtualPrinter::Impl::Reply(std::unique_lock<std::mutex>& lk, const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return;
  lk.unlock();
  Send(bytes);
  lk.lock();
}

void VirtualPrinter::Impl::PrintDelay(std::unique_lock<std::mutex>& lk, uint32_t ms) {
  if (!ms) return;
  // The wait ends early when OnNotReadyLocked raises the generation, so an opened cover stops a
  // print delay at once.
  uint64_t gen = notReadyGeneration;
  m_cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stopping || notReadyGeneration != gen; });
}

// Real-time requests (DLE, 0x10) are answered from the raw stream as it arrives, ahead of queued
// print data, starting with any prefix carried from the previous chunk. Example: a chunk ending in
// 10 04 is carried, and a next chunk starting with 01 completes DLE EOT 1.
std::vector<uint8_t> VirtualPrinter::Impl::ScanRealTimeLocked(const uint8_t* bytes, size_t length) {
  std::vector<uint8_t> s = std::move(rtCarry);
  rtCarry.clear();
  s.insert(s.end(), bytes, bytes + length);
  std::vector<uint8_t> replies;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != 0x10) {
      ++i;
      continue;
    }
    size_t left = s.size() - i;
    // Fewer than three bytes from DLE on: they wait in rtCarry and scanning of this chunk stops.
    if (left < 3) {
      rtCarry.assign(s.begin() + static_cast<long>(i), s.end());
      break;
    }
    uint8_t kind = s[i + 1], n = s[i + 2];
    if (kind == 0x04) {
      // n outside 1..4 gets no reply, but the three bytes are still passed over.
      if (n >= 1 && n <= 4) {
        replies.push_back(RealTimeStatusLocked(n));
        ++counters.realTimeReplies;
      }
      i += 3;
    } else if (kind == 0x14 && n == 0x01) {
      if (left < 5) {
        rtCarry.assign(s.begin() + static_cast<long>(i), s.end());
        break;
      }
      KickDrawerLocked(s[i + 3], s[i + 4], true);
      i += 5;
    } else if (kind == 0x05) {
      // Only recoverable faults are cleared; an unrecoverable one stays. n = 2 also throws the
      // pending input away through OnNotReadyLocked.
      if (n == 0x01 || n == 0x02) {
        // Recover from a recoverable error; 2 also clears the unprinted input.
        if (fault == Fault::AutoRecoverable || fault == Fault::AutoCutter || fault == Fault::Mechanical)
          fault = Fault::None;
        if (n == 0x02) OnNotReadyLocked();
      }
      // DLE ENQ 8 is passed over as four bytes, every other n as three.
      i += n == 0x08 ? 4 : 3;
    } else {
      // An unknown byte after DLE: only the DLE is passed over, so the next byte is scanned as
      // usual.
      ++i;
    }
  }
  // A recovery or a drawer pulse may have changed the state that waiters depend on.
  m_cv.notify_all();
  return replies;
}

// Runs on the network thread with each chunk read. Every byte is stored with the readiness at its
// arrival, so bytes that came while the printer was not ready are discarded later even if it is
// ready by then.
void VirtualPrinter::Impl::OnReceived(const uint8_t* bytes, size_t length) {
  std::vector<uint8_t> replies;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    bool notReady = !ReadyLocked();
    Received r;
    r.timeMs = NowMs();
    r.connection = connectionNo;
    r.discarded = notReady;
    r.bytes.assign(bytes, bytes + length);
    record.push_back(std::move(r));
    recordBytes += length;
    // Example: limit 1000 and 1100 bytes held: the oldest chunks go until 750 bytes or fewer
    // remain, so the next trim is far away.
    if (recordBytes > opt.recordLimitBytes) {
      // Drop the oldest chunks in one go, so a long run does not shift the vector per chunk.
      size_t drop = 0, dropped = 0;
      while (drop < record.size() && recordBytes - dropped > opt.recordLimitBytes / 4 * 3) {  // keep three quarters
        dropped += record[drop].bytes.size();
        ++drop;
      }
      record.erase(record.begin(), record.begin() + static_cast<long>(drop));
      recordBytes -= dropped;
      recordDroppedBytes += dropped;
    }
    counters.bytesReceived += length;
    // Scanned on the raw chunk before it joins the engine's queue, so real-time replies never wait
    // behind print data.
    replies = ScanRealTimeLocked(bytes, length);
    inBuf.insert(inBuf.end(), bytes, bytes + length);
    inFlag.insert(inFlag.end(), length, notReady ? 1 : 0);
    m_cv.notify_all();
  }
  // Sent after m_mutex is released, as the lock order requires.
  if (!replies.empty()) Send(replies);
  MaybeSendStatus(false);  // a real-time drawer pulse or recovery may have changed the status
}

void VirtualPrinter::Impl::Execute(std::unique_lock<std::mutex>& lk, const Command& c, const std::vector<uint8_t>& b,
                                   bool discard) {
  // Discarded commands change nothing; only their bytes are counted.
  if (discard) {
    counters.bytesDiscarded += b.size();
    return;
  }
  bool content = true;
  bool statusChanged = false;
  // The picture decoder sees every command first; a command it handles skips the switch below
  // entirely.
  pictures.BeforeCommand(c, paper);
  const bool picture = pictures.Handle(c, b, paper, nvKeys);
  if (!picture) switch (c.op) {
    case Op::Nul:
      ++counters.nulBytes;
      content = false;
      break;
    case Op::Text:
      paper.AddText(b.data(), b.size());
      counters.textBytes += b.size();
      break;
    case Op::LineFeed:
      paper.PrintLine();
      ++counters.feeds;
      break;
    case Op::FormFeed:
      // In page mode FF prints the page and returns to standard mode; otherwise it ends the line.
      paper.PrintPage(false);
      ++counters.feeds;
      break;
    case Op::PageMode: paper.BeginPage(); break;
    case Op::StandardMode: paper.EndPage(); break;
    case Op::PrintPage: paper.PrintPage(true); break;
    case Op::PageArea:
      paper.SetPageArea(static_cast<int>(c.n[0]), static_cast<int>(c.n[1]), static_cast<int>(c.n[2]),
                        static_cast<int>(c.n[3]));
      break;
    case Op::PageDirection: paper.SetPageDirection(static_cast<int>(c.n[0])); break;
    case Op::PageVerticalPosition: paper.SetPageVerticalPosition(static_cast<int>(c.n[0])); break;
    case Op::Rotate90: paper.SetRotate90((c.n[0] & 0x03) != 0); break;
    case Op::CarriageReturn: break;
    case Op::Tab: paper.Tab(); break;
    case Op::Initialize:
      paper.Initialize();
      symbols.Reset();
      paper.SetUtf8(opt.encoding == 1);
      break;
    case Op::Align: paper.SetAlign(static_cast<int>(c.n[0])); break;
    // The vertical motion unit is half a dot: ESC 3 and ESC J count half-dots.
    case Op::LineSpacing: paper.SetLineSpacing(static_cast<int>((c.n[0] + 1) / 2)); break;
    case Op::DefaultLineSpacing: paper.SetDefaultLineSpacing(); break;
    case Op::PrintMode: paper.SetPrintMode(static_cast<uint8_t>(c.n[0])); break;
    case Op::CharSize: paper.SetCharSize(static_cast<uint8_t>(c.n[0])); break;
    case Op::Underline: paper.SetUnderline(static_cast<uint8_t>(c.n[0])); break;
    case Op::Bold: case Op::DoubleStrike: paper.SetBold(c.n[0] & 1); break;
    case Op::Reverse: paper.SetReverse(c.n[0] & 1); break;
    case Op::UpsideDown: paper.SetUpsideDown(c.n[0] & 1); break;
    case Op::CharSpacing: paper.SetCharSpacing(static_cast<uint8_t>(c.n[0])); break;
    case Op::CodePage: paper.SetCodePage(static_cast<uint8_t>(c.n[0])); break;
    case Op::MultiByteFont: paper.SetMultiByteFont(static_cast<uint8_t>(c.n[0])); break;
    case Op::SelectFont: paper.SetFont(static_cast<uint8_t>(c.n[0])); break;
    case Op::FontC: paper.SetFont(c.n[0] == 0x43 ? 2 : 0); break;
    case Op::AbsolutePosition: paper.SetAbsolutePosition(static_cast<int>(c.n[0])); break;
    case Op::RelativePosition: paper.SetRelativePosition(static_cast<int>(c.n[0])); break;
    case Op::LeftMargin: paper.SetLeftMargin(static_cast<int>(c.n[0])); break;
    case Op::PrintAreaWidth: paper.SetAreaWidth(static_cast<int>(c.n[0])); break;
    // ESC J also counts half-dots: (n + 1) / 2, so n = 5 feeds 3 dots.
    case Op::FeedDots: paper.FeedDots(static_cast<int>((c.n[0] + 1) / 2)); ++counters.feeds; break;
    case Op::FeedLines: paper.FeedLines(static_cast<int>(c.n[0])); ++counters.feeds; break;
    case Op::Cut:
    case Op::FeedAndCut: {
      // n 0, 48, 65 and 97 cut fully, any other value partially, and the ESC form (first byte
      // 0x1B) always cuts partially. FeedAndCut passes 24 + n[1] to Cut, e.g. n[1] = 10 gives 34.
      bool partial = !(c.n[0] == 0 || c.n[0] == 48 || c.n[0] == 65 || c.n[0] == 97);
      if (b[0] == 0x1B) partial = true;
      paper.Cut(partial, c.op == Op::FeedAndCut ? 24 + static_cast<int>(c.n[1]) : 0);
      ++counters.cuts;
      ++currentJob.cuts;
      // Lines completed before the cut go into the job before the cut delay runs.
      for (auto& line : paper.TakePrintedLines()) {
        ++counters.textLines;
        currentJob.lines.push_back(std::move(line));
      }
      PrintDelay(lk, opt.cutTimeMs);
      break;
    }
    case Op::Eject:
      if (opt.presenter) {
        presenterPaper = true;
        statusChanged = true;
      }
      break;
    case Op::PresenterStatus: {
      content = false;
      uint8_t reply = 0;
      // No reply when PresenterReplyLocked says none, and then none is counted.
      if (!PresenterReplyLocked(reply)) break;
      Reply(lk, {reply});
      ++counters.queryReplies;
      break;
    }
    case Op::DrawerPulse:
      statusChanged = KickDrawerLocked(static_cast<uint8_t>(c.n[0]), -1, false);
      break;
    case Op::RealTimeStatus:
    case Op::RealTimeRequest:
    case Op::RealTimePulse:
      content = false;  // answered by the network thread as the bytes arrived
      break;
    case Op::MakerPrefix:
      content = false;
      break;
    case Op::PrinterId: {
      content = false;
      std::vector<uint8_t> reply;
      // When the hook returns true, its reply replaces the built-in one; an empty reply sends
      // nothing.
      if (hook && hook(b, reply)) {
        Reply(lk, reply);
        break;
      }
      uint32_t n = c.n[0];
      // A completion query ends the current job as completed before its reply is withheld, delayed
      // or sent.
      if (n == 0x01 || n == 0x43) {
        ++counters.completionQueries;
        EndJobLocked(false);
        if (completionWithheld) break;
        if (completionDelayMs) {
          uint64_t gen = notReadyGeneration;
          uint32_t delay = completionDelayMs;
          m_cv.wait_for(lk, std::chrono::milliseconds(delay), [&] { return stopping || notReadyGeneration != gen; });
          // A not-ready transition or stop during the delay drops the reply entirely.
          if (stopping || notReadyGeneration != gen) break;
        }
        ++counters.completionReplies;
        Reply(lk, {opt.completionByte});
        break;
      }
      switch (n) {
        case 0x02: reply = {static_cast<uint8_t>(0x02 | (opt.presenter ? 0x08 : 0x00))}; break;
        case 0x03: reply = {static_cast<uint8_t>(opt.smartPaper ? 'b' : 'a')}; break;
        case 0x04: reply = {0x5F, 'V', 'P', 'R', 0x00, 0x00}; break;  // directly attached, no hub
        case 0x42:
          // The vendor name goes out NUL-terminated; with vendorReply off the reply is empty, so
          // nothing is sent or counted.
          if (opt.vendorReply) {
            reply.assign(opt.vendorName.begin(), opt.vendorName.end());
            reply.push_back(0x00);
          }
          break;
        case 0x41: reply = {'_', '1', '.', '0', '0', 0x00}; break;
        case 0x44: reply = {'_', 'V', 'P', '0', '0', '0', '1', 0x00}; break;
        case 0xFA: reply = {static_cast<uint8_t>(opt.encoding)}; break;
        default: break;
      }
      if (!reply.empty()) ++counters.queryReplies;
      // Unknown n gives an empty reply, which Reply ignores.
      Reply(lk, reply);
      break;
    }
    case Op::AutoStatus:
      content = false;
      // The parameter is both the group mask and the switch: zero turns automatic status off.
      asbMask = static_cast<uint8_t>(c.n[0]);
      asbEnabled = c.n[0] != 0;
      if (asbEnabled) {
        // MaybeSendStatus takes the send locks, which must not be taken while holding m_mutex.
        lk.unlock();
        MaybeSendStatus(true);  // the first report goes out at once
        lk.lock();
      }
      break;
    case Op::MemorySwitch: {
      content = false;
      // Function 0x04 queries switch 1..8: the reply is 37 21, eight '0'/'1' characters from the
      // most significant bit, and NUL. Example: switch value 0x81 gives "10000001".
      if (b.size() >= 7 && b[5] == 0x04) {
        uint8_t sw = b[6];
        if (sw >= 1 && sw <= 8) {
          std::vector<uint8_t> reply = {0x37, 0x21};
          for (int bit = 7; bit >= 0; --bit) reply.push_back((opt.memorySwitch[sw - 1] >> bit) & 1 ? '1' : '0');
          reply.push_back(0x00);
          ++counters.queryReplies;
          Reply(lk, reply);
        }
      } else if (b.size() >= 6 && b[5] == 0x03) {
        // 03 a d1..d8 [a d1..d8 ...]: '0'/'1' set a bit (d1 is bit 8), '2' keeps it
        for (size_t i = 6; i + 9 <= b.size(); i += 9) {
          uint8_t sw = b[i];
          // Switch numbers outside 1..8 are skipped together with their eight digits.
          if (sw < 1 || sw > 8) continue;
          for (int k = 0; k < 8; ++k) {
            uint8_t bit = static_cast<uint8_t>(1u << (7 - k));
            if (b[i + 1 + k] == '1') opt.memorySwitch[sw - 1] |= bit;
            if (b[i + 1 + k] == '0') opt.memorySwitch[sw - 1] &= static_cast<uint8_t>(~bit);
          }
        }
      }
      break;
    }
    case Op::CardReader: {
      content = false;
      // Memory switches 7 and 8 configure the card reader's answers.
      std::vector<uint8_t> reply = card.Answer(b, opt.memorySwitch[6], opt.memorySwitch[7]);
      if (!reply.empty()) ++counters.queryReplies;
      Reply(lk, reply);
      break;
    }
    case Op::BlackMarkQuery:
      content = false;
      ++counters.queryReplies;
      Reply(lk, {0x37, 0x42, static_cast<uint8_t>(opt.blackMark ? 0x08 : 0x00), 0x00});
      break;
    case Op::StatisticsQuery: {
      content = false;
      std::vector<uint8_t> reply;
      if (hook && hook(b, reply)) {
        Reply(lk, reply);
        break;
      }
      // An empty reply means the counter is not answered, so nothing is sent or counted.
      reply = StatisticsReplyLocked(c.n[0]);
      if (reply.empty()) break;
      ++counters.queryReplies;
      Reply(lk, reply);
      break;
    }
    case Op::Graphics: {
      uint32_t fn = c.n[1];
      if (fn == 0x40) {  // key code list
        content = false;
        std::vector<uint8_t> reply;
        if (hook && hook(b, reply)) {
          Reply(lk, reply);
          break;
        }
        // The reply is 37 72 40, each stored key as two bytes in the set's sorted order, then NUL.
        reply = {0x37, 0x72, 0x40};
        for (const auto& key : nvKeys) {
          reply.push_back(key.first);
          reply.push_back(key.second);
        }
        reply.push_back(0x00);
        ++counters.queryReplies;
        Reply(lk, reply);
      } else if (fn == 0x42 && b.size() >= 9) {
        // The key of the deleted graphic is bytes 7 and 8.
        nvKeys.erase({b[7], b[8]});
      } else if (fn == 0x41) {
        nvKeys.clear();
      } else if (fn == 0x45 || fn == 0x32) {
        paper.Placeholder(fn == 0x45 ? "[NV graphics]" : "[graphics]");
      }
      break;
    }
    case Op::NvGraphicsDefine:
      // The defined graphic's key sits at bytes 10 and 11 of the command.
      if (b.size() >= 12) nvKeys.insert({b[10], b[11]});
      break;
    case Op::RasterImage: {
      // One bit per dot, most significant bit leftmost.
      uint32_t xBytes = c.n[1], rows = c.n[2];
      // Drawn only when the whole payload is present and the picture is at most 4096 dots wide and
      // 4096 rows high. Example: xBytes 2 and rows 3 give a 16 x 3 picture from 6 bytes starting
      // at offset 8.
      if (b.size() >= 8 + static_cast<size_t>(xBytes) * rows && xBytes * 8 <= 4096 && rows <= 4096) {
        std::vector<uint8_t> px(static_cast<size_t>(xBytes) * 8 * rows);
        for (uint32_t y = 0; y < rows; ++y)
          for (uint32_t x = 0; x < xBytes * 8; ++x)
            px[y * xBytes * 8 + x] = (b[8 + y * xBytes + x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
        paper.Image(static_cast<int>(xBytes * 8), static_cast<int>(rows), std::move(px));
      }
      break;
    }
    case Op::TakenRegister:
      takenTickets.emplace_back(static_cast<uint8_t>(c.n[0]), static_cast<uint8_t>(c.n[1]));
      // The next id is one past the last registered one, wrapping from 255 to 0.
      nextTakenId = static_cast<uint8_t>(c.n[1] + 1);
      break;
    case Op::BarcodeHeight:
    case Op::BarcodeWidth:
    case Op::HriPosition:
    case Op::HriFont:
    case Op::Barcode:
    case Op::Symbol2D:
      // Settings and prints of barcodes and 2D symbols all go through the symbol engine, whose
      // outcome is put on the paper.
      PrintSymbol(paper, symbols.Execute(b.data(), b.size()));
      break;
    case Op::NvPrintFs:
    case Op::NvPrintEscG:
    case Op::NvPrintMaker:
    case Op::DownloadImagePrint:
      paper.Placeholder("[stored image]");
      break;
    case Op::Unknown:
      counters.unknownBytes += b.size();
      break;
    default:
      // Barcodes, symbols, other images and settings without a picture yet: accepted silently.
      break;
  }
  // Only commands with content make the job count; EndJobLocked ignores a job without any.
  if (content) {
    currentJobHasContent = true;
    currentJob.bytes += b.size();
  }
  // Each printed line adds lineTimeMs of delay, which ends early when the printer stops being
  // ready.
  for (auto& line : paper.TakePrintedLines()) {
    ++counters.textLines;
    currentJob.lines.push_back(std::move(line));
    PrintDelay(lk, opt.lineTimeMs);
  }
  paper.Trim(kMaxPaperItems);
  m_cv.notify_all();
  // Status is sent without m_mutex held, as the lock order requires.
  if (statusChanged) {
    lk.unlock();
    MaybeSendStatus(false);
    lk.lock();
  }
}

void VirtualPrinter::Impl::EngineLoop() {
  // The engine thread holds m_mutex except while it waits or sends. Each pass does one thing: the
  // drawer's automatic close, an idle wait, display routing, a long payload pass-through or one
  // complete command.
  std::unique_lock<std::mutex> lk(m_mutex);
  while (!stopping) {
    if (drawerCloseAtMs && NowMs() >= drawerCloseAtMs) {
      CloseDrawerLocked("auto-close");
      lk.unlock();
      MaybeSendStatus(false);
      lk.lock();
      continue;
    }
    size_t pending = Pending();
    if (pending == 0) {
      // All input consumed: the buffers are emptied so they do not grow without end.
      if (inPos) {
        inBuf.clear();
        inFlag.clear();
        inPos = 0;
      }
      // A pending automatic close is polled every 20 ms, because nothing notifies the condition
      // variable when its time comes.
      if (drawerCloseAtMs)
        m_cv.wait_for(lk, std::chrono::milliseconds(20));
      else
        m_cv.wait(lk, [&] { return stopping || Pending() > 0 || drawerCloseAtMs != 0; });
      continue;
    }
    if (displayRouting) {
      // When routing cannot go on, the engine waits until the buffer size changes.
      if (!RouteToDisplayLocked()) {
        size_t have = inBuf.size();
        m_cv.wait(lk, [&] { return stopping || inBuf.size() != have; });
      }
      continue;
    }
    // A long command's payload: discarded when the command was discarded at its start or the
    // printer is not ready now, otherwise counted into the job.
    if (skipRemaining) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(pending, skipRemaining));
      if (skipDiscarding || !ReadyLocked()) {
        counters.bytesDiscarded += n;
      } else {
        currentJob.bytes += n;
      }
      inPos += n;
      skipRemaining -= n;
      if (!skipRemaining) skipDiscarding = false;
      continue;
    }
    Command c;
    DecodeStatus st = DecodeCommand(inBuf.data() + inPos, pending, opt.encoding == 1, c);
    if (st == DecodeStatus::NeedMore) {
      // Picture commands are held whole (decoded and drawn) up to their limit; the input
      // buffer grows for them. A band whose length is known only at its end waits likewise.
      // Symbol commands are held whole too: they are drawn from their complete data.
      const bool pictureOp =
          CPictureDecoder::IsPictureCommand(c.op) || c.op == Op::Symbol2D || c.op == Op::Barcode;
      const size_t holdLimit = pictureOp ? kPictureHoldLimit : kHoldLimit;
      // want is the exact length when known, else the hold limit. Raising holdFor raises the cap
      // below, and a network thread paused for a full buffer is woken to read on.
      if (pictureOp && c.length <= kPictureHoldLimit) {
        const size_t want = c.length ? c.length : kPictureHoldLimit;
        if (want > opt.inputBufferBytes && holdFor != want) {
          holdFor = want;
          if (readPausedForBuffer) Wake();
        }
      }
      // Example: a 100000-byte non-picture command whose header is in: every pending byte is
      // consumed now and skipRemaining = 100000 - pending.
      if (c.length > holdLimit && c.headerLength > 0 && pending >= c.headerLength) {
        // A long command (an image) passes through as it arrives.
        bool discard = inFlag[inPos] || !ReadyLocked();
        std::vector<uint8_t> header(inBuf.begin() + static_cast<long>(inPos),
                                    inBuf.begin() + static_cast<long>(inPos + pending));
        inPos += pending;
        skipRemaining = c.length - pending;
        skipDiscarding = discard;
        if (discard) {
          counters.bytesDiscarded += header.size();
        } else {
          currentJobHasContent = true;
          currentJob.bytes += header.size();
        }
        continue;
      }
      // The cap is at least 4096: with inputBufferBytes 1024 and no hold it is 4096.
      size_t cap = std::max<size_t>({opt.inputBufferBytes, 4096, holdFor});
      if (pending >= cap) {
        // Cannot complete within the buffer (a malformed command): pass one byte by.
        counters.unknownBytes += 1;
        ++inPos;
        continue;
      }
      size_t have = inBuf.size();
      // Waits for more input or for inPos to move (a real-time recovery may have cleared the
      // input).
      m_cv.wait(lk, [&] { return stopping || inBuf.size() != have || Pending() != pending; });
      continue;
    }
    // A complete command ends any hold; the cap falls back to the input buffer size.
    holdFor = 0;
    std::vector<uint8_t> bytes(inBuf.begin() + static_cast<long>(inPos),
                               inBuf.begin() + static_cast<long>(inPos + c.length));
    bool flagged = inFlag[inPos] != 0;
    inPos += c.length;
    // The consumed front is erased only past 64 KiB, so erasing costs little per command.
    if (inPos > 64 * 1024) {
      inBuf.erase(inBuf.begin(), inBuf.begin() + static_cast<long>(inPos));
      inFlag.erase(inFlag.begin(), inFlag.begin() + static_cast<long>(inPos));
      inPos = 0;
    }
    // Reading resumes once the pending input is under the buffer size.
    if (readPausedForBuffer && Pending() < opt.inputBufferBytes) Wake();
    // Real-time commands are never discarded; identification queries are exempt only under
    // answerQueriesWhileNotReady.
    bool exempt = c.realTimeForm || IsRealTime(c.op) ||
                  (opt.answerQueriesWhileNotReady && IsIdentificationQuery(c, bytes));
    bool discard = !exempt && (flagged || !ReadyLocked());
    // ESC = 20h: what follows is for the display on the display port.
    if (display && c.op == Op::SelectPeripheral && bytes.size() == 3 && bytes[2] == 0x20) {
      displayRouting = true;
      continue;
    }
    Execute(lk, c, bytes, discard);
  }
}

// ---------------------------------------------------------------------------------------------
// VirtualPrinter

VirtualPrinter::VirtualPrinter(Options options) : m_impl(std::make_shared<Impl>(std::move(options))) {
  m_impl->paper.SetUtf8(m_impl->opt.encoding == 1);
  // A display exists only when both sizes are positive, clamped to the display's maxima.
  if (m_impl->opt.displayRows > 0 && m_impl->opt.displayColumns > 0)
    m_impl->display = std::make_unique<krv::vdisplay::DisplayScreen>(
        std::min(m_impl->opt.displayRows, krv::vdisplay::kMaxRows),
        std::min(m_impl->opt.displayColumns, krv::vdisplay::kMaxColumns));
  // Start sets startMs again, so NowMs counts from the start.
  m_impl->startMs = SteadyMs();
}

VirtualPrinter::~VirtualPrinter() { Stop(); }

bool VirtualPrinter::Start() {
  Impl& d = *m_impl;
  {
    std::lock_guard<std::mutex> lk(d.m_mutex);
    // A second Start on a running printer does nothing and succeeds.
    if (d.running) return true;
    d.stopping = false;
  }
  std::string error;
  // In pty mode USB is started only after the pty started, because && stops at the first failure.
  if (!(d.opt.pty ? d.StartPty(error) && d.StartUsb(error) : d.StartNet(error))) {
    std::lock_guard<std::mutex> lk(d.m_mutex);
    d.lastError = error;
    return false;
  }
  {
    std::lock_guard<std::mutex> lk(d.m_mutex);
    d.running = true;
    d.startMs = SteadyMs();
  }
  // The threads capture the Impl by reference; Stop joins them before the Impl can go away.
  d.engineThread = std::thread([&d] { d.EngineLoop(); });
  d.netThread = std::thread([&d] { d.opt.pty ? d.PtyLoop() : d.NetLoop(); });
  return true;
}

void VirtualPrinter::Stop() {
  Impl& d = *m_impl;
  {
    std::lock_guard<std::mutex> lk(d.m_mutex);
    if (!d.running) return;
    // stopping is set and announced first so both loops leave; Wake unblocks the network thread's
    // wait; both threads are joined before their descriptors are closed.
    d.stopping = true;
    d.m_cv.notify_all();
  }
  d.Wake();
  if (d.netThread.joinable()) d.netThread.join();
  if (d.engineThread.joinable()) d.engineThread.join();
  if (d.opt.pty) {
    d.StopUsb();
    d.StopPty();
  } else {
    d.StopNet();
  }
  std::lock_guard<std::mutex> lk(d.m_mutex);
  d.running = false;
  d.connected = false;
}

bool VirtualPrinter::IsRunning() const {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  return m_impl->running;
}

uint16_t VirtualPrinter::Port() const {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  return m_impl->boundPort;
}

std::string VirtualPrinter::PtyPath() const {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  return m_impl->ptyPath;
}

std::string VirtualPrinter::LastError() const {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  return m_impl->lastError;
}

// ChangeState runs OnNotReadyLocked on a ready to not-ready change and then sends status when due.
void VirtualPrinter::SetCoverOpen(bool open) { m_impl->ChangeState([&] { m_impl->coverOpen = open; }); }
void VirtualPrinter::SetPaper(Paper paper) { m_impl->ChangeState([&] { m_impl->paperState = paper; }); }
void VirtualPrinter::SetOffline(bool offline) { m_impl->ChangeState([&] { m_impl->offline = offline; }); }
void VirtualPrinter::SetFault(Fault fault) { m_impl->ChangeState([&] { m_impl->fault = fault; }); }
void VirtualPrinter::SetDrawerOpen(bool open) {
  m_impl->ChangeState([&] {
    m_impl->drawerOpen = open;
    // Opening or closing the drawer by hand cancels a pending automatic close.
    m_impl->drawerCloseAtMs = 0;
  });
}
void VirtualPrinter::SetPresenterPaper(bool present) { m_impl->ChangeState([&] { m_impl->presenterPaper = present; }); }

bool VirtualPrinter::IsReady() const {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  return m_impl->ReadyLocked();
}

// These wait up to two seconds for the network thread to act on the request.
void VirtualPrinter::CloseConnection() { m_impl->PostNetRequest([&] { m_impl->reqClose = true; }); }
void VirtualPrinter::ResetConnection() { m_impl->PostNetRequest([&] { m_impl->reqReset = true; }); }
void VirtualPrinter::SetRefuseConnections(bool refuse) { m_impl->PostNetRequest([&] { m_impl->refuse = refuse; }); }
void VirtualPrinter::SetTurnAwayConnections(uint32_t count) {
  m_impl->PostNetRequest([&] { m_impl->turnAway = count; });
}
void VirtualPrinter::SetReading(bool reading) { m_impl->PostNetRequest([&] { m_impl->reading = reading; }); }

void VirtualPrinter::SetCompletionWithheld(bool withheld) {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  m_impl->completionWithheld = withheld;
}
void VirtualPrinter::SetCompletionDelayMs(uint32_t delayMs) {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  m_impl->completionDelayMs = delayMs;
}
void VirtualPrinter::SetVendorName(const std::string& text) {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  m_impl->opt.vendorName = text;
  // Setting a name also turns the vendor reply back on.
  m_impl->opt.vendorReply = true;
}
void VirtualPrinter::SetVendorReply(bool reply) {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  m_impl->opt.vendorReply = reply;
}
void VirtualPrinter::SetEncoding(int encoding) {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  m_impl->opt.encoding = encoding;
  // The paper decodes text as UTF-8 only for encoding 1.
  m_impl->paper.SetUtf8(encoding == 1);
}
void VirtualPrinter::SetAutoStatusAllowed(bool allowed) {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  m_impl->opt.autoStatusAllowed = allowed;
}
void VirtualPrinter::SetLineTimeMs(uint32_t ms) {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  m_impl->opt.lineTimeMs = ms;
}
void VirtualPrinter::SetQueryHook(QueryHook hook) {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  m_impl->hook = std::move(hook);
}

bool VirtualPrinter::SendTaken() {
  Impl& d = *m_impl;
  std::vector<uint8_t> report;
  {
    std::lock_guard<std::mutex> lk(d.m_mutex);
    // Nothing is sent without a presenter or without a registered ticket.
    if (!d.opt.presenter || d.takenTickets.empty()) return false;
    auto [pos, id] = d.takenTickets.front();
    d.takenTickets.pop_front();
    // The oldest registered ticket: 5F 54 4B, its position and id, the number still waiting, 00,
    // the next id, 00.
    report = {0x5F, 0x54, 0x4B, pos, id, static_cast<uint8_t>(d.takenTickets.size()), 0x00, d.nextTakenId, 0x00};
    d.presenterPaper = false;
  }
  // presenterPaper is already cleared, so the following status report can show the paper gone.
  bool sent = d.Send(report);
  d.MaybeSendStatus(false);
  return sent;
}

bool VirtualPrinter::SendTakenLost() {
  Impl& d = *m_impl;
  std::vector<uint8_t> report;
  {
    std::lock_guard<std::mutex> lk(d.m_mutex);
    if (!d.opt.presenter) return false;
    // Position and id FF FF with zero waiting; the queue is cleared even when the send fails.
    report = {0x5F, 0x54, 0x4B, 0xFF, 0xFF, 0x00, 0x00, d.nextTakenId, 0x00};
    d.takenTickets.clear();
  }
  return d.Send(report);
}

Counters VirtualPrinter::GetCounters() const {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  return m_impl->counters;
}

std::vector<Job> VirtualPrinter::Jobs() const {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  return m_impl->jobs;
}

std::vector<Received> VirtualPrinter::ReceivedChunks() const {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  return m_impl->record;
}

bool VirtualPrinter::IsConnected() const {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  return m_impl->connected;
}

bool VirtualPrinter::AutoStatusEnabled() const {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  return m_impl->asbEnabled;
}

bool VirtualPrinter::WaitUntil(const std::function<bool(const Counters&)>& pred, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lk(m_impl->m_mutex);
  // pred is evaluated under m_mutex after every notification; on timeout its last result is
  // returned.
  return m_impl->m_cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return pred(m_impl->counters); });
}

std::string VirtualPrinter::Listing() const {
  std::vector<Received> chunks;
  bool utf8, mobile;
  int paperWidth;
  uint64_t dropped;
  std::string drawer;
  {
    // Everything is copied under the lock and decoded without it, so a long listing does not hold
    // up the engine.
    std::lock_guard<std::mutex> lk(m_impl->m_mutex);
    chunks = m_impl->record;
    utf8 = m_impl->opt.encoding == 1;
    mobile = m_impl->opt.mobile;
    paperWidth = static_cast<int>(m_impl->opt.paperWidthDots);
    dropped = m_impl->recordDroppedBytes;
    drawer = m_impl->DrawerListingLocked();
  }
  std::ostringstream out;
  if (dropped) out << "# " << dropped << " earlier bytes are not kept (record limit)\n";
  size_t i = 0;
  while (i < chunks.size()) {
    uint32_t conn = chunks[i].connection;
    std::vector<uint8_t> stream, discarded;
    std::vector<uint64_t> times;
    // Consecutive chunks of one connection form one stream, decoded from scratch, so a command is
    // never joined across connections.
    for (; i < chunks.size() && chunks[i].connection == conn; ++i) {
      stream.insert(stream.end(), chunks[i].bytes.begin(), chunks[i].bytes.end());
      // Each byte gets its chunk's arrival time and discarded flag.
      times.insert(times.end(), chunks[i].bytes.size(), chunks[i].timeMs);
      discarded.insert(discarded.end(), chunks[i].bytes.size(), chunks[i].discarded ? 1 : 0);
    }
    out << "# connection " << conn << " (" << stream.size() << " bytes)\n";
    ListStream(out, stream, &times, &discarded, utf8, mobile, paperWidth);
  }
  out << drawer;
  return out.str();
}

bool VirtualPrinter::RenderPng(const std::string& path, std::string* error) const {
  std::vector<PaperItem> items;
  uint32_t width;
  {
    std::lock_guard<std::mutex> lk(m_impl->m_mutex);
    items = m_impl->paper.Items();
    width = m_impl->paper.WidthDots();
  }
  const char* dir = std::getenv("KRV_VPRINTER_FONT_DIR");
  // KRV_VPRINTER_FONT_DIR, when set and non-empty, replaces the built-in font directory.
  return RenderPaperPng(items, width, dir && *dir ? dir : KRV_VPRINTER_FONT_DIR, path, error);
}

bool VirtualPrinter::Impl::RouteToDisplayLocked() {
  static const uint8_t kBack[] = {0x1B, 0x3D, 0x30};  // ESC = 30h: back to the printer
  const uint8_t* begin = inBuf.data() + inPos;
  const uint8_t* end = inBuf.data() + inBuf.size();
  const uint8_t* mark = std::search(begin, end, std::begin(kBack), std::end(kBack));
  // Without the mark, the last two bytes may be its beginning: they wait for the next read.
  const size_t n = mark != end ? static_cast<size_t>(mark - begin)
                               : (Pending() > 2 ? Pending() - 2 : 0);
  if (n > 0) {
    display->Feed(begin, n, NowMs());
    // The stored copy stops growing at 4 MiB; the display itself is still fed.
    if (displayBytes.size() < (4u << 20)) displayBytes.insert(displayBytes.end(), begin, begin + n);
    currentJob.bytes += n;
    inPos += n;
  }
  if (mark != end) {
    // The mark itself is passed over and not fed to the display.
    inPos += sizeof(kBack);
    displayRouting = false;
    return true;
  }
  // False only when nothing moved, which makes EngineLoop wait for more input.
  return n > 0;
}

std::string VirtualPrinter::DisplayScreenText() const {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  return m_impl->display ? m_impl->display->ScreenText() : std::string();
}

std::string VirtualPrinter::DisplayStateText() const {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  return m_impl->display ? m_impl->display->StateText() : std::string();
}

std::vector<uint8_t> VirtualPrinter::DisplayBytes() const {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  return m_impl->displayBytes;
}

void VirtualPrinter::ClearRecord() {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  // Counters, NV keys, pending input and settings are kept; only the record, jobs, paper and
  // decoded pictures are cleared.
  m_impl->record.clear();
  m_impl->recordBytes = 0;
  m_impl->recordDroppedBytes = 0;
  m_impl->jobs.clear();
  m_impl->paper.Clear();
  m_impl->pictures.Clear();
}

std::vector<DecodedPicture> VirtualPrinter::Pictures() const {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  return m_impl->pictures.Pictures();
}

uint64_t VirtualPrinter::MalformedPictures() const {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  return m_impl->pictures.Malformed();
}

void VirtualPrinter::PreloadNvKey(uint8_t k1, uint8_t k2, int width, int height) {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  m_impl->nvKeys.insert({k1, k2});
  m_impl->pictures.PreloadNv(k1, k2, width, height);
}

void VirtualPrinter::RemoveNvKey(uint8_t k1, uint8_t k2) {
  std::lock_guard<std::mutex> lk(m_impl->m_mutex);
  m_impl->nvKeys.erase({k1, k2});
  m_impl->pictures.RemoveNv(k1, k2);
}

std::string ListCommands(const uint8_t* bytes, size_t length) {
  std::ostringstream out;
  std::vector<uint8_t> s(bytes, bytes + length);
  // UTF-8 on, no times or discard marks, and the default symbol settings: not mobile, 576 dots.
  ListStream(out, s, nullptr, nullptr, true);
  return out.str();
}

// ---------------------------------------------------------------------------------------------
// Scripting

// "card ...": the card reader's scripting; swipes go out chunk by chunk, outside the state
// lock, as one message: replies and status reports wait until the last chunk is out.
std::string VirtualPrinter::CardCommand(const std::string& args) {
  Impl& impl = *m_impl;
  std::vector<std::vector<uint8_t>> chunks;
  bool statusFirst = false;
  uint32_t pauseMs = 0;
  std::vector<uint8_t> status;
  std::string answer;
  {
    std::lock_guard<std::mutex> lk(impl.m_mutex);
    // Memory switches 7 and 8 configure the card reader's script as they do its answers.
    answer = impl.card.Script(args, impl.opt.memorySwitch[6], impl.opt.memorySwitch[7], chunks, statusFirst, pauseMs);
    if (statusFirst) status = impl.StatusReportLocked();
  }
  if (chunks.empty()) return answer;
  // m_messageMutex is held across every chunk and pause, so replies and status reports wait until
  // the last chunk is out.
  std::lock_guard<std::mutex> ml(impl.m_messageMutex);
  if (statusFirst && !impl.SendPart(status)) return "error: not connected";
  for (size_t i = 0; i < chunks.size(); ++i) {
    // A pause comes before every chunk except the first thing sent.
    if ((i > 0 || statusFirst) && pauseMs) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    if (!impl.SendPart(chunks[i])) return "error: not connected";
  }
  return answer;
}

std::string VirtualPrinter::ScriptHelp() {
  return "  cover open|close            open or close the cover\n"
         "  paper ok|near-end|empty     paper roll sensor\n"
         "  offline on|off              go off-line / on-line\n"
         "  error none|mechanical|cutter|unrecoverable|auto-recoverable\n"
         "  drawer open|close           open or close the drawer\n"
         "  drawer pin 0|1              connector pin the drawer hangs on (pulses to the other are ignored)\n"
         "  drawer level high|low       switch level reported while the drawer is open\n"
         "  drawer auto-close MS        a kicked drawer closes MS later (0: stays open)\n"
         "  presenter-paper on|off      paper waiting in the presenter\n"
         "  connection close|reset      close the client connection (FIN) or abort it (RST)\n"
         "  refuse on|off               stop / resume listening (connects are refused)\n"
         "  turn-away N                 accept and close at once the next N connections\n"
         "  reading on|off              stop / resume reading the connection\n"
         "  completion normal|withhold|delay MS   replies to the completion query\n"
         "  vendor TEXT|none|reply      vendor-name reply text, no reply, reply again\n"
         "  encoding 0|1|2|4            encoding reply (code page, UTF-8, UTF-16, UTF-32)\n"
         "  asb normal|never            automatic status reports allowed or never sent\n"
         "  line-time MS                time to print one line\n"
         "  taken | taken-lost          presenter: ticket taken / all tickets lost\n"
         "  status | counters | jobs    show state, counters, printed jobs\n"
         "  nv add K1 K2 [W H] | nv remove K1 K2 | nv list\n"
         "                              NV graphics keys (hex bytes) the printer holds\n"
         "  pictures                    decoded pictures (command, size, planes)\n"
         "  display [screen|state]      the display on the display port (--display RxC)\n"
         "  listing                     the received bytes as a command listing\n"
         "  clear                       forget the record, jobs and paper\n"
         "  power off|on                (pty) switch the printer off / on: lines and status off\n"
         "  xoff | xon                  (pty) send XOFF / XON now\n"
         "  serial settings             (pty) the line settings the service made\n"
         "  usb unplug | usb plug       (usb) pull the cable (hang-up, node gone) / plug it in\n"
         "                              again (a new pty, the next free lp node)\n" +
         std::string(QueryScriptHelp()) + CardReader::Help();
}

namespace {
// "nv add K1 K2 [W H]", "nv remove K1 K2": keys as two hex bytes.
std::string ScriptNv(VirtualPrinter& printer, const std::string& arg) {
  // Example: "add 20 41 16 8" preloads key 20 41 as 16 x 8; without W H the size stays 8 x 8.
  std::istringstream in(arg);
  std::string verb, a, b;
  in >> verb;
  in >> a >> b;
  char* e1 = nullptr;
  char* e2 = nullptr;
  // Both keys are hex; empty text, trailing junk or a value over FF is rejected.
  const unsigned long k1 = std::strtoul(a.c_str(), &e1, 16), k2 = std::strtoul(b.c_str(), &e2, 16);
  if (a.empty() || b.empty() || *e1 || *e2 || k1 > 255 || k2 > 255) return "error: bad argument \"" + arg + "\" for nv";
  if (verb == "add") {
    int w = 8, h = 8;
    in >> w >> h;
    printer.PreloadNvKey(static_cast<uint8_t>(k1), static_cast<uint8_t>(k2), w, h);
    return "ok";
  }
  if (verb == "remove") {
    printer.RemoveNvKey(static_cast<uint8_t>(k1), static_cast<uint8_t>(k2));
    return "ok";
  }
  return "error: bad argument \"" + arg + "\" for nv";
}
}  // namespace

std::string VirtualPrinter::Execute(const std::string& line) {
  // The first word is the command; the rest of the line, trimmed of trailing spaces and CR, is its
  // argument.
  std::istringstream in(line);
  std::string cmd, arg;
  in >> cmd;
  std::getline(in >> std::ws, arg);
  while (!arg.empty() && (arg.back() == '\r' || arg.back() == ' ')) arg.pop_back();
  // Accepts on, open or 1 as true and off, close, closed or 0 as false; anything else leaves v as
  // it was and fails.
  auto onOff = [&](bool& v) {
    if (arg == "on" || arg == "open" || arg == "1") return v = true, true;
    if (arg == "off" || arg == "close" || arg == "closed" || arg == "0") return v = false, true;
    return false;
  };
  bool flag = false;
  const std::string bad = "error: bad argument \"" + arg + "\" for " + cmd;
  // Empty lines and lines starting with # answer ok and do nothing.
  if (cmd.empty() || cmd[0] == '#') return "ok";
  if (cmd == "card") return CardCommand(arg);
  // The query group is tried first; it reports whether cmd was one of its own.
  if (std::string result; m_impl->ExecuteQueryScript(cmd, arg, result)) return result;
  // "nv list" is answered here; other nv arguments go to ScriptNv.
  if (cmd == "nv" && arg == "list") {
    std::lock_guard<std::mutex> lk(m_impl->m_mutex);
    std::ostringstream o;
    o << "ok";
    char buf[8];
    for (const auto& k : m_impl->nvKeys) {
      std::snprintf(buf, sizeof buf, " %02X%02X", k.first, k.second);
      o << buf;
    }
    return o.str();
  }
  if (cmd == "cover") {
    if (!onOff(flag)) return bad;
    SetCoverOpen(flag);
  } else if (cmd == "paper") {
    if (arg == "ok") SetPaper(Paper::Ok);
    else if (arg == "near-end") SetPaper(Paper::NearEnd);
    else if (arg == "empty" || arg == "out") SetPaper(Paper::Empty);
    else return bad;
  } else if (cmd == "offline") {
    if (!onOff(flag)) return bad;
    SetOffline(flag);
  } else if (cmd == "error") {
    if (arg == "none") SetFault(Fault::None);
    else if (arg == "mechanical") SetFault(Fault::Mechanical);
    else if (arg == "cutter") SetFault(Fault::AutoCutter);
    else if (arg == "unrecoverable") SetFault(Fault::Unrecoverable);
    else if (arg == "auto-recoverable") SetFault(Fault::AutoRecoverable);
    else return bad;
  } else if (cmd == "drawer") {
    return ExecuteDrawer(arg);
  } else if (cmd == "presenter-paper") {
    if (!onOff(flag)) return bad;
    SetPresenterPaper(flag);
  } else if (cmd == "connection") {
    if (arg == "close") CloseConnection();
    else if (arg == "reset") ResetConnection();
    else return bad;
  } else if (cmd == "refuse") {
    if (!onOff(flag)) return bad;
    SetRefuseConnections(flag);
  } else if (cmd == "turn-away") {
    char* end = nullptr;
    unsigned long n = std::strtoul(arg.c_str(), &end, 10);
    if (arg.empty() || *end) return bad;
    SetTurnAwayConnections(static_cast<uint32_t>(n));
  } else if (cmd == "reading") {
    if (!onOff(flag)) return bad;
    SetReading(flag);
  } else if (cmd == "completion") {
    if (arg == "normal") {
      SetCompletionWithheld(false);
      SetCompletionDelayMs(0);
    } else if (arg == "withhold") {
      SetCompletionWithheld(true);
    } else if (arg.rfind("delay ", 0) == 0) {
      char* end = nullptr;
      unsigned long ms = std::strtoul(arg.c_str() + 6, &end, 10);
      if (*end) return bad;
      SetCompletionWithheld(false);
      SetCompletionDelayMs(static_cast<uint32_t>(ms));
    } else {
      return bad;
    }
  } else if (cmd == "vendor") {
    if (arg == "none") SetVendorReply(false);
    else if (arg == "reply") SetVendorReply(true);
    else if (!arg.empty()) SetVendorName(arg);
    else return bad;
  } else if (cmd == "encoding") {
    if (arg != "0" && arg != "1" && arg != "2" && arg != "4") return bad;
    // The single digit's value: '4' gives encoding 4.
    SetEncoding(arg[0] - '0');
  } else if (cmd == "asb") {
    if (arg == "normal") SetAutoStatusAllowed(true);
    else if (arg == "never") SetAutoStatusAllowed(false);
    else return bad;
  } else if (cmd == "line-time") {
    char* end = nullptr;
    unsigned long ms = std::strtoul(arg.c_str(), &end, 10);
    if (arg.empty() || *end) return bad;
    SetLineTimeMs(static_cast<uint32_t>(ms));
  } else if (cmd == "taken") {
    if (!SendTaken()) return "error: no ticket to take (or not a presenter model, or not connected)";
  } else if (cmd == "taken-lost") {
    if (!SendTakenLost()) return "error: not a presenter model, or not connected";
  } else if (cmd == "status") {
    std::lock_guard<std::mutex> lk(m_impl->m_mutex);
    const Impl& d = *m_impl;
    std::ostringstream o;
    auto r = d.StatusReportLocked();
    o << "ok ready=" << d.ReadyLocked() << " cover=" << (d.coverOpen ? "open" : "closed")
      << " paper=" << (d.paperState == Paper::Ok ? "ok" : d.paperState == Paper::NearEnd ? "near-end" : "empty")
      << " offline=" << d.offline << " error=" << static_cast<int>(d.fault) << " drawer=" << (d.drawerOpen ? "open" : "closed")
      << " connected=" << d.connected << " asb=" << (d.asbEnabled ? "on" : "off") << " report=" << HexBytes(r.data(), r.size());
    return o.str();
  } else if (cmd == "display") {
    if (!m_impl->opt.displayRows) return "error: no display on the display port (--display RxC)";
    if (arg.empty() || arg == "screen") return "ok\n" + DisplayScreenText();
    if (arg == "state") return "ok\n" + DisplayStateText();
    return bad;
  } else if (cmd == "counters") {
    Counters c = GetCounters();
    std::ostringstream o;
    o << "ok connections=" << c.connections << " turned-away=" << c.connectionsTurnedAway << " received=" << c.bytesReceived
      << " discarded=" << c.bytesDiscarded << " text-bytes=" << c.textBytes << " text-lines=" << c.textLines
      << " feeds=" << c.feeds << " cuts=" << c.cuts << " jobs=" << c.jobs << " completion-queries=" << c.completionQueries
      << " completion-replies=" << c.completionReplies << " status-reports=" << c.statusReports
      << " real-time-replies=" << c.realTimeReplies << " query-replies=" << c.queryReplies
      << " drawer-kicks=" << c.drawerKicks << " nul=" << c.nulBytes << " unknown=" << c.unknownBytes;
    return o.str();
  } else if (cmd == "jobs") {
    std::ostringstream o;
    o << "ok\n";
    for (const Job& j : Jobs()) {
      o << "job " << j.index << (j.interrupted ? " interrupted" : " completed") << ", " << j.lines.size() << " lines, "
        << j.cuts << " cuts, " << j.bytes << " bytes\n";
      for (const auto& l : j.lines) o << "  | " << l << "\n";
    }
    return o.str();
  } else if (cmd == "nv") {
    return ScriptNv(*this, arg);
  } else if (cmd == "pictures") {
    std::ostringstream o;
    o << "ok malformed=" << MalformedPictures() << "\n";
    for (const DecodedPicture& p : Pictures()) o << p.command << " " << p.width << "x" << p.height << " planes " << p.planes << "\n";
    return o.str();
  } else if (cmd == "listing") {
    return "ok\n" + Listing();
  } else if (cmd == "clear") {
    ClearRecord();
  } else if (std::string answer; m_impl->ExecutePty(cmd, arg, answer)) {
    return answer;
  } else if (std::string answer; m_impl->ExecuteUsb(cmd, arg, answer)) {
    return answer;
  } else if (cmd == "help") {
    return "ok\n" + ScriptHelp();
  } else {
    return "error: unknown command \"" + cmd + "\" (try help)";
  }
  // The setters above end here with ok.
  return "ok";
}

}  // namespace krv::vprinter
