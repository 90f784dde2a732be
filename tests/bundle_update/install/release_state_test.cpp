// The release state (release_state.h) in a temporary container, through the real store: one device id
// however many processes ask at once, sequences that never go down, failures by content, and values
// that are not what it wrote reading as absent.
#include "bundle_update/install/release_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "platform/foundation/ns_user_defaults.h"
#include "tests/support/temp_container.h"

namespace {

const std::string kShaA(64, 'a'), kShaB(64, 'b'), kShaC(64, 'c');

bool isId(const std::string& id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class ReleaseState : public ::testing::Test {
 protected:
  std::string storePath() const { return container_.storePath(release_state::suiteName()); }
  bool storeExists() const {
    struct stat st;
    return ::lstat(storePath().c_str(), &st) == 0;
  }

  TempContainer container_;
};

// Processes starting together agree on one id: each child waits on a pipe the parent closes, so both
// ask the empty store at once.
TEST_F(ReleaseState, TheDeviceIdIsMadeOnceWhoeverAsksFirst) {
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  struct Child {
    pid_t pid;
    int out;
  };
  std::vector<Child> children;
  for (int i = 0; i < 2; ++i) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      ::close(out[0]);
      char byte;
      if (::read(gate[0], &byte, 1) != 0) ::_exit(3);
      Result<std::string> id = release_state::deviceId();
      std::string text = id.ok() ? *id : "error: " + id.status().message();
      ::_exit(::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 4);
    }
    ::close(out[1]);
    children.push_back({pid, out[0]});
  }
  ::close(gate[0]);
  ::close(gate[1]);  // both start now
  std::vector<std::string> ids;
  for (const Child& child : children) {
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(child.out, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(child.out);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ids.push_back(text);
  }
  ASSERT_TRUE(isId(ids[0])) << ids[0];
  EXPECT_EQ(ids[1], ids[0]);
  Result<std::string> mine = release_state::deviceId();
  ASSERT_TRUE(mine.ok()) << mine.status().message();
  EXPECT_EQ(*mine, ids[0]);

  // Another container is another device.
  TempContainer other;
  Result<std::string> theirs = release_state::deviceId();
  ASSERT_TRUE(theirs.ok()) << theirs.status().message();
  EXPECT_TRUE(isId(*theirs)) << *theirs;
  EXPECT_NE(*theirs, ids[0]);
}

// Every read of a container that has no state finds nothing, and leaves no store behind.
TEST_F(ReleaseState, ReadsCreateNoStore) {
  auto channel = release_state::channel("stable");
  auto keys = release_state::keyList();
  auto failures = release_state::failures();
  auto failed = release_state::isFailed(kShaA);
  auto installed = release_state::installed();
  auto in = release_state::installedIn("r1");
  auto override = release_state::rolloutOverride();
  auto back = release_state::rolledBackFrom();
  ASSERT_TRUE(channel.ok() && keys.ok() && failures.ok() && failed.ok() && installed.ok() && in.ok() && override.ok() &&
              back.ok());
  EXPECT_FALSE(*channel || *keys || *failed || *in || *override || *back);
  EXPECT_TRUE(failures->empty() && installed->empty());
  EXPECT_FALSE(storeExists()) << storePath();
}

// Channels and the key list follow one rule: a lower sequence never replaces a higher one, and of one
// sequence the first document stays. Each case stores `first`, then offers `second`.
TEST_F(ReleaseState, SequencesNeverGoDown) {
  struct Doc {
    int64_t sequence;
    std::string sha;
  };
  struct Case {
    const char* what;
    Doc first, second;
    bool saved;
  } cases[] = {
      {"higher", {4, kShaA}, {5, kShaB}, true},
      {"lower", {5, kShaA}, {4, kShaB}, false},
      {"same document again", {5, kShaA}, {5, kShaA}, true},
      {"same sequence, another document", {5, kShaA}, {5, kShaB}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempContainer fresh;
    auto doc = [&](const Doc& d, const char* tag) { return std::to_string(d.sequence) + d.sha + tag; };
    release_state::Channel first{c.first.sequence, c.first.sha, doc(c.first, "1"), "\"e1\"", std::nullopt, 100};
    release_state::Channel second{
        c.second.sequence, c.second.sha, doc(c.second, "2"), std::nullopt, "Tue, 01 Jun 2027 10:00:00 GMT", 200};
    ASSERT_TRUE(release_state::saveChannel("stable", first).value());
    Result<bool> saved = release_state::saveChannel("stable", second);
    ASSERT_TRUE(saved.ok()) << saved.status().message();
    EXPECT_EQ(*saved, c.saved);
    const release_state::Channel& kept = c.saved ? second : first;
    auto read = release_state::channel("stable");
    ASSERT_TRUE(read.ok() && *read) << read.status().message();
    EXPECT_EQ((*read)->sequence, kept.sequence);
    EXPECT_EQ((*read)->sha256, kept.sha256);
    EXPECT_EQ((*read)->document, kept.document);
    EXPECT_EQ((*read)->etag, kept.etag);
    EXPECT_EQ((*read)->lastModified, kept.lastModified);
    EXPECT_EQ((*read)->checkedAt, kept.checkedAt);
    // Another channel is untouched.
    EXPECT_FALSE(release_state::channel("beta").value());

    ASSERT_TRUE(release_state::saveKeyList({c.first.sequence, c.first.sha, doc(c.first, "k1"), {}, {}}).value());
    Result<bool> keys = release_state::saveKeyList({c.second.sequence, c.second.sha, doc(c.second, "k2"), {}, {}});
    ASSERT_TRUE(keys.ok()) << keys.status().message();
    EXPECT_EQ(*keys, c.saved);
    auto list = release_state::keyList();
    ASSERT_TRUE(list.ok() && *list);
    EXPECT_EQ((*list)->document, c.saved ? doc(c.second, "k2") : doc(c.first, "k1"));
    EXPECT_EQ((*list)->sequence, c.saved ? c.second.sequence : c.first.sequence);
  }
  // A name out of [a-z0-9-] is refused.
  EXPECT_FALSE(release_state::saveChannel("Stable/../x", {1, kShaA, "d", {}, {}, 0}).ok());
}

// A document in any bytes JSON can hold comes back exactly, and a check that found it unchanged only
// moves checkedAt.
TEST_F(ReleaseState, AChannelComesBackAsStored) {
  std::string document =
      "untrusted comment: sig\nRWQ+/=\ntrusted comment: t\nsig==\n{\n  \"channel\": \"beta\",\n"
      "  \"notes\": \"\\\"quoted\\\" \\u0001 caf\xc3\xa9\"\n}\n\t\r";
  release_state::Channel state{7, kShaC, document, "W/\"abc\"", "Tue, 01 Jun 2027 10:00:00 GMT", 1000};
  ASSERT_TRUE(release_state::saveChannel("beta", state).value());
  ASSERT_TRUE(release_state::noteChecked("beta", 2000).ok());
  ASSERT_TRUE(release_state::noteChecked("absent", 2000).ok());
  auto read = release_state::channel("beta");
  ASSERT_TRUE(read.ok() && *read);
  EXPECT_EQ((*read)->document, document);
  EXPECT_EQ((*read)->etag, state.etag);
  EXPECT_EQ((*read)->lastModified, state.lastModified);
  EXPECT_EQ((*read)->sequence, 7);
  EXPECT_EQ((*read)->checkedAt, 2000);
  EXPECT_FALSE(release_state::channel("absent").value());

  // A header that is not UTF-8 is dropped; a document that is not is refused, and nothing changes.
  state.etag = "\xff\xfe";
  state.sequence = 8;
  ASSERT_TRUE(release_state::saveChannel("beta", state).value());
  EXPECT_FALSE(release_state::channel("beta").value()->etag);
  state.document = "bad \xff";
  state.sequence = 9;
  EXPECT_FALSE(release_state::saveChannel("beta", state).ok());
  EXPECT_EQ(release_state::channel("beta").value()->sequence, 8);
}

// A failure belongs to the content, whatever release id it came under; the first one stays.
TEST_F(ReleaseState, FailuresAreKeptByContent) {
  ASSERT_TRUE(release_state::markFailed(kShaA, {"r1", "current", 10}).ok());
  ASSERT_TRUE(release_state::markFailed(kShaB, {"r2", "fallback", 20}).ok());
  ASSERT_TRUE(release_state::markFailed(kShaA, {"r1-renamed", "fallback", 30}).ok());
  EXPECT_TRUE(release_state::isFailed(kShaA).value());
  EXPECT_TRUE(release_state::isFailed(kShaB).value());
  EXPECT_FALSE(release_state::isFailed(kShaC).value());
  auto all = release_state::failures();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].first, kShaA);
  EXPECT_EQ((*all)[0].second.releaseId, "r1");
  EXPECT_EQ((*all)[0].second.role, "current");
  EXPECT_EQ((*all)[0].second.at, 10);
  EXPECT_EQ((*all)[1].first, kShaB);
  EXPECT_EQ((*all)[1].second.role, "fallback");

  // What would not read back as written is refused.
  EXPECT_FALSE(release_state::markFailed("ABC", {"r3", "current", 1}).ok());
  EXPECT_FALSE(release_state::markFailed(kShaC, {"r3", "sideways", 1}).ok());
  EXPECT_FALSE(release_state::markFailed(kShaC, {"default", "current", 1}).ok());
  EXPECT_EQ(release_state::failures().value().size(), 2u);
}

TEST_F(ReleaseState, InstalledFoldersAreNotedAndForgotten) {
  ASSERT_TRUE(release_state::noteInstalled({"r1", "r1", "stable", kShaA}).ok());
  ASSERT_TRUE(release_state::noteInstalled({"default", "builtin-1", "stable", kShaB}).ok());
  ASSERT_TRUE(release_state::noteInstalled({"r1", "r1b", "beta", kShaC}).ok());  // replaces
  auto r1 = release_state::installedIn("r1");
  ASSERT_TRUE(r1.ok() && *r1);
  EXPECT_EQ((*r1)->releaseId, "r1b");
  EXPECT_EQ((*r1)->channel, "beta");
  EXPECT_EQ((*r1)->contentKey, kShaC);
  auto all = release_state::installed();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].folder, "r1");
  EXPECT_EQ((*all)[1].folder, "default");
  EXPECT_EQ((*all)[1].contentKey, kShaB);

  ASSERT_TRUE(release_state::forgetInstalled("r1").ok());
  ASSERT_TRUE(release_state::forgetInstalled("never").ok());
  EXPECT_FALSE(release_state::installedIn("r1").value());
  ASSERT_EQ(release_state::installed().value().size(), 1u);
  EXPECT_EQ(release_state::installed().value()[0].folder, "default");
  EXPECT_FALSE(release_state::noteInstalled({"a/b", "r1", "stable", kShaA}).ok());
  EXPECT_FALSE(release_state::installedIn("a/b").value());
}

// The two single release ids: set, replaced, cleared, each on its own.
TEST_F(ReleaseState, OverrideAndRollbackAreSetAndCleared) {
  struct Slot {
    const char* what;
    std::function<Result<std::optional<std::string>>()> get;
    std::function<Status(const std::optional<std::string>&)> set;
    std::function<Result<std::optional<std::string>>()> other;
  } slots[] = {
      {"override", release_state::rolloutOverride, release_state::setRolloutOverride, release_state::rolledBackFrom},
      {"rolled back from", release_state::rolledBackFrom, release_state::setRolledBackFrom,
       release_state::rolloutOverride},
  };
  for (const Slot& s : slots) {
    SCOPED_TRACE(s.what);
    ASSERT_TRUE(s.set("2027.06.01").ok());
    ASSERT_TRUE(s.set("123").ok());  // digits alone are an id too, not a number
    EXPECT_EQ(s.get().value(), std::optional<std::string>("123"));
    EXPECT_FALSE(s.other().value());
    EXPECT_FALSE(s.set("default").ok());
    EXPECT_EQ(s.get().value(), std::optional<std::string>("123"));
    ASSERT_TRUE(s.set(std::nullopt).ok());
    EXPECT_FALSE(s.get().value());
  }
}

// A value that is not what the state wrote (another kind, text that is not JSON, a field of the wrong
// kind) reads as absent, and the next write replaces it. Each case damages one key of a full state.
TEST_F(ReleaseState, ADamagedValueReadsAsAbsent) {
  auto fill = [] {
    ASSERT_TRUE(release_state::saveChannel("stable", {3, kShaA, "doc", "e", {}, 5}).value());
    ASSERT_TRUE(release_state::saveKeyList({3, kShaA, "keys", "\"k1\"", {}}).value());
    ASSERT_TRUE(release_state::markFailed(kShaA, {"r1", "current", 1}).ok());
    ASSERT_TRUE(release_state::noteInstalled({"r1", "r1", "stable", kShaA}).ok());
    ASSERT_TRUE(release_state::setRolloutOverride("r1").ok());
    ASSERT_TRUE(release_state::setRolledBackFrom("r1").ok());
  };
  std::function<bool()> present[] = {
      [] { return release_state::channel("stable").value().has_value(); },
      [] { return release_state::keyList().value().has_value(); },
      [] { return release_state::isFailed(kShaA).value() && release_state::failures().value().size() == 1; },
      [] { return release_state::installedIn("r1").value().has_value(); },
      [] { return release_state::rolloutOverride().value().has_value(); },
      [] { return release_state::rolledBackFrom().value().has_value(); },
  };
  struct Case {
    const char* key;
    std::function<void(NSUserDefaults&, const char*)> damage;
    int absent;  // which of `present` then reads nothing; -1: all still read
  } cases[] = {
      {"channel.stable", [](NSUserDefaults& d, const char* k) { d.setInteger(7, k); }, 0},
      {"channel.stable", [](NSUserDefaults& d, const char* k) { d.setObject("{\"sequence\": 3", k); }, 0},
      {"channel.stable",
       [](NSUserDefaults& d, const char* k) {
         d.setObject("{\"sequence\": 3, \"sha256\": \"xyz\", \"document\": \"d\", \"checkedAt\": 1}", k);
       },
       0},
      {"keyList", [](NSUserDefaults& d, const char* k) { d.setObject("[1, 2]", k); }, 1},
      {"keyList",
       [](NSUserDefaults& d, const char* k) {
         d.setObject("{\"sequence\": \"3\", \"sha256\": \"" + kShaA + "\", \"document\": \"d\"}", k);
       },
       1},
      {"failed.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       [](NSUserDefaults& d, const char* k) {
         d.setObject("{\"releaseId\": \"r1\", \"role\": \"other\", \"at\": 1}", k);
       },
       2},
      {"failedContent", [](NSUserDefaults& d, const char* k) { d.setInteger(1, k); }, 2},
      {"installed.r1",
       [](NSUserDefaults& d, const char* k) {
         d.setObject("{\"releaseId\": \"r1\", \"channel\": \"UP\", \"contentKey\": \"" + kShaA + "\"}", k);
       },
       3},
      {"rolloutOverride", [](NSUserDefaults& d, const char* k) { d.setInteger(42, k); }, 4},
      {"rolledBackFrom", [](NSUserDefaults& d, const char* k) { d.setObject("r1", k); }, 5},
      {"rolledBackFrom", [](NSUserDefaults& d, const char* k) { d.setObject("\"default\"", k); }, 5},
      {"deviceId", [](NSUserDefaults& d, const char* k) { d.setInteger(12345, k); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    TempContainer fresh;
    fill();
    std::string id = release_state::deviceId().value();
    {
      NSUserDefaults suite(release_state::suiteName());
      c.damage(suite, c.key);
    }
    for (int i = 0; i < static_cast<int>(std::size(present)); ++i) EXPECT_EQ(present[i](), i != c.absent) << i;
    if (std::string(c.key) == "deviceId") {
      Result<std::string> made = release_state::deviceId();
      ASSERT_TRUE(made.ok());
      EXPECT_TRUE(isId(*made) && *made != id) << *made;
      EXPECT_EQ(release_state::deviceId().value(), *made);
    }
    // Writing again mends it.
    fill();
    for (int i = 0; i < static_cast<int>(std::size(present)); ++i) EXPECT_TRUE(present[i]()) << i;
  }
}

}  // namespace
