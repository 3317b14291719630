// VirtualPrinterQueries.cpp — the virtual printer's statistics and presenter-status replies and
// the scripting commands that shape them.
#include <cstdlib>
#include <mutex>

#include "tools/vprinter/VPrinterImpl.h"

namespace krv::vprinter {

namespace {
// The statistics query's n values these counters answer to; any other n gets no reply.
constexpr uint32_t kCutterCounter = 0x63;
constexpr uint32_t kHeadCounter = 0x68;
}  // namespace

// Replies "_", the decimal counter value and a NUL, or nothing when n is unknown or its counter is
// off in statCounters (bit 0 cutter, bit 1 head); with statCutterBase 100 and 5 cuts the reply is
// "_105" plus NUL.
std::vector<uint8_t> VirtualPrinter::Impl::StatisticsReplyLocked(uint32_t n) const {
  std::string value;
  if (n == kCutterCounter && (statCounters & 1)) value = std::to_string(opt.statCutterBase + counters.cuts);
  if (n == kHeadCounter && (statCounters & 2))
    value = std::to_string(opt.statHeadBase + counters.textLines + counters.feeds);
  if (value.empty()) return {};
  const std::string text = "_" + value + std::string(1, '\0');
  return std::vector<uint8_t>(text.begin(), text.end());
}

bool VirtualPrinter::Impl::PresenterReplyLocked(uint8_t& byte) const {
  // presenterReply -2 withholds the reply, -1 derives the byte from presenterPaper (0x01 when
  // paper waits), and 0..255 is sent as is.
  if (presenterReply == -2) return false;
  byte = presenterReply >= 0 ? static_cast<uint8_t>(presenterReply) : static_cast<uint8_t>(presenterPaper ? 0x01 : 0x00);
  return true;
}

// False leaves a command other than these two unhandled; true means result holds the answer.
bool VirtualPrinter::Impl::ExecuteQueryScript(const std::string& cmd, const std::string& arg, std::string& result) {
  const std::string bad = "error: bad argument \"" + arg + "\" for " + cmd;
  if (cmd == "statistics") {
    uint8_t mask;
    if (arg == "both") mask = 3;
    else if (arg == "cutter") mask = 1;
    else if (arg == "head") mask = 2;
    else if (arg == "none") mask = 0;
    else return result = bad, true;
    std::lock_guard<std::mutex> lk(m_mutex);
    statCounters = mask;
  } else if (cmd == "presenter-status") {
    int reply;
    if (arg == "auto") {
      reply = -1;
    } else if (arg == "none") {
      reply = -2;
    } else {
      char* end = nullptr;
      // Base 0 takes decimal, 0x hex or leading-0 octal, so "0x81" gives 129; empty text, trailing
      // characters and values above 255 are refused.
      unsigned long v = std::strtoul(arg.c_str(), &end, 0);
      if (arg.empty() || *end || v > 255) return result = bad, true;
      reply = static_cast<int>(v);
    }
    std::lock_guard<std::mutex> lk(m_mutex);
    presenterReply = reply;
  } else {
    return false;
  }
  result = "ok";
  return true;
}

const char* QueryScriptHelp() {
  return "  statistics both|cutter|head|none   counters the statistics query answers\n"
         "  presenter-status auto|none|BYTE    presenter status reply (auto: paper waiting = 1)\n";
}

}  // namespace krv::vprinter
