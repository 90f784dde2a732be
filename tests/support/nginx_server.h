// The real nginx serving a release folder with docs/hosting/nginx.conf (included by path, as a host
// includes it) on a free loopback port, as a normal user runs it: every path it writes is in a private
// folder of its own, and it stays in the foreground, a child of the test.
#pragma once

#include <memory>
#include <string>

#include "tests/support/shell_process.h"
#include "tests/support/temp_container.h"

class NginxServer {
 public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";

  // Serves `site`; `httpDefaults` go into http {} before the documented block, as a host's own
  // defaults do. Throws std::runtime_error when nginx does not start.
  explicit NginxServer(const std::string& site, const std::string& httpDefaults = "");
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // "http://127.0.0.1:<port><path>".
  std::string url(const std::string& path) const;
  std::string errorLog() const;
  // One line a request: "<status> <method> <path>", so that a test can see what nginx answered.
  std::string accessLog() const;
  // One line a request: "<bytes sent> <bytes of the request> <path>", headers included both ways: what
  // went over the wire.
  std::string bytesLog() const;

 private:
  std::unique_ptr<ShortTempFolder> private_;
  int port_ = 0;
  std::unique_ptr<ShellProcess> process_;
};

// A private folder of mode 0700 whose path an nginx configuration can hold: in TMPDIR when its path
// has no '$' (nginx would read a variable there), else in the system's temporary folder.
std::unique_ptr<ShortTempFolder> NginxPrivateFolder(const std::string& prefix);
