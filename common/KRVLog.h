// KRVLog.h — trace logging: the device library's trace registry (numbered channels, binary
// port traces, the fatal log) and the service objects' monitor log (CKRVLoger).
//
// Threading: every function may be called from any thread (service threads and every port's
// read thread). The channel maps are guarded by one internal mutex; each line opens, appends
// to and closes its file, so nothing stays open between lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/XString.h"

namespace krvtrace {

constexpr int kGeneralChannel = 1000;
constexpr int kBinaryChannelOffset = 10000;

// Wall-clock fields used in file names and line stamps.
struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
};
// Test hooks: replace the wall clock (local time) and the monotonic tick (ms).
// Pass an empty function to restore the real clocks.
void SetTimeSource(std::function<LocalTime()> now);
void SetTickSource(std::function<uint64_t()> tick);
LocalTime Now();
uint64_t Tick();

// Text encoding of all log lines: UTF-16LE (the receipt services) or narrow ANSI text
// (the display service). Process-wide; default UTF-16LE.
void SetNarrowLogs(bool narrow);

// --- trace registry ------------------------------------------------------------------------
// folder: absolute, or relative to the module's folder (default "Log"). The first
// registration fixes the folder for the whole process.
void RegisterChannel(int id, int level, const XStringW& name, const XStringW& folder = XStringW());
void RemoveChannel(int id);
int ChannelLevel(int id);  // -1 when not registered
XStringW TraceFolder();    // empty until the first registration
XStringW ChannelFileName(int id);  // current file name of a channel (empty before its first line)

void WriteLine(int id, int minLevel, bool isError, const char* func, int site, const XStringW& message);
void WriteFatal(const char* func, int site, const XStringW& message);
void HexDump(const char* label, const void* bytes, size_t length);
void Binary(int portId, const void* bytes, size_t length);

template <typename... A>
void Info(int id, const char* func, int site, const char* fmt, const A&... a) {
  if (ChannelLevel(id) >= 1) WriteLine(id, 1, false, func, site, XStringW::Formatted(fmt, a...));
}
template <typename... A>
void Debug(int id, const char* func, int site, const char* fmt, const A&... a) {
  if (ChannelLevel(id) >= 2) WriteLine(id, 2, false, func, site, XStringW::Formatted(fmt, a...));
}
template <typename... A>
void Error(int id, const char* func, int site, const char* fmt, const A&... a) {
  if (ChannelLevel(id) >= 1) WriteLine(id, 1, true, func, site, XStringW::Formatted(fmt, a...));
}
template <typename... A>
void Fatal(const char* func, int site, const char* fmt, const A&... a) {
  WriteFatal(func, site, XStringW::Formatted(fmt, a...));
}

// Marker files beside the module: "trace.txt" raises port log levels, "trace.bin" switches
// binary port traces on.
bool MarkerExists(const char* name);
// The folder of the module (shared library or program) that holds this code.
XStringW ModuleFolder();
// Test hook: pretend the module lives in this folder (empty restores dladdr lookup).
void SetModuleFolderForTests(const XStringW& folder);

}  // namespace krvtrace

#define KRV_TRACE_INFO(id, ...) ::krvtrace::Info((id), __func__, __LINE__, __VA_ARGS__)
#define KRV_TRACE_DEBUG(id, ...) ::krvtrace::Debug((id), __func__, __LINE__, __VA_ARGS__)
#define KRV_TRACE_ERROR(id, ...) ::krvtrace::Error((id), __func__, __LINE__, __VA_ARGS__)
#define KRV_TRACE_FATAL(...) ::krvtrace::Fatal(__func__, __LINE__, __VA_ARGS__)

// The monitor log of the service objects: one UTF-16LE file per service name and hour.
class CKRVLoger {
 public:
  static CKRVLoger& Instance();

  // enable must be 1. folder: the base folder (normally the installation); empty or relative
  // texts are taken under the module's folder. Only the first Open of a use period counts.
  void Open(int enable, const XStringW& folder);
  // Own small format set: %d %x %f (as %.5g) %s (text of either width, or a string object;
  // "%@" is read as "%s"); other characters copied. A name that is not a plain file-name
  // part (separators, "..", control characters) gets no file and a fatal trace line.
  template <typename... A>
  void Write(const XStringW& name, bool isError, const char* fmt, const A&... a) {
    if (!IsOpen()) return;
    const krv::FormatArg list[] = {krv::FormatArg(0), krv::FormatArg(a)...};
    WriteImpl(name, isError, fmt, list + 1, sizeof...(A));
  }
  void Close(const XStringW& name);

  bool IsOpen() const;
  int UseCount() const;
  XStringW LogFolder() const;                 // "<base>/Log" or "<docs>/OPOS Log"
  XStringW MonitorFileName(const XStringW& name) const;  // path of the current hour's file
  void SetRetentionDays(int days);            // default 14

  // Testing: forget all state (as at process start).
  void ResetForTests();

 private:
  CKRVLoger() = default;
  void WriteImpl(const XStringW& name, bool isError, const char* fmt, const krv::FormatArg* args, size_t count);
};
