// The card reader through the POSPrinter's DirectIO: initialisation (12), reading all tracks
// (5) or one (6-8), discarding input (9), the reader deleted at ReleaseDevice; an enciphering
// reader; no track text in the monitor log.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "MsrServiceEnv.h"

namespace {

using namespace msrtest;

// Return codes from DirectIO that the tests compare against.
constexpr LONG kIllegal = 106, kFailure = 111;

// Polls every 10 ms until pred holds or ms runs out, then checks once more so that a success at
// the deadline still counts.
bool WaitFor(const std::function<bool()>& pred, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

class CardReaderTest : public ServiceTest {
 protected:
  void StartReader(const std::string& name, uint8_t switch7, uint8_t switch8) {
    krv::vprinter::Options o;
    // memorySwitch is zero-based: index 6 holds switch 7 and index 7 holds switch 8.
    o.memorySwitch[6] = switch7;
    o.memorySwitch[7] = switch8;
    Start(name, o);
  }
  LONG Io(LONG command, LONG& data, std::u16string& text) {
    // data and text are reset before each call so that each test sees what the service wrote, such
    // as the empty text after a failed read.
    data = 0;
    text = u"in";
    return ptr->DirectIO(command, &data, &text);
  }
  // DirectIO 5 until a swipe is there (111 while none).
  LONG ReadAll(LONG& mask, std::u16string& text) {
    LONG rc = kFailure;
    // The lambda stores each result in rc, so on timeout the last kFailure is returned.
    WaitFor([&] { return (rc = Io(5, mask, text)) != kFailure; });
    return rc;
  }
};

TEST_F(CardReaderTest, ReadsBeforeInitialisationAreRefused) {
  StartReader("MsrNotReady", 0x50, 0x00);
  LONG data;
  std::u16string text;
  // Before command 12 every read command is refused, while discarding with 9 still succeeds.
  for (LONG command : {5, 6, 7, 8}) EXPECT_EQ(Io(command, data, text), kIllegal) << command;
  EXPECT_EQ(Io(9, data, text), 0);
  ptr->Close();
  ptr.reset();
  EXPECT_NE(MonitorLog("MsrNotReady").find("-Mobile MSR Read is not ready"), std::string::npos);
}

TEST_F(CardReaderTest, AllTracksWithMaskAndSingleTracksWithLength) {
  StartReader("MsrPlain", 0x70, 0x00);  // all three tracks, plain format
  LONG data;
  std::u16string text;
  ASSERT_EQ(Io(12, data, text), 0);
  EXPECT_EQ(Io(5, data, text), kFailure) << "nothing swiped";
  EXPECT_EQ(text, u"");

  ASSERT_EQ(vp->Execute("card swipe %BSECRETA?|;SECRETB?| chunks=3 status"), "ok");
  LONG mask = 0;
  ASSERT_EQ(ReadAll(mask, text), 0);
  // Two tracks were swiped and the mask is 3; each "|" in the swipe text comes back as the
  // separator 0x1C.
  EXPECT_EQ(mask, 3);
  EXPECT_EQ(text, u"%BSECRETA?\x1C;SECRETB?\x1C");
  EXPECT_EQ(Io(5, data, text), kFailure) << "fetched once";

  ASSERT_EQ(vp->Execute("card swipe %BSECRETC?|;SECRETD?|;SECRETEE?"), "ok");
  ASSERT_TRUE(WaitFor([&] { return Io(8, data, text) == 0; }));
  EXPECT_EQ(text, u";SECRETEE?");
  // Single-track reads put the track length in data: ";SECRETEE?" is 10 characters and ";SECRETD?"
  // is 9.
  EXPECT_EQ(data, 10);
  EXPECT_EQ(Io(7, data, text), 0);
  EXPECT_EQ(text, u";SECRETD?");
  EXPECT_EQ(data, 9);
  // A track can be fetched only once; the second read fails with empty text.
  EXPECT_EQ(Io(7, data, text), kFailure);
  EXPECT_EQ(text, u"");

  // 9 discards what is there.
  EXPECT_EQ(Io(9, data, text), 0);
  EXPECT_EQ(Io(6, data, text), kFailure);

  // ReleaseDevice deletes the reader.
  ASSERT_EQ(ptr->ReleaseDevice(), 0);
  ASSERT_EQ(ptr->ClaimDevice(3000), 0);
  ptr->SetDeviceEnabled(true);
  // After a release and a new claim, reads are refused again until command 12 is repeated.
  EXPECT_EQ(Io(5, data, text), kIllegal);
  ptr->Close();
  ptr.reset();
  const std::string log = MonitorLog("MsrPlain");
  // None of the track texts may appear in the monitor log.
  for (const char* secret : {"SECRETA", "SECRETB", "SECRETC", "SECRETD", "SECRETEE"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(CardReaderTest, UnusableReaderFailsInitialisation) {
  StartReader("MsrCode8", 0x80, 0x00);
  LONG data;
  std::u16string text;
  EXPECT_EQ(Io(12, data, text), kIllegal);
  ptr->Close();
  ptr.reset();
  EXPECT_NE(MonitorLog("MsrCode8").find("Failed to MSR Init"), std::string::npos);
}

TEST_F(CardReaderTest, EncipheringReaderAttachesAndTracksAreDeciphered) {
  WriteKeyFile(true);
  StartReader("MsrEnc", 0x50, 0x80);
  // The virtual printer gets the same key file as the service, so the deciphered tracks must equal
  // the swipe text.
  ASSERT_EQ(vp->Execute("card key-file " + KeyFile()), "ok");
  LONG data;
  std::u16string text;
  ASSERT_EQ(Io(12, data, text), 0);
  ASSERT_EQ(vp->Execute("card swipe %B4111111111111111^DOE/J^2512?|;4111111111111=2512? chunks=4"), "ok");
  LONG mask = 0;
  ASSERT_TRUE(WaitFor([&] { return Io(7, data, text) == 0; }));
  EXPECT_EQ(text, u";4111111111111=2512?");
  EXPECT_EQ(Io(6, mask, text), 0);
  EXPECT_EQ(text, u"%B4111111111111111^DOE/J^2512?");

  // Without the key file the reader cannot attach.
  ASSERT_EQ(ptr->ReleaseDevice(), 0);
  // The key file is removed between release and claim, so the enciphering reader can no longer
  // attach and command 12 is refused.
  WriteKeyFile(false);
  ASSERT_EQ(ptr->ClaimDevice(3000), 0);
  EXPECT_EQ(Io(12, data, text), kIllegal);
  ptr->Close();
  ptr.reset();
  const std::string log = MonitorLog("MsrEnc");
  EXPECT_EQ(log.find("4111111"), std::string::npos);
  // Neither the card number nor the start of the key may reach the monitor log.
  EXPECT_EQ(log.find(kTestKeyHex.substr(0, 12)), std::string::npos);
}

}  // namespace
