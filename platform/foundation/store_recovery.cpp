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
  // A name free for the file and for its journal and index, which follow it.
  auto taken = [](const std::string& name) { return exists(name) || exists(name + "-wal") || exists(name + "-shm"); };
  std::string aside = path + ".damaged-" + utcStamp();
  for (int n = 2; taken(aside); ++n) aside = path + ".damaged-" + utcStamp() + "-" + std::to_string(n);
  if (std::rename(path.c_str(), aside.c_str()) != 0) return Status::Error(std::strerror(errno), errno);
  // A stale journal next to the fresh file would be replayed into it: it goes with its file, or, should
  // that fail, it goes. Should neither work, no fresh store may begin here.
  std::string journal = path + "-wal";
  if (exists(journal) && std::rename(journal.c_str(), (aside + "-wal").c_str()) != 0 &&
      std::remove(journal.c_str()) != 0 && exists(journal))
    return Status::Error("the file went to " + aside + ", but its journal " + journal +
                             " can be neither moved nor removed: " + std::strerror(errno),
                         errno);
  // The index is rebuilt from the journal; one that is not a file is kept with the rest.
  if (notAFile(path + "-shm"))
    std::rename((path + "-shm").c_str(), (aside + "-shm").c_str());
  else
    std::remove((path + "-shm").c_str());
  return aside;
}

}  // namespace store
