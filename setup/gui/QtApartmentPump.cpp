// QtApartmentPump.cpp — the GUI thread's apartment, pumped through Qt events.
#include "setup/gui/QtApartmentPump.h"

#include <QMetaObject>
#include <QPointer>

namespace krv::setup {

CQtApartmentPump::CQtApartmentPump(QObject* parent)
    : QObject(parent), m_apartment(Apartment::CreateForCurrentThread()), m_hookState(std::make_shared<HookState>()) {
  m_timer.setSingleShot(true);
  m_timer.setTimerType(Qt::PreciseTimer);
  connect(&m_timer, &QTimer::timeout, this, &CQtApartmentPump::Pump);
  m_hookState->owner = this;
  m_apartment->SetWakeHook([state = m_hookState] {
    std::lock_guard<std::mutex> g(state->mutex);
    if (state->owner) state->owner->ScheduleFromAnyThread();
  });
}

CQtApartmentPump::~CQtApartmentPump() {
  {
    std::lock_guard<std::mutex> g(m_hookState->mutex);
    m_hookState->owner = nullptr;
  }
  m_apartment->SetWakeHook(nullptr);
}

void CQtApartmentPump::ScheduleFromAnyThread() {
  // One queued call at a time: further wakes before it runs are folded into it.
  if (m_scheduled.exchange(true)) return;
  QMetaObject::invokeMethod(this, &CQtApartmentPump::Pump, Qt::QueuedConnection);
}

void CQtApartmentPump::PumpNow() { Pump(); }

void CQtApartmentPump::Pump() {
  // Cleared first: work queued by the handlers below asks for another pump.
  m_scheduled.store(false);
  QPointer<CQtApartmentPump> self(this);  // a handler may end the program (and this object)
  const uint32_t nextMs = m_apartment->PumpReady();
  if (!self) return;
  if (nextMs == kInfinite) {
    m_timer.stop();
  } else {
    m_timer.start(static_cast<int>(std::min<uint32_t>(nextMs, INT32_MAX)));
  }
  emit pumped();
}

}  // namespace krv::setup
