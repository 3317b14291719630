// The card-track parser: plain and sentinel-format swipes fed directly, and the whole reader
// (configuration, attach, swipes) against the virtual printer's card reader.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <thread>

#include "MsrTestUtil.h"
#include "common/KRVLog.h"
#include "msr/KRVMSRParser.h"
#include "msr/TDesSPP.h"
#include "port/PortInterface.h"
#include "port/PortListMng.h"
#include "tools/vprinter/VirtualPrinter.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using krv::vprinter::VirtualPrinter;

// One trace folder and module folder (for the marker files) for this program, removed at exit.
const std::string& TraceDir() {
  // The directory is made once, on first use, with a unique mkdtemp name. If mkdtemp fails, /tmp
  // is used instead.
  static const std::string dir = [] {
    char tmpl[] = "/tmp/krv-msr-trace-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return std::string(d ? d : "/tmp");
  }();
  return dir;
}
class TraceCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    // The module folder is reset before the directory it points into is deleted.
    krvtrace::SetModuleFolderForTests(XStringW());
    std::error_code ec;
    fs::remove_all(TraceDir(), ec);
  }
};
const auto* const g_cleanup = ::testing::AddGlobalTestEnvironment(new TraceCleanup);

// Copies the characters of the string without any terminator.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
void Feed(CKRVMSRParser& p, const Bytes& b) { p.InputData(b.data(), static_cast<uint32_t>(b.size())); }
// Returns "" when the track is not pending, because s stays untouched in that case.
std::string Take(CKRVMSRParser& p, int track) {
  std::string s;
  p.TakeTrack(track, s);
  return s;
}
const Bytes kEtxCrLf = {0x03, 0x0D, 0x0A};
const Bytes kFs = {0x1C};
const Bytes kStatusReport = {0x14, 0x00, 0x00, 0x0F};

// Builds a frame of 0x02, the letter, three '0' for one field or four for more, the fields joined
// by 0x1C, then ETX CR LF. For example, PlainSwipe('A', {"X"}) gives the 9 bytes 02 41 30 30 30 58
// 03 0D 0A.
Bytes PlainSwipe(char letter, std::initializer_list<std::string> fields) {
  Bytes out = {0x02, static_cast<uint8_t>(letter)};
  out.insert(out.end(), fields.size() == 1 ? 3 : 4, '0');
  bool first = true;
  for (const std::string& f : fields) {
    if (!first) out.push_back(0x1C);
    first = false;
    out.insert(out.end(), f.begin(), f.end());
  }
  out.insert(out.end(), kEtxCrLf.begin(), kEtxCrLf.end());
  return out;
}

// Every field except sentinelMode keeps the Config default.
CKRVMSRParser::Config PlainConfig(int sentinelMode = 0) {
  CKRVMSRParser::Config c;
  c.sentinelMode = sentinelMode;
  return c;
}

TEST(PlainSwipe, TwoTracksAndIsoSentinelsStrippedInMode1) {
  CKRVMSRParser p;
  p.Configure(PlainConfig(1));
  Feed(p, PlainSwipe('C', {"%B123?", ";456?"}));
  EXPECT_TRUE(p.IsDataReady());
  // The pending mask has bit t-1 for track t, so 3 means tracks 1 and 2. Each TakeTrack clears one
  // bit, and IsDataReady stays true until all bits are cleared.
  EXPECT_EQ(p.PendingMask(), 3) << "pending flags are the tracks present";
  EXPECT_EQ(Take(p, 1), "B123");
  EXPECT_TRUE(p.IsDataReady());
  EXPECT_EQ(Take(p, 2), "456");
  EXPECT_FALSE(p.IsDataReady());
  std::string none;
  // Asking for a track the swipe did not carry returns false.
  EXPECT_FALSE(p.TakeTrack(3, none));

  CKRVMSRParser keep;
  keep.Configure(PlainConfig(0));
  Feed(keep, PlainSwipe('C', {"%B123?", ";456?"}));
  EXPECT_EQ(Take(keep, 1), "%B123?") << "mode 0 keeps the sentinels";
}

TEST(PlainSwipe, LettersNameTheTracksPresent) {
  struct Case {
    char letter;
    std::initializer_list<std::string> fields;
    int mask;
  } cases[] = {{'A', {"TRK1"}, 1}, {'B', {"TRK2"}, 2}, {'C', {"TRK1", "TRK2"}, 3}, {'D', {"TRK3"}, 4},
               {'E', {"TRK2", "TRK3"}, 6}, {'F', {"TRK1", "TRK2", "TRK3"}, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.letter));
    CKRVMSRParser p;
    p.Configure(PlainConfig());
    Feed(p, PlainSwipe(c.letter, c.fields));
    EXPECT_EQ(p.PendingMask(), c.mask);
    for (int t = 1; t <= 3; ++t) {
      // Only the tracks whose bit is in the mask are taken; the letter alone decides the mask.
      if (c.mask & (1 << (t - 1))) {
        EXPECT_EQ(Take(p, t), "TRK" + std::to_string(t));
      }
    }
  }
}

TEST(PlainSwipe, ChunksAreProcessedOnceWhenTheEndArrives) {
  CKRVMSRParser p;
  p.Configure(PlainConfig());
  Bytes swipe = PlainSwipe('F', {"%TRACKONE?", ";222?", ";333?"});
  // The swipe is 31 bytes (2 + 4 + 10 + 1 + 5 + 1 + 5 + 3), so the chunks are 10, 10 and 11 bytes.
  // The swipe counts only once ETX CR LF has arrived.
  const size_t third = swipe.size() / 3;
  Feed(p, Bytes(swipe.begin(), swipe.begin() + third));
  Feed(p, Bytes(swipe.begin() + third, swipe.begin() + 2 * third));
  EXPECT_EQ(p.SwipeCount(), 0u);
  EXPECT_FALSE(p.IsDataReady());
  Feed(p, Bytes(swipe.begin() + 2 * third, swipe.end()));
  EXPECT_EQ(p.SwipeCount(), 1u);
  EXPECT_EQ(Take(p, 1), "%TRACKONE?");

  // Byte by byte, the same.
  CKRVMSRParser q;
  q.Configure(PlainConfig());
  for (uint8_t b : swipe) q.InputData(&b, 1);
  EXPECT_EQ(q.SwipeCount(), 1u);
  EXPECT_EQ(Take(q, 3), ";333?");
}

TEST(PlainSwipe, JunkInFrontIsSkippedNotTheSwipe) {
  struct Case {
    const char* name;
    std::vector<Bytes> chunks;
    bool processed;
  } cases[] = {
      {"status report in its own chunk", {kStatusReport, PlainSwipe('B', {"4111"})}, true},
      {"status report in the same chunk", {Cat({kStatusReport, PlainSwipe('B', {"4111"})})}, true},
      {"a reply and a report", {Cat({B("_KORVANE"), Bytes{0x00}, kStatusReport}), PlainSwipe('B', {"4111"})}, true},
      {"0x05 header discarded", {Cat({Bytes{0x05, 'B', '0', '0', '0'}, B("9999"), kEtxCrLf})}, false},
      {"undefined letter", {Cat({Bytes{0x02, 'G', '0', '0', '0'}, B("9999"), kEtxCrLf})}, false},
      {"broken swipe then a whole one",
       {Cat({Bytes{0x02, 'B', '0', '0', '0'}, B("12")}), PlainSwipe('B', {"4111"})}, true},
  };
  for (const Case& c : cases) {
    // Each case is fed both as whole chunks and one byte at a time, because the resynchronisation
    // must not depend on chunk borders.
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? ", byte by byte" : ""));
      CKRVMSRParser p;
      p.Configure(PlainConfig());
      for (const Bytes& chunk : c.chunks) {
        if (bytewise) {
          for (uint8_t b : chunk) p.InputData(&b, 1);
        } else {
          Feed(p, chunk);
        }
      }
      EXPECT_EQ(p.SwipeCount(), c.processed ? 1u : 0u);
      EXPECT_EQ(Take(p, 2), c.processed ? "4111" : "");
      // The parser is in step for the next swipe.
      Feed(p, PlainSwipe('A', {"NEXT"}));
      EXPECT_EQ(Take(p, 1), "NEXT");
    }
  }
}

TEST(PlainSwipe, MalformedSwipesAreDiscarded) {
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"field of 151 bytes", PlainSwipe('A', {std::string(151, '7')})},
      {"one field for two tracks", PlainSwipe('C', {"ONLY"})},
      {"three fields for two tracks", PlainSwipe('C', {"A", "B", "C"})},
      {"too short", Cat({Bytes{0x02, 'A'}, kEtxCrLf})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CKRVMSRParser p;
    p.Configure(PlainConfig());
    Feed(p, c.bytes);
    EXPECT_FALSE(p.IsDataReady());
    // A 150-byte field is accepted where 151 is discarded, and a rejected frame does not spoil the
    // next one.
    Feed(p, PlainSwipe('A', {std::string(150, '7')}));
    EXPECT_EQ(Take(p, 1), std::string(150, '7')) << "150 bytes is the longest field";
  }
}

TEST(PlainSwipe, ReceiveBufferIsCapped) {
  CKRVMSRParser p;
  p.Configure(PlainConfig());
  Bytes open = {0x02, 'A', '0', '0', '0'};
  Feed(p, open);
  // 4000 bytes follow a frame header that never ends. The swipe after them still parses, so the
  // receive buffer must drop or cap the data rather than wait forever.
  for (int i = 0; i < 40; ++i) Feed(p, Bytes(100, 'x'));  // never ends
  Feed(p, PlainSwipe('A', {"AFTER"}));
  EXPECT_EQ(Take(p, 1), "AFTER");
  // 5000 copies of the frame start byte must not leave the parser stuck either.
  Bytes huge(5000, 0x02);
  Feed(p, huge);
  Feed(p, PlainSwipe('A', {"AGAIN"}));
  EXPECT_EQ(Take(p, 1), "AGAIN");
}

TEST(PlainSwipe, ClearInputWipesBufferAndTexts) {
  CKRVMSRParser p;
  p.Configure(PlainConfig());
  Feed(p, PlainSwipe('A', {"FIRST"}));
  Feed(p, Bytes{0x02, 'A', '0', '0', '0', 'H', 'A', 'L', 'F'});
  // The first swipe is already parsed; the 9 staged bytes are the unfinished second frame.
  EXPECT_EQ(p.StagedBytes(), 9u);
  p.ClearInput();
  EXPECT_EQ(p.StagedBytes(), 0u);
  EXPECT_FALSE(p.IsDataReady());
  EXPECT_EQ(Take(p, 1), "");
  Feed(p, Cat({B("REST"), kEtxCrLf}));
  // Without its header, the old tail ending in ETX CR LF completes nothing.
  EXPECT_FALSE(p.IsDataReady()) << "the half swipe went with the clear";
}

// --- sentinel format --------------------------------------------------------------------------

const Bytes kKey = FromHex(kTestKeyHex);

// Mode 2 uses the reader's own sentinels. runningKey points into the global kKey, which outlives
// every parser that uses it.
CKRVMSRParser::Config SentinelConfig(bool encrypted) {
  CKRVMSRParser::Config c;
  c.encryptionMode = encrypted ? 1 : 0;
  c.sentinelMode = 2;
  for (int t = 0; t < 3; ++t) {
    c.start[t] = std::string("\x1ES") + static_cast<char>('1' + t);
    // The literal is split after \x1E because E is a hex digit and would otherwise be read as part
    // of the escape.
    c.end[t] = std::string("\x1E" "E") + static_cast<char>('1' + t);
  }
  c.runningKey = kKey.data();
  return c;
}

// Zero-pads to a multiple of 8 and enciphers each 8-byte block on its own, so 13 plain bytes give
// 16 cipher bytes.
Bytes Encipher(const Bytes& plain) {
  CTDesSPP spp;
  spp.SetKey(kKey.data());
  Bytes work = plain;
  work.resize((work.size() + 7) / 8 * 8, 0);
  for (size_t i = 0; i < work.size(); i += 8) spp.EncryptBlock(work.data() + i);
  return work;
}

// Lays out the start sentinel, the data, the end sentinel and CR LF. Unlike SentinelConfig, t here
// runs from 1 to 3.
Bytes TrackBlock(int t, const Bytes& data) {
  return Cat({B(std::string("\x1ES") + static_cast<char>('0' + t)), data,
              B(std::string("\x1E" "E") + static_cast<char>('0' + t)), Bytes{0x0D, 0x0A}});
}

TEST(SentinelSwipe, PlainTracksBetweenTheReadersSentinels) {
  CKRVMSRParser p;
  p.Configure(SentinelConfig(false));
  // The status report in front of the first block must be skipped.
  Feed(p, Cat({kStatusReport, TrackBlock(1, B("%B4111^DOE?")), TrackBlock(2, B(";4111=25?"))}));
  EXPECT_EQ(p.PendingMask(), 3);
  EXPECT_EQ(Take(p, 1), "%B4111^DOE?");
  EXPECT_EQ(Take(p, 2), ";4111=25?");

  // Byte by byte, the same.
  for (uint8_t b : Cat({kStatusReport, TrackBlock(1, B("%B4111^DOE?")), TrackBlock(2, B(";4111=25?"))}))
    p.InputData(&b, 1);
  EXPECT_EQ(p.PendingMask(), 3);
  EXPECT_EQ(Take(p, 2), ";4111=25?");
}

TEST(SentinelSwipe, ThirteenPlainBytesAreDecipheredAsTwoBlocks) {
  CKRVMSRParser p;
  p.Configure(SentinelConfig(true));
  const Bytes cipher = Encipher(B("4111111111111"));
  ASSERT_EQ(cipher.size(), 16u);
  Feed(p, TrackBlock(2, cipher));
  EXPECT_EQ(Take(p, 2), "4111111111111");

  // Thirteen cipher bytes (a reader that cut the last block): the track ends there once the
  // next block starts behind it; a zero-padded copy is deciphered, nothing is written behind
  // the track.
  Feed(p, TrackBlock(2, Bytes(cipher.begin(), cipher.begin() + 13)));
  // 13 cipher bytes are not a whole number of blocks, so the parser must wait to see whether more
  // cipher text follows.
  EXPECT_FALSE(p.IsDataReady()) << "a part block alone may be cipher text that goes on";
  Feed(p, B("\x1E"));
  EXPECT_FALSE(p.IsDataReady()) << "the beginning of a start sentinel does not tell yet";
  // Only the full start sentinel of track 3 ends the cut track 2 block.
  Feed(p, Cat({B("S3"), Encipher(B("NEXT")), B("\x1E" "E3\r\n")}));
  EXPECT_EQ(Take(p, 3), "NEXT");
  Bytes padded(cipher.begin(), cipher.begin() + 13);
  padded.resize(16, 0);
  CTDesSPP spp;
  spp.SetKey(kKey.data());
  for (size_t i = 0; i < 16; i += 8) spp.DecryptBlock(padded.data() + i);
  std::string expected;
  // The expected track is the deciphered zero-padded block up to its first zero byte, which is the
  // same rule the parser applies.
  for (uint8_t b : padded) {
    if (b == 0) break;
    expected.push_back(static_cast<char>(b));
  }
  EXPECT_EQ(Take(p, 2), expected);
}

TEST(SentinelSwipe, CipherTextHoldingCrLfOrTheEndSentinelStaysWhole) {
  // Cipher text with CR LF inside: that CR LF matches no end sentinel, the bytes are kept.
  CTDesSPP spp;
  spp.SetKey(kKey.data());
  Bytes block(16, 0);
  bool found = false;
  // Searches plain texts "CARD<i>" until one enciphers to bytes that contain CR LF. The search is
  // bounded at two million tries, and the ASSERT below fails if none is found.
  for (uint32_t i = 0; i < 2000000 && !found; ++i) {
    Bytes plain = B("CARD" + std::to_string(i));
    Bytes c = Encipher(plain);
    for (size_t k = 0; k + 1 < c.size(); ++k) found = found || (c[k] == 0x0D && c[k + 1] == 0x0A);
    if (found) block = plain;
  }
  ASSERT_TRUE(found);
  CKRVMSRParser p;
  p.Configure(SentinelConfig(true));
  Feed(p, TrackBlock(1, Encipher(block)));
  EXPECT_EQ(Take(p, 1), std::string(block.begin(), block.end()));

  // Cipher text holding the end sentinel and CR LF after 4 bytes: the end after whole blocks
  // is preferred. The cipher text is made up; its decipherment is what the track must hold.
  Bytes cipher = B("abcd");
  Bytes end = B("\x1E" "E1\r\n");
  cipher.insert(cipher.end(), end.begin(), end.end());
  // 4 + 5 sentinel and CR LF bytes + 7 'z' = 16 bytes, which is two whole blocks. The parser must
  // end the track after these 16 bytes, not at the sentinel found after 4 bytes.
  cipher.resize(16, 'z');
  Bytes plain = cipher;
  for (size_t i = 0; i < 16; i += 8) spp.DecryptBlock(plain.data() + i);
  std::string expected;
  for (uint8_t b : plain) {
    if (b == 0) break;
    expected.push_back(static_cast<char>(b));
  }
  Feed(p, TrackBlock(1, cipher));
  // The count is 2 because this parser also processed the first swipe.
  EXPECT_EQ(p.SwipeCount(), 2u);
  EXPECT_EQ(Take(p, 1), expected);
}

// The text of made-up cipher text: deciphered, up to the first zero byte.
std::string DecipheredText(Bytes cipher) {
  // Zero-pads to whole blocks, deciphers each block and stops the text at the first zero byte.
  cipher.resize((cipher.size() + 7) / 8 * 8, 0);
  CTDesSPP spp;
  spp.SetKey(kKey.data());
  for (size_t i = 0; i < cipher.size(); i += 8) spp.DecryptBlock(cipher.data() + i);
  std::string text;
  for (uint8_t b : cipher) {
    if (b == 0) break;
    text.push_back(static_cast<char>(b));
  }
  return text;
}

// The first plain text "<prefix><n><middle><n><suffix>" whose cipher text pred accepts (empty:
// none found); n on both sides varies the first and the last block.
Bytes FindPlain(const std::string& prefix, const std::string& middle, const std::string& suffix,
                const std::function<bool(const Bytes&)>& pred) {
  // i is written on both sides of the middle, so each try changes both the first and the last
  // block of the cipher text.
  for (uint32_t i = 0; i < 2000000; ++i) {
    const std::string n = std::to_string(i);
    Bytes plain = B(prefix + n + middle + n + suffix);
    if (pred(Encipher(plain))) return plain;
  }
  return {};
}

bool HasCrLf(const Bytes& c) {
  for (size_t k = 0; k + 1 < c.size(); ++k)
    if (c[k] == 0x0D && c[k + 1] == 0x0A) return true;
  return false;
}

// An enciphered swipe cut into chunks at every possible place (two chunks at every cut, three
// at every pair of cuts, byte by byte) gives the same tracks: a track ends after its end
// sentinel, CR LF and whole blocks of cipher text, never at an LF of the cipher text, even
// when a chunk ends right behind that LF.
TEST(SentinelSwipe, EncipheredTracksSurviveEveryChunkSplit) {
  // Track 1: made-up cipher text holding its own end sentinel and CR LF after 4 bytes.
  Bytes cipher1 = B("abcd\x1E" "E1\r\nwxyz");
  // 13 bytes are padded with LF to 24, so the fake cipher text ends in an LF as well as holding CR
  // LF inside.
  cipher1.resize(24, 0x0A);
  // Track 2: real cipher text holding CR LF; track 3: one that starts and ends with LF.
  const Bytes plain2 = FindPlain(";", "=", "?", HasCrLf);
  const Bytes plain3 = FindPlain("%B", "^DOE/J^", "?", [](const Bytes& c) {
    return c.front() == 0x0A && c.back() == 0x0A;
  });
  ASSERT_FALSE(plain2.empty());
  ASSERT_FALSE(plain3.empty());
  const std::string text1 = DecipheredText(cipher1);
  const std::string text2(plain2.begin(), plain2.end()), text3(plain3.begin(), plain3.end());
  const Bytes swipe =
      Cat({kStatusReport, TrackBlock(1, cipher1), TrackBlock(2, Encipher(plain2)), TrackBlock(3, Encipher(plain3))});
  const size_t n = swipe.size();

  // Feeds the swipe split at the given cuts into a fresh parser and checks all three tracks and
  // that no bytes are left staged. It returns false once any failure has happened in the test,
  // which lets the ASSERT below stop the loops.
  auto check = [&](const std::vector<size_t>& cuts) {
    CKRVMSRParser p;
    p.Configure(SentinelConfig(true));
    size_t from = 0;
    for (size_t k = 0; k <= cuts.size(); ++k) {
      const size_t to = k < cuts.size() ? cuts[k] : n;
      p.InputData(swipe.data() + from, static_cast<uint32_t>(to - from));
      from = to;
    }
    std::string where;
    for (size_t c : cuts) where += " " + std::to_string(c);
    EXPECT_EQ(p.SwipeCount(), 3u) << "cuts" << where;
    EXPECT_EQ(p.StagedBytes(), 0u) << "cuts" << where;
    EXPECT_EQ(Take(p, 1), text1) << "cuts" << where;
    EXPECT_EQ(Take(p, 2), text2) << "cuts" << where;
    EXPECT_EQ(Take(p, 3), text3) << "cuts" << where;
    return !::testing::Test::HasFailure();
  };
  ASSERT_TRUE(check({}));
  // Checks every single cut and every pair of cuts, which is about n²/2 parsers.
  for (size_t a = 1; a < n; ++a) {
    ASSERT_TRUE(check({a}));
    for (size_t b = a + 1; b < n; ++b) ASSERT_TRUE(check({a, b}));
  }
  std::vector<size_t> everyByte;
  for (size_t a = 1; a < n; ++a) everyByte.push_back(a);
  EXPECT_TRUE(check(everyByte));
}

TEST(SentinelSwipe, EndSentinelWithoutStartIsDiscarded) {
  CKRVMSRParser p;
  p.Configure(SentinelConfig(false));
  // An end sentinel with CR LF but no start sentinel must leave nothing pending and must not spoil
  // the next block.
  Feed(p, B("junk\x1E" "E1\r\n"));
  EXPECT_FALSE(p.IsDataReady());
  Feed(p, TrackBlock(1, B("GOOD")));
  EXPECT_EQ(Take(p, 1), "GOOD");
}

// --- against the virtual printer --------------------------------------------------------------

bool WaitFor(const std::function<bool()>& pred, int ms = 10000) {
  // Polls every 5 ms until the deadline, then tries pred once more, so a result that arrives at
  // the last moment still counts.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Puts a zero byte after each character. This turns ASCII text into the UTF-16LE bytes that the
// traces are searched for; it fits ASCII only.
std::string Utf16(const std::string& s) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// All trace files of this program, concatenated.
std::string AllTraces() {
  std::string all;
  std::error_code ec;
  // Errors go into ec; a missing directory simply yields no files.
  for (const auto& e : fs::recursive_directory_iterator(TraceDir(), ec))
    if (e.is_regular_file()) all += ReadAll(e.path());
  return all;
}

class ReaderTest : public ::testing::Test {
 protected:
  // The port manager is shared by all tests, so every test sends its log and marker folders into
  // TraceDir.
  void SetUp() override {
    mng = CPortListMng::Instance();
    mng->SetTraceLevel(2);
    mng->SetLogFolder(XStringW::FromUtf8(TraceDir() + "/Log"));
    krvtrace::SetModuleFolderForTests(XStringW::FromUtf8(TraceDir()));
  }
  void TearDown() override {
    // The parser is destroyed first, then the port is closed and removed, then the virtual printer
    // is stopped. The manager's trace flags are reset because the next test reuses it.
    parser.reset();
    if (id) {
      mng->ClosePort(id, 1);
      mng->Remove(id, 1);
    }
    if (vp) vp->Stop();
    mng->SetEncryptedLog(false);
    mng->SetBinaryTrace(false);
  }
  // memorySwitch is zero-based, so index 6 is memory switch 7 and index 7 is switch 8. The port
  // connects over the network to the virtual printer's local port.
  void Start(uint8_t switch7, uint8_t switch8) {
    krv::vprinter::Options o;
    o.memorySwitch[6] = switch7;
    o.memorySwitch[7] = switch8;
    vp = std::make_unique<VirtualPrinter>(o);
    ASSERT_TRUE(vp->Start()) << vp->LastError();
    id = mng->Create(kPortNetPRN, XStringW::FromUtf8("127.0.0.1:" + std::to_string(vp->Port())), 1);
    ASSERT_GT(id, 0);
    ASSERT_GT(mng->OpenPort(id, 1), 0);
    parser = std::make_unique<CKRVMSRParser>();
  }
  bool Init() { return parser->Init(id, true, CKRVMSRParser::kDeviceId, 0); }
  // Sends "card <script>" to the virtual printer's command interface, which must answer "ok".
  void Swipe(const std::string& script) { ASSERT_EQ(vp->Execute("card " + script), "ok"); }

  std::shared_ptr<CPortListMng> mng;
  std::unique_ptr<VirtualPrinter> vp;
  std::unique_ptr<CKRVMSRParser> parser;
  int id = 0;
  MsrTempRoot root;
};

TEST_F(ReaderTest, TracksUsedDigits0101GiveTracksOneAndTwo) {
  Start(0x50, 0x00);  // memory switch 7: 0101xxxx
  ASSERT_TRUE(Init());
  // Switch 7 is 0x50, so its upper digits 0101 give track code 5: tracks 1 and 2 but not track 3.
  EXPECT_EQ(parser->TrackCode(), 5);
  EXPECT_TRUE(parser->TrackUsed(1));
  EXPECT_TRUE(parser->TrackUsed(2));
  EXPECT_FALSE(parser->TrackUsed(3));
  EXPECT_EQ(parser->EncryptionMode(), 0);
  Swipe("swipe %B123?|;456? chunks=3 status");
  ASSERT_TRUE(WaitFor([&] { return parser->IsDataReady(); }));
  EXPECT_EQ(parser->SwipeCount(), 1u);
  EXPECT_EQ(Take(*parser, 1), "%B123?");
  EXPECT_EQ(Take(*parser, 2), ";456?");
}

TEST_F(ReaderTest, SentinelMode1StripsIsoSentinels) {
  Start(0x70, 0x20);  // all tracks, sentinel mode 1
  ASSERT_TRUE(Init());
  EXPECT_EQ(parser->SentinelMode(), 1);
  Swipe("swipe %B123?|;456?");
  ASSERT_TRUE(WaitFor([&] { return parser->IsDataReady(); }));
  EXPECT_EQ(Take(*parser, 1), "B123");
  EXPECT_EQ(Take(*parser, 2), "456");
}

TEST_F(ReaderTest, CodeEightReaderIsNotUsable) {
  Start(0x80, 0x00);
  // Track code 8 (upper digits 1000) must make Init fail.
  EXPECT_FALSE(Init());
}

TEST_F(ReaderTest, EncipheredSwipeIsDecipheredWithTheRunningKey) {
  root.WriteKey(kTestKeyHex);
  Start(0x50, 0x80);  // tracks 1 and 2, enciphered
  // The virtual reader enciphers with the same key file the test wrote, so both sides share the
  // key.
  ASSERT_EQ(vp->Execute("card key-file " + root.Path("tdes.key")), "ok");
  ASSERT_TRUE(Init());
  EXPECT_EQ(parser->EncryptionMode(), 1);
  Swipe("swipe %B4111111111111111^DOE/J^2512?|;4111111111111=2512? chunks=5 status");
  ASSERT_TRUE(WaitFor([&] { return parser->PendingMask() == 3; }));
  EXPECT_EQ(Take(*parser, 1), "%B4111111111111111^DOE/J^2512?");
  EXPECT_EQ(Take(*parser, 2), ";4111111111111=2512?");
}

TEST_F(ReaderTest, EachFailingAttachStepLogsItsOwnLine) {
  struct Case {
    const char* fail;
    bool keyFile;
    const char* line;
  } cases[] = {
      {"attach", true, "MSRAttach : the reader did not attach"},
      {"none", false, "MSRMasterKey : no valid master key"},
      {"master", true, "MSRMasterKey : the reader's key check value does not match"},
      {"running", true, "MSRRunningKey : no valid running key"},
      {"sentinels", true, "ParseMSRSentinelChars"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    // Every case starts from a fresh key file and a fresh printer. In case "none", the file is
    // deleted only after the printer has been given it.
    std::remove(root.Path("tdes.key").c_str());
    root.WriteKey(kTestKeyHex);
    Start(0x50, 0x80);
    ASSERT_EQ(vp->Execute("card key-file " + root.Path("tdes.key")), "ok");
    ASSERT_EQ(vp->Execute(std::string("card fail ") + c.fail), "ok");
    if (!c.keyFile) std::remove(root.Path("tdes.key").c_str());
    EXPECT_FALSE(Init());
    // The trace must hold the step's own line, searched in UTF-16LE form.
    EXPECT_NE(AllTraces().find(Utf16(c.line)), std::string::npos) << c.line;
    // TearDown is called by hand to reuse the fixture; setting id to 0 keeps gtest's own TearDown
    // from closing the port a second time.
    TearDown();
    id = 0;
  }
  // A reader whose master key differs from ours fails the check.
  root.WriteKey(kTestKeyHex);
  Start(0x50, 0x80);
  // 48 hex digits that differ from the test key, so the key check between the reader and the
  // parser must fail.
  root.Write("other.key", std::string(47, '1') + "2");
  ASSERT_EQ(vp->Execute("card key-file " + root.Path("other.key")), "ok");
  EXPECT_FALSE(Init());
}

std::string HexOf(const std::string& s) { return ToHex(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST_F(ReaderTest, ClearInputWipesAHalfReceivedSwipeThatNeverCompletes) {
  Start(0x50, 0x00);  // tracks 1 and 2, plain
  ASSERT_TRUE(Init());
  // The head of a swipe arrives and stays in the read thread's buffer: no more bytes come.
  const std::string head = std::string("\x02" "C0000") + "%B4111HEAD?";
  ASSERT_EQ(vp->Execute("card raw " + HexOf(head)), "ok");
  ASSERT_TRUE(WaitFor([&] { return parser->StagedBytes() == head.size(); }));
  parser->ClearInput();
  EXPECT_EQ(parser->StagedBytes(), 0u) << "the staged bytes were wiped without waiting for more input";
  EXPECT_FALSE(parser->IsDataReady());
  // Its tail is junk now: it completes nothing. The next swipe is whole.
  ASSERT_EQ(vp->Execute("card raw " + HexOf(std::string("\x1C;456?\x03\r\n"))), "ok");
  Swipe("swipe %B789?|;012?");
  ASSERT_TRUE(WaitFor([&] { return parser->PendingMask() == 3; }));
  EXPECT_EQ(parser->SwipeCount(), 1u) << "the wiped swipe was never delivered";
  EXPECT_EQ(Take(*parser, 1), "%B789?");
  EXPECT_EQ(Take(*parser, 2), ";012?");
  // The receiver is still in place after the wipe, and a wipe without a receiver is harmless.
  parser->ClearInput();
  parser.reset();
}

TEST_F(ReaderTest, ClearInputRacingSwipesInProgress) {
  Start(0x50, 0x00);
  ASSERT_TRUE(Init());
  // Swipes arrive in small chunks on the port's read thread while the service thread wipes.
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread swiper([&] {
    while (!stop.load()) {
      if (vp->Execute("card swipe %B4111RACE?|;4111RACE? chunks=12 pause=1") != "ok") break;
      ++sent;
    }
  });
  int wipes = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Keeps wiping until at least 20 swipes were sent and at least 200 wipes were done, with a
  // 30-second limit.
  while ((sent.load() < 20 || wipes < 200) && std::chrono::steady_clock::now() < until) {
    parser->ClearInput();
    ++wipes;
    // Whatever was handed over is a whole swipe, never a mix of a wiped one and a later one.
    std::string t1, t2;
    // A track taken at any moment must be the whole text, never a wiped swipe joined to a later
    // one.
    if (parser->TakeTrack(1, t1)) {
      EXPECT_EQ(t1, "%B4111RACE?");
    }
    if (parser->TakeTrack(2, t2)) {
      EXPECT_EQ(t2, ";4111RACE?");
    }
    std::this_thread::yield();
  }
  stop = true;
  swiper.join();
  EXPECT_GE(sent.load(), 20);
  parser->ClearInput();
  EXPECT_EQ(parser->StagedBytes(), 0u);
  EXPECT_FALSE(parser->IsDataReady());
  // The reader works on after the race.
  Swipe("swipe %B5500AFTER?|;5500AFTER?");
  ASSERT_TRUE(WaitFor([&] { return parser->PendingMask() == 3; }));
  EXPECT_EQ(Take(*parser, 1), "%B5500AFTER?");
}

TEST_F(ReaderTest, NoTrackTextInAnyLogFileWithEveryTraceOn) {
  // Marker files in the module folder turn on text and binary traces.
  std::ofstream(TraceDir() + "/trace.txt") << "\n";
  std::ofstream(TraceDir() + "/trace.bin") << "\n";
  mng->SetBinaryTrace(true);
  root.WriteKey(kTestKeyHex);
  Start(0x70, 0x00);
  ASSERT_TRUE(Init());
  Swipe("swipe %B5500SECRETONE?|;5500SECRETTWO?|;5500SECRETTHREE? chunks=4 status");
  ASSERT_TRUE(WaitFor([&] { return parser->PendingMask() == 7; }));
  // The first reader reads all three tracks in plain (0x70); the second enciphers (switch 8 is
  // 0x80).
  TearDown();
  id = 0;
  // The enciphering reader as well.
  Start(0x50, 0x80);
  ASSERT_EQ(vp->Execute("card key-file " + root.Path("tdes.key")), "ok");
  ASSERT_TRUE(Init());
  Swipe("swipe %B5500SECRETFOUR?|;5500SECRETFIVE?");
  ASSERT_TRUE(WaitFor([&] { return parser->PendingMask() == 3; }));
  parser.reset();
  const std::string all = AllTraces();
  EXPECT_FALSE(all.empty());
  bool binary = false;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(TraceDir(), ec)) binary = binary || e.path().extension() == ".bin";
  EXPECT_TRUE(binary) << "binary traces were on";
  // Each secret must be absent in both its ASCII and its UTF-16LE form in every trace file.
  for (const std::string secret : {"SECRETONE", "SECRETTWO", "SECRETTHREE", "SECRETFOUR", "SECRETFIVE"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    EXPECT_EQ(all.find(Utf16(secret)), std::string::npos) << secret;
  }
  // The markers are removed so that later tests run without traces.
  fs::remove(TraceDir() + "/trace.txt", ec);
  fs::remove(TraceDir() + "/trace.bin", ec);
}

TEST_F(ReaderTest, EncryptedLogKeepsBinaryTracesOffDespiteTheMarker) {
  std::ofstream(TraceDir() + "/trace.bin") << "\n";
  std::error_code ec;
  // With the encrypted log on, the binary trace marker must not lead to print data in the clear in
  // any .bin file.
  mng->SetEncryptedLog(true);
  Start(0x50, 0x00);
  const uint8_t bytes[] = {'S', 'E', 'C', 'R', 'E', 'T', 'P', 'R', 'I', 'N', 'T', '\n'};
  ASSERT_EQ(mng->Write(id, bytes, sizeof(bytes)), sizeof(bytes));
  for (const auto& e : fs::recursive_directory_iterator(TraceDir(), ec)) {
    if (e.path().extension() != ".bin") continue;
    EXPECT_EQ(ReadAll(e.path()).find("SECRETPRINT"), std::string::npos) << e.path();
  }
  fs::remove(TraceDir() + "/trace.bin", ec);
}

}  // namespace
