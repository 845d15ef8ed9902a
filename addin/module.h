// The library's own bookkeeping for DllCanUnloadNow: how many objects it has
// handed out that are still alive, and how many server locks clients hold.
// Every COM object whose code lives in this library (the add-in object, its
// class factory, picture objects) counts itself for its whole life, since a
// client still holding one must keep the library loaded.
#pragma once

namespace nelvik::addin {

// Held as a member: counts the enclosing object from construction to
// destruction.
class LiveObject {
 public:
  LiveObject() noexcept;
  LiveObject(const LiveObject&) noexcept;
  LiveObject& operator=(const LiveObject&) = default;
  ~LiveObject();
};

void LockModule() noexcept;    // IClassFactory::LockServer(TRUE)
void UnlockModule() noexcept;  // IClassFactory::LockServer(FALSE); never below zero
long LiveObjects() noexcept;
long ModuleLocks() noexcept;
// True when no object is alive and no lock is held.
bool CanUnload() noexcept;

}  // namespace nelvik::addin
