// The virtual printer's card reader on its own: the listing names its functions (and the font
// command beside them stays what it was), scripting refuses bad commands, swipes need a client.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/vprinter/CardReader.h"
#include "tools/vprinter/VirtualPrinter.h"

namespace {

using krv::vprinter::CardReader;
using krv::vprinter::ListCommands;
using krv::vprinter::VirtualPrinter;

// Both commands start with the same two bytes and only the following bytes tell them apart.
// Putting them in one stream checks that the reader function takes exactly its own bytes, so the
// font selection after it is still listed.
TEST(CardReaderSim, ListingNamesReaderFunctionsBesideTheFontCommand) {
  const std::vector<uint8_t> bytes = {0x08, 0x4D, 0x53, 0x02, 0x00, 0x34, 0x31,  // sentinels of track 1
                                      0x08, 0x4D, 0x00, 0x01};                    // font selection
  const std::string listing = ListCommands(bytes.data(), bytes.size());
  EXPECT_NE(listing.find("card reader function"), std::string::npos) << listing;
  EXPECT_NE(listing.find("font selection"), std::string::npos) << listing;
}

// All three Answer calls go to one reader, which keeps its state between calls. A refused request
// gives an empty reply, not an error text.
TEST(CardReaderSim, AnswersAndSwipeFormats) {
  CardReader reader;
  const std::vector<uint8_t> sentinels = {0x08, 0x4D, 0x53, 0x02, 0x00, 0x34, '2'};
  const std::vector<uint8_t> reply = reader.Answer(sentinels, 0x70, 0x40);
  const std::vector<uint8_t> expected = {0x37, 0x81, '2', 0x1E, 'S', '2', 0x1F, 0x1E, 'E', '2', 0x00};
  EXPECT_EQ(reply, expected);
  const std::vector<uint8_t> running = {0x08, 0x4D, 0x53, 0x02, 0x00, 0x32, '1'};
  EXPECT_TRUE(reader.Answer(running, 0x70, 0x80).empty()) << "no running key without master key and attach";

  // The third track is empty. The expected frame carries only tracks 1 and 2, in order, with a
  // separator byte between them and nothing for track 3.
  std::string tracks[3] = {"%B1?", ";2?", ""};
  std::vector<uint8_t> out;
  std::string error;
  ASSERT_TRUE(reader.BuildSwipe(tracks, 0x70, 0x00, out, error)) << error;
  const std::vector<uint8_t> plain = {0x02, 'C', '0', '0', '0', '0', '%', 'B', '1', '?', 0x1C, ';', '2', '?', 0x03, 0x0D, 0x0A};
  EXPECT_EQ(out, plain);
  // The refused calls reuse out and error from the first call, so only their return value is
  // checked.
  std::string oneAndThree[3] = {"A", "", "C"};
  EXPECT_FALSE(reader.BuildSwipe(oneAndThree, 0x70, 0x00, out, error)) << "tracks 1 and 3 have no letter";
  EXPECT_FALSE(reader.BuildSwipe(tracks, 0x70, 0x80, out, error)) << "an enciphering reader needs to be attached";
}

TEST(CardReaderSim, ScriptingRefusesBadCommands) {
  VirtualPrinter vp;
  ASSERT_TRUE(vp.Start()) << vp.LastError();
  // The prefix test with rfind at position 0 accepts any message that begins with "error:". Each
  // command is malformed in one part only: a count, a hex value, a word, a path or a chunk count.
  for (const char* bad : {"card", "card sentinels 4 1E 1F", "card sentinels 1 zz 3F", "card fail sometimes",
                          "card key-file /nonexistent/key", "card raw 0", "card swipe A chunks=0"}) {
    EXPECT_EQ(vp.Execute(bad).rfind("error:", 0), 0u) << bad;
  }
  // A well-formed command still answers "ok" after the refusals. A swipe then fails only because
  // no client is connected.
  EXPECT_EQ(vp.Execute("card sentinels 1 25 3F"), "ok");
  EXPECT_EQ(vp.Execute("card swipe ABCDEFGH"), "error: not connected");
  EXPECT_NE(vp.Execute("card config").find("encryption 0"), std::string::npos);
  EXPECT_NE(VirtualPrinter::ScriptHelp().find("card swipe"), std::string::npos);
  vp.Stop();
}

}  // namespace
