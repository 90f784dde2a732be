// The exit statuses of tavrel-device's update-cycle subcommands, which scripts rely on, and what each
// says on the way out.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/bundle_record.h"
#include "tests/tools/devtool_support.h"

namespace {

// What a case finds in its container before the tool runs.
enum Setup : unsigned {
  // Each setup is one bit, so a row can combine several with |, such as kBundleB | kRecordBOverA =
  // 1 | 2 = 3, and the test picks each out with &. A new setup needs the next free power of two.
  kNothing = 0,
  kBundleB = 1,          // Documents/bundles/B is installed
  kRecordBOverA = 2,     // the record: current B, old A
  kBundlesIsAFile = 4,   // Documents/bundles is a file, so nothing can be made in it
  kUnreadableStore = 8,  // the store's file is not a database
};

// One row is one run of the tool. Rows are filled by position, so a new field belongs at the end
// or every row has to change.
struct ExitCase {
  // Becomes the last part of the test's name, so it has to be unique in the table and made of
  // letters and digits.
  const char* title;
  // "{src}" stands for a bundle folder, "{nofile}" for a folder without index.ios.bundle, "{documents}" for
  // the container's Documents/, which holds the bundles folder.
  std::vector<std::string> arguments;
  // Plain unsigned and not Setup, because two unscoped enumerators joined with | give an integer
  // that does not convert back to the enum.
  unsigned setup;
  int status;
  // Searched for as a plain substring, so a row pins just the words that matter and the rest of
  // the output may change freely.
  const char* message;  // a part of what it prints
};
// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.title; }

// Rows do not depend on each other: every one starts in a new container and gets just the setups
// it names.
const ExitCase kCases[] = {
    {"Overview",
     {"--help"},
     kNothing,
     0,
     "  77  install-bundle --replace, remove-bundle: the record names the bundle as current or old"},
    {"StatusHelp", {"status", "--help"}, kNothing, 0, "  stateText      the state in words"},
    {"InstallHelp", {"install-bundle", "-h"}, kNothing, 0, "  73  NAME is installed already"},
    {"HelpWinsOverBadArguments",
     {"remove-bundle", "../x", "--help"},
     kNothing,
     0,
     "Usage: tavrel-device remove-bundle"},
    {"NoSubcommand", {}, kNothing, 64, "no subcommand given"},
    {"UnknownSubcommand", {"launch"}, kNothing, 64, "unknown subcommand: launch"},
    {"UnknownOption", {"status", "--yes"}, kNothing, 64, "unknown option for status: --yes"},
    {"StatusTakesNoArguments", {"status", "now"}, kNothing, 64, "status takes no arguments"},
    {"StatusOfAnUnreadableStore", {"status"}, kUnreadableStore, 0, "the store is not readable"},
    {"InstallWithoutAName", {"install-bundle", "{src}"}, kNothing, 64, "takes a folder DIR and a bundle NAME"},
    {"InstallEmptyName", {"install-bundle", "{src}", ""}, kNothing, 64, "forms no location: it is empty"},
    {"InstallDotDot", {"install-bundle", "{src}", ".."}, kNothing, 64, "forms no location: it is \"..\""},
    {"InstallSlash", {"install-bundle", "{src}", "a/b"}, kNothing, 64, "forms no location: it holds a \"/\""},
    {"InstallControlCharacter",
     {"install-bundle", "{src}", "a\x1b[2Jb"},
     kNothing,
     64,
     "\"a\\x1b[2Jb\" forms no location: it holds a control character"},
    {"InstallDefault", {"install-bundle", "{src}", "default"}, kNothing, 64, "\"default\" names the built-in bundle"},
    // Names that an earlier tool kept for its temporary folders are bundle names like any other now.
    {"InstallAFormerlyReservedName",
     {"install-bundle", "{src}", ".B.old-abc123"},
     kNothing,
     0,
     "Installed bundle \".B.old-abc123\""},
    {"InstallNameAfterDashDash", {"install-bundle", "--", "{src}", "-B"}, kNothing, 0, "Installed bundle \"-B\""},
    {"InstallNoSuchFolder", {"install-bundle", "/nonexistent/folder", "B"}, kNothing, 66, "not a folder"},
    {"InstallNoBundleFile", {"install-bundle", "{nofile}", "B"}, kNothing, 66, "holds no index.ios.bundle"},
    {"InstallOverAnInstalledName", {"install-bundle", "{src}", "B"}, kBundleB, 73, "is already at"},
    {"InstallTheBundlesFolderItself",
     {"install-bundle", "{documents}", "D"},
     kBundleB,
     64,
     "holds the bundles folder itself"},
    {"InstallWhereNothingCanBeMade", {"install-bundle", "{src}", "B"}, kBundlesIsAFile, 74, "cannot make the folder"},
    {"InstallURLTimeoutZero",
     {"install-bundle", "http://127.0.0.1:9/b", "B", "--sha256",
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "--timeout", "0"},
     kNothing,
     64,
     "--timeout takes a number of milliseconds"},
    {"InstallURLTimeoutNegative",
     {"install-bundle", "http://127.0.0.1:9/b", "B", "--sha256",
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "--timeout", "-5"},
     kNothing,
     64,
     "--timeout takes a number of milliseconds"},
    {"InstallURLTimeoutWithLetters",
     {"install-bundle", "http://127.0.0.1:9/b", "B", "--sha256",
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "--timeout", "12x"},
     kNothing,
     64,
     "--timeout takes a number of milliseconds"},
    {"InstallURLTimeoutTooLarge",
     {"install-bundle", "http://127.0.0.1:9/b", "B", "--sha256",
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "--timeout", "99999999999999999999"},
     kNothing,
     64,
     "--timeout takes a number of milliseconds"},
    {"InstallURLTimeoutWithABlank",
     {"install-bundle", "http://127.0.0.1:9/b", "B", "--sha256",
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "--timeout", " 5"},
     kNothing,
     64,
     "--timeout takes a number of milliseconds"},
    {"RemoveWithoutAName", {"remove-bundle"}, kNothing, 64, "remove-bundle takes one bundle NAME"},
    {"RemoveBadName", {"remove-bundle", "a/b"}, kNothing, 64, "forms no location"},
    {"RemoveTheBuiltIn", {"remove-bundle", "default"}, kNothing, 64, "it cannot be removed"},
    {"RemoveTheCurrent", {"remove-bundle", "B"}, kBundleB | kRecordBOverA, 77, "is the current bundle in the record"},
    {"RemoveTheOld", {"remove-bundle", "A"}, kRecordBOverA, 77, "is the old bundle in the record"},
    {"RemoveWhatIsNotThere", {"remove-bundle", "Z"}, kBundleB, 66, "no bundle \"Z\" in"},
    {"RemoveWithoutBundlesFolder", {"remove-bundle", "Z"}, kNothing, 66, "no bundle \"Z\" in"},
    {"RemoveUnderAnUnreadableStore",
     {"remove-bundle", "B"},
     kBundleB | kUnreadableStore,
     74,
     "cannot tell whether \"B\" is in use"},
    {"ResetWithoutTerminal", {"reset"}, kRecordBOverA, 64, "give --yes to reset without asking"},
    {"ResetTakesNoArguments", {"reset", "--yes", "all"}, kRecordBOverA, 64, "reset takes no arguments"},
    {"ResetWithYes", {"reset", "--yes"}, kRecordBOverA, 0, "Deleted the keys"},
    {"ResetOfAnUnreadableStore", {"reset", "--yes"}, kUnreadableStore, 0, "Nothing changed."},
    {"LogsTakesNoArguments", {"logs", "-n"}, kNothing, 64, "unknown option for logs: -n"},
    {"OpenURLWithoutShell", {"open-url", "tavrel://install?bundle=B"}, kNothing, 69, "no shell runs for the container"},
};

class ExitStatus : public ::testing::TestWithParam<ExitCase> {
 protected:
  // Only an argument that is a placeholder as a whole is replaced. The folder behind it is made at
  // that moment, so rows that do not use it run without it.
  std::string place(const std::string& argument) {
    if (argument == "{src}") {
      std::string folder = container_.dataHome() + "/src/bundle";
      MakeBundleFolder(folder, "'ok';");
      return folder;
    }
    if (argument == "{nofile}") {
      std::string folder = container_.dataHome() + "/src/nofile";
      // The folder must exist and hold something, so that the refusal is about the absent
      // index.ios.bundle and not about an absent folder.
      TempContainer::writeFile(folder + "/main.js", "'not the bundle file';");
      return folder;
    }
    if (argument == "{documents}") {
      // Documents/ gets an index.ios.bundle of its own, so it passes as a bundle folder and the
      // one thing left to refuse is that it contains the bundles folder it would be copied into.
      MakeBundleFolder(container_.documents(), "'a bundle file beside the bundles folder';");
      return container_.documents();
    }
    // Everything else goes to the tool untouched, including the empty name and the name with an
    // escape character that some rows are about.
    return argument;
  }
  // GoogleTest builds a new fixture object for each case, so no bundle, record or store is carried
  // from one row to the next.
  TempContainer container_;
};

TEST_P(ExitStatus, IsTheDocumentedOne) {
  const ExitCase& c = GetParam();
  // kBundleB needs a folder at this path and kBundlesIsAFile a file, so no row can ask for both.
  std::string bundles = container_.documents() + "/bundles";
  if (c.setup & kBundleB) MakeBundleFolder(bundles + "/B", "'B';");
  // This writes the record alone and installs neither bundle. RemoveTheOld relies on it: A is
  // named in the record but has no folder, and the expected 77, not 66, shows that the record
  // decides first.
  if (c.setup & kRecordBOverA) BundleRecord::installed("B", "A", -1).store();
  if (c.setup & kBundlesIsAFile) TempContainer::writeFile(bundles, "a file");
  // Comes after the record is stored, because it writes over the whole store file. A row with both
  // setups would end up with the unreadable store.
  if (c.setup & kUnreadableStore) TempContainer::writeFile(container_.storePath(), "no database");
  std::vector<std::string> arguments;
  // Placeholders are resolved after the setups, so {documents} already contains bundles/B when the
  // tool looks at it.
  for (const std::string& a : c.arguments) arguments.push_back(place(a));

  // Tool gives no terminal: standard input is /dev/null. ResetWithoutTerminal depends on that,
  // since the tool cannot ask there and must refuse.
  ToolRun run = Tool(arguments);
  EXPECT_EQ(run.status, c.status) << run.output;
  EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
  // A usage error points to the help; nothing else does.
  EXPECT_EQ(run.output.find("' for more information.") != std::string::npos, c.status == 64) << run.output;
}

// The titles name the cases, so one row can be run alone with a filter such as
// Table/ExitStatus.IsTheDocumentedOne/InstallSlash. Without the function the cases would be
// numbered, and inserting a row would rename those after it.
INSTANTIATE_TEST_SUITE_P(Table, ExitStatus, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.title); });

}  // namespace
