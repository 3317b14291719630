// ReceiptDemo.cpp — the steps of the receipt demo (see ReceiptDemo.h).
#include "tools/demo/ReceiptDemo.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "control/OposControl.h"
#include "platform/Bstr.h"
#include "platform/Registry.h"
#include "tools/vprinter/VirtualPrinter.h"

// Runs the receipt demo from start to end. Run gives each step a boolean and goes on only while
// they succeed: PrepareFolders makes the paths absolute and exports OPOS_ROOT, a virtual printer
// starts on TCP, InstallServices spawns the install tool, and DefineDevice writes the logical
// device with the printer's real port. A POSPrinter control object is then opened, claimed and
// enabled. It prints a logo and header synchronously, then the body, two codes and a cut
// asynchronously, and Run waits in an EventRecord filled by the event handlers. Whatever was
// reached is disabled, released and closed again, and then the optional cash-drawer step runs. In
// every case after the printer started, Run writes the printer's command listing and paper
// picture.
extern char** environ;

namespace krv::demo {

namespace fs = std::filesystem;
using namespace krv::opos;

namespace {

constexpr LONG kReceiptStation = 2;   // PTR_S_RECEIPT
constexpr LONG kFullCut = 100;        // CutPaper percentage
constexpr const char16_t* kServiceProgId = u"KORVANE.POSPrinter.ServiceObject.1.14";
constexpr const char16_t* kPrinterClassKey = u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\POSPrinter\\";

// The OPOS escape-sequence prefix (ESC '|').
const std::u16string kEsc = u"\x1B|";

// "left ....... right" in width columns (at least one space between).
// Printed columns of a text: double-byte characters take two, Thai and Khmer marks stacked on
// their letter, a Khmer consonant stacked under the letter by COENG, and combining marks none.
// With lamAlef (the Arabic print path of CharacterSets 864 and 1256) lam and the alef after it
// print as one ligature.
size_t PrintedColumns(std::u16string_view text, bool lamAlef) {
  size_t n = 0;
  // Set when the previous character was COENG, so that the consonant after it counts as zero
  // columns. The flag is updated before any skip, so a mark in between ends the pairing.
  bool coeng = false;
  bool lam = false;
  for (char16_t c : text) {
    const bool subscript = coeng && c >= 0x1780 && c <= 0x17A2;
    coeng = c == 0x17D2;
    // Only an alef that comes right after a lam is dropped. For example, lam then alef gives 1
    // column with lamAlef set and 2 without it.
    const bool ligature = lamAlef && lam && (c == 0x0627 || c == 0x0623);
    lam = c == 0x0644 && !ligature;
    if (ligature) continue;
    if (c == 0x0E31 || (c >= 0x0E34 && c <= 0x0E3A) || (c >= 0x0E47 && c <= 0x0E4E) || (c >= 0x0300 && c <= 0x036F))
      continue;
    if (subscript || c == 0x17B4 || c == 0x17B5 || (c >= 0x17B7 && c <= 0x17BD) || c == 0x17C6 ||
        (c >= 0x17C9 && c <= 0x17D3) || c == 0x17DD)
      continue;
    // CJK and fullwidth ranges and Hangul syllables take two columns. Four such characters give 8,
    // and "Till 2" gives 6.
    n += (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xFF00 && c <= 0xFF60) ? 2 : 1;
  }
  return n;
}

// Pads between left and right so the line fills width columns. For example, "Coffee beans 500 g"
// (18) and "12.90" (5) at width 42 use 23 columns and get 19 spaces. A pair that is too wide still
// gets one space and runs past the width.
std::u16string Columns(std::u16string_view left, std::u16string_view right, size_t width, bool lamAlef = false) {
  std::u16string line(left);
  const size_t used = PrintedColumns(left, lamAlef) + PrintedColumns(right, lamAlef);
  line.append(used < width ? width - used : 1, u' ');
  line.append(right);
  line.push_back(u'\n');
  return line;
}

// The receipt's words in one script.
struct SampleTexts {
  // One entry per receipt line in the script. items has exactly four entries, which Run pairs with
  // four fixed prices.
  std::u16string shop, street, items[4], thanks, operatorLine;
};

// Any charset without its own case, including 0 and 1252, gets the Latin default texts.
SampleTexts Sample(int charset) {
  switch (charset) {
    case 932:
      return {u"\u30B3\u30EB\u30D0\u30CD\u5E02\u5834", u"\u6E2F\u901A\u308A12\u756A",
              {u"\u30B3\u30FC\u30D2\u30FC\u8C46", u"\u30AA\u30FC\u30C8\u30DF\u30EB\u30AF",
               u"\u30AF\u30ED\u30EF\u30C3\u30B5\u30F3x3", u"\u30C1\u30E7\u30B3\u30EC\u30FC\u30C8"},
              u"\u3042\u308A\u304C\u3068\u3046\u3054\u3056\u3044\u307E\u3059", u"\u30EC\u30B8 2"};
    case 1256:
      return {u"\u0633\u0648\u0642 \u0643\u0648\u0631\u0641\u0627\u0646", u"\u0634\u0627\u0631\u0639 \u0627\u0644\u0645\u064A\u0646\u0627\u0621 \u0661\u0662",
              {u"\u0642\u0647\u0648\u0629", u"\u062D\u0644\u064A\u0628", u"\u062E\u0628\u0632", u"\u0634\u0648\u0643\u0648\u0644\u0627\u062A\u0629"},
              u"\u0634\u0643\u0631\u0627 \u0644\u0643\u0645", u"\u0627\u0644\u0635\u0646\u062F\u0648\u0642 \u0662"};
    case 27:
      return {u"\u0628\u0627\u0632\u0627\u0631", u"\u062E\u06CC\u0627\u0628\u0627\u0646 \u06F1\u06F2",
              {u"\u0642\u0647\u0648\u0647", u"\u0634\u06CC\u0631", u"\u0646\u0627\u0646", u"\u0634\u06A9\u0644\u0627\u062A"},
              u"\u0645\u062A\u0634\u06A9\u0631\u06CC\u0645", u"\u0635\u0646\u062F\u0648\u0642 \u06F2"};
    case 34:
      return {u"\u0E15\u0E25\u0E32\u0E14\u0E04\u0E2D\u0E23\u0E4C\u0E27\u0E32\u0E40\u0E19",
              u"\u0E16\u0E19\u0E19\u0E17\u0E48\u0E32\u0E40\u0E23\u0E37\u0E2D 12",
              {u"\u0E40\u0E21\u0E25\u0E47\u0E14\u0E01\u0E32\u0E41\u0E1F", u"\u0E19\u0E21\u0E02\u0E49\u0E32\u0E27\u0E42\u0E2D\u0E4A\u0E15",
               u"\u0E04\u0E23\u0E31\u0E27\u0E0B\u0E2D\u0E07\u0E15\u0E4C x3", u"\u0E0A\u0E47\u0E2D\u0E01\u0E42\u0E01\u0E41\u0E25\u0E15"},
              u"\u0E02\u0E2D\u0E1A\u0E04\u0E38\u0E13\u0E17\u0E35\u0E48\u0E43\u0E0A\u0E49\u0E1A\u0E23\u0E34\u0E01\u0E32\u0E23",
              u"\u0E40\u0E04\u0E23\u0E37\u0E48\u0E2D\u0E07 2"};
    case 42:
      return {u"\u1795\u17D2\u179F\u17B6\u179A", u"\u1795\u17D2\u179B\u17BC\u179C 12",
              {u"\u1780\u17B6\u17A0\u17D2\u179C\u17C1", u"\u1791\u17B9\u1780\u178A\u17C4\u17C7", u"\u1793\u17C6\u1794\u17BB\u17D0\u1784",
               u"\u179F\u17BC\u1780\u17BC\u17A1\u17B6"},
              u"\u17A2\u179A\u1782\u17BB\u178E", u"\u1794\u17C1\u17A1\u17B6 2"};
    case 51:
      return {u"Ch\u01A1\u0323 Korvane", u"S\u00F4\u0301 12 \u0111\u01B0\u01A1\u0300ng Ca\u0309ng",
              {u"Ca\u0300 ph\u00EA h\u1EA1t", u"S\u1EEFa y\u1EBFn m\u1EA1ch", u"B\u00E1nh s\u1EEBng b\u00F2 x3", u"S\u00F4 c\u00F4 la \u0111en"},
              u"C\u1EA3m \u01A1n qu\u00FD kh\u00E1ch!", u"Qu\u1EA7y 2"};
    default:
      return {u"KORVANE MARKET", u"12 Harbour Road, Springfield",
              {u"Coffee beans 500 g", u"Oat milk 1 l", u"Croissant x3", u"Dark chocolate 100 g"},
              u"Thank you for shopping with us!", u"Till 2 / Operator 7"};
  }
}

// Decides whether DefineDevice turns on MULTILANG in the INF. 936, 949 and 950 are double-byte
// here too, although Sample has no texts for them.
bool IsDoubleByteSet(int charset) { return charset == 932 || charset == 936 || charset == 949 || charset == 950; }


}  // namespace

// The text of a result code for the step lines: "106 OPOS_E_ILLEGAL, extended 201 OPOS_EPTR_COVER_OPEN".
// The shop's logo, drawn here and written as a 24-bit BMP file: a framed band of diagonal
// stripes with a solid disc in its middle. Returns false when the file cannot be written.
bool WriteLogoBmp(const std::string& path) {
  // The logo is 160 x 64 pixels with a 4-pixel black frame.
  constexpr int kW = 160, kH = 64, kFrame = 4;
  // BMP rows are padded to a multiple of 4 bytes. 160 * 3 = 480 is already one, so kRow is 480 and
  // the file is 54 + 480 * 64 = 30774 bytes.
  constexpr int kRow = (kW * 3 + 3) & ~3;
  constexpr uint32_t kSize = 54 + static_cast<uint32_t>(kRow) * kH;
  std::string b(kSize, '\0');
  // Writes v little-endian into n bytes at offset at, as BMP headers need.
  auto put = [&](size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  // The 14-byte file header and the 40-byte info header. The size, pixel offset 54, header size,
  // width, height, one plane and 24 bits per pixel are set. The remaining fields stay zero from
  // the string's initial fill, which means no compression.
  b[0] = 'B';
  b[1] = 'M';
  put(2, kSize, 4);
  put(10, 54, 4);
  put(14, 40, 4);
  put(18, kW, 4);
  // A positive height makes the first stored row the bottom one. The picture is symmetric, so the
  // order does not change how it looks.
  put(22, kH, 4);  // bottom-up rows
  put(26, 1, 2);
  put(28, 24, 2);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const bool frame = x < kFrame || y < kFrame || x >= kW - kFrame || y >= kH - kFrame;
      // The centre is (80, 32). The disc has radius 20, and the white ring out to radius 26 keeps
      // the stripes off it.
      const int dx = x - kW / 2, dy = y - kH / 2;
      const bool disc = dx * dx + dy * dy <= 20 * 20;
      const bool ring = !disc && dx * dx + dy * dy <= 26 * 26;
      // Diagonal bands 6 pixels wide along x + y alternate ink and paper. They stay at least 4
      // pixels inside the frame, which leaves a white margin.
      const bool stripe = ((x + y) / 6) % 2 == 0 && y > kFrame + 3 && y < kH - kFrame - 4 && x > kFrame + 3 &&
                          x < kW - kFrame - 4;
      const bool ink = frame || disc || (!ring && stripe);
      // Black (0) or white (0xFF) in all three channels, so the printer only ever sees the two
      // tones.
      const char v = ink ? 0 : static_cast<char>(0xFF);
      for (int c = 0; c < 3; ++c) b[54 + static_cast<size_t>(y) * kRow + static_cast<size_t>(x) * 3 + c] = v;
    }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(b.data(), static_cast<std::streamsize>(b.size()));
  // The stream state is sticky, so a failed open, write or flush all give false.
  return static_cast<bool>(out.flush());
}

// Builds e.g. "999" for an unknown code. The extended part is added when rc is OPOS_E_EXTENDED or
// rcEx is nonzero, e.g. rcEx 201 appends ", extended 201 OPOS_EPTR_COVER_OPEN".
std::string ResultText(long rc, long rcEx) {
  std::string s = std::to_string(rc);
  if (const char* name = ResultCodeName(rc); *name) s += std::string(" ") + name;
  if (rc == OPOS_E_EXTENDED || rcEx != 0) {
    s += ", extended " + std::to_string(rcEx);
    if (const char* name = ExtendedCodeName(rcEx); *name) s += std::string(" ") + name;
  }
  return s;
}

namespace {

// What the event handlers record. Handlers run on the apartment thread; Run waits here.
struct EventRecord {
  std::mutex mutex;                 // guards everything below; no other lock is taken inside
  std::condition_variable changed;  // signalled after every recorded event
  // A set, so a repeated OutputComplete for one ID changes nothing.
  std::set<LONG> completed;         // OutputIDs of the OutputComplete events
  std::vector<std::string> errors;  // Error events, as text
};

}  // namespace

// The charsets that Sample has texts for, plus 1252, which uses the Latin default.
bool IsDemoCharset(int charset) {
  switch (charset) {
    case 1252: case 932: case 1256: case 27: case 34: case 42: case 51: return true;
    default: return false;
  }
}

// The empty string for unknown codes is what ResultText tests with *name before appending a name.
const char* ResultCodeName(long rc) {
  switch (rc) {
    case OPOS_SUCCESS: return "OPOS_SUCCESS";
    case OPOS_E_CLOSED: return "OPOS_E_CLOSED";
    case OPOS_E_CLAIMED: return "OPOS_E_CLAIMED";
    case OPOS_E_NOTCLAIMED: return "OPOS_E_NOTCLAIMED";
    case OPOS_E_NOSERVICE: return "OPOS_E_NOSERVICE";
    case OPOS_E_DISABLED: return "OPOS_E_DISABLED";
    case OPOS_E_ILLEGAL: return "OPOS_E_ILLEGAL";
    case OPOS_E_NOHARDWARE: return "OPOS_E_NOHARDWARE";
    case OPOS_E_OFFLINE: return "OPOS_E_OFFLINE";
    case OPOS_E_NOEXIST: return "OPOS_E_NOEXIST";
    case OPOS_E_EXISTS: return "OPOS_E_EXISTS";
    case OPOS_E_FAILURE: return "OPOS_E_FAILURE";
    case OPOS_E_TIMEOUT: return "OPOS_E_TIMEOUT";
    case OPOS_E_BUSY: return "OPOS_E_BUSY";
    case OPOS_E_EXTENDED: return "OPOS_E_EXTENDED";
    default: return "";
  }
}

const char* ExtendedCodeName(long rcEx) {
  switch (rcEx) {
    case 201: return "OPOS_EPTR_COVER_OPEN";
    case 202: return "OPOS_EPTR_JRN_EMPTY";
    case 203: return "OPOS_EPTR_REC_EMPTY";
    case 204: return "OPOS_EPTR_SLP_EMPTY";
    case 205: return "OPOS_EPTR_SLP_FORM";
    case 206: return "OPOS_EPTR_TOOBIG";
    case 207: return "OPOS_EPTR_BADFORMAT";
    case 211: return "OPOS_EPTR_REC_CARTRIDGE_REMOVED";
    case 212: return "OPOS_EPTR_REC_CARTRIDGE_EMPTY";
    case 213: return "OPOS_EPTR_REC_HEAD_CLEANING";
    default: return "";
  }
}

CReceiptDemo::CReceiptDemo(DemoOptions options, std::FILE* out, std::FILE* err)
    : m_options(std::move(options)), m_out(out), m_err(err) {}

// Flushes at once so that failures appear in order with the step lines, the event lines and the
// install tool's output.
void CReceiptDemo::Fail(const std::string& message) {
  std::fprintf(m_err, "krv-receipt-demo: %s\n", message.c_str());
  std::fflush(m_err);
}

void CReceiptDemo::Note(const std::string& message) {
  std::fprintf(m_out, "%s\n", message.c_str());
  std::fflush(m_out);
}

// Both folders are required. They are made absolute and normalised, then created if needed.
// m_options is rewritten so every later path (INF, logs, listing) is absolute.
bool CReceiptDemo::PrepareFolders() {
  if (m_options.root.empty() || m_options.outDir.empty()) {
    Fail("no configuration root or output folder given");
    return false;
  }
  std::error_code ec;
  const fs::path root = fs::absolute(m_options.root, ec).lexically_normal();
  const fs::path out = fs::absolute(m_options.outDir, ec).lexically_normal();
  for (const fs::path& dir : {root, out}) {
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir)) {
      Fail("cannot create the folder " + dir.string() + (ec ? ": " + ec.message() : std::string()));
      return false;
    }
  }
  m_options.root = root.string();
  m_options.outDir = out.string();
  // Everything below (the registry store, the install step, the service's logs) reads the
  // configuration root from the environment.
  if (setenv("OPOS_ROOT", m_options.root.c_str(), 1) != 0) {
    Fail("cannot set OPOS_ROOT");
    return false;
  }
  m_listingPath = (out / "receipt-listing.txt").string();
  m_picturePath = (out / "receipt.png").string();
  Note("configuration root: " + m_options.root);
  return true;
}

// Checks before spawning that the tool is executable and the library readable, so a missing build
// target gets its own message instead of a spawn or exit error.
bool CReceiptDemo::InstallServices() {
  const std::string& tool = m_options.installTool;
  if (tool.empty() || access(tool.c_str(), X_OK) != 0) {
    Fail("the install tool receipt-install is missing (" + tool + "); build the target receipt-install");
    return false;
  }
  if (m_options.library.empty() || access(m_options.library.c_str(), R_OK) != 0) {
    Fail("the service library is missing (" + m_options.library + "); build the target ReceiptService");
    return false;
  }
  // The arguments go to the program as they are: no shell sees the paths.
  std::vector<std::string> args = {tool, "--data", m_options.dataDir, "--library", m_options.library};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay alive and unchanged until posix_spawn
  // returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Lines already buffered are written out before the tool starts writing to the same terminal.
  std::fflush(m_out);
  std::fflush(m_err);
  pid_t pid = 0;
  // posix_spawn reports failure through its return value, not errno, which is why that value is
  // passed to the message.
  const int spawned = posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ);
  if (spawned != 0) {
    Fail("cannot start " + tool + ": " + std::generic_category().message(spawned));
    return false;
  }
  int status = 0;
  // waitpid is retried when a signal interrupts it. Any other error leaves the child's result
  // unknown.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      Fail("lost the install step " + tool);
      return false;
    }
  }
  // Both a nonzero exit code and a death by signal count as failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Fail("the install step failed (" + tool + " exited with " +
         (WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : std::string("a signal")) +
         "): the INF files of " + m_options.dataDir + " or the library " + m_options.library +
         " could not be installed into " + m_options.root);
    return false;
  }
  return true;
}

bool CReceiptDemo::DefineDevice(uint16_t tcpPort) {
  const std::u16string name = Utf8ToU16(m_options.deviceName);
  if (!Registry::IsValidKeyComponent(name)) {
    Fail("\"" + m_options.deviceName + "\" cannot be a logical device name");
    return false;
  }
  const std::u16string model = Utf8ToU16(m_options.model);
  const std::u16string key = kPrinterClassKey + name;
  // E.g. model RCP-T2 gives <root>/install/RCP-T2.inf, which the install step is expected to have
  // copied.
  const std::string inf = m_options.root + "/install/" + m_options.model + ".inf";
  Registry reg = Registry::Default();
  // A logical device as the setup utility writes it: a network printer on 127.0.0.1.
  reg.DeleteKey(key);
  bool ok = reg.SetString(key, u"", kServiceProgId) && reg.SetString(key, u"DeviceName", model) &&
            reg.SetString(key, u"DeviceDesc", u"KORVANE " + model) &&
            reg.SetString(key, u"Description", u"KORVANE POSPrinter Service Object") &&
            reg.SetString(key, u"Version", u"1.14.2") && reg.SetString(key, u"Port", u"Ethernet") &&
            reg.SetString(key, u"TcpIp", u"127.0.0.1") && reg.SetDword(key, u"TcpPort", tcpPort) &&
            reg.SetString(key, u"inf", Utf8ToU16(inf)) && reg.SetDword(key, u"Model", m_options.modelCode) &&
            reg.SetDword(key, u"Log", 1) && reg.SetString(key, u"OutputBuf", u"4096") &&
            reg.SetString(key, u"InputBuf", u"4096");
  if (!ok) {
    Fail("cannot write the logical device into " + reg.File() + ": " + Registry::LastError());
    return false;
  }
  if (!fs::exists(inf)) {
    Fail("the model's INF file " + inf + " was not installed");
    return false;
  }
  // Thai3Pass is written only when asked for, and it is checked separately so the message names
  // it.
  if (m_options.thai3Pass && !reg.SetDword(key, u"Thai3Pass", 1)) {
    Fail("cannot write Thai3Pass into " + reg.File() + ": " + Registry::LastError());
    return false;
  }
  // Settings of the model's INF file (the demo's own installed copy): the double-byte fonts
  // are selected with MULTILANG; Arabic in page 1256 prints its contextual glyphs, which exist
  // in page 22 only, with MIXED1256 (page switches around them).
  const char* infSwitch = IsDoubleByteSet(m_options.charset) ? "MULTILANG"
                          : m_options.charset == 1256        ? "MIXED1256"
                                                             : nullptr;
  if (infSwitch != nullptr) {
    std::ifstream in(inf, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    // Only the first "NAME=0" becomes "NAME=1". When it is absent, the file is written back
    // unchanged.
    const std::string off = std::string(infSwitch) + "=0";
    const size_t at = text.find(off);
    if (at != std::string::npos) text.replace(at, off.size(), std::string(infSwitch) + "=1");
    std::ofstream out(inf, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
      Fail("cannot write " + inf);
      return false;
    }
  }
  Note("logical device: POSPrinter \"" + m_options.deviceName + "\" = " + m_options.model + " at 127.0.0.1:" +
       std::to_string(tcpPort));
  return true;
}

// Returns kDemoOk, or kDemoFailed when any step failed. The early returns happen before the
// control object is ever opened.
int CReceiptDemo::Run() {
  if (!PrepareFolders()) return kDemoFailed;

  // A chosen character set always replaces the model and model code given in the options.
  if (m_options.charset != 0) {
    // The model whose INF lists the printer pages; text is printed through code pages.
    m_options.model = "RCP-T2";
    m_options.modelCode = 1021;
  }

  // 1. The virtual printer.
  vprinter::Options vopt;
  if (m_options.charset != 0) vopt.encoding = 0;
  vopt.port = m_options.port;
  vopt.paperWidthDots = m_options.paperWidthDots;
  vopt.drawerAutoCloseMs = m_options.drawerCloseMs;
  vprinter::VirtualPrinter printer(vopt);
  if (!printer.Start()) {
    Fail("the virtual printer cannot listen on 127.0.0.1:" + std::to_string(m_options.port) + ": " +
         printer.LastError());
    return kDemoFailed;
  }
  Note("virtual printer: listening on 127.0.0.1:" + std::to_string(printer.Port()));

  // Whatever happens from here on, what the printer received is written out.
  bool failed = false;
  // Captures by reference. It is called on every exit after the printer started, and it can itself
  // set failed.
  auto writeRecord = [&]() {
    std::ofstream listing(m_listingPath, std::ios::binary | std::ios::trunc);
    listing << printer.Listing();
    listing.close();
    if (!listing) {
      Fail("cannot write the command listing " + m_listingPath);
      failed = true;
    } else {
      Note("command listing: " + m_listingPath);
    }
    std::string why;
    if (!printer.RenderPng(m_picturePath, &why)) {
      Fail("cannot write the picture of the paper " + m_picturePath + ": " + why);
      failed = true;
    } else {
      Note("paper picture:   " + m_picturePath);
    }
  };

  // 2. The services and the logical device.
  if (!InstallServices() || !DefineDevice(printer.Port())) {
    writeRecord();
    return kDemoFailed;
  }
  // Each command's answer is printed. Any answer starting with "error" ends the demo before the
  // control object is used.
  for (const std::string& command : m_options.printerCommands) {
    const std::string answer = printer.Execute(command);
    Note("virtual printer: " + command + " -> " + answer);
    if (answer.rfind("error", 0) == 0) {
      Fail("the virtual printer refused \"" + command + "\": " + answer);
      writeRecord();
      return kDemoFailed;
    }
  }

  // 3. The receipt through the control object.
  auto events = std::make_shared<EventRecord>();
  bool claimed = false, enabled = false;
  {
    CPosPrinterControl ptr;
    ControlEvents handlers;
    handlers.outputCompleteEvent = [this, events](LONG id) {
      std::fprintf(m_out, "  event OutputComplete(%ld)\n", static_cast<long>(id));
      std::fflush(m_out);
      std::lock_guard<std::mutex> lock(events->mutex);
      events->completed.insert(id);
      events->changed.notify_all();
    };
    handlers.errorEvent = [this, events](LONG rc, LONG rcEx, LONG locus, LONG& response) {
      const std::string text = ResultText(rc, rcEx) + ", locus " + std::to_string(locus);
      std::fprintf(m_out, "  event Error(%s) -> clear\n", text.c_str());
      std::fflush(m_out);
      // Answering clear lets the queued output be cleared; the wait below then ends on the
      // recorded error.
      response = OPOS_ER_CLEAR;
      std::lock_guard<std::mutex> lock(events->mutex);
      events->errors.push_back(text);
      events->changed.notify_all();
    };
    handlers.statusUpdateEvent = [this](LONG status) {
      std::fprintf(m_out, "  event StatusUpdate(%ld)\n", static_cast<long>(status));
      std::fflush(m_out);
    };
    ptr.SetEvents(handlers);

    // Prints the step's line; false (with the failure message) when rc is not success.
    auto step = [&](const std::string& what, LONG rc, LONG rcEx) {
      std::fprintf(m_out, "  %-46s -> %s\n", what.c_str(), ResultText(rc, rcEx).c_str());
      std::fflush(m_out);
      if (rc == OPOS_SUCCESS) return true;
      Fail(what + " failed: " + ResultText(rc, rcEx) + " (monitor log: " + m_options.root + "/install/Log/" +
           m_options.deviceName + "_Mon_*.log)");
      failed = true;
      return false;
    };
    // method takes rc from a call's return value. setter reads GetResultCode after a property
    // write. The extended code is fetched only on failure and is shown as 0 otherwise.
    auto method = [&](const std::string& what, LONG rc) {
      return step(what, rc, rc == OPOS_SUCCESS ? 0 : ptr.GetResultCodeExtended());
    };
    auto setter = [&](const std::string& what) {
      const LONG rc = ptr.GetResultCode();
      return step(what, rc, rc == OPOS_SUCCESS ? 0 : ptr.GetResultCodeExtended());
    };

    std::vector<LONG> outputIds;
    const std::u16string device = Utf8ToU16(m_options.deviceName);
    // Open is reported by hand because its failure message also carries GetOpenResult.
    const LONG openRc = ptr.Open(device);
    std::fprintf(m_out, "  %-46s -> %s\n", ("Open(\"" + m_options.deviceName + "\")").c_str(),
                 ResultText(openRc, 0).c_str());
    if (openRc != OPOS_SUCCESS) {
      Fail("Open(\"" + m_options.deviceName + "\") failed: " + ResultText(openRc, 0) + ", OpenResult " +
           std::to_string(ptr.GetOpenResult()) + " (see docs/CONTROL_OBJECTS.md)");
      failed = true;
    }
    const bool opened = !failed;
    if (opened) claimed = method("ClaimDevice(" + std::to_string(m_options.claimTimeoutMs) + ")",
                                  ptr.ClaimDevice(static_cast<LONG>(m_options.claimTimeoutMs)));
    if (claimed) {
      ptr.SetDeviceEnabled(true);
      enabled = setter("DeviceEnabled = true");
    }

    // A refused character set clears enabled, which stops all printing below.
    if (enabled && m_options.charset != 0) {
      ptr.SetCharacterSet(m_options.charset);
      enabled = setter("CharacterSet = " + std::to_string(m_options.charset));
    }
    const SampleTexts words = Sample(m_options.charset);

    // 42 columns unless the device reports between 24 and 80. For example, 48 is used and 100 is
    // ignored.
    size_t width = 42;
    if (enabled) {
      const LONG chars = ptr.GetRecLineChars();
      if (chars >= 24 && chars <= 80) width = static_cast<size_t>(chars);
    }
    // Double-width text uses half the columns, e.g. 21 at width 42, which is why the TOTAL line is
    // laid out with wide.
    const size_t wide = width / 2;  // columns at double width

    // The logo at the top, centred, printed synchronously from a picture file written here.
    bool printed = enabled;
    if (printed) {
      const std::string logo = (fs::path(m_options.outDir) / "logo.bmp").string();
      if (!WriteLogoBmp(logo)) {
        Fail("cannot write the logo picture " + logo);
        failed = true;
        printed = false;
      } else {
        printed = method("PrintBitmap(receipt, logo.bmp, as is, centre)  [synchronous]",
                         ptr.PrintBitmap(kReceiptStation, Utf8ToU16(logo), -11, -2));
      }
    }
    // The header, printed synchronously: it is on the paper when PrintNormal returns.
    if (printed) {
      // Standard OPOS escapes: cA centres, bC is bold, 4C is double width and height, and N resets
      // to normal. They are used here for the shop name.
      std::u16string header = kEsc + u"cA" + kEsc + u"bC" + kEsc + u"4C" + words.shop + u"\n" + kEsc + u"N";
      header += kEsc + u"cA" + words.street + u"\n";
      header += kEsc + u"cA" + u"Receipt 0042    2024-05-17 10:32\n" + kEsc + u"N" + u"\n";
      printed = method("PrintNormal(receipt, header)  [synchronous]", ptr.PrintNormal(kReceiptStation, header));
    }
    if (printed) {
      // Switched on only after the logo and header, so those two stay synchronous and everything
      // after gets an OutputID.
      ptr.SetAsyncMode(true);
      printed = setter("AsyncMode = true");
    }
    // The body, printed asynchronously: each call returns at once with an OutputID.
    if (printed) {
      std::u16string items;
      // Only the item lines can hold Arabic. TOTAL, payment and footer widths are counted without
      // the ligature rule.
      const bool lamAlef = m_options.charset == 1256;
      items += Columns(words.items[0], u"12.90", width, lamAlef);
      items += Columns(words.items[1], u"2.40", width, lamAlef);
      items += Columns(words.items[2], u"4.50", width, lamAlef);
      items += Columns(words.items[3], u"3.20", width, lamAlef);
      items += std::u16string(width, u'-') + u"\n";
      std::u16string total = kEsc + u"bC" + kEsc + u"2C" + Columns(u"TOTAL", u"EUR 23.00", wide) + kEsc + u"N";
      total += Columns(u"Card payment", u"23.00", width) + u"\n";
      std::u16string footer = kEsc + u"cA" + kEsc + u"uC" + words.thanks + u"\n" + kEsc + u"N";
      footer += kEsc + u"rA" + words.operatorLine + u"\n" + kEsc + u"N" + u"\n\n";
      const std::pair<const char*, std::u16string> jobs[] = {
          {"items", items}, {"total", total}, {"footer", footer}};
      // The OutputID is read right after each accepted call, before the next one replaces it.
      for (const auto& [what, data] : jobs) {
        const LONG rc = ptr.PrintNormal(kReceiptStation, data);
        if (!method(std::string("PrintNormal(receipt, ") + what + ")  [asynchronous]", rc)) {
          printed = false;
          break;
        }
        outputIds.push_back(ptr.GetOutputID());
        std::fprintf(m_out, "  %-46s    OutputID %ld\n", "", static_cast<long>(outputIds.back()));
      }
    }
    // The receipt number as a Code 128 and its address as a QR code, centred, asynchronously.
    if (printed) {
      // The symbology, size and alignment values go to PrintBarCode unchanged.
      const struct {
        const char* what;
        std::u16string data;
        LONG symbology, height, width;
      } codes[] = {{"Code 128", u"RCPT-0042", 110, 80, 400},
                   {"QR code", u"https://receipts.example.com/r/0042", 204, 1, 200}};
      for (const auto& code : codes) {
        const LONG rc = ptr.PrintBarCode(kReceiptStation, code.data, code.symbology, code.height, code.width, -2, -13);
        if (!method(std::string("PrintBarCode(receipt, ") + code.what + ")  [asynchronous]", rc)) {
          printed = false;
          break;
        }
        outputIds.push_back(ptr.GetOutputID());
        std::fprintf(m_out, "  %-46s    OutputID %ld\n", "", static_cast<long>(outputIds.back()));
      }
    }
    if (printed) {
      // The cut is queued after the codes and gets an OutputID like them.
      printed = method("CutPaper(" + std::to_string(kFullCut) + ")  [asynchronous]", ptr.CutPaper(kFullCut));
      if (printed) {
        outputIds.push_back(ptr.GetOutputID());
        std::fprintf(m_out, "  %-46s    OutputID %ld\n", "", static_cast<long>(outputIds.back()));
      }
    }
    // Wait for the OutputComplete event of every asynchronous call (or an Error event).
    if (printed) {
      // The predicate runs under the mutex the handlers take, so events that arrived before the
      // wait are already in the record. The wait ends at the first error, when every recorded ID
      // has completed, or at the timeout, when done is false.
      std::unique_lock<std::mutex> lock(events->mutex);
      const bool done = events->changed.wait_for(lock, std::chrono::milliseconds(m_options.eventTimeoutMs), [&] {
        if (!events->errors.empty()) return true;
        for (LONG id : outputIds)
          if (!events->completed.count(id)) return false;
        return true;
      });
      // An error is reported even if the IDs also completed.
      if (!events->errors.empty()) {
        Fail("the printer reported an error while printing: " + events->errors.front());
        failed = true;
      } else if (!done) {
        std::string missing;
        for (LONG id : outputIds)
          if (!events->completed.count(id)) missing += " " + std::to_string(id);
        Fail("no OutputComplete event within " + std::to_string(m_options.eventTimeoutMs) +
             " ms for OutputID" + missing);
        failed = true;
      } else {
        Note("  all " + std::to_string(outputIds.size()) + " asynchronous outputs completed");
      }
    }

    // Disable, release and close whatever was reached, also after a failure.
    if (enabled) {
      ptr.SetDeviceEnabled(false);
      setter("DeviceEnabled = false");
    }
    if (claimed) method("ReleaseDevice()", ptr.ReleaseDevice());
    if (opened) method("Close()", ptr.Close());
  }

  // 4. The cash drawer: opened, and closed again by the cashier (the virtual printer).
  if (!failed && !m_options.drawerName.empty() && !OpenDrawerAndWait()) failed = true;

  // 5. What the printer received.
  if (!failed) {
    // Every output was confirmed by the printer, so the cut is on the paper.
    if (!printer.WaitUntil([](const vprinter::Counters& c) { return c.cuts >= 1; }, 2000)) {
      Fail("the virtual printer received no cut although every output completed");
      failed = true;
    }
  }
  const vprinter::Counters c = printer.GetCounters();
  Note("virtual printer: " + std::to_string(c.bytesReceived) + " bytes received, " + std::to_string(c.textLines) +
       " text lines, " + std::to_string(c.cuts) + " cut(s), " + std::to_string(c.jobs) + " completed job(s)");
  // The printer is stopped before the record is written, so the listing and picture show
  // everything it received.
  printer.Stop();
  writeRecord();
  if (failed) {
    Fail("the receipt demo FAILED (see the messages above)");
    return kDemoFailed;
  }
  Note("receipt demo: done");
  return kDemoOk;
}

}  // namespace krv::demo
