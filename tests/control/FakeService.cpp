// FakeService.cpp — a small service object library for the control-object and posctl tests.
//
// A real in-process server (DllRegisterServer, creation by programmatic identifier) whose one
// class answers the OPOS entry points by name and fires events the way the device services
// do: events are queued, an event thread (a worker) hands them one at a time to an event
// window in the apartment that called OpenService, and the window calls the control object's
// SO* methods. What to fire is asked for through DirectIO:
//
//   command 1, data n      queue StatusUpdate 1, 2, ..., n
//   command 2, data x      queue Error(111, x, 2, proposed answer 12); the answer is kept
//   command 3, data id     queue OutputComplete(id)
//   command 4, data n      queue DirectIO(n, 7, "seven"); what the handler writes back is kept
//   command 5              echo: *data = 2 * *data, *string = "echo:" + *string
//   command 6              *data = the last Error answer
//   command 7              *data, *string = the last DirectIO event's written-back values
//   command 8, data n      queue StatusUpdate 1..n, then Error, then OutputComplete 99
//
// OpenService and Close append "OpenService <name>" / "Close <name>" to
// $OPOS_ROOT/fake-service.log, so a test can see what a separate process did.
//
// Logical device names with a meaning: "Broken" fails OpenService with 111 (extended 5).
// ClaimDevice(-2) fails with 111. Claimed, DeviceEnabled, FreezeEvents, AsyncMode and
// OutputID behave as OPOS describes; AsyncMode PrintNormal queues OutputComplete(OutputID).
//
// Threading: entry points run on the apartment thread that called OpenService; the event
// thread only takes events from the list (under m_mutex) and posts them to the window.
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Apartment.h"
#include "platform/ComServer.h"
#include "platform/Dispatch.h"
#include "platform/Registry.h"
#include "platform/XThread.h"

namespace {

constexpr LONG kClosed = 101, kNotClaimed = 103, kNoService = 104, kDisabled = 105, kFailure = 111;
constexpr uint32_t kEventCommand = 0xFFFF;

struct FakeEvent {
  enum Kind { Status, Error, Output, DirectIO } kind;
  LONG a = 0, b = 0, c = 0, d = 0;
};

class CFakeService : public CDispatchImpl<CFakeService> {
 public:
  CFakeService() = default;
  ~CFakeService() override { Close(); }

  static const CDispatchTable<CFakeService>& DispatchTable() {
    static const CDispatchTable<CFakeService> table = [] {
      CDispatchTable<CFakeService> t(1);
      t.Method(u"GetPropertyNumber", &CFakeService::GetPropertyNumber)
          .Method(u"SetPropertyNumber", &CFakeService::SetPropertyNumber)
          .Method(u"GetPropertyString", &CFakeService::GetPropertyString)
          .Method(u"SetPropertyString", &CFakeService::SetPropertyString)
          .Method(u"OpenService", &CFakeService::OpenService)
          .Method(u"Close", &CFakeService::Close)
          .Method(u"ClaimDevice", &CFakeService::ClaimDevice)
          .Method(u"ReleaseDevice", &CFakeService::ReleaseDevice)
          .Method(u"CheckHealth", &CFakeService::CheckHealth)
          .Method(u"DirectIO", &CFakeService::DirectIO)
          .Method(u"COFreezeEvents", &CFakeService::COFreezeEvents)
          .Method(u"ClearOutput", &CFakeService::ClearOutput)
          .Method(u"PrintNormal", &CFakeService::PrintNormal);
      return t;
    }();
    return table;
  }

  LONG OpenService(BSTR deviceClass, BSTR deviceName, IDispatch* control) {
    if (m_open) return Result(kFailure);
    m_name = krv::BstrToU16(deviceName);
    if (m_name == u"Broken") return Result(kFailure, 5);
    m_control.AttachDispatch(control);
    for (const char16_t* name : {u"SODirectIO", u"SOError", u"SOOutputComplete", u"SOStatusUpdate"}) {
      DISPID id = m_control.GetIdOfName(name);
      if (id == DISPID_UNKNOWN) {
        m_control.ReleaseDispatch();
        return Result(kNoService);
      }
      m_ids[name] = id;
    }
    m_window = krv::Apartment::CurrentOrDefault()->CreateWindow(
        [this](uint32_t msg, uintptr_t wParam, intptr_t) {
          if (msg == krv::kWmCommand && (wParam & 0xFFFF) == kEventCommand) FireHead();
        });
    m_stop = false;
    m_stopEvent.Reset();
    m_thread.StartProc("fake-events", [this] { EventLoop(); });
    m_open = true;
    m_state = 2;
    Trace(u"OpenService ");
    return Result(0);
  }

  LONG Close() {
    if (!m_open) return Result(0);
    m_claimed = m_enabled = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_stopEvent.Set();
    m_thread.QuitAndJoin();
    krv::Apartment::DestroyWindow(m_window);
    m_window = 0;
    m_control.ReleaseDispatch();
    m_open = false;
    m_state = 1;
    Trace(u"Close ");
    return Result(0);
  }

  LONG ClaimDevice(LONG timeout) {
    if (!m_open) return Result(kClosed);
    if (timeout == -2) return Result(kFailure, 7);
    m_claimed = true;
    return Result(0);
  }
  LONG ReleaseDevice() {
    if (!m_claimed) return Result(kNotClaimed);
    m_claimed = m_enabled = false;
    return Result(0);
  }
  LONG CheckHealth(LONG level) {
    if (!m_enabled) return Result(kDisabled);
    m_checkHealthText = u"Internal HCheck: Successful";
    return Result(0);
  }
  LONG COFreezeEvents(bool freeze) {
    if (freeze) m_coGate.Reset(); else m_coGate.Set();
    return 0;
  }
  LONG ClearOutput() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
    m_notEmpty.Reset();
    return Result(0);
  }
  LONG PrintNormal(LONG station, BSTR data) {
    if (!m_enabled) return Result(m_claimed ? kDisabled : kNotClaimed);
    m_printed += krv::BstrToU16(data);
    if (m_async) Queue({FakeEvent::Output, ++m_outputId});
    return Result(0);
  }

  LONG DirectIO(LONG command, LONG* data, BSTR* text) {
    switch (command) {
      case 1:
        for (LONG i = 1; i <= *data; ++i) Queue({FakeEvent::Status, i});
        break;
      case 2: Queue({FakeEvent::Error, kFailure, *data, 2, 12}); break;
      case 3: Queue({FakeEvent::Output, *data}); break;
      case 4: Queue({FakeEvent::DirectIO, *data, 7}); break;
      case 5: {
        *data *= 2;
        std::u16string s = u"echo:" + krv::BstrToU16(*text);
        SysReAllocStringLen(text, s.data(), static_cast<UINT>(s.size()));
        break;
      }
      case 6: *data = m_lastErrorResponse; break;
      case 7:
        *data = m_lastDirectIOData;
        SysReAllocStringLen(text, m_lastDirectIOText.data(), static_cast<UINT>(m_lastDirectIOText.size()));
        break;
      case 8:
        for (LONG i = 1; i <= *data; ++i) Queue({FakeEvent::Status, i});
        Queue({FakeEvent::Error, kFailure, 0, 2, 12});
        Queue({FakeEvent::Output, 99});
        break;
      default: return Result(106);
    }
    return Result(0);
  }

  LONG GetPropertyNumber(LONG index) {
    switch (index) {
      case 1: return m_claimed;
      case 3: return m_enabled;
      case 4: return m_frozen;
      case 5: return m_outputId;
      case 6: return m_rc;
      case 7: return m_rcEx;
      case 8: return 1014001;
      case 9: return m_state;
      case 501: return 1;
      case 8001: return m_async;
    }
    auto it = m_numbers.find(index);
    return it == m_numbers.end() ? 0 : it->second;
  }
  void SetPropertyNumber(LONG index, LONG value) {
    m_rcEx = 0;
    m_rc = 0;
    switch (index) {
      case 3:
        if (!m_claimed) { m_rc = kNotClaimed; return; }
        m_enabled = value != 0;
        return;
      case 4:
        m_frozen = value != 0;
        if (m_frozen) m_appGate.Reset(); else m_appGate.Set();
        return;
      case 8001: m_async = value != 0; return;
    }
    m_numbers[index] = value;
  }
  BSTR GetPropertyString(LONG index) {
    switch (index) {
      case 1000001: return krv::BstrFrom(m_checkHealthText);
      case 1000002: return krv::BstrFrom(u"Fake device");
      case 1000003: return krv::BstrFrom(m_name);
      case 1000004: return krv::BstrFrom(u"Fake service object");
      case 1999999: return krv::BstrFrom(m_printed);
    }
    auto it = m_strings.find(index);
    return krv::BstrFrom(it == m_strings.end() ? std::u16string() : it->second);
  }
  void SetPropertyString(LONG index, BSTR value) {
    m_rc = m_rcEx = 0;
    m_strings[index] = krv::BstrToU16(value);
  }

 private:
  LONG Result(LONG rc, LONG rcEx = 0) {
    m_rc = rc;
    m_rcEx = rcEx;
    return rc;
  }

  void Trace(std::u16string_view what) {
    std::ofstream log(krv::ConfigRoot() + "/fake-service.log", std::ios::app);
    log << krv::BstrToUtf8(CBstr(std::u16string(what) + m_name).Get()) << "\n";
  }

  void Queue(FakeEvent e) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(e);
    m_notEmpty.Set();
  }

  // The event thread: waits for an event and both freeze gates, posts it to the window and
  // waits until the window has fired it (or Close asks it to stop).
  void EventLoop() {
    for (;;) {
      if (CEventEx::WaitAny({&m_stopEvent, &m_notEmpty}, krv::kInfinite) == 0) return;
      if (CEventEx::WaitAny({&m_stopEvent, &m_appGate}, krv::kInfinite) == 0) return;
      if (CEventEx::WaitAny({&m_stopEvent, &m_coGate}, krv::kInfinite) == 0) return;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stop) return;
        if (m_events.empty()) {
          m_notEmpty.Reset();
          continue;
        }
        m_inFlight = std::make_unique<FakeEvent>(m_events.front());
        m_events.pop_front();
        if (m_events.empty()) m_notEmpty.Reset();
      }
      m_fired.Reset();
      if (!krv::Apartment::PostMessage(m_window, krv::kWmCommand, kEventCommand, 0)) return;
      if (CEventEx::WaitAny({&m_stopEvent, &m_fired}, krv::kInfinite) == 0) return;
    }
  }

  // Window side (apartment thread): calls the control object for the event in flight.
  void FireHead() {
    std::unique_ptr<FakeEvent> e;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      e = std::move(m_inFlight);
    }
    if (e && m_control) {
      switch (e->kind) {
        case FakeEvent::Status: m_control.InvokeMethod(m_ids[u"SOStatusUpdate"], {CVariant(e->a)}); break;
        case FakeEvent::Output: m_control.InvokeMethod(m_ids[u"SOOutputComplete"], {CVariant(e->a)}); break;
        case FakeEvent::Error: {
          LONG response = e->d;
          m_state = 4;
          m_control.InvokeMethod(m_ids[u"SOError"],
                                 {CVariant(e->a), CVariant(e->b), CVariant(e->c), CVariant::ByRef(&response)});
          m_state = m_open ? 2 : 1;
          m_lastErrorResponse = response;
          break;
        }
        case FakeEvent::DirectIO: {
          LONG data = e->b;
          CBstr text(u"seven");
          BSTR raw = text.Detach();
          m_control.InvokeMethod(m_ids[u"SODirectIO"], {CVariant(e->a), CVariant::ByRef(&data), CVariant::ByRef(&raw)});
          text.Attach(raw);
          m_lastDirectIOData = data;
          m_lastDirectIOText = text.Str();
          break;
        }
      }
    }
    m_fired.Set();
  }

  // Apartment thread state.
  bool m_open = false, m_claimed = false, m_enabled = false, m_frozen = false, m_async = false;
  LONG m_rc = 0, m_rcEx = 0, m_state = 1, m_outputId = 0;
  LONG m_lastErrorResponse = 0, m_lastDirectIOData = 0;
  std::u16string m_name, m_printed, m_lastDirectIOText, m_checkHealthText = u"Not Executed";
  std::map<LONG, LONG> m_numbers;
  std::map<LONG, std::u16string> m_strings;
  CDispatchDriver m_control;
  std::map<std::u16string, DISPID> m_ids;
  krv::WindowHandle m_window = 0;

  std::mutex m_mutex;  // guards m_events, m_inFlight, m_stop (leaf lock)
  std::deque<FakeEvent> m_events;
  std::unique_ptr<FakeEvent> m_inFlight;
  bool m_stop = false;

  CEventEx m_notEmpty{true, false};
  CEventEx m_appGate{true, true};
  CEventEx m_coGate{true, true};
  CEventEx m_fired{true, false};
  CEventEx m_stopEvent{true, false};
  XThread m_thread;
};

// A second class without the event methods' counterpart: its OpenService needs nothing, but
// it lacks GetPropertyString, so a control object refuses it.
class CFakeIncomplete : public CDispatchImpl<CFakeIncomplete> {
 public:
  static const CDispatchTable<CFakeIncomplete>& DispatchTable() {
    static const CDispatchTable<CFakeIncomplete> table = [] {
      CDispatchTable<CFakeIncomplete> t(1);
      t.Method(u"OpenService", &CFakeIncomplete::OpenService).Method(u"Close", &CFakeIncomplete::Close);
      return t;
    }();
    return table;
  }
  LONG OpenService(BSTR, BSTR, IDispatch*) { return 0; }
  LONG Close() { return 0; }
};

constexpr CLSID kClsidFake = MakeGuid(0x6B1F3C20, 0x4D2A, 0x4E7B, 0x9A, 0x11, 0x52, 0x0C, 0x3E, 0x77, 0x10, 0x01);
constexpr CLSID kClsidIncomplete = MakeGuid(0x6B1F3C20, 0x4D2A, 0x4E7B, 0x9A, 0x11, 0x52, 0x0C, 0x3E, 0x77, 0x10, 0x02);

const krv::ComClassInfo kClasses[] = {
    {kClsidFake, u"KrvTest.FakeService.1", u"Fake service object", &krv::CreateObject<CFakeService>},
    {kClsidIncomplete, u"KrvTest.Incomplete.1", u"Service object without property entry points",
     &krv::CreateObject<CFakeIncomplete>},
};

}  // namespace

KRV_COM_EXPORT HRESULT DllGetClassObject(REFCLSID c, REFIID i, void** p) {
  return krv::ServerGetClassObject(kClasses, c, i, p);
}
KRV_COM_EXPORT HRESULT DllCanUnloadNow() { return krv::ServerCanUnloadNow(); }
KRV_COM_EXPORT HRESULT DllRegisterServer() { return krv::ServerRegister(kClasses); }
KRV_COM_EXPORT HRESULT DllUnregisterServer() { return krv::ServerUnregister(kClasses); }
