// Variant.cpp — VARIANT lifetime and the conversions automation arguments need.
#include "platform/Variant.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/Dispatch.h"

void VariantInit(VARIANT* v) {
  if (!v) return;
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  if (!(v->vt & VT_BYREF)) {
    switch (v->vt) {
      case VT_BSTR: SysFreeString(v->bstrVal); break;
      case VT_DISPATCH: if (v->pdispVal) v->pdispVal->Release(); break;
      case VT_UNKNOWN: if (v->punkVal) v->punkVal->Release(); break;
      default: break;
    }
  }
  VariantInit(v);
  return S_OK;
}

namespace {

// A deep copy of a non-by-reference value into a cleared dst.
HRESULT CopyValue(VARIANT* dst, const VARIANT* src) {
  VARIANT t;
  std::memcpy(&t, src, sizeof t);
  switch (src->vt) {
    case VT_BSTR:
      if (src->bstrVal) {
        t.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
        if (!t.bstrVal) return E_OUTOFMEMORY;
      }
      break;
    case VT_DISPATCH: if (src->pdispVal) src->pdispVal->AddRef(); break;
    case VT_UNKNOWN: if (src->punkVal) src->punkVal->AddRef(); break;
    default: break;
  }
  std::memcpy(dst, &t, sizeof t);
  return S_OK;
}

// The value a by-reference VARIANT points at, as a by-value VARIANT view (no ownership).
HRESULT Deref(const VARIANT* src, VARIANT* view) {
  VariantInit(view);
  if (!(src->vt & VT_BYREF)) {
    std::memcpy(view, src, sizeof *view);
    return S_OK;
  }
  if (!src->byref) return E_POINTER;
  const VARTYPE base = src->vt & VT_TYPEMASK;
  view->vt = base;
  switch (base) {
    case VT_I4: case VT_INT: view->lVal = *src->plVal; break;
    case VT_UI4: case VT_UINT: view->ulVal = *static_cast<uint32_t*>(src->byref); break;
    case VT_I2: view->iVal = *src->piVal; break;
    case VT_UI2: view->uiVal = *static_cast<uint16_t*>(src->byref); break;
    case VT_UI1: view->bVal = *static_cast<uint8_t*>(src->byref); break;
    case VT_R8: view->dblVal = *static_cast<double*>(src->byref); break;
    case VT_BOOL: view->boolVal = *src->pboolVal; break;
    case VT_ERROR: view->scode = *static_cast<HRESULT*>(src->byref); break;
    case VT_BSTR: view->bstrVal = *src->pbstrVal; break;
    case VT_DISPATCH: view->pdispVal = *static_cast<IDispatch**>(src->byref); break;
    case VT_UNKNOWN: view->punkVal = *static_cast<IUnknown**>(src->byref); break;
    case VT_VARIANT:
      if (src->pvarVal->vt & VT_BYREF) return DISP_E_BADVARTYPE;  // one level only
      std::memcpy(view, src->pvarVal, sizeof *view);
      break;
    default: return DISP_E_BADVARTYPE;
  }
  return S_OK;
}

bool ToInt64(const VARIANT& v, int64_t* out) {
  switch (v.vt) {
    case VT_EMPTY: *out = 0; return true;
    case VT_I4: case VT_INT: *out = v.lVal; return true;
    case VT_UI4: case VT_UINT: *out = v.ulVal; return true;
    case VT_I2: *out = v.iVal; return true;
    case VT_UI2: *out = v.uiVal; return true;
    case VT_UI1: *out = v.bVal; return true;
    case VT_BOOL: *out = v.boolVal ? -1 : 0; return true;
    case VT_R8:
      if (!std::isfinite(v.dblVal) || std::fabs(v.dblVal) > 9.0e15) return false;
      *out = static_cast<int64_t>(std::nearbyint(v.dblVal));
      return true;
    default: return false;
  }
}

// Decimal text (surrounding blanks allowed), or "True"/"False", as a number.
HRESULT TextToInt64(BSTR s, int64_t* out) {
  std::u16string w = krv::BstrToU16(s);
  size_t b = 0, e = w.size();
  while (b < e && (w[b] == u' ' || w[b] == u'\t')) ++b;
  while (e > b && (w[e - 1] == u' ' || w[e - 1] == u'\t')) --e;
  std::u16string t = w.substr(b, e - b);
  if (krv::DispNameEquals(t, u"True")) { *out = -1; return S_OK; }
  if (krv::DispNameEquals(t, u"False")) { *out = 0; return S_OK; }
  if (t.empty() || t.size() > 20) return DISP_E_TYPEMISMATCH;
  std::string a;
  for (char16_t c : t) {
    if (c > 0x7F) return DISP_E_TYPEMISMATCH;
    a.push_back(static_cast<char>(c));
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(a.c_str(), &end, 10);
  if (*end != 0) return DISP_E_TYPEMISMATCH;
  if (errno == ERANGE) return DISP_E_OVERFLOW;
  *out = v;
  return S_OK;
}

}  // namespace

HRESULT VariantCopy(VARIANT* dst, const VARIANT* src) {
  if (!dst || !src) return E_INVALIDARG;
  if (dst == src) return S_OK;
  VARIANT t;
  HRESULT hr = CopyValue(&t, src);  // by-reference: the pointer itself is copied
  if (FAILED(hr)) return hr;
  VariantClear(dst);
  std::memcpy(dst, &t, sizeof t);
  return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dst, const VARIANT* src) {
  if (!dst || !src) return E_INVALIDARG;
  VARIANT view;
  HRESULT hr = Deref(src, &view);
  if (FAILED(hr)) return hr;
  VARIANT t;
  hr = CopyValue(&t, &view);
  if (FAILED(hr)) return hr;
  VariantClear(dst);
  std::memcpy(dst, &t, sizeof t);
  return S_OK;
}

HRESULT VariantChangeType(VARIANT* dst, const VARIANT* src, uint16_t flags, VARTYPE vt) {
  (void)flags;
  if (!dst || !src) return E_INVALIDARG;
  VARIANT view;
  HRESULT hr = Deref(src, &view);
  if (FAILED(hr)) return hr;

  VARIANT out;
  VariantInit(&out);
  if (view.vt == vt) {
    hr = CopyValue(&out, &view);
    if (FAILED(hr)) return hr;
  } else if (vt == VT_BSTR) {
    std::string text;
    if (view.vt == VT_BOOL) {
      text = view.boolVal ? "True" : "False";
    } else if (view.vt == VT_R8) {
      char buf[64];
      snprintf(buf, sizeof buf, "%.15g", view.dblVal);
      text = buf;
    } else {
      int64_t n;
      if (!ToInt64(view, &n)) return DISP_E_TYPEMISMATCH;
      text = std::to_string(n);
      if (view.vt == VT_EMPTY) text.clear();
    }
    out.vt = VT_BSTR;
    out.bstrVal = krv::BstrFromUtf8(text);
    if (!out.bstrVal) return E_OUTOFMEMORY;
  } else {
    int64_t n = 0;
    if (view.vt == VT_BSTR) {
      hr = TextToInt64(view.bstrVal, &n);
      if (FAILED(hr)) return hr;
    } else if (!ToInt64(view, &n)) {
      return DISP_E_TYPEMISMATCH;
    }
    out.vt = vt;
    switch (vt) {
      case VT_I4: case VT_INT:
        if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) return DISP_E_OVERFLOW;
        out.lVal = static_cast<int32_t>(n);
        break;
      case VT_UI4: case VT_UINT:
        if (n < 0 || n > std::numeric_limits<uint32_t>::max()) return DISP_E_OVERFLOW;
        out.ulVal = static_cast<uint32_t>(n);
        break;
      case VT_I2:
        if (n < std::numeric_limits<int16_t>::min() || n > std::numeric_limits<int16_t>::max()) return DISP_E_OVERFLOW;
        out.iVal = static_cast<int16_t>(n);
        break;
      case VT_UI1:
        if (n < 0 || n > 255) return DISP_E_OVERFLOW;
        out.bVal = static_cast<uint8_t>(n);
        break;
      case VT_BOOL: out.boolVal = n ? VARIANT_TRUE : VARIANT_FALSE; break;
      case VT_R8: out.dblVal = static_cast<double>(n); break;
      default: return DISP_E_TYPEMISMATCH;
    }
  }
  VariantClear(dst);  // dst may be src: the value is already in out
  std::memcpy(dst, &out, sizeof out);
  return S_OK;
}
