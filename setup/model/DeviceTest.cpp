// DeviceTest.cpp — see DeviceTest.h.
#include "setup/model/DeviceTest.h"

#include "control/OposControl.h"

namespace krv::setup {

namespace {

// Holds one class's failure texts, used for the Open, Claim and Enable steps in that order.
struct ClassMessages {
  std::u16string_view open, claim, enable;
};

constexpr ClassMessages kPrinterMessages{u"OPOSPrinter Open Error", u"OPOSPrinter Claim Error",
                                         u"OPOSPrinter DeviceEnabled Error "};
constexpr ClassMessages kDrawerMessages{u"OPOS CashDrawer Open Error !", u"CashDrawer Claim Error !",
                                        u"CashDrawer DeviceEnabled Error !"};
constexpr ClassMessages kDisplayMessages{u"LineDisplay Open Error ! ", u"LineDisplay Claim Error!",
                                         u"LineDisplay DeviceEnabled Error !"};
constexpr ClassMessages kMsrMessages{u"MSR Open Error!", u"MSR Claim Error!", u"MSR DeviceEnabled Error!"};

// One control object of a test with its class's messages.
struct Target {
  // Every step calls control; for printer rows, printer points at the same object. A null control
  // means the class has no test.
  COPOSControlWrapper* control = nullptr;
  COPOSPOSPrinter* printer = nullptr;  // set for the printer rows
  ClassMessages messages{};
  LONG claimTimeout = 100;
};

// Both a missing result (a failed Invoke) and a nonzero code count as failure.
bool Succeeded(const std::optional<LONG>& result) { return result && *result == 0; }

// The class message; a printer's gets " : " and the ErrorString of this moment.
std::u16string Message(const Target& t, std::u16string_view text) {
  // The ErrorString is read while the message is built, so it belongs to the failed step; if the
  // read fails, nothing follows " : ".
  std::u16string m(text);
  if (t.printer) {
    m += u" : ";
    m += t.printer->GetErrorString().value_or(std::u16string());
  }
  return m;
}

// Drawer targets and any unmatched control report success without a call; display and MSR are
// recognised by pointer identity with the dialog's wrappers.
bool SetPowerNotify(const Target& t, const DeviceTestControls& c) {
  if (t.printer) return t.printer->SetPowerNotify(1);
  if (t.control == c.display) return c.display->SetPowerNotify(1);
  if (t.control == c.msr) return c.msr->SetPowerNotify(1);
  return true;
}

void Show(const TestMessageSink& sink, const std::u16string& text) {
  // An empty sink drops the message without any output.
  if (sink) sink(text);
}

}  // namespace

// Wrappers are declared after the control objects, so they are constructed after them and
// destroyed before them.
struct CDeviceTestHost::Impl {
  krv::opos::CPosPrinterControl printerControl;
  krv::opos::CCashDrawerControl drawerControl;
  krv::opos::CLineDisplayControl displayControl;
  krv::opos::CMsrControl msrControl;
  COPOSPOSPrinter printer;
  COPOSCashDrawer drawer;
  COPOSLineDisplay display;
  COPOSMSR msr;

  Impl() = default;
  explicit Impl(const std::shared_ptr<krv::Apartment>& a)
      : printerControl(a), drawerControl(a), displayControl(a), msrControl(a) {}
  void Bind() {
    auto bind = [](COPOSControlWrapper& w, krv::opos::COposControl& c) {
      // The reference from GetIDispatch is released once Bind has been given it; a null IDispatch
      // is still passed to Bind.
      IDispatch* d = c.GetIDispatch();
      w.Bind(d);
      if (d) d->Release();
    };
    bind(printer, printerControl);
    bind(drawer, drawerControl);
    bind(display, displayControl);
    bind(msr, msrControl);
  }
  ~Impl() {
    // The wrappers let go of the control objects before these are destroyed.
    printer.Bind(nullptr);
    drawer.Bind(nullptr);
    display.Bind(nullptr);
    msr.Bind(nullptr);
  }
};

CDeviceTestHost::CDeviceTestHost() : m_impl(std::make_unique<Impl>()) { m_impl->Bind(); }
CDeviceTestHost::CDeviceTestHost(std::shared_ptr<krv::Apartment> apartment)
    : m_impl(apartment ? std::make_unique<Impl>(apartment) : std::make_unique<Impl>()) {
  m_impl->Bind();
}
CDeviceTestHost::~CDeviceTestHost() = default;

DeviceTestControls CDeviceTestHost::Controls() {
  // The pointers refer into Impl and stay valid only while this host lives.
  return DeviceTestControls{&m_impl->printer, &m_impl->drawer, &m_impl->display, &m_impl->msr};
}

COPOSCashDrawer& CDeviceTestHost::Drawer() { return m_impl->drawer; }

DeviceTestOutcome RunMainWindowTest(std::u16string_view parentNode, std::u16string_view deviceName,
                                    const DeviceTestControls& c, const TestMessageSink& message) {
  Target t;
  if (parentNode == kNodePosPrinter || parentNode == kNodeLabelPrinter) {
    t = Target{c.printer, c.printer, kPrinterMessages, 500};
  } else if (parentNode == kNodeCashDrawer) {
    t = Target{c.drawer, nullptr, kDrawerMessages, 100};
  } else if (parentNode == kNodeDisplay) {
    t = Target{c.display, nullptr, kDisplayMessages, 100};
  } else if (parentNode == kNodeMsr) {
    t = Target{c.msr, nullptr, kMsrMessages, 100};
  }
  // A parent node that matches no class leaves control null, so nothing is called.
  if (!t.control) return DeviceTestOutcome::kNotRun;

  auto fail = [&](std::u16string_view text) {
    Show(message, Message(t, text));
    (void)t.control->Close();
    return DeviceTestOutcome::kFailed;
  };
  if (!Succeeded(t.control->Open(deviceName))) return fail(t.messages.open);
  if (!Succeeded(t.control->ClaimDevice(t.claimTimeout))) return fail(t.messages.claim);
  // Enabling counts only if the set succeeded, printers also accepted FlagWhenIdle, and reading
  // DeviceEnabled back gives true; an unreadable property counts as false.
  bool enabled = t.control->SetDeviceEnabled(true);
  if (enabled && t.printer) enabled = t.printer->SetFlagWhenIdle(true);
  if (enabled) enabled = t.control->GetDeviceEnabled().value_or(false);
  if (!enabled) return fail(t.messages.enable);

  // The test passes when CheckHealth returned any result, whatever its code.
  const bool checked = t.control->CheckHealth(kCheckHealthInteractive).has_value();
  (void)t.control->SetDeviceEnabled(false);
  (void)t.control->ReleaseDevice();
  (void)t.control->Close();
  return checked ? DeviceTestOutcome::kPassed : DeviceTestOutcome::kFailed;
}

DeviceTestOutcome RunConfigDialogTest(int classCode, std::u16string_view deviceName, const DeviceTestControls& c,
                                      const TestMessageSink& message) {
  Target t;
  switch (classCode) {
    case 1:
    // This dialog claims printers with 100, unlike the main window's 500.
    case 32: t = Target{c.printer, c.printer, kPrinterMessages, 100}; break;
    case 4: t = Target{c.display, nullptr, kDisplayMessages, 100}; break;
    case 8: t = Target{c.msr, nullptr, kMsrMessages, 100}; break;
    default: break;
  }
  if (!t.control) return DeviceTestOutcome::kNotRun;

  std::u16string_view failed;
  // The else-if chain stops at the first failed step, leaving failed empty only when all steps
  // succeeded; CheckHealth and Close still run either way.
  if (!Succeeded(t.control->Open(deviceName)))
    failed = t.messages.open;
  else if (!Succeeded(t.control->ClaimDevice(t.claimTimeout)))
    failed = t.messages.claim;
  else if (!t.control->SetDeviceEnabled(true) || !SetPowerNotify(t, c))
    failed = t.messages.enable;
  if (!failed.empty()) Show(message, Message(t, failed));

  const bool checked = t.control->CheckHealth(kCheckHealthInteractive).has_value();
  (void)t.control->Close();
  // A failed step makes the outcome kFailed even when CheckHealth afterwards answered.
  return failed.empty() && checked ? DeviceTestOutcome::kPassed : DeviceTestOutcome::kFailed;
}

DeviceTestOutcome RunCashDrawerDialogTest(std::u16string_view deviceName, COPOSCashDrawer& drawer,
                                          const TestMessageSink& message) {
  std::u16string_view failed;
  if (!Succeeded(drawer.Open(deviceName)))
    failed = kDrawerMessages.open;
  else if (!Succeeded(drawer.ClaimDevice(100)))
    failed = kDrawerMessages.claim;
  else if (!drawer.SetDeviceEnabled(true))
    failed = kDrawerMessages.enable;
  // Drawer messages carry no ErrorString suffix, because this path builds them without a printer
  // target.
  if (!failed.empty()) Show(message, std::u16string(failed));

  const bool checked = drawer.CheckHealth(kCheckHealthInteractive).has_value();
  (void)drawer.SetDeviceEnabled(false);
  (void)drawer.ReleaseDevice();
  (void)drawer.Close();
  // Teardown runs whether or not a step failed, so a drawer claimed or enabled here is always
  // released and closed.
  return failed.empty() && checked ? DeviceTestOutcome::kPassed : DeviceTestOutcome::kFailed;
}

}  // namespace krv::setup
