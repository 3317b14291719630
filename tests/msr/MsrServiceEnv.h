// MsrServiceEnv.h — the receipt service with log encryption on, against the virtual printer
// (with its card reader), through the POSPrinter control object. One configuration root per
// program, removed at its end; the key file "<root>/tdes.key" is written per test.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "MsrTestUtil.h"
#include "control/OposControl.h"
#include "tests/posprinter/TestEnv.h"
#include "tools/vprinter/VirtualPrinter.h"

namespace msrtest {

using namespace krvtest;

// setup.inf of the install directory gets EncLog=1 once.
inline void EnableEncLog() {
  InstallOnce();
  static const bool done = [] {
    const std::string path = InstallDir() + "/setup.inf";
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = text.find("EncLog=0");
    if (at == std::string::npos) return false;
    text.replace(at, 8, "EncLog=1");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return true;
  }();
  ASSERT_TRUE(done);
}

inline std::string KeyFile() { return Root() + "/tdes.key"; }

inline void WriteKeyFile(bool present) {
  std::remove(KeyFile().c_str());
  if (!present) return;
  std::ofstream(KeyFile()) << kTestKeyHex << "\n";
  ::chmod(KeyFile().c_str(), 0600);
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { EnableEncLog(); }
  void TearDown() override {
    if (ptr) ptr->Close();
    ptr.reset();
    if (vp) vp->Stop();
    WriteKeyFile(false);
  }
  void Start(const std::string& name, krv::vprinter::Options options = {}) {
    vp = std::make_unique<krv::vprinter::VirtualPrinter>(options);
    ASSERT_TRUE(vp->Start()) << vp->LastError();
    DeviceSpec d;
    d.name = name;
    d.tcpPort = vp->Port();
    WriteNetworkPrinter(d);
    ptr = std::make_unique<krv::opos::CPosPrinterControl>();
    ASSERT_EQ(ptr->Open(U(name)), 0);
    ASSERT_EQ(ptr->ClaimDevice(3000), 0);
    ptr->SetDeviceEnabled(true);
    ASSERT_TRUE(ptr->GetDeviceEnabled());
  }
  std::unique_ptr<krv::vprinter::VirtualPrinter> vp;
  std::unique_ptr<krv::opos::CPosPrinterControl> ptr;
};

}  // namespace msrtest
