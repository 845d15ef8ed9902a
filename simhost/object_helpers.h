// What the client's object files share: handing references and values out
// through COM out parameters, and the objects' own failure number.
#pragma once

#include "simhost/objects.h"

namespace nelvik::simhost::detail {

inline constexpr int32_t kErrObjectGone = 440;  // an automation object's own failure

// Hands a new reference out through a COM out parameter.
template <class T, class Out>
HRESULT HandOut(const win::ComPtr<T>& p, Out** out) {
  if (!out) return win::E_POINTER;
  *out = p.get();
  if (*out) (*out)->AddRef();
  return win::S_OK;
}

template <class T>
Variant AsVariant(const win::ComPtr<T>& p) {
  return Variant(win::ComPtr<IDispatch>(static_cast<IDispatch*>(p.get())));
}

template <class T>
HRESULT Put(T* out, T value) {
  if (!out) return win::E_POINTER;
  *out = std::move(value);
  return win::S_OK;
}
inline HRESULT Put(win::BSTR* out, const Text& value) {
  return win::SetBstr(out, value);
}

}  // namespace nelvik::simhost::detail
