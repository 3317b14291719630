// The virtual printer, driven over real sockets on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tools/vprinter/CardReader.h"
#include "tools/vprinter/VirtualPrinter.h"

#ifdef KRV_TEST_HAVE_PNG
#include <png.h>
#endif

using namespace krv::vprinter;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds bytes from int literals, keeping each value's low 8 bits, so byte tables need no casts.
Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}
// Text bytes without a terminating NUL; replies that need one append it with B({0}).
Bytes S(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Takes the left operand by value, so concatenation never changes the caller's vector.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes kVendorQuery = B({0x1D, 0x49, 0x42});
// The printer answers this only after everything sent before it has been handled; Sync relies on
// that.
const Bytes kCompletionQuery = B({0x1D, 0x49, 0x01});
const Bytes kAsbOn = B({0x1D, 0x61, 0x0F});

// A plain TCP client of the printer.
class Client {
 public:
  // errno is saved right after connect, so ConnectErrno still gives the reason for a refusal after
  // later calls have changed errno.
  explicit Client(uint16_t port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    m_errno = errno;
  }
  ~Client() {
    if (m_fd >= 0) ::close(m_fd);
  }
  bool Connected() const { return m_connected; }
  int ConnectErrno() const { return m_errno; }
  int Fd() const { return m_fd; }

  // Loops over partial sends until every byte is written. A failed send ends the test with the
  // system's message.
  void Send(const Bytes& b) {
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n = ::send(m_fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      done += static_cast<size_t>(n);
    }
  }
  // Reads until n bytes arrived or timeoutMs passed.
  Bytes Read(size_t n, int timeoutMs = 2000) {
    Bytes out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < n) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) break;
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) break;
      uint8_t buf[256];
      ssize_t got = ::recv(m_fd, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) {
        m_lastRecv = got;
        m_lastErrno = errno;
        break;
      }
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  // Everything that arrives within ms.
  Bytes Drain(int ms) { return Read(1 << 20, ms); }
  ssize_t LastRecv() const { return m_lastRecv; }
  int LastErrno() const { return m_lastErrno; }

 private:
  int m_fd = -1;
  bool m_connected = false;
  int m_errno = 0;
  // Starts at 1, a value Read never stores, so it still reads 1 until an end of stream (0) or an
  // error (-1) is seen.
  ssize_t m_lastRecv = 1;
  int m_lastErrno = 0;
};

struct Printer {
  // A failed start is reported with EXPECT, so the test goes on and fails later at its own checks.
  explicit Printer(Options o = {}) : vp(o) { EXPECT_TRUE(vp.Start()) << vp.LastError(); }
  VirtualPrinter vp;
  // Waits until the printer has taken in at least n bytes in total.
  bool Received(uint64_t n) {
    // Counts bytes over all connections and gives up after 3 seconds.
    return vp.WaitUntil([&](const Counters& c) { return c.bytesReceived >= n; }, 3000);
  }
};

// Sends a completion query and waits for its answer: everything before it has been processed.
void Sync(Client& c, uint8_t completion = 0x20) {
  // 0x20 is the default completion byte. Tests that configure another one pass it in.
  c.Send(kCompletionQuery);
  EXPECT_EQ(c.Read(1), B({completion}));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct QueryCase {
  const char* name;
  std::function<void(Options&)> setup;
  Bytes request;
  Bytes reply;
};

// Each case starts a fresh printer with its own options, sends one request and expects exactly its
// reply bytes.
TEST(VirtualPrinterQueries, EachQueryIsAnsweredWithItsBytes) {
  const QueryCase cases[] = {
      {"vendor name", nullptr, kVendorQuery, S("_KORVANE") + B({0})},
      {"vendor name, other text", [](Options& o) { o.vendorName = "_OTHER"; }, kVendorQuery, S("_OTHER") + B({0})},
      {"vendor name, real-time form", nullptr, B({0x10, 0x1D, 0x49, 0x42}), S("_KORVANE") + B({0})},
      {"encoding UTF-8 then vendor", nullptr, B({0x1D, 0x49, 0xFA, 0x1D, 0x49, 0x42}), B({1}) + S("_KORVANE") + B({0})},
      {"encoding UTF-16", [](Options& o) { o.encoding = 2; }, B({0x1D, 0x49, 0xFA}), B({2})},
      {"encoding code page", [](Options& o) { o.encoding = 0; }, B({0x1D, 0x49, 0xFA}), B({0})},
      {"smart paper off", nullptr, B({0x1D, 0x49, 0x03}), S("a")},
      {"smart paper on", [](Options& o) { o.smartPaper = true; }, B({0x1D, 0x49, 0x03}), S("b")},
      {"memory switch 3, 20 bytes with the vendor reply", [](Options& o) { o.memorySwitch[2] = 0x08; },
       B({0x1D, 0x28, 0x45, 0x02, 0x00, 0x04, 0x03, 0x1D, 0x49, 0x42}), S("7!00001000") + B({0}) + S("_KORVANE") + B({0})},
      {"memory switch 3 clear", nullptr, B({0x1D, 0x28, 0x45, 0x02, 0x00, 0x04, 0x03}), S("7!00000000") + B({0})},
      {"black mark off", nullptr, B({0x08, 0x5E, 0x41, 0x44, 0x49, 0x50, 0x01}), B({0x37, 0x42, 0x00, 0x00})},
      {"black mark on", [](Options& o) { o.blackMark = true; }, B({0x08, 0x5E, 0x41, 0x44, 0x49, 0x50, 0x01}),
       B({0x37, 0x42, 0x08, 0x00})},
      {"type: no presenter", nullptr, B({0x1D, 0x49, 0x02}), B({0x02})},
      {"type: presenter", [](Options& o) { o.presenter = true; }, B({0x1D, 0x49, 0x02}), B({0x0A})},
      {"interface: not behind a hub", nullptr, B({0x1D, 0x49, 0x04}), B({0x5F, 'V', 'P', 'R', 0x00, 0x00})},
      {"completion", nullptr, kCompletionQuery, B({0x20})},
      {"completion, other model", nullptr, B({0x1D, 0x49, 0x43}), B({0x20})},
      {"completion byte 30", [](Options& o) { o.completionByte = 0x30; }, kCompletionQuery, B({0x30})},
      {"completion, real-time form", nullptr, B({0x10, 0x1D, 0x49, 0x01}), B({0x20})},
      {"statistics: cutter, head, vendor",
       [](Options& o) {
         // These base values come back as "_12" and "_345", each NUL-terminated, in the order of
         // the two statistics queries, followed by the vendor reply.
         o.statCutterBase = 12;
         o.statHeadBase = 345;
       },
       B({0x08, 0x0E, 0x53, 0x23, 0x1E, 0x01, 0x63, 0x08, 0x0E, 0x53, 0x23, 0x1E, 0x01, 0x68, 0x1D, 0x49, 0x42}),
       S("_12") + B({0}) + S("_345") + B({0}) + S("_KORVANE") + B({0})},
      {"NV key list, empty", nullptr, B({0x1D, 0x28, 0x4C, 0x04, 0x00, 0x30, 0x40, 0x4B, 0x43}), B({0x37, 0x72, 0x40, 0x00})},
      {"presenter status", nullptr, B({0x1D, 0x65, 0x06, 0x00}), B({0x00})},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Options o;
    // A null setup keeps the default options.
    if (tc.setup) tc.setup(o);
    Printer p(o);
    Client c(p.vp.Port());
    ASSERT_TRUE(c.Connected());
    c.Send(tc.request);
    EXPECT_EQ(c.Read(tc.reply.size()), tc.reply);
    // Each request gets only its own reply, with nothing more within 30 ms.
    EXPECT_TRUE(c.Drain(30).empty());  // nothing more
  }
}

TEST(VirtualPrinterQueries, NvKeyListNamesStoredGraphics) {
  Printer p;
  Client c(p.vp.Port());
  // GS 8 L in the maker's form: one colour, 8x1 dots, key 0x20 0x21, the length counting the
  // image data only, the plane led by its colour byte
  c.Send(B({0x1D, 0x38, 0x4C, 0x01, 0x00, 0x00, 0x00, 0x30, 0x43, 0x34, 0x20, 0x21, 0x01, 0x08, 0x00, 0x01, 0x00, 0x31,
            0xFF}));
  // The stored key 0x20 0x21 appears in the key list between the 0x37 0x72 0x40 header and the
  // closing 0x00. An empty list has the header and the 0x00 only, as in the query table.
  c.Send(B({0x1D, 0x28, 0x4C, 0x04, 0x00, 0x30, 0x40, 0x4B, 0x43}));
  EXPECT_EQ(c.Read(6), B({0x37, 0x72, 0x40, 0x20, 0x21, 0x00}));
  // No unknown bytes means the whole define command, image data included, was parsed as one
  // command.
  EXPECT_EQ(p.vp.GetCounters().unknownBytes, 0u);
}

TEST(VirtualPrinterQueries, VendorReplyCanBeChangedOrWithheldAtRunTime) {
  Printer p;
  Client c(p.vp.Port());
  EXPECT_EQ(p.vp.Execute("vendor _SOMEONE"), "ok");
  c.Send(kVendorQuery);
  EXPECT_EQ(c.Read(9), S("_SOMEONE") + B({0}));
  // "vendor none" withholds the reply; the query is still taken in.
  EXPECT_EQ(p.vp.Execute("vendor none"), "ok");
  c.Send(kVendorQuery);
  Sync(c);  // the completion reply is the only answer
  // "vendor reply" brings back the last name set, not the default.
  EXPECT_EQ(p.vp.Execute("vendor reply"), "ok");
  c.Send(kVendorQuery);
  EXPECT_EQ(c.Read(9), S("_SOMEONE") + B({0}));
}

struct RealTimeCase {
  const char* name;
  std::function<void(VirtualPrinter&)> state;
  Bytes replies;  // to 10 04 01..04
};

TEST(VirtualPrinterRealTime, StatusRequestsReportTheState) {
  const RealTimeCase cases[] = {
      {"ready", [](VirtualPrinter&) {}, B({0x12, 0x12, 0x12, 0x12})},
      {"off-line", [](VirtualPrinter& v) { v.SetOffline(true); }, B({0x1A, 0x12, 0x12, 0x12})},
      {"drawer open", [](VirtualPrinter& v) { v.SetDrawerOpen(true); }, B({0x16, 0x12, 0x12, 0x12})},
      {"cover open", [](VirtualPrinter& v) { v.SetCoverOpen(true); }, B({0x12, 0x16, 0x12, 0x12})},
      {"cutter error", [](VirtualPrinter& v) { v.SetFault(Fault::AutoCutter); }, B({0x12, 0x52, 0x1A, 0x12})},
      {"paper near end", [](VirtualPrinter& v) { v.SetPaper(Paper::NearEnd); }, B({0x12, 0x12, 0x12, 0x1E})},
      {"paper empty", [](VirtualPrinter& v) { v.SetPaper(Paper::Empty); }, B({0x12, 0x32, 0x12, 0x7E})},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Printer p;
    tc.state(p.vp);
    Client c(p.vp.Port());
    // Four real-time status requests, for 1 to 4, go in one write and get one byte each, in order.
    c.Send(B({0x10, 0x04, 0x01, 0x10, 0x04, 0x02, 0x10, 0x04, 0x03, 0x10, 0x04, 0x04}));
    EXPECT_EQ(c.Read(4), tc.replies);
  }
}

TEST(VirtualPrinterRealTime, AnsweredAtOnceWhilePrintingAndSplitAcrossWrites) {
  Options o;
  // Slow printing keeps the ten lines still printing when the real-time request is answered.
  o.lineTimeMs = 200;
  Printer p(o);
  Client c(p.vp.Port());
  Bytes lines;
  for (int i = 0; i < 10; ++i) lines = lines + S("line\n");
  c.Send(lines);
  // The DLE goes alone, and the rest is sent only after the printer has taken it in. The parser
  // must therefore hold the partial real-time prefix across reads.
  c.Send(B({0x10}));
  ASSERT_TRUE(p.Received(lines.size() + 1));
  c.Send(B({0x04, 0x01}));
  EXPECT_EQ(c.Read(1), B({0x12}));
  // Still printing: the real-time reply came before the lines were done.
  EXPECT_LT(p.vp.GetCounters().textLines, 10u);
}

// ---------------------------------------------------------------------------------------------

TEST(VirtualPrinterPrinting, CompletionIsAnsweredOnlyAfterEverythingBeforeIt) {
  Options o;
  o.lineTimeMs = 5;
  Printer p(o);
  Client c(p.vp.Port());
  Bytes job;
  for (int i = 0; i < 20; ++i) job = job + S("receipt line " + std::to_string(i) + "\n");
  // The lines, the cut and the query go in one write. The single reply arrives only after all 20
  // lines and the cut are counted.
  c.Send(job + B({0x1D, 0x56, 0x42, 0x00}) + kCompletionQuery);
  ASSERT_EQ(c.Read(1), B({0x20}));
  Counters k = p.vp.GetCounters();
  EXPECT_EQ(k.textLines, 20u);
  EXPECT_EQ(k.cuts, 1u);
  EXPECT_EQ(k.jobs, 1u);
  auto jobs = p.vp.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_FALSE(jobs[0].interrupted);
  EXPECT_EQ(jobs[0].lines.front(), "receipt line 0");
  EXPECT_EQ(jobs[0].lines.back(), "receipt line 19");
}

TEST(VirtualPrinterPrinting, AJobIsWhatLiesBetweenTwoCompletionQueries) {
  Printer p;
  Client c(p.vp.Port());
  c.Send(S("first\n") + S("second\n") + kCompletionQuery);
  EXPECT_EQ(c.Read(1), B({0x20}));
  c.Send(kCompletionQuery);  // a repeated query makes no empty job
  EXPECT_EQ(c.Read(1), B({0x20}));
  c.Send(S("third\n") + kCompletionQuery);
  EXPECT_EQ(c.Read(1), B({0x20}));
  auto jobs = p.vp.Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].lines, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(jobs[1].lines, (std::vector<std::string>{"third"}));
  // All three queries are counted even though only two of them closed a job.
  EXPECT_EQ(p.vp.GetCounters().completionQueries, 3u);
}

TEST(VirtualPrinterPrinting, DataIsDiscardedWhileTheCoverIsOpen) {
  Printer p;
  Client c(p.vp.Port());
  p.vp.SetCoverOpen(true);
  Bytes lost = S("lost line\n") + B({0x1D, 0x56, 0x42, 0x00}) + kCompletionQuery;
  c.Send(lost);
  // With no reply to wait on, the test waits until every byte has been taken in.
  ASSERT_TRUE(p.Received(lost.size()));
  c.Send(kVendorQuery);  // identification queries are still answered
  EXPECT_EQ(c.Read(9), S("_KORVANE") + B({0}));  // ... and the completion query was not
  EXPECT_EQ(p.vp.GetCounters().textLines, 0u);
  EXPECT_EQ(p.vp.GetCounters().cuts, 0u);
  // The discarded count covers every byte, the completion query included, which is why that query
  // got no reply.
  EXPECT_EQ(p.vp.GetCounters().bytesDiscarded, lost.size());

  p.vp.SetCoverOpen(false);
  c.Send(S("kept line\n"));
  Sync(c);
  EXPECT_EQ(p.vp.GetCounters().textLines, 1u);
  auto jobs = p.vp.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].lines, (std::vector<std::string>{"kept line"}));
}

TEST(VirtualPrinterPrinting, NotReadyStatesDiscardAndRealTimeStillAnswers) {
  const std::pair<const char*, std::function<void(VirtualPrinter&, bool)>> states[] = {
      {"paper empty", [](VirtualPrinter& v, bool on) { v.SetPaper(on ? Paper::Empty : Paper::Ok); }},
      {"off-line", [](VirtualPrinter& v, bool on) { v.SetOffline(on); }},
      {"unrecoverable error", [](VirtualPrinter& v, bool on) { v.SetFault(on ? Fault::Unrecoverable : Fault::None); }},
  };
  for (const auto& [name, set] : states) {
    SCOPED_TRACE(name);
    Options o;
    // With this off, the vendor query is discarded as well; only the real-time status request is
    // answered.
    o.answerQueriesWhileNotReady = false;
    Printer p(o);
    Client c(p.vp.Port());
    set(p.vp, true);
    c.Send(S("x\n") + kVendorQuery + B({0x10, 0x04, 0x01}));
    EXPECT_EQ(c.Read(1).size(), 1u);  // the real-time reply only
    EXPECT_TRUE(c.Drain(50).empty());
    set(p.vp, false);
    // The completion reply here is the only one, because the earlier data was dropped.
    Sync(c);
    EXPECT_EQ(p.vp.GetCounters().textLines, 0u);
  }
}

TEST(VirtualPrinterPrinting, CoverOpenedMidJobEndsItInterruptedAndDropsTheRest) {
  Options o;
  o.lineTimeMs = 20;
  Printer p(o);
  Client c(p.vp.Port());
  Bytes job;
  for (int i = 0; i < 50; ++i) job = job + S("line\n");
  c.Send(job + kCompletionQuery);
  // Waits until printing has started, so the cover opens in the middle of the job.
  ASSERT_TRUE(p.vp.WaitUntil([](const Counters& k) { return k.textLines >= 2; }, 3000));
  p.vp.SetCoverOpen(true);
  EXPECT_TRUE(c.Drain(100).empty());  // the completion query went with the rest
  p.vp.SetCoverOpen(false);
  Sync(c);
  auto jobs = p.vp.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(jobs[0].interrupted);
  EXPECT_LT(jobs[0].lines.size(), 50u);
  // The interrupted job is listed by Jobs() but not counted as a finished job.
  EXPECT_EQ(p.vp.GetCounters().jobs, 0u);
  EXPECT_GT(p.vp.GetCounters().bytesDiscarded, 0u);
}

TEST(VirtualPrinterPrinting, LongImagesStreamThroughAndNulProbesAreIgnored) {
  Printer p;
  Client c(p.vp.Port());
  // GS v 0: 100 bytes x 100 rows, larger than the printer holds at once
  Bytes raster = B({0x1D, 0x76, 0x30, 0x00, 100, 0, 100, 0});
  // Appends the 10000 image bytes, all 0xAA, so none of them is a NUL.
  raster.resize(raster.size() + 100 * 100, 0xAA);
  c.Send(B({0, 0, 0}) + raster + S("after image\n") + B({0}));
  Sync(c);
  Counters k = p.vp.GetCounters();
  EXPECT_EQ(k.textLines, 1u);
  // Four NULs are counted: three before the image and one after the text.
  EXPECT_EQ(k.nulBytes, 4u);
  EXPECT_EQ(k.unknownBytes, 0u);
  // The image adds no text line to the job.
  EXPECT_EQ(p.vp.Jobs().at(0).lines, (std::vector<std::string>{"after image"}));
}

// ---------------------------------------------------------------------------------------------

namespace {
// A report passes only if it is exactly four bytes long and each byte is one of the values listed
// for its position.
bool Accepted(const Bytes& r) {
  static const std::vector<int> b1 = {0x10, 0x14, 0x18, 0x1C, 0x30, 0x34, 0x38, 0x3C, 0x54, 0x58, 0x5C};
  static const std::vector<int> b2 = {0x00, 0x01, 0x02, 0x04, 0x08, 0x20, 0x40, 0x60};
  static const std::vector<int> b3 = {0x00, 0x03, 0x0C, 0x0F, 0x80};
  static const std::vector<int> b4 = {0x00, 0x0F, 0x4F};
  auto in = [](const std::vector<int>& set, uint8_t v) { return std::find(set.begin(), set.end(), v) != set.end(); };
  return r.size() == 4 && in(b1, r[0]) && in(b2, r[1]) && in(b3, r[2]) && in(b4, r[3]);
}
}  // namespace

TEST(VirtualPrinterStatus, ReportsOnlyWhenEnabledAndOnEveryChange) {
  Printer p;
  Client c(p.vp.Port());
  p.vp.SetCoverOpen(true);
  p.vp.SetCoverOpen(false);
  // Changes made before reports are enabled send nothing, not even later.
  EXPECT_TRUE(c.Drain(100).empty());  // not enabled yet

  c.Send(kAsbOn);
  EXPECT_EQ(c.Read(4), B({0x10, 0x00, 0x00, 0x0F}));  // the first report at once
  p.vp.SetCoverOpen(true);
  EXPECT_EQ(c.Read(4), B({0x30, 0x00, 0x00, 0x0F}));
  p.vp.SetCoverOpen(true);  // no change, no report
  p.vp.SetPaper(Paper::NearEnd);
  EXPECT_EQ(c.Read(4), B({0x30, 0x00, 0x03, 0x0F}));
  p.vp.SetCoverOpen(false);
  p.vp.SetPaper(Paper::Ok);
  // Two changes in a row give two reports, each with the state after its own change. The first
  // still shows 0x03 from the near-end paper, with the cover closed.
  EXPECT_EQ(c.Read(8), B({0x10, 0x00, 0x03, 0x0F, 0x10, 0x00, 0x00, 0x0F}));

  // A mask of 0 turns the reports off. Sync makes sure that command is handled before the state
  // changes below.
  c.Send(B({0x1D, 0x61, 0x00}));
  Sync(c);
  p.vp.SetOffline(true);
  EXPECT_TRUE(c.Drain(100).empty());  // switched off again
}

TEST(VirtualPrinterStatus, TheEnableMaskSelectsWhichChangesAreReported) {
  Printer p;
  Client c(p.vp.Port());
  c.Send(B({0x1D, 0x61, 0x02}));  // on-line state only
  EXPECT_EQ(c.Read(4), B({0x10, 0x00, 0x00, 0x0F}));
  p.vp.SetPaper(Paper::NearEnd);
  // Paper changes are outside mask 0x02 and send nothing.
  EXPECT_TRUE(c.Drain(100).empty());
  p.vp.SetCoverOpen(true);
  // The report set off by the cover still shows the near-end paper, so each report carries the
  // full current state.
  EXPECT_EQ(c.Read(4), B({0x30, 0x00, 0x03, 0x0F}));
}

TEST(VirtualPrinterStatus, NeverSendsWhenScriptedSo) {
  Options o;
  // Even with reports enabled by the host, none is ever sent and the counter stays at zero.
  o.autoStatusAllowed = false;
  Printer p(o);
  Client c(p.vp.Port());
  c.Send(kAsbOn);
  p.vp.SetDrawerOpen(true);
  p.vp.SetPaper(Paper::NearEnd);
  Sync(c);
  EXPECT_TRUE(c.Drain(50).empty());
  EXPECT_EQ(p.vp.GetCounters().statusReports, 0u);
}

TEST(VirtualPrinterStatus, EveryReportUsesOnlyAcceptedByteValues) {
  Options o;
  o.presenter = true;
  Printer p(o);
  Client c(p.vp.Port());
  // Mask 0xFF enables a report for every kind of change.
  c.Send(B({0x1D, 0x61, 0xFF}));
  Bytes all = c.Read(4);
  const Paper papers[] = {Paper::Ok, Paper::NearEnd, Paper::Empty};
  const Fault faults[] = {Fault::None, Fault::Mechanical, Fault::AutoCutter, Fault::Unrecoverable, Fault::AutoRecoverable};
  // Steps through 16 x 3 x 5 = 240 combinations. Only calls that change the state produce reports,
  // so their number is read from the counter afterwards.
  for (int bits = 0; bits < 16; ++bits)
    for (Paper paper : papers)
      for (Fault fault : faults) {
        p.vp.SetCoverOpen(bits & 1);
        p.vp.SetOffline(bits & 2);
        p.vp.SetDrawerOpen(bits & 4);
        p.vp.SetPresenterPaper(bits & 8);
        p.vp.SetPaper(paper);
        p.vp.SetFault(fault);
      }
  uint64_t reports = p.vp.GetCounters().statusReports;
  // The first report is already read, so reports - 1 more are due, four bytes each.
  Bytes rest = c.Read(static_cast<size_t>(reports - 1) * 4, 3000);
  all = all + rest;
  // Every counted report must have arrived before the byte values are checked.
  ASSERT_EQ(all.size(), reports * 4);
  for (size_t i = 0; i < all.size(); i += 4) {
    Bytes r(all.begin() + static_cast<long>(i), all.begin() + static_cast<long>(i + 4));
    EXPECT_TRUE(Accepted(r)) << std::hex << int(r[0]) << " " << int(r[1]) << " " << int(r[2]) << " " << int(r[3]);
  }
}

TEST(VirtualPrinterStatus, DrawerKickOpensTheDrawerAndReportsIt) {
  Options o;
  // A 50 ms auto-close lets the drawer close by itself well within Read's timeout.
  o.drawerAutoCloseMs = 50;
  Printer p(o);
  Client c(p.vp.Port());
  c.Send(kAsbOn);
  EXPECT_EQ(c.Read(4), B({0x10, 0x00, 0x00, 0x0F}));
  c.Send(B({0x1B, 0x70, 0x00, 0x32, 0x64}));
  EXPECT_EQ(c.Read(4), B({0x14, 0x00, 0x00, 0x0F}));
  EXPECT_EQ(c.Read(4), B({0x10, 0x00, 0x00, 0x0F}));  // closed by itself
  c.Send(B({0x10, 0x14, 0x01, 0x00, 0x01}));          // real-time pulse
  EXPECT_EQ(c.Read(4), B({0x14, 0x00, 0x00, 0x0F}));
  // Both the ESC p pulse and the real-time DLE DC4 pulse are counted as kicks.
  EXPECT_EQ(p.vp.GetCounters().drawerKicks, 2u);
}

// ---------------------------------------------------------------------------------------------

TEST(VirtualPrinterFaults, RefusedConnectionsAndTurnedAwayConnections) {
  Printer p;
  uint16_t port = p.vp.Port();
  EXPECT_EQ(p.vp.Execute("refuse on"), "ok");
  {
    Client c(port);
    EXPECT_FALSE(c.Connected());
    // Refusing makes connect fail with ECONNREFUSED rather than be accepted and closed.
    EXPECT_EQ(c.ConnectErrno(), ECONNREFUSED);
  }
  EXPECT_EQ(p.vp.Execute("refuse off"), "ok");
  // "turn-away 1" closes only the next connection at once; the one after it is served.
  EXPECT_EQ(p.vp.Execute("turn-away 1"), "ok");
  {
    Client c(port);
    ASSERT_TRUE(c.Connected());
    EXPECT_TRUE(c.Read(1).empty());
    EXPECT_EQ(c.LastRecv(), 0);  // FIN at once
  }
  Client c(port);
  ASSERT_TRUE(c.Connected());
  c.Send(kVendorQuery);
  EXPECT_EQ(c.Read(9), S("_KORVANE") + B({0}));
  Client second(port);  // busy with the first client
  EXPECT_TRUE(second.Read(1).empty());
  EXPECT_EQ(second.LastRecv(), 0);
  // Two connections were turned away: the scripted one and the one arriving while the printer was
  // busy.
  EXPECT_EQ(p.vp.GetCounters().connectionsTurnedAway, 2u);
}

TEST(VirtualPrinterFaults, CloseAndResetTheConnection) {
  Printer p;
  {
    Client c(p.vp.Port());
    // Waits until the connection is accepted, so the close command acts on this client.
    ASSERT_TRUE(p.vp.WaitUntil([](const Counters& k) { return k.connections == 1; }, 2000));
    EXPECT_EQ(p.vp.Execute("connection close"), "ok");
    EXPECT_TRUE(c.Read(1).empty());
    EXPECT_EQ(c.LastRecv(), 0);
  }
  {
    Client c(p.vp.Port());
    ASSERT_TRUE(p.vp.WaitUntil([](const Counters& k) { return k.connections == 2; }, 2000));
    EXPECT_EQ(p.vp.Execute("connection reset"), "ok");
    EXPECT_TRUE(c.Read(1).empty());
    // A reset shows as recv returning -1 with ECONNRESET, while an orderly close returns 0.
    EXPECT_EQ(c.LastRecv(), -1);
    EXPECT_EQ(c.LastErrno(), ECONNRESET);
  }
  Client c(p.vp.Port());  // a new connection is served again
  c.Send(kVendorQuery);
  EXPECT_EQ(c.Read(9), S("_KORVANE") + B({0}));
}

TEST(VirtualPrinterFaults, APrinterThatStopsReadingBlocksThePeer) {
  Options o;
  // A small receive buffer, with the 4096-byte send buffer set below, lets the socket buffers fill
  // after a few KiB. A non-blocking send then reports EAGAIN.
  o.receiveBufferBytes = 4096;
  Printer p(o);
  Client c(p.vp.Port());
  ASSERT_TRUE(p.vp.WaitUntil([](const Counters& k) { return k.connections == 1; }, 2000));
  EXPECT_EQ(p.vp.Execute("reading off"), "ok");
  int sndbuf = 4096;
  ::setsockopt(c.Fd(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  ::fcntl(c.Fd(), F_SETFL, ::fcntl(c.Fd(), F_GETFL) | O_NONBLOCK);
  Bytes chunk(1024, 'x');
  size_t sent = 0;
  bool blocked = false;
  // At most 4096 sends of 1 KiB each, so the test ends even if sending never blocks.
  for (int i = 0; i < 4096 && !blocked; ++i) {
    ssize_t n = ::send(c.Fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) blocked = true;
    else if (n > 0) sent += static_cast<size_t>(n);
  }
  EXPECT_TRUE(blocked);
  EXPECT_EQ(p.vp.GetCounters().bytesReceived, 0u);
  EXPECT_EQ(p.vp.Execute("reading on"), "ok");
  // Every byte the kernel accepted arrives once reading is back on.
  EXPECT_TRUE(p.Received(sent));
}

TEST(VirtualPrinterFaults, WithheldAndDelayedCompletionReplies) {
  Printer p;
  Client c(p.vp.Port());
  EXPECT_EQ(p.vp.Execute("completion withhold"), "ok");
  c.Send(S("a\n") + kCompletionQuery);
  // Waits until the query is counted, since no reply is coming to wait on.
  ASSERT_TRUE(p.vp.WaitUntil([](const Counters& k) { return k.completionQueries == 1; }, 2000));
  EXPECT_TRUE(c.Drain(100).empty());
  EXPECT_EQ(p.vp.GetCounters().jobs, 1u);  // printed all the same
  // The delayed reply comes 50 ms late, well within Read's 2 seconds.
  EXPECT_EQ(p.vp.Execute("completion delay 50"), "ok");
  c.Send(kCompletionQuery);
  EXPECT_EQ(c.Read(1), B({0x20}));
  EXPECT_EQ(p.vp.Execute("completion normal"), "ok");
  Sync(c);
  // Two replies were sent, the delayed one and Sync's; the withheld query is not counted.
  EXPECT_EQ(p.vp.GetCounters().completionReplies, 2u);
}

TEST(VirtualPrinterFaults, PresenterTakenReports) {
  Options o;
  o.presenter = true;
  Printer p(o);
  Client c(p.vp.Port());
  // With nothing registered, there is no taken report to send.
  EXPECT_FALSE(p.vp.SendTaken());  // nothing registered
  c.Send(B({0x08, 0x1C, 'T', 'A', 'K', 'E', 'N', 0x01, 0x05}) + S("ticket\n") + B({0x1D, 0x65, 0x03, 0x00}));
  Sync(c);
  EXPECT_EQ(p.vp.Execute("taken"), "ok");
  // The report repeats the registered bytes 0x01 0x05. The lost variant below carries 0xFF 0xFF in
  // their place.
  EXPECT_EQ(c.Read(9), B({0x5F, 0x54, 0x4B, 0x01, 0x05, 0x00, 0x00, 0x06, 0x00}));
  EXPECT_EQ(p.vp.Execute("taken-lost"), "ok");
  EXPECT_EQ(c.Read(9), B({0x5F, 0x54, 0x4B, 0xFF, 0xFF, 0x00, 0x00, 0x06, 0x00}));
}

TEST(VirtualPrinterScript, BadCommandsAreRefusedWithAReason) {
  VirtualPrinter vp;
  for (const char* line : {"cover ajar", "paper maybe", "frobnicate", "encoding 3", "turn-away x", "completion soon"})
    EXPECT_EQ(vp.Execute(line).rfind("error:", 0), 0u) << line;
  EXPECT_EQ(vp.Execute("cover open"), "ok");
  // A scripted open cover is enough to make the printer not ready, even though it was never
  // started.
  EXPECT_FALSE(vp.IsReady());
}

// ---------------------------------------------------------------------------------------------

TEST(VirtualPrinterListing, NamesCommandsParametersAndText) {
  // The stream ends with GS ! missing its parameter, so the last entry is marked incomplete.
  Bytes stream = B({0x1B, 0x40, 0x1B, 0x61, 0x01}) + S("Hi \"you\"") + B({0x0A, 0x1D, 0x56, 0x42, 0x00, 0x00, 0x00}) +
                 B({0x1D, 0x49, 0x01, 0x1D, 0x21});
  std::string listing = ListCommands(stream.data(), stream.size());
  // The hex of each command is padded to a fixed column. Text is quoted with its inner quotes
  // escaped, and the two NULs collapse into one entry.
  const char* expected[] = {
      "1B 40                                             ESC @  initialize printer\n",
      "1B 61 01                                          ESC a 1  select justification: centre\n",
      "TEXT \"Hi \\\"you\\\"\"\n",
      "0A                                                LF  print and line feed\n",
      "1D 56 42 00                                       GS V 66 0  feed and partial cut\n",
      "00 00                                             NUL x2  ignored (liveness probe or padding)\n",
      "1D 49 01                                          GS I 1  transmit printer ID: model ID (completion query)\n",
      "1D 21                                             GS !  character size  [incomplete: 2 of 3 bytes]\n",
  };
  std::string all;
  for (const char* line : expected) all += line;
  EXPECT_EQ(listing, all);
}

TEST(VirtualPrinterListing, RecordsEveryByteWithTimesAndMarksDiscardedData) {
  Printer p;
  Client c(p.vp.Port());
  c.Send(S("ok\n"));
  Sync(c);
  p.vp.SetCoverOpen(true);
  c.Send(S("gone\n"));
  // 3 bytes of "ok\n", 3 of the completion query and 5 of "gone\n" make the 11 in the header.
  ASSERT_TRUE(p.Received(3 + 3 + 5));
  std::string listing = p.vp.Listing();
  EXPECT_NE(listing.find("# connection 1 (11 bytes)"), std::string::npos) << listing;
  EXPECT_NE(listing.find("TEXT \"ok\"\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("TEXT \"gone\"  [discarded: printer not ready]"), std::string::npos) << listing;
  size_t total = 0;
  for (const auto& r : p.vp.ReceivedChunks()) total += r.bytes.size();
  // The received record keeps every byte, the discarded ones too.
  EXPECT_EQ(total, 11u);
}

TEST(VirtualPrinterListing, TheRecordKeepsTheNewestBytesWithinItsLimit) {
  Options o;
  o.recordLimitBytes = 1000;
  Printer p(o);
  Client c(p.vp.Port());
  // Each line is 23 bytes, so 60 lines make 1380, more than the 1000-byte limit, and the oldest
  // lines must be dropped.
  for (int i = 0; i < 60; ++i) {
    c.Send(S("line " + std::to_string(100 + i) + " of a long run\n"));
    // Waits for each line to print before sending the next.
    ASSERT_TRUE(p.vp.WaitUntil([&](const Counters& k) { return k.textLines >= static_cast<uint64_t>(i + 1); }, 2000));
  }
  size_t kept = 0;
  for (const auto& r : p.vp.ReceivedChunks()) kept += r.bytes.size();
  EXPECT_LE(kept, 1000u);
  std::string listing = p.vp.Listing();
  // Even after trimming, the listing still opens with a "# " header line.
  EXPECT_EQ(listing.rfind("# ", 0), 0u);
  EXPECT_NE(listing.find("earlier bytes are not kept"), std::string::npos);
  EXPECT_NE(listing.find("line 159 of a long run"), std::string::npos);
  EXPECT_EQ(listing.find("line 100 of a long run"), std::string::npos);
}

TEST(VirtualPrinterListing, ArbitraryBytesAreListedAndConsumedSafely) {
  uint32_t seed = 12345;
  // A fixed seed gives the same bytes on every run. Each call advances the state and returns its
  // bits 16 to 23.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, static_cast<uint8_t>(seed >> 16); };
  Printer p;
  Client c(p.vp.Port());
  Bytes all;
  for (int round = 0; round < 50; ++round) {
    // Chunk sizes run from 1 to 1 + 255 x 8 = 2041 bytes.
    Bytes chunk(1 + next() * 8);
    // Every third byte a command lead byte, so that commands and their parameters get exercised.
    static const uint8_t kLeads[] = {0x00, 0x08, 0x0A, 0x10, 0x1B, 0x1C, 0x1D, 0x1F};
    // About one byte in three is drawn from the lead bytes, and the rest are random.
    for (auto& b : chunk) b = next() % 3 == 0 ? kLeads[next() % 8] : next();
    all = all + chunk;
    c.Send(chunk);
  }
  EXPECT_TRUE(p.Received(all.size()));
  std::string listing = ListCommands(all.data(), all.size());
  EXPECT_FALSE(listing.empty());
  p.vp.Stop();
  // The listing is still available after the printer has stopped.
  EXPECT_FALSE(p.vp.Listing().empty());
}

// ---------------------------------------------------------------------------------------------

#ifdef KRV_TEST_HAVE_PNG
TEST(VirtualPrinterPaper, ShortReceiptBecomesAPngOfThePaperWidth) {
  Options o;
  o.paperWidthDots = 512;
  Printer p(o);
  Client c(p.vp.Port());
  c.Send(B({0x1B, 0x40, 0x1B, 0x61, 0x01, 0x1D, 0x21, 0x11}) + S("SHOP") + B({0x0A, 0x1D, 0x21, 0x00, 0x1B, 0x61, 0x00}) +
         S("Tea        2.00\n") + B({0x1B, 0x45, 0x01}) + S("TOTAL      2.00\n") + B({0x1B, 0x45, 0x00}) +
         B({0x1D, 0x42, 0x01}) + S(" THANK YOU \n") + B({0x1D, 0x42, 0x00}) + B({0x1D, 0x6B, 0x49, 0x04}) + S("1234") +
         B({0x1D, 0x56, 0x42, 0x00}));
  Sync(c);
  auto dir = std::filesystem::temp_directory_path() / ("vprinter_png_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "paper.png").string();
  std::string error;
  // Renders everything printed so far into a PNG at path; on failure error gives the reason.
  ASSERT_TRUE(p.vp.RenderPng(path, &error)) << error;

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str()));
  // Reads the image back as 8-bit grey, so each pixel is one byte.
  image.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, px.data(), 0, nullptr));
  EXPECT_EQ(image.width, 512u);
  EXPECT_GT(image.height, 4u * 24u);
  size_t dark = 0;
  // Counts pixels darker than mid grey.
  for (uint8_t v : px) dark += v < 128;
  EXPECT_GT(dark, 500u);  // text was drawn
  std::filesystem::remove_all(dir);
}
#endif

// ---------------------------------------------------------------------------------------------

#ifdef KRV_VPRINTER_EXE
TEST(VirtualPrinterProgram, RunsAsAProcessAndIsScriptedThroughItsControlSocket) {
  auto dir = std::filesystem::temp_directory_path() / ("vprinter_exe_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string portFile = (dir / "ports").string();
  std::string listing = (dir / "listing.txt").string();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Port 0 for both sockets lets the program pick free ports, which it writes to the port file.
  if (pid == 0) {
    ::execl(KRV_VPRINTER_EXE, KRV_VPRINTER_EXE, "--port", "0", "--control", "0", "--port-file", portFile.c_str(),
            "--listing", listing.c_str(), "--quiet", "--vendor", "_KORVANE", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int printerPort = 0, controlPort = 0;
  // Polls up to 300 times 10 ms. A failed or partial read resets printerPort, so the loop keeps
  // going.
  for (int i = 0; i < 300 && printerPort == 0; ++i) {
    std::ifstream f(portFile);
    if (!(f >> printerPort >> controlPort)) printerPort = 0, std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(printerPort, 0);
  auto ctl = [&](const std::string& cmd) {
    // Runs the program's ctl mode through the shell. system returns nonzero when that command
    // fails, which is how "cover ajar" is shown to be refused.
    std::string line = std::string(KRV_VPRINTER_EXE) + " ctl " + std::to_string(controlPort) + " " + cmd + " > /dev/null";
    return std::system(line.c_str());
  };
  {
    Client c(static_cast<uint16_t>(printerPort));
    c.Send(kVendorQuery + kAsbOn);
    // 13 bytes: the 9 of the vendor reply, then the first 4-byte status report.
    EXPECT_EQ(c.Read(13), S("_KORVANE") + B({0, 0x10, 0x00, 0x00, 0x0F}));
    EXPECT_EQ(ctl("cover open"), 0);
    EXPECT_EQ(c.Read(4), B({0x30, 0x00, 0x00, 0x0F}));
    EXPECT_NE(ctl("cover ajar"), 0);
  }
  // "quit" must end the program with exit status 0.
  EXPECT_EQ(ctl("quit"), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream f(listing);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The listing file is written by the time the program exits and names the automatic status
  // command.
  EXPECT_NE(text.find("GS a 0x0F  automatic status back on"), std::string::npos) << text;
  std::filesystem::remove_all(dir);
}
#endif

// A swipe goes out as one message, even in chunks with pauses: a status report the printer
// sends meanwhile comes after it, never between its chunks (a reader's block cut by a report
// would be lost).
TEST(VirtualPrinterStatus, ReportsWaitForASwipeInProgress) {
  Options o;
  o.memorySwitch[6] = 0x70;  // all three tracks, plain format
  o.memorySwitch[7] = 0x00;
  Printer p(o);
  Client c(p.vp.Port());
  c.Send(kAsbOn);
  ASSERT_EQ(c.Read(4), B({0x10, 0x00, 0x00, 0x0F}));

  std::string tracks[3] = {"%B4111111111111111^DOE/J^2512?", ";4111111111111=2512?", ""};
  Bytes swipe;
  std::string error;
  // Builds the exact bytes the printer should send for these tracks, used as the expected stream.
  ASSERT_TRUE(krv::vprinter::CardReader().BuildSwipe(tracks, 0x70, 0x00, swipe, error)) << error;
  std::string answer;
  // Execute returns only when the whole swipe, sent in 6 chunks with 100 ms pauses, is out, so it
  // runs on its own thread.
  std::thread swiper([&] { answer = p.vp.Execute("card swipe " + tracks[0] + "|" + tracks[1] + " chunks=6 pause=100"); });
  // The first chunk is here: the swipe is in progress; enabling the reports again asks for a
  // report at once.
  Bytes got = c.Read(1, 10000);
  // Re-enabling asks for a report at once, while the swipe is still being sent.
  c.Send(kAsbOn);
  // The rest of the swipe plus exactly one 4-byte report.
  const Bytes rest = c.Read(swipe.size() - 1 + 4, 10000);
  swiper.join();
  EXPECT_EQ(answer, "ok");
  got.insert(got.end(), rest.begin(), rest.end());
  Bytes expected = swipe;
  expected.insert(expected.end(), {0x10, 0x00, 0x00, 0x0F});
  // The report must follow the complete swipe, byte for byte.
  EXPECT_EQ(got, expected);
}
