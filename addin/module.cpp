/*
 * Keeps two atomic counts, one moved by LiveObject's construction and destruction, one by the lock
 * calls, and lets CanUnload say yes when both read zero.
 */
#include "addin/module.h"

#include <atomic>

namespace nelvik::addin {
namespace {
std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};
}  // namespace

LiveObject::LiveObject() noexcept {
  ++g_objects;
}
LiveObject::LiveObject(const LiveObject&) noexcept {
  ++g_objects;
}
LiveObject::~LiveObject() {
  --g_objects;
}

void LockModule() noexcept {
  ++g_locks;
}
void UnlockModule() noexcept {
  // A failed exchange reloads n, so zero is tested afresh each round.
  long n = g_locks.load();
  while (n > 0 && !g_locks.compare_exchange_weak(n, n - 1)) {
  }
}
long LiveObjects() noexcept {
  return g_objects.load();
}
long ModuleLocks() noexcept {
  return g_locks.load();
}
bool CanUnload() noexcept {
  return g_objects.load() == 0 && g_locks.load() == 0;
}

}  // namespace nelvik::addin
