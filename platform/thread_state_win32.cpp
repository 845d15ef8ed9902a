/*
 * Stores a thread's pointer in a fiber-local slot, boxed with its destroy function so that the one
 * callback, Release, can free values of different types.
 */
#include <cstdlib>

#include "platform/thread_state.h"

// clang-format off
#include <windows.h>
// clang-format on

namespace nelvik::detail {
namespace {

struct Held {
  void* value;
  void (*destroy)(void*);
};

VOID WINAPI Release(PVOID p) {
  auto* held = static_cast<Held*>(p);
  if (!held) return;
  held->destroy(held->value);
  delete held;
}

}  // namespace

ThreadSlot::ThreadSlot() : index_(::FlsAlloc(&Release)) {
  if (index_ == FLS_OUT_OF_INDEXES) std::abort();  // a fixed resource of the process is gone
}

ThreadSlot::~ThreadSlot() {
  ::FlsFree(index_);
}

void* ThreadSlot::Value() const {
  auto* held = static_cast<Held*>(::FlsGetValue(index_));
  return held ? held->value : nullptr;
}

// Call only while Value() is null: a second call replaces the box without destroying the first.
bool ThreadSlot::SetValue(void* value, void (*destroy)(void*)) const {
  auto* held = new Held{value, destroy};
  if (::FlsSetValue(index_, held)) return true;
  // Only the box goes; the value stays the caller's to delete.
  delete held;
  return false;
}

}  // namespace nelvik::detail
