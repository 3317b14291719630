// XString.h — the system's own string classes and locked string lists.
//
// XStringW holds UTF-16 code units (char16_t), XStringA holds bytes (ANSI / UTF-8 / code-page text).
// Both share one template. Contract kept by every operation:
//   * the text buffer is never null and always zero-terminated;
//   * growth is exact (no doubling); a buffer that held text is wiped (a wipe the compiler
//     cannot remove) before it is freed, shrunk or replaced;
//   * positions and counts are in characters of the class's width.
// Strings are not synchronised: one thread at a time. XStringWList / XStringAList lock
// themselves (every operation takes the list's mutex, waiting at most 10 s).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

template <typename Ch> class XStringT;
template <typename Ch> class XStringListT;

namespace krv {

// One formatting argument, captured by type (no C varargs). Formats accept
// "%@" (string object: XStringW or XStringA, converted to the target width when needed),
// "%s"/"%S" (zero-terminated text of either width; null appends nothing),
// "%c"/"%C" (a 32-bit value appended as one character),
// "%d %i %u %o %x %X" (integers, printf semantics with the gathered flags/width),
// "%f %F %g %G" (doubles). A conversion without a matching argument appends nothing, and so
// does an argument of the wrong kind (a number for "%s", a text for "%d"). Text crossing
// widths (narrow into a wide string or the reverse) is read / written as UTF-8; use
// ToMultiByte / ToWide for code-page text. Flags, width and precision reach the C library
// only for numbers (clamped; "*" is ignored); one numeric conversion yields at most 255 characters.
struct FormatArg {
  enum class Kind { Int, UInt, Int64, UInt64, Double, NarrowText, WideText, NarrowString, WideString } kind;
  union {
    int64_t i;
    uint64_t u;
    double d;
    const char* a;
    const char16_t* w;
    const XStringT<char>* sa;
    const XStringT<char16_t>* sw;
  };
  FormatArg(int v) : kind(Kind::Int), i(v) {}
  FormatArg(long v) : kind(Kind::Int64), i(v) {}
  FormatArg(long long v) : kind(Kind::Int64), i(v) {}
  FormatArg(unsigned v) : kind(Kind::UInt), u(v) {}
  FormatArg(unsigned long v) : kind(Kind::UInt64), u(v) {}
  FormatArg(unsigned long long v) : kind(Kind::UInt64), u(v) {}
  FormatArg(short v) : kind(Kind::Int), i(v) {}
  FormatArg(unsigned short v) : kind(Kind::UInt), u(v) {}
  FormatArg(char v) : kind(Kind::Int), i(static_cast<unsigned char>(v)) {}
  FormatArg(signed char v) : kind(Kind::Int), i(v) {}
  FormatArg(unsigned char v) : kind(Kind::UInt), u(v) {}
  FormatArg(char16_t v) : kind(Kind::UInt), u(v) {}
  FormatArg(bool v) : kind(Kind::Int), i(v ? 1 : 0) {}
  FormatArg(double v) : kind(Kind::Double), d(v) {}
  FormatArg(float v) : kind(Kind::Double), d(v) {}
  FormatArg(const char* v) : kind(Kind::NarrowText), a(v) {}
  FormatArg(const char16_t* v) : kind(Kind::WideText), w(v) {}
  FormatArg(const XStringT<char>& v) : kind(Kind::NarrowString), sa(&v) {}
  FormatArg(const XStringT<char16_t>& v) : kind(Kind::WideString), sw(&v) {}
  FormatArg(const std::string& v) : kind(Kind::NarrowText), a(v.c_str()) {}
  FormatArg(const std::u16string& v) : kind(Kind::WideText), w(v.c_str()) {}
  template <typename T>
  FormatArg(T* p) : kind(Kind::UInt64), u(reinterpret_cast<uintptr_t>(p)) {}
};

// Wipes memory in a way the optimiser cannot remove.
void SecureWipe(void* p, size_t n) noexcept;

// Test hook: when set, called with (pointer, bytes) just before a string or queue buffer is
// freed, after it has been wiped. Lets tests prove that released memory is zero.
using ReleaseHook = void (*)(const void* p, size_t n);
void SetReleaseHook(ReleaseHook hook) noexcept;
// Frees a buffer allocated by the string/queue classes (wipes n bytes first, calls the hook).
void WipeAndFree(void* p, size_t n) noexcept;

}  // namespace krv

template <typename Ch>
class XStringT {
 public:
  using CharT = Ch;
  static constexpr int kCharSize = sizeof(Ch);

  XStringT();
  XStringT(const Ch* text);                 // null gives empty
  XStringT(const Ch* text, int count);      // count characters (text may hold zeros)
  XStringT(std::basic_string_view<Ch> text);
  XStringT(const std::basic_string<Ch>& text);
  XStringT(const XStringT& other);
  XStringT(XStringT&& other) noexcept;
  XStringT(const XStringT& head, const Ch* tail);  // concatenation
  virtual ~XStringT();

  XStringT& operator=(const XStringT& other);
  XStringT& operator=(XStringT&& other) noexcept;
  XStringT& operator=(const Ch* text);

  // --- content -------------------------------------------------------------------------
  const Ch* GetBuffer() const { return m_text; }
  operator const Ch*() const { return m_text; }
  int GetLength() const { return m_length / kCharSize; }  // characters
  int GetByteLength() const { return m_length; }
  int GetCapacity() const { return m_capacity; }           // bytes, terminator not counted
  bool IsEmpty() const { return m_length == 0; }
  std::basic_string<Ch> ToStd() const { return std::basic_string<Ch>(m_text, GetLength()); }

  void Empty();  // wipes and empties
  XStringT& Append(const Ch* text);
  XStringT& Append(const XStringT& text);
  XStringT& Append(const Ch* text, int count);        // count characters
  XStringT& AppendBytes(const void* bytes, int nBytes);
  XStringT& AppendChar(Ch ch);
  XStringT& operator+=(const XStringT& s) { return Append(s); }
  XStringT& operator+=(const Ch* s) { return Append(s); }
  XStringT& operator+=(Ch c) { return AppendChar(c); }

  // Formatting: format may be narrow (char) or of the class's width.
  // Format clears the string, then formats; an argument may be the string itself (the text is
  // formatted aside first).
  template <typename F, typename... Args>
  XStringT& Format(const F* format, const Args&... args) {
    const krv::FormatArg list[] = {krv::FormatArg(0), krv::FormatArg(args)...};
    XStringT formatted;
    formatted.FormatImpl(format, list + 1, sizeof...(Args));
    Empty();
    return Append(formatted);
  }
  template <typename F, typename... Args>
  XStringT& AppendFormat(const F* format, const Args&... args) {
    const krv::FormatArg list[] = {krv::FormatArg(0), krv::FormatArg(args)...};
    FormatImpl(format, list + 1, sizeof...(Args));
    return *this;
  }
  template <typename F, typename... Args>
  static XStringT Formatted(const F* format, const Args&... args) {
    XStringT s;
    s.AppendFormat(format, args...);
    return s;
  }

  // --- substrings and search -------------------------------------------------------------
  XStringT Left(int n) const;
  XStringT Right(int n) const;
  XStringT Mid(int start, int count = 0) const;  // count 0: to the end; negative: whole string
  XStringT MidEnd(int start, int end) const;     // [start, end), end -1: to the end
  int Find(const Ch* text, int start = 0) const;
  int Find(Ch ch, int start = 0) const;
  bool StartsWith(const Ch* text) const;
  int Replace(const Ch* find, const Ch* replacement);  // returns replacements made
  int Delete(int start, int count = 1);                // returns new length
  int Insert(int pos, Ch ch);
  void SetAt(int pos, Ch ch);
  Ch GetAt(int pos) const;  // 0 outside the string
  XStringT& TrimLeft();
  XStringT& TrimRight();
  XStringT& Trim() { TrimRight(); return TrimLeft(); }
  XStringT& MakeLower();
  XStringT& MakeUpper();
  XStringT& Reverse();

  int Compare(const Ch* text) const;        // exact
  int CompareNoCase(const Ch* text) const;  // A–Z / a–z folded
  bool operator==(const XStringT& o) const { return Compare(o.m_text) == 0 && GetLength() == o.GetLength(); }
  bool operator!=(const XStringT& o) const { return !(*this == o); }
  bool operator==(const Ch* o) const { return Compare(o) == 0; }
  bool operator<(const XStringT& o) const { return Compare(o.m_text) < 0; }

  long ToInt() const;       // -1 unless [-]digits
  long ToUnsigned() const;  // -1 unless digits
  bool IsNumber() const;
  bool IsHexText() const;
  XStringT WithNewLine() const;

  XStringListT<Ch> Split(const Ch* delimiters, bool skipEmpty, bool appendDelimiter = false) const;

  // Hands out a new zero-terminated array (delete[] by the caller); returns the characters.
  int CopyOut(Ch** out) const;

  // --- conversions -----------------------------------------------------------------------
  // XStringW: to a Windows code page ("?" for unmappable). The result lives in the string's
  // conversion buffer until the next conversion or destruction; null when the conversion fails.
  const char* ToMultiByte(unsigned codePage) const;
  int GetConvertedLength() const { return m_convLength; }
  // XStringA: from a Windows code page to UTF-16, same buffer rules.
  const char16_t* ToWide(unsigned codePage) const;

  // Linux glue (UTF-8 is code page 65001).
  static XStringT FromUtf8(std::string_view utf8);
  std::string ToUtf8() const;

 private:
  template <typename F>
  void FormatImpl(const F* format, const krv::FormatArg* args, size_t count);
  void Reserve(int bytes);  // exact growth
  void ReleaseConversion() const;

  Ch* m_text = nullptr;
  int m_length = 0;    // bytes
  int m_capacity = 0;  // bytes, terminator not counted
  mutable void* m_conv = nullptr;
  mutable int m_convLength = 0;  // characters
  mutable int m_convBytes = 0;   // allocated bytes of m_conv
};

using XStringW = XStringT<char16_t>;
using XStringA = XStringT<char>;

template <typename Ch>
XStringT<Ch> operator+(const XStringT<Ch>& a, const XStringT<Ch>& b) {
  XStringT<Ch> r(a);
  r.Append(b);
  return r;
}
template <typename Ch>
XStringT<Ch> operator+(const XStringT<Ch>& a, const Ch* b) {
  return XStringT<Ch>(a, b);
}

// A list of string copies guarded by its own mutex (10 s lock wait).
template <typename Ch>
class XStringListT {
 public:
  XStringListT() = default;
  XStringListT(const XStringListT& other);
  XStringListT& operator=(const XStringListT& other);
  XStringListT(XStringListT&& other) noexcept;
  ~XStringListT();

  void Add(const XStringT<Ch>& s);
  int GetCount() const;
  XStringT<Ch> GetAt(int index) const;   // throws std::invalid_argument outside the list
  XStringT<Ch>& GetRefAt(int index);     // the stored element itself
  int IndexOf(const Ch* text, bool ignoreCase) const;
  void RemoveAll();

 private:
  mutable std::timed_mutex m_mutex;  // guards m_items
  std::vector<XStringT<Ch>*> m_items;
};

using XStringWList = XStringListT<char16_t>;
using XStringAList = XStringListT<char>;

// Free helpers; each returns the character count (0 for a null input) and hands out a new
// array the caller frees with delete[].
int WideToNewMultiByte(const char16_t* text, unsigned codePage, char** out);
int NarrowToNewWide(const char* text, char16_t** out);  // through the ANSI code page
int CopyToNew(const char* text, char** out);
int CopyToNew(const char16_t* text, char16_t** out);

// Wide/narrow literals convenience: W("text") builds an XStringW from a UTF-8 literal.
inline XStringW W(std::string_view utf8) { return XStringW::FromUtf8(utf8); }
