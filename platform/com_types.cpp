// The Automation run time on POSIX: variants and one-dimensional arrays.
#include "platform/com_types.h"

#ifndef _WIN32

#include <cstdlib>
#include <cstring>
#include <limits>

namespace win {

namespace {

// Bytes per element of an array of `vt`, 0 for a type arrays do not hold.
ULONG ElementSize(VARTYPE vt) {
  // The switch doubles as the list of permitted element types: SafeArrayCreateVector and KnownType
  // both take 0 as a refusal. VT_DECIMAL and VT_RECORD yield 0, so they work as single values but
  // not as array elements.
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
      return 8;
    case VT_BSTR:
      return sizeof(BSTR);
    case VT_UNKNOWN:
    case VT_DISPATCH:
      return sizeof(IUnknown*);
    case VT_VARIANT:
      return sizeof(VARIANT);
    default:
      return 0;
  }
}

// The flag returned here is what ClearElements later tests to choose how elements are freed; 0
// means there is nothing to free.
USHORT FeaturesOf(VARTYPE vt) {
  switch (vt) {
    case VT_BSTR:
      return FADF_BSTR;
    case VT_UNKNOWN:
      return FADF_UNKNOWN;
    case VT_DISPATCH:
      return FADF_DISPATCH;
    case VT_VARIANT:
      return FADF_VARIANT;
    default:
      return 0;
  }
}

// A variant tag this run time handles (clear and copy).
bool KnownType(VARTYPE vt) {
  if (vt & VT_BYREF) return true;
  // VT_ARRAY | VT_BSTR is 0x2008; clearing the array bit leaves 8, whose element size is not 0, so
  // it passes. A bare VT_ARRAY leaves 0 and is refused.
  if (vt & VT_ARRAY) return (vt & ~VT_ARRAY) != 0 && ElementSize(vt & ~VT_ARRAY) != 0;
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_RECORD:
    case VT_DECIMAL:
      return true;
    default:
      return ElementSize(vt) != 0;
  }
}

}  // namespace

// Overwrites without freeing, so it suits raw memory or a value already released; a variant that
// owns something must go through VariantClear.
void VariantInit(VARIANT* v) {
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  if (!KnownType(v->vt)) return DISP_E_BADVARTYPE;
  HRESULT hr = S_OK;
  if (v->vt & VT_BYREF) {
    // A reference owns nothing.
  } else if (v->vt & VT_ARRAY) {
    // A locked array makes this fail. The early return below then keeps the tag and pointer, so
    // the variant still owns the array and can be cleared after unlocking.
    hr = SafeArrayDestroy(v->parray);
  } else {
    switch (v->vt) {
      case VT_BSTR:
        SysFreeString(v->bstrVal);
        break;
      case VT_UNKNOWN:
        if (v->punkVal) v->punkVal->Release();
        break;
      case VT_DISPATCH:
        if (v->pdispVal) v->pdispVal->Release();
        break;
      case VT_RECORD:
        if (v->pRecInfo) {
          // The record goes first, since pRecInfo is the object that destroys it and may not
          // outlive its Release.
          if (v->pvRecord) v->pRecInfo->RecordDestroy(v->pvRecord);
          v->pRecInfo->Release();
        }
        break;
      default:
        break;
    }
  }
  if (FAILED(hr)) return hr;
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  // Without this test a self-copy would clear its own source before reading it.
  if (dest == src) return S_OK;
  if (!KnownType(src->vt)) return DISP_E_BADVARTYPE;
  HRESULT hr = VariantClear(dest);
  if (FAILED(hr)) return hr;
  // Work on a local copy, so a failure below leaves dest as VT_EMPTY rather than holding pointers
  // that src owns.
  VARIANT v = *src;
  if (!(v.vt & VT_BYREF)) {
    if (v.vt & VT_ARRAY) {
      if (v.parray && FAILED(hr = SafeArrayCopy(src->parray, &v.parray))) return hr;
    } else if (v.vt == VT_BSTR) {
      if (src->bstrVal) {
        // Passing the stored length keeps embedded zeros; a null string stays null.
        v.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
        if (!v.bstrVal) return E_OUTOFMEMORY;
      }
    } else if (v.vt == VT_UNKNOWN || v.vt == VT_DISPATCH) {
      // punkVal and pdispVal share one union slot and IDispatch derives from IUnknown, so one
      // AddRef serves both tags.
      if (v.punkVal) v.punkVal->AddRef();
    } else if (v.vt == VT_RECORD && v.pRecInfo) {
      // AddRef waits until the record copy has succeeded, so the error return has no reference to
      // give back.
      if (src->pvRecord && FAILED(hr = v.pRecInfo->RecordCreateCopy(src->pvRecord, &v.pvRecord)))
        return hr;
      v.pRecInfo->AddRef();
    }
  }
  *dest = v;
  return S_OK;
}

// Arrays: one block with the vartype in the 4 bytes before the descriptor
// (where the system keeps it too), the descriptor, then the elements.
namespace {

// Offsets in a block: the vartype at 12, the descriptor at 16, the elements at 16 +
// sizeof(SAFEARRAY). SafeArrayDestroy subtracts the same 16 to find the pointer to free.
constexpr size_t kHeader = 16;  // keeps the descriptor 8-byte aligned

VARTYPE& TypeOf(SAFEARRAY* a) {
  return *reinterpret_cast<VARTYPE*>(reinterpret_cast<char*>(a) - sizeof(uint32_t));
}

void ClearElements(SAFEARRAY* a) {
  ULONG n = a->rgsabound[0].cElements;
  if (a->fFeatures & FADF_BSTR) {
    for (ULONG i = 0; i < n; ++i) SysFreeString(static_cast<BSTR*>(a->pvData)[i]);
  } else if (a->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
    for (ULONG i = 0; i < n; ++i)
      if (IUnknown* u = static_cast<IUnknown**>(a->pvData)[i]) u->Release();
  } else if (a->fFeatures & FADF_VARIANT) {
    for (ULONG i = 0; i < n; ++i) VariantClear(&static_cast<VARIANT*>(a->pvData)[i]);
  }
}

}  // namespace

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lbound, ULONG count) {
  ULONG size = ElementSize(vt);
  if (size == 0) return nullptr;
  // Keeps the whole block size within 32 bits. With a 32-byte descriptor and 8-byte elements the
  // limit is 4294967247 / 8 = 536870905 elements.
  if (count > (std::numeric_limits<uint32_t>::max() - kHeader - sizeof(SAFEARRAY)) / size)
    return nullptr;
  size_t bytes = size_t{count} * size;
  // Zeroed memory leaves strings and object pointers null, which lets SafeArrayCopy destroy a
  // half-filled array.
  char* block = static_cast<char*>(std::calloc(1, kHeader + sizeof(SAFEARRAY) + bytes));
  if (!block) return nullptr;
  auto* a = reinterpret_cast<SAFEARRAY*>(block + kHeader);
  TypeOf(a) = vt;
  a->cDims = 1;
  a->fFeatures = FeaturesOf(vt);
  a->cbElements = size;
  a->pvData = block + kHeader + sizeof(SAFEARRAY);
  a->rgsabound[0] = SAFEARRAYBOUND{count, lbound};
  if (vt == VT_VARIANT)
    for (ULONG i = 0; i < count; ++i) VariantInit(&static_cast<VARIANT*>(a->pvData)[i]);
  return a;
}

HRESULT SafeArrayDestroy(SAFEARRAY* a) {
  if (!a) return S_OK;
  if (a->cLocks) return DISP_E_ARRAYISLOCKED;
  ClearElements(a);
  std::free(reinterpret_cast<char*>(a) - kHeader);
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* a, SAFEARRAY** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!a) return S_OK;
  VARTYPE vt = TypeOf(a);
  ULONG n = a->rgsabound[0].cElements;
  SAFEARRAY* c = SafeArrayCreateVector(vt, a->rgsabound[0].lLbound, n);
  if (!c) return E_OUTOFMEMORY;
  for (ULONG i = 0; i < n; ++i) {
    if (vt == VT_BSTR) {
      BSTR s = static_cast<BSTR*>(a->pvData)[i];
      if (s && !(static_cast<BSTR*>(c->pvData)[i] = SysAllocStringLen(s, SysStringLen(s)))) {
        SafeArrayDestroy(c);
        return E_OUTOFMEMORY;
      }
    } else if (vt == VT_VARIANT) {
      HRESULT hr =
          VariantCopy(&static_cast<VARIANT*>(c->pvData)[i], &static_cast<VARIANT*>(a->pvData)[i]);
      if (FAILED(hr)) {
        SafeArrayDestroy(c);
        return hr;
      }
    } else {
      std::memcpy(static_cast<char*>(c->pvData) + size_t{i} * c->cbElements,
                  static_cast<char*>(a->pvData) + size_t{i} * c->cbElements, c->cbElements);
      if (vt == VT_UNKNOWN || vt == VT_DISPATCH)
        if (IUnknown* u = static_cast<IUnknown**>(c->pvData)[i]) u->AddRef();
    }
  }
  *out = c;
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* a) {
  return a ? a->cDims : 0;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* a, UINT dim, LONG* out) {
  if (!a || !out) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *out = a->rgsabound[0].lLbound;
  return S_OK;
}

// Lower bound 1 with 3 elements gives 1 + 3 - 1 = 3; an empty array with lower bound 0 gives -1.
HRESULT SafeArrayGetUBound(SAFEARRAY* a, UINT dim, LONG* out) {
  if (!a || !out) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *out = a->rgsabound[0].lLbound + static_cast<LONG>(a->rgsabound[0].cElements) - 1;
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* a, void** data) {
  if (!a || !data) return E_INVALIDARG;
  // The count makes SafeArrayDestroy refuse the array until each access has been matched by
  // SafeArrayUnaccessData.
  ++a->cLocks;
  *data = a->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* a) {
  if (!a) return E_INVALIDARG;
  if (a->cLocks == 0) return E_UNEXPECTED;
  --a->cLocks;
  return S_OK;
}

}  // namespace win

#endif  // _WIN32
