// PortTestEnv.h — shared set-up of the port tests: a temporary log folder with port traces at
// level 2, and an echo that tests switch off to make a printer vanish.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <string>

#include "tests/common/RemoveAtExit.h"
#include "port/PortListMng.h"
#include "port/PortNet.h"

class SwitchableEcho : public CNetEcho {
 public:
  static std::atomic<bool>& Vanished() {
    static std::atomic<bool> vanished{false};
    return vanished;
  }
  static std::atomic<int>& Echoes() {
    static std::atomic<int> echoes{0};
    return echoes;
  }
  bool Available() const override { return true; }
  bool Echo(const XStringW&, uint32_t, uint32_t* rtt) override {
    ++Echoes();
    if (Vanished().load()) return false;
    if (rtt) *rtt = 1;
    return true;
  }
};

// The process's manager is forgotten when its last facade goes while it holds no ports, so the
// trace settings are given again before every test.
inline void SetUpPortTests() {
  static std::string folder = [] {
    char templ[] = "/tmp/krv_port_tests_XXXXXX";
    const char* dir = ::mkdtemp(templ);
    if (dir) krvtest::RemoveAtExit(dir);
    return std::string(dir ? dir : "/tmp");
  }();
  auto mng = CPortListMng::Instance();
  mng->SetTraceLevel(2);
  mng->SetLogFolder(XStringW::FromUtf8(folder));
  CPortNet::SetEchoFactory([](int) { return std::make_shared<SwitchableEcho>(); });
}
