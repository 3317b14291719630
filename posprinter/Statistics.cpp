// Statistics.cpp — RetrieveStatistics: the printer's cutter and head counters as a UnifiedPOS
// statistics document. ResetStatistics and UpdateStatistics are not supported.
//
// The counters are read in one exchange under the connection lock: the cutter query, the head
// query and the vendor-name query, whose reply ends the exchange. Each reply is "_" + text +
// NUL; a reply that is not a number (the vendor name) ends the counters.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/Bstr.h"
#include "posprinter/OposConst.h"
#include "posprinter/POSPrinter.h"
#include "posprinter/Statistics.h"

using namespace opos;

namespace {

constexpr uint8_t kStatisticsQuery[] = {0x08, 0x0E, 0x53, 0x23, 0x1E, 0x01, 0x63,   // cutter counter
                                        0x08, 0x0E, 0x53, 0x23, 0x1E, 0x01, 0x68,   // head counter
                                        0x1D, 0x49, 0x42};                          // vendor name
constexpr uint32_t kStatisticsLockMs = 3000;
constexpr uint32_t kStatisticsSettleMs = 100;
constexpr uint32_t kStatisticsReplyMs = 3000;
constexpr size_t kStatisticsReplies = 3;

}  // namespace

namespace krvstat {

void CReplySplitter::Feed(const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b = bytes[i];
    if (!m_inReply) {
      if (b == '_') {
        m_inReply = true;
        m_overlong = false;
        m_text.clear();
      }
      continue;  // bytes outside a reply are not ours
    }
    if (b == 0x00) {
      m_inReply = false;
      if (m_overlong) {
        ++m_dropped;
      } else {
        m_replies.push_back(m_text);
      }
      m_text.clear();
      continue;
    }
    if (m_text.size() < kMaxReplyText) {
      m_text.push_back(static_cast<char>(b));
    } else {
      m_overlong = true;
    }
  }
}

bool ParseCounter(const std::string& text, uint32_t& value) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

std::u16string EscapeXml(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    switch (c) {
      case u'&': out += u"&amp;"; break;
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      case u'"': out += u"&quot;"; break;
      case u'\'': out += u"&apos;"; break;
      default:
        // Control characters other than tab, line feed and carriage return cannot appear in XML.
        if (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') {
          out += u'?';
        } else {
          out += c;
        }
        break;
    }
  }
  return out;
}

std::u16string BuildDocument(const Counters& counters, int serviceObjectVersion, std::u16string_view modelName) {
  const unsigned version = static_cast<unsigned>(serviceObjectVersion);
  XStringW doc;
  auto line = [&doc](const XStringW& text) {
    doc += text;
    doc += u"\r\n";
  };
  line(u"<?xml version='1.0'?>");
  line(u"<UPOSStat version=\"1.13.0\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
       u"xmlns=\"http://www.nrf-arts.org/UnifiedPOS/namespace/\" "
       u"xsi:schemaLocation=\"http://www.nrf-arts.org/UnifiedPOS/namespace/ UPOSStat.xsd\">");
  line(u"<Event>");
  const std::pair<const char16_t*, uint32_t> parameters[] = {{u"Cutter", counters.cutter}, {u"Head", counters.head}};
  for (const auto& p : parameters) {
    line(u"\t<Parameter>");
    line(XStringW().Format(u"\t<Name>%s</Name>", p.first));
    line(XStringW().Format(u"\t<Value>%u</Value>", p.second));
    line(u"\t</Parameter>");
  }
  line(u"\t</Event>");
  line(u"\t<Equipment>");
  line(XStringW().Format(u"\t<UnifiedPOSVersion>%u.%u.%u</UnifiedPOSVersion>", version / 1000000,
                         (version / 1000) % 1000, version % 1000));
  line(u"\t<DeviceCategory UPOS=\"POSPrinter\"/>");
  line(u"\t<ManufacturerName>KORVANE</ManufacturerName>");
  line(XStringW().Format(u"\t<ModelName>%s</ModelName>", EscapeXml(modelName)));
  line(u"</Equipment>");
  line(u"</UPOSStat>");
  return doc.ToStd();
}

}  // namespace krvstat

int32_t CPOSPrinter::ReadStatistics(krvstat::Counters& counters) {
  counters = {};
  std::shared_ptr<CState> st = m_bClaimed ? krvstate::Find(m_dwID) : nullptr;
  if (!st) {
    m_log.Error("-ReadStatistics : the port is not open");
    return OPOS_E_FAILURE;
  }
  if (!st->Lock(kStatisticsLockMs)) {
    m_log.Error("ReadStatistics Locked - exiting");
    return OPOS_E_FAILURE;
  }
  st->Clear(OWNER_POSPRINTER);
  const int written = st->Write(kStatisticsQuery, sizeof(kStatisticsQuery));
  if (written != static_cast<int>(sizeof(kStatisticsQuery))) {
    st->Unlock();
    m_log.Error("-ReadStatistics : written bytes(%d/%d)", written < 0 ? 0 : written,
                static_cast<int>(sizeof(kStatisticsQuery)));
    return OPOS_E_FAILURE;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(kStatisticsSettleMs));
  krvstat::CReplySplitter replies;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStatisticsReplyMs);
  uint8_t buffer[64];
  // Until the three replies are in, or the vendor name (the last query's reply, not a number)
  // shows that the printer left a counter unanswered.
  auto complete = [&replies] {
    const auto& r = replies.Replies();
    uint32_t unused = 0;
    return r.size() >= kStatisticsReplies || (!r.empty() && !krvstat::ParseCounter(r.back(), unused));
  };
  while (!complete()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const uint32_t slice = static_cast<uint32_t>(
        std::min<int64_t>(50, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1));
    int available = st->WaitReadAvailable(slice, 1, OWNER_POSPRINTER);
    if (available <= 0) continue;
    const uint32_t want = std::min<uint32_t>(static_cast<uint32_t>(available), sizeof(buffer));
    const int got = st->Read(buffer, want, slice, OWNER_POSPRINTER);
    if (got > 0) replies.Feed(buffer, static_cast<size_t>(got));
  }
  st->Unlock();
  if (replies.Dropped() > 0) m_log.Error("-ReadStatistics : %d overlong replies dropped", replies.Dropped());
  // Numbers in order: the first is the cutter counter, the second the head counter; the
  // vendor name (not a number) ends them.
  uint32_t* targets[] = {&counters.cutter, &counters.head};
  size_t next = 0;
  for (const std::string& text : replies.Replies()) {
    uint32_t value = 0;
    if (next >= 2 || !krvstat::ParseCounter(text, value)) break;
    *targets[next++] = value;
  }
  m_log.Info("-ReadStatistics : Cutter=%u, Head=%u (%d replies)", counters.cutter, counters.head,
             static_cast<int>(replies.Replies().size()));
  return OPOS_SUCCESS;
}

int32_t CPOSPrinter::RetrieveStatistics(BSTR* pStatistics) {
  m_log.Info("m_ctlPosPrinter1.RetrieveStatistics();");
  m_resultCode = 0;
  m_resultCodeExtended = 0;
  if (!m_config.capStatisticsReporting) {
    m_log.Error("Current model is not supported.");
    if (pStatistics) SysReAllocString(pStatistics, u"Not Supported function.");
    return m_resultCode = OPOS_E_ILLEGAL;
  }
  krvstat::Counters counters;
  const int32_t rc = ReadStatistics(counters);
  if (rc != OPOS_SUCCESS) return m_resultCode = rc;
  const std::u16string doc = krvstat::BuildDocument(counters, m_config.serviceObjectVersion, m_config.deviceName.ToStd());
  if (pStatistics && !SysReAllocStringLen(pStatistics, doc.data(), static_cast<UINT>(doc.size()))) {
    m_log.Error("-RetrieveStatistics : out of memory");
    return m_resultCode = OPOS_E_FAILURE;
  }
  return m_resultCode = OPOS_SUCCESS;
}
