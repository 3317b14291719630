// The virtual customer display: decoding into the screen, split reads, the connection and the
// program's control socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools/vdisplay/DisplayScreen.h"
#include "tools/vdisplay/VirtualDisplay.h"

using krv::vdisplay::DisplayScreen;
using krv::vdisplay::VirtualDisplay;
using Bytes = std::vector<uint8_t>;

namespace {

// Named commands of the display language.
const Bytes kInit = {0x1B, 0x40};
const Bytes kOverwrite = {0x1F, 0x01};
const Bytes kScroll = {0x1F, 0x03};
const Bytes kClear = {0x0C};
// Column first, then row, both counted from 1: Cursor(3, 2) puts "AB" at row 2, columns 3 and 4,
// and the state then reports row,column as "cursor: 2,5".
Bytes Cursor(uint8_t x, uint8_t y) { return {0x1F, 0x24, x, y}; }
Bytes Select(uint8_t n) { return {0x1B, 0x3D, n}; }
Bytes Reverse(uint8_t n) { return {0x1F, 0x72, n}; }
Bytes Blink(uint8_t n) { return {0x1F, 0x45, n}; }
Bytes CursorShown(uint8_t n) { return {0x1F, 0x43, n}; }
Bytes Brightness(uint8_t n) { return {0x1F, 0x58, n}; }
Bytes Lamp(uint8_t s, uint8_t n) { return {0x1F, 0x23, s, n}; }
Bytes CodeTable(uint8_t n) { return {0x1B, 0x74, n}; }
Bytes Intl(uint8_t n) { return {0x1B, 0x52, n}; }
// The byte after the area number is 1 to define an area from x1,y1 to x2,y2; CancelWindow sends 0
// there and no coordinates.
Bytes Window(uint8_t n, uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2) { return {0x1B, 0x57, n, 1, x1, y1, x2, y2}; }
Bytes CancelWindow(uint8_t n) { return {0x1B, 0x57, n, 0}; }
// T turns text into bytes, R repeats one byte n times, and Cat joins the pieces in order.
Bytes T(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes R(uint8_t b, size_t n) { return Bytes(n, b); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ScreenText frames the screen with a border line above and below and a '|' at each end of a row;
// the first find skips the top border and substr drops both '|' characters, so each string holds
// exactly the row's cells.
std::vector<std::string> Rows(const DisplayScreen& s) {
  std::vector<std::string> rows;
  std::string text = s.ScreenText();
  size_t pos = text.find('\n') + 1;
  for (int r = 0; r < s.Rows(); ++r) {
    size_t nl = text.find('\n', pos);
    rows.push_back(text.substr(pos + 1, nl - pos - 2));
    pos = nl + 1;
  }
  return rows;
}

// One table row: the bytes fed, the expected screen rows, and lines that must each appear whole in
// StateText.
struct Case {
  const char* name;
  Bytes bytes;
  std::vector<std::string> rows;      // expected screen (2 x 20)
  std::vector<std::string> state;     // lines expected in the state text
};

// One blank row of the default 20-column screen.
const std::string k20(20, ' ');

// Worked traces: 41 characters fill row 1 with 'a' and row 2 with 'b', and the 41st wraps to row
// 1, column 1, leaving the cursor at 1,2. In the window case 40 'q' fill both rows, the clear
// blanks only columns 3-5, and "1234567" wraps inside that area: 123 on row 1, 456 on row 2, then
// 7 back at row 1, column 3, giving "qq723" and "qq456". In the bitmap case the data bytes FF 00
// 80 01 hold 8+0+1+1 = 10 set bits.
std::vector<Case> Cases() {
  return {
      {"text at the cursor", Cat({Cursor(3, 2), T("AB")}), {k20, "  AB" + std::string(16, ' ')}, {"cursor: 2,5 shown"}},
      {"overwrite wraps to the next row and from the last row to the top",
       Cat({T(std::string(20, 'a') + std::string(20, 'b') + "c")}),
       {"c" + std::string(19, 'a'), std::string(20, 'b')}, {"cursor: 1,2 shown", "mode: overwrite"}},
      {"scroll mode keeps the last column and scrolls the row",
       Cat({Cursor(19, 2), kScroll, T("XYZ")}), {k20, std::string(17, ' ') + "XYZ"}, {"mode: scroll", "cursor: 2,20 shown"}},
      {"start-up blanks of a 2 x 20 display do not wrap",
       Cat({kInit, Select(2), Cursor(1, 1), R(0x7F, 20), Cursor(1, 2), R(0x7F, 19), kScroll, R(0x7F, 1), kOverwrite,
            Cursor(1, 1)}),
       {std::string(20 * 4, '?'), std::string(20 * 4, '?')}, {"cursor: 1,1 shown", "mode: overwrite"}},
      {"CR LF BS and home", Cat({T("ABC"), {0x0D}, T("x"), {0x0A}, T("y"), {0x08, 0x08}, T("z"), {0x0B}, T("H")}),
       {"HBC" + std::string(17, ' '), "zy" + std::string(18, ' ')}, {"cursor: 1,2 shown"}},
      {"reverse cells", Cat({T("a"), Reverse(1), T("bc"), Reverse(0), T("d")}), {"abcd" + std::string(16, ' '), k20},
       {"reverse cells: 1,2-3", "reverse: off"}},
      {"clear inside a window area and cancel it",
       Cat({T(std::string(40, 'q')), Window(1, 3, 1, 5, 2), kClear, T("1234567"), CancelWindow(1)}),
       {"qq723" + std::string(15, 'q'), "qq456" + std::string(15, 'q')},
       {"window areas: none", "active window: 0"}},
      {"clear sequence of the service", Cat({T("hello"), Select(2), Window(1, 1, 1, 20, 2), Cursor(1, 1), kClear, CancelWindow(1)}),
       {k20, k20}, {"cursor: 1,1 shown"}},
      {"window area kept while active", Cat({Window(2, 1, 2, 20, 2)}), {k20, k20},
       {"window areas: 2=1,2-20,2", "active window: 2", "cursor: 2,1 shown"}},
      {"deselected display ignores all but the selection",
       Cat({Select(1), T("no"), Lamp(1, 1), Select(2), T("ok")}), {"ok" + std::string(18, ' '), k20},
       {"selected: yes", "lamps on: none"}},
      {"modes and attributes", Cat({Blink(25), CursorShown(0), Brightness(2), CodeTable(16), Intl(3)}), {k20, k20},
       {"blink: 25", "cursor: 1,1 hidden", "brightness: 2", "code table: 16", "international: 3"}},
      {"lamps on and off", Cat({Lamp(1, 1), Lamp(1, 20), Lamp(1, 7), Lamp(0, 7)}), {k20, k20}, {"lamps on: 1 20"}},
      {"initialize resets modes and glyphs but keeps lamps",
       Cat({Lamp(1, 2), T("zz"), Blink(3), kScroll, Window(1, 1, 1, 2, 1), {0x1B, 0x26, 0x01, 0x41, 0x41, 0x01, 0x7F}, kInit}),
       {k20, k20}, {"blink: 0", "mode: overwrite", "window areas: none", "glyphs: none", "lamps on: 2"}},
      {"glyph definition", Bytes{0x1B, 0x26, 0x01, 0x41, 0x41, 0x05, 0x1F, 0x24, 0x44, 0x24, 0x1F},
       {k20, k20}, {"glyphs: 65=1F 24 44 24 1F"}},
      {"glyph range", Bytes{0x1B, 0x26, 0x01, 0x30, 0x31, 0x02, 1, 2, 3, 4}, {k20, k20}, {"glyphs: 48=01 02 49=03 04"}},
      {"bitmap stored and shown", Bytes{0x1B, 0x49, 0x00, 0x05, 0x02, 0x02, 0xFF, 0x00, 0x80, 0x01, 0x1B, 0x49, 0x03, 0x10, 0x01, 0x05},
       {k20, k20}, {"bitmaps: 5=16x2", "dots set: 10"}},
      {"bitmap shown at the edge is clipped", Bytes{0x1B, 0x49, 0x00, 0x01, 0x01, 0x01, 0xFF, 0x1B, 0x49, 0x03, 116, 15, 1},
       {k20, k20}, {"dots set: 4"}},
      {"esc hash changes nothing", Bytes{0x1B, 0x23, 0x00, 0x05}, {k20, k20}, {"unknown bytes: 0"}},
      {"unknown and malformed commands change nothing",
       Cat({{0x1B, 0x99, 0x1F, 0x77, 0x01, 0x1B, 0x49, 0x07}, Cursor(21, 1), Cursor(0, 1), Brightness(5), Intl(16),
            Lamp(1, 21), Window(5, 1, 1, 2, 2), Window(1, 3, 1, 2, 1), {0x1B, 0x49, 0x03, 0, 0, 9}}),
       {k20, k20}, {"unknown bytes: 8", "cursor: 1,1 shown", "brightness: 4", "international: 0", "window areas: none"}},
  };
}

// ScreenText writes a 0x7F cell as the four characters \x7F, so twenty such cells make 80
// characters; a case row of 80 characters containing '?' is replaced by that text before
// comparing, and other rows pass unchanged.
std::string Normalise(std::vector<std::string> rows) {
  std::string out;
  for (auto& r : rows) {
    if (r.find('?') != std::string::npos && r.size() == 80) {  // 20 blanks shown as \x7F
      r.clear();
      for (int i = 0; i < 20; ++i) r += "\\x7F";
    }
    out += r + "\n";
  }
  return out;
}

std::string ScreenAndState(const DisplayScreen& s) { return s.ScreenText() + s.StateText(); }

}  // namespace

// Each case is fed in one call at time 0, and the decoded rows must match the normalised
// expectation exactly.
TEST(DisplayScreen, EachCommandGroupChangesTheScreenAsTheModelSays) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    DisplayScreen s;
    s.Feed(c.bytes.data(), c.bytes.size(), 0);
    std::vector<std::string> rows = Rows(s);
    std::string got;
    for (const auto& r : rows) got += r + "\n";
    EXPECT_EQ(got, Normalise(c.rows));
    std::string state = s.StateText();
    // Lines are matched with their newline, so "blink: 2" cannot match "blink: 25"; the pending
    // check below proves no command was left half decoded.
    for (const auto& line : c.state) EXPECT_NE(state.find(line + "\n"), std::string::npos) << line << "\n" << state;
    EXPECT_NE(state.find("pending bytes: 0\n"), std::string::npos);
  }
}

// Feeding every byte alone, and every two-piece split, must give the same screen and state as one
// feed; a 4-byte cursor command, for example, is cut at three places and must still move the
// cursor once.
TEST(DisplayScreen, CommandsSplitAcrossReadsDecodeAsInOnePiece) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    DisplayScreen whole;
    whole.Feed(c.bytes.data(), c.bytes.size(), 0);
    DisplayScreen single;
    for (uint8_t b : c.bytes) single.Feed(&b, 1, 0);
    EXPECT_EQ(ScreenAndState(single), ScreenAndState(whole));
    for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
      DisplayScreen split;
      split.Feed(c.bytes.data(), cut, 0);
      split.Feed(c.bytes.data() + cut, c.bytes.size() - cut, 1);
      // ASSERT ends the case at its first bad cut, so one decoding fault is not reported again for
      // every later cut.
      ASSERT_EQ(ScreenAndState(split), ScreenAndState(whole)) << "cut at " << cut;
    }
  }
}

TEST(DisplayScreen, ListsCommandsWithTimesAndMarksTruncatedOnes) {
  DisplayScreen s;
  Bytes first = Cat({kInit, T("Hi"), {0x1F}});
  Bytes second = {0x24, 0x02, 0x01, 0x1B, 0x49, 0x00, 0x01, 0x02, 0x02, 0xAA};
  // The third Feed argument is the time written in the listing. The lone 0x1F ending this read is
  // held until the next read completes the cursor command, which is listed at 9 ms; the bitmap
  // command still incomplete at the end is listed by EndOfStream at 12 ms as 7 truncated bytes.
  s.Feed(first.data(), first.size(), 5);
  s.Feed(second.data(), second.size(), 9);
  s.EndOfStream(12);
  std::string l = s.Listing();
  EXPECT_NE(l.find("       5 ms  initialize  [1B 40]\n"), std::string::npos) << l;
  EXPECT_NE(l.find("       5 ms  text \"Hi\"  [48 69]\n"), std::string::npos) << l;
  EXPECT_NE(l.find("       9 ms  cursor 2,1  [1F 24 02 01]\n"), std::string::npos) << l;
  EXPECT_NE(l.find("      12 ms  truncated 7 bytes  [1B 49 00 01 02 02 AA]\n"), std::string::npos) << l;
  EXPECT_EQ(s.CursorColumn(), 1);
}

TEST(DisplayScreen, DumpShowsBytesOutsidePrintableAsHex) {
  // A 1 x 4 screen; 0x7F, 0x5C and 0xE9 are written as \x escapes and only 'A' as itself.
  DisplayScreen s(1, 4);
  Bytes b = {0x7F, 0x5C, 0xE9, 0x41};
  s.Feed(b.data(), b.size(), 0);
  EXPECT_EQ(s.ScreenText(), "+----+\n|\\x7F\\x5C\\xE9A|\n+----+\n");
}

TEST(DisplayScreen, SizesAreBoundedAndLargeCommandsStayWithinThem) {
  // Arguments are rows, columns, dots across and dots down; each is clamped to its kMax limit.
  DisplayScreen big(1000, 1000, 100000, 100000);
  EXPECT_EQ(big.Rows(), krv::vdisplay::kMaxRows);
  EXPECT_EQ(big.Columns(), krv::vdisplay::kMaxColumns);
  EXPECT_EQ(big.DotsX(), krv::vdisplay::kMaxDotsX);
  EXPECT_EQ(big.DotsY(), krv::vdisplay::kMaxDotsY);
  // The largest bitmap (255 x 255 bytes) shown near the far corner, and the largest glyph range.
  DisplayScreen s(2, 20, 120, 16);
  Bytes bm = {0x1B, 0x49, 0x00, 0xFF, 0xFF, 0xFF};
  bm.resize(6 + 255 * 255, 0xFF);
  // The second show places the bitmap at 100,10; the checks below expect dot 119,15 lit and dot
  // 99,9 unlit, so the oversized bitmap is drawn only from that point to the edge of the 120 x 16
  // dot layer.
  Bytes show = {0x1B, 0x49, 0x03, 0xFF, 0xFF, 0xFF, 0x1B, 0x49, 0x03, 100, 10, 0xFF};
  Bytes glyphs = {0x1B, 0x26, 0x01, 0x00, 0xFF, 0xFF};  // width 255 is refused, its data are text
  s.Feed(bm.data(), bm.size(), 0);
  s.Feed(show.data(), show.size(), 0);
  s.Feed(glyphs.data(), glyphs.size(), 0);
  EXPECT_TRUE(s.Dot(119, 15));
  EXPECT_FALSE(s.Dot(99, 9));
  EXPECT_EQ(s.Commands().back().name, "bad-glyph");
}

// ---------------------------------------------------------------------------------------------

namespace {

// Connects to the port on the loopback address; returns -1 if the socket cannot be made or the
// connection fails.
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void SendBytes(int fd, const Bytes& b) {
  // MSG_NOSIGNAL makes a send to a peer that has gone return an error instead of raising SIGPIPE
  // and ending the test run; a short send fails the test.
  ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
}

// True when the peer closed or reset the connection within the time.
bool PeerGone(int fd, int timeoutMs) {
  // Polls every 10 ms without blocking: 0 means the peer closed, an error other than would-block
  // means a reset, and any byte that does arrive is dropped while the wait goes on.
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

TEST(VirtualDisplay, DecodesWhatArrivesOnItsPortInPieces) {
  VirtualDisplay d;
  ASSERT_TRUE(d.Start());
  int fd = Connect(d.Port());
  ASSERT_GE(fd, 0);
  Bytes b = Cat({kInit, Cursor(2, 2), T("Total"), Lamp(1, 4)});
  // Three-byte pieces a millisecond apart make commands straddle reads on the socket, as the split
  // tests do in memory.
  for (size_t i = 0; i < b.size(); i += 3) {
    SendBytes(fd, Bytes(b.begin() + static_cast<long>(i), b.begin() + static_cast<long>(std::min(i + 3, b.size()))));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Lamp 4 is the last command sent, so once it is on everything before it has been decoded.
  EXPECT_TRUE(d.WaitUntil([](const DisplayScreen& s) { return s.Lamp(4); }, 5000));
  // Cursor(2, 2) puts "Total" on row 2 from column 2, after one blank cell.
  EXPECT_NE(d.ScreenText().find("| Total              |"), std::string::npos) << d.ScreenText();
  EXPECT_EQ(d.BytesReceived(), b.size());
  // A second client is turned away while the first is served.
  int second = Connect(d.Port());
  ASSERT_GE(second, 0);
  // The connection itself succeeds; being turned away shows as the display closing or resetting
  // it.
  EXPECT_TRUE(PeerGone(second, 5000));
  ::close(second);
  ::close(fd);
  d.Stop();
}

TEST(VirtualDisplay, ConnectionFaultsAndPowerAreScriptable) {
  VirtualDisplay d;
  ASSERT_TRUE(d.Start());
  uint16_t port = d.Port();
  int fd = Connect(port);
  ASSERT_GE(fd, 0);
  // The display may not have taken the connection yet when Connect returns, so IsConnected is
  // polled for up to 5 s before faults are scripted.
  for (int i = 0; i < 500 && !d.IsConnected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(d.IsConnected());
  // close drops the current client but keeps accepting new ones, as the later Connect calls show.
  EXPECT_EQ(d.Execute("close"), "ok");
  EXPECT_TRUE(PeerGone(fd, 5000));
  ::close(fd);

  // refuse on makes new connections fail until refuse off.
  EXPECT_EQ(d.Execute("refuse on"), "ok");
  EXPECT_LT(Connect(port), 0);
  EXPECT_EQ(d.Execute("refuse off"), "ok");
  fd = Connect(port);
  ASSERT_GE(fd, 0);
  SendBytes(fd, T("before"));
  // 'e' is the last letter of "before", so the wait ends only once all six bytes are on the
  // screen.
  ASSERT_TRUE(d.WaitUntil([](const DisplayScreen& s) { return s.At(0, 5).ch == 'e'; }, 5000));

  // away drops the client, refuses new ones and blanks the screen, as the checks after it show.
  EXPECT_EQ(d.Execute("away"), "ok");
  EXPECT_TRUE(PeerGone(fd, 5000));
  ::close(fd);
  EXPECT_LT(Connect(port), 0);
  EXPECT_NE(d.StateText().find("connection: away\n"), std::string::npos);
  d.Inspect([](const DisplayScreen& s) { EXPECT_EQ(s.At(0, 0).ch, ' '); });  // switched off: blank
  EXPECT_EQ(d.Execute("back"), "ok");
  fd = Connect(port);
  ASSERT_GE(fd, 0);

  // With reading off, "late" stays unread and BytesReceived stays at the six bytes of "before";
  // read on lets it through.
  EXPECT_EQ(d.Execute("read off"), "ok");
  SendBytes(fd, T("late"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(d.BytesReceived(), 6u);
  EXPECT_EQ(d.Execute("read on"), "ok");
  // 'e' at index 3 of row 0 means "late" was written from the top-left cell of the screen blanked
  // by away.
  EXPECT_TRUE(d.WaitUntil([](const DisplayScreen& s) { return s.At(0, 3).ch == 'e'; }, 5000));
  // reset drops the connection like close, which PeerGone confirms.
  EXPECT_EQ(d.Execute("reset"), "ok");
  EXPECT_TRUE(PeerGone(fd, 5000));
  ::close(fd);
  // Each of these malformed or unknown commands answers with text starting "error:" rather than
  // "ok".
  EXPECT_EQ(d.Execute("refuse maybe").rfind("error:", 0), 0u);
  EXPECT_EQ(d.Execute("feed 1B 4").rfind("error:", 0), 0u);
  EXPECT_EQ(d.Execute("fly").rfind("error:", 0), 0u);
  d.Stop();
}

// The serial stand-in: the display owns a pty master; what is written to the slave (through the
// link a dosdevices entry would be) reaches the screen, and away/back show in the lines file.
TEST(VirtualDisplay, ServesAPseudoTerminalThroughItsLink) {
  // The process id in the name keeps concurrent test runs from sharing the directory.
  auto dir = std::filesystem::temp_directory_path() / ("vdisplay_pty_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Removes the directory however the test leaves, including an ASSERT that returns early.
  struct Cleanup {
    std::filesystem::path d;
    ~Cleanup() { std::filesystem::remove_all(d); }
  } cleanup{dir};
  krv::vdisplay::Options o;
  o.pty = true;
  o.ptyLink = (dir / "com3").string();
  o.linesFile = (dir / "com3.lines").string();
  auto readLines = [&] {
    std::ifstream f(o.linesFile);
    std::string line;
    std::getline(f, line);
    return line;
  };
  {
    // The display lives in this block so it is destroyed before the link is checked after it.
    VirtualDisplay d(o);
    ASSERT_TRUE(d.Start()) << d.LastError();
    // In pty mode no TCP port is opened, so Port reports 0.
    EXPECT_EQ(d.Port(), 0);
    ASSERT_FALSE(d.PtyPath().empty());
    EXPECT_EQ(std::filesystem::read_symlink(o.ptyLink).string(), d.PtyPath());
    // The lines file holds "CTS DSR DCD" while the display is present and is emptied while it is
    // away.
    EXPECT_EQ(readLines(), "CTS DSR DCD");
    // O_NOCTTY keeps the pseudo terminal from becoming the test process's controlling terminal.
    int fd = ::open(o.ptyLink.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Bytes b = Cat({kInit, Cursor(1, 2), T("Change")});
    ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    // Cursor(1, 2) starts row 2, so the 'e' of "Change" lands at index 5 of row index 1.
    EXPECT_TRUE(d.WaitUntil([](const DisplayScreen& s) { return s.At(1, 5).ch == 'e'; }, 5000)) << d.ScreenText();
    EXPECT_NE(d.StateText().find("connection: pty " + d.PtyPath() + "\n"), std::string::npos);
    // Connection faults belong to TCP.
    EXPECT_EQ(d.Execute("close").rfind("error:", 0), 0u);

    EXPECT_EQ(d.Execute("away"), "ok");
    // The lines file is polled for up to 5 s until it is empty.
    for (int i = 0; i < 500 && !readLines().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(readLines(), "");
    d.Inspect([](const DisplayScreen& s) { EXPECT_EQ(s.At(1, 0).ch, ' '); });
    uint64_t before = d.BytesReceived();
    Bytes lost = T("lost");
    // Written while away; these four bytes are dropped, so BytesReceived later grows only by the
    // two of "on".
    ASSERT_EQ(::write(fd, lost.data(), lost.size()), 4);
    EXPECT_EQ(d.Execute("back"), "ok");
    for (int i = 0; i < 500 && readLines().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(readLines(), "CTS DSR DCD");
    Bytes again = T("on");
    ASSERT_EQ(::write(fd, again.data(), again.size()), 2);
    // 'n' at index 1 of row 0 shows "on" written from the top-left cell.
    EXPECT_TRUE(d.WaitUntil([](const DisplayScreen& s) { return s.At(0, 1).ch == 'n'; }, 5000)) << d.ScreenText();
    EXPECT_EQ(d.BytesReceived(), before + 2);  // what arrived while away never reached the screen
    ::close(fd);
    d.Stop();
  }
  EXPECT_FALSE(std::filesystem::is_symlink(o.ptyLink));  // removed at Stop
}

// ---------------------------------------------------------------------------------------------

namespace {

// The program started with a control socket; stopped (and waited for) when the test ends.
class DisplayProcess {
 public:
  // Forks and execs the program with control port argument 0, a 2 x 10 screen and its files in
  // dir, then polls the port file for up to 1000 x 10 ms for the display and control port numbers.
  explicit DisplayProcess(const std::filesystem::path& dir) : m_dir(dir) {
    std::filesystem::create_directories(dir);
    std::string portFile = (dir / "ports").string(), listing = (dir / "listing.txt").string(),
                screen = (dir / "screen.txt").string();
    m_pid = ::fork();
    // _exit ends a child whose exec failed with status 127 without running the destructors and
    // atexit handlers copied from the parent.
    if (m_pid == 0) {
      ::execl(KRV_VDISPLAY_EXE, KRV_VDISPLAY_EXE, "--control", "0", "--port-file", portFile.c_str(), "--listing",
              listing.c_str(), "--screen", screen.c_str(), "--size", "2x10", "--quiet", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 1000 && displayPort == 0; ++i) {
      std::ifstream f(portFile);
      // A partial read may already have set displayPort, so it is reset to 0 and polling continues
      // until both numbers parse; a timeout leaves it 0, which the test asserts against.
      if (!(f >> displayPort >> controlPort)) displayPort = 0, std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // SIGTERM and the wait happen only if Wait has not already reaped the child; the directory is
  // removed either way.
  ~DisplayProcess() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      ::waitpid(m_pid, nullptr, 0);
    }
    std::filesystem::remove_all(m_dir);
  }
  // Runs "krv-vdisplay ctl PORT command"; returns the exit status and the answer.
  int Ctl(const std::string& command, std::string* answer = nullptr) const {
    // Runs through popen's shell; the answer is everything the ctl client prints, and the result
    // is its exit code, or -1 if popen fails or the client did not exit normally.
    std::string line = std::string(KRV_VDISPLAY_EXE) + " ctl " + std::to_string(controlPort) + " " + command;
    FILE* p = ::popen(line.c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int status = ::pclose(p);
    if (answer) *answer = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Waits for the child to exit by itself and marks it reaped, so the destructor sends no signal.
  int Wait() {
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Both stay 0 until the port file gives them.
  uint16_t displayPort = 0, controlPort = 0;

 private:
  std::filesystem::path m_dir;
  pid_t m_pid = -1;
};

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(VirtualDisplayProgram, IsScriptedThroughItsControlSocket) {
  auto dir = std::filesystem::temp_directory_path() / ("vdisplay_exe_" + std::to_string(::getpid()));
  DisplayProcess p(dir);
  ASSERT_GT(p.displayPort, 0);
  int fd = Connect(p.displayPort);
  ASSERT_GE(fd, 0);
  SendBytes(fd, Cat({Cursor(2, 1), T("Sum"), Lamp(1, 9)}));
  std::string answer;
  // Polls the state for up to 5 s until lamp 9, the last command sent, is reported.
  for (int i = 0; i < 500 && answer.find("lamps on: 9") == std::string::npos; ++i) {
    ASSERT_EQ(p.Ctl("state", &answer), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(answer.find("connection: connected\n"), std::string::npos) << answer;
  ASSERT_EQ(p.Ctl("screen", &answer), 0);
  // Each answer starts with "ok"; Cursor(2, 1) put "Sum" from column 2 of the first 10-column row.
  EXPECT_EQ(answer, "ok\n+----------+\n| Sum      |\n|          |\n+----------+\n");
  EXPECT_EQ(p.Ctl("away"), 0);
  EXPECT_TRUE(PeerGone(fd, 5000));
  ::close(fd);
  EXPECT_EQ(p.Ctl("back"), 0);
  // feed decodes hex bytes as if received: 'A' lands at the top-left of the screen blanked by
  // away, and the lone 1F waits for the rest of its command, which is why one byte is still
  // pending below.
  EXPECT_EQ(p.Ctl("feed 41 1F"), 0);
  // save writes the listing and screen files named on the command line.
  EXPECT_EQ(p.Ctl("save"), 0);
  EXPECT_NE(ReadFile(dir / "listing.txt").find("lamp 9 on  [1F 23 01 09]"), std::string::npos);
  EXPECT_NE(ReadFile(dir / "screen.txt").find("|A         |\n"), std::string::npos);
  EXPECT_EQ(p.Ctl("state", &answer), 0);
  EXPECT_NE(answer.find("pending bytes: 1\n"), std::string::npos) << answer;
  // An unknown command makes the ctl client exit with 1; quit stops the program, which then exits
  // with 0.
  EXPECT_EQ(p.Ctl("bogus"), 1);
  EXPECT_EQ(p.Ctl("quit"), 0);
  EXPECT_EQ(p.Wait(), 0);
}

// ---------------------------------------------------------------------------------------------

#ifdef KRV_TEST_HAVE_PNG
#include <png.h>

#include "tools/vdisplay/DisplayRender.h"

namespace {

// Reads a grey PNG; the brightness of display dot (x, y) of the picture is px[(y*3+1)*w + x*3+1].
struct Picture {
  // w is the width in pixels, three per display dot, so a picture 32 dots wide has w = 96.
  int w = 0, h = 0;
  std::vector<uint8_t> px;
  uint8_t DotAt(int x, int y) const { return px[static_cast<size_t>((y * 3 + 1) * w + x * 3 + 1)]; }
};

Picture ReadPng(const std::string& path) {
  Picture p;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // Any failure returns a Picture with w 0, which the width assertion then catches.
  if (!png_image_begin_read_from_file(&image, path.c_str())) return p;
  // One grey byte per pixel, so px holds w x h bytes and the row stride of 0 in finish_read means
  // rows are packed.
  image.format = PNG_FORMAT_GRAY;
  p.px.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, p.px.data(), 0, nullptr)) return Picture{};
  p.w = static_cast<int>(image.width);
  p.h = static_cast<int>(image.height);
  return p;
}

}  // namespace

TEST(DisplayRender, DrawsShapesGlyphsReverseBrightnessDotsAndLamps) {
  auto path = (std::filesystem::temp_directory_path() / ("vdisplay_png_" + std::to_string(::getpid()) + ".png")).string();
  DisplayScreen s(1, 4, 24, 8);  // cells from dot 4, the dot layer from row 16, lamps from row 28
  // "I", a glyph on "A" with only its top-left dot, reverse blank, 7F; a 1-dot bitmap at 0,0;
  // lamp 2; cursor hidden; brightness 1.
  Bytes b = Cat({{0x1B, 0x26, 0x01, 0x41, 0x41, 0x01, 0x40}, T("IA"), Reverse(1), T(" "), Reverse(0), {0x7F},
                 {0x1B, 0x49, 0x00, 0x01, 0x01, 0x01, 0x80, 0x1B, 0x49, 0x03, 0x00, 0x00, 0x01}, Lamp(1, 2),
                 CursorShown(0), Brightness(1)});
  s.Feed(b.data(), b.size(), 0);
  std::string error;
  ASSERT_TRUE(krv::vdisplay::RenderScreenPng(s, path, &error)) << error;
  Picture p = ReadPng(path);
  std::filesystem::remove(path);
  // 24 dots of the screen plus 8 more, at 3 pixels each: 96 pixels.
  ASSERT_EQ(p.w, (24 + 8) * 3);
  // Cells start 6 dots apart, at 4, 10, 16 and 22, so offset 5 within a cell is the gap column.
  const uint8_t unlit = p.DotAt(4 + 5, 4);      // the gap column beside a cell
  const uint8_t lit = p.DotAt(4 + 2, 4);        // "I": the middle column of its top row
  EXPECT_GT(lit, unlit);
  EXPECT_EQ(p.DotAt(4 + 0, 4 + 3), unlit);      // "I" has no left column in its middle row
  EXPECT_EQ(p.DotAt(10 + 0, 4 + 0), lit);       // the glyph's only dot
  EXPECT_EQ(p.DotAt(10 + 0, 4 + 3), unlit);     // not the built-in "A"
  EXPECT_EQ(p.DotAt(16 + 3, 4 + 3), lit);       // a reverse blank is lit
  EXPECT_EQ(p.DotAt(22 + 2, 4 + 3), unlit);     // 7F is blank
  EXPECT_EQ(p.DotAt(4, 16), lit);               // the bitmap's dot
  EXPECT_EQ(p.DotAt(5, 16), unlit);
  EXPECT_EQ(p.DotAt(4 + 6, 28), lit);           // lamp 2
  EXPECT_EQ(p.DotAt(4, 28), unlit);             // lamp 1
  // Brighter at brightness 4.
  Bytes bright = Brightness(4);
  // Raising brightness from 1 to 4 must make the same lit dot brighter in the second picture.
  s.Feed(bright.data(), bright.size(), 0);
  ASSERT_TRUE(krv::vdisplay::RenderScreenPng(s, path, &error)) << error;
  Picture q = ReadPng(path);
  std::filesystem::remove(path);
  EXPECT_GT(q.DotAt(4 + 2, 4), lit);
}
#endif
