// OposProperties.cpp — the property and method tables of the four device classes.
#include "control/OposProperties.h"

#include <vector>

#include "platform/Dispatch.h"

namespace krv::opos {
namespace {

using enum PropType;

// A row before its dispatch identifier is settled: 0 means "next free one".
struct PropRow {
  std::u16string_view name;
  LONG index;
  PropType type;
  DISPID dispId = 0;
};
struct MethodRow {
  std::u16string_view name;
  DISPID dispId = 0;
};

constexpr LONG S = PIDX_STRING;

// Properties every class has. The numbers 10..30 follow the published control-object
// interfaces (alphabetical order of the common properties, DeviceEnabled 17, PowerNotify 20);
// later additions follow from 39 on.
const PropRow kCommonProps[] = {
    {u"AutoDisable", PIDX_AutoDisable, Bool, 10},
    {u"BinaryConversion", PIDX_BinaryConversion, Number, 11},
    {u"CapPowerReporting", PIDX_CapPowerReporting, Number, 12},
    {u"CheckHealthText", PIDX_CheckHealthText, String, 13},
    {u"Claimed", PIDX_Claimed, Bool, 14},
    {u"DataCount", PIDX_DataCount, Number, 15},
    {u"DataEventEnabled", PIDX_DataEventEnabled, Bool, 16},
    {u"DeviceEnabled", PIDX_DeviceEnabled, Bool, DISPID_DeviceEnabled},
    {u"FreezeEvents", PIDX_FreezeEvents, Bool, 18},
    {u"OutputID", PIDX_OutputID, Number, 19},
    {u"PowerNotify", PIDX_PowerNotify, Number, DISPID_PowerNotify},
    {u"PowerState", PIDX_PowerState, Number, 21},
    {u"ResultCode", PIDX_ResultCode, Number, 22},
    {u"ResultCodeExtended", PIDX_ResultCodeExtended, Number, 23},
    {u"State", PIDX_State, Number, 24},
    {u"ControlObjectDescription", 0, String, 25},
    {u"ControlObjectVersion", 0, Number, 26},
    {u"ServiceObjectDescription", PIDX_ServiceObjectDescription, String, 27},
    {u"ServiceObjectVersion", PIDX_ServiceObjectVersion, Number, 28},
    {u"DeviceDescription", PIDX_DeviceDescription, String, 29},
    {u"DeviceName", PIDX_DeviceName, String, 30},
    {u"CapStatisticsReporting", PIDX_CapStatisticsReporting, Bool, 39},
    {u"CapUpdateStatistics", PIDX_CapUpdateStatistics, Bool, 40},
    {u"CapCompareFirmwareVersion", PIDX_CapCompareFirmwareVersion, Bool, 41},
    {u"CapUpdateFirmware", PIDX_CapUpdateFirmware, Bool, 42},
    {u"OpenResult", 0, Number, 43},
};

const MethodRow kCommonMethods[] = {
    {u"CheckHealth", DISPID_CheckHealth},
    {u"ClaimDevice", DISPID_ClaimDevice},
    {u"ClearInput", 33},
    {u"ClearOutput", 34},
    {u"Close", DISPID_Close},
    {u"DirectIO", 36},
    {u"Open", DISPID_Open},
    {u"ReleaseDevice", DISPID_ReleaseDevice},
    {u"ResetStatistics", 44},
    {u"RetrieveStatistics", 45},
    {u"UpdateStatistics", 46},
    {u"CompareFirmwareVersion", 47},
    {u"UpdateFirmware", 48},
    {u"ClearInputProperties", 49},
};

constexpr LONG P = PIDX_PTR;
const PropRow kPtrProps[] = {
    {u"AsyncMode", 1 + P, Bool},
    {u"CharacterSet", 2 + P, Number},
    {u"CoverOpen", 3 + P, Bool},
    {u"ErrorStation", 4 + P, Number},
    {u"FlagWhenIdle", 5 + P, Bool, DISPID_PtrFlagWhenIdle},
    {u"JrnEmpty", 6 + P, Bool},
    {u"JrnLetterQuality", 7 + P, Bool},
    {u"JrnLineChars", 8 + P, Number},
    {u"JrnLineHeight", 9 + P, Number},
    {u"JrnLineSpacing", 10 + P, Number},
    {u"JrnLineWidth", 11 + P, Number},
    {u"JrnNearEnd", 12 + P, Bool},
    {u"MapMode", 13 + P, Number},
    {u"RecEmpty", 14 + P, Bool},
    {u"RecLetterQuality", 15 + P, Bool},
    {u"RecLineChars", 16 + P, Number},
    {u"RecLineHeight", 17 + P, Number},
    {u"RecLineSpacing", 18 + P, Number},
    {u"RecLinesToPaperCut", 19 + P, Number},
    {u"RecLineWidth", 20 + P, Number},
    {u"RecNearEnd", 21 + P, Bool},
    {u"RecSidewaysMaxChars", 22 + P, Number},
    {u"RecSidewaysMaxLines", 23 + P, Number},
    {u"SlpEmpty", 24 + P, Bool},
    {u"SlpLetterQuality", 25 + P, Bool},
    {u"SlpLineChars", 26 + P, Number},
    {u"SlpLineHeight", 27 + P, Number},
    {u"SlpLinesNearEndToEnd", 28 + P, Number},
    {u"SlpLineSpacing", 29 + P, Number},
    {u"SlpLineWidth", 30 + P, Number},
    {u"SlpMaxLines", 31 + P, Number},
    {u"SlpNearEnd", 32 + P, Bool},
    {u"SlpSidewaysMaxChars", 33 + P, Number},
    {u"SlpSidewaysMaxLines", 34 + P, Number},
    {u"ErrorLevel", 35 + P, Number},
    {u"RotateSpecial", 36 + P, Number},
    {u"CartridgeNotify", 37 + P, Number},
    {u"JrnCartridgeState", 38 + P, Number},
    {u"JrnCurrentCartridge", 39 + P, Number},
    {u"RecCartridgeState", 40 + P, Number},
    {u"RecCurrentCartridge", 41 + P, Number},
    {u"SlpPrintSide", 42 + P, Number},
    {u"SlpCartridgeState", 43 + P, Number},
    {u"SlpCurrentCartridge", 44 + P, Number},
    {u"MapCharacterSet", 45 + P, Bool},
    {u"PageModeDescriptor", 46 + P, Number},
    {u"PageModeHorizontalPosition", 47 + P, Number},
    {u"PageModePrintDirection", 48 + P, Number},
    {u"PageModeStation", 49 + P, Number},
    {u"PageModeVerticalPosition", 50 + P, Number},
    {u"CapConcurrentJrnRec", 501 + P, Bool},
    {u"CapConcurrentJrnSlp", 502 + P, Bool},
    {u"CapConcurrentRecSlp", 503 + P, Bool},
    {u"CapCoverSensor", 504 + P, Bool},
    {u"CapJrn2Color", 505 + P, Bool},
    {u"CapJrnBold", 506 + P, Bool},
    {u"CapJrnDhigh", 507 + P, Bool},
    {u"CapJrnDwide", 508 + P, Bool},
    {u"CapJrnDwideDhigh", 509 + P, Bool},
    {u"CapJrnEmptySensor", 510 + P, Bool},
    {u"CapJrnItalic", 511 + P, Bool},
    {u"CapJrnNearEndSensor", 512 + P, Bool},
    {u"CapJrnPresent", 513 + P, Bool},
    {u"CapJrnUnderline", 514 + P, Bool},
    {u"CapRec2Color", 515 + P, Bool},
    {u"CapRecBarCode", 516 + P, Bool},
    {u"CapRecBitmap", 517 + P, Bool},
    {u"CapRecBold", 518 + P, Bool},
    {u"CapRecDhigh", 519 + P, Bool},
    {u"CapRecDwide", 520 + P, Bool},
    {u"CapRecDwideDhigh", 521 + P, Bool},
    {u"CapRecEmptySensor", 522 + P, Bool},
    {u"CapRecItalic", 523 + P, Bool},
    {u"CapRecLeft90", 524 + P, Bool},
    {u"CapRecNearEndSensor", 525 + P, Bool},
    {u"CapRecPapercut", 526 + P, Bool},
    {u"CapRecPresent", 527 + P, Bool},
    {u"CapRecRight90", 528 + P, Bool},
    {u"CapRecRotate180", 529 + P, Bool},
    {u"CapRecStamp", 530 + P, Bool},
    {u"CapRecUnderline", 531 + P, Bool},
    {u"CapSlp2Color", 532 + P, Bool},
    {u"CapSlpBarCode", 533 + P, Bool},
    {u"CapSlpBitmap", 534 + P, Bool},
    {u"CapSlpBold", 535 + P, Bool},
    {u"CapSlpDhigh", 536 + P, Bool},
    {u"CapSlpDwide", 537 + P, Bool},
    {u"CapSlpDwideDhigh", 538 + P, Bool},
    {u"CapSlpEmptySensor", 539 + P, Bool},
    {u"CapSlpFullslip", 540 + P, Bool},
    {u"CapSlpItalic", 541 + P, Bool},
    {u"CapSlpLeft90", 542 + P, Bool},
    {u"CapSlpNearEndSensor", 543 + P, Bool},
    {u"CapSlpPresent", 544 + P, Bool},
    {u"CapSlpRight90", 545 + P, Bool},
    {u"CapSlpRotate180", 546 + P, Bool},
    {u"CapSlpUnderline", 547 + P, Bool},
    {u"CapCharacterSet", 548 + P, Number},
    {u"CapTransaction", 549 + P, Bool},
    {u"CapJrnCartridgeSensor", 550 + P, Number},
    {u"CapJrnColor", 551 + P, Number},
    {u"CapRecCartridgeSensor", 552 + P, Number},
    {u"CapRecColor", 553 + P, Number},
    {u"CapRecMarkFeed", 554 + P, Number},
    {u"CapSlpBothSidesPrint", 555 + P, Bool},
    {u"CapSlpCartridgeSensor", 556 + P, Number},
    {u"CapSlpColor", 557 + P, Number},
    {u"CapMapCharacterSet", 558 + P, Bool},
    {u"CapConcurrentPageMode", 559 + P, Bool},
    {u"CapRecPageMode", 560 + P, Bool},
    {u"CapSlpPageMode", 561 + P, Bool},
    {u"CapRecRuledLine", 562 + P, Number},
    {u"CapSlpRuledLine", 563 + P, Number},
    {u"CharacterSetList", 1 + P + S, String},
    {u"JrnLineCharsList", 2 + P + S, String},
    {u"RecLineCharsList", 3 + P + S, String},
    {u"SlpLineCharsList", 4 + P + S, String},
    {u"ErrorString", 5 + P + S, String, DISPID_PtrErrorString},
    {u"FontTypefaceList", 6 + P + S, String},
    {u"RecBarCodeRotationList", 7 + P + S, String},
    {u"SlpBarCodeRotationList", 8 + P + S, String},
    {u"RecBitmapRotationList", 9 + P + S, String},
    {u"SlpBitmapRotationList", 10 + P + S, String},
    {u"PageModeArea", 11 + P + S, String},
    {u"PageModePrintArea", 12 + P + S, String},
};

const MethodRow kPtrMethods[] = {
    {u"BeginInsertion"}, {u"BeginRemoval"},   {u"CutPaper"},       {u"EndInsertion"},
    {u"EndRemoval"},     {u"PrintBarCode"},   {u"PrintBitmap"},    {u"PrintImmediate"},
    {u"PrintNormal"},    {u"PrintTwoNormal"}, {u"RotatePrint"},    {u"SetBitmap"},
    {u"SetLogo"},        {u"TransactionPrint"}, {u"ValidateData"}, {u"ChangePrintSide"},
    {u"MarkFeed"},       {u"ClearPrintArea"}, {u"PageModePrint"},  {u"PrintMemoryBitmap"},
    {u"DrawRuledLine"},
};

constexpr LONG C = PIDX_CASH;
const PropRow kCashProps[] = {
    {u"DrawerOpened", 1 + C, Bool},
    {u"CapStatus", 501 + C, Bool},
    {u"CapStatusMultiDrawerDetect", 502 + C, Bool},
};
const MethodRow kCashMethods[] = {{u"OpenDrawer"}, {u"WaitForDrawerClose"}};

constexpr LONG D = PIDX_DISP;
const PropRow kDispProps[] = {
    {u"CharacterSet", 1 + D, Number},
    {u"Columns", 2 + D, Number},
    {u"CurrentWindow", 3 + D, Number},
    {u"CursorColumn", 4 + D, Number},
    {u"CursorRow", 5 + D, Number},
    {u"CursorUpdate", 6 + D, Bool},
    {u"DeviceBrightness", 7 + D, Number},
    {u"DeviceColumns", 8 + D, Number},
    {u"DeviceDescriptors", 9 + D, Number},
    {u"DeviceRows", 10 + D, Number},
    {u"DeviceWindows", 11 + D, Number},
    {u"InterCharacterWait", 12 + D, Number},
    {u"MarqueeRepeatWait", 13 + D, Number},
    {u"MarqueeType", 14 + D, Number},
    {u"MarqueeUnitWait", 15 + D, Number},
    {u"Rows", 16 + D, Number},
    {u"MarqueeFormat", 17 + D, Number},
    {u"BlinkRate", 18 + D, Number},
    {u"CursorType", 19 + D, Number},
    {u"GlyphHeight", 20 + D, Number},
    {u"GlyphWidth", 21 + D, Number},
    {u"MapCharacterSet", 22 + D, Bool},
    {u"MaximumX", 23 + D, Number},
    {u"MaximumY", 24 + D, Number},
    {u"ScreenMode", 25 + D, Number},
    {u"CapBlink", 501 + D, Number},
    {u"CapBrightness", 502 + D, Bool},
    {u"CapCharacterSet", 503 + D, Number},
    {u"CapDescriptors", 504 + D, Bool},
    {u"CapHMarquee", 505 + D, Bool},
    {u"CapICharWait", 506 + D, Bool},
    {u"CapVMarquee", 507 + D, Bool},
    {u"CapBlinkRate", 508 + D, Bool},
    {u"CapCursorType", 509 + D, Number},
    {u"CapCustomGlyph", 510 + D, Bool},
    {u"CapReadBack", 511 + D, Number},
    {u"CapReverse", 512 + D, Number},
    {u"CapBitmap", 513 + D, Bool},
    {u"CapMapCharacterSet", 514 + D, Bool},
    {u"CapScreenMode", 515 + D, Bool},
    {u"CharacterSetList", 1 + D + S, String},
    {u"CustomGlyphList", 2 + D + S, String},
    {u"ScreenModeList", 3 + D + S, String},
};
const MethodRow kDispMethods[] = {
    {u"ClearDescriptors"}, {u"ClearText"},     {u"CreateWindow"},  {u"DestroyWindow"},
    {u"DisplayText"},      {u"DisplayTextAt"}, {u"RefreshWindow"}, {u"ScrollText"},
    {u"SetDescriptor"},    {u"DefineGlyph"},   {u"ReadCharacterAtCursor"},
    {u"DisplayBitmap"},    {u"SetBitmap"},
};

constexpr LONG M = PIDX_MSR;
const PropRow kMsrProps[] = {
    {u"DecodeData", 1 + M, Bool},
    {u"ErrorReportingType", 2 + M, Number},
    {u"ParseDecodeData", 3 + M, Bool},
    {u"TracksToRead", 4 + M, Number},
    {u"TransmitSentinels", 5 + M, Bool},
    {u"EncodingMaxLength", 6 + M, Number},
    {u"TracksToWrite", 7 + M, Number},
    {u"CapISO", 501 + M, Bool},
    {u"CapJISOne", 502 + M, Bool},
    {u"CapJISTwo", 503 + M, Bool},
    {u"CapTransmitSentinels", 504 + M, Bool},
    {u"CapWritableTracks", 505 + M, Number},
    {u"AccountNumber", 1 + M + S, String},
    {u"ExpirationDate", 2 + M + S, String},
    {u"FirstName", 3 + M + S, String},
    {u"MiddleInitial", 4 + M + S, String},
    {u"ServiceCode", 5 + M + S, String},
    {u"Suffix", 6 + M + S, String},
    {u"Surname", 7 + M + S, String},
    {u"Title", 8 + M + S, String},
    {u"Track1Data", 9 + M + S, String},
    {u"Track1DiscretionaryData", 10 + M + S, String},
    {u"Track2Data", 11 + M + S, String},
    {u"Track2DiscretionaryData", 12 + M + S, String},
    {u"Track3Data", 13 + M + S, String},
    {u"Track4Data", 14 + M + S, String},
};
const MethodRow kMsrMethods[] = {{u"WriteTracks"}};

// Class-specific members without a fixed identifier are numbered from here, in table order.
constexpr DISPID kFirstClassPropertyId = 201;
constexpr DISPID kFirstClassMethodId = 601;

struct ClassTables {
  std::vector<PropertyInfo> props;
  std::vector<MethodInfo> methods;
};

ClassTables Build(std::span<const PropRow> classProps, std::span<const MethodRow> classMethods) {
  ClassTables t;
  for (const PropRow& r : kCommonProps) t.props.push_back({r.name, r.index, r.type, r.dispId});
  DISPID next = kFirstClassPropertyId;
  for (const PropRow& r : classProps) t.props.push_back({r.name, r.index, r.type, r.dispId ? r.dispId : next++});
  for (const MethodRow& r : kCommonMethods) t.methods.push_back({r.name, r.dispId});
  next = kFirstClassMethodId;
  for (const MethodRow& r : classMethods) t.methods.push_back({r.name, r.dispId ? r.dispId : next++});
  return t;
}

const ClassTables& Tables(DeviceClass c) {
  static const ClassTables ptr = Build(kPtrProps, kPtrMethods);
  static const ClassTables cash = Build(kCashProps, kCashMethods);
  static const ClassTables disp = Build(kDispProps, kDispMethods);
  static const ClassTables msr = Build(kMsrProps, kMsrMethods);
  switch (c) {
    case DeviceClass::POSPrinter: return ptr;
    case DeviceClass::CashDrawer: return cash;
    case DeviceClass::LineDisplay: return disp;
    case DeviceClass::MSR: return msr;
  }
  return ptr;
}

// Published class identifiers of the four control objects.
constexpr CLSID kClsidCashDrawer = MakeGuid(0xCCB90042, 0xB81E, 0x11D2, 0xAB, 0x74, 0x00, 0x40, 0x05, 0x4C, 0x37, 0x19);
constexpr CLSID kClsidPOSPrinter = MakeGuid(0xCCB90152, 0xB81E, 0x11D2, 0xAB, 0x74, 0x00, 0x40, 0x05, 0x4C, 0x37, 0x19);
constexpr CLSID kClsidLineDisplay = MakeGuid(0xCCB90102, 0xB81E, 0x11D2, 0xAB, 0x74, 0x00, 0x40, 0x05, 0x4C, 0x37, 0x19);
constexpr CLSID kClsidMSR = MakeGuid(0xCCB90122, 0xB81E, 0x11D2, 0xAB, 0x74, 0x00, 0x40, 0x05, 0x4C, 0x37, 0x19);

}  // namespace

std::u16string_view DeviceClassName(DeviceClass c) {
  switch (c) {
    case DeviceClass::POSPrinter: return u"POSPrinter";
    case DeviceClass::CashDrawer: return u"CashDrawer";
    case DeviceClass::LineDisplay: return u"LineDisplay";
    case DeviceClass::MSR: return u"MSR";
  }
  return u"";
}

bool ParseDeviceClass(std::u16string_view name, DeviceClass* out) {
  for (DeviceClass c : {DeviceClass::POSPrinter, DeviceClass::CashDrawer, DeviceClass::LineDisplay, DeviceClass::MSR}) {
    if (krv::DispNameEquals(name, DeviceClassName(c))) {
      if (out) *out = c;
      return true;
    }
  }
  return false;
}

const CLSID& ControlClassId(DeviceClass c) {
  switch (c) {
    case DeviceClass::POSPrinter: return kClsidPOSPrinter;
    case DeviceClass::CashDrawer: return kClsidCashDrawer;
    case DeviceClass::LineDisplay: return kClsidLineDisplay;
    case DeviceClass::MSR: return kClsidMSR;
  }
  return kClsidPOSPrinter;
}

std::span<const PropertyInfo> ClassProperties(DeviceClass c) { return Tables(c).props; }

const PropertyInfo* FindProperty(DeviceClass c, std::u16string_view name) {
  for (const PropertyInfo& p : Tables(c).props)
    if (krv::DispNameEquals(p.name, name)) return &p;
  return nullptr;
}

const PropertyInfo* FindPropertyByIndex(DeviceClass c, LONG index) {
  if (index == 0) return nullptr;
  for (const PropertyInfo& p : Tables(c).props)
    if (p.index == index) return &p;
  return nullptr;
}

const PropertyInfo* FindPropertyByDispId(DeviceClass c, DISPID id) {
  for (const PropertyInfo& p : Tables(c).props)
    if (p.dispId == id) return &p;
  return nullptr;
}

std::span<const MethodInfo> ClassMethods(DeviceClass c) { return Tables(c).methods; }

const MethodInfo* FindMethod(DeviceClass c, std::u16string_view name) {
  for (const MethodInfo& m : Tables(c).methods)
    if (krv::DispNameEquals(m.name, name)) return &m;
  return nullptr;
}

const MethodInfo* FindMethodByDispId(DeviceClass c, DISPID id) {
  for (const MethodInfo& m : Tables(c).methods)
    if (m.dispId == id) return &m;
  return nullptr;
}

std::string_view ResultCodeName(LONG rc) {
  switch (rc) {
    case OPOS_SUCCESS: return "Success";
    case OPOS_E_CLOSED: return "Closed";
    case OPOS_E_CLAIMED: return "Claimed";
    case OPOS_E_NOTCLAIMED: return "NotClaimed";
    case OPOS_E_NOSERVICE: return "NoService";
    case OPOS_E_DISABLED: return "Disabled";
    case OPOS_E_ILLEGAL: return "Illegal";
    case OPOS_E_NOHARDWARE: return "NoHardware";
    case OPOS_E_OFFLINE: return "Offline";
    case OPOS_E_NOEXIST: return "NoExist";
    case OPOS_E_EXISTS: return "Exists";
    case OPOS_E_FAILURE: return "Failure";
    case OPOS_E_TIMEOUT: return "Timeout";
    case OPOS_E_BUSY: return "Busy";
    case OPOS_E_EXTENDED: return "Extended";
  }
  return "Unknown";
}

}  // namespace krv::opos
