// UsbObserver.h — the watcher of a USB port's printer: every 100 ms it lists the attached
// printers (sysfs only, never opening a device) and tells each watcher when its path appears
// or disappears.
//
// Threading: the observer runs its own thread ("CUsbObserver"); Register and Unregister come
// from any other thread (or from a callback). Callbacks run on the observer's thread with no
// lock of the observer held, so a callback may call into a port that is being closed (which
// itself unregisters) without a deadlock.
//   m_mutex guards m_watches and m_calling; m_idle is signalled when a round of callbacks ends.
//   Unregister waits until no callback of that watch is running (unless it is called from
//   the callback itself), so once it returns the callback never runs again.
// A callback returns false when it could not act on the change (for example the printer is
// listed but its node cannot be opened yet); the presence is then offered again next round.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/XThread.h"
#include "port/RegistUsb.h"

class CUsbObserver : public XThread {
 public:
  using Callback = std::function<bool(bool present)>;
  static constexpr uint32_t kIntervalMs = 100;

  CUsbObserver();
  ~CUsbObserver() override;

  // Watches path (case ignored), starting from the presence given; returns the watch's id.
  int Register(const std::string& path, bool present, Callback callback);
  void Unregister(int id);
  // Tells the observer the presence its watcher found by itself (a read that saw the printer
  // vanish), so the next change is offered from there.
  void SetPresence(int id, bool present);
  int WatchCount() const;

 protected:
  void Run() override;

 private:
  struct Watch {
    std::string path;
    Callback callback;
    bool present = false;
  };

  mutable std::mutex m_mutex;       // guards the members below
  std::condition_variable m_idle;   // a round of callbacks has ended
  std::map<int, Watch> m_watches;
  int m_nextId = 1;
  int m_calling = 0;  // id of the watch whose callback runs now, 0 for none
};
