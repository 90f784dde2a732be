// The shell that runs for the current container, if one does.
#pragma once

#include <sys/types.h>

#include <optional>

namespace device_tool {

// The process that holds the instance lock of the current container, i.e. the shell that runs for it.
struct RunningShell {
  bool known = true;  // false when the system's lock table could not be read
  std::optional<pid_t> pid;
};
RunningShell FindRunningShell();

}  // namespace device_tool
