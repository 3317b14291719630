// OposConst.h — the OPOS numbers the POSPrinter and CashDrawer service objects answer with:
// result codes, extended result codes, states, power values and property indexes.
#pragma once

#include <cstdint>

namespace opos {

// Result codes.
constexpr int32_t OPOS_SUCCESS = 0;
constexpr int32_t OPOS_E_CLOSED = 101;
constexpr int32_t OPOS_E_CLAIMED = 102;
constexpr int32_t OPOS_E_NOTCLAIMED = 103;
constexpr int32_t OPOS_E_NOSERVICE = 104;
constexpr int32_t OPOS_E_DISABLED = 105;
constexpr int32_t OPOS_E_ILLEGAL = 106;
constexpr int32_t OPOS_E_NOHARDWARE = 107;
constexpr int32_t OPOS_E_OFFLINE = 108;
constexpr int32_t OPOS_E_NOEXIST = 109;
constexpr int32_t OPOS_E_EXISTS = 110;
constexpr int32_t OPOS_E_FAILURE = 111;
constexpr int32_t OPOS_E_TIMEOUT = 112;
constexpr int32_t OPOS_E_BUSY = 113;
constexpr int32_t OPOS_E_EXTENDED = 114;

// Extended result codes of the printer.
constexpr int32_t OPOS_EPTR_COVER_OPEN = 201;
constexpr int32_t OPOS_EPTR_REC_EMPTY = 203;
constexpr int32_t OPOS_EPTR_REC_CARTRIDGE_REMOVED = 211;
constexpr int32_t OPOS_EPTR_REC_CARTRIDGE_EMPTY = 212;
constexpr int32_t OPOS_EPTR_REC_HEAD_CLEANING = 213;
// The system's own failure codes (with OPOS_E_FAILURE).
constexpr int32_t KRV_EPTR_UNRECOVERABLE = 401;
constexpr int32_t KRV_EPTR_CUTTER = 402;
constexpr int32_t KRV_EPTR_MECHANICAL = 403;

// Device states.
constexpr int32_t OPOS_S_CLOSED = 1;
constexpr int32_t OPOS_S_IDLE = 2;
constexpr int32_t OPOS_S_BUSY = 3;
constexpr int32_t OPOS_S_ERROR = 4;

// Power.
constexpr int32_t OPOS_PR_NONE = 0;
constexpr int32_t OPOS_PR_STANDARD = 1;
constexpr int32_t OPOS_PN_DISABLED = 0;
constexpr int32_t OPOS_PN_ENABLED = 1;
constexpr int32_t OPOS_PS_UNKNOWN = 2000;
constexpr int32_t OPOS_PS_ONLINE = 2001;
constexpr int32_t OPOS_PS_OFF = 2002;
constexpr int32_t OPOS_PS_OFFLINE = 2003;
constexpr int32_t OPOS_PS_OFF_OFFLINE = 2004;

constexpr int32_t PTR_CART_UNKNOWN = 0x10000000;

// Error responses of the Error event.
constexpr int32_t OPOS_ER_RETRY = 11;
constexpr int32_t OPOS_ER_CLEAR = 12;
constexpr int32_t OPOS_ER_CONTINUEINPUT = 13;

// Common property indexes.
constexpr int32_t PIDX_Claimed = 1;
constexpr int32_t PIDX_DeviceEnabled = 3;
constexpr int32_t PIDX_FreezeEvents = 4;
constexpr int32_t PIDX_OutputID = 5;
constexpr int32_t PIDX_ResultCode = 6;
constexpr int32_t PIDX_ResultCodeExtended = 7;
constexpr int32_t PIDX_ServiceObjectVersion = 8;
constexpr int32_t PIDX_State = 9;
constexpr int32_t PIDX_BinaryConversion = 11;
constexpr int32_t PIDX_PowerNotify = 13;
constexpr int32_t PIDX_PowerState = 14;
constexpr int32_t PIDX_CapPowerReporting = 501;
constexpr int32_t PIDX_CapStatisticsReporting = 502;
constexpr int32_t PIDX_CapUpdateStatistics = 503;
constexpr int32_t PIDX_CapCompareFirmwareVersion = 504;
constexpr int32_t PIDX_CapUpdateFirmware = 505;
constexpr int32_t PIDX_CheckHealthText = 1000001;
constexpr int32_t PIDX_DeviceDescription = 1000002;
constexpr int32_t PIDX_DeviceName = 1000003;
constexpr int32_t PIDX_ServiceObjectDescription = 1000004;

// POSPrinter property indexes.
constexpr int32_t PIDXPtr_AsyncMode = 8001;
constexpr int32_t PIDXPtr_CharacterSet = 8002;
constexpr int32_t PIDXPtr_CoverOpen = 8003;
constexpr int32_t PIDXPtr_ErrorStation = 8004;
constexpr int32_t PIDXPtr_FlagWhenIdle = 8005;
constexpr int32_t PIDXPtr_MapMode = 8013;
constexpr int32_t PIDXPtr_RecEmpty = 8014;
constexpr int32_t PIDXPtr_RecLetterQuality = 8015;
constexpr int32_t PIDXPtr_RecLineChars = 8016;
constexpr int32_t PIDXPtr_RecLineHeight = 8017;
constexpr int32_t PIDXPtr_RecLineSpacing = 8018;
constexpr int32_t PIDXPtr_RecLinesToPaperCut = 8019;
constexpr int32_t PIDXPtr_RecLineWidth = 8020;
constexpr int32_t PIDXPtr_RecNearEnd = 8021;
constexpr int32_t PIDXPtr_RecSidewaysMaxChars = 8022;
constexpr int32_t PIDXPtr_RecSidewaysMaxLines = 8023;
constexpr int32_t PIDXPtr_ErrorLevel = 8035;
constexpr int32_t PIDXPtr_RotateSpecial = 8036;
constexpr int32_t PIDXPtr_CartridgeNotify = 8037;
constexpr int32_t PIDXPtr_RecCartridgeState = 8040;
constexpr int32_t PIDXPtr_RecCurrentCartridge = 8041;
constexpr int32_t PIDXPtr_MapCharacterSet = 8045;
constexpr int32_t PIDXPtr_PageModeDescriptor = 8046;
constexpr int32_t PIDXPtr_PageModeHorizontalPosition = 8047;
constexpr int32_t PIDXPtr_PageModePrintDirection = 8048;
constexpr int32_t PIDXPtr_PageModeStation = 8049;
constexpr int32_t PIDXPtr_PageModeVerticalPosition = 8050;
constexpr int32_t PIDXPtr_CapConcurrentJrnRec = 8501;
constexpr int32_t PIDXPtr_CapConcurrentJrnSlp = 8502;
constexpr int32_t PIDXPtr_CapConcurrentRecSlp = 8503;
constexpr int32_t PIDXPtr_CapCoverSensor = 8504;
constexpr int32_t PIDXPtr_CapRec2Color = 8515;
constexpr int32_t PIDXPtr_CapRecBarCode = 8516;
constexpr int32_t PIDXPtr_CapRecBitmap = 8517;
constexpr int32_t PIDXPtr_CapRecBold = 8518;
constexpr int32_t PIDXPtr_CapRecDhigh = 8519;
constexpr int32_t PIDXPtr_CapRecDwide = 8520;
constexpr int32_t PIDXPtr_CapRecDwideDhigh = 8521;
constexpr int32_t PIDXPtr_CapRecEmptySensor = 8522;
constexpr int32_t PIDXPtr_CapRecItalic = 8523;
constexpr int32_t PIDXPtr_CapRecLeft90 = 8524;
constexpr int32_t PIDXPtr_CapRecNearEndSensor = 8525;
constexpr int32_t PIDXPtr_CapRecPapercut = 8526;
constexpr int32_t PIDXPtr_CapRecPresent = 8527;
constexpr int32_t PIDXPtr_CapRecRight90 = 8528;
constexpr int32_t PIDXPtr_CapRecRotate180 = 8529;
constexpr int32_t PIDXPtr_CapRecStamp = 8530;
constexpr int32_t PIDXPtr_CapRecUnderline = 8531;
constexpr int32_t PIDXPtr_CapCharacterSet = 8548;
constexpr int32_t PIDXPtr_CapTransaction = 8549;
constexpr int32_t PIDXPtr_CapRecCartridgeSensor = 8552;
constexpr int32_t PIDXPtr_CapRecColor = 8553;
constexpr int32_t PIDXPtr_CapRecMarkFeed = 8554;
constexpr int32_t PIDXPtr_CapMapCharacterSet = 8558;
constexpr int32_t PIDXPtr_CapConcurrentPageMode = 8559;
constexpr int32_t PIDXPtr_CapRecPageMode = 8560;
constexpr int32_t PIDXPtr_CapSlpPageMode = 8561;
constexpr int32_t PIDXPtr_CapRecRuledLine = 8562;
constexpr int32_t PIDXPtr_CapSlpRuledLine = 8563;

constexpr int32_t PIDXPtr_CharacterSetList = 1008001;
constexpr int32_t PIDXPtr_JrnLineCharsList = 1008002;
constexpr int32_t PIDXPtr_RecLineCharsList = 1008003;
constexpr int32_t PIDXPtr_SlpLineCharsList = 1008004;
constexpr int32_t PIDXPtr_ErrorString = 1008005;
constexpr int32_t PIDXPtr_FontTypefaceList = 1008006;
constexpr int32_t PIDXPtr_RecBarCodeRotationList = 1008007;
constexpr int32_t PIDXPtr_SlpBarCodeRotationList = 1008008;
constexpr int32_t PIDXPtr_RecBitmapRotationList = 1008009;
constexpr int32_t PIDXPtr_SlpBitmapRotationList = 1008010;
constexpr int32_t PIDXPtr_PageModeArea = 1008011;
constexpr int32_t PIDXPtr_PageModePrintArea = 1008012;

// Owner bits of a shared connection; a class's bit is also its device id on the port.
constexpr uint8_t OWNER_POSPRINTER = 1;
constexpr uint8_t OWNER_CASHDRAWER = 2;
constexpr uint8_t OWNER_LINEDISPLAY = 4;
constexpr uint8_t OWNER_MSR = 8;
constexpr uint8_t OWNER_SMARTCARDRW = 16;
constexpr uint8_t OWNER_LABELPRINTER = 32;

}  // namespace opos
