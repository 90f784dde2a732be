/*
 * Exercises the NS-named platform functions area by area: formatting and logging, file URLs and
 * their escaping, the container folders, setting a damaged store aside, and bundle lookup. Tests
 * that create files start with a TempContainer and build both their inputs and their expected URLs
 * and messages from its paths. Some tests change state shared by the whole process, namely
 * environment variables, the main bundle path and standard error, so the order of steps inside
 * them matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/ns_exception.h"
#include "platform/foundation/ns_log.h"
#include "platform/foundation/ns_path_utilities.h"
#include "platform/foundation/ns_url.h"
#include "platform/foundation/store/store_recovery.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_container.h"

// The edge cases are an empty optional, which prints as (null), and a conversion with no argument
// left, which prints as nothing: "%@ and %@" with just "one" gives "one and ".
TEST(StringFormat, ConversionsTakeArgumentsInOrder) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {NSStringWithFormat("%@: current=%@", "JsBundleUpdate", std::string("B")), "JsBundleUpdate: current=B"},
      {NSStringWithFormat("%@: old=%@", "T", std::optional<std::string>()), "T: old=(null)"},
      {NSStringWithFormat("%@: currentFailed=%d", "T", true), "T: currentFailed=1"},
      {NSStringWithFormat("%@: retry=%ld", "T", int64_t{-1}), "T: retry=-1"},
      {NSStringWithFormat("100%% of %@", "it"), "100% of it"},
      {NSStringWithFormat("%@ and %@", "one"), "one and "},
      {NSStringWithFormat("bundles/%@/index.ios.bundle", "a b"), "bundles/a b/index.ios.bundle"},
      {NSStringWithFormat("url=%@", NSURL::URLWithString("file:///x/y").value()), "url=file:///x/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The folder is made before its URL, and the URL is expected to end in a slash. Standard URL
// resolution replaces whatever follows the last slash of the base, so without it "bundles/B" would
// land beside My%20Docs instead of inside it.
TEST(URL, RelativeReferencesResolveInsideADirectoryURL) {
  TempContainer container;
  std::string dir = container.dataHome() + "/My Docs";
  std::filesystem::create_directories(dir);
  NSURL base = NSURL::fileURLWithPath(dir);
  EXPECT_EQ(base.absoluteString(), "file://" + container.dataHome() + "/My%20Docs/");

  auto url = NSURL::URLWithString("bundles/B/index.ios.bundle", base);
  ASSERT_TRUE(url);
  // The reference keeps its own text until absoluteURL joins it to the base, while path() gives
  // the joined and unescaped form, with a plain space in "My Docs".
  EXPECT_EQ(url->relativeString(), "bundles/B/index.ios.bundle");
  EXPECT_EQ(url->absoluteURL().absoluteString(),
            "file://" + container.dataHome() + "/My%20Docs/bundles/B/index.ios.bundle");
  EXPECT_EQ(url->path(), dir + "/bundles/B/index.ios.bundle");
  EXPECT_TRUE(url->isFileURL());
}

TEST(URL, FilePathsAreEscapedAndRoundTrip) {
  // Each path would be damaged by a missing escape: "/tmp/%41" would decode to "/tmp/A" unless its
  // percent sign were escaped, and "?" or "#" would end the path and start a query or fragment.
  for (std::string path : {"/tmp/a b/c", "/tmp/%41", "/tmp/caf\xc3\xa9", "/tmp/q?#x"}) {
    NSURL url = NSURL::fileURLWithPath(path);
    EXPECT_EQ(url.absoluteString().find(' '), std::string::npos) << path;
    EXPECT_EQ(url.path(), path);
  }
}

// The percent sign is escaped too, so "%2e%2e" becomes "%252e%252e" and one round of decoding
// gives back the literal text, not "..". A slash becomes %2F, which keeps "a/b" a single segment.
TEST(URL, EscapedPathComponentCannotAddSegmentsOrQueries) {
  struct Case {
    const char* component;
    const char* escaped;
  } cases[] = {{"B", "B"},
               {"a/b", "a%2Fb"},
               {"%2e%2e", "%252e%252e"},
               {"x?y#z", "x%3Fy%23z"},
               {"a b", "a%20b"},
               {"caf\xc3\xa9", "caf%C3%A9"}};
  for (const auto& c : cases) EXPECT_EQ(NSURLEscapePathComponent(c.component), c.escaped) << c.component;
}

TEST(URL, NonFileURLsKeepTheirString) {
  auto url = NSURL::URLWithString("tavrel://install?bundle=B");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "tavrel");
  EXPECT_FALSE(url->path());
  EXPECT_FALSE(NSURL::URLWithString("not a url"));
}

TEST(Container, FollowsXdgDataHomeAndIsPrivate) {
  TempContainer container;
  EXPECT_EQ(NSApplicationContainerPath(), container.container());
  auto documents = NSSearchPathForDirectoriesInDomains(NSDocumentDirectory, NSUserDomainMask, true);
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0], container.documents());
  struct stat st {};
  ASSERT_EQ(::stat(container.container().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions:
  // everything for the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // HOME is copied into a string because setenv may invalidate the pointer getenv returned. It is
  // put back at the end because later tests in the process read the same environment.
  std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("XDG_DATA_HOME", "relative/path", 1);  // not absolute: the XDG default applies
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(NSApplicationContainerPath(), "/home/someone/.local/share/Tavrel");
  ::setenv("HOME", saved.c_str(), 1);
}

// What stands in the way is named, with the errno of the cause; a folder or a link to one is fine.
TEST(Container, MakingAFolderPathSaysWhatStandsInTheWay) {
  TempContainer container;
  std::string root = container.dataHome() + "/made";
  ASSERT_TRUE(std::filesystem::create_directory(root));
  TempContainer::writeFile(root + "/file", "");
  // Nothing ever creates "nowhere", so the link dangles; the check after the loop relies on that
  // name still being free.
  std::filesystem::create_directory_symlink(root + "/nowhere", root + "/dangling");
  std::filesystem::create_directory(root + "/real");
  std::filesystem::create_directory_symlink(root + "/real", root + "/link");
  struct Case {
    std::string path;
    std::string message;  // empty: ok
    int errorNumber;
  } cases[] = {
      {root + "/a/b/c", "", 0},
      {root + "/link/x", "", 0},
      {root + "/file/Preferences",
       "cannot make the folder " + root + "/file/Preferences: " + root + "/file is not a folder", ENOTDIR},
      {root + "/file", "cannot make the folder " + root + "/file: something that is not a folder has its name",
       ENOTDIR},
      {root + "/dangling/x",
       "cannot make the folder " + root + "/dangling/x: " + root +
           "/dangling is a symbolic link that leads to no folder",
       ENOTDIR},
  };
  // An empty message stands for success, which must also mean errno 0 and a real folder at the
  // path. On failure the wording tells an ancestor in the way, which is named, from the last
  // component itself being taken.
  for (const Case& c : cases) {
    Status made = NSCreateDirectoryPath(c.path);
    EXPECT_EQ(made.ok(), c.message.empty()) << c.path;
    EXPECT_EQ(made.message(), c.message) << c.path;
    EXPECT_EQ(made.errorNumber(), c.errorNumber) << c.path;
    if (made.ok()) {
      EXPECT_TRUE(std::filesystem::is_directory(c.path)) << c.path;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(root + "/nowhere")) << "the dangling link was followed";

  // The container's own folders: the platform's lookup finds none, and the cause is there to report.
  TempContainer::writeFile(container.documents(), "not a folder");
  EXPECT_TRUE(NSSearchPathForDirectoriesInDomains(NSDocumentDirectory, NSUserDomainMask, true).empty());
  Result<std::string> documents = NSContainerDirectoryPath(NSDocumentDirectory);
  ASSERT_FALSE(documents.ok());
  EXPECT_EQ(documents.status().message(),
            "cannot make the folder " + container.documents() + ": something that is not a folder has its name");
  // The file blocking the documents folder must not affect its sibling: the library folder can
  // still be had from the same container.
  Result<std::string> library = NSContainerDirectoryPath(NSLibraryDirectory);
  ASSERT_TRUE(library.ok()) << library.status().message();
  EXPECT_EQ(*library, container.container() + "/Library");
}

// A damaged store set aside takes its journal with it, to a name free for both, so that no stale
// journal is left beside the fresh store to be replayed into it.
TEST(StoreSetAside, TheJournalGoesWithItsFileToANameFreeForBoth) {
  TempContainer container;
  std::string path = container.dataHome() + "/s.sqlite";
  TempContainer::writeFile(path, "main");
  TempContainer::writeFile(path + "-wal", "journal");
  // Journals of an earlier file set aside in the seconds this test may run in.
  std::time_t now = std::time(nullptr);
  std::vector<std::string> earlier;
  // Takes the "-wal" name for this second and the next four, while the matching main names stay
  // free. A choice that looked only at the main name would then collide with an earlier journal.
  for (std::time_t t = now; t < now + 5; ++t) {
    // The stamp is 16 characters in UTC, such as 20300102T030405Z, so it fits with its terminator.
    char stamp[32];
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    earlier.push_back(path + ".damaged-" + stamp + "-wal");
    TempContainer::writeFile(earlier.back(), "an earlier journal");
  }
  Result<std::string> aside = store::setAside(path);
  ASSERT_TRUE(aside.ok()) << aside.status().message();
  EXPECT_EQ(TempContainer::readFile(*aside), "main");
  EXPECT_EQ(TempContainer::readFile(*aside + "-wal"), "journal");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  // The earlier journals must be left as they were, neither overwritten nor paired with the new
  // file.
  for (const std::string& other : earlier) EXPECT_EQ(TempContainer::readFile(other), "an earlier journal") << other;
}

TEST(Bundle, ResourceLookupNeedsARegularFile) {
  TempContainer container;
  std::string package = container.dataHome() + "/Tavrel.app";
  // The bundle is built before its folder exists and the same object is asked three times, so its
  // answers have to follow the disk rather than a listing taken at construction.
  NSBundle bundle(package);
  EXPECT_FALSE(bundle.URLForResource("main", "jsbundle"));
  std::filesystem::create_directories(package + "/main.jsbundle");  // a folder is no resource
  EXPECT_FALSE(bundle.URLForResource("main", "jsbundle"));
  // The folder has to go first, since a file cannot be written at a name a folder holds; remove
  // succeeds here because the folder is empty.
  std::filesystem::remove(package + "/main.jsbundle");
  TempContainer::writeFile(package + "/main.jsbundle", "1;");
  auto url = bundle.URLForResource("main", "jsbundle");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path(), package + "/main.jsbundle");
}

// On Linux /proc/self/exe links to the running program, which gives the expected folder
// independently of NSBundle. The override lasts beyond the call that sets it, so the test ends by
// withdrawing it and checking that the default is back.
TEST(Bundle, MainBundleIsTheExecutablesFolder) {
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(NSBundle::mainBundle().bundlePath(), exe.parent_path().string());
  NSBundle::setMainBundlePath("/somewhere/else");
  EXPECT_EQ(NSBundle::mainBundle().bundlePath(), "/somewhere/else");
  NSBundle::setMainBundlePath("");
  EXPECT_EQ(NSBundle::mainBundle().bundlePath(), exe.parent_path().string());
}

TEST(Log, WritesOneLinePerCallToStandardError) {
  // The capture must exist before the first NSLog, and finish() is called after the last. The
  // formats carry no newline, so each one in the expected text was added by NSLog.
  StderrCapture capture;
  NSLog("%@: current=%@", "JsBundleUpdate", std::string("default"));
  NSLog("%@: retry=%ld", "JsBundleUpdate", int64_t{2});
  EXPECT_EQ(capture.finish(), "JsBundleUpdate: current=default\nJsBundleUpdate: retry=2\n");
}
