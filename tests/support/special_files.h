// Special files for tests that put one where a regular file is expected.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

// A Unix-domain socket bound at `path`, however long its folder's path: the address is taken from
// inside the folder, since a socket's address holds 107 bytes and the path may not.
inline void BindSocketAt(const std::string& path) {
  namespace fs = std::filesystem;
  auto here = fs::current_path();
  fs::current_path(fs::path(path).parent_path());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", fs::path(path).filename().c_str());
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int error = errno;
  ::close(fd);
  fs::current_path(here);
  ASSERT_EQ(bound, 0) << std::strerror(error);
}
