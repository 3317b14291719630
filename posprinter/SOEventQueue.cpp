// SOEventQueue.cpp — event list, event thread and event window of a service object.
#include "posprinter/SOEventQueue.h"

#include "platform/Apartment.h"

namespace {

constexpr uint32_t kEventCommandId = 0xFFFF;
constexpr uint32_t kGatePollMs = 50;

}  // namespace

CSOEventQueue::CSOEventQueue(const CSOLog& log) : m_log(log) {}

CSOEventQueue::~CSOEventQueue() {
  RequestStop();
  m_thread.reset();  // joins a thread that outlived its stop wait
  DestroyWindow();
  DeleteQueued();
  delete m_inFlight.exchange(nullptr);
}

bool CSOEventQueue::Start(IUnknown* owner, DeliverFn deliver, CurrentFn isCurrent, bool internallyFrozen) {
  if (m_window != 0) return false;
  m_thread.reset();  // a thread left over from an earlier open has been asked to stop
  m_owner = owner;
  m_deliver = std::move(deliver);
  m_isCurrent = std::move(isCurrent);
  m_bStop = false;
  m_notEmpty.Reset();
  m_threadEnded.Reset();
  m_fired.Reset();
  m_appFreezeGate.Set();
  m_coFreezeGate.Set();
  SetInternalFreeze(internallyFrozen);

  auto apartment = krv::Apartment::CurrentOrDefault();
  m_window = apartment ? apartment->CreateWindow([this](uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    if (msg == krv::kWmCommand && (wParam & 0xFFFF) == kEventCommandId)
      OnWindowEvent(reinterpret_cast<COPOSEvent*>(lParam));
    else if (m_onMessage)
      m_onMessage(msg, wParam, lParam);
  })
                       : 0;
  if (m_window == 0) return false;
  {
    CMutexExLock lock(m_mutex);
    if (!m_events.empty()) m_notEmpty.Set();
  }
  m_thread = std::make_unique<XThread>();
  m_thread->StartProc("EventThread", [this] { ThreadProc(); });
  return true;
}

void CSOEventQueue::RequestStop() {
  m_bStop = true;
  if (m_thread) m_thread->Quit();
  m_notEmpty.Set();
  m_appFreezeGate.Set();
  m_coFreezeGate.Set();
  m_internalFreezeGate.Set();
}

bool CSOEventQueue::JoinThread(uint32_t waitMs) {
  if (!m_thread) return true;
  if (!m_thread->Join(waitMs)) return false;  // never killed: joined by the destructor
  m_thread.reset();
  return true;
}

void CSOEventQueue::DestroyWindow() {
  if (m_window == 0) return;
  krv::Apartment::DestroyWindow(m_window);
  m_window = 0;
}

void CSOEventQueue::Push(COPOSEvent* event) {
  if (!event) return;
  CMutexExLock lock(m_mutex);
  m_events.push_back(event);
  m_notEmpty.Set();
}

size_t CSOEventQueue::Count() {
  CMutexExLock lock(m_mutex);
  return m_events.size();
}

bool CSOEventQueue::IsIdle() {
  CMutexExLock lock(m_mutex);
  return m_events.empty() && m_inFlight.load() == nullptr;
}

size_t CSOEventQueue::DeleteQueued(const std::function<void(const COPOSEvent&)>& onDrop) {
  CMutexExLock lock(m_mutex);
  m_notEmpty.Reset();
  const size_t n = m_events.size();
  for (COPOSEvent* e : m_events) {
    if (onDrop) onDrop(*e);
    delete e;
  }
  m_events.clear();
  return n;
}

void CSOEventQueue::ThreadProc() {
  CEventEx* gates[] = {&m_notEmpty, &m_appFreezeGate, &m_coFreezeGate, &m_internalFreezeGate};
  while (!m_bStop) {
    bool open = true;
    for (CEventEx* gate : gates) {
      if (!gate->Wait(kGatePollMs)) {
        open = false;
        break;
      }
    }
    if (m_bStop) break;
    if (!open) continue;
    COPOSEvent* event = nullptr;
    {
      CMutexExLock lock(m_mutex);
      if (!m_events.empty()) {
        event = m_events.front();
        m_events.pop_front();
        m_inFlight = event;  // under the mutex, so IsIdle always sees it in one place
      }
      if (m_events.empty()) m_notEmpty.Reset();
    }
    if (!event) continue;
    // The event stays in flight until the window has delivered it; when the stop comes first,
    // the destructor deletes it (a delivery still running holds a reference on the owner).
    m_fired.Reset();
    const bool posted =
        krv::Apartment::PostMessage(m_window, krv::kWmCommand, kEventCommandId, reinterpret_cast<intptr_t>(event));
    if (posted) {
      while (!m_bStop && !m_fired.Wait(kGatePollMs)) {
      }
    }
    if (!posted || m_fired.IsSet()) {
      m_inFlight = nullptr;
      delete event;
    }
  }
  m_threadEnded.Set();
  m_log.Info("End EventThread.");
}

void CSOEventQueue::OnWindowEvent(COPOSEvent* event) {
  if (!event) return;
  // The application may close and release the service object from its handler: the owner
  // stays alive until the event is marked delivered, and nothing here runs after that.
  CComPtr<IUnknown> hold(m_owner);
  const bool current = !m_isCurrent || m_isCurrent(*event);
  if (m_deliver) m_deliver(*event, current);
  m_fired.Set();
}
