// The running instance's side of the control socket (the protocol is in control_socket.h).
//
// An instance first claims its container: it takes the lock file in the container (held for the life
// of the process, so two starts cannot both become the instance, whatever their runtime folders, and a
// socket file left by a dead instance is known to be stale) and binds the socket. Once the launch is done, serve()
// answers requests on GLib's default main context: reads are asynchronous and bounded in size and time, so a slow or
// silent client never holds up the loop or other clients. Each request is passed to the server's handler on the main
// thread (the application loop's handler asks the delegate). A peer of another user is refused. At most kClientLimit
// clients are served at once; while that many are, the server accepts nobody, so further clients wait in the socket's
// backlog (or are refused by the system when it is full) and the shell's descriptors stay with the runtime.
//
// REQUIRES: main thread.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "platform/control/control_socket.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/status.h"

class ControlServer {
 public:
  // How long a client may take to send its request line.
  static constexpr unsigned kRequestTimeoutMs = 3000;
  // How many clients are served at once; far below any descriptor limit the process runs with.
  static constexpr unsigned kClientLimit = 64;
  // Clients that wait to be accepted, as GLib's sockets have by default; more are refused by the system.
  static constexpr int kListenBacklog = 10;

  struct AlreadyRunning {};  // another process holds the container's lock
  struct Failed {
    std::string reason;  // for a person: what is wrong and where
  };
  using Claim = std::variant<std::unique_ptr<ControlServer>, AlreadyRunning, Failed>;
  // Answers one well-formed request. An exception it throws is answered as an error; the server
  // keeps serving.
  using Handler = std::function<ControlReply(const ControlRequest&)>;

  // Makes the container folder at `containerPath` when it is missing (it holds the lock, and its
  // identity names the socket), claims it and binds its socket (see control_socket.h). A container
  // that cannot be made, or a lock that is a link or no regular file, fails the claim.
  static Claim claim(const std::string& containerPath);

  ~ControlServer();  // stops serving and removes the socket file; the lock goes with the process
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Starts answering requests with `handler`: makes GLib's socket objects over the socket claim()
  // bound, which cannot fail for a socket this process made and listens on; whatever could fail was
  // done by claim(), before anything of the launch ran. Should GLib fail all the same, the process
  // ends at once with status 71, as a failed claim does, and says why.
  void serve(Handler handler);

  const std::string& socketPath() const { return socketPath_; }

 private:
  struct Connection;
  ControlServer() = default;
  static gboolean onIncoming(GSocketService* service, GSocketConnection* connection, GObject* source, gpointer self);
  std::string answer(const std::string& line);
  void clientEnded();

  unsigned clients_ = 0;     // connections accepted and not yet freed
  bool busyLogged_ = false;  // the limit was reached since clients_ was last 0

  std::string socketPath_;
  FileDescriptor lockFd_;    // released last, once the socket file is gone
  FileDescriptor socketFd_;  // bound and listening from claim(); given to socket_ by serve()
  GSocket* socket_ = nullptr;
  GSocketService* service_ = nullptr;
  Handler handler_;
};
