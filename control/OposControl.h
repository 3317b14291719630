// OposControl.h — the control objects: what an application holds to drive a logical device.
//
// One control object per device class (CPosPrinterControl, CCashDrawerControl,
// CLineDisplayControl, CMsrControl) over the shared base COposControl. Open(name) finds the
// service object through the logical device's registry key
//     HKEY_LOCAL_MACHINE\Software\OLEforRetail\ServiceOPOS\<class>\<name>   @ = ProgID
// creates it by that programmatic identifier and calls its OpenService(class, name, sink),
// where the sink is the control object's own dispatch interface offering SODirectIO, SOError,
// SOOutputComplete, SOStatusUpdate (and SOData). Every other method and property is forwarded
// by name through IDispatch with OLE Automation types; properties go through
// GetPropertyNumber / SetPropertyNumber / GetPropertyString / SetPropertyString with the OPOS
// property index (OposProperties.h). Close calls the service's Close and releases it.
//
// Threading. A control object lives in an apartment (platform/Apartment.h): the one the
// creating thread owns, else the process's default apartment. Every call, from whatever
// thread, runs on that apartment's owner thread and waits for its result; a call made on that
// thread — for example from an event handler — runs directly. The service object fires its
// events into the same apartment, so the handlers of every control object of the apartment run
// on its owner thread, one at a time and in order. With the default apartment an application
// needs no message loop; an application that made its own thread the apartment must pump it
// (Apartment::Pump) for events to arrive.
//
// Re-entrancy. A handler may call any method of its control object, including ClearOutput and
// Close; the service object is kept alive until the outermost handler has returned. A handler
// must not destroy the control object it was called by.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "control/OposProperties.h"
#include "platform/Apartment.h"
#include "platform/Bstr.h"
#include "platform/Dispatch.h"
#include "platform/Variant.h"

namespace krv::opos {

// The application's event handlers. Each runs on the control object's apartment thread.
struct ControlEvents {
  std::function<void(LONG status)> dataEvent;
  std::function<void(LONG eventNumber, LONG& data, std::u16string& text)> directIOEvent;
  // response holds the service's proposed answer on entry; what the handler leaves in it is
  // handed back (OPOS_ER_RETRY, OPOS_ER_CLEAR, OPOS_ER_CONTINUEINPUT).
  std::function<void(LONG resultCode, LONG resultCodeExtended, LONG errorLocus, LONG& response)> errorEvent;
  std::function<void(LONG outputId)> outputCompleteEvent;
  std::function<void(LONG status)> statusUpdateEvent;
};

class CControlEventSink;
class CControlDispatch;

class COposControl {
 public:
  explicit COposControl(DeviceClass deviceClass);
  COposControl(DeviceClass deviceClass, std::shared_ptr<Apartment> apartment);
  virtual ~COposControl();
  COposControl(const COposControl&) = delete;
  COposControl& operator=(const COposControl&) = delete;

  DeviceClass Class() const { return m_class; }
  std::u16string_view ClassName() const { return DeviceClassName(m_class); }
  const CLSID& ClassId() const { return ControlClassId(m_class); }
  const std::shared_ptr<Apartment>& GetApartment() const { return m_apartment; }

  // Replaces the event handlers (any thread; takes effect with the next event).
  void SetEvents(ControlEvents events);

  // ---- methods ----
  LONG Open(std::u16string_view deviceName);
  LONG Close();
  LONG ClaimDevice(LONG timeout);
  LONG ReleaseDevice();
  LONG CheckHealth(LONG level);
  LONG ClearInput();
  LONG ClearOutput();
  LONG DirectIO(LONG command, LONG* data, std::u16string* text);
  LONG ResetStatistics(std::u16string_view statistics);
  LONG RetrieveStatistics(std::u16string* statisticsBuffer);
  LONG UpdateStatistics(std::u16string_view statistics);
  LONG CompareFirmwareVersion(std::u16string_view fileName, LONG* result);
  LONG UpdateFirmware(std::u16string_view fileName);
  bool IsOpen() const;

  // ---- common properties (setters leave their result in ResultCode) ----
  bool GetClaimed() { return GetPropertyNumber(PIDX_Claimed) != 0; }
  bool GetDeviceEnabled() { return GetPropertyNumber(PIDX_DeviceEnabled) != 0; }
  void SetDeviceEnabled(bool v) { SetPropertyNumber(PIDX_DeviceEnabled, v ? 1 : 0); }
  bool GetFreezeEvents() { return GetPropertyNumber(PIDX_FreezeEvents) != 0; }
  void SetFreezeEvents(bool v) { SetPropertyNumber(PIDX_FreezeEvents, v ? 1 : 0); }
  LONG GetResultCode() { return GetPropertyNumber(PIDX_ResultCode); }
  LONG GetResultCodeExtended() { return GetPropertyNumber(PIDX_ResultCodeExtended); }
  LONG GetState() { return GetPropertyNumber(PIDX_State); }
  LONG GetOutputID() { return GetPropertyNumber(PIDX_OutputID); }
  LONG GetPowerNotify() { return GetPropertyNumber(PIDX_PowerNotify); }
  void SetPowerNotify(LONG v) { SetPropertyNumber(PIDX_PowerNotify, v); }
  LONG GetPowerState() { return GetPropertyNumber(PIDX_PowerState); }
  LONG GetCapPowerReporting() { return GetPropertyNumber(PIDX_CapPowerReporting); }
  LONG GetBinaryConversion() { return GetPropertyNumber(PIDX_BinaryConversion); }
  void SetBinaryConversion(LONG v) { SetPropertyNumber(PIDX_BinaryConversion, v); }
  bool GetDataEventEnabled() { return GetPropertyNumber(PIDX_DataEventEnabled) != 0; }
  void SetDataEventEnabled(bool v) { SetPropertyNumber(PIDX_DataEventEnabled, v ? 1 : 0); }
  LONG GetServiceObjectVersion() { return GetPropertyNumber(PIDX_ServiceObjectVersion); }
  std::u16string GetServiceObjectDescription() { return GetPropertyString(PIDX_ServiceObjectDescription); }
  std::u16string GetDeviceDescription() { return GetPropertyString(PIDX_DeviceDescription); }
  std::u16string GetDeviceName() { return GetPropertyString(PIDX_DeviceName); }
  std::u16string GetCheckHealthText() { return GetPropertyString(PIDX_CheckHealthText); }
  // The control object's own properties.
  std::u16string GetControlObjectDescription() const;
  LONG GetControlObjectVersion() const { return kControlObjectVersion; }
  LONG GetOpenResult() const;

  // ---- any property ----
  // By index, as the service object's four property entry points take it. While closed,
  // ResultCode reads OPOS_E_CLOSED (or the failure of the last Open), State OPOS_S_CLOSED and
  // everything else 0 / empty.
  LONG GetPropertyNumber(LONG index);
  void SetPropertyNumber(LONG index, LONG value);
  std::u16string GetPropertyString(LONG index);
  void SetPropertyString(LONG index, std::u16string_view value);
  // By OPOS name (case-insensitive): VT_I4, VT_BOOL or VT_BSTR. DISP_E_UNKNOWNNAME when the class
  // has no such property, DISP_E_TYPEMISMATCH when a value does not convert, E_ACCESSDENIED when
  // writing one of the control object's own properties.
  HRESULT GetProperty(std::u16string_view name, CVariant* value);
  HRESULT SetProperty(std::u16string_view name, const VARIANT& value);

  // ---- any entry point by name ----
  // args in declaration order; CVariant::ByRef arguments receive what the service writes
  // back. *result is the entry point's return value converted to 32 bits. Open and Close run
  // the control object's own methods. HRESULTs: DISP_E_UNKNOWNNAME (no such entry point),
  // DISP_E_BADPARAMCOUNT, DISP_E_TYPEMISMATCH, or what the service's Invoke returned. While
  // closed nothing is called and *result is OPOS_E_CLOSED.
  HRESULT Invoke(std::u16string_view method, std::vector<CVariant>& args, LONG* result);
  // The same with the return value as it came (a number, a string, ...).
  HRESULT Invoke(std::u16string_view method, std::vector<CVariant>& args, CVariant* result);

  // The control object as IDispatch, answering the OPOS names and the fixed dispatch
  // identifiers of OposProperties.h (Open 37, ClaimDevice 32, DeviceEnabled 17, ...).
  // A new reference; calls after the control object is gone fail with E_UNEXPECTED.
  IDispatch* GetIDispatch();

 protected:
  // Calls a method of the service by name and returns its result code (OPOS_E_CLOSED while
  // closed, OPOS_E_NOSERVICE when the service lacks it).
  LONG CallMethod(std::u16string_view method, std::vector<CVariant> args);
  LONG CallString(std::u16string_view method, LONG station, std::u16string_view data);

 private:
  friend class CControlEventSink;
  friend class CControlDispatch;

  // Apartment-thread halves of the public calls.
  LONG DoOpen(std::u16string_view deviceName);
  LONG DoClose();
  HRESULT DoInvoke(std::u16string_view method, std::vector<CVariant>& args, VARIANT* result);
  DISPID ServiceId(std::u16string_view name);
  void ReleaseService();

  // Event delivery from the sink (apartment thread).
  void FireStatusUpdate(LONG status);
  void FireError(LONG rc, LONG rcEx, LONG locus, LONG* response);
  void FireOutputComplete(LONG id);
  void FireDirectIO(LONG number, LONG* data, BSTR* text);
  void FireData(LONG status);
  void EnterEvent();
  void LeaveEvent();

  const DeviceClass m_class;
  const std::shared_ptr<Apartment> m_apartment;

  // Apartment thread only: the service, its dispatch ids, the open state.
  CComPtr<IDispatch> m_service;
  std::vector<std::pair<std::u16string, DISPID>> m_ids;  // folded name → id
  std::u16string m_deviceName;
  bool m_open = false;
  LONG m_openResult = 0;
  LONG m_closedResultCode = OPOS_E_CLOSED;  // what ResultCode reads while closed
  LONG m_closedResultCodeExtended = 0;
  CComPtr<CControlEventSink> m_sink;
  CComPtr<CControlDispatch> m_dispatch;
  int m_eventDepth = 0;                        // handlers on the stack
  std::vector<CComPtr<IDispatch>> m_retired;   // services closed inside a handler

  mutable std::mutex m_eventsMutex;  // guards m_events only; never held while a handler runs
  ControlEvents m_events;
};

class CPosPrinterControl : public COposControl {
 public:
  CPosPrinterControl() : COposControl(DeviceClass::POSPrinter) {}
  explicit CPosPrinterControl(std::shared_ptr<Apartment> a) : COposControl(DeviceClass::POSPrinter, std::move(a)) {}

  LONG PrintNormal(LONG station, std::u16string_view data) { return CallString(u"PrintNormal", station, data); }
  LONG PrintImmediate(LONG station, std::u16string_view data) { return CallString(u"PrintImmediate", station, data); }
  LONG PrintTwoNormal(LONG stations, std::u16string_view data1, std::u16string_view data2);
  LONG ValidateData(LONG station, std::u16string_view data) { return CallString(u"ValidateData", station, data); }
  LONG CutPaper(LONG percentage) { return CallMethod(u"CutPaper", {CVariant(percentage)}); }
  LONG PrintBarCode(LONG station, std::u16string_view data, LONG symbology, LONG height, LONG width, LONG alignment,
                    LONG textPosition);
  LONG PrintBitmap(LONG station, std::u16string_view fileName, LONG width, LONG alignment);
  LONG PrintMemoryBitmap(LONG station, std::u16string_view data, LONG type, LONG width, LONG alignment);
  LONG SetBitmap(LONG bitmapNumber, LONG station, std::u16string_view fileName, LONG width, LONG alignment);
  LONG SetLogo(LONG location, std::u16string_view data);
  LONG RotatePrint(LONG station, LONG rotation) { return CallMethod(u"RotatePrint", {CVariant(station), CVariant(rotation)}); }
  LONG TransactionPrint(LONG station, LONG control) {
    return CallMethod(u"TransactionPrint", {CVariant(station), CVariant(control)});
  }
  LONG MarkFeed(LONG type) { return CallMethod(u"MarkFeed", {CVariant(type)}); }
  LONG PageModePrint(LONG control) { return CallMethod(u"PageModePrint", {CVariant(control)}); }
  LONG ClearPrintArea() { return CallMethod(u"ClearPrintArea", {}); }
  LONG BeginInsertion(LONG timeout) { return CallMethod(u"BeginInsertion", {CVariant(timeout)}); }
  LONG EndInsertion() { return CallMethod(u"EndInsertion", {}); }
  LONG BeginRemoval(LONG timeout) { return CallMethod(u"BeginRemoval", {CVariant(timeout)}); }
  LONG EndRemoval() { return CallMethod(u"EndRemoval", {}); }
  LONG ChangePrintSide(LONG side) { return CallMethod(u"ChangePrintSide", {CVariant(side)}); }

  bool GetAsyncMode() { return GetPropertyNumber(PIDXPtr_AsyncMode) != 0; }
  void SetAsyncMode(bool v) { SetPropertyNumber(PIDXPtr_AsyncMode, v ? 1 : 0); }
  LONG GetCharacterSet() { return GetPropertyNumber(PIDXPtr_CharacterSet); }
  void SetCharacterSet(LONG v) { SetPropertyNumber(PIDXPtr_CharacterSet, v); }
  bool GetCoverOpen() { return GetPropertyNumber(PIDXPtr_CoverOpen) != 0; }
  bool GetFlagWhenIdle() { return GetPropertyNumber(PIDXPtr_FlagWhenIdle) != 0; }
  void SetFlagWhenIdle(bool v) { SetPropertyNumber(PIDXPtr_FlagWhenIdle, v ? 1 : 0); }
  LONG GetMapMode() { return GetPropertyNumber(PIDXPtr_MapMode); }
  void SetMapMode(LONG v) { SetPropertyNumber(PIDXPtr_MapMode, v); }
  bool GetRecEmpty() { return GetPropertyNumber(PIDXPtr_RecEmpty) != 0; }
  bool GetRecNearEnd() { return GetPropertyNumber(PIDXPtr_RecNearEnd) != 0; }
  LONG GetRecLineChars() { return GetPropertyNumber(PIDXPtr_RecLineChars); }
  void SetRecLineChars(LONG v) { SetPropertyNumber(PIDXPtr_RecLineChars, v); }
  LONG GetErrorLevel() { return GetPropertyNumber(PIDXPtr_ErrorLevel); }
  std::u16string GetErrorString() { return GetPropertyString(PIDXPtr_ErrorString); }
  std::u16string GetCharacterSetList() { return GetPropertyString(PIDXPtr_CharacterSetList); }
};

class CCashDrawerControl : public COposControl {
 public:
  CCashDrawerControl() : COposControl(DeviceClass::CashDrawer) {}
  explicit CCashDrawerControl(std::shared_ptr<Apartment> a) : COposControl(DeviceClass::CashDrawer, std::move(a)) {}

  LONG OpenDrawer() { return CallMethod(u"OpenDrawer", {}); }
  LONG WaitForDrawerClose(LONG beepTimeout, LONG beepFrequency, LONG beepDuration, LONG beepDelay) {
    return CallMethod(u"WaitForDrawerClose",
                      {CVariant(beepTimeout), CVariant(beepFrequency), CVariant(beepDuration), CVariant(beepDelay)});
  }
  bool GetDrawerOpened() { return GetPropertyNumber(PIDXCash_DrawerOpened) != 0; }
  bool GetCapStatus() { return GetPropertyNumber(PIDXCash_CapStatus) != 0; }
};

class CLineDisplayControl : public COposControl {
 public:
  CLineDisplayControl() : COposControl(DeviceClass::LineDisplay) {}
  explicit CLineDisplayControl(std::shared_ptr<Apartment> a) : COposControl(DeviceClass::LineDisplay, std::move(a)) {}

  LONG DisplayText(std::u16string_view data, LONG attribute);
  LONG DisplayTextAt(LONG row, LONG column, std::u16string_view data, LONG attribute);
  LONG ClearText() { return CallMethod(u"ClearText", {}); }
  LONG ClearDescriptors() { return CallMethod(u"ClearDescriptors", {}); }
  LONG SetDescriptor(LONG descriptor, LONG attribute) {
    return CallMethod(u"SetDescriptor", {CVariant(descriptor), CVariant(attribute)});
  }
  LONG CreateWindow(LONG viewportRow, LONG viewportColumn, LONG viewportHeight, LONG viewportWidth, LONG windowHeight,
                    LONG windowWidth);
  LONG DestroyWindow() { return CallMethod(u"DestroyWindow", {}); }
  LONG RefreshWindow(LONG window) { return CallMethod(u"RefreshWindow", {CVariant(window)}); }
  LONG ScrollText(LONG direction, LONG units) { return CallMethod(u"ScrollText", {CVariant(direction), CVariant(units)}); }
  LONG DefineGlyph(LONG glyphCode, std::u16string_view glyph);
  LONG ReadCharacterAtCursor(LONG* character);
  LONG DisplayBitmap(std::u16string_view fileName, LONG width, LONG alignmentX, LONG alignmentY);
  LONG SetBitmap(LONG bitmapNumber, std::u16string_view fileName, LONG width, LONG alignmentX, LONG alignmentY);

  LONG GetColumns() { return GetPropertyNumber(PIDXDisp_Columns); }
  LONG GetRows() { return GetPropertyNumber(PIDXDisp_Rows); }
  LONG GetDeviceBrightness() { return GetPropertyNumber(PIDXDisp_DeviceBrightness); }
  void SetDeviceBrightness(LONG v) { SetPropertyNumber(PIDXDisp_DeviceBrightness, v); }
};

class CMsrControl : public COposControl {
 public:
  CMsrControl() : COposControl(DeviceClass::MSR) {}
  explicit CMsrControl(std::shared_ptr<Apartment> a) : COposControl(DeviceClass::MSR, std::move(a)) {}

  LONG ClearInputProperties() { return CallMethod(u"ClearInputProperties", {}); }
  LONG WriteTracks(std::u16string_view d1, std::u16string_view d2, std::u16string_view d3, std::u16string_view d4,
                   LONG timeout);
  bool GetDecodeData() { return GetPropertyNumber(PIDXMsr_DecodeData) != 0; }
  void SetDecodeData(bool v) { SetPropertyNumber(PIDXMsr_DecodeData, v ? 1 : 0); }
  LONG GetTracksToRead() { return GetPropertyNumber(PIDXMsr_TracksToRead); }
  void SetTracksToRead(LONG v) { SetPropertyNumber(PIDXMsr_TracksToRead, v); }
  std::u16string GetTrack1Data() { return GetPropertyString(PIDXMsr_Track1Data); }
};

// A control object of the class, in the calling thread's apartment (or the default one).
std::unique_ptr<COposControl> CreateControl(DeviceClass deviceClass);
std::unique_ptr<COposControl> CreateControl(DeviceClass deviceClass, std::shared_ptr<Apartment> apartment);

}  // namespace krv::opos
