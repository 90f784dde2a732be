// The script module BundleDownloadModule in a running bridge: a reload cancels the downloads of the
// start it ends, and what they staged goes with them.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/runtime/script_bridge.h"
#include "platform/uikit/ui_kit.h"
#include "tests/net/test_server.h"
#include "tests/support/runtime_harness.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_container.h"

namespace {

namespace fs = std::filesystem;

TEST(DownloadModule, AReloadCancelsTheDownloadsOfTheStartItEnds) {
  TempContainer container;
  TestServer server;
  server.raw("/slow", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'x'), true);

  StderrCapture log;
  ScriptedDelegate delegate;
  delegate.answerNext(NSURL::fileURLWithPath(std::string(std::getenv("TAVREL_FIXTURES")) + "/net/download_reload.js"));
  auto bridge = std::make_shared<ScriptBridge>(delegate, NSDictionary{{"url", server.url("/slow")}});
  auto root = std::make_shared<RootView>(bridge, "Test", NSDictionary{});
  ASSERT_TRUE(RunMainLoopUntil([&] { return log.count("download: progress 0") > 0; })) << log.text();
  RunMainLoopFor(std::chrono::milliseconds(100));  // the first bytes arrive, the rest never does
  const std::string partial = container.documents() + "/bundles/.partial";
  EXPECT_FALSE(fs::is_empty(partial));  // the download's folder and its lock

  bridge->reload("test");
  ASSERT_TRUE(RunMainLoopUntil([&] { return log.count("download: the next start runs") > 0; })) << log.text();
  ASSERT_TRUE(RunMainLoopUntil([&] { return fs::is_empty(partial); })) << log.text();
  EXPECT_EQ(log.count("BundleDownload: cancelling the download of v9: its start has ended"), 1u) << log.text();
  EXPECT_EQ(log.count("BundleDownload: the download of v9 failed: E_CANCELLED"), 1u) << log.text();
  // The ended start hears nothing of it.
  RunMainLoopFor(std::chrono::milliseconds(50));
  EXPECT_EQ(log.count("download: rejected"), 0u) << log.text();
  EXPECT_FALSE(fs::exists(container.documents() + "/bundles/v9"));
}

}  // namespace
