// The command-line tool's dialog host: batch mode closes at once, a terminal user presses
// buttons by number while the dialog's callbacks keep running.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/ApartmentDialog.h"
#include "setup/model/TerminalDialogProvider.h"

using krv::CDialogSession;
using krv::DialogItemKind;
using krv::setup::CTerminalDialogProvider;

namespace {

// Installs the provider for the test body and clears it on exit, so no later test finds this
// test's provider still installed.
class ProviderScope {
 public:
  explicit ProviderScope(std::shared_ptr<krv::IDialogProvider> p) { krv::SetDialogProvider(std::move(p)); }
  ~ProviderScope() { krv::SetDialogProvider(nullptr); }
};

// Two buttons, a text and a ticked check box; the 20 ms refresh period lets onRefresh run while
// the interactive provider waits for typed input.
krv::DialogTemplate HealthDialog() {
  krv::DialogTemplate t;
  t.id = 1007;
  t.caption = u"Printer Check Health : - Interactive -";
  t.refreshMs = 20;
  t.items = {{1000, DialogItemKind::kButton, u"&Print"},
             {krv::kIdOk, DialogItemKind::kButton, u"&Exit"},
             {1001, DialogItemKind::kText, u"-- Print Result --"},
             {1002, DialogItemKind::kCheckBox, u"Cover Open", true}};
  return t;
}

// The provider writes through this same FILE*, so its buffer is flushed and the position rewound
// to the start before the whole file is read back.
std::string ReadAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// Only descriptors still >= 0 are closed, so the closer thread can close the write end itself and
// set it to -1 without a second close here.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fd), 0); }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
};

// The expectations fix the choice: a list with Cancel gives that button (2), one with Exit but no
// Cancel gives 1, one with only Print and Done gives Done (1003), and one with no button gives
// kIdCancel.
TEST(TerminalDialogTest, ClosingButtonPrefersCancelThenOk) {
  using I = krv::DialogItem;
  const auto B = DialogItemKind::kButton;
  EXPECT_EQ(CTerminalDialogProvider::ClosingButton({I{1000, B, u"a"}, I{1, B, u"Exit"}, I{2, B, u"Cancel"}}), 2);
  EXPECT_EQ(CTerminalDialogProvider::ClosingButton({I{1, B, u"Exit"}, I{1000, B, u"Print"}}), 1);
  EXPECT_EQ(CTerminalDialogProvider::ClosingButton({I{1000, B, u"Print"}, I{1003, B, u"Done"}}), 1003);
  EXPECT_EQ(CTerminalDialogProvider::ClosingButton({I{5, DialogItemKind::kText, u"x"}}), krv::kIdCancel);
}

TEST(TerminalDialogTest, BatchModeShowsTheDialogAndClosesItAtOnce) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  ProviderScope scope(std::make_shared<CTerminalDialogProvider>(false, out));
  int commands = 0;
  krv::DialogCallbacks cb;
  // The comma expression counts the command and returns false; batch mode presses exactly one
  // button, so the count must end at 1.
  cb.onCommand = [&](CDialogSession&, int) { return ++commands, false; };
  const std::optional<int> result = krv::RunModalDialog(HealthDialog(), cb);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, krv::kIdOk);
  EXPECT_EQ(commands, 1);
  const std::string text = ReadAll(out);
  std::fclose(out);
  EXPECT_NE(text.find("== Printer Check Health : - Interactive - =="), std::string::npos) << text;
  EXPECT_NE(text.find("  [x] Cover Open"), std::string::npos) << text;
  EXPECT_NE(text.find("(closed with button 1)"), std::string::npos) << text;
}

TEST(TerminalDialogTest, TypedNumbersPressButtonsWhileTheDialogRefreshes) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  Pipe input;
  // The pipe's read end is the provider's input; true selects the interactive path that batch
  // mode's false skips.
  ProviderScope scope(std::make_shared<CTerminalDialogProvider>(true, out, input.fd[0]));
  std::atomic<int> prints{0};
  int refreshes = 0;
  krv::DialogCallbacks cb;
  cb.onRefresh = [&](CDialogSession&) { ++refreshes; };
  // prints is atomic because the closer thread polls it while the dialog is still running.
  cb.onCommand = [&](CDialogSession& s, int id) {
    if (id != 1000) return false;
    s.SetText(1001, u"CheckHealth: Successful");
    ++prints;
    return true;
  };
  // Junk and an unknown number show the buttons again; 1000 prints; end of input closes.
  const std::string typed = "x\n99\n1000\n";
  // All input is written before the dialog starts; the pipe holds it until the provider reads it.
  ASSERT_EQ(::write(input.fd[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  std::thread closer([&] {
    // Waits up to 2000 x 5 ms = 10 s for the Print command, then closes the write end; the
    // provider sees end of input and closes the dialog, which is why the result is kIdOk although
    // no one typed 1.
    for (int i = 0; i < 2000 && prints == 0; ++i) ::usleep(5000);
    ::close(input.fd[1]);
    input.fd[1] = -1;
  });
  const std::optional<int> result = krv::RunModalDialog(HealthDialog(), cb);
  closer.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, krv::kIdOk);
  EXPECT_EQ(prints, 1);
  const std::string text = ReadAll(out);
  std::fclose(out);
  // The button line lists each button's id in brackets and its label without the &.
  EXPECT_NE(text.find("Buttons: [1000] Print [1] Exit"), std::string::npos) << text;
  EXPECT_NE(text.find("  CheckHealth: Successful"), std::string::npos) << text;
}

}  // namespace
