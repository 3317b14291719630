// SetupFixture.h — a temporary configuration root for the setup tests: the shipped INF files
// in "install/", the install directory in the registry, and fixture catalogues for the models
// the shipped data lack (card readers, label printers, more displays).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Bstr.h"
#include "platform/Registry.h"

namespace krvtest {

namespace fs = std::filesystem;

inline constexpr const char* kPrinterKey = "HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\POSPrinter";
inline constexpr const char* kDisplayKey = "HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\LineDisplay";
inline constexpr const char* kDrawerKey = "HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\CashDrawer";
inline constexpr const char* kMsrKey = "HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\MSR";

inline std::u16string U(const std::string& s) { return krv::Utf8ToU16(s); }

class SetupRoot {
 public:
  // installDir: also write "Installdir" into the registry.
  explicit SetupRoot(bool installDir = true) {
    char tmpl[] = "/tmp/krv-setup-test-XXXXXX";
    const char* d = mkdtemp(tmpl);
    m_dir = d ? d : "";
    const char* old = std::getenv("OPOS_ROOT");
    m_hadOld = old != nullptr;
    if (old) m_old = old;
    setenv("OPOS_ROOT", m_dir.c_str(), 1);
    fs::create_directories(Install());
    for (const auto& e : fs::directory_iterator(KRV_DATA_DIR))
      if (e.path().extension() == ".inf") fs::copy_file(e.path(), Install() + "/" + e.path().filename().string());
    WriteFixtureCatalogues();
    if (installDir) Reg().SetString(krv::kServiceInfoKey, u"Installdir", U(Install()));
  }
  ~SetupRoot() {
    if (m_hadOld)
      setenv("OPOS_ROOT", m_old.c_str(), 1);
    else
      unsetenv("OPOS_ROOT");
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }
  SetupRoot(const SetupRoot&) = delete;
  SetupRoot& operator=(const SetupRoot&) = delete;

  const std::string& Dir() const { return m_dir; }
  std::string Install() const { return m_dir + "/install"; }
  std::string Store() const { return m_dir + "/registry.reg"; }
  krv::Registry Reg() const { return krv::Registry(Store()); }

  void WriteInstall(const std::string& name, const std::string& text) const {
    std::ofstream(Install() + "/" + name, std::ios::binary) << text;
  }
  std::string ReadStore() const {
    std::ifstream f(Store(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Label printers: the catalogue and the service library.
  void InstallLabelSupport() const {
    WriteInstall("lbprn.inf",
                 "[LBP-K1]\nDeviceDesc=KORVANE LBP-K1 label printer\nSOName=KORVANE.LabelPrinter.ServiceObject.1.14\n"
                 "Description=KORVANE LabelPrinter Service Object\nVid=F1A0\nPid=8201\nTYPE=0\nPORT=0\nMODELCODE=6001\n"
                 "PORT_N=25\nMODELCODE_N=6001\n");
    WriteInstall("LBP-K1.inf",
                 "[POSPRINTER]\nCapRecPapercut=1\n[LABEL]\nCapRibbon=1\nCapMediaSensing=1\nCapRewinder=0\nSpeedMin=2\n"
                 "SpeedMax=8\nDensityMax=15\nPrintSpeed=4\nDensity=10\nHRISize=2\nCutterPeriod=1\nPaperWidth=832\n"
                 "PaperLength=1200\n[OUTPUTBUFFER]\nUSBOUTBUF=8192\n");
    WriteInstall("LabelService.so", "");
  }

 private:
  void WriteFixtureCatalogues() const {
    std::string disp;
    auto model = [](const std::string& name, const char* so, int code, int portN, int port, const char* pid = "9001") {
      return "[" + name + "]\nDeviceDesc=KORVANE " + name + "\nSOName=" + so + "\nDescription=KORVANE " + name +
             " Service Object\nVid=F1A0\nPid=" + pid + "\nTYPE=0\nPORT=" + std::to_string(port) +
             "\nMODELCODE=" + std::to_string(code) + "\nPORT_N=" + std::to_string(portN) +
             "\nMODELCODE_N=" + std::to_string(code) + "\n";
    };
    const char* ld = "KORVANE.LineDisplay.ServiceObject.1.14";
    disp += model("DSP-P1", ld, 5001, 9, 8);
    disp += model("DSP-K1", ld, 5002, 9, 8);
    disp += model("DSP-K3", ld, 5004, 1, 1);
    disp += model("_Spare", ld, 5001, 1, 1);
    disp += model("Ölkasse", ld, 5001, 1, 1);
    disp += model("Касса", ld, 5001, 1, 1);
    disp += "[DSP-NOPID]\nDeviceDesc=x\nSOName=KORVANE.LineDisplay.ServiceObject.1.14\nDescription=x\nVid=F1A0\n";
    WriteInstall("posdisp.inf", disp);
    const std::string dispInf =
        "[DISPLAY]\nCharacterSet=437\nCharacterSetList=437(USA),850\n[OUTPUTBUFFER]\nSERIALOUTBUF=512\n"
        "[INPUTBUFFER]\nSERIALINBUF=256\n";
    for (const char* n : {"DSP-P1", "DSP-K1", "DSP-K3", "_Spare", "Ölkasse", "Касса"}) WriteInstall(std::string(n) + ".inf", dispInf);
    std::string msr = model("MSR-K1", "KORVANE.MSR.ServiceObject.1.14", 7001, 1, 1);
    // interface fixtures: PORT_N / PORT combinations of the creation rules
    msr += model("MSR-LPT7", "KORVANE.MSR.ServiceObject.1.14", 7002, 0, 7);
    msr += model("MSR-LPT4", "KORVANE.MSR.ServiceObject.1.14", 7003, 4, 0);
    msr += model("MSR-USB", "KORVANE.MSR.ServiceObject.1.14", 7004, 8, 0, "9004");
    msr += model("MSR-PU", "KORVANE.MSR.ServiceObject.1.14", 7005, 12, 0, "9005");
    msr += model("MSR-NET", "KORVANE.MSR.ServiceObject.1.14", 7006, 16, 0);
    msr += model("MSR-WL", "KORVANE.MSR.ServiceObject.1.14", 7007, 32, 0);
    WriteInstall("posmsr.inf", msr);
    for (const char* n : {"MSR-K1", "MSR-LPT7", "MSR-LPT4", "MSR-USB", "MSR-PU", "MSR-NET", "MSR-WL"})
      WriteInstall(std::string(n) + ".inf", "[OUTPUTBUFFER]\nETHOUTBUF=2048\nPARALLELOUTBUF=1024\n");
  }

  std::string m_dir, m_old;
  bool m_hadOld = false;
};

}  // namespace krvtest
