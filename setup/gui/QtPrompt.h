// QtPrompt.h — the setup models' messages and questions as Qt message boxes, and helper
// programs started through QProcess.
//
// Threading: GUI thread only. Both block their caller in a nested Qt loop, so the window keeps
// painting and the GUI thread's apartment keeps running meanwhile.
#pragma once

#include <QString>

#include "setup/model/SetupPrompt.h"
#include "setup/model/VirtualComSearch.h"

class QWidget;

namespace krv::setup {

// The caption of the program's message boxes.
inline const char kSetupCaption[] = "Device Setup";

class CQtPrompt : public ISetupPrompt {
 public:
  void Message(const std::string& text) override;
  bool AskYesNo(const std::string& text) override;
  bool AskOkCancel(const std::string& caption, const std::string& text) override;
};

// Starts the program by its absolute path with the given arguments — no shell, the current
// directory plays no part — and waits in a nested loop with the wait cursor shown.
class CQtProcessRunner : public IProcessRunner {
 public:
  int Run(const std::vector<std::string>& argv) override;
};

// Model texts use "\r\n" line ends; Qt wants "\n".
QString ToQText(const std::string& text);
QString ToQ(const std::string& text);
std::string FromQ(const QString& text);

}  // namespace krv::setup
