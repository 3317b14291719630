// The virtual printer on a pty: the slave is the service's side; the printer shows its lines
// and status in files, signals busy by XOFF or DSR, paces its reading, and answers scripting.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "port/SerialTermios.h"
#include "tools/vprinter/VirtualPrinter.h"

namespace {

namespace fs = std::filesystem;
using krv::vprinter::Flow;
using krv::vprinter::Options;
using krv::vprinter::VirtualPrinter;

// Gives each test its own temporary directory holding the pty link and the lines and status files.
// Tests adjust o before calling Start, which is what builds the printer from it.
class PtyPrinterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, so the template has to be a writable array.
    char templ[] = "/tmp/krv_vprinter_pty_XXXXXX";
    dir = ::mkdtemp(templ);
    o.pty = true;
    o.ptyLink = dir + "/com5";
    o.linesFile = dir + "/com5.lines";
    o.statusFile = dir + "/lpt1.status";
  }
  // Runs even after a failed assertion, so the slave descriptor, the printer and the directory are
  // always released. Errors from removing the directory are ignored.
  void TearDown() override {
    if (fd >= 0) ::close(fd);
    if (vp) vp->Stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Opens the slave through the link the printer creates and applies default line settings at
  // 115200 baud. Tests that need other settings apply them afterwards.
  void Start() {
    vp = std::make_unique<VirtualPrinter>(o);
    ASSERT_TRUE(vp->Start()) << vp->LastError();
    fd = ::open(o.ptyLink.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    krv::port::LineSettings raw;
    raw.baud = 115200;
    ASSERT_TRUE(krv::port::SetLineSettings(fd, raw));
  }
  std::string File(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Polls every 10 ms until ms have passed and then checks once more, so a condition reached right
  // at the deadline still counts.
  bool Eventually(const std::function<bool()>& pred, int ms = 5000) {
    for (int waited = 0; waited < ms; waited += 10) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }
  // Bytes the printer sent to the service side within ms.
  std::string ReadSlave(int ms) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        char buf[256];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
      }
    }
    return got;
  }
  // A short write fails the test instead of being retried.
  void Send(const std::string& text) { ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())); }

  std::string dir;
  Options o;
  std::unique_ptr<VirtualPrinter> vp;
  int fd = -1;
};

TEST_F(PtyPrinterTest, PrintsWhatTheSlaveSendsThroughReopensAndRemovesItsLink) {
  Start();
  // The link must point at the slave path the printer reports.
  EXPECT_EQ(fs::read_symlink(o.ptyLink).string(), vp->PtyPath());
  Send("first\n");
  ASSERT_TRUE(vp->WaitUntil([](const auto& c) { return c.textLines >= 1; }, 5000));
  // The service closes and opens the port again: the printer is not disturbed.
  ::close(fd);
  // Reopening through the same link must reach the same pty, and printing carries on with the line
  // count continuing from the first line.
  fd = ::open(o.ptyLink.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Send("second\n");
  ASSERT_TRUE(vp->WaitUntil([](const auto& c) { return c.textLines >= 2; }, 5000));
  vp->Stop();
  // Stop removes the link it created.
  EXPECT_FALSE(fs::is_symlink(o.ptyLink));
}

TEST_F(PtyPrinterTest, SerialSettingsAreWhatTheMasterSees) {
  Start();
  krv::port::LineSettings s;
  s.baud = 9600;
  s.dataBits = 7;
  s.parity = krv::port::kParityEven;
  s.stopBits = 2;
  s.rtscts = true;
  ASSERT_TRUE(krv::port::SetLineSettings(fd, s));
  // The settings are read from the printer's side. Baud, stop bits and rtscts are reported as set
  // on the slave, while data bits and parity show as 8 and none rather than the 7 and even set
  // above.
  EXPECT_EQ(vp->Execute("serial settings"), "ok baud=9600 data-bits=8 parity=none stop-bits=2 rtscts=on ixoff=off ixon=off");
  EXPECT_EQ(vp->Execute("serial nonsense").rfind("error:", 0), 0u);
}

TEST_F(PtyPrinterTest, PowerOffEmptiesTheLinesAndTheStatus) {
  Start();
  ASSERT_TRUE(Eventually([&] { return File(o.linesFile) == "CTS DSR DCD\n"; }));
  EXPECT_EQ(File(o.statusFile), "D8\n");
  EXPECT_EQ(vp->Execute("power off"), "ok");
  // Read without retrying: the files are already updated when Execute returns.
  EXPECT_EQ(File(o.linesFile), "\n");
  EXPECT_EQ(File(o.statusFile), "00\n");
  Send("lost\n");  // an unpowered printer prints nothing
  // All five bytes of "lost\n" must be counted as discarded.
  ASSERT_TRUE(vp->WaitUntil([](const auto& c) { return c.bytesDiscarded >= 5; }, 5000));
  EXPECT_EQ(vp->Execute("power on"), "ok");
  EXPECT_EQ(File(o.linesFile), "CTS DSR DCD\n");
  EXPECT_EQ(File(o.statusFile), "D8\n");
  vp->SetCoverOpen(true);
  // Opening the cover changes the status file from D8 to D0 while the modem lines are left alone.
  EXPECT_TRUE(Eventually([&] { return File(o.statusFile) == "D0\n"; }));
  EXPECT_EQ(vp->Execute("power sideways").rfind("error:", 0), 0u);
}

TEST_F(PtyPrinterTest, XonXoffAtTheBufferMarkAndWhileNotReady) {
  o.flow = Flow::XonXoff;
  // A 256-byte buffer and a 50 ms line time let the 384 bytes below pass the buffer mark, so an
  // XOFF (0x13) has to go out.
  o.inputBufferBytes = 256;
  o.lineTimeMs = 50;
  Start();
  std::string lines;
  // Twelve lines of 32 bytes each make 384 bytes.
  for (int i = 0; i < 12; ++i) lines += "0123456789012345678901234567890\n";  // 384 bytes
  Send(lines);
  std::string got = ReadSlave(800);
  ASSERT_NE(got.find('\x13'), std::string::npos);
  got += ReadSlave(1500);
  // The last XON (0x11) must come after the first XOFF, once printing has drained the buffer.
  EXPECT_GT(got.rfind('\x11'), got.find('\x13'));  // XON once the buffer drained
  vp->SetOffline(true);
  // Going off-line sends exactly one XOFF within 300 ms, and going back on-line exactly one XON.
  EXPECT_EQ(ReadSlave(300), "\x13");
  vp->SetOffline(false);
  EXPECT_EQ(ReadSlave(300), "\x11");
  EXPECT_EQ(vp->Execute("xoff"), "ok");
  // The xoff script command sends an XOFF on demand.
  EXPECT_EQ(ReadSlave(100), "\x13");
}

TEST_F(PtyPrinterTest, DsrFlowDropsDsrWhileNotReady) {
  o.flow = Flow::Dsr;
  Start();
  // With DSR flow, not being ready drops only DSR from the lines file; CTS and DCD stay.
  ASSERT_TRUE(Eventually([&] { return File(o.linesFile) == "CTS DSR DCD\n"; }));
  vp->SetCoverOpen(true);
  EXPECT_TRUE(Eventually([&] { return File(o.linesFile) == "CTS DCD\n"; }));
  vp->SetCoverOpen(false);
  EXPECT_TRUE(Eventually([&] { return File(o.linesFile) == "CTS DSR DCD\n"; }));
}

TEST_F(PtyPrinterTest, PacedReadingTakesTheLineTime) {
  o.pace = true;
  Start();
  krv::port::LineSettings s;
  s.baud = 9600;
  ASSERT_TRUE(krv::port::SetLineSettings(fd, s));
  // At 8N1 each byte takes 10 bit times, so 9600 baud carries 960 bytes a second. The 900 ms bound
  // below leaves room for timer slack.
  std::string text(960, 'x');  // one second at 9600 baud, 8N1
  auto start = std::chrono::steady_clock::now();
  Send(text);
  // The wait is longer than the expected second, so the bound in EXPECT_GE decides the outcome.
  ASSERT_TRUE(vp->WaitUntil([](const auto& c) { return c.bytesReceived >= 960; }, 10000));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 900);
}

#ifdef KRV_VPRINTER_EXE
// The child replaces itself with the program. It reaches _exit(127) only if execl fails, so it
// never runs the rest of the test.
TEST_F(PtyPrinterTest, TheProgramReportsItsPtyAndLinksIt) {
  const std::string portFile = dir + "/pf";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(KRV_VPRINTER_EXE, KRV_VPRINTER_EXE, "--pty", "--pty-link", o.ptyLink.c_str(), "--port-file",
            portFile.c_str(), "--quiet", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // The port file appears once the program has set up its pty. With --pty its content is the slave
  // path.
  bool written = Eventually([&] { return fs::exists(portFile); }, 10000);
  std::string text = File(portFile);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(written);
  EXPECT_EQ(text.rfind("/dev/pts/", 0), 0u) << text;
  // SIGTERM must end the program with exit status 0, and it must remove its link on the way out.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::is_symlink(o.ptyLink));  // removed on the way out
}
#endif

}  // namespace
