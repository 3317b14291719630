// LineSource.cpp — lines from a text held in memory.
#include "LineSource.h"

namespace krv::posctl {
namespace {

class CTextLines : public CLineSource {
 public:
  explicit CTextLines(std::string text) : m_text(std::move(text)) {}
  bool Next(std::string* line) override {
    if (m_pos >= m_text.size()) return false;
    size_t end = m_text.find('\n', m_pos);
    if (end == std::string::npos) end = m_text.size();
    line->assign(m_text, m_pos, end - m_pos);
    m_pos = end + 1;
    return true;
  }

 private:
  std::string m_text;
  size_t m_pos = 0;
};

}  // namespace

std::unique_ptr<CLineSource> CLineSource::FromText(std::string text) {
  return std::make_unique<CTextLines>(std::move(text));
}

}  // namespace krv::posctl
