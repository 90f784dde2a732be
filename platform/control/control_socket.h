// The control socket: how the "operating system" of this platform (a second start of the executable,
// the device tool) reaches the instance that runs for an application container.
//
// One private Unix-domain stream socket per container, at
//   $XDG_RUNTIME_DIR/tavrel/control-<first 16 hex digits of SHA-256 of the container's canonical path>.sock
// or, without XDG_RUNTIME_DIR or when that path would not fit in a socket address,
// /tmp/tavrel-<uid>/control-....sock. The folder has mode 0700 and belongs to the user; the socket
// file has mode 0600. The instance lock is in the container, not there: a start whose runtime folder is
// not the instance's still finds the instance by its lock, though not its socket.
//
// The protocol: one request line per connection, UTF-8, fields separated by a TAB and ended by a
// newline, then one reply line from the instance, and the instance closes the connection:
//   open-url TAB <url>                                   ->  ok TAB true|false
//   continue-activity TAB <type> TAB <webpage url or ""> ->  ok TAB true|false
//   orientations                                         ->  ok TAB <mask in decimal> TAB <names>
// where <names> is UIInterfaceOrientationMaskNames(mask). A request that is refused is answered with
//   error TAB <reason>
// A line may be at most kControlMessageLimit bytes, newline included.
//
// REQUIRES: nothing; every function here is callable from any thread. The client blocks.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/foundation/ns_url.h"
#include "platform/foundation/status.h"

inline constexpr size_t kControlMessageLimit = 64 * 1024;
// The longest path a Unix-domain socket address holds (sun_path, less its terminating NUL).
inline constexpr size_t kControlSocketPathLimit = 107;

// The folder of the control sockets for the runtime folder `runtimeDir` (XDG_RUNTIME_DIR's value, or
// null) of the user `uid`: runtimeDir/tavrel, or /tmp/tavrel-<uid> when runtimeDir is null, relative, or
// so long that a socket path in it would not fit in kControlSocketPathLimit. No trailing slash.
std::string ControlSocketDirectoryFor(const char* runtimeDir, uid_t uid);
// The folder of this process's control sockets: ControlSocketDirectoryFor($XDG_RUNTIME_DIR, getuid()).
// The instance and every client find the socket through it, so they agree when their environments do.
std::string ControlSocketDirectory();
// The control socket of the container at `containerPath`, inside ControlSocketDirectory(). Named after the
// container's canonical path (symbolic links resolved, "//" and "." gone), so every spelling of one
// folder names the same socket; of a container not made yet, as it will resolve once made.
std::string ControlSocketPath(std::string_view containerPath);
// The lock file that the instance of that container holds while it runs: in the container itself,
// <containerPath>/.instance.lock, so that starts with any runtime folder, or none, meet the same lock.
std::string ControlSocketLockPath(std::string_view containerPath);

// Makes `directory` (only the last component; its parent must exist) with mode 0700 when `create` is
// true and it is missing, then checks it: a real folder, not a symbolic link, owned by this user,
// that nobody else may enter. Ok when it is fit, else the reason, e.g.
// "/run/user/1000/tavrel is a symbolic link; refusing to use it for the control socket".
Status ControlSocketPrepareDirectory(const std::string& directory, bool create);

// The requests.
struct ControlOpenURL {
  NSURL url;
};
struct ControlContinueActivity {
  std::string activityType;
  std::optional<NSURL> webpageURL;
};
struct ControlOrientations {};
using ControlRequest = std::variant<ControlOpenURL, ControlContinueActivity, ControlOrientations>;

// The URL in `text`, when it is an absolute URL that can travel on a request line (no blanks, no
// control characters); nothing otherwise.
std::optional<NSURL> ControlParseURL(std::string_view text);

// The request's line, newline included.
std::string ControlEncodeRequest(const ControlRequest& request);
// The request on `line` (without its newline), or the reason it is refused.
Result<ControlRequest> ControlDecodeRequest(std::string_view line);

// A reply: "ok" with its fields, or "error" with its reason.
struct ControlReply {
  bool ok = false;
  std::vector<std::string> fields;  // after "ok"
  std::string reason;               // after "error"
};
std::string ControlEncodeReply(const ControlReply& reply);
// The reply on `line` (without its newline); nothing when it is neither an ok nor an error line.
std::optional<ControlReply> ControlDecodeReply(std::string_view line);

// Connects to the socket at `socketPath` (after checking its folder), sends `request` and reads the
// reply, each step bounded by `timeoutSeconds`. An error when there is no reply: with the errno
// ECONNREFUSED when nobody listens at the socket or its folder does not exist (ControlNobodyListens).
Result<ControlReply> ControlExchange(const std::string& socketPath, const ControlRequest& request,
                                     unsigned timeoutSeconds = 10);
bool ControlNobodyListens(const Status& error);
