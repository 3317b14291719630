// Variant.h — the automation VARIANT: a tagged value handed through IDispatch::Invoke.
//
// Kinds used by the services: VT_EMPTY, VT_I2, VT_I4, VT_BOOL (VARIANT_TRUE is -1), VT_BSTR,
// VT_DISPATCH, VT_UNKNOWN, and by reference (VT_BYREF | VT_I4, VT_BYREF | VT_BSTR,
// VT_BYREF | VT_BOOL, VT_BYREF | VT_VARIANT). A VARIANT owns its BSTR / interface reference;
// a by-reference VARIANT owns nothing (it points at the caller's storage).
//
// Threading: no shared state; a VARIANT itself is not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Bstr.h"
#include "platform/ComBase.h"

class IDispatch;

using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_INT = 22,
  VT_UINT = 23,
  VT_TYPEMASK = 0x0FFF,
  VT_BYREF = 0x4000,
};

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1, wReserved2, wReserved3;
  union {
    int32_t lVal;          // VT_I4, VT_INT
    int16_t iVal;          // VT_I2
    uint8_t bVal;          // VT_UI1
    uint16_t uiVal;        // VT_UI2
    uint32_t ulVal;        // VT_UI4, VT_UINT
    double dblVal;         // VT_R8
    VARIANT_BOOL boolVal;  // VT_BOOL
    HRESULT scode;         // VT_ERROR
    BSTR bstrVal;          // VT_BSTR (owned)
    IUnknown* punkVal;     // VT_UNKNOWN (one reference owned)
    IDispatch* pdispVal;   // VT_DISPATCH (one reference owned)
    int32_t* plVal;        // VT_BYREF | VT_I4
    int16_t* piVal;        // VT_BYREF | VT_I2
    VARIANT_BOOL* pboolVal;  // VT_BYREF | VT_BOOL
    BSTR* pbstrVal;        // VT_BYREF | VT_BSTR
    VARIANT* pvarVal;      // VT_BYREF | VT_VARIANT
    void* byref;           // any VT_BYREF
  };
};
using VARIANTARG = VARIANT;

// VT_EMPTY, value zeroed.
void VariantInit(VARIANT* v);
// Frees what v owns (BSTR, interface reference) and leaves VT_EMPTY.
HRESULT VariantClear(VARIANT* v);
// dst = deep copy of src (dst cleared first; copying onto itself is a no-op).
HRESULT VariantCopy(VARIANT* dst, const VARIANT* src);
// dst = src with one level of VT_BYREF resolved (a deep copy of the referred value).
HRESULT VariantCopyInd(VARIANT* dst, const VARIANT* src);
// Converts src (by-reference resolved) into type vt among VT_I2, VT_I4, VT_BOOL, VT_BSTR, VT_UI1,
// VT_UI4, VT_R8: numbers ↔ decimal text, booleans as -1/0 ("True"/"False" accepted from text).
// DISP_E_TYPEMISMATCH when the text is not a number, DISP_E_OVERFLOW when out of range.
// dst may equal src.
HRESULT VariantChangeType(VARIANT* dst, const VARIANT* src, uint16_t flags, VARTYPE vt);

// Owns one VARIANT.
class CVariant : public VARIANT {
 public:
  CVariant() { VariantInit(this); }
  CVariant(int32_t v) { VariantInit(this); vt = VT_I4; lVal = v; }           // NOLINT
  CVariant(int16_t v) { VariantInit(this); vt = VT_I2; iVal = v; }           // NOLINT
  CVariant(bool v) { VariantInit(this); vt = VT_BOOL; boolVal = v ? VARIANT_TRUE : VARIANT_FALSE; }  // NOLINT
  CVariant(std::u16string_view s) { VariantInit(this); vt = VT_BSTR; bstrVal = krv::BstrFrom(s); }  // NOLINT
  CVariant(const char16_t* s) : CVariant(std::u16string_view(s ? s : u"")) {}                     // NOLINT
  CVariant(IDispatch* d);  // NOLINT — takes a new reference
  CVariant(const VARIANT& o) { VariantInit(this); VariantCopy(this, &o); }   // NOLINT
  CVariant(const CVariant& o) { VariantInit(this); VariantCopy(this, &o); }
  ~CVariant() { VariantClear(this); }
  CVariant& operator=(const CVariant& o) { if (this != &o) VariantCopy(this, &o); return *this; }

  // By-reference arguments that point at the caller's storage (no ownership).
  static CVariant ByRef(int32_t* p) { CVariant v; v.vt = VT_BYREF | VT_I4; v.plVal = p; return v; }
  static CVariant ByRef(BSTR* p) { CVariant v; v.vt = VT_BYREF | VT_BSTR; v.pbstrVal = p; return v; }
  static CVariant ByRef(VARIANT_BOOL* p) { CVariant v; v.vt = VT_BYREF | VT_BOOL; v.pboolVal = p; return v; }

  void Clear() { VariantClear(this); }
  HRESULT ChangeType(VARTYPE to) { return VariantChangeType(this, this, 0, to); }
};
