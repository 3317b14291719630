// OposProperties.h — what a control object knows of its device class without asking the
// service object: every OPOS property name with its property index and type, the OPOS method
// names, the result and open-result codes, and the fixed identifiers (class identifier,
// dispatch identifiers) by which other programs address the control objects.
//
// Property indexes have the values of the OPOS standard: PIDX_* (common), PIDXPtr_*,
// PIDXCash_*, PIDXDisp_*, PIDXMsr_* = class offset + number, with 1000000 added for string
// properties. A few properties belong to the control object itself (ControlObjectDescription,
// ControlObjectVersion, OpenResult): they have no index and are never forwarded.
//
// Threading: the tables are immutable constants; every function here is safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/ComBase.h"

namespace krv::opos {

// ---- Result codes ----
constexpr LONG OPOS_SUCCESS = 0;
constexpr LONG OPOS_E_CLOSED = 101;
constexpr LONG OPOS_E_CLAIMED = 102;
constexpr LONG OPOS_E_NOTCLAIMED = 103;
constexpr LONG OPOS_E_NOSERVICE = 104;
constexpr LONG OPOS_E_DISABLED = 105;
constexpr LONG OPOS_E_ILLEGAL = 106;
constexpr LONG OPOS_E_NOHARDWARE = 107;
constexpr LONG OPOS_E_OFFLINE = 108;
constexpr LONG OPOS_E_NOEXIST = 109;
constexpr LONG OPOS_E_EXISTS = 110;
constexpr LONG OPOS_E_FAILURE = 111;
constexpr LONG OPOS_E_TIMEOUT = 112;
constexpr LONG OPOS_E_BUSY = 113;
constexpr LONG OPOS_E_EXTENDED = 114;

// ---- OpenResult values set by Open ----
constexpr LONG OPOS_OR_ALREADYOPEN = 301;  // Open on an open control object
constexpr LONG OPOS_OR_REGBADNAME = 302;   // no registry key for the logical device name
constexpr LONG OPOS_OR_REGPROGID = 303;    // the key names no programmatic identifier
constexpr LONG OPOS_OR_CREATE = 304;       // the service object could not be created
constexpr LONG OPOS_OR_BADIF = 305;        // it lacks a required entry point
constexpr LONG OPOS_OR_FAILEDOPEN = 306;   // its OpenService failed
constexpr LONG OPOS_OR_BADVERSION = 307;   // its major version is not 1

// ---- States, error responses, health-check levels ----
constexpr LONG OPOS_S_CLOSED = 1;
constexpr LONG OPOS_S_IDLE = 2;
constexpr LONG OPOS_S_BUSY = 3;
constexpr LONG OPOS_S_ERROR = 4;
constexpr LONG OPOS_ER_RETRY = 11;
constexpr LONG OPOS_ER_CLEAR = 12;
constexpr LONG OPOS_ER_CONTINUEINPUT = 13;
constexpr LONG OPOS_CH_INTERNAL = 1;
constexpr LONG OPOS_CH_EXTERNAL = 2;
constexpr LONG OPOS_CH_INTERACTIVE = 3;

// ---- Common property indexes ----
constexpr LONG PIDX_NUMBER = 0;
constexpr LONG PIDX_STRING = 1000000;
constexpr LONG PIDX_Claimed = 1;
constexpr LONG PIDX_DataEventEnabled = 2;
constexpr LONG PIDX_DeviceEnabled = 3;
constexpr LONG PIDX_FreezeEvents = 4;
constexpr LONG PIDX_OutputID = 5;
constexpr LONG PIDX_ResultCode = 6;
constexpr LONG PIDX_ResultCodeExtended = 7;
constexpr LONG PIDX_ServiceObjectVersion = 8;
constexpr LONG PIDX_State = 9;
constexpr LONG PIDX_AutoDisable = 10;
constexpr LONG PIDX_BinaryConversion = 11;
constexpr LONG PIDX_DataCount = 12;
constexpr LONG PIDX_PowerNotify = 13;
constexpr LONG PIDX_PowerState = 14;
constexpr LONG PIDX_CapPowerReporting = 501;
constexpr LONG PIDX_CapStatisticsReporting = 502;
constexpr LONG PIDX_CapUpdateStatistics = 503;
constexpr LONG PIDX_CapCompareFirmwareVersion = 504;
constexpr LONG PIDX_CapUpdateFirmware = 505;
constexpr LONG PIDX_CheckHealthText = 1 + PIDX_STRING;
constexpr LONG PIDX_DeviceDescription = 2 + PIDX_STRING;
constexpr LONG PIDX_DeviceName = 3 + PIDX_STRING;
constexpr LONG PIDX_ServiceObjectDescription = 4 + PIDX_STRING;

// Class offsets.
constexpr LONG PIDX_CASH = 1000;
constexpr LONG PIDX_DISP = 5000;
constexpr LONG PIDX_MSR = 7000;
constexpr LONG PIDX_PTR = 8000;

// The POSPrinter indexes applications use most (the full set is in the table).
constexpr LONG PIDXPtr_AsyncMode = 1 + PIDX_PTR;
constexpr LONG PIDXPtr_CharacterSet = 2 + PIDX_PTR;
constexpr LONG PIDXPtr_CoverOpen = 3 + PIDX_PTR;
constexpr LONG PIDXPtr_ErrorStation = 4 + PIDX_PTR;
constexpr LONG PIDXPtr_FlagWhenIdle = 5 + PIDX_PTR;
constexpr LONG PIDXPtr_MapMode = 13 + PIDX_PTR;
constexpr LONG PIDXPtr_RecEmpty = 14 + PIDX_PTR;
constexpr LONG PIDXPtr_RecLetterQuality = 15 + PIDX_PTR;
constexpr LONG PIDXPtr_RecLineChars = 16 + PIDX_PTR;
constexpr LONG PIDXPtr_RecNearEnd = 21 + PIDX_PTR;
constexpr LONG PIDXPtr_ErrorLevel = 35 + PIDX_PTR;
constexpr LONG PIDXPtr_CapRecPresent = 527 + PIDX_PTR;
constexpr LONG PIDXPtr_CapCharacterSet = 548 + PIDX_PTR;
constexpr LONG PIDXPtr_CharacterSetList = 1 + PIDX_PTR + PIDX_STRING;
constexpr LONG PIDXPtr_ErrorString = 5 + PIDX_PTR + PIDX_STRING;
constexpr LONG PIDXCash_DrawerOpened = 1 + PIDX_CASH;
constexpr LONG PIDXCash_CapStatus = 501 + PIDX_CASH;
constexpr LONG PIDXDisp_Columns = 2 + PIDX_DISP;
constexpr LONG PIDXDisp_Rows = 16 + PIDX_DISP;
constexpr LONG PIDXDisp_DeviceBrightness = 7 + PIDX_DISP;
constexpr LONG PIDXMsr_DecodeData = 1 + PIDX_MSR;
constexpr LONG PIDXMsr_TracksToRead = 4 + PIDX_MSR;
constexpr LONG PIDXMsr_Track1Data = 9 + PIDX_MSR + PIDX_STRING;

// ---- Device classes ----
enum class DeviceClass { POSPrinter, CashDrawer, LineDisplay, MSR };

// The class name as it appears in the registry and in OpenService ("POSPrinter", ...).
std::u16string_view DeviceClassName(DeviceClass c);
// Case-insensitive; false for anything else.
bool ParseDeviceClass(std::u16string_view name, DeviceClass* out);

// The control object's class identifier (the one a host embeds it by).
const CLSID& ControlClassId(DeviceClass c);

// ---- Properties ----
enum class PropType : uint8_t { Number, Bool, String };

struct PropertyInfo {
  std::u16string_view name;  // OPOS spelling
  LONG index;                // property index; 0 for the control object's own properties
  PropType type;
  DISPID dispId;             // the control object's dispatch identifier
};

// Every property of the class (common ones first), in a stable order.
std::span<const PropertyInfo> ClassProperties(DeviceClass c);
// Case-insensitive lookup by name; null when the class has no such property.
const PropertyInfo* FindProperty(DeviceClass c, std::u16string_view name);
// Lookup by index (a number index or a string index); null when unknown.
const PropertyInfo* FindPropertyByIndex(DeviceClass c, LONG index);
const PropertyInfo* FindPropertyByDispId(DeviceClass c, DISPID id);

// ---- Methods ----
struct MethodInfo {
  std::u16string_view name;  // OPOS spelling
  DISPID dispId;             // the control object's dispatch identifier
};
// The OPOS methods of the class (common ones first).
std::span<const MethodInfo> ClassMethods(DeviceClass c);
const MethodInfo* FindMethod(DeviceClass c, std::u16string_view name);
const MethodInfo* FindMethodByDispId(DeviceClass c, DISPID id);

// Fixed dispatch identifiers that hosts use without looking names up.
constexpr DISPID DISPID_DeviceEnabled = 17;
constexpr DISPID DISPID_PowerNotify = 20;
constexpr DISPID DISPID_CheckHealth = 31;
constexpr DISPID DISPID_ClaimDevice = 32;
constexpr DISPID DISPID_Close = 35;
constexpr DISPID DISPID_Open = 37;
constexpr DISPID DISPID_ReleaseDevice = 38;
constexpr DISPID DISPID_PtrErrorString = 105;
constexpr DISPID DISPID_PtrFlagWhenIdle = 106;

// "Success", "Closed", ... for messages; "Unknown" for other values.
std::string_view ResultCodeName(LONG rc);

// Control object version: 1.14, build 0.
constexpr LONG kControlObjectVersion = 1014000;

}  // namespace krv::opos
