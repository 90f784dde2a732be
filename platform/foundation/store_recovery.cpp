#include "platform/foundation/store_recovery.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/foundation/store_check.h"

namespace store {

namespace {

std::string utcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &tm);
  return buffer;
}

}  // namespace

Result<std::string> setAside(const std::string& path) {
  std::string aside = path + ".damaged-" + utcStamp();
  for (int n = 2; exists(aside); ++n) aside = path + ".damaged-" + utcStamp() + "-" + std::to_string(n);
  if (std::rename(path.c_str(), aside.c_str()) != 0) return Status::Error(std::strerror(errno), errno);
  // A stale journal next to the fresh file would be replayed into it; the journal stays with its file.
  if (exists(path + "-wal")) std::rename((path + "-wal").c_str(), (aside + "-wal").c_str());
  // The index is rebuilt from the journal; one that is not a file is kept with the rest.
  if (notAFile(path + "-shm"))
    std::rename((path + "-shm").c_str(), (aside + "-shm").c_str());
  else
    std::remove((path + "-shm").c_str());
  return aside;
}

}  // namespace store
