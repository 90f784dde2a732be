#include "tools/running_shell.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/foundation/ns_path_utilities.h"
#include "platform/uikit/control_socket.h"

namespace device_tool {

RunningShell FindRunningShell() {
  // /proc/locks names the holder of every lock; reading it takes no lock, so a shell that is just
  // starting never finds its instance lock taken by this look.
  struct stat st {};
  std::string lockPath = ControlSocketLockPath(NSApplicationContainerPath());
  if (::stat(lockPath.c_str(), &st) != 0) return {};
  std::ifstream locks("/proc/locks");
  if (!locks) return {false, std::nullopt};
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
    if (file == wanted) return {true, static_cast<pid_t>(pid)};
  }
  return {};
}

}  // namespace device_tool
