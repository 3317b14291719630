// SetupApplication.h — start-up of krv-setup-gui: the GUI thread becomes the control objects'
// apartment (pumped by the Qt loop), the Qt dialog host is registered for the services'
// interactive dialogs, and the main window runs.
#pragma once

class QApplication;

namespace krv::setup {

int RunSetupApplication(QApplication& app);

}  // namespace krv::setup
