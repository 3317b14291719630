// State.cpp — the shared device connection and the process-wide connection table.
#include "posprinter/State.h"

#include <algorithm>
#include <vector>

#include "platform/Apartment.h"
#include "platform/Bstr.h"
#include "platform/Profile.h"
#include "platform/Registry.h"
#include "port/PortFacade.h"
#include "port/PortInterface.h"
#include "port/PortListMng.h"
#include "posprinter/OposConst.h"
#include "posprinter/PortConfig.h"

namespace {

constexpr uint32_t kPowerCommandId = 1124;

int OwnerIndex(uint8_t ownerBit) {
  switch (ownerBit) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    case 8: return 3;
    case 16: return 4;
    case 32: return 5;
    default: return -1;
  }
}

const char16_t* OwnerClass(uint8_t ownerBit) {
  switch (ownerBit) {
    case 2: return u"CashDrawer";
    case 4: return u"LineDisplay";
    case 8: return u"MSR";
    case 16: return u"SmartCardRW";
    default: return u"POSPrinter";  // 1 and the label printer (32)
  }
}

struct Entry {
  std::shared_ptr<CState> state;
  XStringW portName;  // as configured (what log lines show)
  XStringW key;       // what identifies the physical port (TableKey)
  uint8_t ownerMask = 0;
};

// The physical port of a configuration: its port name, and for a network printer also its TCP
// port, since one print server serves several printers on one address (9100, 9101, ...).
XStringW TableKey(const SPortConfig& cfg) {
  if (cfg.type != SPortConfig::kEthernet && cfg.type != SPortConfig::kWireless) return cfg.portName;
  XStringW key;
  key.Format("%@:%d", cfg.portName, cfg.baudOrTcpPort > 0 ? cfg.baudOrTcpPort : 9100);
  return key;
}

std::mutex g_tableMutex;        // guards g_table
std::vector<Entry> g_table;     // newest first

void StatusReceiver(const uint8_t* status, void* context);
void PowerReceiver(bool online, void* context);

}  // namespace

// Grants the table code access to the connection's port binding.
struct StateTableAccess {
  static void Bind(CStateCommon& s, uint32_t portId, int kind, const XStringW& description) {
    s.m_portId = portId;
    s.m_portKind = kind;
    s.m_description = description;
    s.m_facade->AttachPort(static_cast<int>(portId));
  }
};

// ---------------------------------------------------------------------------------------------
// CStateCommon

CStateCommon::CStateCommon() : m_facade(std::make_unique<CPortFacade>()) {}
CStateCommon::~CStateCommon() = default;

bool CStateCommon::Open(uint8_t ownerBit) {
  std::lock_guard<std::mutex> lock(m_openMutex);
  auto mng = CPortListMng::Instance();
  if (mng->OpenPort(static_cast<int>(m_portId), ownerBit) <= 0) return false;
  // The facade takes the connected state of the port when it attaches.
  m_facade->AttachPort(static_cast<int>(m_portId));
  m_openMask.fetch_or(ownerBit);
  return true;
}

int CStateCommon::Write(const uint8_t* data, uint32_t length) {
  return static_cast<int>(m_facade->Write(data, length));
}

int CStateCommon::Read(uint8_t* buffer, uint32_t length, uint32_t timeoutMs, int deviceId) {
  return static_cast<int>(m_facade->Read(buffer, length, timeoutMs, deviceId));
}

int CStateCommon::WriteRead(const uint8_t* request, uint32_t requestLength, uint32_t timeoutMs, int expected,
                            const uint8_t* start, uint32_t startLength, const uint8_t* end, uint32_t endLength,
                            uint8_t* out, uint32_t capacity, int deviceId) {
  return m_facade->WriteRead(kFramingNone, request, requestLength, timeoutMs, expected, start, startLength, end,
                             endLength, out, capacity, deviceId);
}

int CStateCommon::WaitReadAvailable(uint32_t timeoutMs, int count, int deviceId) {
  return static_cast<int>(m_facade->WaitReadAvailable(timeoutMs, count < 0 ? 0 : count, deviceId));
}

void CStateCommon::Clear(int deviceId) { m_facade->Clear(deviceId); }

void CStateCommon::WriteLock(bool locked) { m_facade->WriteLock(locked); }

bool CStateCommon::IsConnected() const { return CPortListMng::Instance()->IsConnected(static_cast<int>(m_portId)); }

bool CStateCommon::Lock(uint32_t timeoutMs) {
  if (!m_lock.Lock(timeoutMs)) return false;
  ++m_lockHolders;
  return true;
}

void CStateCommon::Unlock() {
  --m_lockHolders;
  m_lock.Unlock();
}

// ---------------------------------------------------------------------------------------------
// CState

CState::CState() {
  for (int i = 0; i < 6; ++i) m_contexts[i] = ReceiverContext{this, static_cast<uint8_t>(1u << i)};
}

CState::~CState() {
  if (m_powerWindow) krv::Apartment::DestroyWindow(m_powerWindow);
}

bool CState::CreatePowerWindow() {
  auto apartment = krv::Apartment::CurrentOrDefault();
  if (!apartment) return false;
  m_powerWindow = apartment->CreateWindow([this](uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    if (msg != krv::kWmCommand || (wParam & 0xFFFF) != kPowerCommandId) return;
    const int state = lParam ? 1 : 0;
    if (state == m_lastPowerState) return;  // a repeated state (one post per owner) changes nothing
    m_lastPowerState = state;
    std::lock_guard<std::mutex> lock(m_sinkMutex);
    if (m_drawer) m_drawer->OnPowerStatus(state == 1);
    if (m_printer) m_printer->OnPowerStatus(state == 1);
    if (m_display) m_display->OnPowerStatus(state == 1);
  });
  return m_powerWindow != 0;
}

void CState::PostPower(bool online) {
  if (m_powerWindow) krv::Apartment::PostMessage(m_powerWindow, krv::kWmCommand, kPowerCommandId, online ? 1 : 0);
}

bool CState::Open(uint8_t ownerBit) {
  if (OwnerIndex(ownerBit) < 0) return false;
  if (!CStateCommon::Open(ownerBit)) return false;
  ReceiverContext* ctx = &m_contexts[OwnerIndex(ownerBit)];
  // The display reads nothing back: no automatic status, only the connection state.
  if (ownerBit != opos::OWNER_LINEDISPLAY) m_facade->SetAsbMode(true, ownerBit, &StatusReceiver, ctx);
  m_facade->SetPowerStatusReceiver(ownerBit, &PowerReceiver, ctx);
  return true;
}

bool CState::Close(uint8_t ownerBit) {
  if (ownerBit == opos::OWNER_LINEDISPLAY) {
    // The display only closes the port for itself: it never switched automatic status on.
    std::lock_guard<std::mutex> lock(m_openMutex);
    const uint8_t before = m_openMask.fetch_and(static_cast<uint8_t>(~ownerBit));
    if ((before & ownerBit) == 0) return false;
    m_facade->SetPowerStatusReceiver(ownerBit, nullptr, nullptr);
    return CPortListMng::Instance()->ClosePort(static_cast<int>(m_portId), ownerBit) == 0;
  }
  bool bluetoothPause = false;
  {
    std::lock_guard<std::mutex> lock(m_openMutex);
    const uint8_t before = m_openMask.fetch_and(static_cast<uint8_t>(~ownerBit));
    const bool wasOpen = (before & ownerBit) != 0;
    if (wasOpen) {
      // This owner's receivers go first: no report reaches it after it closed.
      m_facade->SetAsbMode(false, ownerBit, nullptr, nullptr);
      m_facade->SetPowerStatusReceiver(ownerBit, nullptr, nullptr);
    }
    if (wasOpen && (before & ~ownerBit) == 0) {
      static const uint8_t kAutoStatusOff[] = {0x1D, 0x61, 0x00};
      m_facade->Write(kAutoStatusOff, sizeof(kAutoStatusOff));
    }
    if (!wasOpen) return false;
    int remain = CPortListMng::Instance()->ClosePort(static_cast<int>(m_portId), ownerBit);
    if (remain != 0) return false;
    std::lock_guard<std::mutex> sinks(m_sinkMutex);
    bluetoothPause = m_printer ? m_printerBluetooth.load() : m_drawerBluetooth.load();
  }
  // A Bluetooth serial link needs time before it can be opened again.
  if (bluetoothPause) krv::SleepMs(3000);
  return true;
}

void CState::SetSink(uint8_t ownerBit, IStatusSink* sink) {
  std::lock_guard<std::mutex> lock(m_sinkMutex);
  if (ownerBit == opos::OWNER_POSPRINTER) m_printer = sink;
  if (ownerBit == opos::OWNER_CASHDRAWER) m_drawer = sink;
  if (ownerBit == opos::OWNER_LINEDISPLAY) m_display = sink;
}

IStatusSink* CState::GetSink(uint8_t ownerBit) const {
  std::lock_guard<std::mutex> lock(m_sinkMutex);
  if (ownerBit == opos::OWNER_POSPRINTER) return m_printer;
  if (ownerBit == opos::OWNER_CASHDRAWER) return m_drawer;
  if (ownerBit == opos::OWNER_LINEDISPLAY) return m_display;
  return nullptr;
}

void CState::SetBluetoothPause(uint8_t ownerBit, bool bluetooth) {
  if (ownerBit == opos::OWNER_POSPRINTER) m_printerBluetooth = bluetooth;
  if (ownerBit == opos::OWNER_CASHDRAWER) m_drawerBluetooth = bluetooth;
}

void CState::DeliverStatus(uint8_t ownerBit, const uint8_t status[4]) {
  std::lock_guard<std::mutex> lock(m_sinkMutex);
  IStatusSink* sink = ownerBit == opos::OWNER_POSPRINTER   ? m_printer
                      : ownerBit == opos::OWNER_CASHDRAWER ? m_drawer
                                                           : nullptr;
  if (sink) sink->OnAutoStatus(status);
}

namespace {

void StatusReceiver(const uint8_t* status, void* context) {
  auto* ctx = static_cast<CState::ReceiverContext*>(context);
  if (ctx && status) ctx->state->DeliverStatus(ctx->ownerBit, status);
}

void PowerReceiver(bool online, void* context) {
  auto* ctx = static_cast<CState::ReceiverContext*>(context);
  if (ctx) ctx->state->PostPower(online);
}

// Port log settings of a new entry, from the owner's key and setup.inf of its install directory.
void ApplyPortLogSettings(CPortListMng& mng, const XStringW& logName, uint8_t ownerBit) {
  krv::Registry reg = krv::Registry::Default();
  std::u16string key = krvcfg::DeviceKey(OwnerClass(ownerBit), logName.ToStd());
  if (key.empty()) return;
  auto inf = reg.GetString(key, u"inf");
  const std::string dir = krv::NormalizeSeparators(krv::ParentPath(inf ? krv::U16ToUtf8(*inf) : std::string()));
  uint32_t binary = reg.GetDword(key, u"Binary").value_or(0);
  uint32_t logValue = reg.GetDword(key, u"Log").value_or(0);
  const std::string setup = krv::JoinPath(dir, ownerBit == opos::OWNER_LABELPRINTER ? "setup_label.inf" : "setup.inf");
  int portLog = krv::GetPrivateProfileInt(setup, u"SPECIAL", u"PortLog", 0);
  int encLog = krv::GetPrivateProfileInt(setup, u"SPECIAL", u"EncLog", 0);
  if (encLog) binary = 0;
  mng.SetEncryptedLog(encLog != 0);
  int level = logValue == 1 ? portLog + 1 : static_cast<int>(logValue);
  if (level == 0 && binary == 0) return;
  XStringW folder;
  if (krv::GetPrivateProfileInt(krv::JoinPath(dir, "setup.inf"), u"SPECIAL", u"UserAccountLog", 0) == 1)
    folder = CKRVLoger::Instance().LogFolder();
  else
    folder = XStringW::FromUtf8(krv::JoinPath(dir, "Log"));
  mng.SetTraceLevel(level);
  mng.SetBinaryTrace(binary != 0);
  mng.SetLogFolder(folder);
}

}  // namespace


// ---------------------------------------------------------------------------------------------
// Connection table

namespace krvstate {

uint32_t CreateOrJoin(const XStringW& logName, const SPortConfig& cfg, uint8_t ownerBit, const CSOLog& log) {
  if (OwnerIndex(ownerBit) < 0 || cfg.portName.IsEmpty()) return 0;
  auto mng = CPortListMng::Instance();
  std::lock_guard<std::mutex> lock(g_tableMutex);

  const XStringW key = TableKey(cfg);
  for (Entry& e : g_table) {
    if (!(e.key == key)) continue;  // exact, case-sensitive
    if (e.ownerMask & ownerBit) return 0;         // one logical device per class and port
    // Join: the entry's port as it is, whatever this device's own description says.
    int id = mng->Create(static_cast<uint32_t>(e.state->PortKind()), e.state->Description(), ownerBit);
    if (id <= 0 || static_cast<uint32_t>(id) != e.state->PortId()) {
      if (id > 0) mng->Remove(id, ownerBit);
      return 0;
    }
    e.ownerMask |= ownerBit;
    return e.state->PortId();
  }

  const int kind = krvcfg::PortKindOf(cfg);
  const XStringW description = krvcfg::PortDescriptionOf(cfg);
  ApplyPortLogSettings(*mng, logName, ownerBit);
  auto state = std::make_shared<CState>();
  state->CreatePowerWindow();
  int id = mng->Create(static_cast<uint32_t>(kind), description, ownerBit);
  if (id <= 0) return 0;
  StateTableAccess::Bind(*state, static_cast<uint32_t>(id), kind, description);
  if (kind == kPortNetPRN) {
    mng->SetNetworkConnectionTimeout(id, cfg.connectTimeout, cfg.pingTimeout, cfg.pingCount);
    mng->SetNetworkReadTimeout(id, cfg.readTimeout);
  }
  Entry e;
  e.state = state;
  e.portName = cfg.portName;
  e.key = key;
  e.ownerMask = ownerBit;
  g_table.insert(g_table.begin(), std::move(e));
  (void)log;
  return static_cast<uint32_t>(id);
}

std::shared_ptr<CState> Find(uint32_t portId) {
  if (portId == 0) return nullptr;
  std::lock_guard<std::mutex> lock(g_tableMutex);
  for (Entry& e : g_table)
    if (e.state->PortId() == portId) return e.state;
  return nullptr;
}

bool RemoveOwner(uint32_t portId, uint8_t ownerBit) {
  if (OwnerIndex(ownerBit) < 0 || portId == 0) return false;
  std::shared_ptr<CState> state;
  {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    auto it = std::find_if(g_table.begin(), g_table.end(), [&](const Entry& e) { return e.state->PortId() == portId; });
    if (it == g_table.end()) return false;
    it->ownerMask &= static_cast<uint8_t>(~ownerBit);
    state = it->state;
  }
  // The port manager may stop the port's read thread: never with the table lock held.
  int remain = CPortListMng::Instance()->Remove(static_cast<int>(portId), ownerBit);
  if (remain > 0) return false;
  std::lock_guard<std::mutex> lock(g_tableMutex);
  auto it = std::find_if(g_table.begin(), g_table.end(), [&](const Entry& e) { return e.state == state; });
  if (it != g_table.end() && it->ownerMask == 0) g_table.erase(it);
  return true;
}

uint8_t OwnerMask(uint32_t portId) {
  std::lock_guard<std::mutex> lock(g_tableMutex);
  for (Entry& e : g_table)
    if (e.state->PortId() == portId) return e.ownerMask;
  return 0;
}

int EntryCount() {
  std::lock_guard<std::mutex> lock(g_tableMutex);
  return static_cast<int>(g_table.size());
}

}  // namespace krvstate
