// PrinterConfig.h — a logical device's configuration: the registry key of the device, the
// device's INF file and setup.inf in the install directory.
//
// Three loaders run in order at OpenService: RegistryLoad, InfLoad, PropertiesLoad. Each
// returns 0 or OPOS_E_ILLEGAL (106) when a mandatory value is missing. Where a value has a
// registry override, the registry value wins whenever it exists (even when it is 0).
// LoadCashDrawerRegistry reads a cash drawer's key and the connection values of its printer.
//
// Configuration is only read, never written. Not synchronised: one loader at a time, on the
// service object's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/XString.h"
#include "posprinter/PortConfig.h"
#include "posprinter/SOLog.h"

namespace krv {
class Registry;
}


class CPrinterConfig {
 public:
  // ---- registry load ----
  SPortConfig port;
  XStringW infPath;       // "inf"
  XStringW installDir;    // the INF path up to its last separator
  uint32_t logSwitch = 0; // "Log"
  uint32_t binary = 0;    // "Binary"
  int type = 0;           // "Type"
  XStringW deviceDesc{u"Not Select"};
  XStringW deviceName{u"Not Select"};
  XStringW description{u"0"};
  int model = 0;
  int serviceObjectVersion = 1014000;
  int capPowerReporting = 0;
  // Registry overrides (present when the value exists).
  std::optional<uint32_t> regCharacterSet, regInternationalCharSet, regLeftMargine, regCharSpace, regFeedCut,
      regThai3Pass, regUsingFontC, regImageGrayscale, regImageRLE, regImageSplitCount, regImageBrightness,
      regImageDithering, regImageThresholdValue;
  std::optional<XStringW> regDefaultFont;

  // ---- INF load ----
  XStringW recBarCodeRotationList, recBitmapRotationList, characterSetList, fontTypefaceList, recLineCharsList;
  int capCompareFirmwareVersion = 0, capStatisticsReporting = 0, capUpdateFirmware = 0, capUpdateStatistics = 0;
  int capCoverSensor = 0, capRec2Color = 0, capRecBarCode = 0, capRecBitmap = 0, capRecBold = 0, capRecItalic = 0,
      capRecUnderline = 0, capRecCartridgeSensor = 0, capRecColor = 0, capRecDhigh = 0, capRecDwide = 0,
      capRecDwideDhigh = 0, capRecEmptySensor = 0, capRecNearEndSensor = 0, capRecMarkFeed = 0, capRecPapercut = 0,
      capRecLeft90 = 0, capRecRight90 = 0, capRecRotate180 = 0, capRecStamp = 0;
  int recLineHeight = 0, recLineSpacing = 0, recLineWidth = 0, recSidewaysMaxLines = 0, recSidewaysMaxChars = 0,
      recLinesToPaperCut = 0;  // dots
  int capConcurrentPageMode = 0, capMapCharacterSet = 0, capRecPageMode = 0, mapCharacterSet = 0;
  int capCharacterSet = 998;
  XStringW pageModeArea, pageModePrintArea;
  int pageModeDescriptor = 0, pageModeHorizontalPosition = 0, pageModePrintDirection = 0, pageModeStation = 0,
      pageModeVerticalPosition = 0;
  int linecharsNormal = 0, linecharsCompressed = 0;
  int dotsPerNormalChar = 0, dotsPerCompressedChar = 0, dotsPerNormalCharHeight = 0, dotsPerCompressedCharHeight = 0;
  int dpiHigh = 0, dpiWidth = 0;
  struct DirectIo {
    int predefine = 1, directOutput = 0, internationalChar = 0, k1NvPrint = 0, k2NvPrint = 0, k3NvPrint = 0,
        mobileMsrRead = 0, mobileMsrReadTrack1 = 0, mobileMsrReadTrack2 = 0, mobileMsrReadTrack3 = 0,
        mobileMsrReadClear = 0, mobileMsrInit = 0, mobileBeep = 0, getPresenterStatus = 0;
  } directIo;

  // ---- properties load ----
  int characterSet = 0;         // initial CharacterSet (applied through its setter)
  int recLineChars = 0;         // initial RecLineChars (applied through its setter)
  int internationalCharSet = 0;
  bool internationalPending = false;
  int recMobile = 0, headDistance = 0;
  int powerStateQuery = 0, powerDelay = 0;  // [MSW] POWERSTATE, POWERDELAY
  int leftMargine = 0, charSpace = 0, bmAsis = 0, feedCut = 0, thai3Pass = 0, swapFontC = 0, thaiFw = 0,
      barHigh = 0, barWidth = 0, uniShape = 0, addLastLf = 0, cutPause = 0, pauseTime = 5000, multiLang = 0,
      autoLf = 0, imageAlign = 0, printHead = 0, headCorrection = 0, mixed1256 = 0, variableArabic = 1,
      reverseArabic = 1, asyncTimeoutMs = 15000, fullEject = 0, checkVendor = 1, progressCheckCount = 3,
      ignoreEscT = 0, useNewArabicProcess = 1, useReverseWordOrder = 0;
  struct Logo {
    XStringW generateText;
    XStringW imageAddress{u"00"};
    int alignment = -2;  // -1 left, -2 centre, -3 right
  };
  int topLogoPrintImmediately = 0;
  Logo topLogo, bottomLogo;
  int takenModel = 0, takenPosNum = 1, rtDuplexCmd = 0, takenPositionSwitch = 0;
  int capGrayscale = 0, grayscale = 0, rle = 0, lzma = 0, splitCount = 246, brightness = 0, dithering = 0,
      threshold = 127, twoColor = 0, magnification = 100, fitToRecLineWidth = 0;
  int useNvImage = 0, nvImageAlignment = -2, downloadAfterDelete = 0;
  int qrBarWidth = 0, qrEccLevel = 3;

  // Loaders: 0 on success, else OPOS_E_ILLEGAL. reg is the registry store to read.
  int RegistryLoad(const krv::Registry& reg, const XStringW& deviceName, const CSOLog& log);
  int InfLoad(const CSOLog& log);
  int PropertiesLoad(const krv::Registry& reg, const XStringW& deviceName, const CSOLog& log);

  // The INF path as a file name for the profile reader.
  std::string InfFile() const;
  std::string SetupInfFile() const;
};

// A cash drawer's key and the connection values of its printer.
class CCashDrawerConfig {
 public:
  XStringW deviceDesc, deviceName, ldn, description{u"0"}, printerName;
  int pulseOnTime = 0, pulseOffTime = 0, connectorPinNo = 0, openLevel = 0;
  SPortConfig port;            // from the printer's key; a Bluetooth port keeps type 1
  XStringW infPath, installDir;
  uint32_t logSwitch = 0;
  int serviceObjectVersion = 1014000;
  int capPowerReporting = 0;
  // poscash.inf
  int openCheck = 0, sequence = 0;

  // 0 on success; OPOS_E_ILLEGAL when the drawer's printer has no Port value.
  int RegistryLoad(const krv::Registry& reg, const XStringW& deviceName, const CSOLog& log);
  // Reads poscash.inf in the printer's install directory.
  void InfLoad();
};
