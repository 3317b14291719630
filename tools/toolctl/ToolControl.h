// ToolControl.h — what the virtual devices (krv-vprinter, krv-vdisplay) share: the control
// socket, the raw pseudo-terminal of a serial stand-in, and state files written whole.
//
// A tool listens on a TCP port of 127.0.0.1 and serves one connection at a time: one command
// per line, each answer followed by an empty line. "TOOL ctl PORT COMMAND..." sends one
// command and prints its answer. All functions are plain calls on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace krv::tools {

// Listens on 127.0.0.1:port (0 picks a free one) and sets bound; -1 on failure (errno set).
int ListenLoopback(uint16_t port, uint16_t& bound, int backlog = 4);

// Sends all of text on a socket; false when the peer is gone.
bool SendAll(int fd, const std::string& text);

// A port number 0..65535 written in decimal.
bool ParsePort(const char* text, uint16_t& port);

// The client side: argv = {prog, "ctl", PORT, COMMAND...}. Prints the answer and returns the
// exit status (0 when the answer starts with "ok", 1 otherwise, 2 on bad usage).
int RunControlClient(const char* prog, int argc, char** argv);

// Serves one control connection until the peer closes it or stop() turns true (checked every
// 200 ms). Each line (without a trailing CR) goes to handler; its answer is sent followed by
// "\n\n". A connection sending 64 KiB without a line end is dropped.
void ServeControlConnection(int fd, const std::function<bool()>& stop,
                            const std::function<std::string(const std::string&)>& handler);

// Opens a raw pseudo-terminal pair (115200 8N1, modem lines ignored, both ends non-blocking)
// for a device that owns the master while a service opens the slave. link, when not empty, is
// made a symbolic link to the slave (an existing one is replaced). The slave is held open so the
// master never sees a hang-up. false with a reason in error; nothing is left open then.
bool OpenRawPty(const std::string& link, int& master, int& slave, std::string& slavePath, std::string& error);

// Writes text to path through a temporary file and a rename: readers never see half of it.
bool WriteFileAtomically(const std::string& path, const std::string& text);

}  // namespace krv::tools
