// PrintBytes.h — named printer bytes and small helpers shared by the print-data tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "common/KRVQueue.h"

namespace pdtest {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t LF = 0x0A;
constexpr uint8_t FF = 0x0C;
constexpr uint8_t CR = 0x0D;
constexpr uint8_t ESC = 0x1B;
constexpr uint8_t GS = 0x1D;
constexpr uint8_t BS = 0x08;
constexpr uint8_t US = 0x1F;

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
template <typename... T>
Bytes B(T... b) {
  return Bytes{static_cast<uint8_t>(b)...};
}
inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes Of(const CKRVQueue& q) { return Bytes(q.GetData(), q.GetData() + q.GetLength()); }
inline Bytes Repeat(const Bytes& b, int n) {
  Bytes r;
  for (int i = 0; i < n; ++i) r = r + b;
  return r;
}

// Printer commands, as the printer reads them.
inline Bytes Align(uint8_t n) { return {ESC, 0x61, n}; }
inline Bytes Mode(uint8_t n) { return {ESC, 0x21, n}; }
inline Bytes Size(uint8_t n) { return {GS, 0x21, n}; }
inline Bytes Bold(uint8_t n) { return {ESC, 0x45, n}; }
inline Bytes Underline(uint8_t n) { return {ESC, 0x2D, n}; }
inline Bytes Reverse(uint8_t n) { return {GS, 0x42, n}; }
inline Bytes Spacing(uint8_t n) { return {ESC, 0x33, n}; }
inline Bytes CodePage(uint8_t n) { return {ESC, 0x74, n}; }
inline Bytes Intl(uint8_t n) { return {ESC, 0x52, n}; }
inline Bytes UpsideDown(uint8_t n) { return {ESC, 0x7B, n}; }
inline Bytes CharSpacing(uint8_t n) { return {ESC, 0x20, n}; }
inline Bytes PrintColor(uint8_t n) { return {ESC, 0x72, n}; }
inline Bytes CharColor(uint8_t n) { return {GS, 0x28, 0x4E, 0x02, 0x00, 0x30, n}; }
inline Bytes MultiByte(uint8_t n) { return {BS, 0x53, 0x46, n}; }
inline Bytes FontC() { return {BS, 0x4D, 0x00, 0x43}; }
inline Bytes ThaiMode(uint8_t n) { return {US, US, 0x09, n}; }
inline Bytes Position(uint8_t lo, uint8_t hi) { return {ESC, 0x24, lo, hi}; }
inline Bytes FeedDots(uint8_t n) { return {ESC, 0x4A, n}; }
inline Bytes FeedLines(uint8_t n) { return {ESC, 0x64, n}; }
inline Bytes PartialCut() { return {GS, 0x56, 0x01}; }
inline Bytes FeedAndCut() { return {GS, 0x56, 0x42, 0x00}; }
inline Bytes Eject(uint8_t n) { return {GS, 0x65, n, 0x00}; }
inline Bytes NvPrint(uint8_t k1, uint8_t k2) { return {GS, 0x28, 0x4C, 0x06, 0x00, 0x30, 0x45, k1, k2, 0x01, 0x01}; }
inline Bytes DownloadPrint() { return {GS, 0x2F, 0x00}; }

}  // namespace pdtest

namespace std {
// Readable failure messages: bytes as hex.
inline void PrintTo(const vector<uint8_t>& v, ostream* os) {
  static const char* hex = "0123456789ABCDEF";
  for (size_t i = 0; i < v.size(); ++i) *os << (i ? " " : "") << hex[v[i] >> 4] << hex[v[i] & 15];
}
}  // namespace std
