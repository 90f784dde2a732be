// Downloaded bundles that cannot run. Damaged files: cut short, not UTF-8, a NUL byte inside, 100 MB
// of damage, empty, missing, or a folder where the file should be. Files that are not plain files in
// their place: a FIFO, a link to /dev/zero, a file past the size limit, a bundle folder or a bundle
// file that is a link to a working bundle elsewhere, and a Documents that is a file with a working
// bundle where the location would fall back to.
//
// For each, one start of the real shell: it ends through the script runtime's fatal path (status 70)
// with one line that says why, in bounded time and memory, runs nothing (least of all from outside
// Documents/bundles/), and is counted like any failed start, in the record and in the start history.
// The shell runs under an address-space limit, so that a start that reads without end fails here
// instead of filling the machine. One test walks the whole rollback for one of them: after two such
// starts the old bundle (here the built-in one) runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bundle_update/record/start_history.h"
#include "tests/support/bundle_record.h"
#include "tests/support/sanitizer.h"
#include "tests/support/shell_process.h"
#include "tests/support/temp_container.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kFatal = "Tavrel: fatal: ";
// Generous: a start that takes this long is a hang, not a slow start.
constexpr int kStartTimeoutMs = 60000;
// The engine reserves some 5 GiB of address space before it runs anything; a start that reads
// /dev/zero without end meets this limit within seconds instead of taking the machine's memory.
constexpr const char* kAddressSpaceLimit = "--as=8589934592";
constexpr size_t k100MB = 100u * 1024 * 1024;

// AddressSanitizer reserves terabytes of shadow memory at start, so no address-space limit can hold a
// sanitized shell: there the rows run with the time bound only, and the one whose regression would
// read without end, the link to /dev/zero, is left to the plain build (kSanitized).

std::string goodBundle() {
  return "const probeName = \"B\";\n" +
         TempContainer::readFile(std::string(std::getenv("TAVREL_FIXTURES")) + "/reliability/store_probe.js");
}

// Writes `size` bytes: `head`, then `fill` repeated, without holding 100 MB in memory.
void writeLarge(const std::string& path, const std::string& head, char fill, size_t size) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << head;
  std::string block(1 << 20, fill);
  for (size_t left = size - head.size(); left > 0;) {
    size_t n = std::min(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

void makeParent(const std::string& path) { fs::create_directories(fs::path(path).parent_path()); }

// Where a row puts its files.
struct Places {
  std::string location;   // Documents/bundles/B/index.ios.bundle, where the record's bundle B lives
  std::string container;  // the application container
  std::string elsewhere;  // a folder outside it
};

struct BadBundle {
  std::string name;
  std::function<void(const Places& at)> make;
  // The parts of the fatal line's reason; "@" stands for the container. Made at test time, as they may
  // read the fixture.
  std::function<std::vector<std::string>()> reason;
  // Whether the selection hands the runtime the location of B (the delegate may give none).
  bool usesTheLocation = true;
};
void PrintTo(const BadBundle& c, std::ostream* os) { *os << c.name; }

std::function<std::vector<std::string>()> parts(std::vector<std::string> reason) {
  return [reason] { return reason; };
}

const BadBundle kBadBundles[] = {
    // Damaged files.
    {.name = "CutShort",
     .make =
         [](const Places& at) {
           std::string bundle = goodBundle();
           TempContainer::writeFile(at.location, bundle.substr(0, bundle.size() / 2));
         },
     .reason = parts({"uncaught exception in the bundle: SyntaxError"})},
    {.name = "NotUTF8",
     .make =
         [](const Places& at) {
           std::string bundle = goodBundle();
           bundle.insert(bundle.find("running"), "\xc3\x28\xff");
           TempContainer::writeFile(at.location, bundle);
         },
     .reason =
         [] {
           return std::vector<std::string>{"is not UTF-8 text: bytes that are not UTF-8 at byte " +
                                           std::to_string(goodBundle().find("running"))};
         }},
    // Everything before the NUL byte is a whole, working bundle: it must not run as if it were all.
    {.name = "NulByte",
     .make =
         [](const Places& at) {
           TempContainer::writeFile(at.location, goodBundle() + std::string(1, '\0') + "x();\n");
         },
     .reason =
         [] {
           return std::vector<std::string>{"is not UTF-8 text: a NUL byte at byte " +
                                           std::to_string(goodBundle().size())};
         }},
    {.name = "CutShort100MB",
     .make = [](const Places& at) { writeLarge(at.location, goodBundle() + "const padding = \"", 'x', k100MB); },
     .reason = parts({"uncaught exception in the bundle: SyntaxError"})},
    {.name = "ZeroFilled100MB",
     .make = [](const Places& at) { writeLarge(at.location, "", '\0', k100MB); },
     .reason = parts({"is not UTF-8 text: a NUL byte at byte 0"})},
    {.name = "Empty",
     .make = [](const Places& at) { TempContainer::writeFile(at.location, ""); },
     .reason = parts({"the bundle registered no component named \"Tavrel\""})},
    {.name = "Missing",
     .make = [](const Places& at) { makeParent(at.location); },
     .reason = parts({"cannot read the bundle: "})},
    {.name = "FolderInstead",
     .make = [](const Places& at) { fs::create_directories(at.location); },
     .reason = parts({"cannot read the bundle: "})},

    // Not plain files in their place.
    {.name = "Fifo",
     .make =
         [](const Places& at) {
           makeParent(at.location);
           ASSERT_EQ(::mkfifo(at.location.c_str(), 0600), 0);
         },
     .reason = parts({"cannot read the bundle: @/Documents/bundles/B/index.ios.bundle is a FIFO, not a regular file"})},
    {.name = "LinkToDevZero",
     .make =
         [](const Places& at) {
           makeParent(at.location);
           fs::create_symlink("/dev/zero", at.location);
         },
     .reason = parts({"cannot read the bundle: @/Documents/bundles/B/index.ios.bundle is a symbolic link"})},
    // Sparse: 256 MiB and one byte that take no room on the disk.
    {.name = "PastTheSizeLimit",
     .make =
         [](const Places& at) {
           TempContainer::writeFile(at.location, goodBundle());
           fs::resize_file(at.location, (uint64_t{256} << 20) + 1);
         },
     .reason = parts({"cannot read the bundle: @/Documents/bundles/B/index.ios.bundle holds 268435457 bytes",
                      "over the limit of 268435456 bytes (256 MiB)"})},
    {.name = "BundleFolderIsALink",
     .make =
         [](const Places& at) {
           TempContainer::writeFile(at.elsewhere + "/B/index.ios.bundle", goodBundle());
           makeParent(fs::path(at.location).parent_path().string());
           fs::create_directory_symlink(at.elsewhere + "/B", fs::path(at.location).parent_path());
         },
     .reason = parts({"cannot read the bundle: @/Documents/bundles/B is a symbolic link"})},
    {.name = "BundleFileIsALink",
     .make =
         [](const Places& at) {
           TempContainer::writeFile(at.elsewhere + "/index.ios.bundle", goodBundle());
           makeParent(at.location);
           fs::create_symlink(at.elsewhere + "/index.ios.bundle", at.location);
         },
     .reason = parts({"cannot read the bundle: @/Documents/bundles/B/index.ios.bundle is a symbolic link"})},
    // The working bundle sits where a location made beside Documents would lead.
    {.name = "DocumentsIsAFile",
     .make =
         [](const Places& at) {
           TempContainer::writeFile(at.container + "/bundles/B/index.ios.bundle", goodBundle());
           TempContainer::writeFile(at.container + "/Documents", "not a folder");
         },
     .reason = parts({"the delegate gave no bundle location for the first start"}),
     .usesTheLocation = false},
};

// The table's rows run one start each (TEST_P); the rollback test (TEST_F) takes one row itself.
class BadBundles : public ::testing::TestWithParam<BadBundle> {
 protected:
  std::string location() const { return container_.documents() + "/bundles/B/index.ios.bundle"; }

  // Puts the row's files in place, with the record's bundle B on trial, never started.
  void put(const BadBundle& c) {
    std::string elsewhere = container_.dataHome() + "/elsewhere";
    fs::create_directories(elsewhere);
    BundleRecord::installed("B", "default", 0).store();
    c.make(Places{location(), container_.container(), elsewhere});
  }

  // The reason's parts with "@" in place.
  std::vector<std::string> reasonOf(const BadBundle& c) const {
    std::vector<std::string> reason = c.reason();
    for (std::string& part : reason)
      if (size_t at = part.find('@'); at != std::string::npos) part.replace(at, 1, container_.container());
    return reason;
  }

  // One start of the shell, under the address-space limit where one can hold it, that must end
  // through the fatal path and be counted as start `start` of B.
  void expectAFailedCountedStart(const BadBundle& c, int64_t start);

  TempContainer container_;
};

void BadBundles::expectAFailedCountedStart(const BadBundle& c, int64_t start) {
  ShellProcess shell(kSanitized ? std::vector<std::string>{TavrelExecutable()}
                                : std::vector<std::string>{
                                      "/bin/sh", "-c", std::string("exec prlimit ") + kAddressSpaceLimit + " -- \"$0\"",
                                      TavrelExecutable()});
  ASSERT_EQ(shell.wait(kStartTimeoutMs), 70) << shell.output();
  if (c.usesTheLocation) {
    EXPECT_EQ(shell.linesWith("JsBundleUpdate: using=file://" + location()).size(), 1u) << shell.output();
  }
  std::vector<std::string> fatal = shell.linesWith(kFatal);
  ASSERT_EQ(fatal.size(), 1u) << shell.output();
  const std::vector<std::string> reason = reasonOf(c);
  for (const std::string& part : reason) EXPECT_NE(fatal[0].find(part), std::string::npos) << fatal[0];
  EXPECT_TRUE(shell.linesWith("store probe: running").empty()) << "a bundle ran:\n" << shell.output();
  // Counted like any failed start, never confirmed.
  EXPECT_EQ(BundleRecord::stored(), BundleRecord::installed("B", "default", start));

  start_history::History history = start_history::read();
  ASSERT_FALSE(history.starts.empty()) << history.error.value_or("no start in the history");
  const start_history::Start& newest = history.starts.back();
  EXPECT_EQ(newest.bundle, "B");
  EXPECT_EQ(newest.trial, start);
  EXPECT_EQ(newest.outcome(), "ended by the fatal path");
  for (const std::string& part : reason)
    EXPECT_NE(newest.reason.value_or("").find(part), std::string::npos) << newest.reason.value_or("no reason");
  EXPECT_EQ(start_history::verdictOf(newest, nullptr, true), bundle_record::Verdict::failed);
}

TEST_P(BadBundles, EndTheStartThroughTheFatalPathAndCountIt) {
  const BadBundle& c = GetParam();
  put(c);
  if (HasFatalFailure()) return;
  if (kSanitized && c.name == "LinkToDevZero")
    GTEST_SKIP() << "under AddressSanitizer no address-space limit can bound a start that reads /dev/zero";
  expectAFailedCountedStart(c, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, BadBundles, ::testing::ValuesIn(kBadBundles),
                         [](const ::testing::TestParamInfo<BadBundle>& info) { return info.param.name; });

TEST_F(BadBundles, CountEachStartUntilTheOldBundleRuns) {
  const BadBundle& c = kBadBundles[0];  // CutShort
  put(c);
  for (int64_t start = 1; start <= 2; ++start) {
    SCOPED_TRACE("counted start " + std::to_string(start));
    expectAFailedCountedStart(c, start);
    if (HasFatalFailure()) return;
  }

  // The third start decides on retry 2: B has failed and the old bundle, the built-in one, runs.
  ShellProcess shell({TavrelExecutable()});
  ASSERT_TRUE(shell.waitForLine("app: mounted with", kStartTimeoutMs)) << shell.output();
  EXPECT_EQ(shell.linesWith("JsBundleUpdate: currentFailed=1").size(), 1u) << shell.output();
  EXPECT_EQ(shell.linesWith("JsBundleUpdate: using=null").size(), 1u) << shell.output();
  EXPECT_TRUE(shell.linesWith(kFatal).empty()) << shell.output();
  shell.signal(SIGTERM);
  EXPECT_EQ(shell.wait(), 0) << shell.output();
  EXPECT_EQ(BundleRecord::stored(), BundleRecord::installed("B", "default", 3));
}

}  // namespace
