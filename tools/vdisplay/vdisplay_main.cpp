// krv-vdisplay — the virtual customer display as a program, with a control socket for scripting.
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
#include "tools/vdisplay/VirtualDisplay.h"

using krv::vdisplay::Options;
using krv::vdisplay::VirtualDisplay;

namespace {

// Set by the signal handler and by the control command quit. The main loop looks at it at least
// every 200 ms.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

void PrintHelp() {
  std::cout <<
      "Usage: krv-vdisplay [options]\n"
      "       krv-vdisplay ctl PORT COMMAND...\n"
      "\n"
      "A virtual customer display on a TCP port of 127.0.0.1, or with --pty on a pseudo-terminal\n"
      "(the stand-in for a serial display). It decodes the display command\n"
      "language (1F and 1B sequences; every other byte from 20 up is a character), keeps the\n"
      "screen and the display's state, and lists every command it received with its time.\n"
      "It runs until SIGINT/SIGTERM or the control command \"quit\".\n"
      "\n"
      "Display model:\n"
      "  - Characters go to the cursor. In overwrite mode (1F 01) the cursor moves on; after the\n"
      "    last column it wraps to the first column of the next row, after the last row to the\n"
      "    top row (inside the active window area 1B 57, if one is set).\n"
      "  - Line end in horizontal scroll mode (1F 03): a character written in the last column\n"
      "    stays there; the next one scrolls the row one cell left into the last column.\n"
      "  - 0D: first column; 0A: next row (top row after the last); 08: one left; 0B: home.\n"
      "  - 7F is the blank character: stored as received (\\x7F in the dump), drawn empty.\n"
      "  - 1F 24 x y: cursor to column x, row y of the screen (from 1); off-screen is ignored.\n"
      "  - 0C clears the active window area (else the screen) and the dots beneath it.\n"
      "  - 1B 3D n: bytes are taken while bit 1 of n is set (2 selects the display; selected at\n"
      "    start); while deselected everything but 1B 3D is listed as ignored.\n"
      "  - 1B 40 clears the screen and glyphs, cancels window areas and resets modes, reverse,\n"
      "    blink, brightness (4), cursor (shown), code table and international set (0). Lamps,\n"
      "    stored bitmaps (1B 49 00) and the dot layer (drawn by 1B 49 03) stay.\n"
      "  - Unknown bytes and malformed parameters are listed as such and change nothing; a\n"
      "    command cut off by the end of the connection is listed as truncated.\n"
      "\n"
      "Options:\n"
      "  --port N             display port on 127.0.0.1 (default 0: a free one, printed)\n"
      "  --control N          control socket on 127.0.0.1 (0 picks a free one; default: none)\n"
      "  --port-file PATH     write \"DISPLAYPORT CONTROLPORT\" to PATH once listening\n"
      "                       (with --pty: \"PTYPATH CONTROLPORT\")\n"
      "  --pty                serial display on a raw pseudo-terminal instead of TCP; the\n"
      "                       slave's path is printed\n"
      "  --pty-link PATH      symbolic link to the slave (e.g. $OPOS_ROOT/dosdevices/com3)\n"
      "  --lines-file PATH    write the modem lines that are on (\"CTS DSR DCD\"; empty while\n"
      "                       away), for the serial port's line reading\n"
      "  --size RxC           rows and columns (default 2x20; at most 16x80)\n"
      "  --dots XxY           MaximumX x MaximumY of the dot layer (default 6 per column x\n"
      "                       8 per row; at most 2040x255)\n"
      "  --do \"COMMAND\"       run a scripting command at start (repeatable)\n"
      "  --listing PATH       write the command listing to PATH on exit (and on \"save\")\n"
      "  --screen PATH        write the screen and state to PATH on exit (and on \"save\")\n"
      "  --png PATH           draw the screen to PATH on exit (and on \"save\"): 5 x 7 shapes or\n"
      "                       the glyphs, reverse cells, cursor, brightness, dots and lamps\n"
      "  --quiet              no messages on standard output\n"
      "  --help               this text\n"
      "\n"
      "Control socket: connect to 127.0.0.1:CONTROLPORT and send one command per line; each\n"
      "answer starts with \"ok\" or \"error:\" and ends with an empty line. \"krv-vdisplay ctl\n"
      "PORT COMMAND...\" sends one command and prints the answer (exit status 1 on error).\n"
      "Commands:\n"
      << VirtualDisplay::ScriptHelp() <<
      "  save                        write the --listing, --screen and --png files now\n"
      "  quit                        stop the display\n";
}

// %n records how many characters were consumed, so trailing text fails: "2x20" gives 2 and 20,
// "2x20y" is rejected.
bool ParsePair(const char* text, int& a, int& b) {
  char x = 0;
  int n = 0;
  return std::sscanf(text, "%d%c%d%n", &a, &x, &b, &n) == 3 && x == 'x' && text[n] == '\0';
}

struct Outputs {
  std::string listing, screen, png;
  bool quiet = false;
};

// Each configured output is attempted even after an earlier one fails. An empty path is skipped,
// and the result carries the last error. Save runs for "save" from --do or the control socket and
// once more at exit.
std::string Save(VirtualDisplay& display, const Outputs& out) {
  std::string result = "ok";
  auto write = [&](const std::string& path, const std::string& text, const char* what) {
    if (path.empty()) return;
    std::ofstream f(path, std::ios::binary);
    f << text;
    // The stream state checked after writing also catches a file that could not be opened.
    if (!f) result = "error: cannot write " + path;
    else if (!out.quiet) std::cout << what << ": " << path << std::endl;
  };
  write(out.listing, display.Listing(), "listing");
  write(out.screen, display.ScreenText() + display.StateText(), "screen");
  if (!out.png.empty()) {
    std::string error;
    if (!display.RenderPng(out.png, &error)) result = "error: " + error;
    else if (!out.quiet) std::cout << "picture: " << out.png << std::endl;
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  // ctl is handled before option parsing, so the remaining arguments belong to the control client.
  if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0) return krv::tools::RunControlClient("krv-vdisplay", argc, argv);

  Options opt;
  bool hasControl = false;
  uint16_t controlPort = 0;
  std::string portFile;
  std::vector<std::string> startCommands;
  Outputs out;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the next argument; a missing value ends the program with status 2.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::cerr << "krv-vdisplay: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      PrintHelp();
      return 0;
    } else if (a == "--port") {
      if (!krv::tools::ParsePort(value(), opt.port)) return std::cerr << "krv-vdisplay: bad --port\n", 2;
    } else if (a == "--control") {
      if (!krv::tools::ParsePort(value(), controlPort)) return std::cerr << "krv-vdisplay: bad --control\n", 2;
      hasControl = true;
    } else if (a == "--port-file") {
      portFile = value();
    } else if (a == "--pty") {
      opt.pty = true;
    } else if (a == "--pty-link") {
      opt.ptyLink = value();
    } else if (a == "--lines-file") {
      opt.linesFile = value();
    } else if (a == "--size") {
      if (!ParsePair(value(), opt.rows, opt.columns) || opt.rows < 1 || opt.rows > krv::vdisplay::kMaxRows ||
          opt.columns < 1 || opt.columns > krv::vdisplay::kMaxColumns)
        return std::cerr << "krv-vdisplay: bad --size (RxC, at most 16x80)\n", 2;
    } else if (a == "--dots") {
      if (!ParsePair(value(), opt.dotsX, opt.dotsY) || opt.dotsX < 1 || opt.dotsX > krv::vdisplay::kMaxDotsX ||
          opt.dotsY < 1 || opt.dotsY > krv::vdisplay::kMaxDotsY)
        return std::cerr << "krv-vdisplay: bad --dots (XxY, at most 2040x255)\n", 2;
    } else if (a == "--do") {
      startCommands.push_back(value());
    } else if (a == "--listing") {
      out.listing = value();
    } else if (a == "--screen") {
      out.screen = value();
    } else if (a == "--png") {
      out.png = value();
    } else if (a == "--quiet") {
      out.quiet = true;
    } else {
      std::cerr << "krv-vdisplay: unknown option " << a << " (see --help)\n";
      return 2;
    }
  }

  // --pty-link and --lines-file only take effect on a pty, so without --pty they are rejected.
  if (!opt.pty && (!opt.ptyLink.empty() || !opt.linesFile.empty()))
    return std::cerr << "krv-vdisplay: --pty-link and --lines-file need --pty\n", 2;
  if (opt.pty && opt.port != 0) return std::cerr << "krv-vdisplay: --port and --pty exclude each other\n", 2;

  // SIGPIPE is ignored so that writing to a closed socket fails with an error instead of ending
  // the process.
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  VirtualDisplay display(opt);
  if (!display.Start()) {
    std::cerr << "krv-vdisplay: " << display.LastError() << "\n";
    return 1;
  }
  // --do commands run after Start, so connection requests reach a running thread. save is not a
  // display command and is handled here. The first failure exits with 2, and the destructor then
  // stops the display.
  for (const auto& c : startCommands) {
    std::string r = c == "save" ? Save(display, out) : display.Execute(c);
    if (r.rfind("ok", 0) != 0) return std::cerr << "krv-vdisplay: --do \"" << c << "\": " << r << "\n", 2;
    // substr(3) skips the "ok\n" that starts a query's answer; a plain "ok" prints nothing.
    if (r.size() > 3) std::cout << r.substr(3) << std::flush;  // the answer of a query
  }
  int controlFd = -1;
  uint16_t controlBound = 0;
  if (hasControl) {
    // The control listener opens only after the --do commands have run, so a scripted start is
    // complete before any client connects.
    controlFd = krv::tools::ListenLoopback(controlPort, controlBound);
    if (controlFd < 0) {
      std::cerr << "krv-vdisplay: cannot listen on control port " << controlPort << ": " << std::strerror(errno) << "\n";
      return 1;
    }
  }
  // The pty path is printed even with --quiet.
  if (opt.pty) {
    // The path is always printed: it is what a port link must name.
    std::cout << "krv-vdisplay: display on " << display.PtyPath();
    if (hasControl) std::cout << ", control on 127.0.0.1:" << controlBound;
    std::cout << std::endl;
  } else if (!out.quiet) {
    std::cout << "krv-vdisplay: display on 127.0.0.1:" << display.Port();
    if (hasControl) std::cout << ", control on 127.0.0.1:" << controlBound;
    std::cout << std::endl;
  }
  if (!portFile.empty()) {
    std::string tmp = portFile + ".tmp";
    {
      std::ofstream f(tmp);
      // controlBound stays 0 when there is no control socket.
      if (opt.pty) f << display.PtyPath() << " " << controlBound << "\n";
      else f << display.Port() << " " << controlBound << "\n";
    }
    std::rename(tmp.c_str(), portFile.c_str());  // readers never see a half-written file
  }

  // quit and save belong to the program rather than the display; every other line goes to Execute.
  auto handler = [&](const std::string& line) -> std::string {
    if (line == "quit") {
      g_stop = 1;
      return "ok";
    }
    if (line == "save") return Save(display, out);
    return display.Execute(line);
  };
  // Without a control socket the loop only sleeps, checking g_stop every 200 ms.
  while (!g_stop) {
    if (controlFd < 0) {
      ::usleep(200 * 1000);
      continue;
    }
    pollfd p{controlFd, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0 && (p.revents & POLLIN)) {
      int fd = ::accept4(controlFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // One control connection is served at a time, until it ends or g_stop is set; later
        // clients wait for accept.
        krv::tools::ServeControlConnection(fd, [] { return g_stop != 0; }, handler);
        ::close(fd);
      }
    }
  }
  if (controlFd >= 0) ::close(controlFd);
  // Stop comes before the final Save so that the files include the end of stream recorded when the
  // client is dropped.
  display.Stop();
  Save(display, out);
  // The exit status is 0 even when the final Save fails.
  return 0;
}
