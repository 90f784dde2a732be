// Running a real executable with some system calls refused, as a file system or a kernel would refuse
// them: the library of syscall_faults.cpp is preloaded into it (the variables are listed there).
#pragma once

#include <cstdlib>
#include <map>
#include <string>

// The environment for a child that preloads the library with `faults` (variable to value) set.
inline std::map<std::string, std::string> WithSyscallFaults(std::map<std::string, std::string> faults) {
  faults["LD_PRELOAD"] = TAVREL_SYSCALL_FAULTS;
  // Under AddressSanitizer the library comes before its runtime, which the runtime would refuse.
  const char* asan = std::getenv("ASAN_OPTIONS");
  faults["ASAN_OPTIONS"] = std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
  return faults;
}
