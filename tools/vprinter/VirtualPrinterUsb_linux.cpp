// VirtualPrinterUsb_linux.cpp — the virtual printer as a USB printer: the pty printer plus a
// fake sysfs device and usblp node (UsbTree.h). Unplugging hangs the pty up (the service's
// descriptor then fails as usblp's does) and takes device and node away; plugging in makes a
// new pty and a node with the next free number, in the same bus port.
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "tools/vprinter/UsbTree.h"
#include "tools/vprinter/VPrinterImpl.h"

namespace krv::vprinter {
namespace {

// A raw pty pair; the slave is held by the printer. False with the reason in error.
bool OpenRawPty(int* master, int* slave, std::string* name, std::string* error) {
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  char path[128] = {};
  if (m < 0 || ::grantpt(m) != 0 || ::unlockpt(m) != 0 || ::ptsname_r(m, path, sizeof path) != 0) {
    *error = std::string("pseudo-terminal: ") + std::strerror(errno);
    if (m >= 0) ::close(m);
    return false;
  }
  int s = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (s < 0) {
    *error = std::string("cannot open ") + path + ": " + std::strerror(errno);
    ::close(m);
    return false;
  }
  termios t{};
  ::tcgetattr(s, &t);
  ::cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  ::tcsetattr(s, TCSANOW, &t);
  *master = m;
  *slave = s;
  *name = path;
  return true;
}

int LpNumber(const std::string& lpName) { return lpName.size() > 2 ? std::atoi(lpName.c_str() + 2) : -1; }

}  // namespace

bool VirtualPrinter::Impl::StartUsb(std::string& error) {
  if (opt.usbRoot.empty()) return true;
  UsbId id;
  if (!ParseUsbId(opt.usbId, &id)) {
    error = "bad USB id \"" + opt.usbId + "\" (VID:PID[:SERIAL], four hex digits each)";
    StopPty();
    return false;
  }
  std::string slave;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    slave = ptyPath;
  }
  UsbPlug plug;
  if (!AddUsbPrinter(opt.usbRoot, id, slave, &plug, &error)) {
    StopPty();
    return false;
  }
  std::lock_guard<std::mutex> lk(m_mutex);
  usbBusPort = plug.busPort;
  usbLpName = plug.lpName;
  usbLastLp = LpNumber(plug.lpName);
  usbPlugged = true;
  return true;
}

void VirtualPrinter::Impl::StopUsb() {
  if (opt.usbRoot.empty()) return;
  UsbPlug plug;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    if (!usbPlugged) return;
    plug = {usbBusPort, usbLpName};
    usbPlugged = false;
  }
  RemoveUsbPrinter(opt.usbRoot, plug);
}

bool VirtualPrinter::Impl::ExecuteUsb(const std::string& cmd, const std::string& arg, std::string& answer) {
  if (cmd != "usb") return false;
  if (opt.usbRoot.empty()) {
    answer = "error: usb needs --usb-root";
    return true;
  }
  if (arg != "unplug" && arg != "plug") {
    answer = "error: bad argument \"" + arg + "\" for usb";
    return true;
  }
  // Carried out by the pty thread, which alone reads the pty; answered once it is done.
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    usbRequest = arg == "unplug" ? 1 : 2;
    usbRequestError.clear();
    ticket = ++usbRequestsPosted;
  }
  Wake();
  std::unique_lock<std::mutex> lk(m_mutex);
  if (!m_cv.wait_for(lk, std::chrono::seconds(10), [&] { return !running || usbRequestsDone >= ticket; })) {
    answer = "error: the printer did not act on the request";
    return true;
  }
  answer = usbRequestError.empty() ? "ok" : "error: " + usbRequestError;
  return true;
}

void VirtualPrinter::Impl::ServiceUsbRequest() {
  int request;
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    request = usbRequest;
    usbRequest = 0;
    ticket = usbRequestsPosted;
  }
  if (request != 0) ServiceUsbRequest(request);
  std::lock_guard<std::mutex> lk(m_mutex);
  if (usbRequestsDone < ticket) {
    usbRequestsDone = ticket;
    m_cv.notify_all();
  }
}

void VirtualPrinter::Impl::ServiceUsbRequest(int request) {
  UsbPlug plug;
  bool plugged;
  int lastLp;
  {
    std::lock_guard<std::mutex> lk(m_mutex);
    plug = {usbBusPort, usbLpName};
    plugged = usbPlugged;
    lastLp = usbLastLp;
  }
  if (request == 1 && plugged) {
    RemoveUsbPrinter(opt.usbRoot, plug);
    // Hang-up: with master and the held slave closed, the service's descriptor fails.
    {
      std::lock_guard<std::mutex> sl(m_sendMutex);
      if (m_clientFd >= 0) ::close(m_clientFd);
      m_clientFd = -1;
    }
    if (ptySlaveFd >= 0) ::close(ptySlaveFd);
    ptySlaveFd = -1;
    std::lock_guard<std::mutex> lk(m_mutex);
    usbPlugged = false;
    ptyPath.clear();
    connected = false;
    return;
  }
  if (request != 2 || plugged) return;
  UsbId id;
  ParseUsbId(opt.usbId, &id);  // checked at start
  int master = -1, slave = -1;
  std::string name, error;
  if (!OpenRawPty(&master, &slave, &name, &error)) {
    std::lock_guard<std::mutex> lk(m_mutex);
    usbRequestError = error;
    return;
  }
  plug.lpName.clear();
  if (!AddUsbPrinter(opt.usbRoot, id, name, &plug, &error, lastLp)) {
    ::close(slave);
    ::close(master);
    std::lock_guard<std::mutex> lk(m_mutex);
    usbRequestError = error;
    return;
  }
  ptySlaveFd = slave;
  {
    std::lock_guard<std::mutex> sl(m_sendMutex);
    m_clientFd = master;
  }
  std::lock_guard<std::mutex> lk(m_mutex);
  ptyPath = name;
  usbLpName = plug.lpName;
  usbLastLp = LpNumber(plug.lpName);
  usbPlugged = true;
  NewConnectionLocked();
}

}  // namespace krv::vprinter
