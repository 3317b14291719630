// StatusEvents.cpp — the printer's status reports and connection changes turned into state and
// StatusUpdate events, and the delivery of queued events through the event window.
//
// Threads: OnAutoStatus runs on the port's read thread and OnPowerStatus on the connection's
// power window; neither sleeps nor writes to the port. Whatever needs the port (switching
// automatic status back on, the status poll after a reconnect) is queued to this service's
// status worker. FireEvent runs on the event window's apartment thread, one event at a time.
#include "platform/Apartment.h"
#include "posprinter/OposConst.h"
#include "posprinter/POSPrinter.h"

using namespace opos;

namespace {

const char* StatusText(int32_t status) {
  switch (status) {
    case 12: return " ********* [Status] : COVER OK\r\n";
    case 11: return " ********* [Status] : COVER Open\r\n";
    case 24: return " ********* [Status] : PAPER EMPTY\r\n";
    case 25: return " ********* [Status] : PAPER NEAREMPTY\r\n";
    case 26: return " ********* [Status] : PAPER OK\r\n";
    case 1001: return " ********* [Status] : IDLE\r\n";
    case 2001: return " ********* [Status] : ONLINE\r\n";
    case 2002: return " ********* [Status] : OFF\r\n";
    case 2003: return " ********* [Status] : OFFLINE\r\n";
    case 2004: return " ********* [Status] : OFF_OFFLINE\r\n";
    default: return nullptr;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Status receiver (port read thread)

void CPOSPrinter::OnAutoStatus(const uint8_t s[4]) {
  // Paper, cover, feed button.
  if (s[2] & 0x0C) {
    m_bRecEmpty = true;
    m_bRecNearEnd = false;
  } else {
    m_bRecEmpty = false;
    m_bRecNearEnd = (s[2] & 0x03) != 0;
  }
  const int32_t paper = m_bRecEmpty ? 24 : m_bRecNearEnd ? 25 : 26;
  m_bCoverOpen = (s[0] & 0x20) != 0;
  if (m_bCoverOpen) m_bCoverWasOpened = true;
  const int32_t cover = m_bCoverOpen ? 11 : 12;
  m_bFeedButton = (s[0] & 0x40) != 0;

  // Ready again: the error of a failed synchronous write is over. State follows the pipeline
  // (an Error still waiting for its answer, or queued jobs, keep it error or busy), and the
  // result of the application's last call stays as it was.
  if (!m_bCoverOpen && !m_bRecEmpty) {
    m_errorLevel = 1;
    m_errorStation = 0;
    {
      CMutexExLock lock(m_errorStringMutex);
      m_errorString.Empty();
    }
    m_bSyncError = false;
    RefreshState();
  }

  // Errors (byte 2).
  if (s[1] & 0x20) {
    if (m_bMSW3_4)
      m_bResendAfterMSW = true;
    else
      m_failureCode = KRV_EPTR_UNRECOVERABLE;
  } else if (s[1] & 0x08) {
    m_failureCode = KRV_EPTR_CUTTER;
  } else if (s[1] & 0x04) {
    m_failureCode = KRV_EPTR_MECHANICAL;
  } else if (!(s[1] & 0x01)) {
    m_failureCode = 0;
  }
  const int32_t status501 = (s[1] & 0x01) ? 501 : 502;
  const int32_t taken = (s[2] & 0x80) ? 602 : 601;

  m_bStatusReceived = true;
  if (!m_bDeviceEnabled) return;

  const CPrinterConfig& c = m_config;
  if (m_bCoverOpen || m_bRecEmpty) {
    if (m_bRecEmpty && c.capRecEmptySensor && m_lastPaper.exchange(paper) != paper)
      QueueEvent(new CStatusUpdateEvent(paper));
    if (c.capCoverSensor && m_lastCover.exchange(cover) != cover) QueueEvent(new CStatusUpdateEvent(cover));
  } else {
    if ((c.capRecEmptySensor || c.capRecNearEndSensor) && m_lastPaper.exchange(paper) != paper)
      QueueEvent(new CStatusUpdateEvent(paper));
    if (c.capCoverSensor && m_lastCover.exchange(cover) != cover) QueueEvent(new CStatusUpdateEvent(cover));
  }
  if (c.takenModel && m_lastTaken.exchange(taken) != taken) QueueEvent(new CStatusUpdateEvent(taken));
  if (m_last501.exchange(status501) != status501 && status501 == 501) QueueEvent(new CStatusUpdateEvent(501));

  int32_t power = OPOS_PS_ONLINE;
  if (m_bMSW3_4 && (s[1] & 0x20))
    power = OPOS_PS_OFF_OFFLINE;
  else if (s[0] & 0x08)
    power = OPOS_PS_OFFLINE;
  Stu_PowerProcess(power);

  // After a paper change with head correction bitmap 1 (the logo) is printed again with a cut;
  // after an MSW3-4 recovery its downloaded image is sent again. Both write on the status
  // worker (the read thread never writes), and only when bitmap 1 is stored.
  if (m_bCoverWasOpened && c.headCorrection && !m_bCoverOpen && !m_bRecEmpty && m_lastPower == OPOS_PS_ONLINE) {
    m_bCoverWasOpened = false;
    PostStatusTask([this] { ReprintBitmap1(true); });
  } else if (m_bResendAfterMSW && m_lastPower == OPOS_PS_ONLINE) {
    m_bResendAfterMSW = false;
    PostStatusTask([this] { ReprintBitmap1(false); });
  }
}

void CPOSPrinter::Stu_PowerProcess(int32_t power) {
  if (!m_bDeviceEnabled) return;
  const bool changed = m_lastPower.exchange(power) != power;
  if (changed) {
    m_log.Info("Stu_PowerProcess:%d", power);
    if (power == OPOS_PS_ONLINE) {
      // Writing may wait for the connection lock: done by the status worker.
      PostStatusTask([this] { PowerOnline(); });
      m_bCodeTablePending = true;
      m_errorLevel = 1;
      m_errorStation = 0;
      {
        CMutexExLock lock(m_errorStringMutex);
        m_errorString.Empty();
      }
      m_bSyncError = false;
      RefreshState();
    }
  }
  if (m_config.capPowerReporting == 0) return;
  if (m_powerNotify == 1 && changed) {
    m_powerState = power;
    QueueEvent(new CStatusUpdateEvent(power));
  }
  m_powerState = m_lastPower.load();
}

void CPOSPrinter::OnPowerStatus(bool online) {
  // Called on the power window: the reaction, which reads from the port, runs on the worker.
  PostStatusTask([this, online] {
    if (online) {
      PowerPoll();
      return;
    }
    const XStringW& portValue = m_config.port.portValue;
    const bool serial = portValue.StartsWith(u"COM");
    const bool bluetooth = m_config.port.type == SPortConfig::kBluetooth || m_config.port.usingBT == 1;
    int32_t power = OPOS_PS_OFF;
    if (serial) {
      const int model = m_config.model;
      if (model == 1004 || model == 1008) {
        if (!(m_bCoverOpen || m_bRecEmpty) && m_bAsyncBusy) return;
        power = OPOS_PS_OFFLINE;
      } else if (!bluetooth && (m_bCoverOpen || m_bRecEmpty || m_bFeedButton)) {
        power = OPOS_PS_OFFLINE;
      }
    }
    Stu_PowerProcess(power);
  });
}

// ---------------------------------------------------------------------------------------------
// Status worker

void CPOSPrinter::PostStatusTask(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(m_statusTaskMutex);
  if (m_bStatusStop) return;
  m_statusTasks.push_back(std::move(task));
  m_statusTaskEvent.Set();
}

void CPOSPrinter::StatusWorker() {
  while (!m_bStatusStop) {
    m_statusTaskEvent.Wait(krv::kInfinite);
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(m_statusTaskMutex);
      if (m_statusTasks.empty()) {
        m_statusTaskEvent.Reset();
        continue;
      }
      task = std::move(m_statusTasks.front());
      m_statusTasks.pop_front();
    }
    if (!m_bStatusStop) task();
  }
  std::lock_guard<std::mutex> lock(m_statusTaskMutex);
  m_statusTasks.clear();
}

// Sleeps up to ms on the status worker; false when the service stops.
static bool StatusSleep(const std::atomic<bool>& stop, uint32_t ms) {
  const uint64_t end = krv::TickMs() + ms;
  while (!stop) {
    const uint64_t now = krv::TickMs();
    if (now >= end) return true;
    krv::SleepMs(static_cast<uint32_t>(std::min<uint64_t>(end - now, 50)));
  }
  return false;
}

void CPOSPrinter::PowerOnline() {
  std::shared_ptr<CState> st = krvstate::Find(m_dwID);
  if (!st || !m_bClaimed) return;
  if (!st->Lock(10000)) return;
  if (!m_config.takenModel) {
    static const uint8_t kAllStatusOn[] = {0x1D, 0x61, 0xFF};
    st->Write(kAllStatusOn, sizeof(kAllStatusOn));
  } else if (m_bFeedButton) {
    m_bFeedButton = false;
  } else {
    st->Unlock();
    if (!StatusSleep(m_bStatusStop, 1000)) return;
    if (TakenQueueCount() == 0) return;
    if (!st->Lock(10000)) return;
    static const uint8_t kTakenStatus[] = {0x08, 0x1C, 0x1D, 0x61, 0x52};
    st->Write(kTakenStatus, sizeof(kTakenStatus));
  }
  st->Unlock();
}

void CPOSPrinter::PowerPoll() {
  const XStringW& portValue = m_config.port.portValue;
  const bool serial = portValue.StartsWith(u"COM");
  const bool parallel = portValue.StartsWith(u"LPT");
  const bool usb = m_config.port.type == SPortConfig::kUsb;
  const bool bluetooth = m_config.port.type == SPortConfig::kBluetooth || m_config.port.usingBT == 1;
  const bool network = m_config.port.IsNetwork();
  if (m_bStatusReceived && serial && !bluetooth && m_config.powerDelay == 1 && !StatusSleep(m_bStatusStop, 1500))
    return;
  if (parallel) krv::SleepMs(10);
  if (m_bStatusCapable && m_bClaimed) {
    const uint32_t limit = m_config.recMobile ? 6000 : m_config.model == 1019 ? 7000 : 1000;
    std::shared_ptr<CState> st = krvstate::Find(m_dwID);
    const uint64_t begin = krv::TickMs();
    uint8_t reply[4] = {};
    bool got = false;
    while (st && !got && !m_bStatusStop && m_bClaimed && krv::TickMs() - begin < limit) {
      // The connection lock covers the requests and their replies.
      if (!st->Lock(100)) continue;
      st->Clear(OWNER_POSPRINTER);
      static const uint8_t kRequests[] = {0x10, 0x04, 0x01, 0x10, 0x04, 0x02, 0x10, 0x04, 0x03, 0x10, 0x04, 0x04};
      if (network) {
        for (int i = 0; i < 4; ++i) {
          st->Write(kRequests + 3 * i, 3);
          if (i < 3) krv::SleepMs(50);
        }
      } else {
        st->Write(kRequests, sizeof(kRequests));
      }
      const uint64_t waitBegin = krv::TickMs();
      while (!m_bStatusStop && krv::TickMs() - waitBegin < 5000) {
        if (st->WaitReadAvailable(100, 4, OWNER_POSPRINTER) >= 4) {
          got = st->Read(reply, 4, 200, OWNER_POSPRINTER) == 4;
          break;
        }
      }
      st->Unlock();
      if (!got) break;
    }
    if (got) {
      uint8_t report[4] = {0x10, 0x00, 0x00, 0x0F};
      if (reply[0] & 0x08) report[0] |= 0x08;
      if (reply[1] & 0x04) report[0] |= 0x20;
      if (reply[2] & 0x08) report[1] = 0x08;
      if (reply[3] & 0x60) report[2] |= 0x0C;
      if (reply[3] & 0x0C) report[2] |= 0x03;
      OnAutoStatus(report);
    }
  }
  if (!(serial && m_bStatusCapable) && !m_bCoverOpen && !m_bRecEmpty) Stu_PowerProcess(OPOS_PS_ONLINE);
  if (m_bStatusReceived && (parallel || usb)) StatusSleep(m_bStatusStop, 1200);
}

// ---------------------------------------------------------------------------------------------
// Event window (apartment thread)

bool CPOSPrinter::IsEventCurrent(const COPOSEvent& event) {
  if (event.GetType() != COPOSEvent::kStatusUpdate) return true;
  return IsStatusCurrent(static_cast<const CStatusUpdateEvent&>(event).m_status);
}

bool CPOSPrinter::IsStatusCurrent(int32_t status) {
  if (status == 11 || status == 12) return status == m_lastCover;
  if (status >= 24 && status <= 26) return status == m_lastPaper;
  if (status >= 45 && status <= 48) return status == m_lastCartridge;
  if (status >= 2001 && status <= 2004) return status == m_powerState;
  if (status == 1001) return m_bFlagWhenIdle.exchange(false);
  return true;
}

void CPOSPrinter::FireEvent(COPOSEvent& event, bool current) {
  // The event queue holds a reference on this object while the handler runs.
  XStringW text;
  bool delivered = true;
  switch (event.GetType()) {
    case COPOSEvent::kStatusUpdate: {
      auto* e = static_cast<CStatusUpdateEvent*>(&event);
      m_log.Info("POSPrinter StatusUpdate %d", e->m_status);
      if (const char* t = StatusText(e->m_status)) m_log.Info(t);
      text = XStringW::Formatted("StatusUpdate(%d)", e->m_status);
      delivered = current;
      if (delivered) m_controlObject.InvokeMethod(m_dispidStatusUpdate, {CVariant(e->m_status)});
      break;
    }
    case COPOSEvent::kOutputComplete: {
      auto* e = static_cast<COutputCompleteEvent*>(&event);
      m_log.Info(" ********* OUTPUT COMPLETE EVENT \r\n");
      m_log.Info("OutputComplete %d", e->m_outputId);
      text = XStringW::Formatted("OutputComplete(%d)", e->m_outputId);
      m_controlObject.InvokeMethod(m_dispidOutputComplete, {CVariant(e->m_outputId)});
      break;
    }
    case COPOSEvent::kError: {
      auto* e = static_cast<CErrorEvent*>(&event);
      RefreshState();
      m_log.Info("Error %s", ResultCodeText(e->m_resultCode, e->m_resultCodeExtended));
      text = XStringW::Formatted("Error(%s)", ResultCodeText(e->m_resultCode, e->m_resultCodeExtended));
      int32_t response = e->m_errorResponse;
      m_controlObject.InvokeMethod(m_dispidError, {CVariant(e->m_resultCode), CVariant(e->m_resultCodeExtended),
                                                   CVariant(e->m_errorLocus), CVariant::ByRef(&response)});
      switch (response) {
        case OPOS_ER_RETRY: m_log.Info(" ********* [ERROR MSG] : RETRY\r\n"); break;
        case OPOS_ER_CLEAR: m_log.Info(" ********* [ERROR MSG] : CLEAR\r\n"); break;
        case OPOS_ER_CONTINUEINPUT: m_log.Info(" ********* [ERROR MSG] : CONTINUEINPUT\r\n"); break;
        default: m_log.Info(" ********* [ERROR MSG] : DEFAULT\r\n"); break;
      }
      e->m_errorResponse = response;
      m_errorResponse = response;
      m_errorResponseEvent.Set();
      break;
    }
    default: break;
  }
  m_log.Info("********* POSPrinter Event %s: %s", text,
             delivered ? u"Delivery complete" : u"Not delivered because out-of-date");
}
