#include "platform/control/control_socket.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/foundation/ns_string.h"

namespace {

constexpr char kTab = '\t';

// The byte left over is for the terminating NUL of the address.
static_assert(kControlSocketPathLimit == sizeof(sockaddr_un::sun_path) - 1);

constexpr size_t kDigestLength = 16;
constexpr std::string_view kFilePrefix = "/control-";
constexpr std::string_view kSocketSuffix = ".sock";
constexpr std::string_view kLockName = ".instance.lock";
// What a socket path adds to its folder's.
constexpr size_t kSocketNameLength = kFilePrefix.size() + kDigestLength + kSocketSuffix.size();

// Yields at least one field, even for an empty line, so callers may read fields[0] unchecked.
// Empty fields are kept: "a", TAB, TAB, "b" gives "a", "" and "b". The views point into `line` and
// must not outlive it.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    size_t tab = line.find(kTab);
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

// The container's identity: its canonical path, so that every spelling of one folder ($C/data,
// $C//data, a link to $C/data) names one socket and one lock. Of a container not made yet, the deepest
// folder that exists is resolved and the rest taken as written, which is what it resolves to once made.
std::string canonicalContainer(std::string_view containerPath) {
  // A relative path is taken from "/", so the result does not depend on the working directory.
  g_autofree char* spelled = g_canonicalize_filename(std::string(containerPath).c_str(), "/");
  std::string head = spelled;
  std::string tail;
  for (;;) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(head.c_str(), nullptr), &std::free);
    if (real) {
      g_autofree char* whole = g_canonicalize_filename((std::string(real.get()) + tail).c_str(), "/");
      return whole;
    }
    size_t slash = head.find_last_of('/');
    if (slash == std::string::npos || head == "/") return spelled;
    // Moves the last component from head to tail. With /a/link leading to /b and nothing below it
    // yet, /a/link/new/data fails twice, leaving head "/a/link" and tail "/new/data", and the
    // result is /b/new/data.
    tail = head.substr(slash) + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

// Hashing keeps the name's length the same however deep the container lies. The instance and its
// clients must compute the same digest: with another hash or length, a client would miss a running
// instance, and two instances would take different locks.
std::string containerDigest(std::string_view containerPath) {
  std::string identity = canonicalContainer(containerPath);
  g_autofree char* digest =
      g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(identity.data()), identity.size());
  return std::string(digest, kDigestLength);
}

std::string controlFile(std::string_view containerPath, std::string_view suffix) {
  return ControlSocketDirectory() + std::string(kFilePrefix) + containerDigest(containerPath) + std::string(suffix);
}

}  // namespace

// Falls back to /tmp when the runtime folder is null, empty, relative or too long.
// "/run/user/1000/" gives "/run/user/1000/tavrel", 21 bytes, and a socket path of 51.
std::string ControlSocketDirectoryFor(const char* runtimeDir, uid_t uid) {
  // The XDG rule: a runtime folder given as a relative path is ignored.
  if (runtimeDir && runtimeDir[0] == '/') {
    std::string base = runtimeDir;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string directory = base + "/tavrel";
    // A deep runtime folder must not keep the application from starting: the folder in /tmp is short
    // enough for any socket name, and its checks are the same.
    if (directory.size() + kSocketNameLength <= kControlSocketPathLimit) return directory;
  }
  // The uid gives each user a folder of their own in the shared /tmp.
  return NSStringWithFormat("/tmp/tavrel-%@", static_cast<long>(uid));
}

// The environment is read at each call, so a client whose XDG_RUNTIME_DIR differs from the
// instance's looks in another folder.
std::string ControlSocketDirectory() { return ControlSocketDirectoryFor(std::getenv("XDG_RUNTIME_DIR"), ::getuid()); }

std::string ControlSocketPath(std::string_view containerPath) { return controlFile(containerPath, kSocketSuffix); }

// Not beside the socket: its folder depends on the environment of each start, the container does not.
std::string ControlSocketLockPath(std::string_view containerPath) {
  std::string container(containerPath);
  while (container.size() > 1 && container.back() == '/') container.pop_back();
  return container + "/" + std::string(kLockName);
}

// The server passes `create`; a client does not, so that a mere lookup leaves no folder behind.
// Only the last component is made, and a folder that already exists goes through the same checks
// as a new one.
Status ControlSocketPrepareDirectory(const std::string& directory, bool create) {
  auto refused = [&](const std::string& why) {
    return Status::Error(directory + why + "; refusing to use it for the control socket");
  };
  if (create && ::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
    return Status::FromErrno("cannot make the control socket folder " + directory, errno);
  struct stat st {};
  // lstat: a symbolic link planted at the path must not lead the socket elsewhere.
  if (::lstat(directory.c_str(), &st) != 0)
    return Status::FromErrno("cannot use the control socket folder " + directory, errno);
  // lstat never reports a link as a folder, so the next test would refuse it too; this one names
  // the cause.
  if (S_ISLNK(st.st_mode)) return refused(" is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return refused(" is not a folder");
  // Ownership counts apart from the mode, because a folder's owner can change its mode at any
  // time.
  if (st.st_uid != ::getuid())
    return refused(NSStringWithFormat(" belongs to user %@, not to this user (%@)", static_cast<long>(st.st_uid),
                                      static_cast<long>(::getuid())));
  // Any group or other bit refuses the folder: 0750 & 077 is 050, while 0700 & 077 is 0.
  if ((st.st_mode & 077) != 0) {
    g_autofree char* mode = g_strdup_printf("%04o", st.st_mode & 07777);
    return Status::Error(NSStringWithFormat(
        "%@ has mode %@, so others may enter it; refusing to use it for the control socket (it must be 0700)",
        directory, mode));
  }
  return Status::OK();
}

std::optional<NSURL> ControlParseURL(std::string_view text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
  // Unsigned, so that the bytes of non-ASCII characters, 0x80 and up, do not compare as negative
  // and fall below the space. Refusing control characters also keeps TAB and newline, the
  // protocol's separators, out of a URL.
  for (unsigned char c : text)
    if (c <= ' ' || c == 0x7f) return std::nullopt;
  return NSURL::URLWithString(text);
}

// Nothing is escaped: an activity type must hold no TAB or newline, or the receiver would split
// the line elsewhere. An absent web page is sent as an empty last field, so the field count stays
// at three.
std::string ControlEncodeRequest(const ControlRequest& request) {
  struct Encoder {
    std::string operator()(const ControlOpenURL& r) const { return "open-url\t" + r.url.absoluteString() + "\n"; }
    std::string operator()(const ControlContinueActivity& r) const {
      return "continue-activity\t" + r.activityType + "\t" + (r.webpageURL ? r.webpageURL->absoluteString() : "") +
             "\n";
    }
    std::string operator()(const ControlOrientations&) const { return "orientations\n"; }
  };
  // A new kind of request does not compile until Encoder handles it.
  return std::visit(Encoder{}, request);
}

// Expects the line without its newline, as the server cuts it.
Result<ControlRequest> ControlDecodeRequest(std::string_view line) {
  if (!g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr)) return Status::Error("not UTF-8");
  std::vector<std::string_view> fields = splitFields(line);
  std::string_view verb = fields[0];
  // `expected` includes the verb, the message does not: a bare "open-url" has one field where two
  // are expected and reads "takes 1 field(s), got 0".
  auto wrongCount = [&](size_t expected) {
    return Status::Error(NSStringWithFormat("%@ takes %@ field(s), got %@", verb, static_cast<long>(expected - 1),
                                            static_cast<long>(fields.size() - 1)));
  };
  if (verb == "open-url") {
    if (fields.size() != 2) return wrongCount(2);
    std::optional<NSURL> url = ControlParseURL(fields[1]);
    if (!url) return Status::Error("not an absolute URL");
    return ControlRequest{ControlOpenURL{*url}};
  }
  if (verb == "continue-activity") {
    if (fields.size() != 3) return wrongCount(3);
    if (fields[1].empty()) return Status::Error("empty activity type");
    // Spaces may stand in an activity type, unlike in a URL.
    for (unsigned char c : fields[1])
      if (c < ' ' || c == 0x7f) return Status::Error("control character in the activity type");
    ControlContinueActivity activity{std::string(fields[1]), std::nullopt};
    if (!fields[2].empty()) {
      // A web page that does not parse refuses the whole request; only an empty field means there
      // is none.
      activity.webpageURL = ControlParseURL(fields[2]);
      if (!activity.webpageURL) return Status::Error("not an absolute URL");
    }
    return ControlRequest{std::move(activity)};
  }
  if (verb == "orientations") {
    if (fields.size() != 1) return wrongCount(1);
    return ControlRequest{ControlOrientations{}};
  }
  return Status::Error("unknown request");
}

// Writes the fields or the reason, depending on `ok`, and ignores the other. A newline within them
// would cut the reply short, as the reader stops at the first.
std::string ControlEncodeReply(const ControlReply& reply) {
  std::string line = reply.ok ? "ok" : "error";
  if (reply.ok) {
    for (const std::string& field : reply.fields) line += kTab + field;
  } else {
    line += kTab + reply.reason;
  }
  return line + "\n";
}

std::optional<ControlReply> ControlDecodeReply(std::string_view line) {
  if (!g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr)) return std::nullopt;
  std::vector<std::string_view> fields = splitFields(line);
  ControlReply reply;
  if (fields[0] == "ok") {
    reply.ok = true;
    for (size_t i = 1; i < fields.size(); ++i) reply.fields.emplace_back(fields[i]);
    return reply;
  }
  // Two fields mean that a TAB follows "error", so the cut at offset 6 stays within the line;
  // after "error" and a lone TAB the reason is empty. "error" without a TAB is malformed.
  if (fields[0] == "error" && fields.size() >= 2) {
    // A reason is free text; a TAB inside it belongs to it.
    reply.reason = std::string(line.substr(fields[0].size() + 1));
    return reply;
  }
  return std::nullopt;
}

namespace {

// Whether a connect failure means that nobody listens (no file, or nobody bound to it).
bool nobodyListens(const GError* error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED);
}

// The connection to the listener at `socketPath`, checked to be this user's; with ECONNREFUSED when
// nobody listens there.
Result<GSocketConnection*> connectTo(const std::string& socketPath, unsigned timeoutSeconds) {
  g_autoptr(GSocketClient) client = g_socket_client_new();
  g_socket_client_set_family(client, G_SOCKET_FAMILY_UNIX);
  // The timeout also holds for the connection's later reads and writes, each on its own, so it
  // does not bound the whole exchange.
  g_socket_client_set_timeout(client, timeoutSeconds);
  g_autoptr(GSocketAddress) address = g_unix_socket_address_new(socketPath.c_str());
  g_autoptr(GError) error = nullptr;
  GSocketConnection* connection = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, &error);
  if (!connection) {
    if (nobodyListens(error)) return Status::Error("nobody answers at " + socketPath, ECONNREFUSED);
    // The system refuses the connection when the shell's backlog is full, which only many clients at once fill.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK))
      return Status::Error("the shell at " + socketPath +
                           " is busy with other clients and takes no more now; try again");
    return Status::Error("cannot connect to " + socketPath + ": " + error->message);
  }
  // The folder is ours, but a listener of another user would still be the wrong shell.
  g_autoptr(GCredentials) peer = g_socket_get_credentials(g_socket_connection_get_socket(connection), nullptr);
  if (!peer || g_credentials_get_unix_user(peer, nullptr) != ::getuid()) {
    // The connection is a plain pointer that passes to the caller on success, so this exit must
    // release it itself.
    g_object_unref(connection);
    return Status::Error("the listener at " + socketPath + " is not this user's shell");
  }
  return connection;
}

// The instance's reply line, without its newline.
Result<std::string> readReplyLine(GSocketConnection* connection, const std::string& socketPath) {
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
  std::string received;
  char buffer[4096];
  for (;;) {
    g_autoptr(GError) error = nullptr;
    gssize n = g_input_stream_read(in, buffer, sizeof buffer, nullptr, &error);
    if (n < 0) return Status::Error("no reply from " + socketPath + ": " + error->message);
    // Also reached when the stream ends after part of a line.
    if (n == 0) return Status::Error("the shell at " + socketPath + " closed the connection without a reply");
    received.append(buffer, static_cast<size_t>(n));
    if (size_t newline = received.find('\n'); newline != std::string::npos) return received.substr(0, newline);
    // Tested after the newline, so a line completed by the latest read is accepted even if it
    // passes the limit, by 4095 bytes at most.
    if (received.size() >= kControlMessageLimit) return Status::Error("the reply from " + socketPath + " is too long");
  }
}

// Sends `request` on `connection` and reads the reply.
Result<ControlReply> exchangeOn(GSocketConnection* connection, const std::string& socketPath,
                                const ControlRequest& request) {
  std::string line = ControlEncodeRequest(request);
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  g_autoptr(GError) error = nullptr;
  if (!g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, &error))
    return Status::Error("cannot send the request to " + socketPath + ": " + error->message);
  Result<std::string> replyLine = readReplyLine(connection, socketPath);
  if (!replyLine.ok()) return replyLine.status();
  std::optional<ControlReply> reply = ControlDecodeReply(*replyLine);
  if (!reply) return Status::Error("the reply from " + socketPath + " is not understood");
  return std::move(*reply);
}

}  // namespace

// Blocks the calling thread until the reply or a failure. An OK result means only that a reply
// came: a refusal by the instance arrives as a reply whose `ok` is false.
Result<ControlReply> ControlExchange(const std::string& socketPath, const ControlRequest& request,
                                     unsigned timeoutSeconds) {
  std::string directory = socketPath.substr(0, socketPath.find_last_of('/'));
  struct stat st {};
  // A missing folder means that no instance listens there; the folder check below would report it
  // as an error instead.
  if (::lstat(directory.c_str(), &st) != 0 && errno == ENOENT)
    return Status::Error(directory + " does not exist", ECONNREFUSED);
  if (Status fit = ControlSocketPrepareDirectory(directory, false); !fit.ok()) return fit;
  Result<GSocketConnection*> connection = connectTo(socketPath, timeoutSeconds);
  if (!connection.ok()) return connection.status();
  // Owns the connection from here on and releases it on return.
  g_autoptr(GSocketConnection) connected = *connection;
  return exchangeOn(connected, socketPath, request);
}

// Any new failure given this number would be taken for the absence of an instance.
bool ControlNobodyListens(const Status& error) { return error.errorNumber() == ECONNREFUSED; }
