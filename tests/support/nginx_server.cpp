/*
 * Starts nginx as a child process on a loopback port and waits until it is listening. The
 * constructor writes the main configuration once into a private folder, then, for each attempt,
 * picks a port, rewrites the small site file with it and launches nginx. The pid file tells it
 * that nginx is ready, the error log whether a failed start is worth another port. The log readers
 * afterwards read the files nginx writes in that same folder.
 */
#include "tests/support/nginx_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace {

// A path in an nginx configuration, quoted.
std::string Quoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    // Inside nginx's double quotes a quote or backslash needs a backslash before it: a"b becomes
    // "a\"b". A '$' passes through unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A loopback port that was free a moment ago (nginx cannot say which port 0 gave it).
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("cannot make a socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in the zeroed address is 0, so bind lets the kernel choose one and getsockname reads
  // the choice back.
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  if (!bound) throw std::runtime_error("cannot bind a loopback socket");
  return ntohs(address.sin_port);
}

// A missing file reads as empty, so callers can poll for files nginx has not created yet.
std::string ReadIfThere(const std::string& path) { return fs::exists(path) ? TempContainer::readFile(path) : ""; }

}  // namespace

std::unique_ptr<ShortTempFolder> NginxPrivateFolder(const std::string& prefix) {
  bool plain = TempPattern(prefix).find('$') == std::string::npos;
  return std::make_unique<ShortTempFolder>(prefix, plain ? 200 : 0);
}

NginxServer::NginxServer(const std::string& site, const std::string& httpDefaults)
    : private_(NginxPrivateFolder("nginx")) {
  if (!fs::exists(kBinary))
    throw std::runtime_error(std::string(kBinary) + " is missing: bash scripts/install-deps.sh");
  const std::string& p = private_->path();
  // in("pid", "nginx.pid") gives the line: pid "<folder>/nginx.pid"; and a newline.
  auto in = [&p](const char* directive, const char* name) {
    return std::string(directive) + " " + Quoted(p + "/" + name) + ";\n";
  };
  TempContainer::writeFile(
      p + "/nginx.conf",
      in("pid", "nginx.pid") + in("error_log", "error.log") + "events { worker_connections 64; }\nhttp {\n" +
          "log_format requests '$status $request_method $uri';\n" + "access_log " + Quoted(p + "/access.log") +
          " requests;\n" + "log_format sent '$bytes_sent $request_length $uri';\n" + "access_log " +
          Quoted(p + "/bytes.log") + " sent;\n" + in("client_body_temp_path", "body") + in("proxy_temp_path", "proxy") +
          in("fastcgi_temp_path", "fastcgi") + in("uwsgi_temp_path", "uwsgi") + in("scgi_temp_path", "scgi") +
          httpDefaults + "\ninclude " + Quoted(std::string(TAVREL_SOURCE_DIR) + "/docs/hosting/nginx.conf") + ";\n}\n");
  // A port that was free a moment ago may be taken before nginx binds it: then another.
  for (int attempt = 0; attempt < 10 && !process_; ++attempt) {
    port_ = FreeLoopbackPort();
    TempContainer::writeFile(p + "/release-site.conf",
                             "listen 127.0.0.1:" + std::to_string(port_) + ";\nroot " + Quoted(site) + ";\n");
    // With no daemon and no master process, the child started here is itself the server, so its
    // pid is the one in the pid file.
    auto process = std::make_unique<ShellProcess>(std::vector<std::string>{kBinary, "-e", p + "/error.log", "-p",
                                                                           p + "/", "-c", p + "/nginx.conf", "-g",
                                                                           "daemon off; master_process off;"});
    // nginx writes its pid file once its sockets are bound.
    const std::string pidFile = p + "/nginx.pid", expected = std::to_string(process->pid()) + "\n";
    // Comparing the whole content, newline included, rejects a half-written file or one left by an
    // earlier attempt.
    auto ready = [&] { return ReadIfThere(pidFile) == expected; };
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (process->running() && !ready() && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Only a child that exited with the port taken falls through to the next attempt; one still
    // running but not ready after 60 seconds throws.
    if (process->running() && ready())
      process_ = std::move(process);
    else if (process->running() || errorLog().find("Address already in use") == std::string::npos)
      throw std::runtime_error("nginx did not start: " + process->output() + errorLog());
  }
  if (!process_) throw std::runtime_error("nginx found no free port: " + errorLog());
}

// `path` must begin with '/', since it follows the port directly.
std::string NginxServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string NginxServer::errorLog() const { return ReadIfThere(private_->path() + "/error.log"); }

// nginx logs a request once it has finished with it, so the line can appear shortly after the
// client has its reply.
std::string NginxServer::accessLog() const { return ReadIfThere(private_->path() + "/access.log"); }
std::string NginxServer::bytesLog() const { return ReadIfThere(private_->path() + "/bytes.log"); }
