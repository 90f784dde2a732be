#include "platform/foundation/ns_log.h"

#include <syslog.h>
#include <unistd.h>

#include <mutex>

void NSLogv(std::string_view format, const std::vector<std::string>& arguments) {
  static std::once_flag opened;
  std::call_once(opened, [] { openlog("Tavrel", LOG_PID, LOG_USER); });
  std::string line = NSStringFormatv(format, arguments);
  syslog(LOG_NOTICE, "%s", line.c_str());
  line += '\n';
  // One write per line keeps lines whole when threads log at once.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}
