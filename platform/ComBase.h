// ComBase.h — the component-object base: result codes, GUIDs, IUnknown, IClassFactory and a
// reference-holding pointer.
//
// The service objects are in-process components created by programmatic identifier and called
// through IDispatch (Dispatch.h). This header is our own small model of that object system:
// interfaces are abstract C++ classes shared by the client and the server library (both are
// built from these headers with the same compiler), reference counting with AddRef/Release,
// interface lookup by IID with QueryInterface.
//
// Threading: the interfaces say nothing about threads; every object documents its own rules.
// Reference counts of the helpers in this layer are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

// ---- Scalar types with the widths the automation interfaces fix ----
using HRESULT = int32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using DWORD = uint32_t;
using WORD = uint16_t;
using UINT = unsigned int;
using LCID = uint32_t;
using DISPID = int32_t;
using OLECHAR = char16_t;

// ---- Result codes ----
constexpr HRESULT MakeHResult(uint32_t v) { return static_cast<HRESULT>(v); }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001u);
constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002u);
constexpr HRESULT E_POINTER = MakeHResult(0x80004003u);
constexpr HRESULT E_ABORT = MakeHResult(0x80004004u);
constexpr HRESULT E_FAIL = MakeHResult(0x80004005u);
constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFFu);
constexpr HRESULT E_ACCESSDENIED = MakeHResult(0x80070005u);
constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057u);

constexpr HRESULT DISP_E_UNKNOWNINTERFACE = MakeHResult(0x80020001u);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeHResult(0x80020003u);
constexpr HRESULT DISP_E_PARAMNOTFOUND = MakeHResult(0x80020004u);
constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHResult(0x80020005u);
constexpr HRESULT DISP_E_UNKNOWNNAME = MakeHResult(0x80020006u);
constexpr HRESULT DISP_E_NONAMEDARGS = MakeHResult(0x80020007u);
constexpr HRESULT DISP_E_BADVARTYPE = MakeHResult(0x80020008u);
constexpr HRESULT DISP_E_EXCEPTION = MakeHResult(0x80020009u);
constexpr HRESULT DISP_E_OVERFLOW = MakeHResult(0x8002000Au);
constexpr HRESULT DISP_E_BADPARAMCOUNT = MakeHResult(0x8002000Eu);
constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = MakeHResult(0x8002000Fu);

constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHResult(0x80040111u);
constexpr HRESULT REGDB_E_WRITEREGDB = MakeHResult(0x80040151u);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154u);
constexpr HRESULT CO_E_CLASSSTRING = MakeHResult(0x800401F3u);
constexpr HRESULT CO_E_DLLNOTFOUND = MakeHResult(0x800401F8u);
constexpr HRESULT CO_E_ERRORINDLL = MakeHResult(0x800401F9u);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// ---- GUID / CLSID / IID ----
struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};

  friend bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
      if (a.Data4[i] != b.Data4[i]) return false;
    return true;
  }
  friend bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
};
using CLSID = GUID;
using IID = GUID;
using REFGUID = const GUID&;
using REFCLSID = const CLSID&;
using REFIID = const IID&;

constexpr GUID MakeGuid(uint32_t d1, uint16_t d2, uint16_t d3, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3,
                        uint8_t b4, uint8_t b5, uint8_t b6, uint8_t b7) {
  return GUID{d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}};
}

inline constexpr GUID GUID_NULL{};
inline constexpr IID IID_NULL{};
inline constexpr IID IID_IUnknown = MakeGuid(0x00000000, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr IID IID_IClassFactory = MakeGuid(0x00000001, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr IID IID_IDispatch = MakeGuid(0x00020400, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);

namespace krv {
// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional, hex digits of either case).
// Anything else, including trailing characters, fails.
bool ParseGuid(std::u16string_view text, GUID* out);
bool ParseGuid(std::string_view text, GUID* out);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex.
std::u16string GuidToString(const GUID& g);
std::string GuidToStringA(const GUID& g);
}  // namespace krv

// Windows-shaped forms of the two above (CO_E_CLASSSTRING / E_INVALIDARG on bad input).
HRESULT CLSIDFromString(const OLECHAR* text, CLSID* out);
// Writes the braced form with its terminating zero; returns the characters written (39), 0 when
// cchMax is too small.
int StringFromGUID2(REFGUID g, OLECHAR* buf, int cchMax);

// ---- Interfaces ----
// Objects are destroyed by their final Release, never with delete through an interface.
class IUnknown {
 public:
  virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

class IClassFactory : public IUnknown {
 public:
  // outer must be null (aggregation is not supported: CLASS_E_NOAGGREGATION).
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
  // Keeps the server library loaded while fLock is held (counted).
  virtual HRESULT LockServer(bool fLock) = 0;

 protected:
  ~IClassFactory() = default;
};

// The interface's IID, for the typed QueryInterface helpers below.
template <class I> struct KrvIidOf;
template <> struct KrvIidOf<IUnknown> { static constexpr const IID& value = IID_IUnknown; };
template <> struct KrvIidOf<IClassFactory> { static constexpr const IID& value = IID_IClassFactory; };

// ---- A pointer that holds one reference ----
template <class I>
class CComPtr {
 public:
  CComPtr() = default;
  CComPtr(I* p) : m_p(p) { if (m_p) m_p->AddRef(); }  // NOLINT: implicit like the original idiom
  CComPtr(const CComPtr& o) : CComPtr(o.m_p) {}
  CComPtr(CComPtr&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
  ~CComPtr() { Release(); }
  CComPtr& operator=(const CComPtr& o) { CComPtr(o).Swap(*this); return *this; }
  CComPtr& operator=(CComPtr&& o) noexcept { CComPtr(std::move(o)).Swap(*this); return *this; }
  CComPtr& operator=(I* p) { CComPtr(p).Swap(*this); return *this; }

  void Release() { if (m_p) { I* p = m_p; m_p = nullptr; p->Release(); } }
  // Takes over a reference the caller already owns (no AddRef).
  void Attach(I* p) { Release(); m_p = p; }
  I* Detach() { I* p = m_p; m_p = nullptr; return p; }
  // For out-parameters: releases what is held and returns the slot.
  I** operator&() { Release(); return &m_p; }
  void** OutVoid() { Release(); return reinterpret_cast<void**>(&m_p); }

  I* Get() const { return m_p; }
  I* operator->() const { return m_p; }
  operator I*() const { return m_p; }  // NOLINT
  explicit operator bool() const { return m_p != nullptr; }
  void Swap(CComPtr& o) noexcept { I* t = m_p; m_p = o.m_p; o.m_p = t; }

 private:
  I* m_p = nullptr;
};

// Typed QueryInterface: QueryInterfaceAs<IDispatch>(unk, &disp).
template <class I>
HRESULT QueryInterfaceAs(IUnknown* unk, I** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!unk) return E_POINTER;
  return unk->QueryInterface(KrvIidOf<I>::value, reinterpret_cast<void**>(out));
}
