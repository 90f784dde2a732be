// What a response reports against a real HTTP server on the loopback address: how many redirects
// were followed to it, and where it came from.
#include <gtest/gtest.h>

#include <optional>

#include "platform/net/http_client.h"
#include "tests/net/test_server.h"

namespace {

TEST(Response, CountsTheRedirectsFollowed) {
  TestServer server;
  server.serve("/end", 200, "end");
  server.redirect("/one", "/end");
  server.redirect("/two", "/one", 301);
  server.redirect("/three", "/two", 307);
  struct Case {
    const char* path;
    int redirects;
  } cases[] = {{"/end", 0}, {"/one", 1}, {"/two", 2}, {"/three", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<http::Response> response;
    std::optional<Status> end;
    http::Request request;
    request.url = server.url(c.path);
    http::Handlers handlers;
    handlers.onResponse = [&](const http::Response& r) {
      response = r;
      return true;
    };
    handlers.onDone = [&](const Status& s) { end = s; };
    auto transfer = http::start(request, std::move(handlers));
    ASSERT_TRUE(TurnMainLoopUntil([&] { return end.has_value(); }));
    ASSERT_TRUE(end->ok()) << end->code() << " " << end->message();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->redirects, c.redirects);
    EXPECT_EQ(response->url, server.url("/end"));
  }
}

}  // namespace
