// KRVLog.cpp — the trace registry (numbered channels, binary port traces, the fatal log) and the
// monitor log of the service objects.
#include "common/KRVLog.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "common/LogFiles.h"
#include "platform/CodePage.h"
#include "platform/Profile.h"
#include "platform/Sync.h"

namespace krvtrace {

namespace {

constexpr int64_t kLargestFile = 3 * 1024 * 1024;  // a trace file this big is replaced
constexpr uint64_t kLongestFileAgeMs = 3600ull * 1000;  // and one created longer ago than this
const char kUtf16Bom[] = "\xFF\xFE";

// --- clocks ---------------------------------------------------------------------------------

std::mutex g_clockMutex;  // guards g_timeSource and g_tickSource (leaf lock)
std::function<LocalTime()> g_timeSource;
std::function<uint64_t()> g_tickSource;

std::atomic<bool> g_narrow{false};

// --- module folder --------------------------------------------------------------------------

std::mutex g_moduleMutex;  // guards g_moduleOverride (leaf lock)
XStringW g_moduleOverride;

std::string SystemModuleFolderCached() {
  static const std::string folder = files::SystemModuleFolder();
  return folder;
}

// --- helpers --------------------------------------------------------------------------------

std::string Utf8(const XStringW& s) { return s.ToUtf8(); }

std::string Slashes(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

std::string StripTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// A name that becomes part of a file name: no separators, no "..", no control characters.
bool IsSafeName(const XStringW& name) {
  if (name.IsEmpty()) return false;
  if (name.Find(u"..") >= 0) return false;
  for (int i = 0; i < name.GetLength(); ++i) {
    const char16_t c = name.GetAt(i);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

// The name as it may appear inside a log line: control characters shown as '?'.
XStringW Printable(const XStringW& name) {
  XStringW s(name);
  for (int i = 0; i < s.GetLength(); ++i)
    if (s.GetAt(i) < 0x20 || s.GetAt(i) == 0x7F) s.SetAt(i, u'?');
  return s;
}

// A log line in the process's log encoding: UTF-16LE, or narrow text in the ANSI code page.
std::string Encode(const XStringW& line) {
  if (g_narrow.load(std::memory_order_relaxed)) {
    const char* mb = line.ToMultiByte(krv::AnsiCodePage());
    if (mb != nullptr) return std::string(mb, static_cast<size_t>(line.GetConvertedLength()));
    return line.ToUtf8();
  }
  std::string bytes;
  bytes.reserve(static_cast<size_t>(line.GetLength()) * 2);
  for (int i = 0; i < line.GetLength(); ++i) {
    const char16_t c = line.GetAt(i);
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

// --- the registry ---------------------------------------------------------------------------

struct Channel {
  int level = 0;
  XStringW name;     // file name prefix
  bool binary = false;
  XStringW file;     // current file name, empty until the first line
  uint64_t createdTick = 0;
};

struct Registry {
  // Guards every field below, and is held across each line's file write so that lines of
  // concurrent writers never interleave and a rotation happens once.
  // Lock order: m_mutex, then the leaf locks g_clockMutex and g_moduleMutex.
  std::mutex m_mutex;
  XStringW m_folder;                    // empty until the first registration
  std::map<int, Channel> m_channels;    // id -> channel
  Channel m_fatal;                      // the "fatal" channel, always writable
};

Registry& Reg() {
  // Never destroyed: read threads may still log while the process exits.
  static Registry* registry = new Registry();
  return *registry;
}

XStringW FileNameFor(const Channel& ch, const LocalTime& t) {
  return XStringW::Formatted(ch.binary ? "%@_%02d%02d_%02d%02d.bin" : "%@_%02d%02d_%02d%02d.log", ch.name, t.month,
                             t.day, t.hour, t.minute);
}

// Folder of all trace files; before any registration the fatal log goes to "Log" beside the module.
// Empty when the module's folder is unknown: nothing is written relative to the working folder.
std::string FolderLocked(const Registry& r) {
  if (!r.m_folder.IsEmpty()) return Utf8(r.m_folder);
  const std::string module = Utf8(ModuleFolder());
  return module.empty() ? std::string() : Join(module, "Log");
}

// A folder text made absolute: relative texts are placed under the module's folder; empty
// when that folder is unknown.
std::string UnderModule(const XStringW& folder, const char* fallback) {
  std::string text = StripTrailingSeparators(Slashes(folder.IsEmpty() ? std::string(fallback) : folder.ToUtf8()));
  if (!text.empty() && text[0] == '/') return text;
  const std::string module = Utf8(ModuleFolder());
  if (module.empty()) return std::string();
  return text.empty() ? module : Join(module, text);
}

// Picks the channel's file (forming or replacing its name as needed) and appends the bytes.
void WriteLocked(Registry& r, Channel& ch, const std::string& bytes) {
  const std::string folder = FolderLocked(r);
  if (folder.empty() || !files::MakeDirs(folder)) return;
  const uint64_t now = Tick();
  if (ch.file.IsEmpty()) {
    ch.file = FileNameFor(ch, Now());
    ch.createdTick = now;
  } else if (files::FileSize(Join(folder, Utf8(ch.file))) >= kLargestFile || now - ch.createdTick > kLongestFileAgeMs) {
    // A new file of the same kind. Within the same minute the stamped name repeats, so a
    // number is added rather than appending to the full file again.
    const XStringW old = ch.file;
    XStringW next = FileNameFor(ch, Now());
    const XStringW stem = next.Left(next.GetLength() - 4);
    const XStringW ext = next.Right(4);
    for (int k = 1; k < 1000; ++k) {
      const bool reused = next == old;
      const int64_t size = files::FileSize(Join(folder, Utf8(next)));
      if (!reused && size < kLargestFile) break;
      next = XStringW::Formatted("%@_%d%@", stem, k, ext);
    }
    ch.file = next;
    ch.createdTick = now;
  }
  files::Append(Join(folder, Utf8(ch.file)), bytes.data(), bytes.size(), std::string());
}

XStringW TextLine(const char* func, int site, bool isError, const XStringW& message) {
  const LocalTime t = Now();
  XStringW line = XStringW::Formatted("(%02d:%02d:%02d.%03d) %s(%d) : ", t.hour, t.minute, t.second, t.millisecond,
                                      func ? func : "", site);
  if (isError) line.Append(u"<ERROR> ");
  line.Append(message);
  line.Append(u"\r\n");
  return line;
}

void WriteFatalLocked(Registry& r, const char* func, int site, const XStringW& message) {
  if (r.m_fatal.name.IsEmpty()) r.m_fatal.name = u"fatal";
  r.m_fatal.level = 1;
  WriteLocked(r, r.m_fatal, Encode(TextLine(func, site, true, message)));
}

}  // namespace

// --- clocks ---------------------------------------------------------------------------------

void SetTimeSource(std::function<LocalTime()> now) {
  std::lock_guard<std::mutex> lock(g_clockMutex);
  g_timeSource = std::move(now);
}

void SetTickSource(std::function<uint64_t()> tick) {
  std::lock_guard<std::mutex> lock(g_clockMutex);
  g_tickSource = std::move(tick);
}

LocalTime Now() {
  std::function<LocalTime()> source;
  {
    std::lock_guard<std::mutex> lock(g_clockMutex);
    source = g_timeSource;
  }
  return source ? source() : files::SystemLocalTime();
}

uint64_t Tick() {
  std::function<uint64_t()> source;
  {
    std::lock_guard<std::mutex> lock(g_clockMutex);
    source = g_tickSource;
  }
  return source ? source() : krv::TickMs();
}

void SetNarrowLogs(bool narrow) { g_narrow.store(narrow, std::memory_order_relaxed); }

// --- module folder and markers --------------------------------------------------------------

XStringW ModuleFolder() {
  {
    std::lock_guard<std::mutex> lock(g_moduleMutex);
    if (!g_moduleOverride.IsEmpty()) return g_moduleOverride;
  }
  return XStringW::FromUtf8(SystemModuleFolderCached());
}

void SetModuleFolderForTests(const XStringW& folder) {
  std::lock_guard<std::mutex> lock(g_moduleMutex);
  g_moduleOverride = XStringW::FromUtf8(StripTrailingSeparators(Slashes(folder.ToUtf8())));
}

bool MarkerExists(const char* name) {
  if (name == nullptr || !IsSafeName(XStringW::FromUtf8(name))) return false;
  const std::string folder = Utf8(ModuleFolder());
  if (folder.empty()) return false;
  return files::Exists(Join(folder, name));
}

// --- registry -------------------------------------------------------------------------------

void RegisterChannel(int id, int level, const XStringW& name, const XStringW& folder) {
  XStringW prefix(name);
  if (prefix.GetLength() >= 4 && prefix.Right(4).CompareNoCase(u".exe") == 0) prefix = prefix.Left(prefix.GetLength() - 4);
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.m_mutex);
  if (r.m_folder.IsEmpty()) r.m_folder = XStringW::FromUtf8(UnderModule(folder, "Log"));
  if (!IsSafeName(prefix)) {
    WriteFatalLocked(r, "RegisterChannel", __LINE__,
                     XStringW::Formatted("channel %d not registered: invalid log name \"%@\"", id, Printable(name)));
    return;
  }
  auto it = r.m_channels.find(id);
  if (it == r.m_channels.end()) {
    Channel ch;
    ch.name = prefix;
    ch.binary = id >= kBinaryChannelOffset;
    it = r.m_channels.emplace(id, std::move(ch)).first;
  }
  it->second.level = level;
}

void RemoveChannel(int id) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.m_mutex);
  r.m_channels.erase(id);
  // The last channel gone: the registry starts afresh (the next registration fixes the folder).
  if (r.m_channels.empty()) r.m_folder.Empty();
}

int ChannelLevel(int id) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.m_mutex);
  auto it = r.m_channels.find(id);
  return it == r.m_channels.end() ? -1 : it->second.level;
}

XStringW TraceFolder() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.m_mutex);
  return r.m_folder;
}

XStringW ChannelFileName(int id) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.m_mutex);
  auto it = r.m_channels.find(id);
  return it == r.m_channels.end() ? XStringW() : it->second.file;
}

void WriteLine(int id, int minLevel, bool isError, const char* func, int site, const XStringW& message) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.m_mutex);
  auto it = r.m_channels.find(id);
  if (it == r.m_channels.end() || it->second.level < minLevel || it->second.binary) return;
  WriteLocked(r, it->second, Encode(TextLine(func, site, isError, message)));
}

void WriteFatal(const char* func, int site, const XStringW& message) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.m_mutex);
  WriteFatalLocked(r, func, site, message);
}

void HexDump(const char* label, const void* bytes, size_t length) {
  if (ChannelLevel(kGeneralChannel) < 1) return;
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  const auto* p = static_cast<const uint8_t*>(bytes);
  if (p != nullptr) text.reserve(length * 3);
  for (size_t i = 0; p != nullptr && i < length; ++i) {
    text.push_back(kDigits[p[i] >> 4]);
    text.push_back(kDigits[p[i] & 0x0F]);
    text.push_back(' ');
  }
  const XStringW hex = XStringW::FromUtf8(text);
  XStringW line = (label != nullptr && label[0] != '\0')
                      ? XStringW::Formatted("DEBUGHEX : %s = %@\r\n", label, hex)
                      : XStringW::Formatted("DEBUGHEX : %@\r\n", hex);
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.m_mutex);
  auto it = r.m_channels.find(kGeneralChannel);
  if (it == r.m_channels.end() || it->second.level < 1) return;
  WriteLocked(r, it->second, Encode(line));
}

void Binary(int portId, const void* bytes, size_t length) {
  if (bytes == nullptr || length == 0) return;
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.m_mutex);
  auto it = r.m_channels.find(portId + kBinaryChannelOffset);
  if (it == r.m_channels.end() || it->second.level <= 0) return;
  WriteLocked(r, it->second, std::string(static_cast<const char*>(bytes), length));
}

}  // namespace krvtrace

// ============================================================================================
// CKRVLoger
// ============================================================================================

namespace {

struct LogerState {
  // Guards every field below and is held across each line's file write.
  // Lock order: m_mutex before the trace registry's lock (a refused name logs a fatal line).
  std::mutex m_mutex;
  int m_useCount = 0;
  bool m_open = false;
  XStringW m_base;        // base folder given by the first Open
  XStringW m_logFolder;   // "<base>/Log" or "<documents>/OPOS Log"
  int m_userAccountLog = 0;
  int m_retentionDays = 14;
};

LogerState& State() {
  static LogerState* state = new LogerState();  // never destroyed (see the registry)
  return *state;
}

std::string MonitorPathLocked(const LogerState& s, const XStringW& name, const char* kind) {
  const krvtrace::LocalTime t = krvtrace::Now();
  const XStringW file = XStringW::Formatted("%@_%s_%02d%02d%02d.log", name, kind, t.month, t.day, t.hour);
  return krvtrace::Join(s.m_logFolder.ToUtf8(), file.ToUtf8());
}

// A new monitor file starts with the UTF-16LE byte-order mark; narrow logs get none.
std::string MonitorHeader() {
  return krvtrace::g_narrow.load(std::memory_order_relaxed) ? std::string() : std::string(krvtrace::kUtf16Bom, 2);
}

// The logger's own small format set: %d %x %f (as %.5g) %s (text); "%@" is taken as "%s".
XStringW ExpandMonitorFormat(const char* fmt, const krv::FormatArg* args, size_t count) {
  XStringW out;
  if (fmt == nullptr) return out;
  size_t next = 0;
  std::string literal;
  auto flush = [&] {
    if (!literal.empty()) out.Append(XStringW::FromUtf8(literal));
    literal.clear();
  };
  for (const char* p = fmt; *p != '\0'; ++p) {
    const char c = p[1];
    if (*p != '%' || (c != 'd' && c != 'x' && c != 'f' && c != 's' && c != '@')) {
      literal.push_back(*p);
      continue;
    }
    flush();
    ++p;
    if (next >= count) continue;
    const krv::FormatArg& a = args[next++];
    switch (c) {
      case 'd': out.AppendFormat("%d", a); break;
      case 'x': out.AppendFormat("%x", a); break;
      case 'f': out.AppendFormat("%.5g", a); break;
      default: out.AppendFormat("%s", a); break;
    }
  }
  flush();
  return out;
}

}  // namespace

CKRVLoger& CKRVLoger::Instance() {
  static CKRVLoger* loger = new CKRVLoger();
  return *loger;
}

void CKRVLoger::Open(int enable, const XStringW& folder) {
  if (enable != 1) return;
  LogerState& s = State();
  std::lock_guard<std::mutex> lock(s.m_mutex);
  ++s.m_useCount;
  if (s.m_open) return;
  s.m_open = true;
  // The base folder is normally the installation (the module's folder when none is given).
  const std::string base = krvtrace::UnderModule(folder, "");
  s.m_base = XStringW::FromUtf8(base);
  s.m_logFolder.Empty();
  if (base.empty()) return;  // nowhere to write: lines are lost, as for an unopenable file
  s.m_userAccountLog = krv::GetPrivateProfileInt(krvtrace::Join(base, "setup.inf"), u"SPECIAL", u"UserAccountLog", 0);
  std::string docs = s.m_userAccountLog == 1 ? krvtrace::files::DocumentsFolder() : std::string();
  if (!docs.empty()) {
    s.m_logFolder = XStringW::FromUtf8(krvtrace::Join(docs, "OPOS Log"));
  } else {
    s.m_logFolder = XStringW::FromUtf8(krvtrace::Join(base, "Log"));
  }
}

void CKRVLoger::WriteImpl(const XStringW& name, bool isError, const char* fmt, const krv::FormatArg* args,
                          size_t count) {
  if (!krvtrace::IsSafeName(name)) {
    if (IsOpen())
      krvtrace::Fatal("CKRVLoger::Write", __LINE__, "no monitor log for the invalid log name \"%@\"",
                      krvtrace::Printable(name));
    return;
  }
  const XStringW text = ExpandMonitorFormat(fmt, args, count);
  LogerState& s = State();
  std::lock_guard<std::mutex> lock(s.m_mutex);
  if (!s.m_open) return;
  const krvtrace::LocalTime t = krvtrace::Now();
  XStringW line = XStringW::Formatted(isError ? "- (%02d:%02d:%02d.%03d) !ERROR: %@\r\n" : "- (%02d:%02d:%02d.%03d) %@\r\n",
                                      t.hour, t.minute, t.second, t.millisecond, text);
  const std::string folder = s.m_logFolder.ToUtf8();
  if (folder.empty()) return;
  krvtrace::files::MakeDirs(folder);
  const std::string bytes = krvtrace::Encode(line);
  if (!krvtrace::files::Append(MonitorPathLocked(s, name, "Mon"), bytes.data(), bytes.size(), MonitorHeader())) {
    const std::string error = krvtrace::Encode(XStringW(u"Log file creation error.\r\n"));
    krvtrace::files::Append(MonitorPathLocked(s, name, "Fatal"), error.data(), error.size(), MonitorHeader());
  }
}

void CKRVLoger::Close(const XStringW& name) {
  LogerState& s = State();
  std::lock_guard<std::mutex> lock(s.m_mutex);
  if (s.m_useCount == 0) return;
  if (--s.m_useCount != 0 || !s.m_open) return;
  const std::string folder = s.m_logFolder.ToUtf8();
  if (krvtrace::IsSafeName(name) && krvtrace::files::MakeDirs(folder))
    krvtrace::files::Append(MonitorPathLocked(s, name, "Mon"), nullptr, 0, MonitorHeader());
  s.m_open = false;
  if (folder.empty()) return;
  const int64_t cutoff = krvtrace::files::WallSeconds() - static_cast<int64_t>(s.m_retentionDays) * 86400;
  krvtrace::files::DeleteFilesOlderThan(folder, cutoff);
}

bool CKRVLoger::IsOpen() const {
  LogerState& s = State();
  std::lock_guard<std::mutex> lock(s.m_mutex);
  return s.m_open;
}

int CKRVLoger::UseCount() const {
  LogerState& s = State();
  std::lock_guard<std::mutex> lock(s.m_mutex);
  return s.m_useCount;
}

XStringW CKRVLoger::LogFolder() const {
  LogerState& s = State();
  std::lock_guard<std::mutex> lock(s.m_mutex);
  return s.m_logFolder;
}

XStringW CKRVLoger::MonitorFileName(const XStringW& name) const {
  LogerState& s = State();
  std::lock_guard<std::mutex> lock(s.m_mutex);
  if (s.m_logFolder.IsEmpty() || !krvtrace::IsSafeName(name)) return XStringW();
  return XStringW::FromUtf8(MonitorPathLocked(s, name, "Mon"));
}

void CKRVLoger::SetRetentionDays(int days) {
  LogerState& s = State();
  std::lock_guard<std::mutex> lock(s.m_mutex);
  s.m_retentionDays = days;
}

void CKRVLoger::ResetForTests() {
  LogerState& s = State();
  std::lock_guard<std::mutex> lock(s.m_mutex);
  s.m_useCount = 0;
  s.m_open = false;
  s.m_base.Empty();
  s.m_logFolder.Empty();
  s.m_userAccountLog = 0;
  s.m_retentionDays = 14;
}
