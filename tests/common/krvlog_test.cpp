// Trace registry and monitor log: file names, line formats, encodings, rotation, clean-up,
// marker files, refused names and concurrent writers — all in a temporary folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/KRVLog.h"

namespace fs = std::filesystem;

namespace {

// A wall clock and a tick the tests move by hand.
std::mutex g_clockMutex;
krvtrace::LocalTime g_now{2026, 12, 13, 9, 45, 7, 89};
uint64_t g_tick = 1000000;

void SetClock(int month, int day, int hour, int minute, int second = 0, int ms = 0) {
  std::lock_guard<std::mutex> lock(g_clockMutex);
  g_now = krvtrace::LocalTime{2026, month, day, hour, minute, second, ms};
}
void AdvanceTick(uint64_t ms) {
  std::lock_guard<std::mutex> lock(g_clockMutex);
  g_tick += ms;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Utf16Le(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

std::u16string FromUtf16Le(const std::string& bytes) {
  std::u16string out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  return out;
}

std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::vector<std::string> FilesIn(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/krvlog_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_root = tmpl;
    m_module = m_root / "module";
    fs::create_directories(m_module);
    krvtrace::SetModuleFolderForTests(XStringW::FromUtf8(m_module.string()));
    SetClock(12, 13, 9, 45, 7, 89);
    krvtrace::SetTimeSource([] {
      std::lock_guard<std::mutex> lock(g_clockMutex);
      return g_now;
    });
    krvtrace::SetTickSource([] {
      std::lock_guard<std::mutex> lock(g_clockMutex);
      return g_tick;
    });
    CKRVLoger::Instance().ResetForTests();
  }

  void TearDown() override {
    for (int id : m_channels) krvtrace::RemoveChannel(id);
    CKRVLoger::Instance().ResetForTests();
    krvtrace::SetNarrowLogs(false);
    krvtrace::SetTimeSource({});
    krvtrace::SetTickSource({});
    krvtrace::SetModuleFolderForTests(XStringW());
    std::error_code ec;
    fs::remove_all(m_root, ec);
  }

  void Register(int id, int level, const char* name, const char* folder = "") {
    m_channels.push_back(id);
    krvtrace::RegisterChannel(id, level, XStringW::FromUtf8(name), XStringW::FromUtf8(folder));
  }

  fs::path TraceDir() const { return fs::path(krvtrace::TraceFolder().ToUtf8()); }

  fs::path m_root;
  fs::path m_module;
  std::vector<int> m_channels;
};

// --- trace registry -------------------------------------------------------------------------

TEST_F(LogTest, TextLinesCarryTimeCallSiteAndErrorMark) {
  Register(100, 1, "PortNet");
  EXPECT_EQ(krvtrace::TraceFolder().ToUtf8(), (m_module / "Log").string());
  EXPECT_TRUE(krvtrace::ChannelFileName(100).IsEmpty());
  const int infoLine = __LINE__ + 1;
  KRV_TRACE_INFO(100, "+Open port %@ (%d)", W("192.168.0.5"), 9100);
  const int errorLine = __LINE__ + 1;
  KRV_TRACE_ERROR(100, "-Open: failed %d", 5);
  KRV_TRACE_DEBUG(100, "debug is above level 1");
  KRV_TRACE_INFO(555, "never registered");

  EXPECT_EQ(krvtrace::ChannelFileName(100).ToUtf8(), "PortNet_1213_0945.log");
  EXPECT_EQ(FilesIn(TraceDir()), std::vector<std::string>{"PortNet_1213_0945.log"});
  const std::string expected = "(09:45:07.089) TestBody(" + std::to_string(infoLine) +
                               ") : +Open port 192.168.0.5 (9100)\r\n"
                               "(09:45:07.089) TestBody(" + std::to_string(errorLine) +
                               ") : <ERROR> -Open: failed 5\r\n";
  EXPECT_EQ(ReadFile(TraceDir() / "PortNet_1213_0945.log"), Utf16Le(U16(expected)));  // no byte-order mark
}

TEST_F(LogTest, LevelTwoAddsDebugLinesAndLevelZeroWritesNothing) {
  Register(101, 2, "PortCom");
  Register(102, 0, "PortUsb");
  KRV_TRACE_DEBUG(101, "debug %x", 255);
  KRV_TRACE_INFO(102, "silent");
  EXPECT_EQ(krvtrace::ChannelLevel(102), 0);
  EXPECT_EQ(krvtrace::ChannelLevel(999), -1);
  const std::u16string text = FromUtf16Le(ReadFile(TraceDir() / "PortCom_1213_0945.log"));
  EXPECT_NE(text.find(u"debug ff\r\n"), std::u16string::npos);
  EXPECT_FALSE(fs::exists(TraceDir() / "PortUsb_1213_0945.log"));
}

TEST_F(LogTest, ExeSuffixIsDroppedFromTheFilePrefix) {
  Register(103, 1, "Receipt.EXE");
  KRV_TRACE_INFO(103, "x");
  EXPECT_EQ(krvtrace::ChannelFileName(103).ToUtf8(), "Receipt_1213_0945.log");
}

TEST_F(LogTest, FirstRegistrationFixesARelativeFolderUnderTheModule) {
  Register(104, 1, "PortNet", "Trace\\Sub\\");
  Register(105, 1, "PortCom", "/elsewhere");  // ignored: the folder is already fixed
  EXPECT_EQ(TraceDir(), m_module / "Trace" / "Sub");
  KRV_TRACE_INFO(105, "x");
  EXPECT_TRUE(fs::exists(m_module / "Trace" / "Sub" / "PortCom_1213_0945.log"));
}

TEST_F(LogTest, AbsoluteFolderIsUsedAsGiven) {
  const fs::path abs = m_root / "abs" / "logs";
  Register(106, 1, "PortNet", (abs.string() + "/").c_str());
  KRV_TRACE_INFO(106, "x");
  EXPECT_TRUE(fs::exists(abs / "PortNet_1213_0945.log"));
}

TEST_F(LogTest, BinaryTraceHoldsExactlyTheBytesWritten) {
  Register(100 + krvtrace::kBinaryChannelOffset, 1, "NetPRN");
  const std::string bytes("\x1B\x40\x00\xFFhello\r\n", 10);
  krvtrace::Binary(100, bytes.data(), 4);
  krvtrace::Binary(100, bytes.data() + 4, bytes.size() - 4);
  krvtrace::Binary(101, bytes.data(), bytes.size());  // no binary channel for that port
  EXPECT_EQ(FilesIn(TraceDir()), std::vector<std::string>{"NetPRN_1213_0945.bin"});
  EXPECT_EQ(ReadFile(TraceDir() / "NetPRN_1213_0945.bin"), bytes);
}

TEST_F(LogTest, FileIsReplacedAtThreeMegabytes) {
  Register(100, 1, "PortNet");
  KRV_TRACE_INFO(100, "first");
  const fs::path first = TraceDir() / "PortNet_1213_0945.log";
  fs::resize_file(first, 3 * 1024 * 1024 - 1);
  KRV_TRACE_INFO(100, "still fits");  // below the limit before this line
  EXPECT_EQ(krvtrace::ChannelFileName(100).ToUtf8(), "PortNet_1213_0945.log");
  SetClock(12, 13, 9, 46);
  KRV_TRACE_INFO(100, "next");
  EXPECT_EQ(krvtrace::ChannelFileName(100).ToUtf8(), "PortNet_1213_0946.log");
  EXPECT_NE(FromUtf16Le(ReadFile(TraceDir() / "PortNet_1213_0946.log")).find(u"next"), std::u16string::npos);
  // Full again within the same minute: a numbered file, never the full one again.
  fs::resize_file(TraceDir() / "PortNet_1213_0946.log", 3 * 1024 * 1024);
  KRV_TRACE_INFO(100, "same minute");
  EXPECT_EQ(krvtrace::ChannelFileName(100).ToUtf8(), "PortNet_1213_0946_1.log");
}

TEST_F(LogTest, FileIsReplacedOnTheFirstWriteAfterOneHour) {
  Register(100, 1, "PortNet");
  Register(100 + krvtrace::kBinaryChannelOffset, 1, "NetPRN");
  KRV_TRACE_INFO(100, "a");
  krvtrace::Binary(100, "ab", 2);
  SetClock(12, 13, 10, 45);
  AdvanceTick(3600 * 1000);  // exactly one hour: not yet
  KRV_TRACE_INFO(100, "b");
  EXPECT_EQ(krvtrace::ChannelFileName(100).ToUtf8(), "PortNet_1213_0945.log");
  AdvanceTick(1);
  KRV_TRACE_INFO(100, "c");
  krvtrace::Binary(100, "cd", 2);
  EXPECT_EQ(krvtrace::ChannelFileName(100).ToUtf8(), "PortNet_1213_1045.log");
  // A binary trace stays binary when it is replaced.
  EXPECT_EQ(krvtrace::ChannelFileName(100 + krvtrace::kBinaryChannelOffset).ToUtf8(), "NetPRN_1213_1045.bin");
  EXPECT_EQ(ReadFile(TraceDir() / "NetPRN_1213_1045.bin"), "cd");
}

TEST_F(LogTest, FatalLinesAreAlwaysWritten) {
  KRV_TRACE_FATAL("allocation of %d bytes failed", 64);
  const fs::path file = m_module / "Log" / "fatal_1213_0945.log";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_NE(FromUtf16Le(ReadFile(file)).find(u") : <ERROR> allocation of 64 bytes failed\r\n"), std::u16string::npos);
}

TEST_F(LogTest, HexDumpGoesToTheGeneralChannel) {
  krvtrace::HexDump("cmd", "\x1B\x40", 2);  // no general channel yet: nothing
  Register(krvtrace::kGeneralChannel, 1, "KRVLib");
  krvtrace::HexDump("cmd", "\x1B\x40", 2);
  krvtrace::HexDump(nullptr, "\x0A", 1);
  EXPECT_EQ(ReadFile(TraceDir() / "KRVLib_1213_0945.log"), Utf16Le(u"DEBUGHEX : cmd = 1B 40 \r\nDEBUGHEX : 0A \r\n"));
}

TEST_F(LogTest, NarrowLogsAreAnsiText) {
  krvtrace::SetNarrowLogs(true);
  Register(100, 1, "PortCom");
  const int line = __LINE__ + 1;
  KRV_TRACE_INFO(100, "caf\xC3\xA9");
  EXPECT_EQ(ReadFile(TraceDir() / "PortCom_1213_0945.log"),
            "(09:45:07.089) TestBody(" + std::to_string(line) + ") : caf\xE9\r\n");
}

TEST_F(LogTest, UnsafeChannelNamesGetNoFileAndAFatalLine) {
  const char* bad[] = {"../evil", "a/b", "a\\b", "tab\there", ""};
  int id = 200;
  for (const char* name : bad) {
    Register(id, 1, name);
    EXPECT_EQ(krvtrace::ChannelLevel(id), -1) << name;
    ++id;
  }
  EXPECT_FALSE(fs::exists(m_module / "evil_1213_0945.log"));
  EXPECT_EQ(FilesIn(TraceDir()), std::vector<std::string>{"fatal_1213_0945.log"});
  const std::u16string fatal = FromUtf16Le(ReadFile(TraceDir() / "fatal_1213_0945.log"));
  EXPECT_NE(fatal.find(u"invalid log name \"../evil\""), std::u16string::npos);
  EXPECT_NE(fatal.find(u"invalid log name \"tab?here\""), std::u16string::npos);
}

TEST_F(LogTest, MarkerFilesAreLookedUpBesideTheModule) {
  EXPECT_FALSE(krvtrace::MarkerExists("trace.txt"));
  std::ofstream(m_module / "trace.txt").put('\n');
  std::ofstream(m_module / "trace.bin").put('\n');
  EXPECT_TRUE(krvtrace::MarkerExists("trace.txt"));
  EXPECT_TRUE(krvtrace::MarkerExists("trace.bin"));
  EXPECT_FALSE(krvtrace::MarkerExists("../module/trace.txt"));
  EXPECT_EQ(krvtrace::ModuleFolder().ToUtf8(), m_module.string());
}

TEST(LogModule, ModuleFolderIsTheFolderOfThisProgram) {
  krvtrace::SetModuleFolderForTests(XStringW());
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(krvtrace::ModuleFolder().ToUtf8(), fs::path(std::string(exe, n)).parent_path().string());
}

// --- monitor log ----------------------------------------------------------------------------

TEST_F(LogTest, MonitorLinesAndFileName) {
  CKRVLoger& log = CKRVLoger::Instance();
  log.Open(0, XStringW::FromUtf8(m_root.string()));  // not enabled: nothing
  EXPECT_FALSE(log.IsOpen());
  log.Write(W("POSPrinter"), false, "ignored");
  log.Open(1, XStringW::FromUtf8(m_root.string()));
  EXPECT_EQ(log.LogFolder().ToUtf8(), (m_root / "Log").string());
  SetClock(12, 13, 9, 59, 1, 2);
  log.Write(W("POSPrinter"), false, "m_ctlPosPrinter1.ClaimDevice(%d);", 1000);
  log.Write(W("POSPrinter"), true, "-ClaimDevice: Failed %s %x %f %5d%", W("OpenPort"), 255, 2.5);
  const fs::path file = m_root / "Log" / "POSPrinter_Mon_121309.log";
  EXPECT_EQ(log.MonitorFileName(W("POSPrinter")).ToUtf8(), file.string());
  EXPECT_EQ(ReadFile(file), "\xFF\xFE" + Utf16Le(u"- (09:59:01.002) m_ctlPosPrinter1.ClaimDevice(1000);\r\n"
                                                  u"- (09:59:01.002) !ERROR: -ClaimDevice: Failed OpenPort ff 2.5 %5d%\r\n"));
}

TEST_F(LogTest, MonitorWithoutBaseFolderLogsBesideTheModule) {
  CKRVLoger& log = CKRVLoger::Instance();
  log.Open(1, XStringW());
  EXPECT_EQ(log.LogFolder().ToUtf8(), (m_module / "Log").string());
  log.Close(W("POSPrinter"));
  log.Open(1, W("inst\\"));
  EXPECT_EQ(log.LogFolder().ToUtf8(), (m_module / "inst" / "Log").string());
}

TEST_F(LogTest, MonitorContinuesInANewFileAtTheHour) {
  CKRVLoger& log = CKRVLoger::Instance();
  log.Open(1, XStringW::FromUtf8(m_root.string()));
  SetClock(12, 13, 9, 59, 59, 999);
  log.Write(W("CashDrawer"), false, "before");
  SetClock(12, 13, 10, 0, 0, 0);
  log.Write(W("CashDrawer"), false, "after");
  EXPECT_EQ(FilesIn(m_root / "Log"), (std::vector<std::string>{"CashDrawer_Mon_121309.log", "CashDrawer_Mon_121310.log"}));
  const std::string second = ReadFile(m_root / "Log" / "CashDrawer_Mon_121310.log");
  EXPECT_EQ(second, "\xFF\xFE" + Utf16Le(u"- (10:00:00.000) after\r\n"));
}

TEST_F(LogTest, NarrowMonitorFileHasNoByteOrderMark) {
  krvtrace::SetNarrowLogs(true);
  CKRVLoger& log = CKRVLoger::Instance();
  log.Open(1, XStringW::FromUtf8(m_root.string()));
  log.Write(W("LineDisplay"), false, "m_ctlDisplay1.DisplayText(%s);", W("\xC3\xA9t\xC3\xA9"));
  EXPECT_EQ(ReadFile(m_root / "Log" / "LineDisplay_Mon_121309.log"), "- (09:45:07.089) m_ctlDisplay1.DisplayText(\xE9t\xE9);\r\n");
}

TEST_F(LogTest, UnopenableMonitorFileIsRecordedInTheFatalFile) {
  CKRVLoger& log = CKRVLoger::Instance();
  log.Open(1, XStringW::FromUtf8(m_root.string()));
  fs::create_directories(m_root / "Log" / "POSPrinter_Mon_121309.log");  // a folder where the file should be
  log.Write(W("POSPrinter"), false, "lost");
  EXPECT_EQ(ReadFile(m_root / "Log" / "POSPrinter_Fatal_121309.log"), "\xFF\xFE" + Utf16Le(u"Log file creation error.\r\n"));
}

TEST_F(LogTest, UnsafeMonitorNameGetsNoFile) {
  CKRVLoger& log = CKRVLoger::Instance();
  log.Open(1, XStringW::FromUtf8(m_root.string()));
  log.Write(W("../../etc/x"), false, "line");
  log.Write(W("a\nb"), false, "line");
  EXPECT_TRUE(FilesIn(m_root / "Log").empty());
  EXPECT_TRUE(log.MonitorFileName(W("..")).IsEmpty());
  const std::u16string fatal = FromUtf16Le(ReadFile(m_module / "Log" / "fatal_1213_0945.log"));
  EXPECT_NE(fatal.find(u"invalid log name \"../../etc/x\""), std::u16string::npos);
  EXPECT_NE(fatal.find(u"invalid log name \"a?b\""), std::u16string::npos);
}

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : m_name(name) {
    if (const char* v = std::getenv(name)) m_old = v, m_had = true;
  }
  ~EnvGuard() {
    if (m_had) setenv(m_name, m_old.c_str(), 1);
    else unsetenv(m_name);
  }

 private:
  const char* m_name;
  std::string m_old;
  bool m_had = false;
};

TEST_F(LogTest, UserAccountLogMovesMonitorFilesToTheDocumentsFolder) {
  EnvGuard home("HOME"), config("XDG_CONFIG_HOME");
  const fs::path homeDir = m_root / "home";
  fs::create_directories(homeDir);
  setenv("HOME", homeDir.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (m_root / "cfg").c_str(), 1);
  std::ofstream(m_root / "setup.inf") << "[Other]\nUserAccountLog=0\n[special]\r\n  userAccountLog = 1 \r\n";

  CKRVLoger& log = CKRVLoger::Instance();
  log.Open(1, XStringW::FromUtf8(m_root.string()));
  EXPECT_EQ(log.LogFolder().ToUtf8(), (homeDir / "Documents" / "OPOS Log").string());
  log.Write(W("POSPrinter"), false, "x");
  EXPECT_TRUE(fs::exists(homeDir / "Documents" / "OPOS Log" / "POSPrinter_Mon_121309.log"));
  log.Close(W("POSPrinter"));

  // The XDG documents folder wins over $HOME/Documents.
  fs::create_directories(m_root / "cfg");
  std::ofstream(m_root / "cfg" / "user-dirs.dirs") << "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
  log.Open(1, XStringW::FromUtf8(m_root.string()));
  EXPECT_EQ(log.LogFolder().ToUtf8(), (homeDir / "Dokumente" / "OPOS Log").string());
  log.Close(W("POSPrinter"));

  // Without the switch: "Log" under the base folder.
  std::ofstream(m_root / "setup.inf") << "[SPECIAL]\nUserAccountLog=0\n";
  log.Open(1, XStringW::FromUtf8(m_root.string()));
  EXPECT_EQ(log.LogFolder().ToUtf8(), (m_root / "Log").string());
}

void SetAge(const fs::path& p, int days) {
  std::ofstream(p).put('x');
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - static_cast<time_t>(days) * 86400;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST_F(LogTest, LastCloseCleansFilesOlderThanFourteenDays) {
  CKRVLoger& log = CKRVLoger::Instance();
  log.Open(1, XStringW::FromUtf8(m_root.string()));
  log.Open(1, XStringW::FromUtf8((m_root / "ignored").string()));  // the first Open fixed the folder
  EXPECT_EQ(log.UseCount(), 2);
  const fs::path dir = m_root / "Log";
  fs::create_directories(dir / "sub");
  SetAge(dir / "old15.log", 15);
  SetAge(dir / "old13.log", 13);
  SetAge(dir / "sub" / "deep15.log", 15);
  log.Close(W("POSPrinter"));  // not the last one
  EXPECT_TRUE(fs::exists(dir / "old15.log"));
  log.Close(W("POSPrinter"));
  EXPECT_FALSE(log.IsOpen());
  EXPECT_FALSE(fs::exists(dir / "old15.log"));
  EXPECT_TRUE(fs::exists(dir / "old13.log"));
  EXPECT_TRUE(fs::exists(dir / "sub" / "deep15.log"));  // only files directly in the folder
  EXPECT_TRUE(fs::exists(dir / "POSPrinter_Mon_121309.log"));  // touched at the last Close
  log.Close(W("POSPrinter"));  // an extra Close does nothing
  EXPECT_EQ(log.UseCount(), 0);
}

// --- concurrency ----------------------------------------------------------------------------

TEST_F(LogTest, ConcurrentWritersKeepWholeLines) {
  Register(100, 2, "PortNet");
  Register(100 + krvtrace::kBinaryChannelOffset, 1, "NetPRN");
  CKRVLoger& log = CKRVLoger::Instance();
  log.Open(1, XStringW::FromUtf8(m_root.string()));
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        KRV_TRACE_DEBUG(100, "thread %d line %d", t, i);
        krvtrace::Binary(100, "0123456789", 10);
        CKRVLoger::Instance().Write(W("POSPrinter"), false, "thread %d line %d", t, i);
        krvtrace::RegisterChannel(300 + t, 1, W("PortTmp"));
        krvtrace::RemoveChannel(300 + t);
      }
    });
  for (auto& th : threads) th.join();
  // Every line whole: stamp, call site, text and line end, and none lost.
  auto checkLines = [](const std::u16string& text, const std::string& start) {
    std::istringstream lines(std::string(text.begin(), text.end()));
    int count = 0;
    std::string line;
    while (std::getline(lines, line)) {
      ++count;
      EXPECT_EQ(line.rfind(start, 0), 0u) << line;
      EXPECT_NE(line.find(" line "), std::string::npos) << line;
      EXPECT_EQ(line.back(), '\r') << line;
    }
    return count;
  };
  EXPECT_EQ(checkLines(FromUtf16Le(ReadFile(TraceDir() / "PortNet_1213_0945.log")), "(09:45:07.089) operator()("),
            kThreads * kLines);
  EXPECT_EQ(fs::file_size(TraceDir() / "NetPRN_1213_0945.bin"), static_cast<uintmax_t>(kThreads * kLines * 10));
  const std::string mon = ReadFile(m_root / "Log" / "POSPrinter_Mon_121309.log");
  ASSERT_EQ(mon.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(checkLines(FromUtf16Le(mon.substr(2)), "- (09:45:07.089) thread "), kThreads * kLines);
}

}  // namespace
