// A real HTTP server on the loopback address, in the test's process, for fault injection: libsoup's
// SoupServer on the default main context, so that a test that turns the main loop serves and fetches
// at once. Routes answer normally, or take the connection over and write what they like (cuts,
// stalls, wrong lengths).
#pragma once

#include <libsoup/soup.h>

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

class TestServer {
 public:
  // With `https`, TLS with the self-signed certificate tests/fixtures/net/self_signed.pem, which no
  // client trusts.
  explicit TestServer(bool https = false);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "http://127.0.0.1:<port><path>" (https: for a TLS server).
  std::string url(const std::string& path) const;
  int port() const { return port_; }

  // Answers `path` with `status`, the body and headers given.
  void serve(const std::string& path, unsigned status, std::string body,
             std::map<std::string, std::string> headers = {});
  // Answers `path` with a redirect to `location`.
  void redirect(const std::string& path, const std::string& location, unsigned status = 302);
  // Takes the connection of a request for `path` over and writes `raw` on it; then closes it, or, with
  // `hold`, keeps it open and silent until the server goes.
  void raw(const std::string& path, std::string raw, bool hold = false);
  // Answers `path` with "<method> <X-Who header> <content type> <body>".
  void echo(const std::string& path);
  // Answers `path` with a chunked body of `size` bytes without a length.
  void chunked(const std::string& path, std::string body);
  // Answers `path` with `body`, chunked, `piece` bytes at once and the next `interval` later: slow but
  // steady.
  void trickle(const std::string& path, std::string body, size_t piece, std::chrono::milliseconds interval);
  // Answers `path` with `body` as a static file server does. With `ranges`, a request "Range: bytes=N-"
  // gets 206 and the bytes from N with "Content-Range: bytes N-(size-1)/size" (416 when N is past the
  // end); without, every request gets the whole file with 200. With `cutFirstAfter`, the first response
  // announces its whole length but ends (the connection closed) after that many bytes of its body.
  void file(const std::string& path, std::string body, bool ranges = true,
            std::optional<size_t> cutFirstAfter = std::nullopt);

  // The requests seen, by path.
  int hits(const std::string& path) const;
  // The headers of the last request for `path`, and its body.
  std::map<std::string, std::string> lastHeaders(const std::string& path) const;
  std::string lastBody(const std::string& path) const;
  std::string lastMethod(const std::string& path) const;
  // The header `name` (lower-case) of every request for `path` in order, "" where a request had none.
  std::vector<std::string> headerOfEach(const std::string& path, const std::string& name) const;

 private:
  struct Route {
    std::function<void(SoupServerMessage*)> answer;
  };
  // A response that trickle() sends, until it is complete or its message finishes.
  struct Trickle {
    SoupServerMessage* message = nullptr;
    std::string body;
    size_t piece = 0, at = 0;
    guint source = 0;
  };
  static void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer self);
  static gboolean sendPiece(gpointer trickle);

  SoupServer* server_ = nullptr;
  bool https_ = false;
  int port_ = 0;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
  std::map<std::string, std::map<std::string, std::string>> headers_;
  std::map<std::string, std::vector<std::map<std::string, std::string>>> allHeaders_;
  std::map<std::string, std::string> bodies_, methods_;
  std::vector<GIOStream*> held_;
  std::list<Trickle> trickles_;
};

// A port on the loopback address where nothing listens: bound, then closed.
int UnusedLoopbackPort();

// Turns the default main context until `done` holds; false after `timeout`.
bool TurnMainLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));
