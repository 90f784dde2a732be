// The limits of a request against a real HTTP server on the loopback address: how many go to one host
// at once, how long one may wait for a connection, and URLs shown without what looks like a password.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/net/http_client.h"
#include "tests/net/test_server.h"

namespace {

struct Ended {
  std::optional<Status> end;
  size_t bytes = 0;
};

std::shared_ptr<http::Transfer> fetch(http::Request request, Ended& ended) {
  http::Handlers handlers;
  handlers.onData = [&ended](const uint8_t*, size_t size) {
    ended.bytes += size;
    return true;
  };
  handlers.onDone = [&ended](const Status& end) { ended.end = end; };
  return http::start(std::move(request), std::move(handlers));
}

// Requests to one host at once: `blockers` that hold a connection and never end, then `count` to
// `path`; how the last of these ends.
TEST(RequestLimits, ConnectionsPerHostAndTheWaitForOne) {
  TestServer server;
  const std::string body(2000, 'b');
  server.trickle("/steady", body, 100, std::chrono::milliseconds(40));  // about 800 ms, never still for long
  server.raw("/held", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nsome", true);
  struct Case {
    const char* what;
    int blockers;
    int count;
    const char* path;
    std::chrono::milliseconds stallTimeout, queueTimeout;
    const char* code;   // of the last request; nullptr: every one of `count` succeeds
    const char* words;  // in its message
    int hits;           // the requests for `path` the server saw
  } cases[] = {
      {"the per-host limit plus one, slow but steady", 0, http::kMaxConnectionsPerHost + 1, "/steady",
       std::chrono::milliseconds(400), std::chrono::milliseconds(20000), nullptr, "", http::kMaxConnectionsPerHost + 1},
      {"a wait for a connection past queueTimeout", http::kMaxConnectionsPerHost, 1, "/late",
       std::chrono::milliseconds(2000), std::chrono::milliseconds(300), http::kTimeout,
       "waited 300 ms for a connection to 127.0.0.1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Ended> blocked(size_t(c.blockers)), ended(size_t(c.count));
    std::vector<std::shared_ptr<http::Transfer>> transfers;
    for (Ended& e : blocked) {
      http::Request request;
      request.url = server.url("/held");
      request.stallTimeout = std::chrono::milliseconds(60000);
      transfers.push_back(fetch(request, e));
    }
    ASSERT_TRUE(TurnMainLoopUntil([&] { return server.hits("/held") == c.blockers; }));
    for (Ended& e : ended) {
      http::Request request;
      request.url = server.url(c.path);
      request.stallTimeout = c.stallTimeout;
      request.queueTimeout = c.queueTimeout;
      transfers.push_back(fetch(request, e));
    }
    ASSERT_TRUE(TurnMainLoopUntil([&] { return ended.back().end.has_value(); }));
    const Status& last = *ended.back().end;
    if (!c.code) {
      ASSERT_TRUE(TurnMainLoopUntil(
          [&] { return std::all_of(ended.begin(), ended.end(), [](const Ended& e) { return e.end.has_value(); }); }));
      for (const Ended& e : ended) {
        EXPECT_TRUE(e.end->ok()) << e.end->code() << " " << e.end->message();
        EXPECT_EQ(e.bytes, body.size());
      }
    } else {
      EXPECT_EQ(last.code(), c.code) << last.message();
      EXPECT_NE(last.message().find(c.words), std::string::npos) << last.message();
    }
    EXPECT_EQ(server.hits(c.path), c.hits);
    for (auto& transfer : transfers) transfer->cancel();
    ASSERT_TRUE(TurnMainLoopUntil(
        [&] { return std::all_of(blocked.begin(), blocked.end(), [](const Ended& e) { return e.end.has_value(); }); }));
  }
}

// Every form GLib reads with what looks like a user and password before a host.
TEST(RequestLimits, AURLIsShownWithoutItsUserAndPassword) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://bob:hunter2@host/x", "http://host/x"},
      {"http:bob:hunter2@host/x", "http:host/x"},
      {"HTTP:bob:hunter2@host?q#f", "http:host?q#f"},
      {"http:/bob:hunter2@host/x", "http:/host/x"},
      {"http:///bob:hunter2@host/x", "http:///host/x"},
      {"http:////bob:hunter2@host/x", "http:////host/x"},
      {"http:\\\\bob:hunter2@host/x", "http:\\\\host/x"},
      {"http://bob@host:hunter2@h/x", "http://h/x"},
      {"http:bob:hunter2@", "http:"},
      {"http://host/a@b", "http://host/a@b"},
      {"http:host/a@b", "http:host/a@b"},
  };
  for (const Case& c : cases) EXPECT_EQ(http::shownURL(c.url), c.shown) << c.url;
}

}  // namespace
