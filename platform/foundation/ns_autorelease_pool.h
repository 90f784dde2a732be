// The scope the platform's process entry opens around its application loop. Objects here are
// reference-counted and released as their last owner lets go, so the scope has nothing to drain.
#pragma once

class NSAutoreleasePool {
 public:
  NSAutoreleasePool() = default;
  NSAutoreleasePool(const NSAutoreleasePool&) = delete;
  NSAutoreleasePool& operator=(const NSAutoreleasePool&) = delete;
};
