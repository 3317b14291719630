// krv-devtoggle COMn 0|1 — releases (0) or binds again (1) the RFCOMM serial device behind a
// Bluetooth printer's port, so that the next open of the port starts a fresh link.
//
// The port name must be COMn and $OPOS_ROOT/dosdevices/comn must be a link to /dev/rfcommK;
// nothing else is ever touched. Releasing remembers the printer's address and channel in a
// file only the account that ran the tool can read (mode 0600, in $KRV_DEVTOGGLE_STATE,
// default /var/lib/krv-devtoggle, a folder the system install step admits group pos to);
// binding again uses them. The tool needs the capability cap_net_admin and nothing more
// (installed with "setcap cap_net_admin+ep"); it never runs a shell or another program.
// Exit status: 0 done, 2 bad arguments, 3 not an RFCOMM port, 4 Bluetooth unavailable,
// 5 the kernel refused, 6 no remembered binding.
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/devtoggle/DevToggleArgs.h"

namespace {

// The kernel's RFCOMM device interface (include/net/bluetooth/rfcomm.h of the kernel's ABI).
constexpr int kAfBluetooth = 31;
constexpr int kBtProtoRfcomm = 3;
constexpr unsigned long kRfcommCreateDev = _IOW('R', 200, int);
constexpr unsigned long kRfcommReleaseDev = _IOW('R', 201, int);
constexpr unsigned long kRfcommGetDevInfo = _IOR('R', 211, int);
constexpr uint32_t kRfcommHangupNow = 1u << 2;

struct BdAddr {
  uint8_t b[6];
} __attribute__((packed));

struct RfcommDevReq {
  int16_t devId;
  uint32_t flags;
  BdAddr src;
  BdAddr dst;
  uint8_t channel;
};

struct RfcommDevInfo {
  int16_t id;
  uint32_t flags;
  uint16_t state;
  BdAddr src;
  BdAddr dst;
  uint8_t channel;
};

int Usage() {
  std::fprintf(stderr, "usage: krv-devtoggle COMn 0|1\n");
  return 2;
}

std::string StateDir() {
  const char* e = std::getenv("KRV_DEVTOGGLE_STATE");
  return (e && *e == '/') ? e : "/var/lib/krv-devtoggle";
}

bool SaveBinding(int index, const RfcommDevInfo& info) {
  std::string dir = StateDir();
  ::mkdir(dir.c_str(), 0700);
  std::string path = dir + "/rfcomm" + std::to_string(index);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  char text[64];
  int n = std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X %u\n", info.dst.b[5], info.dst.b[4],
                        info.dst.b[3], info.dst.b[2], info.dst.b[1], info.dst.b[0], info.channel);
  bool ok = n > 0 && ::write(fd, text, static_cast<size_t>(n)) == n;
  return ::close(fd) == 0 && ok;
}

bool LoadBinding(int index, RfcommDevReq* req) {
  std::string path = StateDir() + "/rfcomm" + std::to_string(index);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char text[64] = {};
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  unsigned a[6], channel;
  if (std::sscanf(text, "%2X:%2X:%2X:%2X:%2X:%2X %u", &a[5], &a[4], &a[3], &a[2], &a[1], &a[0], &channel) != 7 ||
      channel < 1 || channel > 30)
    return false;
  for (int i = 0; i < 6; ++i) req->dst.b[i] = static_cast<uint8_t>(a[i]);
  req->channel = static_cast<uint8_t>(channel);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Usage();
  const std::string name = argv[1];
  const int port = krv::devtoggle::ParsePortName(name);
  const int state = krv::devtoggle::ParseState(argv[2]);
  if (port == 0 || state < 0) return Usage();

  const char* rootEnv = std::getenv("OPOS_ROOT");
  std::string root = (rootEnv && *rootEnv == '/') ? rootEnv : "/var/lib/opos";
  std::string link = root + "/dosdevices/com" + std::to_string(port);
  char target[128] = {};
  ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
  const int index = len > 0 ? krv::devtoggle::RfcommIndexOf(std::string(target, static_cast<size_t>(len))) : -1;
  if (index < 0) {
    std::fprintf(stderr, "krv-devtoggle: %s is not bound to /dev/rfcommN\n", name.c_str());
    return 3;
  }
  int ctl = ::socket(kAfBluetooth, SOCK_RAW | SOCK_CLOEXEC, kBtProtoRfcomm);
  if (ctl < 0) {
    std::fprintf(stderr, "krv-devtoggle: no Bluetooth RFCOMM here: %s\n", std::strerror(errno));
    return 4;
  }
  int rc = 0;
  if (state == 0) {
    RfcommDevInfo info{};
    info.id = static_cast<int16_t>(index);
    if (::ioctl(ctl, kRfcommGetDevInfo, &info) != 0) {
      std::fprintf(stderr, "krv-devtoggle: rfcomm%d: %s\n", index, std::strerror(errno));
      rc = 5;
    } else if (!SaveBinding(index, info)) {
      std::fprintf(stderr, "krv-devtoggle: cannot keep the binding of rfcomm%d\n", index);
      rc = 5;
    } else {
      RfcommDevReq req{};
      req.devId = static_cast<int16_t>(index);
      req.flags = kRfcommHangupNow;
      if (::ioctl(ctl, kRfcommReleaseDev, &req) != 0) {
        std::fprintf(stderr, "krv-devtoggle: release rfcomm%d: %s\n", index, std::strerror(errno));
        rc = 5;
      }
    }
  } else {
    RfcommDevReq req{};
    req.devId = static_cast<int16_t>(index);
    if (!LoadBinding(index, &req)) {
      std::fprintf(stderr, "krv-devtoggle: no remembered binding for rfcomm%d\n", index);
      rc = 6;
    } else if (::ioctl(ctl, kRfcommCreateDev, &req) < 0) {
      std::fprintf(stderr, "krv-devtoggle: bind rfcomm%d: %s\n", index, std::strerror(errno));
      rc = 5;
    }
  }
  ::close(ctl);
  return rc;
}
