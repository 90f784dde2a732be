/*
 * Sets up one temporary container and a small app package for the run, and gives the targets their
 * paths, a way to stop with a message and a listing of stray files. The paths are empty strings
 * until InitializeContainer has filled them. UnexpectedEntries walks a folder and leaves the
 * judgement to a predicate such as IsStoreOrItsFolders.
 */
#include "tests/fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/foundation/ns_bundle.h"
#include "tests/support/temp_container.h"

namespace fuzz {
namespace {

namespace fs = std::filesystem;

int gMessageFd = STDERR_FILENO;
std::string gContainer, gDocuments, gBuiltIn;

}  // namespace

void InitializeContainer() {
  gMessageFd = ::dup(STDERR_FILENO);
  // Static, so the folder lasts until normal exit; abort in Fail skips its destructor.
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
  // Written straight to the descriptor, since abort need not flush stdio buffers.
  std::string line = "FUZZ INVARIANT BROKEN: " + message + "\n";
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
  // A failed walk ends the loop early, so it is reported as an entry; a partial listing then
  // cannot pass for a complete one.
  if (error) unexpected.push_back("(cannot list " + root + ": " + error.message() + ")");
  return unexpected;
}

// Matches whole paths: "Documents" passes, but "Documents/bundles" is reported.
bool IsStoreOrItsFolders(const std::string& relative) {
  return relative == "Documents" || relative == "Library" || relative == "Library/Preferences" ||
         relative == "Library/Preferences/bundleSettings.sqlite" ||
         relative == "Library/Preferences/bundleSettings.sqlite-wal" ||
         relative == "Library/Preferences/bundleSettings.sqlite-shm" ||
         relative == "Library/Preferences/startHistory.0" || relative == "Library/Preferences/startHistory.1";
}

}  // namespace fuzz
