// Preloaded (LD_PRELOAD) into a real executable, this library plays a file system or a kernel that
// refuses some calls, as the environment variables below say; every other call goes through as it was.
//
//   TAVREL_FAULT_NO_RENAME_EXCHANGE=1  renameat2(2) with RENAME_EXCHANGE fails with EINVAL, as on a
//                                      file system without the flag
//   TAVREL_FAULT_RENAME_TO=NAME        a rename whose new name ends in the component NAME fails with EIO
//   TAVREL_FAULT_RENAME_TIMES=N        ... only the first N times (default: always)
//   TAVREL_FAULT_BIND=1                bind(2) of a Unix-domain socket fails with EADDRINUSE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value && std::strcmp(value, "0") != 0;
}

// Whether a rename to `to` is to fail now.
bool refuseRenameTo(const char* to) {
  const char* name = std::getenv("TAVREL_FAULT_RENAME_TO");
  if (!name || !*name || !to) return false;
  const char* slash = std::strrchr(to, '/');
  if (std::strcmp(slash ? slash + 1 : to, name) != 0) return false;
  static std::atomic<long> refused{0};
  const char* times = std::getenv("TAVREL_FAULT_RENAME_TIMES");
  return !times || refused.fetch_add(1) < std::atol(times);
}

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
  if ((flags & RENAME_EXCHANGE) && set("TAVREL_FAULT_NO_RENAME_EXCHANGE")) {
    errno = EINVAL;
    return -1;
  }
  if (refuseRenameTo(newpath)) {
    errno = EIO;
    return -1;
  }
  static auto next = real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  return next(olddirfd, oldpath, newdirfd, newpath, flags);
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  if (refuseRenameTo(newpath)) {
    errno = EIO;
    return -1;
  }
  static auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
  return next(olddirfd, oldpath, newdirfd, newpath);
}

int rename(const char* oldpath, const char* newpath) {
  if (refuseRenameTo(newpath)) {
    errno = EIO;
    return -1;
  }
  static auto next = real<int (*)(const char*, const char*)>("rename");
  return next(oldpath, newpath);
}

int bind(int fd, const struct sockaddr* address, socklen_t length) {
  if (address && address->sa_family == AF_UNIX && set("TAVREL_FAULT_BIND")) {
    errno = EADDRINUSE;
    return -1;
  }
  static auto next = real<int (*)(int, const struct sockaddr*, socklen_t)>("bind");
  return next(fd, address, length);
}

}  // extern "C"
