// The shared device connection: one entry per physical port name, one device per class,
// other classes join, and the last owner to close switches automatic status off.
#include <algorithm>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "platform/Apartment.h"
#include "posprinter/OposConst.h"
#include "posprinter/State.h"
#include "tools/vprinter/VirtualPrinter.h"

using namespace krvtest;
using krv::vprinter::VirtualPrinter;

namespace {

SPortConfig NetworkPort(const char16_t* address, uint16_t port) {
  SPortConfig cfg;
  cfg.type = SPortConfig::kEthernet;
  cfg.portName = address;
  cfg.portValue = u"Ethernet";
  cfg.baudOrTcpPort = port;
  return cfg;
}

// Everything the printer received, without the stray NUL bytes the network port sends as
// liveness probes on their own.
std::vector<uint8_t> Received(const VirtualPrinter& p) {
  std::vector<uint8_t> all;
  for (const auto& chunk : p.ReceivedChunks()) {
    bool probe = std::all_of(chunk.bytes.begin(), chunk.bytes.end(), [](uint8_t b) { return b == 0; });
    if (!probe) all.insert(all.end(), chunk.bytes.begin(), chunk.bytes.end());
  }
  return all;
}

bool Contains(const std::vector<uint8_t>& haystack, const std::vector<uint8_t>& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// The printer records bytes on its own thread: poll for them.
bool EventuallyContains(const VirtualPrinter& p, const std::vector<uint8_t>& needle) {
  for (int i = 0; i < 250; ++i) {
    if (Contains(Received(p), needle)) return true;
    krv::SleepMs(20);
  }
  return false;
}

const std::vector<uint8_t> kAutoStatusOff = {0x1D, 0x61, 0x00};

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallOnce(); }
  CSOLog log;
};

TEST_F(ConnectionTest, SecondDeviceOfTheSameClassIsRefusedWhileTheFirstIsOpen) {
  SPortConfig cfg = NetworkPort(u"127.0.0.2", 9);
  uint32_t id = krvstate::CreateOrJoin(XStringW(u"conn_a"), cfg, opos::OWNER_POSPRINTER, log);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(krvstate::CreateOrJoin(XStringW(u"conn_b"), cfg, opos::OWNER_POSPRINTER, log), 0u);
  EXPECT_EQ(krvstate::OwnerMask(id), opos::OWNER_POSPRINTER);
  EXPECT_TRUE(krvstate::RemoveOwner(id, opos::OWNER_POSPRINTER));
  EXPECT_EQ(krvstate::Find(id), nullptr);
  // Once the first has left, the port is free for another printer.
  uint32_t again = krvstate::CreateOrJoin(XStringW(u"conn_b"), cfg, opos::OWNER_POSPRINTER, log);
  ASSERT_NE(again, 0u);
  EXPECT_TRUE(krvstate::RemoveOwner(again, opos::OWNER_POSPRINTER));
}

TEST_F(ConnectionTest, AnotherClassJoinsTheSameEntryAndPort) {
  SPortConfig printer = NetworkPort(u"127.0.0.3", 9);
  SPortConfig drawer = NetworkPort(u"127.0.0.3", 9);
  const int before = krvstate::EntryCount();
  uint32_t id = krvstate::CreateOrJoin(XStringW(u"conn_p"), printer, opos::OWNER_POSPRINTER, log);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(krvstate::CreateOrJoin(XStringW(u"conn_d"), drawer, opos::OWNER_CASHDRAWER, log), id);
  EXPECT_EQ(krvstate::EntryCount(), before + 1);
  EXPECT_EQ(krvstate::OwnerMask(id), opos::OWNER_POSPRINTER | opos::OWNER_CASHDRAWER);
  // The entry's power window lives as long as the entry.
  const uint64_t window = krvstate::Find(id)->PowerWindow();
  EXPECT_TRUE(krv::Apartment::IsWindow(window));
  // The printer leaves: the entry stays for the drawer.
  EXPECT_FALSE(krvstate::RemoveOwner(id, opos::OWNER_POSPRINTER));
  ASSERT_NE(krvstate::Find(id), nullptr);
  EXPECT_EQ(krvstate::OwnerMask(id), opos::OWNER_CASHDRAWER);
  EXPECT_TRUE(krvstate::RemoveOwner(id, opos::OWNER_CASHDRAWER));
  EXPECT_EQ(krvstate::Find(id), nullptr);
  EXPECT_EQ(krvstate::EntryCount(), before);
  EXPECT_FALSE(krv::Apartment::IsWindow(window));
}

TEST_F(ConnectionTest, PortNamesAreComparedExactly) {
  SPortConfig upper = NetworkPort(u"127.0.0.4", 9);
  upper.type = SPortConfig::kSerial;
  upper.portName = u"COM7";
  SPortConfig lower = upper;
  lower.portName = u"com7";
  uint32_t a = krvstate::CreateOrJoin(XStringW(u"conn_u"), upper, opos::OWNER_POSPRINTER, log);
  uint32_t b = krvstate::CreateOrJoin(XStringW(u"conn_l"), lower, opos::OWNER_POSPRINTER, log);
  // "com7" is not a serial description for the port manager; where it is refused no entry
  // exists, where it is accepted it is a second entry: never the first one.
  ASSERT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(krvstate::OwnerMask(a), opos::OWNER_POSPRINTER);
  if (b) {
    EXPECT_TRUE(krvstate::RemoveOwner(b, opos::OWNER_POSPRINTER));
  }
  EXPECT_TRUE(krvstate::RemoveOwner(a, opos::OWNER_POSPRINTER));
}

TEST_F(ConnectionTest, AutomaticStatusOffIsSentOnlyWhenTheLastOwnerCloses) {
  VirtualPrinter vp;
  ASSERT_TRUE(vp.Start());
  SPortConfig cfg = NetworkPort(u"127.0.0.1", vp.Port());
  uint32_t id = krvstate::CreateOrJoin(XStringW(u"conn_s1"), cfg, opos::OWNER_POSPRINTER, log);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(krvstate::CreateOrJoin(XStringW(u"conn_s2"), cfg, opos::OWNER_CASHDRAWER, log), id);
  std::shared_ptr<CState> st = krvstate::Find(id);
  ASSERT_NE(st, nullptr);
  ASSERT_TRUE(st->Open(opos::OWNER_POSPRINTER));
  ASSERT_TRUE(st->Open(opos::OWNER_CASHDRAWER));
  const uint8_t enable[] = {0x1D, 0x61, 0x0F};
  ASSERT_EQ(st->Write(enable, sizeof(enable)), 3);
  ASSERT_TRUE(vp.WaitUntil([](const auto& c) { return c.bytesReceived >= 3; }, 5000));

  EXPECT_FALSE(st->Close(opos::OWNER_POSPRINTER));  // the drawer still has the port open
  krv::SleepMs(200);
  EXPECT_FALSE(Contains(Received(vp), kAutoStatusOff));
  EXPECT_TRUE(vp.IsConnected());

  EXPECT_TRUE(st->Close(opos::OWNER_CASHDRAWER));
  EXPECT_TRUE(EventuallyContains(vp, kAutoStatusOff));
  EXPECT_FALSE(st->Close(opos::OWNER_CASHDRAWER));  // closing again changes nothing
  EXPECT_FALSE(krvstate::RemoveOwner(id, opos::OWNER_POSPRINTER));
  EXPECT_TRUE(krvstate::RemoveOwner(id, opos::OWNER_CASHDRAWER));
}

// One print server, one address, two printers on TCP ports of their own: two connections, two
// ports, and each device's bytes reach its own printer.
TEST_F(ConnectionTest, TwoPrintersBehindOneAddressAreTwoConnections) {
  VirtualPrinter first, second;
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());
  SPortConfig a = NetworkPort(u"127.0.0.1", first.Port());
  SPortConfig b = NetworkPort(u"127.0.0.1", second.Port());
  uint32_t idA = krvstate::CreateOrJoin(XStringW(u"conn_n1"), a, opos::OWNER_POSPRINTER, log);
  uint32_t idB = krvstate::CreateOrJoin(XStringW(u"conn_n2"), b, opos::OWNER_POSPRINTER, log);
  ASSERT_NE(idA, 0u);
  ASSERT_NE(idB, 0u);
  EXPECT_NE(idA, idB);
  // A drawer on the second printer joins the second connection, not the first.
  EXPECT_EQ(krvstate::CreateOrJoin(XStringW(u"conn_n3"), b, opos::OWNER_CASHDRAWER, log), idB);
  std::shared_ptr<CState> sa = krvstate::Find(idA), sb = krvstate::Find(idB);
  ASSERT_TRUE(sa && sb);
  ASSERT_TRUE(sa->Open(opos::OWNER_POSPRINTER));
  ASSERT_TRUE(sb->Open(opos::OWNER_POSPRINTER));
  const uint8_t one[] = {'o', 'n', 'e'}, two[] = {'t', 'w', 'o'};
  EXPECT_EQ(sa->Write(one, 3), 3);
  EXPECT_EQ(sb->Write(two, 3), 3);
  EXPECT_TRUE(EventuallyContains(first, {'o', 'n', 'e'}));
  EXPECT_TRUE(EventuallyContains(second, {'t', 'w', 'o'}));
  EXPECT_FALSE(Contains(Received(first), {'t', 'w', 'o'}));
  sa->Close(opos::OWNER_POSPRINTER);
  sb->Close(opos::OWNER_POSPRINTER);
  EXPECT_TRUE(krvstate::RemoveOwner(idA, opos::OWNER_POSPRINTER));
  EXPECT_FALSE(krvstate::RemoveOwner(idB, opos::OWNER_POSPRINTER));
  EXPECT_TRUE(krvstate::RemoveOwner(idB, opos::OWNER_CASHDRAWER));
}

TEST_F(ConnectionTest, UnknownOwnerBitsAndPortIdsAreHarmless) {
  EXPECT_EQ(krvstate::CreateOrJoin(XStringW(u"conn_x"), NetworkPort(u"127.0.0.5", 9), 3, log), 0u);
  EXPECT_FALSE(krvstate::RemoveOwner(987654, opos::OWNER_POSPRINTER));
  EXPECT_FALSE(krvstate::RemoveOwner(100, 64));
  EXPECT_EQ(krvstate::Find(987654), nullptr);
}

}  // namespace
