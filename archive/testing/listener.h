// A cZipEvents listener for tests: each event runs the handler the test set
// (none: the event does nothing) and is counted.
#pragma once

#include <functional>

#include "archive/czip.h"

namespace nelvik::archive::testing {

class Listener final : public win::EventListener<cZipEvents> {
 public:
  std::function<HRESULT(const Text&, VARIANT_BOOL*)> on_cancel;
  std::function<HRESULT(Text*, VARIANT_BOOL*)> on_password;
  std::function<HRESULT(LONG, const Text&)> on_progress;
  int cancels = 0, passwords = 0, progresses = 0;

  HRESULT Cancel(const Text& sMsg, VARIANT_BOOL* bCancel) override {
    ++cancels;
    return on_cancel ? on_cancel(sMsg, bCancel) : win::S_OK;
  }
  HRESULT PasswordRequest(Text* sPassword, VARIANT_BOOL* bCancel) override {
    ++passwords;
    return on_password ? on_password(sPassword, bCancel) : win::S_OK;
  }
  HRESULT Progress(LONG lCount, const Text& sMsg) override {
    ++progresses;
    return on_progress ? on_progress(lCount, sMsg) : win::S_OK;
  }
};

// Attaches `listener` to `job` for the object's lifetime.
inline win::DWORD Attach(cZip& job, Listener& listener) {
  win::DWORD cookie = 0;
  win::ThrowIfFailed(win::Advise(static_cast<_cZip*>(&job), cZipEvents::iid,
                                 static_cast<win::IDispatch*>(&listener), &cookie));
  return cookie;
}

}  // namespace nelvik::archive::testing
