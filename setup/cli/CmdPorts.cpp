// krv-setup ports serial|parallel|usb: the port names the configuration offers, as the
// dialog's port list shows them.
#include "CliCommand.h"
#include "SystemSetupPorts.h"

namespace krv::setup::cli {
namespace {

int RunPorts(CContext& ctx) {
  const auto& p = ctx.args.Positional();
  if (p.size() != 1) return ctx.Usage("usage: krv-setup ports serial|parallel|usb");
  if (auto bad = ctx.args.Unknown({})) return ctx.Usage("unknown option --" + *bad);
  // The cast gives null when the ports object is not a CSystemSetupPorts; then no presence notes
  // are built and every name prints bare.
  auto* system = dynamic_cast<CSystemSetupPorts*>(&ctx.ports);
  if (p[0] == "serial" || p[0] == "parallel") {
    const bool serial = p[0] == "serial";
    const std::vector<std::string> names = serial ? ctx.ports.SerialPorts() : ctx.ports.ParallelPorts();
    for (const std::string& name : names) {
      std::string note;
      if (system) {
        const PortScan& scan = system->Settings().scan;
        // The number comes from the name with the "COM" or "LPT" prefix given for the kind, and is
        // looked up in the scan below.
        const int n = PortNumber(name, serial ? "COM" : "LPT");
        const std::vector<int>& present = serial ? scan.presentCom : scan.presentLpt;
        // Only serial ports are matched against the offered ports; for parallel the condition is
        // null, so an LPT name can only get the plain "present" note from the present list.
        if (const OfferedPort* o = serial ? scan.FindOffered(n) : nullptr)
          note = "present: " + o->node + ", linked on save to " + o->linkTarget;
        else if (std::find(present.begin(), present.end(), n) != present.end())
          note = "present: " + ctx.ports.PortNode(name);
      }
      // A bare name prints alone; with a note the name is padded to eight columns, so "COM3"
      // followed by its note lines up with longer names.
      if (note.empty())
        std::fprintf(ctx.out, "%s\n", name.c_str());
      else
        std::fprintf(ctx.out, "%-8s %s\n", name.c_str(), note.c_str());
    }
    return kExitDone;
  }
  if (p[0] == "usb") {
    const std::vector<SetupUsbDevice> devices = ctx.ports.UsbDevices();
    // An empty device list is reported on the error stream but is not a failure: the command still
    // ends with kExitDone.
    if (devices.empty()) std::fprintf(ctx.err, "krv-setup: no USB printer found\n");
    for (const SetupUsbDevice& d : devices)
      std::fprintf(ctx.out, "%s %s:%s %s %s\n", d.portName.c_str(), d.vid.c_str(), d.pid.c_str(), d.instance.c_str(),
                   d.deviceName.c_str());
    return kExitDone;
  }
  // Any first argument other than serial, parallel or usb falls through to this usage error.
  return ctx.Usage("usage: krv-setup ports serial|parallel|usb");
}

}  // namespace

KRV_SETUP_COMMAND({"ports", "ports serial|parallel|usb", "list the ports the configuration offers",
                   "  serial    COM ports (COM1 up to the bound, or only present ones with FindAvailablePort=1);\n"
                   "            present ones show their device node, a USB or Bluetooth tty without a\n"
                   "            dosdevices link the link a save makes\n"
                   "  parallel  LPT ports likewise\n"
                   "  usb       attached USB printers: USB00n:, vendor:product, bus port, UsbDeviceName\n"
                   "\n"
                   "  krv-setup ports serial\n"
                   "  krv-setup ports usb\n",
                   RunPorts});

}  // namespace krv::setup::cli
