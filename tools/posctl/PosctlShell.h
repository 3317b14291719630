// PosctlShell.h — runs posctl commands against control objects and prints their results and
// the devices' events.
//
// The shell's thread is the apartment of its control objects (it must own one), so events are
// delivered only while the shell pumps: after each command, during wait and sleep, and while
// the line source waits for input. Each event is printed when it is delivered and kept until
// a wait takes it.
//
// Threading: one thread — the apartment's owner — uses a shell.
#pragma once

#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PosctlSyntax.h"
#include "control/OposControl.h"
#include "platform/Apartment.h"

namespace krv::posctl {

class CPosctlShell {
 public:
  // Exit statuses.
  static constexpr int kOk = 0;
  static constexpr int kFailed = 1;    // a result code was nonzero or a wait timed out
  static constexpr int kMalformed = 2; // a command was malformed or its arguments unusable

  CPosctlShell(std::shared_ptr<Apartment> apartment, FILE* out, FILE* err);
  ~CPosctlShell();
  CPosctlShell(const CPosctlShell&) = delete;
  CPosctlShell& operator=(const CPosctlShell&) = delete;

  // Runs every command of one line. False when the script must stop (malformed command);
  // lineNumber is only used in messages.
  bool RunLine(std::string_view line, int lineNumber);
  // Delivers the events that are already waiting.
  void PumpPending();
  // Closes every open device without printing (end of script).
  void CloseAll();
  int ExitStatus() const { return m_status; }

 private:
  enum class EventType { StatusUpdate, OutputComplete, Error, DirectIO, Data, Any };
  struct Device {
    std::u16string handle;
    std::unique_ptr<opos::COposControl> control;
  };
  struct Event {
    size_t device;  // index into m_devices
    EventType type;
  };

  bool Execute(const Command& cmd);
  bool Malformed(const std::string& message);
  opos::COposControl* Current();

  bool DoOpen(const Command& cmd);
  bool DoUse(const Command& cmd);
  bool DoSimple(const std::string& verb, const Command& cmd);
  bool DoCall(const Command& cmd);
  bool DoGet(const Command& cmd);
  bool DoSet(const Command& cmd);
  bool DoWait(const Command& cmd);
  bool DoErrorResponse(const Command& cmd);
  bool DoSleep(const Command& cmd);
  bool DoDialog(const Command& cmd);

  // "<name> = <rc>[ (<ext>)]" and the status bookkeeping.
  std::string ResultText(const std::string& name, LONG rc);
  void Print(const std::string& line);
  void OnEvent(size_t device, EventType type, const std::string& text);
  std::optional<size_t> FindHandle(std::u16string_view handle) const;
  int OpenCount() const;
  bool TakeEvent(size_t device, EventType type);

  std::shared_ptr<Apartment> m_apartment;
  FILE* m_out;
  FILE* m_err;
  std::vector<Device> m_devices;  // handles stay until the end (indexes are stable)
  std::optional<size_t> m_current;
  std::deque<Event> m_pending;    // delivered, not yet taken by a wait
  std::optional<LONG> m_errorResponse;
  int m_status = kOk;
  int m_line = 0;
  bool m_dialogProvider = false;  // this shell registered the process's dialog provider
};

// The text of `posctl --help`.
const char* HelpText();

}  // namespace krv::posctl
