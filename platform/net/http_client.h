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

namespace http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Why a request ended without a complete response.
enum class Failure {
  badURL,     // not an absolute http: or https: URL
  insecure,   // an http: URL (or a redirect to one) where only https: is allowed
  refused,    // the server refused the connection
  lost,       // the connection ended before the response was complete
  timeout,    // nothing arrived within the stall timeout
  tls,        // the TLS handshake or the server's certificate failed
  resolve,    // the host name could not be resolved
  redirects,  // more redirects than the request allows, or one without a usable Location
  cancelled,  // cancel() was called
  stopped,    // a handler asked to stop
  other,      // any other network error
};
const char* failureName(Failure failure);

struct Error {
  Failure failure = Failure::other;
  std::string message;  // what failed, for people; the URL in it is shown without user or password
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // sent with the request (Content-Type from `headers`, if there)
  int maxRedirects = 5;
  bool allowHTTP = true;  // false: an http: URL, also one that a redirect leads to, fails as `insecure`
  std::chrono::milliseconds stallTimeout{30000};
};

struct Response {
  unsigned status = 0;
  std::string reason;
  Headers headers;
  std::optional<uint64_t> contentLength;  // the announced length, when the response has one
  std::string url;                        // where it came from after redirects, shown without user or password
};

struct Handlers {
  // The status and headers have arrived. Return false to stop (the request then ends as `stopped`).
  std::function<bool(const Response& response)> onResponse;
  // A piece of the body. Return false to stop.
  std::function<bool(const uint8_t* data, size_t size)> onData;
  // Called exactly once, last: nothing for a complete response, else why it ended.
  std::function<void(const std::optional<Error>& error)> onDone;
};

class Transfer {
 public:
  virtual ~Transfer() = default;
  // Ends the request as `cancelled`, unless it has ended already. Any thread.
  virtual void cancel() = 0;
};

// Starts `request`. Any thread; the handlers run later (never within this call) on the default main
// context, in order, and keep the request alive until onDone has run.
std::shared_ptr<Transfer> start(Request request, Handlers handlers);

// `url` without its user and password, for messages and logs; the text as it is when it does not parse.
std::string shownURL(std::string_view url);

// The scheme of an absolute URL, lower-case; empty when it has none.
std::string schemeOf(std::string_view url);

}  // namespace http
