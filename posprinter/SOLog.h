// SOLog.h — a service object's view of the monitor log: the log name (the logical device
// name) and the log switch ("Log" = 1 in the device's key). Lines go to CKRVLoger only while
// the switch is on.
//
// Threading: the name and switch are set by OpenService and cleared by the destructor, on the
// service object's own thread, before/after its worker threads run; writes may come from any
// thread.
#pragma once

#include <atomic>

#include "common/KRVLog.h"
#include "common/XString.h"

class CSOLog {
 public:
  CSOLog() = default;
  ~CSOLog() { Close(); }
  CSOLog(const CSOLog&) = delete;
  CSOLog& operator=(const CSOLog&) = delete;

  // Turns the log on under name, with the monitor files below baseFolder.
  void Open(const XStringW& name, const XStringW& baseFolder) {
    if (m_on.load()) return;
    m_name = name;
    CKRVLoger::Instance().Open(1, baseFolder);
    m_on.store(true);
  }
  void Close() {
    if (!m_on.exchange(false)) return;
    CKRVLoger::Instance().Close(m_name);
  }
  bool IsOn() const { return m_on.load(); }
  const XStringW& Name() const { return m_name; }

  template <typename... A>
  void Info(const char* fmt, const A&... a) const {
    if (m_on.load()) CKRVLoger::Instance().Write(m_name, false, fmt, a...);
  }
  template <typename... A>
  void Error(const char* fmt, const A&... a) const {
    if (m_on.load()) CKRVLoger::Instance().Write(m_name, true, fmt, a...);
  }

 private:
  XStringW m_name;
  std::atomic<bool> m_on{false};
};
