// ApartmentDialog.cpp — the process's dialog provider and the modal loop.
#include "platform/ApartmentDialog.h"

#include <atomic>
#include <mutex>

namespace krv {

namespace {

constexpr uintptr_t kRefreshTimerId = 1;

std::mutex g_providerMutex;  // guards g_provider
std::shared_ptr<IDialogProvider> g_provider;

// Keeps its own copy of the template's items, which any thread may read or edit under m_mutex;
// each real edit records the item id in m_changed and wakes the loop thread, so the modal loop's
// check passes it to the provider's Update.
class CDialogSessionImpl final : public CDialogSession {
 public:
  CDialogSessionImpl(const DialogTemplate& dialog, std::shared_ptr<Apartment> loopApartment)
      : m_template(dialog), m_items(dialog.items), m_loopApartment(std::move(loopApartment)) {}

  const DialogTemplate& Template() const override { return m_template; }
  std::vector<DialogItem> Items() const override {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_items;
  }
  std::u16string Text(int id) const override {
    std::lock_guard<std::mutex> g(m_mutex);
    const DialogItem* item = Find(id);
    return item ? item->text : std::u16string();
  }
  bool Checked(int id) const override {
    std::lock_guard<std::mutex> g(m_mutex);
    const DialogItem* item = Find(id);
    return item && item->checked;
  }
  // An unknown id or an unchanged text returns before anything is recorded or woken, so Update
  // only ever sees real changes.
  void SetText(int id, std::u16string text) override {
    {
      std::lock_guard<std::mutex> g(m_mutex);
      DialogItem* item = Find(id);
      if (!item || item->text == text) return;
      item->text = std::move(text);
      m_changed.push_back(id);
    }
    WakeLoop();
  }
  void SetChecked(int id, bool checked) override {
    {
      std::lock_guard<std::mutex> g(m_mutex);
      DialogItem* item = Find(id);
      if (!item || item->checked == checked) return;
      item->checked = checked;
      m_changed.push_back(id);
    }
    WakeLoop();
  }
  // Delivers the press as a kWmCommand to the dialog window, so the command callback runs on that
  // window's owner thread rather than on the caller's.
  void Press(int id) override {
    if (m_ended.load()) return;
    Apartment::PostMessage(m_window.load(), kWmCommand, static_cast<uintptr_t>(id), 0);
  }
  // Only the first call stores its result, because the exchange succeeds only while m_ended is
  // false. A dialog that never ends reports kIdCancel, the initial m_result.
  void EndDialog(int result) override {
    bool expected = false;
    if (m_ended.compare_exchange_strong(expected, true)) m_result.store(result);
    WakeLoop();
  }
  bool Ended() const override { return m_ended.load(); }

  int Result() const { return m_result.load(); }
  void SetWindow(WindowHandle window) { m_window.store(window); }
  // Swapping empties the list, so each change reaches the provider once per flush.
  std::vector<int> TakeChanges() {
    std::lock_guard<std::mutex> g(m_mutex);
    std::vector<int> changed;
    changed.swap(m_changed);
    return changed;
  }

 private:
  DialogItem* Find(int id) {
    for (DialogItem& item : m_items)
      if (item.id == id) return &item;
    return nullptr;
  }
  const DialogItem* Find(int id) const { return const_cast<CDialogSessionImpl*>(this)->Find(id); }
  void WakeLoop() {
    if (m_loopApartment) m_loopApartment->Wake();
  }

  const DialogTemplate m_template;
  mutable std::mutex m_mutex;  // guards m_items and m_changed
  std::vector<DialogItem> m_items;
  std::vector<int> m_changed;
  std::atomic<bool> m_ended{false};
  std::atomic<int> m_result{kIdCancel};
  std::atomic<WindowHandle> m_window{0};
  // Null when the thread that built the session owns no apartment; WakeLoop then does nothing and
  // the fallback wait sees edits only on its next poll.
  std::shared_ptr<Apartment> m_loopApartment;  // the loop thread's own apartment, or null
};

}  // namespace

std::shared_ptr<IDialogProvider> SetDialogProvider(std::shared_ptr<IDialogProvider> provider) {
  std::lock_guard<std::mutex> g(g_providerMutex);
  g_provider.swap(provider);
  return provider;
}

std::shared_ptr<IDialogProvider> GetDialogProvider() {
  std::lock_guard<std::mutex> g(g_providerMutex);
  return g_provider;
}

// Returns nullopt without a provider, when the apartment is closed, or when the window cannot be
// created; otherwise the session's result.
std::optional<int> RunModalDialog(const DialogTemplate& dialog, DialogCallbacks callbacks) {
  std::shared_ptr<IDialogProvider> provider = GetDialogProvider();
  if (!provider) return std::nullopt;
  std::shared_ptr<Apartment> apartment = Apartment::CurrentOrDefault();
  if (!apartment || apartment->IsClosed()) return std::nullopt;

  // Handlers run on the apartment from CurrentOrDefault, but wakes go to the calling thread's own
  // apartment, which runs the loop.
  auto session = std::make_shared<CDialogSessionImpl>(dialog, Apartment::Current());
  // The window holds the session and the callbacks; it is destroyed before this returns.
  WindowHandle window = apartment->CreateWindow(
      [session, cb = callbacks](uint32_t msg, uintptr_t wParam, intptr_t) {
        if (session->Ended()) return;
        if (msg == kWmCommand) {
          // The command id is the low word, e.g. wParam 0x20001 gives id 1.
          int id = static_cast<int>(wParam & 0xFFFF);
          bool handled = cb.onCommand && cb.onCommand(*session, id);
          if (!handled && (id == kIdOk || id == kIdCancel)) session->EndDialog(id);
        } else if (msg == kWmTimer && wParam == kRefreshTimerId) {
          if (cb.onRefresh) cb.onRefresh(*session);
        }
      });
  if (window == 0) return std::nullopt;
  session->SetWindow(window);

  // onInit runs on the window's owner thread, through Invoke, before the provider shows anything.
  if (callbacks.onInit) apartment->Invoke([&] { callbacks.onInit(*session); });
  session->TakeChanges();  // the provider sees the initialised items in Show
  provider->Show(*session);
  if (dialog.refreshMs > 0) Apartment::SetTimer(window, kRefreshTimerId, dialog.refreshMs);

  auto flush = [&] {
    std::vector<int> changed = session->TakeChanges();
    if (!changed.empty()) provider->Update(*session, changed);
  };
  // Each check flushes pending edits first. When the apartment has closed, the dialog is ended
  // with kIdCancel so the wait cannot outlast the process.
  auto ended = [&] {
    flush();
    if (session->Ended()) return true;
    if (apartment->IsClosed()) session->EndDialog(kIdCancel);  // process going down
    return session->Ended();
  };
  // When the provider does not run the loop itself, a pumping wait polls the provider on each
  // check until the dialog ends.
  if (!provider->RunModalLoop(*session, ended)) {
    Apartment::WaitPumping(
        [&] {
          if (ended()) return true;
          provider->Poll(*session);
          return session->Ended();
        },
        kInfinite);
  }

  // The timer and window go first so no handler runs after this point; the last flush then
  // delivers edits those handlers made before Hide.
  Apartment::KillTimer(window, kRefreshTimerId);
  Apartment::DestroyWindow(window);
  flush();
  int result = session->Result();
  provider->Hide(*session, result);
  return result;
}

}  // namespace krv
