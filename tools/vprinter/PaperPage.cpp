// PaperPage.cpp — the paper's page mode: items printed between ESC L and FF gather on a page,
// which goes onto the roll as one item turned by its print direction.
#include <algorithm>

#include "tools/vprinter/Paper.h"

namespace krv::vprinter {

void CPaper::BeginPage() {
  if (m_inPage) return;
  if (!m_line.empty()) PrintLine();
  m_inPage = true;
  m_pageStart = m_items.size();
  m_keptPage.clear();
  m_pageX = m_pageY = 0;
  m_pageWidth = static_cast<int>(m_width);
  m_pageHeight = 0;
  m_pageDirection = 0;
  m_pendingPageY = -1;
}

void CPaper::SetPageArea(int x, int yHalfDots, int width, int heightHalfDots) {
  m_pageX = std::clamp(x, 0, 65535);
  m_pageY = std::clamp(yHalfDots / 2, 0, 65535);
  m_pageWidth = std::clamp(width, 0, 65535);
  m_pageHeight = std::clamp(heightHalfDots / 2, 0, 65535);
}

void CPaper::SetPageDirection(int direction) { m_pageDirection = direction & 3; }

void CPaper::SetPageVerticalPosition(int halfDots) {
  if (!m_line.empty()) PrintLine();
  m_pendingPageY = halfDots / 2;
}

void CPaper::PrintPage(bool keep) {
  if (!m_inPage) {
    PrintLine();
    return;
  }
  if (!m_line.empty()) PrintLine();
  PaperItem page;
  page.kind = PaperItem::Kind::Page;
  page.children = m_keptPage;
  const size_t start = std::min(m_pageStart, m_items.size());
  for (size_t i = start; i < m_items.size(); ++i) page.children.push_back(std::move(m_items[i]));
  m_items.resize(start);
  page.direction = m_pageDirection;
  page.originX = m_pageX;
  page.originY = m_pageY;
  const bool sideways = m_pageDirection == 1 || m_pageDirection == 3;
  const int area = m_pageHeight > 0 ? m_pageHeight : 1662;
  // In the page's own frame: lines run along the width of the print direction.
  page.width = sideways ? area : std::max(m_pageWidth, 1);
  page.height = sideways ? std::max(m_pageWidth, 1) : area;
  if (keep) m_keptPage = page.children;
  if (!page.children.empty()) m_items.push_back(std::move(page));
  m_pageStart = m_items.size();
  if (!keep) {
    m_inPage = false;
    m_keptPage.clear();
  }
}

void CPaper::EndPage() {
  if (!m_inPage) return;
  m_line.clear();
  m_items.resize(std::min(m_pageStart, m_items.size()));
  m_keptPage.clear();
  m_inPage = false;
}

}  // namespace krv::vprinter
