// fetch in a running script: GET and POST, headers, status, ok, text, json, arrayBuffer, a TypeError
// when no response comes, abort through a signal of the standard shape. Against a real server on
// the loopback address, in this process.
#include <gtest/gtest.h>

#include "platform/runtime/script_bridge.h"
#include "platform/uikit/ui_kit.h"
#include "tests/net/test_server.h"
#include "tests/support/runtime_harness.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_container.h"

namespace {

TEST(Fetch, TheSubsetApplicationsUse) {
  TempContainer container;
  TestServer server;
  server.serve("/text", 200, "hello", {{"X-Test", "yes"}});
  server.serve("/json", 200, "{\"a\": [1, \"two\"]}");
  server.serve("/bytes", 200, std::string("\x00\x01\xfe\xff", 4));
  server.echo("/echo");
  server.raw("/stall", "", true);

  StderrCapture log;
  ScriptedDelegate delegate;
  delegate.answerNext(NSURL::fileURLWithPath(std::string(std::getenv("TAVREL_FIXTURES")) + "/net/fetch_cases.js"));
  NSDictionary options{{"server", server.url("")},
                       {"refused", "http://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/"}};
  auto bridge = std::make_shared<ScriptBridge>(delegate, options);
  auto root = std::make_shared<RootView>(bridge, "Test", NSDictionary{});
  ASSERT_TRUE(RunMainLoopUntil([&] { return log.count("fetch: done") + log.count("fetch: error") > 0; })) << log.text();

  const std::vector<std::string> expected = {
      "fetch: get 200 ok=true x-test=yes body=hello",
      "fetch: read twice true",
      "fetch: json {\"a\":[1,\"two\"]}",
      "fetch: missing 404 ok=false",
      "fetch: bytes 0,1,254,255",
      "fetch: post POST script application/json {\"x\":1}",
      "fetch: refused true true",
      "fetch: aborted stopped by the script listeners=0",
      "fetch: aborted before early",
      "fetch: done",
  };
  std::vector<std::string> seen;
  for (const std::string& line : log.lines())
    if (line.find("fetch: ") != std::string::npos) seen.push_back(line.substr(line.find("fetch: ")));
  EXPECT_EQ(seen, expected) << log.text();
  EXPECT_EQ(server.hits("/stall"), 1);
}

}  // namespace
