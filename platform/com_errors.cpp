// The error hand-over across COM calls: a run-time error turned into an
// HRESULT with its description for the caller (this thread's error info, and
// on Windows the system's error object), and back into a run-time error.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/com.h"
#include "platform/thread_state.h"

namespace win {

using nelvik::Raise;
using nelvik::RuntimeError;

// ---- Error info -------------------------------------------------------------

namespace {
struct ErrorInfo {
  bool set = false;
  HRESULT hr = 0;
  int32_t number = 0;
  Text description;
};
// The calling thread's error, handed from the callee to the caller.
ErrorInfo& ThreadError() {
  return nelvik::ThreadState<ErrorInfo>();
}
}  // namespace

HRESULT SetErrorInfoFrom(const RuntimeError& e) noexcept {
  HRESULT hr = HResultFromErrorNumber(e.number());
  if (!FAILED(hr)) hr = E_FAIL;
  ErrorInfo& t_error = ThreadError();
  try {
    t_error.description = e.description();
  } catch (...) {
    t_error.description.clear();
  }
  t_error.set = true;
  t_error.hr = hr;
  t_error.number = e.number();
#ifdef _WIN32
  // Also where callers in other modules look: the system's error object.
  ::ICreateErrorInfo* create = nullptr;
  if (SUCCEEDED(::CreateErrorInfo(&create))) {
    create->SetDescription(const_cast<LPOLESTR>(AsOle(t_error.description.c_str())));
    ::IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
      ::SetErrorInfo(0, info);
      info->Release();
    }
    create->Release();
  }
#endif
  return hr;
}

namespace {
[[noreturn]] void RaiseWith(int32_t number, TextView description, TextView fallback) {
  if (!description.empty()) throw RuntimeError(number, Text(description));
  if (!fallback.empty()) throw RuntimeError(number, Text(fallback));
  throw RuntimeError(number);
}
}  // namespace

void ThrowHResult(HRESULT hr, TextView description) {
#ifdef _WIN32
  // The system's error object: taken (and so cleared) either way.
  Text system_description;
  ::IErrorInfo* info = nullptr;
  if (::GetErrorInfo(0, &info) == S_OK && info) {
    BSTR d = nullptr;
    if (SUCCEEDED(info->GetDescription(&d))) system_description = FromBstr(d);
    SysFreeString(d);
    info->Release();
  }
  if (description.empty()) description = system_description;
#endif
  ErrorInfo& t_error = ThreadError();
  if (t_error.set && t_error.hr == hr) {
    ErrorInfo e = std::move(t_error);
    t_error = ErrorInfo();
    throw RuntimeError(e.number, std::move(e.description));
  }
  t_error = ErrorInfo();
  uint32_t u = static_cast<uint32_t>(hr);
  if ((u & 0xFFFF0000u) == 0x800A0000u)
    RaiseWith(static_cast<int32_t>(u & 0xFFFF), description, {});
  switch (hr) {
    case DISP_E_MEMBERNOTFOUND:
    case DISP_E_UNKNOWNNAME:
    case E_NOTIMPL:
      RaiseWith(nelvik::kErrMemberNotSupported, description, {});
    case E_NOINTERFACE:
    case DISP_E_TYPEMISMATCH:
      RaiseWith(nelvik::kErrTypeMismatch, description, {});
    case E_INVALIDARG:
      RaiseWith(nelvik::kErrInvalidArgument, description, {});
    case E_OUTOFMEMORY:
      RaiseWith(nelvik::kErrOutOfMemory, description, {});
    case DISP_E_OVERFLOW:
      RaiseWith(nelvik::kErrOverflow, description, {});
    case E_POINTER:
      RaiseWith(91, description, u"Object variable or With block variable not set");
    case DISP_E_BADPARAMCOUNT:
    case DISP_E_PARAMNOTOPTIONAL:
      RaiseWith(450, description, u"Wrong number of arguments or invalid property assignment");
    default: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%08" PRIX32, u);
      RaiseWith(hr, description, u"Automation error " + nelvik::FromUtf8(buf));
    }
  }
}

namespace {
void FreeExcepInfo(EXCEPINFO& ex) {
  SysFreeString(ex.bstrSource);
  SysFreeString(ex.bstrDescription);
  SysFreeString(ex.bstrHelpFile);
  ex.bstrSource = ex.bstrDescription = ex.bstrHelpFile = nullptr;
}
}  // namespace

void ThrowExcepInfo(EXCEPINFO& ex) {
  if (ex.pfnDeferredFillIn) {
    ex.pfnDeferredFillIn(&ex);
    ex.pfnDeferredFillIn = nullptr;
  }
  HRESULT hr = FAILED(ex.scode) ? ex.scode : ex.wCode ? HResultFromErrorNumber(ex.wCode) : E_FAIL;
  Text description(BstrView(ex.bstrDescription));
  FreeExcepInfo(ex);
  ThrowHResult(hr, description);
}

void FillExcepInfo(EXCEPINFO* ex, HRESULT hr, const RuntimeError& e) noexcept {
  if (!ex) return;
  std::memset(ex, 0, sizeof *ex);
  ex->scode = hr;
  try {
    ex->bstrDescription = unique_bstr(e.description()).release();
  } catch (...) {
    ex->bstrDescription = nullptr;
  }
}

}  // namespace win
