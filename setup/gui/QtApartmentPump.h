// QtApartmentPump.h — makes the GUI thread an apartment that the Qt event loop pumps.
//
// The control objects of the setup window live in the GUI thread's apartment, so their calls,
// the service objects' events and the services' dialog callbacks all run on the GUI thread.
// Nothing polls: the apartment's wake hook posts one queued call to this object whenever work
// arrives (from any thread), and a one-shot QTimer is armed for the next apartment timer. Both
// are Qt events, so nested loops (QDialog::exec, QMessageBox, a service's interactive dialog)
// keep pumping the apartment too.
//
// Threading: construct, use and destroy on the GUI thread. The hook it installs may run on any
// thread; it only posts an event.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <QObject>
#include <QTimer>

#include "platform/Apartment.h"

namespace krv::setup {

class CQtApartmentPump : public QObject {
  Q_OBJECT
 public:
  // Makes the calling (GUI) thread an apartment, or takes over the one it owns.
  explicit CQtApartmentPump(QObject* parent = nullptr);
  // Removes the hook; the apartment stays (the thread closes it when it ends).
  ~CQtApartmentPump() override;

  const std::shared_ptr<Apartment>& GetApartment() const { return m_apartment; }
  // Pumps calls made so far (tests; the event loop does this by itself).
  void PumpNow();

 signals:
  // After each pump: waits that run a nested Qt loop recheck their condition here.
  void pumped();

 private:
  void ScheduleFromAnyThread();
  void Pump();

  std::shared_ptr<Apartment> m_apartment;
  QTimer m_timer;                        // the apartment's next timer tick
  std::atomic<bool> m_scheduled{false};  // a queued Pump is on its way
  // Shared with the hook, which may still run on another thread while this object goes away.
  struct HookState {
    std::mutex mutex;              // guards owner; held while the hook posts
    CQtApartmentPump* owner = nullptr;
  };
  std::shared_ptr<HookState> m_hookState;
};

}  // namespace krv::setup
