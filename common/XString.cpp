// XString.cpp — string classes, locked string lists and the shared wipe/release helpers.
#include "common/XString.h"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "platform/CodePage.h"

namespace krv {

namespace {
std::atomic<ReleaseHook> g_releaseHook{nullptr};
}  // namespace

void SecureWipe(void* p, size_t n) noexcept {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

void SetReleaseHook(ReleaseHook hook) noexcept { g_releaseHook.store(hook, std::memory_order_release); }

void WipeAndFree(void* p, size_t n) noexcept {
  if (p == nullptr) return;
  SecureWipe(p, n);
  if (ReleaseHook hook = g_releaseHook.load(std::memory_order_acquire)) hook(p, n);
  std::free(p);
}

}  // namespace krv

namespace {

constexpr int kMaxNumericOutput = 255;  // characters of one numeric conversion
constexpr auto kListLockWait = std::chrono::milliseconds(10000);

// The list lock is taken with an absolute system-clock deadline: libstdc++ implements that
// with pthread_mutex_timedlock, which ThreadSanitizer understands (a relative wait goes
// through pthread_mutex_clocklock, which it does not see). The wait only guards against a
// deadlock, so a step of the wall clock merely changes how long it lasts.
std::chrono::system_clock::time_point ListDeadline() { return std::chrono::system_clock::now() + kListLockWait; }

// Allocates n bytes or throws the run time's out-of-memory error.
void* AllocBytes(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

template <typename Ch>
size_t TextLength(const Ch* text) {
  if (text == nullptr) return 0;
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

template <typename Ch>
bool IsSpace(Ch c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

template <typename Ch>
Ch FoldLower(Ch c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<Ch>(c - 'A' + 'a') : c;
}

template <typename Ch>
bool IsDigit(Ch c) {
  return c >= '0' && c <= '9';
}

template <typename Ch>
bool IsHexDigit(Ch c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A private growable buffer for building text: doubles as it grows (the result is copied
// into the string with exact growth), and wipes every buffer it lets go of.
template <typename Ch>
class Scratch {
 public:
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { krv::WipeAndFree(m_data, m_capacity * sizeof(Ch)); }

  void Push(Ch c) {
    Ensure(1);
    m_data[m_size++] = c;
  }
  void Push(const Ch* p, size_t n) {
    if (n == 0) return;
    Ensure(n);
    std::memcpy(m_data + m_size, p, n * sizeof(Ch));
    m_size += n;
  }
  const Ch* Data() const { return m_data; }
  size_t Size() const { return m_size; }

 private:
  void Ensure(size_t n) {
    if (m_size + n <= m_capacity) return;
    size_t cap = std::max<size_t>(m_capacity * 2, std::max<size_t>(m_size + n, 64));
    Ch* p = static_cast<Ch*>(AllocBytes(cap * sizeof(Ch)));
    if (m_size != 0) std::memcpy(p, m_data, m_size * sizeof(Ch));
    krv::WipeAndFree(m_data, m_capacity * sizeof(Ch));
    m_data = p;
    m_capacity = cap;
  }
  Ch* m_data = nullptr;
  size_t m_size = 0;
  size_t m_capacity = 0;
};

// --- UTF-8 <-> UTF-16, independent of the code-page tables ---------------------------------

// Appends the UTF-16 form of UTF-8 bytes; each invalid or truncated sequence becomes U+FFFD.
void Utf8ToUtf16(const char* in, size_t n, Scratch<char16_t>& out) {
  const auto* s = reinterpret_cast<const unsigned char*>(in);
  size_t i = 0;
  while (i < n) {
    unsigned c = s[i];
    if (c < 0x80) {
      out.Push(static_cast<char16_t>(c));
      ++i;
      continue;
    }
    int extra;
    uint32_t cp;
    uint32_t minimum;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1; cp = c & 0x1F; minimum = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2; cp = c & 0x0F; minimum = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3; cp = c & 0x07; minimum = 0x10000;
    } else {
      out.Push(u'\xFFFD');
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < extra; ++k, ++j) {
      if (j >= n || (s[j] & 0xC0) != 0x80) { ok = false; break; }
      cp = (cp << 6) | (s[j] & 0x3F);
    }
    if (ok && (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      // Replace the lead byte and the continuation bytes read so far as one unit.
      out.Push(u'\xFFFD');
      i = j;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.Push(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.Push(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.Push(static_cast<char16_t>(cp));
    }
    i = j;
  }
}

// Appends the UTF-8 form of UTF-16 units; a lone surrogate becomes U+FFFD.
void Utf16ToUtf8(const char16_t* in, size_t n, Scratch<char>& out) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.Push(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.Push(static_cast<char>(0xC0 | (cp >> 6)));
      out.Push(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.Push(static_cast<char>(0xE0 | (cp >> 12)));
      out.Push(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.Push(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.Push(static_cast<char>(0xF0 | (cp >> 18)));
      out.Push(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.Push(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.Push(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
}

// Text of either width appended to a buffer of width Ch; crossing widths goes through UTF-8.
template <typename Ch, typename Src>
void PushText(Scratch<Ch>& out, const Src* text, size_t n) {
  if (text == nullptr || n == 0) return;
  if constexpr (std::is_same_v<Ch, Src>) {
    out.Push(text, n);
  } else if constexpr (std::is_same_v<Ch, char16_t>) {
    Utf8ToUtf16(text, n, out);
  } else {
    Utf16ToUtf8(text, n, out);
  }
}

template <typename Ch>
void PushAscii(Scratch<Ch>& out, const char* text, size_t n) {
  for (size_t i = 0; i < n; ++i) out.Push(static_cast<Ch>(static_cast<unsigned char>(text[i])));
}

template <typename Ch>
void PushCodePoint(Scratch<Ch>& out, uint32_t value) {
  if constexpr (std::is_same_v<Ch, char16_t>) {
    if (value >= 0x10000 && value <= 0x10FFFF) {
      value -= 0x10000;
      out.Push(static_cast<char16_t>(0xD800 + (value >> 10)));
      out.Push(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
      return;
    }
  }
  out.Push(static_cast<Ch>(value));
}

bool IsConversionLetter(uint32_t c) {
  switch (c) {
    case '@': case 'c': case 'C': case 's': case 'S':
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
    case 'f': case 'F': case 'g': case 'G':
      return true;
    default:
      return false;
  }
}

// The gathered conversion text reduced to what the C library may see: flags, width,
// precision (each clamped) and the count of 'h' size letters. Anything else ('*', 'n',
// stray characters) is dropped, so no conversion can read an argument that was not passed.
struct NumericSpec {
  std::string flags;
  int width = -1;
  int precision = -1;
  int shorts = 0;  // 1: h, 2: hh
};

template <typename F>
NumericSpec ParseSpec(const F* begin, const F* end) {
  NumericSpec spec;
  const F* p = begin;
  while (p < end && (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0')) {
    if (spec.flags.find(static_cast<char>(*p)) == std::string::npos) spec.flags.push_back(static_cast<char>(*p));
    ++p;
  }
  for (; p < end; ++p) {
    if (IsDigit(*p)) {
      int* target = spec.precision >= 0 ? &spec.precision : &spec.width;
      if (*target < 0) *target = 0;
      *target = std::min(*target * 10 + static_cast<int>(*p - '0'), kMaxNumericOutput);
    } else if (*p == '.') {
      spec.precision = 0;
    } else if (*p == 'h') {
      spec.shorts = std::min(spec.shorts + 1, 2);
    }
  }
  return spec;
}

std::string BuildCFormat(const NumericSpec& spec, const char* lengthModifier, char letter) {
  std::string f = "%" + spec.flags;
  if (spec.width >= 0) f += std::to_string(spec.width);
  if (spec.precision >= 0) f += "." + std::to_string(spec.precision);
  f += lengthModifier;
  f.push_back(letter);
  return f;
}

int64_t SignedValue(const krv::FormatArg& a) {
  using K = krv::FormatArg::Kind;
  switch (a.kind) {
    case K::Int: return static_cast<int32_t>(a.i);
    case K::UInt: return static_cast<int32_t>(static_cast<uint32_t>(a.u));
    case K::Int64: return a.i;
    case K::UInt64: return static_cast<int64_t>(a.u);
    case K::Double:
      if (!(a.d == a.d)) return 0;
      if (a.d >= 9.2e18) return INT64_MAX;
      if (a.d <= -9.2e18) return INT64_MIN;
      return static_cast<int64_t>(a.d);
    default: return 0;
  }
}

uint64_t UnsignedValue(const krv::FormatArg& a) {
  using K = krv::FormatArg::Kind;
  switch (a.kind) {
    case K::Int: return static_cast<uint32_t>(static_cast<int32_t>(a.i));
    case K::UInt: return static_cast<uint32_t>(a.u);
    case K::Int64: return static_cast<uint64_t>(a.i);
    case K::UInt64: return a.u;
    case K::Double: return static_cast<uint64_t>(SignedValue(a));
    default: return 0;
  }
}

bool IsNumeric(const krv::FormatArg& a) {
  using K = krv::FormatArg::Kind;
  return a.kind == K::Int || a.kind == K::UInt || a.kind == K::Int64 || a.kind == K::UInt64 || a.kind == K::Double;
}

// Formats one numeric conversion with the C library; at most 255 characters.
template <typename Ch>
void PushNumber(Scratch<Ch>& out, const NumericSpec& spec, char letter, const krv::FormatArg& a) {
  if (!IsNumeric(a)) return;
  char buf[kMaxNumericOutput + 1];
  int n = 0;
  if (letter == 'f' || letter == 'F' || letter == 'g' || letter == 'G') {
    double v = a.kind == krv::FormatArg::Kind::Double ? a.d
             : (a.kind == krv::FormatArg::Kind::UInt || a.kind == krv::FormatArg::Kind::UInt64)
                   ? static_cast<double>(UnsignedValue(a))
                   : static_cast<double>(SignedValue(a));
    std::string f = BuildCFormat(spec, "", letter);
    n = std::snprintf(buf, sizeof buf, f.c_str(), v);
  } else if (letter == 'd' || letter == 'i') {
    int64_t v = SignedValue(a);
    if (spec.shorts == 1) v = static_cast<int16_t>(v);
    if (spec.shorts == 2) v = static_cast<int8_t>(v);
    std::string f = BuildCFormat(spec, "ll", letter);
    n = std::snprintf(buf, sizeof buf, f.c_str(), static_cast<long long>(v));
  } else {
    uint64_t v = UnsignedValue(a);
    if (spec.shorts == 1) v = static_cast<uint16_t>(v);
    if (spec.shorts == 2) v = static_cast<uint8_t>(v);
    std::string f = BuildCFormat(spec, "ll", letter);
    n = std::snprintf(buf, sizeof buf, f.c_str(), static_cast<unsigned long long>(v));
  }
  if (n < 0) return;
  PushAscii(out, buf, std::min(n, kMaxNumericOutput));
}

template <typename Ch>
void PushStringArg(Scratch<Ch>& out, const krv::FormatArg& a) {
  using K = krv::FormatArg::Kind;
  switch (a.kind) {
    case K::NarrowText: PushText(out, a.a, TextLength(a.a)); break;
    case K::WideText: PushText(out, a.w, TextLength(a.w)); break;
    case K::NarrowString:
      if (a.sa) PushText(out, a.sa->GetBuffer(), static_cast<size_t>(a.sa->GetLength()));
      break;
    case K::WideString:
      if (a.sw) PushText(out, a.sw->GetBuffer(), static_cast<size_t>(a.sw->GetLength()));
      break;
    default: break;  // a number where text was expected appends nothing
  }
}

template <typename Ch>
const Ch* EmptyText() {
  static const Ch empty[1] = {0};
  return empty;
}

}  // namespace

// ============================================================================================
// XStringT
// ============================================================================================
//
// Buffer rule: m_text points at the shared read-only empty text while m_capacity is 0 and
// no buffer is owned; otherwise at an owned buffer of m_capacity + kCharSize bytes.

#define KRV_EMPTY_TEXT const_cast<Ch*>(EmptyText<Ch>())

template <typename Ch>
XStringT<Ch>::XStringT() : m_text(KRV_EMPTY_TEXT) {}

template <typename Ch>
XStringT<Ch>::XStringT(const Ch* text) : m_text(KRV_EMPTY_TEXT) {
  Append(text);
}

template <typename Ch>
XStringT<Ch>::XStringT(const Ch* text, int count) : m_text(KRV_EMPTY_TEXT) {
  Append(text, count);
}

template <typename Ch>
XStringT<Ch>::XStringT(std::basic_string_view<Ch> text) : m_text(KRV_EMPTY_TEXT) {
  if (text.size() > static_cast<size_t>(INT_MAX / kCharSize - 1)) throw std::bad_alloc();
  Append(text.data(), static_cast<int>(text.size()));
}

template <typename Ch>
XStringT<Ch>::XStringT(const std::basic_string<Ch>& text) : XStringT(std::basic_string_view<Ch>(text)) {}

template <typename Ch>
XStringT<Ch>::XStringT(const XStringT& other) : m_text(KRV_EMPTY_TEXT) {
  Append(other);
}

template <typename Ch>
XStringT<Ch>::XStringT(XStringT&& other) noexcept
    : m_text(other.m_text), m_length(other.m_length), m_capacity(other.m_capacity) {
  other.m_text = const_cast<Ch*>(EmptyText<Ch>());
  other.m_length = 0;
  other.m_capacity = 0;
}

template <typename Ch>
XStringT<Ch>::XStringT(const XStringT& head, const Ch* tail) : m_text(KRV_EMPTY_TEXT) {
  const size_t tailLen = TextLength(tail);
  Reserve(static_cast<int>(std::min<size_t>(head.m_length + tailLen * kCharSize, INT_MAX)));
  Append(head);
  Append(tail);
}

template <typename Ch>
XStringT<Ch>::~XStringT() {
  if (m_capacity != 0) krv::WipeAndFree(m_text, static_cast<size_t>(m_capacity) + kCharSize);
  ReleaseConversion();
}

template <typename Ch>
XStringT<Ch>& XStringT<Ch>::operator=(const XStringT& other) {
  if (this == &other) return *this;
  // Release (wiped) first, then a buffer of exactly the new length.
  if (m_capacity != 0) krv::WipeAndFree(m_text, static_cast<size_t>(m_capacity) + kCharSize);
  m_text = KRV_EMPTY_TEXT;
  m_length = 0;
  m_capacity = 0;
  Append(other);
  return *this;
}

template <typename Ch>
XStringT<Ch>& XStringT<Ch>::operator=(XStringT&& other) noexcept {
  if (this == &other) return *this;
  if (m_capacity != 0) krv::WipeAndFree(m_text, static_cast<size_t>(m_capacity) + kCharSize);
  m_text = other.m_text;
  m_length = other.m_length;
  m_capacity = other.m_capacity;
  other.m_text = const_cast<Ch*>(EmptyText<Ch>());
  other.m_length = 0;
  other.m_capacity = 0;
  return *this;
}

template <typename Ch>
XStringT<Ch>& XStringT<Ch>::operator=(const Ch* text) {
  const auto addr = reinterpret_cast<uintptr_t>(text);
  if (text != nullptr && addr >= reinterpret_cast<uintptr_t>(m_text) &&
      addr <= reinterpret_cast<uintptr_t>(m_text + GetLength())) {
    // Assigning a part of ourselves: copy first.
    XStringT copy(text);
    return *this = std::move(copy);
  }
  if (m_capacity != 0) krv::WipeAndFree(m_text, static_cast<size_t>(m_capacity) + kCharSize);
  m_text = KRV_EMPTY_TEXT;
  m_length = 0;
  m_capacity = 0;
  Append(text);
  return *this;
}

template <typename Ch>
void XStringT<Ch>::Reserve(int bytes) {
  if (bytes <= m_capacity) return;
  if (bytes < 0 || bytes > INT_MAX - kCharSize) throw std::bad_alloc();
  Ch* p = static_cast<Ch*>(AllocBytes(static_cast<size_t>(bytes) + kCharSize));
  std::memset(p, 0, static_cast<size_t>(bytes) + kCharSize);
  if (m_length != 0) std::memcpy(p, m_text, static_cast<size_t>(m_length));
  if (m_capacity != 0) krv::WipeAndFree(m_text, static_cast<size_t>(m_capacity) + kCharSize);
  m_text = p;
  m_capacity = bytes;
}

template <typename Ch>
void XStringT<Ch>::Empty() {
  if (m_capacity != 0) krv::SecureWipe(m_text, static_cast<size_t>(m_capacity) + kCharSize);
  m_length = 0;
}

template <typename Ch>
XStringT<Ch>& XStringT<Ch>::AppendBytes(const void* bytes, int nBytes) {
  if (bytes == nullptr || nBytes <= 0) return *this;
  if (nBytes > INT_MAX - kCharSize - m_length) throw std::bad_alloc();
  const int newLength = m_length + nBytes;
  if (newLength > m_capacity) {
    // The source may lie inside our own buffer: grow into a new buffer before releasing.
    Ch* p = static_cast<Ch*>(AllocBytes(static_cast<size_t>(newLength) + kCharSize));
    if (m_length != 0) std::memcpy(p, m_text, static_cast<size_t>(m_length));
    std::memcpy(reinterpret_cast<char*>(p) + m_length, bytes, static_cast<size_t>(nBytes));
    if (m_capacity != 0) krv::WipeAndFree(m_text, static_cast<size_t>(m_capacity) + kCharSize);
    m_text = p;
    m_capacity = newLength;
  } else {
    std::memmove(reinterpret_cast<char*>(m_text) + m_length, bytes, static_cast<size_t>(nBytes));
  }
  m_length = newLength;
  // Terminator: the buffer always holds kCharSize bytes beyond the capacity.
  std::memset(reinterpret_cast<char*>(m_text) + m_length, 0, static_cast<size_t>(kCharSize));
  return *this;
}

template <typename Ch>
XStringT<Ch>& XStringT<Ch>::Append(const Ch* text) {
  const size_t n = TextLength(text);
  if (n > static_cast<size_t>(INT_MAX / kCharSize)) throw std::bad_alloc();
  return AppendBytes(text, static_cast<int>(n * kCharSize));
}

template <typename Ch>
XStringT<Ch>& XStringT<Ch>::Append(const XStringT& text) {
  return AppendBytes(text.m_text, text.m_length);
}

template <typename Ch>
XStringT<Ch>& XStringT<Ch>::Append(const Ch* text, int count) {
  if (text == nullptr || count <= 0) return *this;
  if (count > INT_MAX / kCharSize) throw std::bad_alloc();
  return AppendBytes(text, count * kCharSize);
}

template <typename Ch>
XStringT<Ch>& XStringT<Ch>::AppendChar(Ch ch) {
  return AppendBytes(&ch, kCharSize);
}

template <typename Ch>
template <typename F>
void XStringT<Ch>::FormatImpl(const F* format, const krv::FormatArg* args, size_t count) {
  if (format == nullptr) return;
  Scratch<Ch> out;
  size_t next = 0;
  const F* p = format;
  const F* run = p;
  while (*p != 0) {
    if (*p != '%') {
      ++p;
      continue;
    }
    PushText(out, run, static_cast<size_t>(p - run));
    const F* specBegin = ++p;
    while (*p != 0 && !IsConversionLetter(static_cast<uint32_t>(*p))) ++p;
    if (*p == 0) {  // unterminated conversion: dropped
      run = p;
      break;
    }
    const F* specEnd = p;
    const char letter = static_cast<char>(*p);
    run = ++p;
    if (next >= count) continue;  // no argument: nothing appended
    const krv::FormatArg& a = args[next++];
    switch (letter) {
      case '@': case 's': case 'S':
        PushStringArg(out, a);
        break;
      case 'c': case 'C':
        if (IsNumeric(a)) PushCodePoint(out, static_cast<uint32_t>(UnsignedValue(a)));
        break;
      default:
        PushNumber(out, ParseSpec(specBegin, specEnd), letter, a);
        break;
    }
  }
  PushText(out, run, static_cast<size_t>(p - run));
  if (out.Size() > static_cast<size_t>(INT_MAX / kCharSize)) throw std::bad_alloc();
  Append(out.Data(), static_cast<int>(out.Size()));
}

// --- substrings and search -------------------------------------------------------------------

template <typename Ch>
XStringT<Ch> XStringT<Ch>::Left(int n) const {
  if (n <= 0) return XStringT();
  return XStringT(m_text, std::min(n, GetLength()));
}

template <typename Ch>
XStringT<Ch> XStringT<Ch>::Right(int n) const {
  const int len = GetLength();
  if (n <= 0) return XStringT();
  if (n >= len) return *this;
  return XStringT(m_text + (len - n), n);
}

template <typename Ch>
XStringT<Ch> XStringT<Ch>::Mid(int start, int count) const {
  const int len = GetLength();
  if (count < 0) return *this;
  if (start < 0) start = 0;
  if (start >= len) return XStringT();
  if (count == 0 || count > len - start) count = len - start;
  return XStringT(m_text + start, count);
}

template <typename Ch>
XStringT<Ch> XStringT<Ch>::MidEnd(int start, int end) const {
  const int len = GetLength();
  if (start < 0) start = 0;
  if (end < 0 || end > len) end = len;
  if (start >= end) return XStringT();
  return XStringT(m_text + start, end - start);
}

template <typename Ch>
int XStringT<Ch>::Find(const Ch* text, int start) const {
  const int len = GetLength();
  const size_t n = TextLength(text);
  if (n == 0 || start > len) return -1;
  if (start < 0) start = 0;
  std::basic_string_view<Ch> hay(m_text, static_cast<size_t>(len));
  const size_t pos = hay.find(std::basic_string_view<Ch>(text, n), static_cast<size_t>(start));
  return pos == std::basic_string_view<Ch>::npos ? -1 : static_cast<int>(pos);
}

template <typename Ch>
int XStringT<Ch>::Find(Ch ch, int start) const {
  const int len = GetLength();
  if (start < 0) start = 0;
  for (int i = start; i < len; ++i)
    if (m_text[i] == ch) return i;
  return -1;
}

template <typename Ch>
bool XStringT<Ch>::StartsWith(const Ch* text) const {
  const size_t n = TextLength(text);
  if (n > static_cast<size_t>(GetLength())) return false;
  return std::memcmp(m_text, text, n * kCharSize) == 0;
}

template <typename Ch>
int XStringT<Ch>::Replace(const Ch* find, const Ch* replacement) {
  const size_t findLen = TextLength(find);
  const size_t replLen = TextLength(replacement);
  if (findLen == 0 || IsEmpty()) return 0;
  if (findLen == replLen && std::memcmp(find, replacement, findLen * kCharSize) == 0) return 0;
  const std::basic_string_view<Ch> hay(m_text, static_cast<size_t>(GetLength()));
  const std::basic_string_view<Ch> needle(find, findLen);
  Scratch<Ch> out;
  int made = 0;
  size_t pos = 0;
  for (;;) {
    const size_t hit = hay.find(needle, pos);
    if (hit == std::basic_string_view<Ch>::npos) break;
    out.Push(m_text + pos, hit - pos);
    out.Push(replacement, replLen);
    pos = hit + findLen;  // scanning goes on behind the replacement
    ++made;
  }
  if (made == 0) return 0;
  out.Push(m_text + pos, hay.size() - pos);
  if (out.Size() > static_cast<size_t>(INT_MAX / kCharSize - 1)) throw std::bad_alloc();
  XStringT result(out.Data(), static_cast<int>(out.Size()));
  *this = std::move(result);
  return made;
}

template <typename Ch>
int XStringT<Ch>::Delete(int start, int count) {
  const int len = GetLength();
  if (start < 0 || start >= len || count <= 0) return len;
  count = std::min(count, len - start);
  std::memmove(m_text + start, m_text + start + count, static_cast<size_t>(len - start - count) * kCharSize);
  krv::SecureWipe(m_text + (len - count), static_cast<size_t>(count) * kCharSize);
  m_length -= count * kCharSize;
  return GetLength();
}

template <typename Ch>
int XStringT<Ch>::Insert(int pos, Ch ch) {
  const int len = GetLength();
  if (pos < 0 || pos > len) return len;
  AppendChar(ch);  // grows exactly by one
  std::memmove(m_text + pos + 1, m_text + pos, static_cast<size_t>(len - pos) * kCharSize);
  m_text[pos] = ch;
  return GetLength();
}

template <typename Ch>
void XStringT<Ch>::SetAt(int pos, Ch ch) {
  if (pos < 0 || pos >= GetLength()) return;
  m_text[pos] = ch;
}

template <typename Ch>
Ch XStringT<Ch>::GetAt(int pos) const {
  if (pos < 0 || pos >= GetLength()) return 0;
  return m_text[pos];
}

template <typename Ch>
XStringT<Ch>& XStringT<Ch>::TrimLeft() {
  const int len = GetLength();
  int i = 0;
  while (i < len && IsSpace(m_text[i])) ++i;
  if (i > 0) Delete(0, i);
  return *this;
}

template <typename Ch>
XStringT<Ch>& XStringT<Ch>::TrimRight() {
  const int len = GetLength();
  int i = len;
  while (i > 0 && IsSpace(m_text[i - 1])) --i;
  if (i < len) Delete(i, len - i);
  return *this;
}

template <typename Ch>
XStringT<Ch>& XStringT<Ch>::MakeLower() {
  for (int i = 0; i < GetLength(); ++i) m_text[i] = FoldLower(m_text[i]);
  return *this;
}

template <typename Ch>
XStringT<Ch>& XStringT<Ch>::MakeUpper() {
  for (int i = 0; i < GetLength(); ++i)
    if (m_text[i] >= 'a' && m_text[i] <= 'z') m_text[i] = static_cast<Ch>(m_text[i] - 'a' + 'A');
  return *this;
}

template <typename Ch>
XStringT<Ch>& XStringT<Ch>::Reverse() {
  const int len = GetLength();
  std::reverse(m_text, m_text + len);
  if constexpr (std::is_same_v<Ch, char16_t>) {
    // Keep surrogate pairs in their order (they were reversed with everything else).
    for (int i = 0; i + 1 < len; ++i) {
      if (m_text[i] >= 0xDC00 && m_text[i] <= 0xDFFF && m_text[i + 1] >= 0xD800 && m_text[i + 1] <= 0xDBFF) {
        std::swap(m_text[i], m_text[i + 1]);
        ++i;
      }
    }
  }
  return *this;
}

template <typename Ch>
int XStringT<Ch>::Compare(const Ch* text) const {
  const Ch* other = text ? text : EmptyText<Ch>();
  const std::basic_string_view<Ch> a(m_text, static_cast<size_t>(GetLength()));
  const std::basic_string_view<Ch> b(other, TextLength(other));
  return a.compare(b);
}

template <typename Ch>
int XStringT<Ch>::CompareNoCase(const Ch* text) const {
  const Ch* other = text ? text : EmptyText<Ch>();
  const size_t la = static_cast<size_t>(GetLength());
  const size_t lb = TextLength(other);
  for (size_t i = 0; i < la && i < lb; ++i) {
    using U = std::make_unsigned_t<Ch>;
    const U a = static_cast<U>(FoldLower(m_text[i]));
    const U b = static_cast<U>(FoldLower(other[i]));
    if (a != b) return a < b ? -1 : 1;
  }
  return la == lb ? 0 : (la < lb ? -1 : 1);
}

template <typename Ch>
bool XStringT<Ch>::IsNumber() const {
  const int len = GetLength();
  int i = (len > 0 && m_text[0] == '-') ? 1 : 0;
  for (; i < len; ++i)
    if (!IsDigit(m_text[i])) return false;
  return true;
}

template <typename Ch>
long XStringT<Ch>::ToInt() const {
  const int len = GetLength();
  const bool negative = len > 0 && m_text[0] == '-';
  const int first = negative ? 1 : 0;
  if (len == first) return -1;  // empty, or a lone minus sign
  unsigned long long v = 0;
  const unsigned long long limit = negative ? static_cast<unsigned long long>(LONG_MAX) + 1 : LONG_MAX;
  for (int i = first; i < len; ++i) {
    if (!IsDigit(m_text[i])) return -1;
    v = v * 10 + static_cast<unsigned>(m_text[i] - '0');
    if (v > limit) return -1;  // does not fit
  }
  if (negative) return v == static_cast<unsigned long long>(LONG_MAX) + 1 ? LONG_MIN : -static_cast<long>(v);
  return static_cast<long>(v);
}

template <typename Ch>
long XStringT<Ch>::ToUnsigned() const {
  const int len = GetLength();
  if (len == 0) return -1;
  unsigned long long v = 0;
  for (int i = 0; i < len; ++i) {
    if (!IsDigit(m_text[i])) return -1;
    v = v * 10 + static_cast<unsigned>(m_text[i] - '0');
    if (v > static_cast<unsigned long long>(LONG_MAX)) return -1;
  }
  return static_cast<long>(v);
}

template <typename Ch>
bool XStringT<Ch>::IsHexText() const {
  const int len = GetLength();
  int digits = 0;
  for (int i = 0; i < len; ++i) {
    if (m_text[i] == ' ') continue;
    if (!IsHexDigit(m_text[i])) return false;
    ++digits;
  }
  return digits > 0 && digits % 2 == 0;
}

template <typename Ch>
XStringT<Ch> XStringT<Ch>::WithNewLine() const {
  static const Ch crlf[] = {'\r', '\n', 0};
  return XStringT(*this, crlf);
}

template <typename Ch>
XStringListT<Ch> XStringT<Ch>::Split(const Ch* delimiters, bool skipEmpty, bool appendDelimiter) const {
  XStringListT<Ch> list;
  const int len = GetLength();
  if (len == 0) return list;
  const size_t nd = TextLength(delimiters);
  int tokenStart = 0;
  for (int i = 0; i < len; ++i) {
    bool isDelimiter = false;
    for (size_t k = 0; k < nd; ++k)
      if (m_text[i] == delimiters[k]) { isDelimiter = true; break; }
    if (!isDelimiter) continue;
    XStringT token(m_text + tokenStart, i - tokenStart);
    if (!token.IsEmpty() || !skipEmpty) {
      if (appendDelimiter) token.AppendChar(m_text[i]);
      list.Add(token);
    }
    tokenStart = i + 1;
  }
  // The text after the last delimiter; nothing ended it, so nothing is appended to it.
  XStringT last(m_text + tokenStart, len - tokenStart);
  if (!last.IsEmpty() || !skipEmpty) list.Add(last);
  return list;
}

template <typename Ch>
int XStringT<Ch>::CopyOut(Ch** out) const {
  if (out == nullptr) return 0;
  *out = nullptr;
  const int len = GetLength();
  if (len == 0) return 0;
  Ch* p = new Ch[static_cast<size_t>(len) + 1];
  std::memcpy(p, m_text, static_cast<size_t>(m_length));
  p[len] = 0;
  *out = p;
  return len;
}

// --- conversions -----------------------------------------------------------------------------

template <typename Ch>
void XStringT<Ch>::ReleaseConversion() const {
  krv::WipeAndFree(m_conv, static_cast<size_t>(m_convBytes));
  m_conv = nullptr;
  m_convBytes = 0;
  m_convLength = 0;
}

namespace {

// Copies converted text into a new owned buffer (terminated) and wipes the temporary.
template <typename T>
void* TakeConverted(std::basic_string<T>& text, int* bytes) {
  const size_t n = (text.size() + 1) * sizeof(T);
  void* p = AllocBytes(n);
  std::memcpy(p, text.c_str(), n);
  krv::SecureWipe(text.data(), text.size() * sizeof(T));
  *bytes = static_cast<int>(n);
  return p;
}

}  // namespace

template <typename Ch>
const char* XStringT<Ch>::ToMultiByte(unsigned codePage) const {
  ReleaseConversion();
  std::string out;
  if constexpr (std::is_same_v<Ch, char16_t>) {
    if (!IsEmpty()) {
      // Room for the widest result up front, so the temporary never moves (and leaves no copy).
      out.reserve(static_cast<size_t>(GetLength()) * 3 + 1);
      if (!krv::WideToMultiByte(codePage, std::u16string_view(m_text, static_cast<size_t>(GetLength())), out)) {
        krv::SecureWipe(out.data(), out.size());
        return nullptr;
      }
    }
  } else {
    // Narrow text already is multi-byte text: a copy.
    out.assign(m_text, static_cast<size_t>(GetLength()));
  }
  if (out.size() > static_cast<size_t>(INT_MAX - 1)) throw std::bad_alloc();
  const int length = static_cast<int>(out.size());
  m_conv = TakeConverted(out, &m_convBytes);
  m_convLength = length;
  return static_cast<const char*>(m_conv);
}

template <typename Ch>
const char16_t* XStringT<Ch>::ToWide(unsigned codePage) const {
  ReleaseConversion();
  std::u16string out;
  if constexpr (std::is_same_v<Ch, char>) {
    if (!IsEmpty()) {
      out.reserve(static_cast<size_t>(GetLength()) + 1);
      if (!krv::MultiByteToWide(codePage, std::string_view(m_text, static_cast<size_t>(GetLength())), out)) {
        krv::SecureWipe(out.data(), out.size() * sizeof(char16_t));
        return nullptr;
      }
    }
  } else {
    out.assign(m_text, static_cast<size_t>(GetLength()));
  }
  if (out.size() > static_cast<size_t>(INT_MAX / 2 - 1)) throw std::bad_alloc();
  const int length = static_cast<int>(out.size());
  m_conv = TakeConverted(out, &m_convBytes);
  m_convLength = length;
  return static_cast<const char16_t*>(m_conv);
}

template <typename Ch>
XStringT<Ch> XStringT<Ch>::FromUtf8(std::string_view utf8) {
  Scratch<Ch> out;
  PushText(out, utf8.data(), utf8.size());
  if (out.Size() > static_cast<size_t>(INT_MAX / kCharSize - 1)) throw std::bad_alloc();
  return XStringT(out.Data(), static_cast<int>(out.Size()));
}

template <typename Ch>
std::string XStringT<Ch>::ToUtf8() const {
  Scratch<char> out;
  PushText(out, m_text, static_cast<size_t>(GetLength()));
  return std::string(out.Data() ? out.Data() : "", out.Size());
}

#undef KRV_EMPTY_TEXT

template class XStringT<char>;
template class XStringT<char16_t>;
template void XStringT<char>::FormatImpl<char>(const char*, const krv::FormatArg*, size_t);
template void XStringT<char>::FormatImpl<char16_t>(const char16_t*, const krv::FormatArg*, size_t);
template void XStringT<char16_t>::FormatImpl<char>(const char*, const krv::FormatArg*, size_t);
template void XStringT<char16_t>::FormatImpl<char16_t>(const char16_t*, const krv::FormatArg*, size_t);

// ============================================================================================
// XStringListT
// ============================================================================================
//
// Every operation holds m_mutex for at most kListLockWait. When the wait expires the
// operation leaves the list untouched: adds are dropped, queries answer "empty"/"not found",
// and element access throws (as for an index outside the list).

template <typename Ch>
XStringListT<Ch>::XStringListT(const XStringListT& other) {
  *this = other;
}

template <typename Ch>
XStringListT<Ch>& XStringListT<Ch>::operator=(const XStringListT& other) {
  if (this == &other) return *this;
  // The target's lock for the whole copy, the source's lock per element.
  std::unique_lock<std::timed_mutex> lock(m_mutex, ListDeadline());
  if (!lock.owns_lock()) return *this;
  for (XStringT<Ch>* s : m_items) delete s;
  m_items.clear();
  for (size_t i = 0;; ++i) {
    std::unique_lock<std::timed_mutex> source(other.m_mutex, ListDeadline());
    if (!source.owns_lock() || i >= other.m_items.size()) break;
    m_items.push_back(new XStringT<Ch>(*other.m_items[i]));
  }
  return *this;
}

template <typename Ch>
XStringListT<Ch>::XStringListT(XStringListT&& other) noexcept {
  std::unique_lock<std::timed_mutex> source(other.m_mutex, ListDeadline());
  if (source.owns_lock()) m_items.swap(other.m_items);
}

template <typename Ch>
XStringListT<Ch>::~XStringListT() {
  for (XStringT<Ch>* s : m_items) delete s;
}

template <typename Ch>
void XStringListT<Ch>::Add(const XStringT<Ch>& s) {
  auto* copy = new XStringT<Ch>(s);
  std::unique_lock<std::timed_mutex> lock(m_mutex, ListDeadline());
  if (!lock.owns_lock()) {
    delete copy;
    return;
  }
  try {
    m_items.push_back(copy);
  } catch (...) {
    delete copy;
    throw;
  }
}

template <typename Ch>
int XStringListT<Ch>::GetCount() const {
  std::unique_lock<std::timed_mutex> lock(m_mutex, ListDeadline());
  if (!lock.owns_lock()) return 0;
  return static_cast<int>(m_items.size());
}

template <typename Ch>
XStringT<Ch> XStringListT<Ch>::GetAt(int index) const {
  {
    std::unique_lock<std::timed_mutex> lock(m_mutex, ListDeadline());
    if (lock.owns_lock() && index >= 0 && static_cast<size_t>(index) < m_items.size()) return *m_items[index];
  }
  throw std::invalid_argument("string list index out of range");
}

template <typename Ch>
XStringT<Ch>& XStringListT<Ch>::GetRefAt(int index) {
  {
    std::unique_lock<std::timed_mutex> lock(m_mutex, ListDeadline());
    if (lock.owns_lock() && index >= 0 && static_cast<size_t>(index) < m_items.size()) return *m_items[index];
  }
  throw std::invalid_argument("string list index out of range");
}

template <typename Ch>
int XStringListT<Ch>::IndexOf(const Ch* text, bool ignoreCase) const {
  if (TextLength(text) == 0) return -1;
  std::unique_lock<std::timed_mutex> lock(m_mutex, ListDeadline());
  if (!lock.owns_lock()) return -1;
  for (size_t i = 0; i < m_items.size(); ++i) {
    const XStringT<Ch>& s = *m_items[i];
    if (ignoreCase ? s.CompareNoCase(text) == 0 : s.Compare(text) == 0) return static_cast<int>(i);
  }
  return -1;
}

template <typename Ch>
void XStringListT<Ch>::RemoveAll() {
  std::unique_lock<std::timed_mutex> lock(m_mutex, ListDeadline());
  if (!lock.owns_lock()) return;
  for (XStringT<Ch>* s : m_items) delete s;
  m_items.clear();
}

template class XStringListT<char>;
template class XStringListT<char16_t>;

// ============================================================================================
// Free helpers
// ============================================================================================

int WideToNewMultiByte(const char16_t* text, unsigned codePage, char** out) {
  if (out == nullptr) return 0;
  *out = nullptr;
  if (text == nullptr) return 0;
  XStringW s(text);
  const char* converted = s.ToMultiByte(codePage);
  if (converted == nullptr) return 0;
  const int n = s.GetConvertedLength();
  char* p = new char[static_cast<size_t>(n) + 1];
  std::memcpy(p, converted, static_cast<size_t>(n) + 1);
  *out = p;
  return n;
}

int NarrowToNewWide(const char* text, char16_t** out) {
  if (out == nullptr) return 0;
  *out = nullptr;
  if (text == nullptr) return 0;
  XStringA s(text);
  const char16_t* converted = s.ToWide(krv::AnsiCodePage());
  if (converted == nullptr) return 0;
  const int n = s.GetConvertedLength();
  char16_t* p = new char16_t[static_cast<size_t>(n) + 1];
  std::memcpy(p, converted, (static_cast<size_t>(n) + 1) * sizeof(char16_t));
  *out = p;
  return n;
}

int CopyToNew(const char* text, char** out) {
  if (out == nullptr) return 0;
  *out = nullptr;
  if (text == nullptr) return 0;
  const size_t n = std::strlen(text);
  char* p = new char[n + 1];
  std::memcpy(p, text, n + 1);
  *out = p;
  return static_cast<int>(n);
}

int CopyToNew(const char16_t* text, char16_t** out) {
  if (out == nullptr) return 0;
  *out = nullptr;
  if (text == nullptr) return 0;
  const size_t n = TextLength(text);
  char16_t* p = new char16_t[n + 1];
  std::memcpy(p, text, (n + 1) * sizeof(char16_t));
  *out = p;
  return static_cast<int>(n);
}
