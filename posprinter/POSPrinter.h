// POSPrinter.h — the POSPrinter service object: entry points called by name through
// IDispatch, the lifecycle (OpenService, ClaimDevice, DeviceEnabled, ReleaseDevice, Close),
// the common precondition check, result-code texts, the status receiver's state and the event
// list with its freeze gates, event thread and event window.
//
// Threading: the control object calls every entry point on the thread that opened the service
// (apartment model). Other threads:
//   - the port's read thread calls OnAutoStatus (through the shared connection) between
//     ClaimDevice and ReleaseDevice, and the connection's power window calls OnPowerStatus;
//     neither sleeps nor writes to the port: such work goes to the status worker. The values
//     they write (CoverOpen, RecEmpty, RecNearEnd, failure code, status-received flag, power
//     state, last reported values) are atomics;
//   - the status worker (OpenService to Close) runs the automatic-status re-enable and the
//     status poll after a reconnect, one task at a time;
//   - the event queue's thread takes events from the event list and posts them to the event
//     window, which fires them on the apartment of the thread that opened the service;
//   - the asynchronous print thread (OpenService to Close) writes queued jobs, confirms them and
//     waits for the answer to an Error event; the taken-handler thread (ClaimDevice to
//     ReleaseDevice, presenter printers) reads the taken reports.
// Locks: m_asyncQueueMutex (job lists) before the event queue's mutex (events, m_state); neither is
// held while writing to the port or waiting for a reply. The connection lock is taken for
// each request/response exchange, never while m_asyncQueueMutex is held. Events are fired
// outside every lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/KRVQueue.h"
#include "common/XString.h"
#include "platform/Apartment.h"
#include "platform/Dispatch.h"
#include "platform/Sync.h"
#include "platform/XThread.h"
#include "posprinter/OPOSEvent.h"
#include "posprinter/ImageRules.h"
#include "posprinter/PageLayout.h"
#include "posprinter/Picture.h"
#include "posprinter/PrinterConfig.h"
#include "posprinter/PrinterPrintSettings.h"
#include "posprinter/ResultText.h"
#include "posprinter/SOEventQueue.h"
#include "posprinter/SOLog.h"
#include "posprinter/State.h"
#include "posprinter/Statistics.h"

// {6E1B2A41-7C3D-4F25-9A80-3B5D12C4E701}
inline constexpr CLSID CLSID_KorvanePOSPrinter =
    MakeGuid(0x6E1B2A41, 0x7C3D, 0x4F25, 0x9A, 0x80, 0x3B, 0x5D, 0x12, 0xC4, 0xE7, 0x01);
// {6E1B2A42-7C3D-4F25-9A80-3B5D12C4E702}
inline constexpr CLSID CLSID_KorvaneCashDrawer =
    MakeGuid(0x6E1B2A42, 0x7C3D, 0x4F25, 0x9A, 0x80, 0x3B, 0x5D, 0x12, 0xC4, 0xE7, 0x02);
inline constexpr const char16_t* kProgIdPOSPrinter = u"KORVANE.POSPrinter.ServiceObject.1.14";
inline constexpr const char16_t* kProgIdCashDrawer = u"KORVANE.CashDrawer.ServiceObject.1.14";


namespace krvpd {
class IPrintSettings;
}
class CKRVDeviceLanguage;

// One print job: the command bytes and the result of its last write. Owned by the list that
// holds it.
struct CPrintData {
  int32_t outputId = 0;   // 0: internal job (line feed of a retry), no OutputComplete
  int32_t resultCode = 0;
  int32_t resultCodeExtended = 0;
  int32_t takenId = 0;    // taken queue only
  CKRVQueue data;
};

class CKRVMSRParser;

class CPOSPrinter : public CDispatchImpl<CPOSPrinter>, public IStatusSink {
 public:
  static const CDispatchTable<CPOSPrinter>& DispatchTable();

  CPOSPrinter();
  ~CPOSPrinter() override;

  // ---- entry points (table order) ----
  int32_t GetPropertyNumber(int32_t index);
  void SetPropertyNumber(int32_t index, int32_t value);
  BSTR GetPropertyString(int32_t index);
  void SetPropertyString(int32_t index, BSTR value);
  int32_t OpenService(BSTR deviceClass, BSTR deviceName, IDispatch* dispatch);
  int32_t Close();
  int32_t ClaimDevice(int32_t timeout);
  int32_t ReleaseDevice();
  int32_t CheckHealth(int32_t level);
  int32_t DirectIO(int32_t command, int32_t* pData, BSTR* pString);
  int32_t COFreezeEvents(bool freeze);
  int32_t ClearOutput();
  int32_t BeginInsertion(int32_t timeout);
  int32_t BeginRemoval(int32_t timeout);
  int32_t EndInsertion();
  int32_t EndRemoval();
  int32_t CutPaper(int32_t percentage);
  int32_t PrintBarCode(int32_t station, BSTR data, int32_t symbology, int32_t height, int32_t width,
                       int32_t alignment, int32_t textPosition);
  int32_t PrintBitmap(int32_t station, BSTR fileName, int32_t width, int32_t alignment);
  int32_t PrintImmediate(int32_t station, BSTR data);
  int32_t PrintNormal(int32_t station, BSTR data);
  int32_t PrintTwoNormal(int32_t stations, BSTR data1, BSTR data2);
  int32_t RotatePrint(int32_t station, int32_t rotation);
  int32_t SetBitmap(int32_t bitmapNumber, int32_t station, BSTR fileName, int32_t width, int32_t alignment);
  int32_t SetLogo(int32_t location, BSTR data);
  int32_t TransactionPrint(int32_t station, int32_t control);
  int32_t ValidateData(int32_t station, BSTR data);
  int32_t ChangePrintSide(int32_t side);
  int32_t MarkFeed(int32_t type);
  int32_t ResetStatistics(BSTR statistics);
  int32_t RetrieveStatistics(BSTR* pStatistics);
  int32_t UpdateStatistics(BSTR statistics);
  int32_t CompareFirmwareVersion(BSTR fileName, int32_t* pResult);
  int32_t UpdateFirmware(BSTR fileName);
  int32_t ClearPrintArea();
  int32_t PageModePrint(int32_t control);
  int32_t PrintMemoryBitmap(int32_t station, BSTR data, int32_t type, int32_t width, int32_t alignment);
  int32_t DrawRuledLine(int32_t station, BSTR positionList, int32_t direction, int32_t lineWidth,
                        int32_t lineStyle, int32_t lineColor);

  // ---- framework steps ----
  enum : int { kNeedClaim = 1, kNeedEnable = 2, kNeedIdle = 4 };
  bool APS_CheckPreconditions(int bits);
  // Without out-parameters the object's ResultCode and ResultCodeExtended are written.
  bool P_PrintStateToRC(int32_t* rc = nullptr, int32_t* rcEx = nullptr);

  // ---- status receiver (port read thread) ----
  void OnAutoStatus(const uint8_t status[4]) override;
  void OnPowerStatus(bool online) override;
  void Stu_PowerProcess(int32_t power);

  // ---- events ----
  // Appends an event (ownership passes) and wakes the event thread.
  void QueueEvent(COPOSEvent* event);
  size_t QueuedEventCount();

  // Observers used by the service's tests and by the printing code.
  const CPrinterConfig& Config() const { return m_config; }
  // The translator's settings (hold their Mutex() while reading or translating).
  CPrinterPrintSettings& PrintSettings() { return m_printSettings; }
  uint32_t PortId() const { return m_dwID; }
  bool IsStatusCapable() const { return m_bStatusCapable; }

 private:
  // Claim queries and initialisation (all lock the connection first).
  int CheckVendorName(CState& st, uint32_t lockTimeout);
  int CHK_PRN_Encoding(CState& st, uint32_t lockTimeout);
  bool CHK_SmartPaperReduction(CState& st, uint32_t lockTimeout);
  bool CHK_MSW3_4(CState& st, uint32_t lockTimeout);
  bool CheckBlackMarkMode(CState& st, uint32_t lockTimeout);
  bool CheckPresenter(CState& st, uint32_t lockTimeout);
  bool CHK_InitializePrinter(CState& st, int mode, uint32_t timeout);
  int Query(CState& st, const char* name, uint32_t lockTimeout, const uint8_t* request, uint32_t length,
            uint32_t replyTimeout, int expected, uint8_t* out, uint32_t capacity, const uint8_t* start = nullptr,
            uint32_t startLength = 0, const uint8_t* end = nullptr, uint32_t endLength = 0);
  void AutoStatusEnableCommand(CKRVQueue& q) const;
  // A failed claim: close the port for bit 1, clear the registration and Claimed.
  void AbandonClaim(CState& st);

  int32_t DoDeviceEnabled(bool enable);
  int32_t DoFreezeEvents(bool freeze, bool quiet);
  int32_t DoPowerNotify(int32_t value);
  int32_t DoCharacterSet(int32_t value, bool internal);
  int32_t DoRecLineChars(int32_t value, bool internal);

  // ---- properties (POSPrinterProperties.cpp) ----
  int32_t DoBinaryConversion(int32_t value);
  int32_t DoMapMode(int32_t value);
  int32_t DoRecLineHeight(int32_t value);
  int32_t DoRecLineSpacing(int32_t value, bool internal);
  int32_t DoRecLetterQuality(int32_t value);
  int32_t DoRotateSpecial(int32_t value);
  int32_t DoCartridgeNotify(int32_t value);
  int32_t DoRecCurrentCartridge(int32_t value);
  int32_t DoPageModeNumber(int32_t index, int32_t value, bool internal);
  XStringW PendingErrorText();
  // The print methods' BinaryConversion step (logs the form used); false: not decodable.
  bool FromBinaryConversion(std::u16string_view in, std::string& out) const;
  // OpenService: the translator's configuration, then CharacterSet and RecLineChars.
  void ApplyLoadedProperties();
  // Claim, enable: claim-time facts and property values into the translator's settings.
  void RefreshPrintSettings();
  // Before each translation, with m_printSettings.Mutex() held: folds the pending code-table
  // request of the status receiver into the state and returns the settings.
  CPrinterPrintSettings& PreparedPrintSettings();
  // The translator changed the font: RecLineChars and the metrics come back from its state.
  void OnPrintMetricsChanged();
  // After a change of MapMode or a line metric: marks the line spacing to be sent.
  void RecomputeMetrics();
  // Dot line spacing clamped to 12..50, marked to be sent.
  void SetDotLineSpacing(int32_t dots);
  void SetInternalFreeze(bool freeze);
  void ResetLastReported();
  int32_t NotYetAvailable(int bits, const char* method);
  void DeleteQueuedEvents();
  void StopThreads();
  // Event window (StatusEvents.cpp): logs and fires one event; current: the filter's verdict.
  void FireEvent(COPOSEvent& event, bool current);
  bool IsEventCurrent(const COPOSEvent& event);
  int32_t SetState(int32_t state);
  int32_t GetState();

  // ---- print pipeline (PrintPipeline.cpp) ----
 public:
  int32_t DoFlagWhenIdle(bool value);
  int32_t DoAsyncMode(bool value);
  // Jobs waiting and written but unconfirmed (the job being confirmed included).
  void AsyncJobCounts(int& queued, int& inProgress);
  // Taken-queue entries (presenter printers).
  int TakenQueueCount();

 private:
  using JobList = std::deque<std::unique_ptr<CPrintData>>;
  int32_t PrintData(const char* method, int32_t station, BSTR data, bool immediate, bool validateOnly);
  int32_t P_PrintOrEnqueue(bool async, CKRVQueue& buffer);
  bool P_DoPrintData(CPrintData& job);
  bool P_WriteWithStateCheck(const uint8_t* bytes, uint32_t length, int32_t& rc, int32_t& rcEx,
                             uint32_t* written = nullptr);
  uint32_t P_WriteBuf(const uint8_t* bytes, uint32_t length, int32_t* rc = nullptr, int32_t* rcEx = nullptr);
  bool CHK_AsyncBufferStatus(int32_t& rc, int32_t& rcEx, uint32_t timeoutMs, bool noResend);
  bool CHK_SyncBufferStatus(int32_t& rc, int32_t& rcEx, uint32_t timeoutMs);
  void CompletionRequest(CKRVQueue& q) const;
  // Called with m_asyncQueueMutex held.
  void UpdateOutputState();
  // State from the pipeline: error while an Error is pending or a synchronous write failed,
  // else busy while jobs are queued or unconfirmed, else idle.
  void RefreshState();
  void SetPrintError(int32_t rc, int32_t rcEx);
  void ClearQueues(bool log);
  void AsyncPrintHandlerWorker();
  // Sleeps up to ms; false when the stop or abort came first.
  bool PipelineSleep(uint32_t ms);
  bool PipelineInterrupted() const;
  // Disable: waits for queued output, setting the abort from the 21st pass on.
  void WaitOutputDrained();
  void StartPipeline();
  void StopPipeline();
  void StartTakenThread();
  void StopTakenThread();
  void TakenHandlerWorker();
  void ReWriteTakenQueue(CState& st);

  // ---- bitmaps, logos, NV images (BitmapMethods.cpp); page mode, rotation (PageMode.cpp) ----
 public:
  int CheckImageParameters(int32_t station, BSTR text, int32_t width, int32_t alignment);
  // NV image present flag of bitmap n (1..20), as the key query at claim and SetBitmap left it.
  bool NvImagePresent(int n) const { return n >= 1 && n <= 20 && m_page.m_nvPresent[n - 1]; }

 private:
  bool SidewaysActive() const;
  bool UpsideDownActive() const;
  void ApplyLoadedPageMode();   // OpenService: slots, sideways text, INF page values
  void SetPageModeActive(bool active);  // the page-mode flag, also as the translator sees it
  void ResetRotation();         // ClearOutput
  void GetNVImageAddress(CState& st);
  void SetClaimImageFacts();    // ClaimDevice: bitmap 1 as a downloaded image (MSW3-4)
  int32_t DoPageModeArea(const XStringW& text, bool internal);
  int32_t DoPageModePrintArea(const XStringW& text, bool internal);
  void AppendPageSetup(CKRVDeviceLanguage& setup, int direction);
  // Status worker: bitmap 1 again after a paper change (with a cut) or after MSW3-4 recovery.
  void ReprintBitmap1(bool logoAfterPaperChange);
  int32_t PrintPicture(const char* method, int32_t station, BSTR data, bool memory, int32_t width,
                       int32_t alignment);
  krvbmp::WidthInput WidthRuleInput(const char* method, int32_t width, int32_t alignment, int64_t pictureWidth);
  krvbmp::PictureFormat ChooseFormat(bool setBitmap, int number) const;
  SPictureSettings PictureSettings() const;
  void AppendColumnTail(CKRVDeviceLanguage& b);  // after a column image: dot line spacing, colour 0

  // ---- status work off the read thread (StatusEvents.cpp) ----
  void PostStatusTask(std::function<void()> task);
  void StatusWorker();
  void PowerPoll();
  void PowerOnline();
  bool IsStatusCurrent(int32_t status);

  // ---- DirectIO, statistics and CheckHealth (DirectIO.cpp, DirectIOMsr.cpp, Statistics.cpp,
  // CheckHealth.cpp, PrintDataLog.cpp) ----
 public:
  // The card-reader commands of DirectIO, by fixed number (krvdio::kMsrRead ... kMsrInit).
  int32_t P_DirectIOMsr(int32_t command, int32_t* pData, BSTR* pString);
  // The text that stands for print data in a log line (the single place that decides how
  // print data are logged: in the clear, or not at all with EncLog).
  XStringW LogTextOfPrintData(std::u16string_view data) const;

 private:
  // Deletes the card-reader parser (ReleaseDevice, Close); the reader must be initialised again.
  void P_DeleteMsr();
  std::unique_ptr<CKRVMSRParser> m_pMsrParser;  // the service object's thread only
  std::atomic<bool> m_bMsrReady{false};
  // Writes the bytes through the low-level write; OPOS_E_FAILURE unless all went out.
  int32_t DIO_Write(const uint8_t* bytes, uint32_t length);
  int32_t DIO_RawOutput(const std::u16string& text);
  int32_t DIO_InternationalChar(const int32_t* pData);
  int32_t DIO_NvPrint(int32_t fixedCommand, const std::u16string& text);
  int32_t DIO_Beep();
  int32_t DIO_PresenterStatus(int32_t* pData);
  int32_t DIO_DrawerKick();
  // The counters of one statistics exchange; OPOS_E_FAILURE when it could not be made.
  int32_t ReadStatistics(krvstat::Counters& counters);
  int32_t CH_Internal();
  int32_t CH_External();
  int32_t CH_Interactive();

  // ---- members ----
  CSOLog m_log;
  bool m_bEncLog = false;
  std::atomic<bool> m_bStatusCapable{false};
  std::atomic<bool> m_bStatusReceived{false};
  XStringW m_deviceName;
  uint32_t m_dwID = 0;
  // The connection while claimed: the status receiver reaches the port through it without the
  // table lock. Set before the receivers are registered, cleared after they were removed.
  std::shared_ptr<CState> m_claimState;
  std::atomic<bool> m_bStop{false};
  CDispatchDriver m_controlObject;
  DISPID m_dispidDirectIO = DISPID_UNKNOWN, m_dispidError = DISPID_UNKNOWN, m_dispidOutputComplete = DISPID_UNKNOWN,
         m_dispidStatusUpdate = DISPID_UNKNOWN;
  CPrinterConfig m_config;
  XStringW m_vendorName{u"_KORVANE"};

  std::atomic<int32_t> m_resultCode{0};
  std::atomic<int32_t> m_resultCodeExtended{0};
  int32_t m_binaryConversion = 0;
  XStringW m_checkHealthText{u"Not Excuted"};
  std::atomic<bool> m_bClaimed{false};
  std::atomic<bool> m_bDeviceEnabled{false};
  bool m_bFreezeEvents = false;
  std::atomic<int32_t> m_powerNotify{0};
  std::atomic<int32_t> m_powerState{2000};
  int32_t m_characterSet = 998;
  int32_t m_codeTable = 0;
  int32_t m_conversionSet = 998;  // CharacterSet with 999 resolved: what text is converted by
  std::atomic<bool> m_bCodeTablePending{false};
  int32_t m_recLineChars = 0;
  // Translator settings. Its state holds RecLineChars and the line metrics in dots (the
  // properties are converted to MapMode units when read); m_printSettings.Mutex() also guards
  // the two flags below, which a translation changes through OnPrintMetricsChanged.
  CPrinterPrintSettings m_printSettings;
  bool m_bCompressedFont = false;
  bool m_bMultiByte = false;  // MULTILANG: a double-byte font selection goes with the code table
  bool m_bAsyncMode = false;
  std::atomic<bool> m_bFlagWhenIdle{false};  // read by the event window
  int32_t m_outputID = 0;
  int32_t m_mapMode = 1;
  int32_t m_recLetterQuality = 0;
  int32_t m_rotateSpecial = 1;
  int32_t m_cartridgeNotify = 0;
  int32_t m_recCartridgeState = 0x10000000;
  int32_t m_recCurrentCartridge = 1;
  std::atomic<int32_t> m_errorLevel{1};
  std::atomic<int32_t> m_errorStation{0};
  std::atomic<bool> m_bCoverOpen{false}, m_bRecEmpty{false}, m_bRecNearEnd{false}, m_bFeedButton{false};
  std::atomic<int32_t> m_failureCode{0};
  std::atomic<bool> m_bMSW3_4{false}, m_bResendAfterMSW{false}, m_bCoverWasOpened{false};
  std::atomic<int32_t> m_lastPaper{-1}, m_lastCover{-1}, m_lastCartridge{-1}, m_lastTaken{-1}, m_last501{-1},
      m_lastPower{-1};
  bool m_bBlackMarkMode = false;
  bool m_bPresenter = false;
  bool m_bSmartPaper = false;
  std::atomic<bool> m_bInternalClear{false};  // read by the print thread
  bool m_bCOFreezeEvents = false;

  // Event list, its gates, thread and window; its mutex also guards m_state.
  CSOEventQueue m_eventQueue{m_log};
  int32_t m_state = 1;
  CEventEx m_asyncWake{true, false};
  CEventEx m_asyncAbort{true, false};
  CEventEx m_errorResponseEvent{true, false};
  std::unique_ptr<XThread> m_asyncThread;

  // Print pipeline. m_asyncQueueMutex guards the two job lists, m_pJobInHand, m_bIdlePending,
  // m_bLfAdded and m_errorTick; it is never held while writing to the port or waiting for a
  // reply. Lock order: m_asyncQueueMutex, then the event queue's mutex. The atomics are read by the
  // status receiver and the event window.
  CMutexEx m_asyncQueueMutex;
  JobList m_AsyncPrintDataQueue;            // waiting for the print thread
  JobList m_AsyncPDQInProgress;             // written, not yet confirmed
  CPrintData* m_pJobInHand = nullptr;       // taken out of m_AsyncPDQInProgress while confirmed
  bool m_bIdlePending = false;
  bool m_bLfAdded = false;
  uint64_t m_errorTick = 0;
  std::atomic<int> m_pendingJobs{0};        // both lists and the job in hand
  std::atomic<bool> m_bAsyncBusy{false};
  std::atomic<bool> m_bErrorPending{false}; // an Error event waits for the application's answer
  std::atomic<bool> m_bSyncError{false};    // the last synchronous write failed
  std::atomic<int32_t> m_errorResponse{11};
  std::atomic<uint32_t> m_dwFaildLength{0};
  CEventEx m_asyncStop{true, false};
  CMutexEx m_errorStringMutex;              // guards m_errorString
  XStringW m_errorString;
  // Entry-point thread only.
  bool m_bInTransaction = false;
  CKRVQueue m_transactionBuffer;
  bool m_bImmediate = false;
  uint64_t m_lastPauseRelease = 0;

  // Page mode, rotation and NV flags: entry-point thread (see PageLayout.h).
  CPageLayout m_page;
  int32_t m_memoryBitmapType = 0;  // PrintMemoryBitmap's type argument, compared with the picture's

  // Taken queue (presenter printers). m_takenMutex guards m_takenQueue and m_nextTakenId.
  CMutexEx m_takenMutex;
  JobList m_takenQueue;
  int32_t m_nextTakenId = 1;
  std::atomic<bool> m_bTakenStop{false};
  std::unique_ptr<XThread> m_takenThread;

  // Status work that must not run on the port's read thread or the power window (power poll,
  // automatic-status re-enable). m_statusTaskMutex guards m_statusTasks.
  std::mutex m_statusTaskMutex;
  std::deque<std::function<void()>> m_statusTasks;
  CEventEx m_statusTaskEvent{true, false};
  std::atomic<bool> m_bStatusStop{false};
  std::unique_ptr<XThread> m_statusThread;
};
