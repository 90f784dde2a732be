// The script module BundleDownloadModule in a running bridge: a reload cancels the downloads of the
// start it ends, and what they staged goes with them; an installed name is replaced only when the
// script asks.
#include <glib.h>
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
  const std::string partial = container.container() + "/Library/Staging/work";
  EXPECT_FALSE(fs::is_empty(partial));  // the download's folder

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

// A second download of a name replaces the first only with replace: true; without it, or with false,
// the name is refused and the first stays.
TEST(DownloadModule, AnInstalledNameIsReplacedOnlyWithReplaceTrue) {
  TempContainer container;
  TestServer server;
  const std::string bundle = "console.log('v9');\n";
  server.serve("/v9.js", 200, bundle);
  g_autofree gchar* sha256 = g_compute_checksum_for_string(G_CHECKSUM_SHA256, bundle.c_str(), -1);
  const std::string script = container.dataHome() + "/replace.js";
  TempContainer::writeFile(script, R"(
const downloads = tavrel.module("BundleDownloadModule");
tavrel.registerComponent("Test", () => {
  const { url, sha256 } = tavrel.launchOptions;
  (async () => {
    for (const replace of ["absent", "absent", false, true]) {
      const options = { url, name: "v9", sha256 };
      if (replace !== "absent") options.replace = replace;
      try {
        const installed = await downloads.download(options);
        console.log("download: " + replace + " replaced=" + installed.replaced);
      } catch (error) {
        console.log("download: " + replace + " " + error.code);
      }
    }
  })();
});
)");

  StderrCapture log;
  ScriptedDelegate delegate;
  delegate.answerNext(NSURL::fileURLWithPath(script));
  auto bridge =
      std::make_shared<ScriptBridge>(delegate, NSDictionary{{"url", server.url("/v9.js")}, {"sha256", sha256}});
  auto root = std::make_shared<RootView>(bridge, "Test", NSDictionary{});
  ASSERT_TRUE(RunMainLoopUntil([&] { return log.count("download: true ") > 0; })) << log.text();
  EXPECT_EQ(log.count("download: absent replaced=false"), 1u) << log.text();
  EXPECT_EQ(log.count("download: absent E_BUNDLE_EXISTS"), 1u) << log.text();
  EXPECT_EQ(log.count("download: false E_BUNDLE_EXISTS"), 1u) << log.text();
  EXPECT_EQ(log.count("download: true replaced=true"), 1u) << log.text();
  EXPECT_EQ(server.hits("/v9.js"), 2) << "a refused name is refused before anything is fetched";
}

}  // namespace
