// Temporary stand-in for the display command builder (only the operations text output uses).
#pragma once
#include <cstdint>
#include <vector>
class CDisplayCommand {
 public:
  // Each coordinate is cut to uint8_t, so a value above 255 wraps (300 is sent as 44).
  uint32_t MoveCursor(int x, int y) { return Put({0x1F, 0x24, uint8_t(x), uint8_t(y)}); }
  uint32_t SetReverse(int n) { return Put({0x1F, 0x72, uint8_t(n)}); }
  uint32_t HorizontalScrollMode() { return Put({0x1F, 0x03}); }
  uint32_t OverwriteMode() { return Put({0x1F, 0x01}); }
  uint32_t SetBlink(int n) { return Put({0x1F, 0x45, uint8_t(n)}); }
  uint32_t SelectCodeTable(int n) { return Put({0x1B, 0x74, uint8_t(n)}); }
  // Every method returns the number of bytes it appended, so a caller can add the results to track
  // how far the buffer has grown.
  uint32_t AppendByte(uint8_t b) { return Put({b}); }
  uint32_t AppendBytes(const uint8_t* p, uint32_t n) { m_b.insert(m_b.end(), p, p + n); return n; }
  const uint8_t* GetData() const { return m_b.data(); }
  uint32_t GetLength() const { return uint32_t(m_b.size()); }
 private:
  // Appends the list in order to the one buffer that GetData and GetLength expose; a later append
  // may reallocate it, so a pointer from GetData can go stale.
  uint32_t Put(std::initializer_list<uint8_t> l) { m_b.insert(m_b.end(), l); return uint32_t(l.size()); }
  std::vector<uint8_t> m_b;
};
