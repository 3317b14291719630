/*
 * Tells registered watchers when their printer path appears in or vanishes from the
 * attached-printer list. Register stores a watch under a rising id and starts the thread when it
 * is not running; Run then compares each watch with a fresh enumeration. Changes are collected
 * under m_mutex, and the callbacks are called after it is released. m_calling and m_idle let
 * Unregister wait for a running callback. A stored presence moves only when its callback returns
 * true or SetPresence sets it.
 */
#include "port/UsbObserver.h"

#include <vector>

#include "port/FindUsbList.h"
#include "port/UsbDevicePath.h"

CUsbObserver::CUsbObserver() = default;

CUsbObserver::~CUsbObserver() { QuitAndJoin(); }

int CUsbObserver::Register(const std::string& path, bool present, Callback callback) {
  int id;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Ids start at 1, so 0 in m_calling can mean that no callback is running.
    id = m_nextId++;
    m_watches[id] = Watch{krv::usb::ToLowerAscii(path), std::move(callback), present};
  }
  if (GetState() != kRunning) Start("CUsbObserver", kIntervalMs);
  return id;
}

void CUsbObserver::Unregister(int id) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_watches.erase(id);
  if (IsCurrentThread()) return;  // from the callback itself
  // The watch is erased before waiting, so Run's lookup finds nothing and calls that callback no
  // more once the running call ends.
  m_idle.wait(lock, [&] { return m_calling != id; });
}

void CUsbObserver::SetPresence(int id, bool present) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_watches.find(id);
  if (it != m_watches.end()) it->second.present = present;
}

int CUsbObserver::WatchCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<int>(m_watches.size());
}

void CUsbObserver::Run() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // With no watches, the sysfs scan is skipped entirely.
    if (m_watches.empty()) return;
  }
  // The enumeration reads sysfs without any lock held.
  CRegistUsb list;
  list.Enumerate(*CFindUsbList::Instance(), SUsbRoots::FromEnvironment(), -1);
  struct Change {
    int id;
    bool present;
  };
  std::vector<Change> changes;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [id, watch] : m_watches) {
      const SUsbDevice* device = list.FindPath(watch.path);
      // A listed printer without a bound usblp node counts as absent.
      bool present = device != nullptr && !device->node.empty();
      if (present != watch.present) changes.push_back({id, present});
    }
  }
  for (const auto& change : changes) {
    Callback callback;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto it = m_watches.find(change.id);
      if (it == m_watches.end()) continue;  // unregistered meanwhile
      // The callback is copied, so an Unregister during the call cannot destroy the function that
      // is running.
      callback = it->second.callback;
      m_calling = change.id;
    }
    bool handled = callback(change.present);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_calling = 0;
      auto it = m_watches.find(change.id);
      // A false return leaves the stored presence as it was, so the same change is offered again
      // next round.
      if (handled && it != m_watches.end()) it->second.present = change.present;
    }
    m_idle.notify_all();
    // The remaining callbacks are skipped once the thread is asked to stop.
    if (IsTerminating()) break;
  }
}
