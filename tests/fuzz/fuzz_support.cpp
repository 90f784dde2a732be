/*
 * Gives the fuzz targets a throwaway app container, a way to write and read back the stored bundle
 * record, and checks that abort the process when an invariant fails. InitializeContainer fills the
 * file-wide paths that the path checks compare against, so it has to run before them. A target
 * then stores a record, runs the code under test and compares the outcome through CheckConfined,
 * StoredRecord and CheckOnlyTheStoreIsLeft.
 */
#include "tests/fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/ns_user_defaults.h"
#include "tests/support/temp_container.h"

namespace fuzz {
namespace {

namespace fs = std::filesystem;

int gMessageFd = STDERR_FILENO;
std::string gContainer, gDocuments, gBuiltIn;

}  // namespace

void InitializeContainer() {
  // A private duplicate keeps failure messages visible even if descriptor 2 is closed or
  // redirected during the run.
  gMessageFd = ::dup(STDERR_FILENO);
  // Static, so the container outlives this call and serves every input of the process.
  static std::unique_ptr<TempContainer> container = std::make_unique<TempContainer>();
  gContainer = container->container();
  gDocuments = container->documents();
  std::string package = container->dataHome() + "/Fuzz.app";
  gBuiltIn = package + "/main.jsbundle";
  TempContainer::writeFile(gBuiltIn, "AppRegistry.registerComponent('Tavrel', () => null);\n");
  NSBundle::setMainBundlePath(package);
}

const std::string& Container() { return gContainer; }
const std::string& Documents() { return gDocuments; }
const std::string& BuiltInBundlePath() { return gBuiltIn; }

void Fail(const std::string& message) {
  std::string line = "FUZZ INVARIANT BROKEN: " + message + "\n";
  // Written straight to the descriptor, because abort does not flush buffered streams.
  ssize_t ignored = ::write(gMessageFd, line.data(), line.size());
  (void)ignored;
  std::abort();
}

std::vector<std::string> UnexpectedEntries(const std::string& root,
                                           const std::function<bool(const std::string&)>& allowed) {
  std::vector<std::string> unexpected;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    std::string relative = fs::relative(it->path(), root).string();
    if (!allowed(relative)) unexpected.push_back(relative);
  }
  // A listing error counts as an entry, so an unreadable tree fails the check instead of passing
  // as empty.
  if (error) unexpected.push_back("(cannot list " + root + ": " + error.message() + ")");
  return unexpected;
}

// Matches whole relative paths, so even an empty Documents/bundles folder is reported.
bool IsStoreOrItsFolders(const std::string& relative) {
  return relative == "Documents" || relative == "Library" || relative == "Library/Preferences" ||
         relative == "Library/Preferences/bundleSettings.sqlite" ||
         relative == "Library/Preferences/bundleSettings.sqlite-wal" ||
         relative == "Library/Preferences/bundleSettings.sqlite-shm" ||
         relative == "Library/Preferences/startHistory.0" || relative == "Library/Preferences/startHistory.1";
}

void CheckOnlyTheStoreIsLeft(const std::string& after) {
  for (const std::string& entry : UnexpectedEntries(Container(), IsStoreOrItsFolders))
    Fail("the container holds " + Printable(entry) + " after " + after);
}

void CheckConfined(const NSURL& url, const std::string& context) {
  std::optional<std::string> path = url.path();
  FUZZ_CHECK(path.has_value(), context + ": not a file URL: " + Printable(url.absoluteString()));
  if (*path == BuiltInBundlePath()) return;
  const std::string prefix = Documents() + "/bundles/";
  const std::string suffix = "/index.ios.bundle";
  // The strict size comparison demands at least one character between prefix and suffix; it also
  // stops the two from overlapping, which keeps the substr length below positive.
  FUZZ_CHECK(path->size() > prefix.size() + suffix.size() && path->compare(0, prefix.size(), prefix) == 0 &&
                 path->compare(path->size() - suffix.size(), suffix.size(), suffix) == 0,
             context + ": outside Documents/bundles/: " + Printable(*path));
  std::string folder = path->substr(prefix.size(), path->size() - prefix.size() - suffix.size());
  FUZZ_CHECK(folder.find('/') == std::string::npos && folder != "." && folder != "..",
             context + ": not one folder inside Documents/bundles/: " + Printable(*path));
}

std::string Record::text() const {
  return "{binaryVersion " + Printable(binaryVersion) + ", current " + Printable(current) + ", old " + Printable(old) +
         ", retry " + (retry ? std::to_string(*retry) : std::string("absent")) + "}";
}

void StoreRecord(const Record& record) {
  NSUserDefaults settings("bundleSettings");
  // Every input shares one store, so keys outside Record are cleared to keep an earlier input from
  // influencing this one.
  settings.removeObjectForKey("fallbackFor");
  settings.removeObjectForKey("fallbackRetry");
  settings.setObject(record.binaryVersion, "binaryVersion");
  settings.setObject(record.current, "current");
  settings.setObject(record.old, "old");
  if (record.retry)
    settings.setInteger(*record.retry, "retry");
  else
    settings.removeObjectForKey("retry");
}

Record StoredRecord() {
  NSUserDefaults settings("bundleSettings");
  return {settings.stringForKey("binaryVersion"), settings.stringForKey("current"), settings.stringForKey("old"),
          settings.integerForKey("retry")};
}

int64_t ConsumeRetry(FuzzedDataProvider& input, bool small) {
  // Drawn before looking at small, so both modes consume the same input bytes.
  int64_t retry = input.ConsumeIntegral<int64_t>();
  // The mask leaves 0 to 3, so small values run from -1 to 2: 4 becomes -1 and 7 becomes 2.
  return small ? (retry & 3) - 1 : retry;
}

}  // namespace fuzz
