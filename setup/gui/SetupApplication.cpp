// SetupApplication.cpp — the program's start and end.
#include "setup/gui/SetupApplication.h"

#include <memory>

#include <QApplication>

#include "platform/ApartmentDialog.h"
#include "setup/gui/DevSetupDlg.h"
#include "setup/gui/QtApartmentPump.h"
#include "setup/gui/QtDialogProvider.h"
#include "setup/gui/SetupContext.h"

namespace krv::setup {

int RunSetupApplication(QApplication& app) {
  QApplication::setApplicationName(QStringLiteral("krv-setup-gui"));
  {
    CQtApartmentPump pump;
    auto previous = SetDialogProvider(std::make_shared<CQtDialogProvider>(&pump));
    {
      CSetupContext context;
      CDEVSETUPDlg window(context);
      window.show();
      window.exec();
    }
    // The control objects are gone; nothing shows a dialog any more.
    SetDialogProvider(previous);
    pump.PumpNow();
  }
  if (auto apartment = Apartment::Current()) apartment->Close();
  return 0;
}

}  // namespace krv::setup
