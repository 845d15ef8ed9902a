// State kept per thread, destroyed when its thread ends.
//
// ThreadState<T, Tag>() is the calling thread's T, made (value-initialised)
// at the first call on that thread; Tag tells apart two states of one type.
// On POSIX it is a function-local thread_local. On Windows a thread_local
// with a destructor is not safe with the MinGW run time: its destructors can
// run after the thread's emulated storage is freed, which corrupts the heap
// at thread exit. There the state lives in a fiber-local slot instead, whose
// callback the system runs while the thread ends, before that storage goes;
// the slot is freed (and every thread's state with it) when the module that
// holds it is unloaded, so no callback is left pointing into a freed module.
#pragma once

#ifdef _WIN32

#include <new>

namespace nelvik::detail {

class ThreadSlot {
 public:
  ThreadSlot();
  ~ThreadSlot();
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  void* Value() const;
  // Hands `value` to `destroy` when the thread ends or the slot is freed;
  // false when the system cannot hold it.
  bool SetValue(void* value, void (*destroy)(void*)) const;

 private:
  unsigned long index_;
};

}  // namespace nelvik::detail

namespace nelvik {

template <typename T, typename Tag = T>
T& ThreadState() {
  static const detail::ThreadSlot slot;
  void* value = slot.Value();
  if (!value) {
    T* made = new T();
    if (!slot.SetValue(made, [](void* p) { delete static_cast<T*>(p); })) {
      delete made;
      throw std::bad_alloc();
    }
    value = made;
  }
  return *static_cast<T*>(value);
}

}  // namespace nelvik

#else

namespace nelvik {

template <typename T, typename Tag = T>
T& ThreadState() {
  thread_local T value{};
  return value;
}

}  // namespace nelvik

#endif
