// OposControlHost.h — the control objects a window hosts for its device tests.
//
// Each host is an invisible child widget named after the control's id ("id1039" for the
// POSPrinter control object) that owns one control object, created in the GUI thread's
// apartment, and the setup wrapper bound to its IDispatch. It lives as long as its window, as
// an embedded control does; the device test opens and closes the control object each time.
//
// Threading: GUI thread only.
#pragma once

#include <memory>

#include <QWidget>

#include "control/OposControl.h"
#include "setup/model/DeviceTest.h"
#include "setup/model/OposWrappers.h"

namespace krv::setup {

// Control ids of the hosted control objects.
constexpr int kIdCashDrawerControl = 1038;
constexpr int kIdPosPrinterControl = 1039;
constexpr int kIdLineDisplayControl = 1041;
constexpr int kIdMsrControl = 1057;

class COposControlHosts {
 public:
  // Creates the hosts of the listed classes as hidden children of parent.
  COposControlHosts(QWidget* parent, bool printer, bool drawer, bool display, bool msr);
  ~COposControlHosts();

  const DeviceTestControls& Controls() const { return m_controls; }
  COPOSCashDrawer* Drawer() { return m_drawer.get(); }
  // Replaces the control object a wrapper talks to (tests record the calls through it).
  void Rebind(opos::DeviceClass c, IDispatch* dispatch);
  // The control object itself (tests).
  opos::COposControl* Control(opos::DeviceClass c);

 private:
  void Add(QWidget* parent, opos::DeviceClass c, int id);

  std::unique_ptr<opos::COposControl> m_objects[4];
  std::unique_ptr<COPOSPOSPrinter> m_printer;
  std::unique_ptr<COPOSCashDrawer> m_drawer;
  std::unique_ptr<COPOSLineDisplay> m_display;
  std::unique_ptr<COPOSMSR> m_msr;
  DeviceTestControls m_controls;
};

}  // namespace krv::setup
