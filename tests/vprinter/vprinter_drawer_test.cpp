// The virtual printer's cash drawer: the pin it hangs on, pulses that do not reach it, the
// switch level in the status reports, the automatic close, the scripting commands and the
// drawer's part of the listing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tools/vprinter/VirtualPrinter.h"

using namespace krv::vprinter;
using Bytes = std::vector<uint8_t>;

namespace {

// A plain TCP client of the printer.
class DrawerClient {
 public:
  // Connects at once to the printer's loopback port. A failed connect is only recorded in m_ok
  // rather than asserted, so each test checks Ok() before sending anything.
  explicit DrawerClient(uint16_t port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_ok = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~DrawerClient() { ::close(m_fd); }
  bool Ok() const { return m_ok; }
  // One send call must carry the whole buffer. A short write fails the test instead of being
  // retried, which suits the few bytes these tests send.
  void Send(const Bytes& b) { ASSERT_EQ(::send(m_fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }
  // Collects up to n bytes, polling in 50 ms steps until the deadline. It stops early on end of
  // stream or a receive error, so callers compare the size or the bytes they got with what they
  // expected.
  Bytes Read(size_t n, int timeoutMs = 5000) {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[64];
      // Never asks for more than is still missing, so any bytes beyond n stay in the socket for
      // the next Read.
      ssize_t got = ::recv(m_fd, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }

 private:
  int m_fd = -1;
  bool m_ok = false;
};

// One pulse command together with the drawer pin the printer is configured with; opens says
// whether that pulse should reach the drawer.
struct PulseCase {
  const char* name;
  int pin;
  Bytes pulse;
  bool opens;
};

TEST(VirtualPrinterDrawer, PulsesReachTheDrawerOnlyOnItsPinAndWithAValidTime) {
  const PulseCase cases[] = {
      {"ESC p pin 0", 0, {0x1B, 0x70, 0x00, 0x32, 0x64}, true},
      {"ESC p character 0", 0, {0x1B, 0x70, 0x30, 0x32, 0x64}, true},
      {"ESC p to pin 1, drawer on 0", 0, {0x1B, 0x70, 0x01, 0x32, 0x64}, false},
      {"ESC p pin 1", 1, {0x1B, 0x70, 0x01, 0x32, 0x64}, true},
      {"DLE DC4 pin 0 t 1", 0, {0x10, 0x14, 0x01, 0x00, 0x01}, true},
      {"DLE DC4 pin 0 t 8", 0, {0x10, 0x14, 0x01, 0x00, 0x08}, true},
      {"DLE DC4 t 0", 0, {0x10, 0x14, 0x01, 0x00, 0x00}, false},
      {"DLE DC4 t 9", 0, {0x10, 0x14, 0x01, 0x00, 0x09}, false},
      {"DLE DC4 to pin 0, drawer on 1", 1, {0x10, 0x14, 0x01, 0x00, 0x01}, false},
  };
  // Each case builds a fresh printer, so the kick counter and the drawer state start from zero for
  // every pulse.
  for (const PulseCase& c : cases) {
    Options o;
    o.drawerPin = c.pin;
    VirtualPrinter vp(o);
    ASSERT_TRUE(vp.Start()) << vp.LastError();
    DrawerClient client(vp.Port());
    ASSERT_TRUE(client.Ok());
    client.Send(c.pulse);
    client.Send({0x1D, 0x49, 0x42});  // a query behind it: once answered, the pulse was handled
    // Nine bytes is the full reply to the vendor query; getting all of it proves the pulse ahead
    // of it was parsed.
    EXPECT_EQ(client.Read(9).size(), 9u) << c.name;
    // drawerKicks counts every pulse, including those that miss the drawer or carry an invalid
    // time, so every case waits for exactly one.
    EXPECT_TRUE(vp.WaitUntil([](const Counters& k) { return k.drawerKicks == 1; }, 5000)) << c.name;
    EXPECT_EQ(vp.IsDrawerOpen(), c.opens) << c.name;
    const std::string listing = vp.Listing();
    // A pulse that does not open the drawer must leave "ignored" in the listing, and one that
    // opens it must not.
    EXPECT_EQ(listing.find("ignored") != std::string::npos, !c.opens) << c.name << "\n" << listing;
  }
}

TEST(VirtualPrinterDrawer, SwitchLevelAndAutomaticCloseInTheStatusReports) {
  VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  // With the open level set low, a closed drawer reads high. The reports below therefore show 0x14
  // while closed and 0x10 while open, the reverse of the default-level drawer test in the main
  // file.
  EXPECT_EQ(vp.Execute("drawer level low"), "ok");
  EXPECT_EQ(vp.Execute("drawer auto-close 100"), "ok");
  // The pin is not changed by script. The error quotes the whole argument text after the command
  // word.
  EXPECT_EQ(vp.Execute("drawer pin 2"), "error: bad argument \"pin 2\" for drawer");
  DrawerClient client(vp.Port());
  ASSERT_TRUE(client.Ok());
  // Enabling automatic status makes the printer send its first report at once, before any change.
  client.Send({0x1D, 0x61, 0x0F});
  EXPECT_EQ(client.Read(4), (Bytes{0x14, 0x00, 0x00, 0x0F}));  // closed: the switch is high
  // A DLE DC4 pulse with t = 2 is listed as on for 200 ms, so t counts 100 ms steps.
  client.Send({0x10, 0x14, 0x01, 0x00, 0x02});
  EXPECT_EQ(client.Read(4), (Bytes{0x10, 0x00, 0x00, 0x0F}));  // open: low
  // The 100 ms auto-close set above closes the drawer without any command, and that change
  // produces its own report.
  EXPECT_EQ(client.Read(4), (Bytes{0x14, 0x00, 0x00, 0x0F}));  // closed again by itself
  // Scripted open and close change the switch level like a pulse does, and each change is reported
  // too.
  EXPECT_EQ(vp.Execute("drawer open"), "ok");
  EXPECT_EQ(client.Read(4), (Bytes{0x10, 0x00, 0x00, 0x0F}));
  EXPECT_EQ(vp.Execute("drawer close"), "ok");
  EXPECT_EQ(client.Read(4), (Bytes{0x14, 0x00, 0x00, 0x0F}));
  const std::string listing = vp.Listing();
  // The header line sums up the drawer's configuration and its state at the moment the listing is
  // taken.
  EXPECT_NE(listing.find("# drawer on pin 0, open level low, auto-close 100 ms, now closed"), std::string::npos) << listing;
  EXPECT_NE(listing.find("drawer: DLE DC4 1 pulse on pin 0: open, closes in 100 ms"), std::string::npos) << listing;
  EXPECT_NE(listing.find("drawer: closed (auto-close)"), std::string::npos) << listing;
  EXPECT_NE(listing.find("real-time drawer pulse: pin 0, on 200 ms"), std::string::npos) << listing;
}

}  // namespace
