// Statistics.h — pieces of RetrieveStatistics: the reply splitter, the counter parser and the
// statistics document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace krvstat {

struct Counters {
  uint32_t cutter = 0;
  uint32_t head = 0;
};

// Splits received bytes into replies of the form "_" + text + NUL. Bytes outside a reply are
// skipped; a reply longer than kMaxReplyText is dropped (counted) instead of growing without end.
class CReplySplitter {
 public:
  static constexpr size_t kMaxReplyText = 64;
  void Feed(const uint8_t* bytes, size_t length);
  const std::vector<std::string>& Replies() const { return m_replies; }
  int Dropped() const { return m_dropped; }

 private:
  std::vector<std::string> m_replies;
  std::string m_text;
  bool m_inReply = false;
  bool m_overlong = false;
  int m_dropped = 0;
};

// A counter reply: decimal digits only, at most 4294967295. False otherwise.
bool ParseCounter(const std::string& text, uint32_t& value);

// Text for XML character data and attribute values.
std::u16string EscapeXml(std::u16string_view text);

// The statistics document, lines ending in CR LF.
std::u16string BuildDocument(const Counters& counters, int serviceObjectVersion, std::u16string_view modelName);

}  // namespace krvstat
