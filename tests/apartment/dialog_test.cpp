// The dialog host: modal loop, callbacks, provider registration and the scripted provider.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/ApartmentDialog.h"
#include "platform/ScriptedDialogProvider.h"

using krv::Apartment;
using krv::CDialogSession;
using krv::CScriptedDialogProvider;
using krv::DialogItemKind;

namespace {

// Registers a provider for one test and removes it again, also when the test fails.
class ProviderScope {
 public:
  // SetDialogProvider returns the provider it replaces, and the constructor drops it. The
  // destructor clears the registration instead of restoring the one before, so scopes do not nest.
  explicit ProviderScope(std::shared_ptr<krv::IDialogProvider> p) { krv::SetDialogProvider(std::move(p)); }
  ~ProviderScope() { krv::SetDialogProvider(nullptr); }
};

// Runs body on a new thread that owns a fresh apartment and closes it afterwards. The lambda
// captures body by reference, which holds because the thread is joined before the function
// returns.
template <class F>
void OnApartmentThread(F body) {
  std::thread t([&] {
    auto apt = Apartment::CreateForCurrentThread();
    body(*apt);
    apt->Close();
  });
  t.join();
}

// Items 1000 and 1 are buttons, 1001 is a text the callbacks rewrite and 1002 is a checkbox. The
// tests press 1 to end the dialog with kIdOk. A refreshMs of 0 is the default used by every test
// that sets no onRefresh.
krv::DialogTemplate SampleDialog(uint32_t refreshMs = 0) {
  krv::DialogTemplate t;
  t.id = 1007;
  t.caption = u"Sample : - Interactive -";
  t.refreshMs = refreshMs;
  t.items = {{1000, DialogItemKind::kButton, u"&Print"},
             {1, DialogItemKind::kButton, u"&Exit"},
             {1001, DialogItemKind::kText, u"-- Result --"},
             {1002, DialogItemKind::kCheckBox, u"Cover Open"}};
  return t;
}

// Compares whole lines for equality, so a transcript line that merely contains line does not
// match.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const auto& l : lines)
    if (l == line) return true;
  return false;
}

}  // namespace

// With no provider registered, RunModalDialog returns an empty optional and onInit is never
// called. No apartment thread is needed for this.
TEST(DialogHostTest, WithoutProviderReturnsNoResultAndRunsNoCallback) {
  krv::SetDialogProvider(nullptr);
  bool called = false;
  krv::DialogCallbacks cb;
  cb.onInit = [&](CDialogSession&) { called = true; };
  EXPECT_FALSE(krv::RunModalDialog(SampleDialog(), cb).has_value());
  EXPECT_FALSE(called);
}

TEST(DialogHostTest, ScriptedButtonsReachCallbacksAndEndTheDialog) {
  // Commands are separated by ';'. The wait step holds until item 1001 shows "printed 1", which
  // onCommand writes when button 1000 is pressed. Pressing 1 then ends the dialog.
  auto provider = std::make_shared<CScriptedDialogProvider>("press 1000; wait 1001 printed 1; press 1");
  ProviderScope scope(provider);
  OnApartmentThread([&](Apartment&) {
    int prints = 0;
    krv::DialogCallbacks cb;
    cb.onInit = [](CDialogSession& s) { s.SetText(1001, u"ready"); };
    cb.onCommand = [&](CDialogSession& s, int id) {
      if (id != 1000) return false;
      // Builds the count as one character, so the text is only correct for counts 1 through 9.
      s.SetText(1001, u"printed " + std::u16string(1, char16_t(u'0' + ++prints)));
      return true;
    };
    std::optional<int> result = krv::RunModalDialog(SampleDialog(), cb);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, krv::kIdOk);
    EXPECT_EQ(prints, 1);
  });
  std::vector<std::string> t = provider->Transcript();
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.front(), "show 1007 Sample : - Interactive -");
  EXPECT_TRUE(Contains(t, "item 1001 text ready"));  // onInit ran before Show
  EXPECT_TRUE(Contains(t, "item 1002 checkbox Cover Open [ ]"));
  EXPECT_TRUE(Contains(t, "text 1001 printed 1"));
  // The transcript ends with a hide line carrying the result. Compare "hide 2" for the cancelled
  // dialog below.
  EXPECT_EQ(t.back(), "hide 1");
}

TEST(DialogHostTest, CloseEndsWithCancelAndOtherButtonsDoNothingByDefault) {
  // A newline separates commands as well. With empty callbacks, pressing 1000 changes nothing, and
  // close ends the dialog with kIdCancel.
  auto provider = std::make_shared<CScriptedDialogProvider>("press 1000\nclose");
  ProviderScope scope(provider);
  OnApartmentThread([&](Apartment&) {
    std::optional<int> result = krv::RunModalDialog(SampleDialog(), {});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, krv::kIdCancel);
  });
  EXPECT_EQ(provider->Transcript().back(), "hide 2");
}

TEST(DialogHostTest, RefreshTimerUpdatesItemsAndTheApartmentKeepsPumping) {
  // The two checked steps expect the checkbox set and then cleared, which the first two refresh
  // ticks do. The wait step can only pass once onRefresh writes the text.
  auto provider = std::make_shared<CScriptedDialogProvider>("checked 1002 1; checked 1002 0; wait 1001 other window ran; press 1");
  ProviderScope scope(provider);
  OnApartmentThread([&](Apartment& apt) {
    std::atomic<bool> otherRan{false};
    // A second window on the same apartment. Its handler runs only if the modal loop keeps
    // handling the apartment's messages while the dialog is up.
    krv::WindowHandle other = apt.CreateWindow([&](uint32_t, uintptr_t, intptr_t) { otherRan = true; });
    // Posted from another thread while the dialog is up: handled by the modal loop's pumping.
    std::thread poster([other] { Apartment::PostMessage(other, krv::kWmUser, 0, 0); });
    int ticks = 0;
    krv::DialogCallbacks cb;
    cb.onRefresh = [&](CDialogSession& s) {
      ++ticks;
      // Odd ticks check the box and even ticks clear it. Ticks 1 and 2 therefore produce "check
      // 1002 1" and then "check 1002 0", matching the script's order.
      s.SetChecked(1002, ticks % 2 == 1);
      if (otherRan && ticks >= 3) s.SetText(1001, u"other window ran");
    };
    std::optional<int> result = krv::RunModalDialog(SampleDialog(10), cb);
    // The poster is joined before the window it posts to is destroyed.
    poster.join();
    Apartment::DestroyWindow(other);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, krv::kIdOk);
    EXPECT_GE(ticks, 3);
  });
  std::vector<std::string> t = provider->Transcript();
  EXPECT_TRUE(Contains(t, "check 1002 1"));
  EXPECT_TRUE(Contains(t, "check 1002 0"));
}

TEST(DialogHostTest, UnmetWaitEndsTheDialogAfterTheTimeout) {
  // The second constructor argument is 200. With it, a wait that is never met ends the dialog with
  // kIdCancel and leaves a timeout line in the transcript.
  auto provider = std::make_shared<CScriptedDialogProvider>("wait 1001 never", 200);
  ProviderScope scope(provider);
  OnApartmentThread([&](Apartment&) {
    std::optional<int> result = krv::RunModalDialog(SampleDialog(), {});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, krv::kIdCancel);
  });
  EXPECT_TRUE(Contains(provider->Transcript(), "timeout wait 1001 never"));
}

TEST(DialogHostTest, ScriptSyntax) {
  struct Case {
    const char* script;
    bool ok;
  } cases[] = {{"press 1000; wait 1001 a b c; close", true}, {"", true},       {"press", false},
               {"press x", false},                           {"wait 1001", true}, {"wait", false},
               {"close 3", false},                           {"click 1", false},
               {"checked 1002 1", true},                     {"checked 1002 2", false},
               {"checked 1002", false},                      {"checked 1002 1 x", false}};
  // Parse is static and needs no provider. The cases show it fails on a missing or non-numeric id,
  // unknown commands, extra arguments and checked values other than 0 or 1. It accepts an empty
  // script and a wait with no text. The error string must be empty exactly when parsing succeeds.
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(CScriptedDialogProvider::Parse(c.script, &error), c.ok) << c.script;
    EXPECT_EQ(error.empty(), c.ok) << c.script;
  }
}

// Only one provider is held at a time. Each SetDialogProvider returns the one it replaced, and
// passing null clears it.
TEST(DialogHostTest, OneProviderPerProcessReplacedByTheNextRegistration) {
  auto a = std::make_shared<CScriptedDialogProvider>("");
  auto b = std::make_shared<CScriptedDialogProvider>("");
  EXPECT_EQ(krv::SetDialogProvider(a), nullptr);
  EXPECT_EQ(krv::SetDialogProvider(b), a);
  EXPECT_EQ(krv::GetDialogProvider(), b);
  EXPECT_EQ(krv::SetDialogProvider(nullptr), b);
  EXPECT_EQ(krv::GetDialogProvider(), nullptr);
}

// The calling thread creates no apartment, yet the callbacks must run on the default apartment's
// thread. The test learns that thread's id by invoking a lambda on it.
TEST(DialogHostTest, CallerWithoutApartmentGetsItsCallbacksOnTheDefaultApartment) {
  auto provider = std::make_shared<CScriptedDialogProvider>("press 1000; wait 1001 done; press 1");
  ProviderScope scope(provider);
  std::thread::id callbackThread;
  std::optional<int> result;
  std::thread caller([&] {
    krv::DialogCallbacks cb;
    cb.onCommand = [&](CDialogSession& s, int id) {
      if (id != 1000) return false;
      callbackThread = std::this_thread::get_id();
      s.SetText(1001, u"done");
      return true;
    };
    result = krv::RunModalDialog(SampleDialog(), cb);
  });
  caller.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, krv::kIdOk);
  EXPECT_EQ(callbackThread, Apartment::Default()->Invoke([] { return std::this_thread::get_id(); }));
}
