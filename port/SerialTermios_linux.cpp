// termios2 access. Only the kernel's terminal header is included here (see SerialTermios.h).
#include "port/SerialTermios.h"

#include <asm/termbits.h>
#include <errno.h>
#include <sys/ioctl.h>

namespace krv::port {
namespace {

// Maps each standard rate to its kernel speed code. A rate not in the table is sent as BOTHER with
// the number itself in the speed fields.
struct Rate {
  uint32_t baud;
  unsigned code;
};
constexpr Rate kRates[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// errno is copied right after the failing ioctl, before any other call can change it.
bool Fail(int* err) {
  if (err) *err = errno;
  return false;
}

}  // namespace

bool GetLineSettings(int fd, LineSettings* out, int* err) {
  struct termios2 t {};
  if (::ioctl(fd, TCGETS2, &t) != 0) return Fail(err);
  LineSettings s;
  // termios2 carries the output rate as a number, so a nonstandard rate reads back as it was set.
  s.baud = t.c_ospeed;
  // Any size other than CS5 to CS7 is reported as 8 data bits.
  switch (t.c_cflag & CSIZE) {
    case CS5: s.dataBits = 5; break;
    case CS6: s.dataBits = 6; break;
    case CS7: s.dataBits = 7; break;
    default: s.dataBits = 8; break;
  }
  // CMSPAR with PARODD means mark parity and without it space parity, the same encoding
  // SetLineSettings writes.
  if (!(t.c_cflag & PARENB)) s.parity = kParityNone;
  else if (t.c_cflag & CMSPAR) s.parity = (t.c_cflag & PARODD) ? kParityMark : kParitySpace;
  else s.parity = (t.c_cflag & PARODD) ? kParityOdd : kParityEven;
  s.stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
  s.rtscts = (t.c_cflag & CRTSCTS) != 0;
  s.clocal = (t.c_cflag & CLOCAL) != 0;
  s.ixoff = (t.c_iflag & IXOFF) != 0;
  s.ixon = (t.c_iflag & IXON) != 0;
  *out = s;
  return true;
}

bool SetLineSettings(int fd, const LineSettings& s, int* err) {
  struct termios2 t {};
  // The current settings are read first, so any field not touched below, such as other c_cc
  // entries, keeps its value.
  if (::ioctl(fd, TCGETS2, &t) != 0) return Fail(err);
  // All input translation and flow control is cleared; INPCK, IXON and IXOFF are set again below
  // only when the settings ask for them.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                      IXANY | INPCK | IMAXBEL);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // Clearing both CBAUD fields removes the old output and input rate codes, so the new code is not
  // ORed onto an old one.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= CLOCAL | CREAD;
  // A dataBits value outside 5 to 7 gives CS8, so 9 becomes 8.
  switch (s.dataBits) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    default: t.c_cflag |= CS8; break;
  }
  switch (s.parity) {
    case kParityOdd: t.c_cflag |= PARENB | PARODD; break;
    case kParityEven: t.c_cflag |= PARENB; break;
    case kParityMark: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case kParitySpace: t.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  if (s.parity != kParityNone) t.c_iflag |= INPCK;
  if (s.stopBits == 2) t.c_cflag |= CSTOPB;
  if (s.rtscts) t.c_cflag |= CRTSCTS;
  if (s.ixoff) t.c_iflag |= IXOFF;
  if (s.ixon) t.c_iflag |= IXON;
  unsigned code = BOTHER;
  // A linear lookup: 9600 gives B9600, while 250000 is not listed, keeps BOTHER, and is carried by
  // c_ispeed and c_ospeed.
  for (const Rate& r : kRates) {
    if (r.baud == s.baud) code = r.code;
  }
  t.c_cflag |= code;  // the input rate follows the output rate (input code 0)
  t.c_ispeed = s.baud;
  t.c_ospeed = s.baud;
  // VMIN 1 with VTIME 0: a read waits for at least one byte, with no inter-byte timer.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::ioctl(fd, TCSETS2, &t) != 0) return Fail(err);
  return true;
}

// The ioctl results are ignored, so the flushes report nothing.
void FlushOutput(int fd) { ::ioctl(fd, TCFLSH, TCOFLUSH); }
void FlushInput(int fd) { ::ioctl(fd, TCFLSH, TCIFLUSH); }

int OutputQueued(int fd) {
  int n = 0;
  if (::ioctl(fd, TIOCOUTQ, &n) != 0) return -1;
  return n;
}

// 8N1 takes 1 + 8 + 0 + 1 = 10 bits and 7E2 takes 1 + 7 + 1 + 2 = 11, so 9600 baud at 8N1 carries
// 960 characters a second.
int BitsPerCharacter(const LineSettings& s) {
  return 1 + s.dataBits + (s.parity != kParityNone ? 1 : 0) + s.stopBits;
}

}  // namespace krv::port
