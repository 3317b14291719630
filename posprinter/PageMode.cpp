// PageMode.cpp — RotatePrint with its page setup and buffers, pageModePrint, ClearPrintArea and
// the page-mode property setters of the POSPrinter service object.
//
// The page-mode buffer collects print data while page mode is active and every page-mode
// setting command in either state; the rotation buffer holds the page setup and the converted
// sideways text until a transition sends it. Both are used on the entry-point thread only and
// grow amortised (a page may collect many small print calls).
#include <chrono>
#include <string>
#include <thread>

#include "posprinter/ImageRules.h"
#include "posprinter/OposConst.h"
#include "posprinter/POSPrinter.h"
#include "printdata/KRVDeviceLanguage.h"
#include "printdata/PrintDataConverter.h"

using namespace opos;

namespace {

constexpr int32_t kStationReceipt = 2;
constexpr int32_t PTR_S_RECEIPT = 2, PTR_S_SLIP = 4;
constexpr int32_t PTR_PM_PAGE_MODE = 1, PTR_PM_PRINT_SAVE = 2, PTR_PM_NORMAL = 3, PTR_PM_CANCEL = 4;
// These four rotation values are the only arguments RotatePrint accepts. Any other rotation gives
// OPOS_E_ILLEGAL before anything changes.
constexpr int32_t kRotateNormal = 1, kRotateRight90 = 257, kRotateLeft90 = 258, kRotate180 = 259;
constexpr int kRotationPageHeight = 1632;  // dots x 2 of the page a 90-degree rotation prints on
// RotatePrint appends these bytes after the converted sideways text when it leaves a 90-degree
// rotation, so they follow that text in the rotation buffer.
constexpr uint8_t kClosePage[] = {0x00, 0x00, 0x0C, 0x00, 0x0A};

// An empty source is skipped, so a call with nothing converted or no command leaves the target as
// it was.
void AppendTo(CKRVQueue& q, const CKRVQueue& bytes) {
  if (!bytes.IsEmpty()) CKRVDeviceLanguage::AppendGrowing(q, bytes.GetData(), bytes.GetLength());
}

}  // namespace

// This is true only when the recorded rotation is a 90-degree one that the printer's capability
// allows. While it is true, PrintData collects bytes in m_page.m_sideways instead of translating
// them. A rotation without its capability is still recorded, but printing stays normal.
bool CPOSPrinter::SidewaysActive() const {
  return (m_page.m_rotation == kRotateRight90 && m_config.capRecRight90) ||
         (m_page.m_rotation == kRotateLeft90 && m_config.capRecLeft90);
}

// This is the same test for 180 degrees. While it is true, PrintData keeps its translated data in
// the rotation buffer instead of dispatching them.
bool CPOSPrinter::UpsideDownActive() const { return m_page.m_rotation == kRotate180 && m_config.capRecRotate180; }

// Keeps the service's page flag and the translator's m_bPageMode in step. Only the second one is
// written under the settings mutex.
void CPOSPrinter::SetPageModeActive(bool active) {
  m_page.m_bActive = active;
  // The translator builds barcodes for the page while it is active.
  CMutexExLock lock(m_printSettings.Mutex());
  m_printSettings.State().m_bPageMode = active;
}

// Returns page mode to the loaded configuration. Every bitmap slot from 1 to kBitmapSlots is
// cleared, the sideways text and the page buffer are dropped, and page mode is switched off. The
// area and the three page settings are then applied through their setters.
void CPOSPrinter::ApplyLoadedPageMode() {
  {
    CMutexExLock lock(m_printSettings.Mutex());
    for (int n = 1; n <= krvpd::kBitmapSlots; ++n) m_printSettings.ClearBitmap(n);
  }
  m_page.ClearSideways();
  m_page.m_buffer.Clear();
  SetPageModeActive(false);
  // The caller's result code is saved here and restored at the end, so the internal setter calls
  // do not change it.
  const int32_t rc = m_resultCode;
  DoPageModeArea(m_config.pageModeArea, true);
  // The INF values go through their setters like an application's, each appending its command.
  const int32_t direction = m_config.pageModePrintDirection, vertical = m_config.pageModeVerticalPosition,
                horizontal = m_config.pageModeHorizontalPosition;
  // Each setter checks its value again. A value out of range appends nothing and only sets
  // m_resultCode, which is restored below.
  DoPageModeNumber(PIDXPtr_PageModePrintDirection, direction, true);
  DoPageModeNumber(PIDXPtr_PageModeVerticalPosition, vertical, true);
  DoPageModeNumber(PIDXPtr_PageModeHorizontalPosition, horizontal, true);
  m_resultCode = rc;
}

// Drops any collected sideways text and pending rotation data without sending them. Both rotation
// fields and the translator return to normal.
void CPOSPrinter::ResetRotation() {
  m_page.ClearSideways();
  m_page.m_rotationBuffer.Clear();
  m_page.m_rotation = kRotateNormal;
  m_page.m_sidewaysRotation = kRotateNormal;
  CMutexExLock lock(m_printSettings.Mutex());
  m_printSettings.SetRotatePrint(kRotateNormal);
}

// Builds the page that a 90-degree rotation prints on: page mode, an area as wide as the receipt
// line in map-mode units and kRotationPageHeight high, and the given direction (RotatePrint passes
// 1 for left and 3 for right). A pending code-page or international-set change is emitted here and
// its flag cleared, so it is sent only once.
void CPOSPrinter::AppendPageSetup(CKRVDeviceLanguage& setup, int direction) {
  const int32_t width = MapDotsToUnits(m_mapMode, m_config.recLineWidth, m_config.dpiWidth);
  setup.SelectPageMode();
  setup.SetPageArea(0, 0, width, kRotationPageHeight);
  setup.SetPageDirection(direction);
  // Called with the settings mutex held.
  krvpd::CPrintDataState& st = m_printSettings.State();
  const krvpd::CPrintDataConfig& cfg = m_printSettings.Config();
  if (st.m_bCodePageChanged) {
    setup.SetCodePage(cfg.m_nPrinterCodePage);
    st.m_bCodePageChanged = false;
  }
  if (st.m_bInternationalChanged) {
    setup.SetInternationalSet(cfg.m_nInternationalCharSet);
    st.m_bInternationalChanged = false;
  }
}

// Only the receipt station and the four rotation values are accepted. M is the rotation in force,
// R the requested one, and L and Rr are the left and right 90-degree capabilities. Under the
// settings mutex it may build a page setup, convert the collected sideways text and set the
// translator's rotation. Afterwards the converted text and then the setup bytes go into the
// rotation buffer, which is printed and cleared only when sendNow is true.
int32_t CPOSPrinter::RotatePrint(int32_t station, int32_t rotation) {
  if (!APS_CheckPreconditions(kNeedClaim | kNeedEnable | kNeedIdle)) {
    m_log.Error("APS_CheckPreconditions error in RotatePrint");
    return m_resultCode;
  }
  if (station != kStationReceipt) {
    m_log.Error("Invalid Station(%d) in RotatePrint", station);
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  m_log.Info("m_ctlPosPrinter1.RotatePrint(%d, %d);", station, rotation);
  if (rotation != kRotateNormal && rotation != kRotateRight90 && rotation != kRotateLeft90 && rotation != kRotate180) {
    m_log.Info("-RotatePrint");
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  m_resultCode = OPOS_SUCCESS;
  m_resultCodeExtended = 0;
  const int32_t M = m_page.m_rotation, R = rotation;
  const bool L = m_config.capRecLeft90 != 0, Rr = m_config.capRecRight90 != 0;

  CKRVDeviceLanguage setup;
  CKRVQueue converted;
  bool sendNow = false;
  {
    CMutexExLock lock(m_printSettings.Mutex());
    krvpd::IPrintSettings& settings = PreparedPrintSettings();
    // Example with both capabilities, turning from normal to left 90: the L branch appends the
    // direction-1 setup and clears sendNow, and the Rr branch does nothing, so the setup waits in
    // the rotation buffer. On the later turn back to normal, the kRotateNormal case converts the
    // text collected meanwhile and appends kClosePage. It then sends setup, text and kClosePage
    // together.
    if (M == kRotateNormal || M == kRotate180 || R != M) {
      if (!L) {
        sendNow = true;
      } else if (R == kRotateLeft90 && M != kRotateLeft90) {
        AppendPageSetup(setup, 1);
        sendNow = false;
      }
      if (!Rr) {
        sendNow = true;
      } else if (R == kRotateRight90 && M != kRotateRight90) {
        AppendPageSetup(setup, 3);
        sendNow = false;
      }
    }
    // Converts the collected sideways text into converted with the translator forced into page
    // mode. The previous flag is restored afterwards and the collected text cleared.
    auto convertSideways = [&] {
      // The sideways text goes onto a page: its barcodes are built for page mode too.
      krvpd::CPrintDataState& st = settings.State();
      const bool pageMode = st.m_bPageMode;
      st.m_bPageMode = true;
      krvpd::CPrintDataConverter converter(settings);
      converter.ConvertRotatedData(reinterpret_cast<const uint8_t*>(m_page.m_sideways.data()),
                                   m_page.m_sideways.size(), converted);
      st.m_bPageMode = pageMode;
      m_page.ClearSideways();
    };
    switch (R) {
      case kRotateNormal:
        // Any turn back to normal marks the rotation change and sends the buffer. kClosePage
        // follows only when a 90-degree page is being left, so returning from 180 sends just the
        // data kept while upside down.
        if (M != kRotateNormal) {
          settings.State().m_bRotationChanged = true;
          if (L || Rr) {
            convertSideways();
            if (M != kRotate180) setup.AppendRaw(kClosePage, sizeof kClosePage);
          }
          sendNow = true;
        }
        break;
      case kRotateRight90:
        // A direct switch between the two 90-degree rotations first converts the text collected
        // under the old one, before the new one starts collecting.
        if (M == kRotateLeft90 && Rr) convertSideways();
        break;
      case kRotateLeft90:
        if (M == kRotateRight90 && L) convertSideways();
        break;
      case kRotate180:
        // Leaving a 90-degree rotation for 180 converts and closes that page. Because sendNow is
        // always false here, the page waits in the rotation buffer together with the upside-down
        // data that follow.
        if ((M == kRotateRight90 && Rr) || (M == kRotateLeft90 && L)) {
          settings.State().m_bRotationChanged = true;
          convertSideways();
          setup.AppendRaw(kClosePage, sizeof kClosePage);
        }
        sendNow = false;
        break;
    }
    // The translator takes the new rotation before the lock is released, so later conversions
    // already use it.
    m_printSettings.SetRotatePrint(R);
  }
  AppendTo(m_page.m_rotationBuffer, converted);
  AppendTo(m_page.m_rotationBuffer, setup.GetQueue());
  // Both fields take R even when the capability is missing. SidewaysActive and UpsideDownActive
  // then still report false.
  m_page.m_rotation = R;
  m_page.m_sidewaysRotation = R;
  if (sendNow) {
    P_PrintOrEnqueue(m_bAsyncMode, m_page.m_rotationBuffer);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    m_page.m_rotationBuffer.Clear();
  }
  m_log.Info("-RotatePrint");
  return m_resultCode;
}

// Page mode works only on the receipt station with capRecPageMode set. PAGE_MODE starts
// collecting, and from then on P_PrintOrEnqueue appends to m_page.m_buffer instead of printing.
// PRINT_SAVE and NORMAL wrap the buffer in page-mode select and form feed and send it. PRINT_SAVE
// keeps the buffer and stays in page mode, so the same page can be printed again; NORMAL leaves
// page mode and empties the buffer. CANCEL leaves and discards.
int32_t CPOSPrinter::PageModePrint(int32_t control) {
  m_log.Info("m_ctlPosPrinter1.pageModePrint(%d);", control);
  if (!APS_CheckPreconditions(kNeedClaim | kNeedEnable)) {
    m_log.Error("APS_CheckPreconditions error in pageModePrint.");
    return m_resultCode;
  }
  if (m_config.pageModeStation != kStationReceipt || m_config.capRecPageMode == 0) {
    m_log.Error("Invalid PageModeStation or capability in pageModePrint.");
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  switch (control) {
    case PTR_PM_PAGE_MODE:
      SetPageModeActive(true);
      return m_resultCode = OPOS_SUCCESS;
    case PTR_PM_PRINT_SAVE:
    case PTR_PM_NORMAL: {
      if (!m_page.m_bActive) return m_resultCode = OPOS_E_ILLEGAL;
      // The page flag must be cleared before dispatching, otherwise P_PrintOrEnqueue would append
      // the page to its own buffer instead of sending it. The translator's page-mode flag is left
      // unchanged here.
      m_page.m_bActive = false;
      CKRVDeviceLanguage page;
      page.SelectPageMode();
      if (!m_page.m_buffer.IsEmpty()) page.AppendQueue(m_page.m_buffer);
      page.FormFeed();
      // The page is sent synchronously whatever AsyncMode is, and its result stays in
      // m_resultCode.
      P_PrintOrEnqueue(false, page.GetQueue());
      if (control == PTR_PM_PRINT_SAVE) {
        m_page.m_bActive = true;
      } else {
        SetPageModeActive(false);
        m_page.m_buffer.Clear();
      }
      return m_resultCode;
    }
    case PTR_PM_CANCEL:
      SetPageModeActive(false);
      m_page.m_buffer.Clear();
      return m_resultCode = OPOS_SUCCESS;
    default: return m_resultCode = OPOS_E_ILLEGAL;
  }
}

// Resets the print area to the whole page area, e.g. "0,0,576,1662" for a page area of "576,1662".
// It then cancels page mode through PageModePrint, whose result is returned.
int32_t CPOSPrinter::ClearPrintArea() {
  m_log.Info("m_ctlPosPrinter1.ClearPrintArea();");
  if (!APS_CheckPreconditions(kNeedClaim | kNeedEnable)) {
    m_log.Error("APS_CheckPreconditions error in ClearPrintArea.");
    return m_resultCode;
  }
  XStringW area(u"0,0,");
  area += m_config.pageModeArea;
  DoPageModePrintArea(area, true);
  return PageModePrint(PTR_PM_CANCEL);
}

// Parses "width,height" into m_page's area. Text that ParsePageArea refuses is replaced by the
// receipt line width and 1662 and parsed again. No printer command is appended: the area only
// bounds later print areas.
int32_t CPOSPrinter::DoPageModeArea(const XStringW& text, bool internal) {
  if (!internal) m_log.Info("m_ctlPosPrinter1.SetPageModeArea(\"%s\");", text);
  int64_t width = 0, height = 0;
  if (!krvbmp::ParsePageArea(text.ToStd(), width, height)) {
    const int32_t lineWidth = m_config.recLineWidth;
    return DoPageModeArea(XStringW::Formatted("%d,1662", lineWidth), internal);
  }
  m_page.m_areaWidth = width;
  m_page.m_areaHeight = height;
  m_config.pageModeArea = text;
  return m_resultCode = OPOS_SUCCESS;
}

// ParsePrintArea checks the area against the page area stored by DoPageModeArea in the current map
// mode. On success the values are kept and a page-area command is appended to the page buffer.
int32_t CPOSPrinter::DoPageModePrintArea(const XStringW& text, bool internal) {
  if (!internal) m_log.Info("m_ctlPosPrinter1.SetPageModePrintArea(\"%s\");", text);
  krvbmp::PrintArea a;
  if (!krvbmp::ParsePrintArea(text.ToStd(), m_mapMode, m_page.m_areaWidth, m_page.m_areaHeight, a)) {
    // A refused area leaves the printer an empty print area, and the property says so.
    DoPageModePrintArea(XStringW(u"0,0,0,0"), true);
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  m_config.pageModePrintArea = text;
  m_page.m_printX = a.x;
  m_page.m_printY = a.y;
  m_page.m_printWidth = a.width;
  m_page.m_printHeight = a.height;
  CKRVDeviceLanguage cmd;
  cmd.SetPageArea(static_cast<int>(a.x), static_cast<int>(a.y), static_cast<int>(a.width), static_cast<int>(a.height));
  AppendTo(m_page.m_buffer, cmd.GetQueue());
  return m_resultCode = OPOS_SUCCESS;
}

// One setter serves the four numeric page-mode properties; an unknown index fails before anything
// is logged. Internal calls log only the station. A valid value is stored in m_config, and each
// property except the station appends its command to the page buffer. The station leaves cmd
// empty, so nothing is appended for it.
int32_t CPOSPrinter::DoPageModeNumber(int32_t index, int32_t value, bool internal) {
  const char* name = "SetPageModeStation";
  switch (index) {
    case PIDXPtr_PageModeHorizontalPosition: name = "SetPageModeHorizontalPosition"; break;
    case PIDXPtr_PageModeVerticalPosition: name = "SetPageModeVerticalPosition"; break;
    case PIDXPtr_PageModePrintDirection: name = "SetPageModePrintDirection"; break;
    case PIDXPtr_PageModeStation: break;
    default: return m_resultCode = OPOS_E_ILLEGAL;
  }
  if (!internal || index == PIDXPtr_PageModeStation)
    m_log.Info("m_ctlPosPrinter1.%s(%d);", XStringW::FromUtf8(name), value);
  CKRVDeviceLanguage cmd;
  switch (index) {
    case PIDXPtr_PageModeHorizontalPosition: {
      // The value is converted from map-mode units to dots. A negative value, or one above
      // kMaxCommandValue in dots, is refused and leaves the old value in place.
      const int64_t dots = krvbmp::UnitsToDots(m_mapMode, value);
      if (value < 0 || dots > krvbmp::kMaxCommandValue) return m_resultCode = OPOS_E_ILLEGAL;
      m_config.pageModeHorizontalPosition = value;
      m_page.m_horizontalDots = dots;
      cmd.SetAbsolutePosition(static_cast<int>(dots));
      break;
    }
    case PIDXPtr_PageModeVerticalPosition: {
      // The vertical command takes twice the dot count, and it is this doubled value that is
      // checked against kMaxCommandValue.
      const int64_t dots = krvbmp::UnitsToDots(m_mapMode, value) * 2;
      if (value < 0 || dots > krvbmp::kMaxCommandValue) return m_resultCode = OPOS_E_ILLEGAL;
      m_config.pageModeVerticalPosition = value;
      m_page.m_verticalDots = dots;
      cmd.SetPageVerticalPosition(static_cast<int>(dots));
      break;
    }
    case PIDXPtr_PageModePrintDirection:
      // Directions 1 to 4 go to the printer as 0 to 3.
      if (value < 1 || value > 4) return m_resultCode = OPOS_E_ILLEGAL;
      m_config.pageModePrintDirection = value;
      cmd.SetPageDirection(value - 1);
      break;
    default:
      // Only the receipt and slip stations are accepted; the station sends no command of its own.
      if (value != PTR_S_RECEIPT && value != PTR_S_SLIP) return m_resultCode = OPOS_E_ILLEGAL;
      m_config.pageModeStation = value;
      break;
  }
  AppendTo(m_page.m_buffer, cmd.GetQueue());
  return m_resultCode = OPOS_SUCCESS;
}
