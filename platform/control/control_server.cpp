#include "platform/control/control_server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "platform/foundation/ns_exception.h"
#include "platform/foundation/ns_log.h"
#include "platform/foundation/ns_path_utilities.h"

namespace {

void logRefusal(const std::string& reason) { NSLog("UIApplication: control request refused: %@", reason); }

// The instance lock at `lockPath` taken (its descriptor), or why not. The file is made when missing;
// a link at its name is not followed, so the lock is always the container's own file.
std::variant<FileDescriptor, ControlServer::AlreadyRunning, ControlServer::Failed> takeInstanceLock(
    const std::string& lockPath, const Status& container) {
  using Failed = ControlServer::Failed;
  // O_NONBLOCK: a FIFO planted at the name must not hold up the start before it is refused.
  FileDescriptor fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (fd.get() < 0) {
    int err = errno;
    if (err == ELOOP) return Failed{lockPath + " is a symbolic link; refusing to use it as the instance lock"};
    // Without the container there is no lock, and a start without one could take a running instance's socket.
    if (!container.ok()) return Failed{"cannot take the instance lock " + lockPath + ": " + container.message()};
    return Failed{NSStringWithFormat("cannot open the instance lock %@: %@", lockPath, std::strerror(err))};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return Failed{lockPath + " is not a regular file; refusing to use it as the instance lock"};
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) return ControlServer::AlreadyRunning{};
    return Failed{NSStringWithFormat("cannot take the instance lock %@: %@", lockPath, std::strerror(err))};
  }
  return fd;
}

}  // namespace

// One client connection, from its first read to the end of its reply. Exactly one asynchronous
// operation is pending at a time, and whichever finishes last frees the connection.
struct ControlServer::Connection {
  ControlServer* server = nullptr;
  GSocketConnection* connection = nullptr;
  GCancellable* cancellable = g_cancellable_new();
  guint timeout = 0;
  bool timedOut = false;
  std::string received;
  std::string reply;
  char buffer[4096];

  ~Connection() {
    if (timeout != 0) g_source_remove(timeout);
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    g_object_unref(connection);
    g_object_unref(cancellable);
    server->clientEnded();
  }

  GInputStream* input() { return g_io_stream_get_input_stream(G_IO_STREAM(connection)); }
  GOutputStream* output() { return g_io_stream_get_output_stream(G_IO_STREAM(connection)); }

  void readMore() {
    // Never buffer more than one line may hold.
    size_t room = std::min(sizeof buffer, kControlMessageLimit - received.size());
    g_input_stream_read_async(input(), buffer, room, G_PRIORITY_DEFAULT, cancellable, onRead, this);
  }

  void refuse(const std::string& reason) {
    logRefusal(reason);
    finish(ControlEncodeReply(ControlReply{false, {}, reason}));
  }

  void finish(std::string line) {
    if (timeout != 0) {
      g_source_remove(timeout);
      timeout = 0;
    }
    reply = std::move(line);
    g_output_stream_write_all_async(output(), reply.data(), reply.size(), G_PRIORITY_DEFAULT, nullptr, onWritten, this);
  }

  static void onRead(GObject* stream, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Connection*>(data);
    g_autoptr(GError) error = nullptr;
    gssize n = g_input_stream_read_finish(G_INPUT_STREAM(stream), result, &error);
    if (n < 0) {
      if (self->timedOut) return self->refuse("timed out waiting for the request");
      logRefusal(NSStringWithFormat("cannot read the request: %@", error->message));
      delete self;
      return;
    }
    if (n == 0) return self->refuse("request cut short (no newline)");
    self->received.append(self->buffer, static_cast<size_t>(n));
    size_t newline = self->received.find('\n');
    if (newline == std::string::npos) {
      if (self->received.size() >= kControlMessageLimit) return self->refuse("request too long");
      return self->readMore();
    }
    self->received.resize(newline);
    self->finish(self->server->answer(self->received));
  }

  static gboolean onTimeout(gpointer data) {
    auto* self = static_cast<Connection*>(data);
    self->timeout = 0;
    self->timedOut = true;
    g_cancellable_cancel(self->cancellable);
    return G_SOURCE_REMOVE;
  }

  static void onWritten(GObject* stream, GAsyncResult* result, gpointer data) {
    // A peer that left before its reply loses nothing it asked for; there is nobody to tell.
    g_output_stream_write_all_finish(G_OUTPUT_STREAM(stream), result, nullptr, nullptr);
    delete static_cast<Connection*>(data);
  }
};

ControlServer::Claim ControlServer::claim(const std::string& containerPath) {
  std::string directory = ControlSocketDirectory();
  if (Status fit = ControlSocketPrepareDirectory(directory, true); !fit.ok()) return Failed{fit.message()};

  // The container holds the instance lock, so it is made first; why it cannot be is said with the lock.
  Status container = NSCreateDirectoryPath(containerPath);
  std::string socketPath = ControlSocketPath(containerPath);
  // ControlSocketDirectory() keeps every path short enough; should that ever fail, say so.
  if (socketPath.size() > kControlSocketPathLimit)
    return Failed{NSStringWithFormat("the control socket path %@ is longer than a socket address holds (%@ bytes)",
                                     socketPath, static_cast<long>(kControlSocketPathLimit))};

  auto lock = takeInstanceLock(ControlSocketLockPath(containerPath), container);
  if (auto* running = std::get_if<AlreadyRunning>(&lock)) return *running;
  if (auto* failed = std::get_if<Failed>(&lock)) return std::move(*failed);

  std::unique_ptr<ControlServer> server(new ControlServer());
  server->lockFd_ = std::move(std::get<FileDescriptor>(lock));
  // Holding the lock, whatever is at the socket path was left by an instance that is gone.
  if (::unlink(socketPath.c_str()) != 0 && errno != ENOENT)
    return Failed{
        NSStringWithFormat("cannot remove the stale control socket %@: %@", socketPath, std::strerror(errno))};

  // A plain socket: GLib's objects over it are made by serve(), after the launch has begun, so that
  // making their types for the first time does not hold up the start (0.4 ms of a cold start).
  server->socketFd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int fd = server->socketFd_.get();
  if (fd < 0) return Failed{NSStringWithFormat("cannot make the control socket: %@", std::strerror(errno))};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return Failed{NSStringWithFormat("cannot bind the control socket %@: %@", socketPath, std::strerror(errno))};
  server->socketPath_ = socketPath;
  // Until this chmod the folder alone keeps others out.
  if (::chmod(socketPath.c_str(), 0600) != 0)
    return Failed{NSStringWithFormat("cannot set the mode of %@: %@", socketPath, std::strerror(errno))};
  // Clients that connect before serve() wait in the backlog until the loop runs.
  if (::listen(fd, kListenBacklog) != 0)
    return Failed{NSStringWithFormat("cannot listen on %@: %@", socketPath, std::strerror(errno))};
  return server;
}

ControlServer::~ControlServer() {
  if (service_) {
    g_socket_service_stop(service_);
    g_socket_listener_close(G_SOCKET_LISTENER(service_));
    g_object_unref(service_);
  }
  if (socket_) {
    g_socket_close(socket_, nullptr);
    g_object_unref(socket_);
  } else {
    socketFd_.reset();
  }
  if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
  // lockFd_ closes after this: no new instance takes the socket's name before it is gone.
}

void ControlServer::serve(Handler handler) {
  // Over a socket this process made, bound and listens on, GLib fails neither call.
  g_autoptr(GError) error = nullptr;
  socket_ = g_socket_new_from_fd(socketFd_.get(), &error);
  if (socket_) socketFd_.release();  // socket_'s now
  service_ = socket_ ? g_socket_service_new() : nullptr;
  if (!service_ || !g_socket_listener_add_socket(G_SOCKET_LISTENER(service_), socket_, nullptr, &error)) {
    NSLog("UIApplication: cannot start: cannot serve the control socket %@: %@", socketPath_,
          error ? error->message : "unknown error");
    ::_exit(EX_OSERR);  // the status of a start whose claim failed
  }
  handler_ = std::move(handler);
  g_signal_connect(service_, "incoming", G_CALLBACK(onIncoming), this);
}

gboolean ControlServer::onIncoming(GSocketService* /*service*/, GSocketConnection* connection, GObject* /*source*/,
                                   gpointer data) {
  auto* self = static_cast<ControlServer*>(data);
  if (++self->clients_ == kClientLimit) {
    // Accepting on would let idle clients take every descriptor the runtime needs; the backlog holds
    // the next ones until a client is done.
    g_socket_service_stop(self->service_);
    if (!self->busyLogged_)
      NSLog("UIApplication: serving %@ control clients at once; further clients wait until one is done",
            static_cast<long>(kClientLimit));
    self->busyLogged_ = true;
  }
  auto* client = new Connection();
  client->server = self;
  client->connection = G_SOCKET_CONNECTION(g_object_ref(connection));

  g_autoptr(GError) error = nullptr;
  g_autoptr(GCredentials) peer = g_socket_get_credentials(g_socket_connection_get_socket(connection), &error);
  if (!peer) {
    client->refuse(NSStringWithFormat("cannot tell who the peer is: %@", error->message));
    return TRUE;
  }
  uid_t uid = g_credentials_get_unix_user(peer, nullptr);
  if (uid != ::getuid()) {
    client->refuse(NSStringWithFormat("peer uid %@ is not this user", static_cast<long>(uid)));
    return TRUE;
  }
  client->timeout = g_timeout_add(kRequestTimeoutMs, Connection::onTimeout, client);
  client->readMore();
  return TRUE;
}

void ControlServer::clientEnded() {
  if (clients_-- == kClientLimit) g_socket_service_start(service_);
  if (clients_ == 0) busyLogged_ = false;
}

std::string ControlServer::answer(const std::string& line) {
  Result<ControlRequest> decoded = ControlDecodeRequest(line);
  if (!decoded.ok()) {
    const std::string& reason = decoded.status().message();
    logRefusal(reason);
    return ControlEncodeReply(ControlReply{false, {}, reason});
  }
  try {
    return ControlEncodeReply(handler_(*decoded));
  } catch (const std::exception& e) {
    // An exception must not unwind through GLib's C frames; the instance keeps serving.
    std::string reason = NSStringWithFormat("the application failed to answer: %@", e.what());
    NSLog("UIApplication: %@", reason);
    return ControlEncodeReply(ControlReply{false, {}, reason});
  }
}
