// Making add-in objects, for the class factory (server.cpp).
#pragma once

#include "platform/com.h"

namespace nelvik::addin {

// A new add-in object (addin.h), asked for riid, in *ppv (null on failure).
// E_NOINTERFACE when it lacks riid, E_OUTOFMEMORY when it cannot be made.
win::HRESULT CreateAddin(win::REFIID riid, void** ppv) noexcept;

}  // namespace nelvik::addin
