// Network ports are one physical port per address and TCP port: one print server may serve
// several printers on one address.
#include <gtest/gtest.h>

#include "PortTestEnv.h"
#include "TestPeer.h"
#include "port/PortListMng.h"
#include "port/PortNet.h"

namespace {

TEST(NetworkPortKey, AddressAndTcpPortNameThePrinter) {
  SetUpPortTests();
  auto mng = CPortListMng::Instance();
  int plain = mng->Create(kPortNetPRN, XStringW::FromUtf8("10.0.0.5"), 1);
  int explicitPort = mng->Create(kPortNetPRN, XStringW::FromUtf8("10.0.0.5:9100"), 2);
  int other = mng->Create(kPortNetPRN, XStringW::FromUtf8("10.0.0.5:9101"), 1);
  EXPECT_EQ(plain, explicitPort);  // the same printer, written two ways
  EXPECT_NE(plain, other);
  EXPECT_EQ(CPortNet::EndpointKey(XStringW::FromUtf8("010.0.0.5")).ToUtf8(), "10.0.0.5:9100");
  EXPECT_TRUE(CPortNet::EndpointKey(XStringW::FromUtf8("10.0.0.5:0")).IsEmpty());
  // Log lines keep the address as configured.
  EXPECT_NE(ReadChannelLog(other).find("portName : 10.0.0.5:9101"), std::string::npos);
  mng->Remove(other, 1);
  mng->Remove(plain, 2);
  mng->Remove(plain, 1);
}

TEST(NetworkPortKey, TwoPrintersBehindOneAddressBothOpenAndGetTheirOwnBytes) {
  SetUpPortTests();
  auto mng = CPortListMng::Instance();
  TestPeer a, b;
  int idA = mng->Create(kPortNetPRN, XStringW::FromUtf8("127.0.0.1:" + std::to_string(a.Port())), 1);
  int idB = mng->Create(kPortNetPRN, XStringW::FromUtf8("127.0.0.1:" + std::to_string(b.Port())), 1);
  ASSERT_NE(idA, idB);
  ASSERT_EQ(mng->OpenPort(idA, 1), 1);
  ASSERT_EQ(mng->OpenPort(idB, 1), 1);
  const uint8_t x[] = {'a'}, y[] = {'b'};
  EXPECT_EQ(mng->Write(idA, x, 1), 1u);
  EXPECT_EQ(mng->Write(idB, y, 1), 1u);
  EXPECT_TRUE(a.WaitFor([&] { return !a.Received().empty(); }, 3000));
  EXPECT_TRUE(b.WaitFor([&] { return !b.Received().empty(); }, 3000));
  EXPECT_EQ(a.Received(), TestPeer::Bytes{'a'});
  EXPECT_EQ(b.Received(), TestPeer::Bytes{'b'});
  mng->ClosePort(idA, 1);
  mng->ClosePort(idB, 1);
  mng->Remove(idA, 1);
  mng->Remove(idB, 1);
}

}  // namespace
