// How the release flow treats a host: a check within the interval asks nothing, a network failure
// is retried (and an HTTP status is not), and a check under way can be cancelled. Against a server in
// this process that counts what it is asked.
#include "bundle_update/install/release_sync.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "bundle_update/install/release_manifest.h"
#include "bundle_update/install/release_verify.h"
#include "platform/net/minisign.h"
#include "tests/net/test_server.h"
#include "tests/support/package_test.h"

namespace {

// Every check here asks for the key list first and the manifest after it. The fixture puts a fresh
// release key in the package and keeps an empty manifest signed by its secret half, so the served
// text can pass verification. A test sets the server's answers, takes options(), changes what it
// needs and passes them to check(), which turns the main loop until the callback has delivered. It
// then judges the result's code or flags along with the requests the server recorded.
const std::string kManifestPath = "/channels/production.signed";

class ReleaseSync : public PackageTest {
 protected:
  // The secret key lives only in this method: the tests serve the one manifest signed here and
  // cannot sign another with the same key.
  void SetUp() override {
    PackageTest::SetUp();
    Result<minisign::SecretKey> key = minisign::generate();
    ASSERT_TRUE(key.ok()) << key.status().message();
    TempContainer::writeFile(package_ + "/release-keys.pub", key->publicKey().fileText());
    release::Manifest m;
    m.channel = "production";
    m.sequence = 1;
    // A day past the real clock, because the options passed to the check carry no time of their
    // own.
    m.expires = time(nullptr) + 86400;
    std::string body = release::manifestText(m);
    // The signature covers the exact bytes of `body`, so the same string has to go to signedText
    // below.
    Result<minisign::Signature> signature = minisign::sign(*key, body, "production 1");
    ASSERT_TRUE(signature.ok()) << signature.status().message();
    manifest_ = release::signedText(*signature, body);
  }

  release_sync::Options options() {
    release_sync::Options o;
    o.url = server_.url("/");
    o.channel = "production";
    o.allowHTTP = true;
    // Ten milliseconds keeps the row with two retries short.
    o.retryDelay = std::chrono::milliseconds(10);
    o.running = "default";
    return o;
  }

  // Makes the asynchronous check look synchronous. If the loop gives up before an answer, the
  // optional is still empty and the caller gets the status "none", so a test fails on an
  // expectation and does not read a missing value.
  Result<release_sync::Check> check(release_sync::Options o, bool cancelAtOnce = false) {
    std::optional<Result<release_sync::Check>> result;
    auto operation = release_sync::check(std::move(o), [&](const Result<release_sync::Check>& c) { result = c; });
    // Cancelled before this function turns the main loop.
    if (cancelAtOnce) operation->cancel();
    EXPECT_TRUE(TurnMainLoopUntil([&] { return result.has_value(); }));
    return result.value_or(Status::Coded("none", "no answer"));
  }

  TestServer server_;
  std::string manifest_;
};

TEST_F(ReleaseSync, ACheckWithinTheIntervalAsksTheHostNothing) {
  // A host without a key list is no failure: the 404 leaves the package's own key to verify the
  // manifest.
  server_.serve("/keys.signed", 404, "");
  server_.serve(kManifestPath, 200, manifest_);
  Result<release_sync::Check> first = check(options());
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(first->reason, "no-releases");
  EXPECT_FALSE(first->fromCache);
  Result<release_sync::Check> second = check(options());
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_TRUE(second->fromCache);
  EXPECT_EQ(server_.hits(kManifestPath), 1);
  // Forcing goes past the interval, so the manifest's count rises from 1 to 2.
  release_sync::Options forced = options();
  forced.force = true;
  ASSERT_TRUE(check(forced).ok());
  EXPECT_EQ(server_.hits(kManifestPath), 2);
}

TEST_F(ReleaseSync, NetworkFailuresAreRetriedAndStatusesAreNot) {
  struct Row {
    const char* name;
    std::function<void(TestServer&)> serve;
    int retries;
    const char* code;
    int hits;
  } rows[] = {
      {"a cut connection, retried twice", [](TestServer& s) { s.raw("/keys.signed", ""); }, 2, "E_CONNECTION_LOST", 3},
      {"no retries asked", [](TestServer& s) { s.raw("/keys.signed", ""); }, 0, "E_CONNECTION_LOST", 1},
      {"an HTTP status, never retried", [](TestServer& s) { s.serve("/keys.signed", 503, "busy"); }, 2, "E_HTTP_STATUS",
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A server for each row, so the hits start from zero.
    TestServer server;
    row.serve(server);
    release_sync::Options o = options();
    o.url = server.url("/");
    o.retries = row.retries;
    Result<release_sync::Check> c = check(o);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.status().code(), row.code) << c.status().message();
    EXPECT_EQ(server.hits("/keys.signed"), row.hits);
    // A failed key list ends the check before the manifest is asked for.
    EXPECT_EQ(server.hits(kManifestPath), 0);
  }
}

TEST_F(ReleaseSync, ACheckUnderWayIsCancelled) {
  server_.raw("/keys.signed", "", true);  // never answers
  Result<release_sync::Check> c = check(options(), true);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().code(), "E_CANCELLED") << c.status().message();
}

// The key list is asked for with the validators of the copy kept, as the manifest is.
TEST_F(ReleaseSync, TheKeyListIsAskedForConditionally) {
  Result<minisign::SecretKey> root = minisign::generate();
  ASSERT_TRUE(root.ok());
  TempContainer::writeFile(package_ + "/root-keys.pub", root->publicKey().fileText());
  // The list names no keys, and the manifest signed by the package's release key is still taken.
  release::KeyList list;
  list.sequence = 1;
  std::string body = release::keyListText(list);
  Result<minisign::Signature> signature = minisign::sign(*root, body, "keys 1");
  ASSERT_TRUE(signature.ok());
  server_.serve("/keys.signed", 200, release::signedText(*signature, body),
                {{"ETag", "\"k1\""}, {"Last-Modified", "Sat, 02 Jan 2027 10:00:00 GMT"}});
  server_.serve(kManifestPath, 200, manifest_, {{"ETag", "\"m1\""}});
  release_sync::Options o = options();
  // Without force the second check would fall within the interval and send no request whose
  // headers could be read.
  o.force = true;
  ASSERT_TRUE(check(o).ok());
  EXPECT_EQ(server_.lastHeaders("/keys.signed").count("if-none-match"), 0u);
  ASSERT_TRUE(check(o).ok());
  std::map<std::string, std::string> asked = server_.lastHeaders("/keys.signed");
  EXPECT_EQ(asked["if-none-match"], "\"k1\"");
  EXPECT_EQ(asked["if-modified-since"], "Sat, 02 Jan 2027 10:00:00 GMT");
  EXPECT_EQ(server_.lastHeaders(kManifestPath)["if-none-match"], "\"m1\"");
}

TEST_F(ReleaseSync, HTTPNeedsAllowHTTP) {
  server_.serve(kManifestPath, 200, manifest_);
  release_sync::Options o = options();
  o.allowHTTP = false;
  Result<release_sync::Check> c = check(o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().code(), "E_INSECURE_URL") << c.status().message();
  // The sum is zero only if neither path was asked, so the URL is refused before any request.
  EXPECT_EQ(server_.hits("/keys.signed") + server_.hits(kManifestPath), 0);
}

TEST_F(ReleaseSync, APackageWithoutKeysTakesNoRelease) {
  // SetUp has written this file, so removing it leaves the package with no release key.
  std::filesystem::remove(package_ + "/release-keys.pub");
  Result<release_sync::Check> c = check(options());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().code(), release_sync::kNoKeys);
  EXPECT_EQ(server_.hits("/keys.signed"), 0);
}

}  // namespace
