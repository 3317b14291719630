// OposControlHost.cpp — hosted control objects and their wrappers.
#include "setup/gui/OposControlHost.h"

#include "platform/Apartment.h"

namespace krv::setup {

// Hosts are added drawer first, then printer, line display and MSR; a class whose flag is false
// gets no control object and no wrapper, so Control() returns null for it.
COposControlHosts::COposControlHosts(QWidget* parent, bool printer, bool drawer, bool display, bool msr) {
  if (drawer) Add(parent, opos::DeviceClass::CashDrawer, kIdCashDrawerControl);
  if (printer) Add(parent, opos::DeviceClass::POSPrinter, kIdPosPrinterControl);
  if (display) Add(parent, opos::DeviceClass::LineDisplay, kIdLineDisplayControl);
  if (msr) Add(parent, opos::DeviceClass::MSR, kIdMsrControl);
}

COposControlHosts::~COposControlHosts() {
  // Wrappers release their reference before the control objects go.
  m_printer.reset();
  m_drawer.reset();
  m_display.reset();
  m_msr.reset();
}

// The hidden widget only marks the control's place by its object name (for example "id1039" for
// the printer); the control object itself is kept in m_objects, not in the widget.
void COposControlHosts::Add(QWidget* parent, opos::DeviceClass c, int id) {
  auto* host = new QWidget(parent);
  host->setObjectName(QStringLiteral("id%1").arg(id));
  host->hide();
  // The slot is chosen by the DeviceClass value as an index into the four-entry array, so each
  // class used here must convert to 0 through 3.
  auto& object = m_objects[static_cast<int>(c)];
  object = opos::CreateControl(c, Apartment::CurrentOrDefault());
  IDispatch* dispatch = object->GetIDispatch();  // a new reference; the wrapper takes its own
  Rebind(c, dispatch);
  // This balances the reference GetIDispatch returned; Rebind has already let the wrapper take its
  // own.
  dispatch->Release();
}

// The wrapper is created on first use and only rebound afterwards, so the pointers handed out
// through Controls() stay the same when a test swaps in another dispatch.
void COposControlHosts::Rebind(opos::DeviceClass c, IDispatch* dispatch) {
  switch (c) {
    case opos::DeviceClass::POSPrinter:
      if (!m_printer) m_printer = std::make_unique<COPOSPOSPrinter>();
      m_printer->Bind(dispatch);
      m_controls.printer = m_printer.get();
      break;
    case opos::DeviceClass::CashDrawer:
      if (!m_drawer) m_drawer = std::make_unique<COPOSCashDrawer>();
      m_drawer->Bind(dispatch);
      m_controls.drawer = m_drawer.get();
      break;
    case opos::DeviceClass::LineDisplay:
      if (!m_display) m_display = std::make_unique<COPOSLineDisplay>();
      m_display->Bind(dispatch);
      m_controls.display = m_display.get();
      break;
    case opos::DeviceClass::MSR:
      if (!m_msr) m_msr = std::make_unique<COPOSMSR>();
      m_msr->Bind(dispatch);
      m_controls.msr = m_msr.get();
      break;
  }
}

opos::COposControl* COposControlHosts::Control(opos::DeviceClass c) { return m_objects[static_cast<int>(c)].get(); }

}  // namespace krv::setup
