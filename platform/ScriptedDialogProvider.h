// ScriptedDialogProvider.h — a dialog provider that follows a script instead of a user: for
// tests and for scripted shells.
//
// Script: steps separated by ';' or new lines, run in order each time a dialog is shown:
//   press ID          the user presses button ID (2: closes the dialog)
//   wait ID TEXT      waits until item ID's text is TEXT (rest of the step, trimmed)
//   checked ID 0|1    waits until check box ID is cleared (0) or checked (1)
//   close             the same as "press 2"
// A wait that is not met within the timeout ends the dialog with kIdCancel and notes
// "timeout" in the transcript; so does a script that runs out while the dialog is still up.
//
// Transcript (one line each, UTF-8, line breaks in texts as \n; also passed to the sink as it
// happens):
//   show ID CAPTION · item ID KIND TEXT [checked] (one per item, in order) ·
//   text ID TEXT · check ID 0|1 · timeout STEP · hide RESULT
//
// Threading: the provider's calls come from the modal loop's thread; Transcript() may be read
// from any thread (guarded by the provider's mutex).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ApartmentDialog.h"

namespace krv {

class CScriptedDialogProvider : public IDialogProvider {
 public:
  using Sink = std::function<void(const std::string& line)>;

  // False (and an error text) when the script is malformed.
  static bool Parse(std::string_view script, std::string* error);

  explicit CScriptedDialogProvider(std::string_view script, uint32_t timeoutMs = 30000, Sink sink = nullptr);

  void Show(CDialogSession& session) override;
  void Update(CDialogSession& session, const std::vector<int>& ids) override;
  void Hide(CDialogSession& session, int result) override;
  void Poll(CDialogSession& session) override;

  std::vector<std::string> Transcript() const;
  int DialogsShown() const;

 private:
  struct Step {
    enum Kind { kPress, kWait, kChecked } kind = kPress;
    int id = 0;
    std::u16string text;
    bool checked = false;
    std::string source;
  };
  static bool ParseSteps(std::string_view script, std::vector<Step>* steps, std::string* error);
  void Note(const std::string& line);
  void Run(CDialogSession& session);

  std::vector<Step> m_steps;
  uint32_t m_timeoutMs;
  Sink m_sink;
  // Loop-thread state of the dialog being shown.
  size_t m_next = 0;
  uint64_t m_stepStart = 0;
  mutable std::mutex m_mutex;  // guards m_transcript and m_shown
  std::vector<std::string> m_transcript;
  int m_shown = 0;
};

}  // namespace krv
