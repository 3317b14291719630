// ApartmentDialog.h — modal dialogs of the service objects without a GUI toolkit in any
// service library.
//
// A service object describes its dialog as data (a DialogTemplate: ids, caption, items with
// their texts and check states, a refresh period) with callbacks for its buttons and its
// refresh timer, and calls RunModalDialog. Whatever shows dialogs in this process (a windowed
// setup program, a terminal front end, a test script) registers one IDialogProvider; the
// provider shows the items, tells the session when the user presses a button, and is told when
// items change and when the dialog ends. Without a registered provider RunModalDialog returns
// no result at once and the caller runs its non-interactive fallback.
//
// The modal loop runs on the calling thread and keeps its apartment pumping (events and calls
// of other objects go on while the dialog is up). The dialog's callbacks run as messages of a
// window in the caller's apartment (Apartment::CurrentOrDefault()), one at a time; a callback
// may block (print a test page) and may call EndDialog.
//
// The registration lives in krv_apartment so that the program and every service library
// loaded into it see the same provider.
//
// Threading:
//   - SetDialogProvider / GetDialogProvider: any thread.
//   - CDialogSession's item accessors, Press and EndDialog: any thread (the items carry their
//     own mutex; Press and EndDialog are queued to the dialog's window).
//   - IDialogProvider::Show, Update, Hide and Poll are called on the thread running the modal
//     loop, never under a lock of this module. A provider that runs its own user-interface
//     thread forwards them there and calls Press from it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Apartment.h"

namespace krv {

// Standard dialog results / button ids.
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;

enum class DialogItemKind { kText, kGroup, kCheckBox, kButton };

struct DialogItem {
  int id = 0;
  DialogItemKind kind = DialogItemKind::kText;
  std::u16string text;  // label or static text; '&' marks the mnemonic of a button
  bool checked = false; // check boxes
  bool enabled = true;
};

struct DialogTemplate {
  int id = 0;                 // the dialog's resource id
  std::u16string caption;
  std::u16string fontFace;    // empty: the provider's default
  bool centred = true;        // centred on the screen rather than on a parent
  uint32_t refreshMs = 0;     // period of the refresh timer; 0: none
  std::vector<DialogItem> items;  // in tab order
};

class CDialogSession;

// Callbacks of one dialog; each runs on the dialog window's apartment thread.
struct DialogCallbacks {
  // Once, before the provider shows the dialog.
  std::function<void(CDialogSession&)> onInit;
  // A button was pressed. Return false to let the default happen: kIdOk and kIdCancel end the
  // dialog with their id, other buttons do nothing.
  std::function<bool(CDialogSession&, int id)> onCommand;
  // Every refreshMs while the dialog is up.
  std::function<void(CDialogSession&)> onRefresh;
};

// The running dialog: its current items and its end.
class KRV_APARTMENT_API CDialogSession {
 public:
  virtual ~CDialogSession() = default;

  virtual const DialogTemplate& Template() const = 0;  // as passed in; items not updated
  virtual std::vector<DialogItem> Items() const = 0;  // current state
  virtual std::u16string Text(int id) const = 0;
  virtual bool Checked(int id) const = 0;
  // Change an item; the provider's Update follows on the loop thread.
  virtual void SetText(int id, std::u16string text) = 0;
  virtual void SetChecked(int id, bool checked) = 0;

  // The user pressed a button (or closed the dialog: kIdCancel). Queued to the callbacks.
  virtual void Press(int id) = 0;
  // Ends the modal loop with result (from a callback or the provider).
  virtual void EndDialog(int result) = 0;
  virtual bool Ended() const = 0;
};

class KRV_APARTMENT_API IDialogProvider {
 public:
  virtual ~IDialogProvider() = default;
  // The dialog appears (after onInit).
  virtual void Show(CDialogSession& session) = 0;
  // Items changed; ids of the changed items, in the order of the changes.
  virtual void Update(CDialogSession& session, const std::vector<int>& ids) = 0;
  // The dialog ends; the session must not be used after this returns.
  virtual void Hide(CDialogSession& session, int result) = 0;
  // Called by the modal loop every few milliseconds while it waits, for providers that share
  // the loop's thread with an event loop of their own.
  virtual void Poll(CDialogSession&) {}
  // A provider whose thread runs an event loop that pumps the calling thread's apartment
  // through its wake hook may run the modal loop itself (a nested loop of its own), instead of
  // RunModalDialog's pumping wait: it calls step() once at the start and again after each pump
  // of that apartment, and returns once step() has returned true. step() hands pending item
  // changes to Update and says whether the dialog has ended; item changes, presses and the end
  // all wake the apartment. Return false without calling step() to leave the loop to
  // RunModalDialog (the default; also right when called on a thread the provider does not own).
  virtual bool RunModalLoop(CDialogSession&, const std::function<bool()>& step) { return false; }
};

// The process's provider (one registration per process; a new one replaces the old one, null
// removes it). Returns the one it replaced.
KRV_APARTMENT_API std::shared_ptr<IDialogProvider> SetDialogProvider(std::shared_ptr<IDialogProvider> provider);
KRV_APARTMENT_API std::shared_ptr<IDialogProvider> GetDialogProvider();

// Shows the dialog modally and returns the result passed to EndDialog; std::nullopt at once
// when no provider is registered.
KRV_APARTMENT_API std::optional<int> RunModalDialog(const DialogTemplate& dialog, DialogCallbacks callbacks);

}  // namespace krv
