// DemoDrawer.cpp — the receipt demo's last step: the cash drawer on the virtual printer's
// drawer-kick connector is opened through the CashDrawer control object, and the demo waits
// until the drawer is closed again (the virtual printer closes it by itself after a while).
#include <cstdio>
#include <string>

#include "control/OposControl.h"
#include "platform/Bstr.h"
#include "platform/Registry.h"
#include "platform/Sync.h"
#include "tools/demo/ReceiptDemo.h"

namespace krv::demo {

using namespace krv::opos;

namespace {

constexpr const char16_t* kDrawerProgId = u"KORVANE.CashDrawer.ServiceObject.1.14";
constexpr const char16_t* kDrawerClassKey = u"HKEY_LOCAL_MACHINE\\Software\\OLEforRetail\\ServiceOPOS\\CashDrawer\\";

}  // namespace

bool CReceiptDemo::DefineDrawer() {
  const std::u16string name = Utf8ToU16(m_options.drawerName);
  if (!Registry::IsValidKeyComponent(name)) {
    Fail("\"" + m_options.drawerName + "\" cannot be a logical device name");
    return false;
  }
  const std::u16string key = kDrawerClassKey + name;
  Registry reg = Registry::Default();
  // A cash drawer as the setup utility writes it: on the demo printer's connector pin 2.
  reg.DeleteKey(key);
  const bool ok = reg.SetString(key, u"", kDrawerProgId) && reg.SetString(key, u"DeviceName", u"DRW-K1") &&
                  reg.SetString(key, u"DeviceDesc", u"KORVANE cash drawer") &&
                  reg.SetString(key, u"Description", u"KORVANE CashDrawer Service Object") &&
                  reg.SetString(key, u"DeviceClass", u"CashDrawer") && reg.SetString(key, u"LDN", name) &&
                  reg.SetString(key, u"POSPrinter", Utf8ToU16(m_options.deviceName)) &&
                  reg.SetString(key, u"OpenLevel", u"1") && reg.SetString(key, u"ConnectorPinNo", u"0") &&
                  reg.SetString(key, u"PulseOnTime", u"100") && reg.SetString(key, u"PulseOffTime", u"200") &&
                  reg.SetString(key, u"Version", u"1.14.2") && reg.SetString(key, u"comp", u"KORVANE");
  if (!ok) {
    Fail("cannot write the cash drawer into " + reg.File() + ": " + Registry::LastError());
    return false;
  }
  Note("logical device: CashDrawer \"" + m_options.drawerName + "\" on POSPrinter \"" + m_options.deviceName + "\"");
  return true;
}

bool CReceiptDemo::OpenDrawerAndWait() {
  if (!DefineDrawer()) return false;
  CCashDrawerControl drawer;
  ControlEvents handlers;
  handlers.statusUpdateEvent = [this](LONG status) {
    const char* what = status == 1 ? " (drawer open)" : status == 0 ? " (drawer closed)" : "";
    std::fprintf(m_out, "  event StatusUpdate(%ld)%s\n", static_cast<long>(status), what);
    std::fflush(m_out);
  };
  drawer.SetEvents(handlers);
  bool ok = true;
  auto step = [&](const std::string& what, LONG rc) {
    std::fprintf(m_out, "  %-46s -> %s\n", what.c_str(), ResultText(rc, 0).c_str());
    std::fflush(m_out);
    if (rc == 0) return true;
    Fail(what + " failed: " + ResultText(rc, 0) + " (monitor log: " + m_options.root + "/install/Log/" +
         m_options.drawerName + "_Mon_*.log)");
    ok = false;
    return false;
  };
  const bool opened = step("CashDrawer Open(\"" + m_options.drawerName + "\")", drawer.Open(Utf8ToU16(m_options.drawerName)));
  bool enabled = false;
  if (opened) {
    drawer.SetDeviceEnabled(true);
    enabled = step("DeviceEnabled = true", drawer.GetResultCode());
  }
  if (enabled && step("OpenDrawer()", drawer.OpenDrawer())) {
    // The printer reports the open drawer in its next status report.
    bool open = false;
    for (int i = 0; i < 250 && !(open = drawer.GetDrawerOpened()); ++i) krv::SleepMs(20);
    std::fprintf(m_out, "  %-46s -> %d\n", "DrawerOpened", open ? 1 : 0);
    if (!open) {
      Fail("the drawer did not report open within 5000 ms of OpenDrawer");
      ok = false;
    } else {
      // Events arrive on the control object's apartment while it waits.
      step("WaitForDrawerClose(1000, 800, 100, 500)", drawer.WaitForDrawerClose(1000, 800, 100, 500));
    }
  }
  if (enabled) {
    drawer.SetDeviceEnabled(false);
    step("DeviceEnabled = false", drawer.GetResultCode());
  }
  if (opened) step("CashDrawer Close()", drawer.Close());
  return ok;
}

}  // namespace krv::demo
