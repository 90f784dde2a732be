// HTTP and HTTPS requests on the process's GLib main loop, through libsoup (TLS through
// glib-networking, with the certificate checks libsoup makes by default: a certificate that does not
// verify fails the request).
//
// A request starts from any thread; everything it reports comes on the default main context, so that
// thread must turn it (the shell's main loop does; a tool or test turns it itself). Redirects are
// followed here, not by libsoup, so that each hop is checked against the request's scheme policy and
// counted against its bound. A stall timer ends a request that receives nothing for a while.
//
// URLs may carry a user and a password; they never appear in what this code reports or logs
// (`shownURL`).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/status.h"

namespace http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The codes of a request's end (Status::code()) when no complete response came; downloads report the
// same codes.
inline constexpr const char* kBadURL = "E_BAD_URL";              // not an absolute http: or https: URL
inline constexpr const char* kInsecureURL = "E_INSECURE_URL";    // http: (or a redirect to it) where only https: may go
inline constexpr const char* kRefused = "E_CONNECTION_REFUSED";  // the server refused the connection
inline constexpr const char* kLost = "E_CONNECTION_LOST";        // it ended before the response was complete
inline constexpr const char* kTimeout = "E_TIMEOUT";  // a stall, the queue timeout, the deadline or the minimum rate
inline constexpr const char* kTLS = "E_TLS";          // the TLS handshake or the certificate failed
inline constexpr const char* kHostNotFound = "E_HOST_NOT_FOUND";   // the host name could not be resolved
inline constexpr const char* kRedirects = "E_TOO_MANY_REDIRECTS";  // over the bound, or one without a usable Location
inline constexpr const char* kCancelled = "E_CANCELLED";           // cancel() was called
inline constexpr const char* kStopped = "E_STOPPED";               // a handler asked to stop
inline constexpr const char* kNetwork = "E_NETWORK";               // any other network error

// A transfer rate below which a request gives up.
struct MinimumRate {
  uint64_t bytesPerSecond = 0;
  std::chrono::milliseconds during{30000};
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // sent with the request (Content-Type from `headers`, if there)
  int maxRedirects = 5;
  bool allowHTTP = true;  // false: an http: URL, also one that a redirect leads to, fails with kInsecureURL
  // The longest the server may send nothing once the request is on the wire (a stall); the wait for
  // one of the host's connections does not count.
  std::chrono::milliseconds stallTimeout{30000};
  // The longest the request may wait for one of the host's connections (kMaxConnectionsPerHost) before
  // it is sent; it then ends with kTimeout.
  std::chrono::milliseconds queueTimeout{60000};
  // When set, the whole request, from start() and the wait for a connection included, ends with
  // kTimeout once this has passed (as curl's --max-time).
  std::optional<std::chrono::milliseconds> deadline;
  // When set, the request ends with kTimeout once fewer than its bytes a second arrive on the wire
  // over its time (as curl's --speed-limit and --speed-time).
  std::optional<MinimumRate> minimumRate;
};

// How many requests to one host (scheme, host and port) are on the wire at once; the others wait in
// order, up to their queueTimeout.
inline constexpr int kMaxConnectionsPerHost = 6;

struct Response {
  unsigned status = 0;
  std::string reason;
  Headers headers;
  std::optional<uint64_t> contentLength;  // the announced length, when the response has one
  std::string url;                        // where it came from after redirects, shown without user or password
  int redirects = 0;                      // how many redirects were followed to it
};

struct Handlers {
  // The status and headers have arrived. Return false to stop (the request then ends with kStopped).
  std::function<bool(const Response& response)> onResponse;
  // A piece of the body. Return false to stop.
  std::function<bool(const uint8_t* data, size_t size)> onData;
  // Called exactly once, last: ok for a complete response, else why it ended, with one of the codes
  // above and a message for people (the URL in it shown without user or password).
  std::function<void(const Status& end)> onDone;
};

class Transfer {
 public:
  virtual ~Transfer() = default;
  // Ends the request with kCancelled, unless it has ended already. Any thread.
  virtual void cancel() = 0;
};

// Starts `request`. Any thread; the handlers run later (never within this call) on the default main
// context, in order, and keep the request alive until onDone has run.
std::shared_ptr<Transfer> start(Request request, Handlers handlers);

// `url` without its user and password, for messages and logs; the text as it is when it does not parse.
std::string shownURL(std::string_view url);

// The scheme of an absolute URL, lower-case; empty when it has none.
std::string schemeOf(std::string_view url);

// The whole length of the resource when `response` is a 206 that carries exactly its bytes from
// `first` to its end ("Content-Range: bytes first-(length-1)/length", and a Content-Length, if any,
// of the rest): what a request for the rest of a file with "Range: bytes=first-" must get to append.
std::optional<uint64_t> rangeToEnd(const Response& response, uint64_t first);

}  // namespace http
