// DeviceTest.h — testing a logical device the way an application uses it: through the control
// object of its class, which loads the service object named by the device's key.
//
// Three sequences, one per place the test is started from:
//   - the main window, for a device node of the tree (its parent node picks the control
//     object and the claim timeout: printers 500 ms, the others 100 ms): Open, ClaimDevice,
//     DeviceEnabled <- true (printers also FlagWhenIdle <- true), DeviceEnabled read back,
//     then the interactive CheckHealth, DeviceEnabled <- false, ReleaseDevice, Close. A failed
//     step shows its class's message and closes the control object; nothing else is called.
//   - the printer/display configuration dialog (by class code): Open, ClaimDevice(100),
//     DeviceEnabled <- true, PowerNotify <- 1; the message of a failed step; in every case
//     CheckHealth(3) and Close.
//   - the cash-drawer dialog: Open, ClaimDevice(100), DeviceEnabled <- true; the message of a
//     failed step; in every case CheckHealth(3), DeviceEnabled <- false, ReleaseDevice, Close.
// A step fails when its result code is not 0 or its Invoke failed. Printer messages end with
// " : " and the ErrorString the control object has at that moment. The health check's own
// result is not examined: what it shows belongs to the service object.
//
// Threading: runs on the thread of the dialog that owns the wrappers; the interactive health
// check blocks until its dialog is closed (the process's dialog host shows it).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Apartment.h"
#include "setup/model/OposWrappers.h"

namespace krv::setup {

// The wrappers a dialog owns (null where the dialog hosts no such control object).
struct DeviceTestControls {
  COPOSPOSPrinter* printer = nullptr;
  COPOSCashDrawer* drawer = nullptr;
  COPOSLineDisplay* display = nullptr;
  COPOSMSR* msr = nullptr;
};

// The four control objects a dialog hosts, with their wrappers bound to them. They live in
// the given apartment (the window's thread), else in the process's default apartment.
class CDeviceTestHost {
 public:
  CDeviceTestHost();
  explicit CDeviceTestHost(std::shared_ptr<krv::Apartment> apartment);
  ~CDeviceTestHost();
  CDeviceTestHost(const CDeviceTestHost&) = delete;
  CDeviceTestHost& operator=(const CDeviceTestHost&) = delete;

  DeviceTestControls Controls();
  COPOSCashDrawer& Drawer();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

using TestMessageSink = std::function<void(const std::u16string& message)>;

enum class DeviceTestOutcome {
  kNotRun,   // no control object for this node or class: nothing was called
  kFailed,   // a step failed; its message was shown
  kPassed,   // opened, claimed and enabled; the health check ran
};

// Tree captions of the main window's class nodes.
inline constexpr std::u16string_view kNodePosPrinter = u"POS Printer";
inline constexpr std::u16string_view kNodeCashDrawer = u"Cash Drawer";
inline constexpr std::u16string_view kNodeDisplay = u"Display";
inline constexpr std::u16string_view kNodeMsr = u"MSR";
inline constexpr std::u16string_view kNodeLabelPrinter = u"Label Printer";

inline constexpr LONG kCheckHealthInteractive = 3;

DeviceTestOutcome RunMainWindowTest(std::u16string_view parentNode, std::u16string_view deviceName,
                                    const DeviceTestControls& controls, const TestMessageSink& message);

// classCode: 1 and 32 POSPrinter, 4 LineDisplay, 8 MSR; any other code: not run.
DeviceTestOutcome RunConfigDialogTest(int classCode, std::u16string_view deviceName,
                                      const DeviceTestControls& controls, const TestMessageSink& message);

DeviceTestOutcome RunCashDrawerDialogTest(std::u16string_view deviceName, COPOSCashDrawer& drawer,
                                          const TestMessageSink& message);

}  // namespace krv::setup
