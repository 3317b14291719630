// krv-vprinter — the virtual receipt printer as a program, with a control socket for scripting.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tools/toolctl/ToolControl.h"
#include "tools/vprinter/VirtualPrinter.h"

using krv::vprinter::Options;
using krv::vprinter::VirtualPrinter;

namespace {

// Set by the signal handler and by the control command "quit". The main loop notices it within
// about 200 ms.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// The command list comes from VirtualPrinter::ScriptHelp. save and quit are appended because this
// program handles them, not the printer.
void PrintHelp() {
  std::cout <<
      "Usage: krv-vprinter [options]\n"
      "       krv-vprinter ctl PORT COMMAND...\n"
      "\n"
      "A virtual receipt printer on a TCP port of 127.0.0.1. It answers the identification,\n"
      "status and completion queries of the services, sends automatic status reports, prints\n"
      "what it receives (counting lines, cuts and jobs) and keeps a record of every byte.\n"
      "It runs until SIGINT/SIGTERM or the control command \"quit\".\n"
      "\n"
      "Behaviour: one client is served at a time (a second one is accepted and closed, as a\n"
      "busy printer does). Commands are printed in order; the completion query (GS I 1) is\n"
      "answered once everything before it is printed, and a job is what lies between two\n"
      "completion queries. While the cover is open, the paper is out, the printer is off-line\n"
      "or has an error, what it receives is discarded (and what it had not printed yet), except\n"
      "real-time requests (DLE ...) and identification queries (unless --strict-discard).\n"
      "Automatic status reports (4 bytes: 1x 00..60 00/03/0F/80 0F) go out when GS a enables\n"
      "them and on every change of a group it selected. Stray NUL bytes are ignored.\n"
      "\n"
      "Options:\n"
      "  --port N             printer port on 127.0.0.1 (default 9100; 0 picks a free one)\n"
      "  --control N          control socket on 127.0.0.1 (0 picks a free one; default: none)\n"
      "  --port-file PATH     write \"PRINTERPORT CONTROLPORT\" to PATH once listening\n"
      "                       (with --pty: \"PTYPATH CONTROLPORT\")\n"
      "  --pty                serial/parallel printer on a raw pseudo-terminal instead of TCP;\n"
      "                       the service opens the slave, whose path is printed\n"
      "  --pty-link PATH      symbolic link to the slave (e.g. $OPOS_ROOT/dosdevices/com5)\n"
      "  --lines-file PATH    write the modem lines that are on (\"CTS DSR DCD\"; empty when\n"
      "                       off) for the port to read (e.g. $OPOS_ROOT/dosdevices/com5.lines)\n"
      "  --status-file PATH   write the parallel status register as two hex digits\n"
      "                       (D8 ready, D0 not ready, 00 off; e.g. dosdevices/lpt1.status)\n"
      "  --flow none|xonxoff|dsr  busy signalling at 3/4 of the input buffer and while not\n"
      "                       ready: XOFF (XON below 1/4 and ready), or DSR off in the lines file\n"
      "  --pace               read no faster than the line rate the service set on the pty\n"
      "  --buffer BYTES       input buffer: unprinted bytes kept before reading stops\n"
      "  --usb-root DIR       USB printer (implies --pty): a fake sysfs device with a printer\n"
      "                       interface in DIR/sys and its node DIR/dev/usb/lpN -> the pty; the\n"
      "                       service reads them with KRV_SYSFS_ROOT=DIR/sys KRV_DEV_ROOT=DIR/dev\n"
      "  --usb-id VID:PID[:SERIAL]  the USB ids of that printer (serial optional)\n"
      "  --display RxC        a customer display of R rows and C columns on the display port: it\n"
      "                       takes the bytes between ESC = 20h and ESC = 30h (see krv-vdisplay\n"
      "                       --help for its model); \"display\" on the control socket dumps it\n"
      "  --vendor TEXT        vendor-name reply (default \"_KORVANE\")\n"
      "  --no-vendor-reply    never answer the vendor-name query\n"
      "  --encoding N         encoding reply: 0 code page, 1 UTF-8 (default), 2 UTF-16, 4 UTF-32\n"
      "  --smart-paper        smart paper reduction query answers \"b\"\n"
      "  --presenter          presenter model (type query bit 3, taken reports)\n"
      "  --mobile             mobile model: GS ( k class 33 prints Data Matrix (else stacked DataBar)\n"
      "  --black-mark         black-mark query reports black-mark paper\n"
      "  --msw N=BITS         memory switch N (1-8) bits, e.g. 3=00001000 (bit 8 first)\n"
      "  --completion-byte H  reply byte of the completion query in hex (default 20)\n"
      "  --line-time MS       time to print one line (default 0)\n"
      "  --cut-time MS        time to cut (default 0)\n"
      "  --rcvbuf BYTES       socket receive buffer (small values make a stalled printer quick)\n"
      "  --paper-width DOTS   print width of the paper picture (default 576)\n"
      "  --strict-discard     while not ready, discard identification queries too\n"
      "  --no-asb             never send automatic status reports\n"
      "  --do \"COMMAND\"       run a scripting command at start (repeatable)\n"
      "  --listing PATH       write the command listing to PATH on exit (and on \"save\")\n"
      "  --png PATH           write the paper picture to PATH on exit (and on \"save\")\n"
      "  --quiet              no messages on standard output\n"
      "  --help               this text\n"
      "\n"
      "Control socket: connect to 127.0.0.1:CONTROLPORT and send one command per line; each\n"
      "answer starts with \"ok\" or \"error:\" and ends with an empty line. \"krv-vprinter ctl\n"
      "PORT COMMAND...\" sends one command and prints the answer (exit status 1 on error).\n"
      "Commands:\n"
      << VirtualPrinter::ScriptHelp() <<
      "  save                        write the --listing and --png files now\n"
      "  quit                        stop the printer\n";
}

// The files Save writes, and whether it reports them on standard output.
struct Outputs {
  std::string listing, png;
  bool quiet = false;
};

// Skips each empty path. The result is "ok" unless a write fails; if both fail, the PNG error
// replaces the listing error.
std::string Save(VirtualPrinter& printer, const Outputs& out) {
  std::string result = "ok";
  if (!out.listing.empty()) {
    std::ofstream f(out.listing, std::ios::binary);
    f << printer.Listing();
    if (!f) result = "error: cannot write " + out.listing;
    else if (!out.quiet) std::cout << "listing: " << out.listing << std::endl;
  }
  if (!out.png.empty()) {
    std::string error;
    if (!printer.RenderPng(out.png, &error)) result = "error: " + error;
    else if (!out.quiet) std::cout << "paper: " << out.png << std::endl;
  }
  return result;
}

// Serves one control connection: a command per line until the peer closes it.
void ServeControl(int fd, VirtualPrinter& printer, const Outputs& out) {
  // The stop predicate ends the connection once the program is stopping. "quit" sets g_stop yet
  // still returns "ok", so the client gets its answer. Lines other than quit and save go to
  // printer.Execute.
  krv::tools::ServeControlConnection(fd, [] { return g_stop != 0; }, [&](const std::string& line) -> std::string {
    if (line == "quit") {
      g_stop = 1;
      return "ok";
    }
    if (line == "save") return Save(printer, out);
    return printer.Execute(line);
  });
}

}  // namespace

int main(int argc, char** argv) {
  // "ctl" mode starts no printer; it only sends one command to a running instance.
  if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0) return krv::tools::RunControlClient("krv-vprinter", argc, argv);

  Options opt;
  opt.port = 9100;
  bool hasControl = false;
  uint16_t controlPort = 0;
  std::string portFile;
  std::vector<std::string> startCommands;
  Outputs out;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the next argument and advances i, so the loop skips it. A missing value exits with
    // status 2.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::cerr << "krv-vprinter: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      PrintHelp();
      return 0;
    } else if (a == "--port") {
      // The comma expression prints the message, then returns 2.
      if (!krv::tools::ParsePort(value(), opt.port)) return std::cerr << "krv-vprinter: bad --port\n", 2;
    } else if (a == "--control") {
      if (!krv::tools::ParsePort(value(), controlPort)) return std::cerr << "krv-vprinter: bad --control\n", 2;
      hasControl = true;
    } else if (a == "--port-file") {
      portFile = value();
    } else if (a == "--pty") {
      opt.pty = true;
    } else if (a == "--pty-link") {
      opt.ptyLink = value();
    } else if (a == "--lines-file") {
      opt.linesFile = value();
    } else if (a == "--status-file") {
      opt.statusFile = value();
    } else if (a == "--flow") {
      std::string v = value();
      if (v == "none") opt.flow = krv::vprinter::Flow::None;
      else if (v == "xonxoff") opt.flow = krv::vprinter::Flow::XonXoff;
      else if (v == "dsr") opt.flow = krv::vprinter::Flow::Dsr;
      else return std::cerr << "krv-vprinter: bad --flow (none, xonxoff or dsr)\n", 2;
    } else if (a == "--usb-root") {
      // A USB printer is served over a pty, so --usb-root turns --pty on as well. The check below
      // then accepts the pty-only options with it.
      opt.usbRoot = value();
      opt.pty = true;
    } else if (a == "--usb-id") {
      opt.usbId = value();
    } else if (a == "--pace") {
      opt.pace = true;
    } else if (a == "--buffer") {
      char* end = nullptr;
      const char* v = value();
      unsigned long n = std::strtoul(v, &end, 10);
      // Rejects an empty value, trailing text ("100k" leaves end at 'k') and sizes under 64.
      if (!*v || *end || n < 64) return std::cerr << "krv-vprinter: bad --buffer (at least 64)\n", 2;
      opt.inputBufferBytes = n;
    } else if (a == "--vendor") {
      opt.vendorName = value();
    } else if (a == "--no-vendor-reply") {
      opt.vendorReply = false;
    } else if (a == "--display") {
      const std::string v = value();
      int rows = 0, columns = 0;
      char x = 0;
      // "4x20" scans as rows 4, separator 'x', columns 20. Anything after the columns is not
      // checked.
      if (std::sscanf(v.c_str(), "%d%c%d", &rows, &x, &columns) != 3 || (x != 'x' && x != 'X') || rows < 1 ||
          rows > 16 || columns < 1 || columns > 80) {
        std::fprintf(stderr, "krv-vprinter: --display takes RxC (1..16 rows, 1..80 columns)\n");
        return 2;
      }
      opt.displayRows = rows;
      opt.displayColumns = columns;
    } else if (a == "--encoding") {
      std::string v = value();
      if (v != "0" && v != "1" && v != "2" && v != "4") return std::cerr << "krv-vprinter: bad --encoding\n", 2;
      // v is known to be one of "0", "1", "2" or "4", so its first character gives the number.
      opt.encoding = v[0] - '0';
    } else if (a == "--smart-paper") {
      opt.smartPaper = true;
    } else if (a == "--presenter") {
      opt.presenter = true;
    } else if (a == "--mobile") {
      opt.mobile = true;
    } else if (a == "--black-mark") {
      opt.blackMark = true;
    } else if (a == "--msw") {
      std::string v = value();
      size_t eq = v.find('=');
      // For "3=00001000", sw is 3 and bits is "00001000". The loop shifts each character in from
      // the right, so the first character ends up as the top bit: m becomes 0x08, stored in
      // memorySwitch[2].
      int sw = eq == std::string::npos ? 0 : std::atoi(v.substr(0, eq).c_str());
      std::string bits = eq == std::string::npos ? "" : v.substr(eq + 1);
      if (sw < 1 || sw > 8 || bits.size() != 8 || bits.find_first_not_of("01") != std::string::npos)
        return std::cerr << "krv-vprinter: bad --msw (N=BITS with 8 bits, bit 8 first)\n", 2;
      uint8_t m = 0;
      for (char c : bits) m = static_cast<uint8_t>((m << 1) | (c == '1'));
      opt.memorySwitch[sw - 1] = m;
    } else if (a == "--completion-byte") {
      // Hex through strtoul without checks: unreadable text gives 0, and the cast keeps the low
      // byte.
      opt.completionByte = static_cast<uint8_t>(std::strtoul(value(), nullptr, 16));
    } else if (a == "--line-time") {
      opt.lineTimeMs = static_cast<uint32_t>(std::strtoul(value(), nullptr, 10));
    } else if (a == "--cut-time") {
      opt.cutTimeMs = static_cast<uint32_t>(std::strtoul(value(), nullptr, 10));
    } else if (a == "--rcvbuf") {
      opt.receiveBufferBytes = static_cast<uint32_t>(std::strtoul(value(), nullptr, 10));
    } else if (a == "--paper-width") {
      opt.paperWidthDots = static_cast<uint32_t>(std::strtoul(value(), nullptr, 10));
    } else if (a == "--strict-discard") {
      opt.answerQueriesWhileNotReady = false;
    } else if (a == "--no-asb") {
      opt.autoStatusAllowed = false;
    } else if (a == "--do") {
      startCommands.push_back(value());
    } else if (a == "--listing") {
      out.listing = value();
    } else if (a == "--png") {
      out.png = value();
    } else if (a == "--quiet") {
      out.quiet = true;
    } else {
      std::cerr << "krv-vprinter: unknown option " << a << " (see --help)\n";
      return 2;
    }
  }

  // The handler only sets g_stop. SIGPIPE is ignored so writes to a closed control or printer
  // socket return errors instead of ending the process.
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // Options that only make sense for the pty are refused over TCP.
  if (!opt.pty && (!opt.ptyLink.empty() || !opt.linesFile.empty() || !opt.statusFile.empty() || opt.pace ||
                   opt.flow != krv::vprinter::Flow::None)) {
    std::cerr << "krv-vprinter: --pty-link, --lines-file, --status-file, --flow and --pace need --pty\n";
    return 2;
  }
  // The USB root and id are needed together or not at all.
  if (opt.usbRoot.empty() != opt.usbId.empty()) {
    std::cerr << "krv-vprinter: --usb-root and --usb-id go together\n";
    return 2;
  }
  VirtualPrinter printer(opt);
  // Start commands run before Start, so their settings apply before any client connects. An answer
  // not starting with "ok" aborts with status 2.
  for (const auto& c : startCommands) {
    std::string r = printer.Execute(c);
    if (r.rfind("ok", 0) != 0) return std::cerr << "krv-vprinter: --do \"" << c << "\": " << r << "\n", 2;
  }
  if (!printer.Start()) {
    std::cerr << "krv-vprinter: " << printer.LastError() << "\n";
    return 1;
  }
  int controlFd = -1;
  uint16_t controlBound = 0;
  if (hasControl) {
    // ListenLoopback puts the port actually bound into controlBound, so --control 0 reports the
    // chosen port.
    controlFd = krv::tools::ListenLoopback(controlPort, controlBound);
    if (controlFd < 0) {
      std::cerr << "krv-vprinter: cannot listen on control port " << controlPort << ": " << std::strerror(errno) << "\n";
      return 1;
    }
  }
  if (opt.pty) {
    // The path is always printed: it is what a port description or link must name.
    std::cout << "krv-vprinter: printer on " << printer.PtyPath();
    if (hasControl) std::cout << ", control on 127.0.0.1:" << controlBound;
    std::cout << std::endl;
  } else if (!out.quiet) {
    std::cout << "krv-vprinter: printer on 127.0.0.1:" << printer.Port();
    if (hasControl) std::cout << ", control on 127.0.0.1:" << controlBound;
    std::cout << std::endl;
  }
  // Written after both listeners are up, so a reader can connect at once. controlBound is 0 when
  // there is no control socket.
  if (!portFile.empty()) {
    std::string tmp = portFile + ".tmp";
    {
      std::ofstream f(tmp);
      if (opt.pty) f << printer.PtyPath() << " " << controlBound << "\n";
      else f << printer.Port() << " " << controlBound << "\n";
    }
    std::rename(tmp.c_str(), portFile.c_str());  // readers never see a half-written file
  }

  // Without a control socket it only sleeps in 200 ms steps to watch g_stop. With one, each
  // control connection is served to its end on this thread, so a second client waits until the
  // first closes.
  while (!g_stop) {
    if (controlFd < 0) {
      ::usleep(200 * 1000);
      continue;
    }
    pollfd p{controlFd, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0 && (p.revents & POLLIN)) {
      int fd = ::accept4(controlFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        ServeControl(fd, printer, out);
        ::close(fd);
      }
    }
  }
  // Stops the printer before saving, so the listing and picture include everything it received.
  if (controlFd >= 0) ::close(controlFd);
  printer.Stop();
  Save(printer, out);
  return 0;
}
