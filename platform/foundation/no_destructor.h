// A value made at its first use and never destroyed: for what another thread, a signal's handler or
// the fatal path may still use while the process exits, when static destructors run. The one way the
// code keeps such a value; it is not a leak, as the value lives exactly as long as the process.
//
//   Registry& registry() {
//     static NoDestructor<Registry> instance;  // made once, thread-safe, as any function-local static
//     return *instance;
//   }
//
// REQUIRES: a function-local static (or a global) of this type; any thread.
#pragma once

#include <new>
#include <utility>

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;  // the value is left as it is

  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};
