// SerialTermios.h — line settings of a terminal device by termios2 (any baud rate), kept in
// a file of their own because the kernel's termios2 header clashes with <termios.h>.
#pragma once

#include <cstdint>

namespace krv::port {

enum : int { kParityNone = 0, kParityOdd = 1, kParityEven = 2, kParityMark = 3, kParitySpace = 4 };

struct LineSettings {
  uint32_t baud = 115200;
  int dataBits = 8;        // 5..8
  int parity = kParityNone;
  int stopBits = 1;        // 1 or 2
  bool rtscts = false;     // the kernel's RTS/CTS output flow control (CRTSCTS)
  bool ixoff = false;      // the kernel sends XOFF/XON when its input buffer fills
  bool ixon = false;       // the kernel obeys received XOFF/XON
  bool clocal = true;
};

// Reads the settings in force; false with errno's value in *err.
bool GetLineSettings(int fd, LineSettings* out, int* err = nullptr);
// A raw line (no echo, no translation, no signals, 1 byte minimum) with settings s: CLOCAL,
// CREAD, CS5..8, PARENB/PARODD/CMSPAR with input parity checking, CSTOPB, CRTSCTS, IXOFF,
// IXON; standard rates by their code, all others by BOTHER.
bool SetLineSettings(int fd, const LineSettings& s, int* err = nullptr);
// Discards what is queued for output, for input, or both.
void FlushOutput(int fd);
void FlushInput(int fd);
// Bytes still queued for output (TIOCOUTQ); -1 when the device cannot tell.
int OutputQueued(int fd);
// Bits a character takes on the line (start + data + parity + stop).
int BitsPerCharacter(const LineSettings& s);

}  // namespace krv::port
