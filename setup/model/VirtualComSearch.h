// VirtualComSearch.h — the serial port of a USB customer display.
//
// A USB display shows up as a tty of the kernel's cdc_acm (or a USB serial) driver; no driver
// needs installing. For a LineDisplay whose model code is not 5001 the configuration dialog
// selects the port of the tty whose USB product string begins with the display's model name
// ("DSP-K1" for 5002, "DSP-K2" for 5003 and 5005, "DSP-K3" for 5004; the first eight
// characters compared). The product string comes from sysfs ("<sysfs>/class/tty/<tty>/device"
// and the USB device above it); the tty is never opened. Its port name is the COM number a
// dosdevices link gives it, else the number the port scan offers it under (linked on save).
//
// When none is found the user is told and may search again. A deployment may ship a helper
// that prepares such ports: only the executable "<Installdir>/VComSetup/VComSetup" is ever
// started (by its absolute path, argument vector "/mn <model>", no shell, never from the
// current directory), through an IProcessRunner (the windowed tool keeps its window responsive
// while it waits), and the search repeats when it has ended.
//
// Threading: the search is plain code; the runner decides how the wait is spent.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "setup/model/PortScan.h"

namespace krv::setup {

// Starts a program and waits until it ends. argv[0] is the program's absolute path.
class IProcessRunner {
 public:
  virtual ~IProcessRunner() = default;
  // The exit status, or -1 when the program could not be started.
  virtual int Run(const std::vector<std::string>& argv) = 0;
};

// posix_spawn and waitpid, for the command-line tool.
class CSpawnProcessRunner : public IProcessRunner {
 public:
  int Run(const std::vector<std::string>& argv) override;
};

// The display model searched for by model code; empty for 5001 and unknown codes.
std::string VirtualComModelName(int modelCode);

struct VirtualComPort {
  bool found = false;
  std::string portName;  // "COM3"
  std::string tty;       // "ttyACM0"
  std::string product;   // the USB product string
};

// One search over the roots (a scan made beforehand names the ports).
VirtualComPort FindVirtualComPort(std::string_view modelName, const PortRoots& roots, const PortScan& scan);

// "<installDir>/VComSetup/VComSetup" when it is a regular executable file, else empty.
std::string VComSetupPath(const std::string& installDir);

inline constexpr char16_t kVComNotFoundQuestion[] =
    u"If you use USB cable, you have to install VCom Driver for LineDisplay.\r\n"
    u"Do you want to install VCom Driver?\r\n";
// Asked on Linux where no helper is installed: cdc_acm makes the port as soon as the display
// is plugged in.
inline constexpr char16_t kVComSearchAgainQuestion[] =
    u"No USB port of %s was found.\r\nPlug in the display's USB cable.\r\nDo you want to search again?\r\n";

// The dialog's flow for one display: search; when nothing is found ask (the installer
// question when the helper exists, else the search-again question with the model name); Yes
// searches again (after running the helper, when there is one); No or a found port ends it.
// A rescan of the ports runs before every search. ask returns true for Yes.
struct VirtualComFlow {
  std::function<bool(const std::u16string& question)> ask;
  IProcessRunner* runner = nullptr;
  std::function<PortScan()> rescan;
  int maxRounds = 5;  // questions at most, so a scripted Yes cannot loop forever
};
VirtualComPort SearchVirtualComPort(int modelCode, const std::string& installDir, const PortRoots& roots,
                                    const VirtualComFlow& flow);
// The same for a model name ("DSP-K1"); an empty name searches nothing.
VirtualComPort SearchVirtualComPortByName(const std::string& model, const std::string& installDir,
                                          const PortRoots& roots, const VirtualComFlow& flow);

}  // namespace krv::setup
