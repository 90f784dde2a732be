// A short spin before a thread sleeps on work that another thread hands it. Where the threads run on
// different CPUs, a wake-up from sleep costs tens of microseconds on a virtual machine (the host has to
// wake the idle CPU first), while a promise call hands work over twice and back within a few dozen.
// A thread that spins a little first takes a hand-off that comes soon without that wake-up; one that
// comes later finds it asleep and wakes it. On a single CPU the spin would only keep the other thread
// from running, so there is none. The spin yields the CPU between its checks: the scheduler often
// puts a thread that is woken on the CPU of the thread that woke it, and a spin that kept the CPU
// would hold that thread off for the whole spin (docs/benchmarks.md, "The promise call").
#pragma once

#include <sched.h>

#include <chrono>

namespace spin_wait {

// How long a thread spins before it sleeps.
inline constexpr std::chrono::microseconds kSpin{50};

// True when this thread may run on more than one CPU. Any thread.
bool worthwhile();

// One step of a spin: tells the CPU that this is a busy wait.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until `ready()` holds or `limit` has passed; returns whether it holds.
template <typename Ready>
bool until(Ready ready, std::chrono::microseconds limit = kSpin) {
  if (ready()) return true;
  auto end = std::chrono::steady_clock::now() + limit;
  do {
    for (int i = 0; i < 16; ++i) {
      relax();
      if (ready()) return true;
    }
    ::sched_yield();
  } while (std::chrono::steady_clock::now() < end);
  return ready();
}

}  // namespace spin_wait
