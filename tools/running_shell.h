// The shell that runs for the current container, if one does.
#pragma once

#include <sys/types.h>

#include <optional>

#include "platform/foundation/status.h"

namespace device_tool {

// The process that holds the instance lock of the current container, i.e. the shell that runs for it;
// nothing when none does. An error when the system's lock table cannot be read.
Result<std::optional<pid_t>> runningShellPid();

}  // namespace device_tool
