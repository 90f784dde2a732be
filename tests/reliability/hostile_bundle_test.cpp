// Downloaded bundles that are not plain files in their place: a FIFO, a link to /dev/zero, a file past
// the size limit, a bundle folder or a bundle file that is a link to a working bundle elsewhere, and a
// Documents that is a file with a working bundle where the location would fall back to. The real
// shell ends each start through the fatal path (status 70) with one line that says what was wrong, in
// bounded time and memory, and nothing outside Documents/bundles/ runs. The shell runs under an
// address-space limit, so that a start that reads without end fails here instead of filling the
// machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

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

// AddressSanitizer reserves terabytes of shadow memory at start, so no address-space limit can hold a
// sanitized shell: there the rows run with the time bound only, and the one whose regression would
// read without end, the link to /dev/zero, is left to the plain build (kSanitized).

std::string goodBundle() {
  return "const probeName = \"B\";\n" +
         TempContainer::readFile(std::string(std::getenv("TAVREL_FIXTURES")) + "/reliability/store_probe.js");
}

struct Hostile {
  std::string name;
  // Puts the hostile files in place; `location` is Documents/bundles/B/index.ios.bundle, `container`
  // the application container, `elsewhere` a folder outside it.
  std::function<void(const std::string& location, const std::string& container, const std::string& elsewhere)> make;
  std::vector<std::string> reasonParts;  // in the fatal line; "@" stands for the container
};
void PrintTo(const Hostile& c, std::ostream* os) { *os << c.name; }

void makeParent(const std::string& path) { fs::create_directories(fs::path(path).parent_path()); }

const Hostile kHostile[] = {
    {"Fifo",
     [](const std::string& location, const std::string&, const std::string&) {
       makeParent(location);
       ASSERT_EQ(::mkfifo(location.c_str(), 0600), 0);
     },
     {"cannot read the bundle: @/Documents/bundles/B/index.ios.bundle is a FIFO, not a regular file"}},
    {"LinkToDevZero",
     [](const std::string& location, const std::string&, const std::string&) {
       makeParent(location);
       fs::create_symlink("/dev/zero", location);
     },
     {"cannot read the bundle: @/Documents/bundles/B/index.ios.bundle is a symbolic link"}},
    {"PastTheSizeLimit",
     // Sparse: 256 MiB and one byte that take no room on the disk.
     [](const std::string& location, const std::string&, const std::string&) {
       TempContainer::writeFile(location, goodBundle());
       fs::resize_file(location, (uint64_t{256} << 20) + 1);
     },
     {"cannot read the bundle: @/Documents/bundles/B/index.ios.bundle holds 268435457 bytes",
      "over the limit of 268435456 bytes (256 MiB)"}},
    {"BundleFolderIsALink",
     [](const std::string& location, const std::string&, const std::string& elsewhere) {
       TempContainer::writeFile(elsewhere + "/B/index.ios.bundle", goodBundle());
       makeParent(fs::path(location).parent_path().string());
       fs::create_directory_symlink(elsewhere + "/B", fs::path(location).parent_path());
     },
     {"cannot read the bundle: @/Documents/bundles/B is a symbolic link"}},
    {"BundleFileIsALink",
     [](const std::string& location, const std::string&, const std::string& elsewhere) {
       TempContainer::writeFile(elsewhere + "/index.ios.bundle", goodBundle());
       makeParent(location);
       fs::create_symlink(elsewhere + "/index.ios.bundle", location);
     },
     {"cannot read the bundle: @/Documents/bundles/B/index.ios.bundle is a symbolic link"}},
    {"DocumentsIsAFile",
     // The working bundle sits where a location made beside Documents would lead.
     [](const std::string&, const std::string& container, const std::string&) {
       TempContainer::writeFile(container + "/bundles/B/index.ios.bundle", goodBundle());
       TempContainer::writeFile(container + "/Documents", "not a folder");
     },
     {"the delegate gave no bundle location for the first start"}},
};

class HostileBundles : public ::testing::TestWithParam<Hostile> {
 protected:
  TempContainer container_;
};

TEST_P(HostileBundles, EndTheStartThroughTheFatalPathAndRunNothingFromElsewhere) {
  const Hostile& c = GetParam();
  std::string elsewhere = container_.dataHome() + "/elsewhere";
  fs::create_directories(elsewhere);
  BundleRecord::installed("B", "default", 0).store();
  c.make(container_.documents() + "/bundles/B/index.ios.bundle", container_.container(), elsewhere);
  if (HasFatalFailure()) return;

  if (kSanitized && c.name == "LinkToDevZero")
    GTEST_SKIP() << "under AddressSanitizer no address-space limit can bound a start that reads /dev/zero";
  ShellProcess shell(kSanitized ? std::vector<std::string>{TavrelExecutable()}
                                : std::vector<std::string>{
                                      "/bin/sh", "-c", std::string("exec prlimit ") + kAddressSpaceLimit + " -- \"$0\"",
                                      TavrelExecutable()});
  ASSERT_EQ(shell.wait(kStartTimeoutMs), 70) << shell.output();
  std::vector<std::string> fatal = shell.linesWith(kFatal);
  ASSERT_EQ(fatal.size(), 1u) << shell.output();
  for (std::string part : c.reasonParts) {
    if (size_t at = part.find('@'); at != std::string::npos) part.replace(at, 1, container_.container());
    EXPECT_NE(fatal[0].find(part), std::string::npos) << fatal[0];
  }
  EXPECT_TRUE(shell.linesWith("store probe: running").empty()) << "a bundle from elsewhere ran:\n" << shell.output();
  // Counted like any failed start, never confirmed.
  EXPECT_EQ(BundleRecord::stored(), BundleRecord::installed("B", "default", 1));
}

INSTANTIATE_TEST_SUITE_P(Table, HostileBundles, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<Hostile>& info) { return info.param.name; });

}  // namespace
