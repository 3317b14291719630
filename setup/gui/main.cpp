// krv-setup-gui: the setup window.
#include <QApplication>

#include "setup/gui/SetupApplication.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  return krv::setup::RunSetupApplication(app);
}
