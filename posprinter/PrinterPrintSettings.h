// PrinterPrintSettings.h — the print-data translator's settings as the POSPrinter service
// object provides them: the configuration filled from the logical device's registry key and INF
// file, the claim-time facts and the current property values, and the state kept between
// print calls.
//
// The service owns one object. It fills the configuration at open (LoadConfig), updates the
// property-dependent values whenever a property changes and at claim/enable, and lets the
// translator write the state (alignment, pending flags, deferred line feeds, logo flags, result
// code, and RecLineChars with the line metrics on a font change). After a font change the
// translator calls OnLineMetricsChanged, which hands the new metrics back to the service.
//
// Threading: Mutex() guards the configuration and the state. The print call holds it while it
// translates; the property setters hold it while they change values the translator reads.
// It is recursive (the metrics hook runs while the translating thread holds it). Lock order:
// this mutex before the service's event-list mutex; never taken while a port lock is held.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/Sync.h"
#include "posprinter/BinaryConversion.h"
#include "printdata/PrintSettings.h"

// MapMode conversion (1 dots, 2 twips, 3 0.001 inch, 4 0.01 mm), rounded to nearest; dpi is
// DPIHIGH for heights and spacings, DPIWIDTH for widths. Dots, or a dpi of 0, pass unchanged.
int32_t MapDotsToUnits(int mapMode, int32_t dots, int dpi);
int32_t MapUnitsToDots(int mapMode, int32_t units, int dpi);


class CPrinterConfig;
class CSOLog;

class CPrinterPrintSettings : public krvpd::CPrintDataSettings {
 public:
  CPrinterPrintSettings() = default;
  CPrinterPrintSettings(const CPrinterPrintSettings&) = delete;
  CPrinterPrintSettings& operator=(const CPrinterPrintSettings&) = delete;

  // Fills the configuration from the loaded device configuration, and reads the INF switches
  // that only the translation uses: [DETAIL] HEADOFFSET, [SPECIALFUNC] BLACKMARKMODEL and
  // NOTHAIMODE. The state's line metrics start from the INF values (font A, default spacing).
  void LoadConfig(const CPrinterConfig& cfg);

  // Facts the printer reported at claim.
  void SetClaimFacts(bool blackMarkMode, bool presenter, bool fontBReported, int leftMargin);

  // Property values the translator reads. The pending flags that make the translator send a
  // setting again are raised by the service (under Mutex()) in State().
  // conversionSet: the set text is converted by (999 resolved); -1 = characterSet.
  void SetCharacterSet(int characterSet, int printerCodePage, int conversionSet = -1);
  void SetMapMode(int mapMode) { m_config.m_nMapMode = mapMode; }
  void SetRotatePrint(int rotation);
  void SetInternationalCharSet(int set);

  // Called when the translator changed the line metrics; the service recomputes its MapMode
  // values there. May be empty.
  void SetMetricsHandler(std::function<void()> handler) { m_onMetrics = std::move(handler); }
  // The service's monitor log (may be null: nothing is logged).
  void SetLog(const CSOLog* log) { m_log = log; }

  CMutexEx& Mutex() const { return m_mutex; }

  // IPrintSettings
  void OnLineMetricsChanged() override;
  uint64_t TickMs() const override;
  bool LogEnabled() const override;
  void Log(const XStringW& line) override;

 private:
  mutable CMutexEx m_mutex;  // guards m_config and m_state (see the header comment)
  std::function<void()> m_onMetrics;
  const CSOLog* m_log = nullptr;
};
