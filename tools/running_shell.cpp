#include "tools/running_shell.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/control/control_socket.h"
#include "platform/foundation/ns_path_utilities.h"

namespace device_tool {

Result<std::optional<pid_t>> RunningShellPid() {
  // /proc/locks names the holder of every lock; reading it takes no lock, so a shell that is just
  // starting never finds its instance lock taken by this look.
  struct stat st {};
  std::string lockPath = ControlSocketLockPath(NSApplicationContainerPath());
  if (::stat(lockPath.c_str(), &st) != 0) return std::optional<pid_t>();
  std::ifstream locks("/proc/locks");
  if (!locks) return Status::FromErrno("cannot read /proc/locks", errno);
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  // Lines look like "1: FLOCK  ADVISORY  WRITE 4242 fe:00:10954098 0 EOF"; waiters have a "->".
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, file;
    long pid = 0;
    if (!(fields >> number >> kind) || kind != "FLOCK") continue;
    if (!(fields >> mode >> access >> pid >> file)) continue;
    if (file == wanted) return std::optional<pid_t>(static_cast<pid_t>(pid));
  }
  return std::optional<pid_t>();
}

RunningShell FindRunningShell() {
  Result<std::optional<pid_t>> pid = RunningShellPid();
  return pid.ok() ? RunningShell{true, *pid} : RunningShell{false, std::nullopt};
}

}  // namespace device_tool
